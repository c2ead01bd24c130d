import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/react";
import { readStoredMode, ThemeProvider, useAppTheme, type ThemeContextValue } from "./ThemeProvider";

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("readStoredMode", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["System", "light"],
    ["auto", "light"],
    ["", "light"],
  ])("%j gives %s", (stored, mode) => {
    localStorage.setItem("orvane-theme-mode", stored);
    expect(readStoredMode()).toBe(mode);
  });

  it("storage that cannot be read gives light", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStoredMode()).toBe("light");
  });
});

describe("toggleTheme", () => {
  function mount() {
    const seen: { ctx?: ThemeContextValue } = {};
    function Probe() {
      seen.ctx = useAppTheme();
      return null;
    }
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    return seen;
  }

  it.each([
    ["auto", "dark"],
    ["light", "dark"],
    ["dark", "light"],
  ])("from %s stores %s", async (stored, next) => {
    vi.useFakeTimers();
    localStorage.setItem("orvane-theme-mode", stored);
    const seen = mount();
    act(() => seen.ctx!.toggleTheme());
    expect(localStorage.getItem("orvane-theme-mode")).toBe(stored);
    await act(() => vi.runAllTimersAsync());
    expect(localStorage.getItem("orvane-theme-mode")).toBe(next);
    expect(seen.ctx!.resolvedTheme).toBe(next);
    vi.useRealTimers();
  });

  it("a failed write still changes the mode for this run", async () => {
    vi.useFakeTimers();
    localStorage.setItem("orvane-theme-mode", "light");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    const seen = mount();
    act(() => seen.ctx!.setThemeMode("dark"));
    await act(() => vi.runAllTimersAsync());
    expect(seen.ctx!.isDark).toBe(true);
    expect(localStorage.getItem("orvane-theme-mode")).toBe("light");
    vi.useRealTimers();
  });
});
