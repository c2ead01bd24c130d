import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { App, chooseView, loadMainLayout, loadOnboarding, type ViewInputs } from "./App";
import { createQueryClient } from "./bridge/queryClient";
import { QUERY_KEYS } from "./bridge/keys";
import { ThemeProvider } from "./theme/ThemeProvider";
import { installBridge } from "./testing/bridgeDouble";
import type { ScanResult } from "./records";

const scanWith = (configured_count: number): ScanResult => ({
  timestamp: "",
  clients: [],
  extensions: [],
  summary: { total_clients: 9, configured_count },
});
const signedIn = { authenticated: true };


// The views load their modules apart: they are loaded before the tests
// (beforeAll below), and the finder waits as long as a test may.
const LOADED = { timeout: 55_000 };

describe("chooseView", () => {
  const base: ViewInputs = { authLoading: false, auth: signedIn, scanLoading: false, scan: scanWith(1), onboarded: false };
  it.each<[string, Partial<ViewInputs>, string]>([
    ["check_auth loading", { authLoading: true, auth: undefined }, "loading"],
    ["signed in, scan loading", { scanLoading: true, scan: undefined }, "loading"],
    ["signed out, scan loading", { auth: { authenticated: false }, scanLoading: true }, "sign-in"],
    ["check_auth failed", { auth: undefined }, "sign-in"],
    ["authenticated as a text", { auth: { authenticated: "true" as unknown as boolean } }, "sign-in"],
    ["signed in, null scan, not onboarded", { scan: null }, "onboarding"],
    ["signed in, failed scan, not onboarded", { scan: undefined }, "onboarding"],
    ["signed in, scan without summary", { scan: {} as ScanResult }, "onboarding"],
    ["signed in, configured_count 0, onboarded", { scan: scanWith(0), onboarded: true }, "main"],
    ["signed in, configured_count 2, not onboarded", { scan: scanWith(2) }, "main"],
    ["signed in, configured_count 1, configuring in onboarding", { scan: scanWith(1), configuring: true }, "onboarding"],
    ["signed in, configuring in onboarding, onboarded", { configuring: true, onboarded: true }, "main"],
    ["signed out, configuring in onboarding", { auth: { authenticated: false }, configuring: true }, "sign-in"],
  ])("%s: %s", (_name, patch, view) => {
    expect(chooseView({ ...base, ...patch })).toBe(view);
  });
});

describe("App", () => {
  let client: QueryClient;
  // A screen's module draws its icons as it loads: inside act, as every
  // render of a test.
  beforeAll(async () => {
    await act(() => Promise.all([loadMainLayout(), loadOnboarding()]));
  });
  beforeEach(() => {
    localStorage.clear();
    client = createQueryClient();
  });
  afterEach(() => {
    cleanup();
    client.clear();
    vi.restoreAllMocks();
  });

  function renderApp(path = "/") {
    window.history.replaceState(null, "", path);
    return render(
      <QueryClientProvider client={client}>
        <ThemeProvider>
          <App />
        </ThemeProvider>
      </QueryClientProvider>,
    );
  }

  it.each([
    ["absent", null, "view-onboarding"],
    ["true", "true", "view-main"],
    ["TRUE", "TRUE", "view-onboarding"],
    ["1", "1", "view-onboarding"],
    ["true with a blank", "true ", "view-onboarding"],
  ])("orvane-onboarded %s, null scan: %s", async (_name, stored, view) => {
    if (stored !== null) localStorage.setItem("orvane-onboarded", stored);
    installBridge(async (command) => {
      if (command === "check_auth") return signedIn;
      if (command === "sync_configs") return { servers: 0, synced: [] };
      return null;
    });
    renderApp();
    expect(await screen.findByTestId(view, {}, LOADED)).toBeTruthy();
  });

  it("a configured client shows the main layout and leaves orvane-onboarded absent", async () => {
    installBridge(async (command) => {
      if (command === "check_auth") return signedIn;
      if (command === "get_latest_scan") return scanWith(2);
      if (command === "sync_configs") return { servers: 0, synced: [] };
      return "{}";
    });
    renderApp();
    await screen.findByTestId("view-main", {}, LOADED);
    expect(localStorage.getItem("orvane-onboarded")).toBeNull();
  });

  it("onboarding stays through the audit of the client it configures, until Continue", async () => {
    let scan: ScanResult | null = null;
    const bridge = installBridge(async (command) => {
      if (command === "check_auth") return signedIn;
      if (command === "get_latest_scan" || command === "run_audit_now") return scan;
      if (command === "configure_client") {
        scan = scanWith(1);
        return "{}";
      }
      if (command === "sync_configs") return { servers: 0, synced: [] };
      return "{}";
    });
    renderApp();
    fireEvent.click(await screen.findByTestId("onboarding-configure-cursor", {}, LOADED));
    await waitFor(() => expect(bridge.calls("run_audit_now").length).toBeGreaterThan(0));
    await waitFor(() => expect(client.getQueryData(QUERY_KEYS.latestScan)).toEqual(scanWith(1)));
    expect(screen.getByTestId("view-onboarding")).toBeTruthy();
    act(() => screen.getByTestId("onboarding-continue").click());
    await screen.findByTestId("view-main", {}, LOADED);
    expect(localStorage.getItem("orvane-onboarded")).toBe("true");
  });

  it("runs the configuration sync at each sign-in, not at each answer", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    let authenticated = true;
    const bridge = installBridge(async (command) => {
      if (command === "check_auth") return { authenticated };
      if (command === "get_latest_scan") return scanWith(1);
      if (command === "sync_configs") return { servers: 0, synced: [] };
      return "{}";
    });
    renderApp();
    await screen.findByTestId("view-main", {}, LOADED);
    await waitFor(() => expect(bridge.calls("sync_configs")).toHaveLength(1));

    await act(() => client.invalidateQueries({ queryKey: QUERY_KEYS.authStatus }));
    expect(bridge.calls("check_auth")).toHaveLength(2);

    authenticated = false;
    await act(() => client.invalidateQueries({ queryKey: QUERY_KEYS.authStatus }));
    await screen.findByTestId("view-sign-in", {}, LOADED);
    authenticated = true;
    await act(() => client.invalidateQueries({ queryKey: QUERY_KEYS.authStatus }));
    await screen.findByTestId("view-main", {}, LOADED);
    await waitFor(() => expect(bridge.calls("sync_configs")).toHaveLength(2));
  });
});
