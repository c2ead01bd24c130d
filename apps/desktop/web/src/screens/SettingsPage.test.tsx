import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { createQueryClient } from "../bridge/queryClient";
import { QUERY_KEYS } from "../bridge/keys";
import { deferred, installBridge } from "../testing/bridgeDouble";
import { UPDATE_CHECKED_EVENT } from "../updater/useUpdater";
import { PORT_ERROR, SAVED_MS, SettingsPage } from "./SettingsPage";
import type { AppSettings } from "../records";

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

// The shell as the screen meets it: replies holds what each command
// answers now, and a test may change it between fetches.
function shell(replies: Record<string, unknown>) {
  return installBridge(async (command) => {
    if (!(command in replies)) return null;
    const r = replies[command];
    if (r instanceof Error) throw r.message;
    return typeof r === "function" ? r() : r;
  });
}

const stored: AppSettings = { gateway_url: "https://gw.example", notifications_enabled: false, start_on_login: true };

let client: QueryClient;
async function renderSettings() {
  render(
    <QueryClientProvider client={client}>
      <SettingsPage />
    </QueryClientProvider>,
  );
  await advance(0);
}
const gateway = () => screen.getByTestId("gateway-url") as HTMLInputElement;
const portField = () => screen.getByTestId("proxy-port") as HTMLInputElement;
const disabled = (testID: string) => screen.getByTestId(testID).getAttribute("aria-disabled") === "true";
const press = (testID: string) => fireEvent.click(screen.getByTestId(testID));
const type = (el: HTMLInputElement, value: string) => fireEvent.change(el, { target: { value } });

