// The navigation table that the sidebar draws and the routes of the
// content column. The screens behind the sign-in are loaded apart from the
// page's first script, so that a start that shows the sign-in screen does
// not parse them first; they load in the background once the first screen
// is up, and at once when a route asks for one sooner.
import { createElement, type ComponentType } from "react";
import { ChartBar, Gear, Plugs, ShieldCheck, Wrench, type Icon } from "@phosphor-icons/react";
import { loadable, type Loadable } from "./loadable";

// Each screen's place is empty until its module is in (a module of the
// page's own files comes in a few milliseconds).
const screens = {
  audit: loadable(() => import("./screens/AuditPage").then((m) => m.AuditPage)),
  servers: loadable(() => import("./screens/ServersPage").then((m) => m.ServersPage)),
  config: loadable(() => import("./screens/ConfigPage").then((m) => m.ConfigPage)),
  analytics: loadable(() => import("./screens/AnalyticsPage").then((m) => m.AnalyticsPage)),
  settings: loadable(() => import("./screens/SettingsPage").then((m) => m.SettingsPage)),
};

function deferred(screen: Loadable<object>): ComponentType {
  const Deferred = () => {
    const Screen = screen.useLoaded();
    return Screen ? createElement(Screen) : null;
  };
  Deferred.displayName = "DeferredScreen";
  return Deferred;
}

// Starts loading every deferred screen; a module already loaded or loading
// is not fetched again.
export function preloadScreens(): void {
  for (const screen of Object.values(screens)) void screen.load().catch(() => undefined);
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

const ROUTED: readonly { path: string; screen: Loadable<object> }[] = [
  { path: "/", screen: screens.audit },
  { path: "/servers", screen: screens.servers },
  { path: "/config", screen: screens.config },
  { path: "/analytics", screen: screens.analytics },
  { path: "/settings", screen: screens.settings },
];

export const ROUTES: readonly { path: string; screen: ComponentType }[] = ROUTED.map(({ path, screen }) => ({
  path,
  screen: deferred(screen),
}));

// Loads the module of the screen that the path shows; nothing to wait for
// when no screen is routed there.
export async function loadScreen(pathname: string): Promise<void> {
  await ROUTED.find((r) => r.path === pathname)?.screen.load();
}
