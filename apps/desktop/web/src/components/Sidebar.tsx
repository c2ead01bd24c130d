// The sidebar's navigation. Its brand row, account block and update client
// come with the sidebar's own change.
import { NavLink } from "react-router";
import { NAV_ITEMS } from "../nav";
import { YStack, Text, sp } from "../kit/controls";

export interface SidebarProps {
  email: string;
  orgId: string;
  orgName: string;
  onLogout: () => void;
}

export function Sidebar(_props: SidebarProps) {
  return (
    <YStack testID="sidebar" style={{ width: 200, padding: sp("$4"), gap: sp("$1.5"), borderRight: "1px solid var(--borderColor)" }}>
      {NAV_ITEMS.map(({ to, icon: Icon, label }) => (
        <NavLink key={to} to={to} end style={{ display: "flex", gap: 8, alignItems: "center", textDecoration: "none", color: "var(--color11)" }}>
          <Icon size={16} />
          <Text size={14}>{label}</Text>
        </NavLink>
      ))}
    </YStack>
  );
}
