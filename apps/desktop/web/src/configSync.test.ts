import { afterEach, describe, expect, it, vi } from "vitest";
import { changedClients, syncConfigs } from "./configSync";
import { installBridge } from "./testing/bridgeDouble";

afterEach(() => vi.restoreAllMocks());

const entry = (client: string, changed: boolean) => ({ client, path: `/${client}`, changed, error: "" });
const report = (synced: ReturnType<typeof entry>[]) => ({ servers: 2, synced });

describe("changedClients", () => {
  it.each([
    ["two changed of three", report([entry("cursor", true), entry("zed", false), entry("vscode", true)]), ["cursor", "vscode"]],
    ["none changed", report([entry("cursor", false)]), []],
    ["empty synced", report([]), []],
  ])("%s", (_name, reply, expected) => {
    expect(changedClients(reply)).toEqual(expected);
  });
});

describe("syncConfigs", () => {
  it("logs the changed clients on one line and audits once", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = installBridge(async (command) =>
      command === "sync_configs" ? report([entry("cursor", true), entry("zed", true)]) : null,
    );
    await syncConfigs();
    expect(log.mock.calls).toEqual([["[config-sync] updated:", "cursor, zed"]]);
    expect(bridge.calls("run_audit_now")).toHaveLength(1);
  });

  it.each([
    ["no changed entry", report([entry("cursor", false)])],
    ["no entry", report([])],
  ])("%s: no audit and no message", async (_name, reply) => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = installBridge(async () => reply);
    await syncConfigs();
    expect(log).not.toHaveBeenCalled();
    expect(bridge.calls("run_audit_now")).toHaveLength(0);
  });

  it("reports a failed sync and a failed audit with the shell's text", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    installBridge(async () => {
      throw new Error("quillet config sync failed: not logged in");
    });
    await syncConfigs();
    installBridge(async (command) => {
      if (command === "sync_configs") return report([entry("cursor", true)]);
      throw new Error("bad audit");
    });
    await syncConfigs();
    expect(log.mock.calls).toEqual([
      ["[config-sync] failed:", "quillet config sync failed: not logged in"],
      ["[config-sync] updated:", "cursor"],
      ["[config-sync] audit failed:", "bad audit"],
    ]);
  });
});
