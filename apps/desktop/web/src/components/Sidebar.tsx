// The main layout's left column: brand, navigation, the dashboard, docs and
// theme actions, the update offer and the account block. The update client
// runs exactly while it is mounted.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { NavLink, useLocation } from "react-router";
import { ArrowSquareOut, Moon, Question, SignOut, Sun, type Icon } from "@phosphor-icons/react";
import { invoke } from "../bridge/bridge";
import { NAV_ITEMS } from "../nav";
import { DASHBOARD_URL } from "../records";
import { Text, XStack, YStack, rad, sp } from "../kit/controls";
import { useAppTheme } from "../theme/ThemeProvider";
import { useUpdater } from "../updater/useUpdater";
import { AppLogo } from "./AppLogo";
import { UpdatePill } from "./UpdatePill";
import "./sidebar.css";

export const DOCS_URL = "https://docs.orvane.dev";

export interface SidebarProps {
  email: string;
  orgId: string;
  orgName: string;
  onLogout: () => void;
}

// "/" is active on itself alone; any other entry on every path that begins
// with it. Letter case counts.
export function isActiveEntry(to: string, pathname: string): boolean {
  return to === "/" ? pathname === "/" : pathname.startsWith(to);
}

// The organisation's text and tooltip, or null when there is no id.
export function organisationLabel(orgId: string, orgName: string): { text: string; title: string } | null {
  if (!orgId) return null;
  if (orgName) return { text: orgName, title: `${orgName} · ${orgId}` };
  return { text: `${Array.from(orgId).slice(0, 8).join("")}…`, title: orgId };
}

// Opens an address with the system's default handler.
function openUrl(url: string): Promise<unknown> {
  return invoke("shell:open", { url });
}

interface SidebarActionProps {
  icon: Icon;
  onPress: () => void;
  dimmed?: boolean;
  children: ReactNode;
}

// Never disabled: a press while dimmed still calls onPress.
export function SidebarAction({ icon: ActionIcon, onPress, dimmed, children }: SidebarActionProps) {
  return (
    <button
      type="button"
      className="k-press sb-action"
      onClick={onPress}
      style={{
        display: "flex",
        padding: `${sp("$1.5")} ${sp("$2.5")}`,
        borderRadius: rad("$2"),
        gap: sp("$2"),
        alignItems: "center",
        opacity: dimmed ? 0.5 : 1,
      }}
    >
      <ActionIcon size={14} color="var(--color9)" />
      <Text size={13} color="$color10">{children}</Text>
    </button>
  );
}

export function Sidebar({ email, orgId, orgName, onLogout }: SidebarProps) {
  const { pathname } = useLocation();
  const { isDark, toggleTheme } = useAppTheme();
  const updater = useUpdater();
  const [appVersion, setAppVersion] = useState("");
  const [opening, setOpening] = useState(false);
  const openingNow = useRef(false);

  useEffect(() => {
    invoke("app:version").then(
      (v) => setAppVersion(String(v)),
      () => setAppVersion("dev"),
    );
  }, []);

  // The single-use link into the dashboard, or its fixed page when the link
  // cannot be had or opened.
  const openDashboard = async () => {
    if (openingNow.current) return;
    openingNow.current = true;
    setOpening(true);
    try {
      const link = await invoke("get_exchange_link");
      await openUrl(link?.redeem_url || DASHBOARD_URL);
    } catch {
      await openUrl(DASHBOARD_URL).catch(() => {});
    }
    openingNow.current = false;
    setOpening(false);
  };

  const org = organisationLabel(orgId, orgName);

  return (
    <YStack
      testID="sidebar"
      style={{
        width: 208,
        background: "var(--color2)",
        borderRight: "1px solid var(--borderColor)",
        padding: `${sp("$4")} 0`,
        justifyContent: "space-between",
      }}
    >
      <YStack style={{ gap: sp("$1") }}>
        <XStack style={{ padding: `${sp("$1.5")} ${sp("$3")} ${sp("$4")}`, alignItems: "center", gap: sp("$2") }}>
          <AppLogo />
          <Text size={16} weight={900} color="$color12" style={{ letterSpacing: -0.6 }}>Orvane</Text>
        </XStack>
        <YStack style={{ gap: sp("$1"), padding: `0 ${sp("$2")}` }}>
          {NAV_ITEMS.map(({ to, icon: EntryIcon, label }) => {
            const active = isActiveEntry(to, pathname);
            return (
              <NavLink key={to} to={to} end={to === "/"} style={{ textDecoration: "none", display: "block", borderRadius: rad("$2") }} data-active={active ? "true" : undefined}>
                <XStack
                  className={active ? "sb-nav-row active" : "sb-nav-row"}
                  style={{ padding: `${sp("$2")} ${sp("$2.5")}`, borderRadius: rad("$2"), gap: sp("$2"), alignItems: "center" }}
                >
                  <EntryIcon size={16} weight={active ? "fill" : "regular"} color={active ? "var(--color12)" : "var(--color9)"} />
                  <Text size={14} weight={active ? "600" : "400"} color={active ? "$color12" : "$color9"}>{label}</Text>
                </XStack>
              </NavLink>
            );
          })}
        </YStack>
      </YStack>

      <YStack style={{ padding: `0 ${sp("$2")}`, gap: sp("$1") }}>
        <SidebarAction icon={ArrowSquareOut} dimmed={opening} onPress={() => void openDashboard()}>
          {opening ? "Opening…" : "Open Dashboard"}
        </SidebarAction>
        <SidebarAction icon={Question} onPress={() => void openUrl(DOCS_URL).catch(() => {})}>
          Help & Docs
        </SidebarAction>
        <SidebarAction icon={isDark ? Sun : Moon} onPress={toggleTheme}>
          {isDark ? "Light mode" : "Dark mode"}
        </SidebarAction>
        {updater.available && (
          <UpdatePill available={updater.available} installing={updater.installing} onInstall={updater.install} onDismiss={updater.dismiss} />
        )}
        <YStack
          testID="account"
          style={{
            marginTop: sp("$2.5"),
            padding: `${sp("$3")} ${sp("$2.5")} 0`,
            gap: sp("$1"),
            borderTop: "1px solid var(--borderColor)",
          }}
        >
          <XStack style={{ gap: sp("$2"), alignItems: "center" }}>
            <Text size={13} weight={500} color="$color12" numberOfLines={1} style={{ flex: 1 }}>{email}</Text>
            <button type="button" className="k-press sb-dim" aria-label="Sign out" onClick={onLogout} style={{ display: "flex" }}>
              <SignOut size={14} color="var(--color9)" />
            </button>
          </XStack>
          <XStack style={{ gap: sp("$2"), alignItems: "center" }}>
            {org ? (
              <span title={org.title} style={{ flex: 1, minWidth: 0, display: "block" }} data-testid="organisation">
                <Text size={12} color="$color9" numberOfLines={1}>{org.text}</Text>
              </span>
            ) : (
              <span style={{ flex: 1 }} />
            )}
            <Text size={11} mono color="$textTertiary" testID="app-version">{`v${appVersion}`}</Text>
          </XStack>
        </YStack>
      </YStack>
    </YStack>
  );
}
