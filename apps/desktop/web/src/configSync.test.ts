import { afterEach, describe, expect, it, vi } from "vitest";
import { changedClients, syncConfigs } from "./configSync";
import { installBridge } from "./testing/bridgeDouble";

afterEach(() => vi.restoreAllMocks());

const report = (synced: unknown) => JSON.stringify({ servers: 2, synced }) + "\n";

describe("changedClients", () => {
  it.each([
    ["two changed of three", report([
      { client: "cursor", path: "/a", changed: true },
      { client: "zed", path: "/b", changed: false },
      { client: "vscode", path: "/c", changed: true, error: "" },
    ]), ["cursor", "vscode"]],
    ["none changed", report([{ client: "cursor", changed: false }]), []],
    ["changed given as a text", report([{ client: "cursor", changed: "true" }]), []],
    ["empty synced", report([]), []],
    ["no synced", JSON.stringify({ servers: 0 }), []],
    ["synced null", report(null), []],
    ["not JSON", "Error: not logged in", null],
    ["JSON null", "null", null],
    ["not a text", { synced: [] }, null],
  ])("%s", (_name, reply, expected) => {
    expect(changedClients(reply)).toEqual(expected);
  });
});

describe("syncConfigs", () => {
  it("logs the changed clients on one line and audits once", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = installBridge(async (command) =>
      command === "sync_configs" ? report([{ client: "cursor", changed: true }, { client: "zed", changed: true }]) : null,
    );
    await syncConfigs();
    expect(log.mock.calls).toEqual([["[config-sync] updated:", "cursor, zed"]]);
    expect(bridge.calls("run_audit_now")).toHaveLength(1);
  });

  it.each([
    ["no changed entry", report([{ client: "cursor", changed: false }])],
    ["a reply that is not JSON", "garbage"],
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
      if (command === "sync_configs") return report([{ client: "cursor", changed: true }]);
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
