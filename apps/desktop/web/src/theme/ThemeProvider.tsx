// The theme mode ("light", "dark" or "system"), kept in local storage, and
// the page theme it resolves to.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { SCHEME_QUERY, THEME_MODE_KEY, paintDocument, readStoredMode, resolveTheme, systemScheme, type ResolvedTheme, type ThemeMode } from "./mode";
import { store } from "../storage";

export { THEME_MODE_KEY, readStoredMode, type ThemeMode, type ResolvedTheme } from "./mode";

export interface ThemeContextValue {
  themeMode: ThemeMode;
  resolvedTheme: ResolvedTheme;
  isDark: boolean;
  setThemeMode: (mode: ThemeMode) => void;
  toggleTheme: () => void;
}

export const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeMode, setMode] = useState<ThemeMode>(readStoredMode);
  const [scheme, setScheme] = useState<ResolvedTheme>(systemScheme);

  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const mq = window.matchMedia(SCHEME_QUERY);
    const onChange = (e: MediaQueryListEvent) => setScheme(e.matches ? "dark" : "light");
    mq.addEventListener("change", onChange);
    setScheme(mq.matches ? "dark" : "light");
    return () => mq.removeEventListener("change", onChange);
  }, []);

  const resolvedTheme = resolveTheme(themeMode, scheme);
  const isDark = resolvedTheme === "dark";

  useEffect(() => paintDocument(resolvedTheme), [resolvedTheme]);

  const setThemeMode = useCallback((mode: ThemeMode) => {
    setTimeout(() => {
      setMode(mode);
      store(THEME_MODE_KEY, mode);
    }, 0);
  }, []);

  const toggleTheme = useCallback(() => setThemeMode(isDark ? "light" : "dark"), [isDark, setThemeMode]);

  const value = useMemo(
    () => ({ themeMode, resolvedTheme, isDark, setThemeMode, toggleTheme }),
    [themeMode, resolvedTheme, isDark, setThemeMode, toggleTheme],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useAppTheme(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error("useAppTheme outside ThemeProvider");
  return ctx;
}
