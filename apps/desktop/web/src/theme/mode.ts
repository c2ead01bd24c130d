// The theme mode kept in local storage and the theme it resolves to, with
// no React in it: the first view and the theme provider read it alike.
import { ACCENT, BODY } from "./tokens";
import { readStored, store } from "../storage";
export type ThemeMode = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const THEME_MODE_KEY = "orvane-theme-mode";
export const SCHEME_QUERY = "(prefers-color-scheme: dark)";

// A first start is dark: the mode is stored as "dark" when none is.
export function seedStoredMode(): void {
  if (!readStored(THEME_MODE_KEY)) store(THEME_MODE_KEY, "dark");
}

// The stored mode; anything else, or storage that cannot be read, is "light".
export function readStoredMode(): ThemeMode {
  const v = readStored(THEME_MODE_KEY);
  return v === "light" || v === "dark" || v === "system" ? v : "light";
}

export function systemScheme(): ResolvedTheme {
  if (typeof window.matchMedia !== "function") return "light";
  return window.matchMedia(SCHEME_QUERY).matches ? "dark" : "light";
}

export function resolveTheme(mode: ThemeMode, scheme: ResolvedTheme): ResolvedTheme {
  return mode === "system" ? scheme : mode;
}

// The theme's colours that live outside the views: the body's background
// and the accent variable on the root element.
export function paintDocument(theme: ResolvedTheme): void {
  document.body.style.backgroundColor = BODY[theme];
  document.documentElement.style.setProperty("--accentColor", ACCENT[theme]);
}
