import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { act, cleanup, renderHook } from "@testing-library/react";
import { deferred, installBridge, type Handler } from "../testing/bridgeDouble";
import {
  CHECK_INTERVAL_MS,
  CHECK_UPDATES_EVENT,
  DISMISSED_VERSION_KEY,
  UPDATE_CHECKED_EVENT,
  useUpdater,
  type UpdateCheckedDetail,
} from "./useUpdater";

const MINUTE = 60_000;
const update = (version: string) => ({ version, currentVersion: "0.4.7", date: "2026-12-01", body: "notes" });

// Lets timers due by then fire and every reply that is ready arrive.
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function mount(handler: Handler) {
  const bridge = installBridge(handler);
  const hook = renderHook(() => useUpdater());
  const checked: UpdateCheckedDetail[] = [];
  const onChecked = (e: Event) => checked.push((e as CustomEvent<UpdateCheckedDetail>).detail);
  window.addEventListener(UPDATE_CHECKED_EVENT, onChecked);
  onTestFinished(() => window.removeEventListener(UPDATE_CHECKED_EVENT, onChecked));
  return { bridge, hook, checked, checks: () => bridge.calls("updater:check").length };
}

// A shell whose update service answers each check with the next of
// replies (the last one for every later check); an Error rejects.
function service(...replies: unknown[]): Handler {
  let i = 0;
  return async (command) => {
    if (command === "updater:check") {
      const r = replies[Math.min(i++, replies.length - 1)];
      if (r instanceof Error) throw r.message;
      return r;
    }
    if (command === "set_update_available") throw "the tray has no update entry";
    return null;
  };
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-16T09:00:00Z"));
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("schedule", () => {
  it("checks 5 s after the mount, then every 4 h counted from the mount", async () => {
    const { checks } = mount(service(null));
    await advance(4_999);
    expect(checks()).toBe(0);
    await advance(1);
    expect(checks()).toBe(1);
    await advance(CHECK_INTERVAL_MS - 5_001);
    expect(checks()).toBe(1);
    await advance(1);
    expect(checks()).toBe(2);
    await advance(CHECK_INTERVAL_MS);
    expect(checks()).toBe(3);
  });

  it("a focus gain before the first check checks at once, and the first check follows at 5 s", async () => {
    const { bridge, checks } = mount(service(null));
    await advance(2_000);
    bridge.emit("window:focus");
    await advance(0);
    expect(checks()).toBe(1);
    await advance(3_000);
    expect(checks()).toBe(2);
  });

  it.each([
    [30, 0],
    [59, 0],
    [60, 1],
    [61, 1],
  ])("a focus gain %i min after the last check started: %i more checks", async (minutes, more) => {
    const { bridge, checks } = mount(service(null));
    await advance(5_000);
    await advance(minutes * MINUTE);
    bridge.emit("window:blur");
    bridge.emit("window:focus");
    await advance(0);
    expect(checks()).toBe(1 + more);
  });

  it("a check that fails still counts as started for the focus rule", async () => {
    const { bridge, checks } = mount(service(new Error("offline")));
    await advance(5_000 + 30 * MINUTE);
    bridge.emit("window:focus");
    await advance(0);
    expect(checks()).toBe(1);
  });

  it("the Settings screen's request checks at once", async () => {
    const { checks } = mount(service(null));
    await advance(0);
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    await advance(0);
    expect(checks()).toBe(1);
  });

  it("after the unmount no trigger checks, and every subscription has ended", async () => {
    const { bridge, hook, checks } = mount(service(null));
    await advance(0);
    hook.unmount();
    await advance(CHECK_INTERVAL_MS);
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    bridge.emit("window:focus");
    bridge.emit("tray-update");
    await advance(0);
    expect(checks()).toBe(0);
    expect(["window:focus", "window:blur", "tray-update"].map(bridge.listening)).toEqual([0, 0, 0]);
  });

  it("subscriptions confirmed only after the unmount are ended as soon as they are", async () => {
    const bridge = installBridge(service(null));
    const confirms: { id: number; resolve: (id: number) => void }[] = [];
    window.orvane!.listen = vi.fn(() => {
      const d = deferred<number>();
      confirms.push({ id: confirms.length + 1, resolve: d.resolve });
      return d.promise;
    });
    const hook = renderHook(() => useUpdater());
    hook.unmount();
    for (const c of confirms) c.resolve(c.id);
    await advance(0);
    expect(confirms).toHaveLength(3);
    expect(vi.mocked(window.orvane!.unlisten).mock.calls.map(([event]) => event).sort()).toEqual(["tray-update", "window:blur", "window:focus"]);
    expect(bridge.calls("updater:check")).toHaveLength(0);
  });
});

describe("check results", () => {
  it("a found update is offered, reported to the tray and announced; the tray's failure is ignored", async () => {
    const { bridge, hook, checked } = mount(service(update("0.5.0")));
    await advance(5_000);
    expect(hook.result.current.available).toEqual({ version: "0.5.0", currentVersion: "0.4.7" });
    expect(bridge.calls("set_update_available").map(([, a]) => a)).toEqual([{ version: "0.5.0" }]);
    expect(checked).toEqual([{ version: "0.5.0", error: null }]);
    expect(console.log).toHaveBeenCalledWith("[updater] update available: 0.4.7 -> 0.5.0");
  });

  it("a failed check keeps the held update and the tray's text, and announces the failure", async () => {
    const { bridge, hook, checked } = mount(service(update("0.5.0"), new Error("update server answered 500")));
    await advance(5_000);
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    await advance(0);
    expect(hook.result.current.available?.version).toBe("0.5.0");
    expect(hook.result.current.error).toBe("update server answered 500");
    expect(bridge.calls("set_update_available")).toHaveLength(1);
    expect(checked).toEqual([
      { version: "0.5.0", error: null },
      { version: null, error: "update server answered 500" },
    ]);
  });

  it("a check that finds nothing drops the held update and resets the tray", async () => {
    const { bridge, hook, checked } = mount(service(update("0.5.0"), null));
    await advance(5_000);
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    await advance(0);
    expect(hook.result.current.available).toBeNull();
    expect(bridge.calls("set_update_available").map(([, a]) => a)).toEqual([{ version: "0.5.0" }, { version: null }]);
    expect(checked[1]).toEqual({ version: null, error: null });
  });

  it("overlapping checks: the one that ends last leaves its result", async () => {
    const replies = [deferred(), deferred()];
    let n = 0;
    const { hook } = mount(async (command) => (command === "updater:check" ? replies[n++].promise : null));
    await advance(0);
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    await advance(0);
    replies[1].resolve(update("0.5.0"));
    await advance(0);
    expect(hook.result.current.available?.version).toBe("0.5.0");
    replies[0].resolve(null);
    await advance(0);
    expect(hook.result.current.available).toBeNull();
  });
});

describe("dismissed version", () => {
  it("stays dismissed across reloads; another version is offered", async () => {
    const first = mount(service(update("0.5.0")));
    await advance(5_000);
    act(() => first.hook.result.current.dismiss());
    expect(first.hook.result.current.available).toBeNull();
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBe("0.5.0");
    expect(first.bridge.calls("set_update_available")).toHaveLength(1);
    first.hook.unmount();

    const reloaded = mount(service(update("0.5.0"), update("0.5.1")));
    await advance(5_000);
    expect(reloaded.hook.result.current.available).toBeNull();
    expect(reloaded.bridge.calls("set_update_available").map(([, a]) => a)).toEqual([{ version: "0.5.0" }]);
    window.dispatchEvent(new Event(CHECK_UPDATES_EVENT));
    await advance(0);
    expect(reloaded.hook.result.current.available?.version).toBe("0.5.1");
  });

  it("storage that cannot be read dismisses nothing; one that cannot be written dismisses until the unmount", async () => {
    localStorage.setItem(DISMISSED_VERSION_KEY, "0.5.0");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const { hook } = mount(service(update("0.5.0")));
    await advance(5_000);
    expect(hook.result.current.available?.version).toBe("0.5.0");
    act(() => hook.result.current.dismiss());
    expect(hook.result.current.available).toBeNull();
  });

  it("dismissing with nothing held changes nothing", async () => {
    const { hook } = mount(service(null));
    await advance(5_000);
    act(() => hook.result.current.dismiss());
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBeNull();
  });
});

describe("tray-update and install", () => {
  it("with nothing held, the tray's choice checks", async () => {
    const { bridge, checks } = mount(service(null));
    await advance(0);
    bridge.emit("tray-update");
    await advance(0);
    expect(checks()).toBe(1);
    expect(bridge.calls("updater:download_and_install")).toHaveLength(0);
  });

  it("with a dismissed version held, the tray's choice installs it once, then restarts", async () => {
    localStorage.setItem(DISMISSED_VERSION_KEY, "0.5.0");
    const install = deferred();
    const { bridge, hook, checks } = mount(async (command) => {
      if (command === "updater:check") return update("0.5.0");
      if (command === "updater:download_and_install") return install.promise;
      return null;
    });
    await advance(5_000);
    bridge.emit("tray-update");
    bridge.emit("tray-update");
    await advance(0);
    expect(hook.result.current.installing).toBe(true);
    expect(hook.result.current.available).toBeNull();
    expect(bridge.calls("updater:download_and_install").map(([, a]) => a)).toEqual([{ version: "0.5.0" }]);
    expect(bridge.calls("process:restart")).toHaveLength(0);
    expect(checks()).toBe(1);
    install.resolve(null);
    await advance(0);
    expect(bridge.calls("process:restart")).toHaveLength(1);
    expect(hook.result.current.installing).toBe(true);
  });

  it.each(["updater:download_and_install", "process:restart"])("%s failing: the pill offers the update again", async (failing) => {
    const { bridge, hook } = mount(async (command) => {
      if (command === "updater:check") return update("0.5.0");
      if (command === failing) throw "signature verification failed";
      return null;
    });
    await advance(5_000);
    act(() => hook.result.current.install());
    await advance(0);
    expect(hook.result.current).toMatchObject({
      installing: false,
      error: "signature verification failed",
      available: { version: "0.5.0" },
    });
    expect(console.error).toHaveBeenCalledWith("[updater] install failed:", "signature verification failed");
    bridge.emit("tray-update");
    await advance(0);
    expect(bridge.calls("updater:download_and_install")).toHaveLength(2);
  });
});