beforeEach(() => {
  vi.useFakeTimers();
  client = createQueryClient();
});
afterEach(() => {
  cleanup();
  client.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("proxy port", () => {
  it.each<[string, number | null]>([
    [" 9000", 9000],
    ["9000ab", 9000],
    ["1e3", 1],
    ["08080", 8080],
    ["65535", 65535],
    ["", null],
    ["abc", null],
    ["0", null],
    ["-1", null],
    ["65536", null],
  ])("%j while the port is 8080 sends %s", async (text, port) => {
    const bridge = shell({ get_settings: stored, proxy_status: { proxy_port: 8080 } });
    await renderSettings();
    type(portField(), text);
    expect(disabled("save-port")).toBe(false);
    press("save-port");
    await advance(0);
    if (port === null) {
      expect(screen.getByTestId("port-error").textContent).toBe(PORT_ERROR);
      expect(bridge.calls("set_proxy_port")).toHaveLength(0);
    } else {
      expect(bridge.calls("set_proxy_port").map(([, a]) => a)).toEqual([{ port }]);
      expect(screen.queryByTestId("port-error")).toBeNull();
    }
  });

  it("the current port disables the button while the message stays; a change refills the field in plain decimal", async () => {
    const replies: Record<string, unknown> = { get_settings: stored, proxy_status: { proxy_port: 8080 } };
    shell(replies);
    await renderSettings();
    expect(disabled("save-port")).toBe(true);
    expect(screen.getByTestId("proxy-active").textContent).toBe("Active: http://127.0.0.1:8080");
    type(portField(), "0");
    press("save-port");
    type(portField(), "8080");
    expect(disabled("save-port")).toBe(true);
    expect(screen.getByTestId("port-error").textContent).toBe(PORT_ERROR);

    type(portField(), " 9000");
    replies.set_proxy_port = null;
    replies.proxy_status = { proxy_port: 9000 };
    press("save-port");
    await advance(0);
    expect(portField().value).toBe("9000");
    expect(screen.getByTestId("proxy-active").textContent).toBe("Active: http://127.0.0.1:9000");
  });
});

describe("settings", () => {
  it("a refetch with equal values keeps the edits; one with other values replaces them", async () => {
    const replies: Record<string, unknown> = { get_settings: { ...stored }, proxy_status: { proxy_port: 7777 } };
    const bridge = shell(replies);
    await renderSettings();
    expect(gateway().value).toBe("https://gw.example");
    type(gateway(), "https://edited.example");

    await act(() => client.invalidateQueries({ queryKey: QUERY_KEYS.settings }));
    await advance(0);
    expect(bridge.calls("get_settings")).toHaveLength(2);
    expect(gateway().value).toBe("https://edited.example");
    expect(disabled("save-settings")).toBe(false);

    replies.get_settings = { ...stored, gateway_url: "https://other.example" };
    await act(() => client.invalidateQueries({ queryKey: QUERY_KEYS.settings }));
    await advance(0);
    expect(gateway().value).toBe("https://other.example");
    expect(disabled("save-settings")).toBe(true);
  });

  it("saves only a change, as typed, and marks it saved for 2 s", async () => {
    const replies: Record<string, unknown> = { get_settings: stored, proxy_status: { proxy_port: 7777 }, save_settings: null };
    const bridge = shell(replies);
    await renderSettings();
    const [notifications] = screen.getAllByTestId("toggle-switch");
    fireEvent.click(notifications);
    expect(disabled("save-settings")).toBe(false);
    fireEvent.click(notifications);
    expect(disabled("save-settings")).toBe(true);
    press("save-settings");
    expect(bridge.calls("save_settings")).toHaveLength(0);

    type(gateway(), "");
    replies.get_settings = { ...stored, gateway_url: "" };
    press("save-settings");
    await advance(0);
    expect(bridge.calls("save_settings").map(([, a]) => a)).toEqual([
      { newSettings: { gateway_url: "", notifications_enabled: false, start_on_login: true } },
    ]);
    expect(screen.getByTestId("saved").textContent).toBe("Saved");
    expect(disabled("save-settings")).toBe(true);
    await advance(SAVED_MS - 1);
    expect(screen.queryByTestId("saved")).not.toBeNull();
    await advance(1);
    expect(screen.queryByTestId("saved")).toBeNull();
  });

  it("a failed save shows nothing and keeps the edits", async () => {
    shell({ get_settings: stored, proxy_status: { proxy_port: 7777 }, save_settings: new Error("Permission denied") });
    await renderSettings();
    type(gateway(), "https://edited.example");
    press("save-settings");
    await advance(0);
    expect(screen.queryByTestId("saved")).toBeNull();
    expect(gateway().value).toBe("https://edited.example");
    expect(disabled("save-settings")).toBe(false);
  });
});

describe("sync now", () => {
  const report = (...changed: boolean[]) => ({
    servers: 2,
    synced: changed.map((c, i) => ({ client: `c${i}`, path: `/p${i}`, changed: c, error: "" })),
  });
  it.each<[string, unknown, RegExp | string]>([
    ["one changed client", report(true, false), "Updated 1 client config."],
    ["three changed clients", report(true, true, true), "Updated 3 client configs."],
    ["none changed", report(false), "Client configs are up to date."],
    ["an empty synced", report(), "Client configs are up to date."],
    [
      "the shell's failure, one that quillet's output is not the report included",
      new Error("Failed to parse config sync output: invalid JSON"),
      "Sync failed: Failed to parse config sync output: invalid JSON",
    ],
    ["the shell's failure", new Error("quillet config sync failed: not logged in"), "Sync failed: quillet config sync failed: not logged in"],
  ])("%s", async (_name, reply, message) => {
    shell({ get_settings: stored, proxy_status: { proxy_port: 7777 }, sync_configs: reply });
    await renderSettings();
    press("sync-now");
    await advance(0);
    const text = screen.getByTestId("sync-message").textContent ?? "";
    if (typeof message === "string") expect(text).toBe(message);
    else expect(text).toMatch(message);
    expect(screen.getByTestId("sync-now").textContent).toBe("Sync AI client configs now");
  });
});

describe("about", () => {
  it("the version reads … until it arrives, and dev when it cannot be had", async () => {
    const version = deferred<string>();
    shell({ get_settings: stored, proxy_status: { proxy_port: 7777 }, "app:version": () => version.promise });
    await renderSettings();
    const about = screen.getByTestId("settings-about");
    expect(about.textContent).toContain("Orvane v…");
    version.reject("not granted");
    await advance(0);
    expect(about.textContent).toContain("Orvane vdev");
  });

  it("a check the screen did not ask for still sets the status line", async () => {
    shell({ get_settings: stored, proxy_status: { proxy_port: 7777 } });
    await renderSettings();
    expect(screen.queryByTestId("update-status")).toBeNull();
    act(() => {
      window.dispatchEvent(new CustomEvent(UPDATE_CHECKED_EVENT, { detail: { version: "0.5.0", error: null } }));
    });
    expect(screen.getByTestId("update-status").textContent).toBe("Version 0.5.0 is available: use the button in the sidebar.");
    act(() => {
      window.dispatchEvent(new CustomEvent(UPDATE_CHECKED_EVENT, { detail: { version: null, error: "" } }));
    });
    expect(screen.getByTestId("update-status").textContent).toBe("You're up to date.");
  });
});
