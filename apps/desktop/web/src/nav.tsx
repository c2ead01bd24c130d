// The navigation table that the sidebar draws and the routes of the
// content column.
import type { ComponentType } from "react";
import { ChartBar, Gear, Plugs, ShieldCheck, Wrench, type Icon } from "@phosphor-icons/react";
import { AuditPage } from "./screens/AuditPage";
import { ConfigPage } from "./screens/ConfigPage";
import { ServersPage } from "./screens/ServersPage";
import { AnalyticsPage } from "./screens/AnalyticsPage";
import { SettingsPage } from "./screens/SettingsPage";

export interface NavItem {
  to: string;
  icon: Icon;
  label: string;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { to: "/", icon: ShieldCheck, label: "Audit" },
  { to: "/servers", icon: Plugs, label: "Servers" },
  { to: "/config", icon: Gear, label: "Config" },
  { to: "/analytics", icon: ChartBar, label: "Analytics" },
  { to: "/settings", icon: Wrench, label: "Settings" },
];

export const ROUTES: readonly { path: string; screen: ComponentType }[] = [
  { path: "/", screen: AuditPage },
  { path: "/servers", screen: ServersPage },
  { path: "/config", screen: ConfigPage },
  { path: "/analytics", screen: AnalyticsPage },
  { path: "/settings", screen: SettingsPage },
];
