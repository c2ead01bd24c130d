// The navigation table that the sidebar draws and the routes of the
// content column. The screens behind the sign-in are loaded apart from the
// page's first script, so that a start that shows the sign-in screen does
// not parse them first; they load in the background once the first screen
// is up, and at once when a route asks for one sooner.
import { Suspense, createElement, lazy, type ComponentType } from "react";
import { ChartBar, Gear, Plugs, ShieldCheck, Wrench, type Icon } from "@phosphor-icons/react";

const loaders = {
  audit: () => import("./screens/AuditPage").then((m) => ({ default: m.AuditPage })),
  servers: () => import("./screens/ServersPage").then((m) => ({ default: m.ServersPage })),
  config: () => import("./screens/ConfigPage").then((m) => ({ default: m.ConfigPage })),
  analytics: () => import("./screens/AnalyticsPage").then((m) => ({ default: m.AnalyticsPage })),
  settings: () => import("./screens/SettingsPage").then((m) => ({ default: m.SettingsPage })),
};

// A screen whose module loads on first use; until then its place is empty
// (a module of the page's own files comes in a few milliseconds).
function deferred(load: () => Promise<{ default: ComponentType }>): ComponentType {
  const Screen = lazy(load);
  const Deferred = () => createElement(Suspense, { fallback: null }, createElement(Screen));
  Deferred.displayName = "DeferredScreen";
  return Deferred;
}

// Starts loading every deferred screen; a module already loaded or loading
// is not fetched again.
export function preloadScreens(): void {
  for (const load of Object.values(loaders)) void load().catch(() => undefined);
}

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
  { path: "/", screen: deferred(loaders.audit) },
  { path: "/servers", screen: deferred(loaders.servers) },
  { path: "/config", screen: deferred(loaders.config) },
  { path: "/analytics", screen: deferred(loaders.analytics) },
  { path: "/settings", screen: deferred(loaders.settings) },
];
