import { describe, expect, it } from "vitest";
import { configuredCount, countText, rowState, type OnboardingState } from "./onboarding";
import type { ScanResult } from "../records";

const scan = (clients: [string, boolean[]][], configured_count = 0): ScanResult => ({
  timestamp: "",
  extensions: [],
  summary: { total_clients: 9, configured_count },
  clients: clients.map(([client, managed]) => ({
    client,
    config_path: "",
    exists: true,
    parse_error: "",
    servers: managed.map((m, i) => ({ name: `s${i}`, endpoint: "", transport: "http", orvane_managed: m })),
  })),
});

const none: OnboardingState = { configuredHere: new Set(), pending: null, justFinished: null, rowErrors: new Map() };

describe("rowState", () => {
  it.each<[string, ScanResult | null, Partial<OnboardingState>, string]>([
    ["nothing", null, {}, "idle"],
    ["just finished over everything", scan([["cursor", [true]]]), { justFinished: "cursor", pending: "cursor", rowErrors: new Map([["cursor", "x"]]) }, "just_finished"],
    ["pending over managed and error", scan([["cursor", [true]]]), { pending: "cursor", rowErrors: new Map([["cursor", "x"]]) }, "pending"],
    ["managed by the scan over an error", scan([["cursor", [false, true]]]), { rowErrors: new Map([["cursor", "x"]]) }, "configured"],
    ["configured here without the scan", null, { configuredHere: new Set(["cursor"]) }, "configured"],
    ["only external servers", scan([["cursor", [false]]]), {}, "idle"],
    ["the later of two entries counts", scan([["cursor", [true]], ["cursor", [false]]]), {}, "idle"],
    ["the later of two entries counts, managed", scan([["cursor", [false]], ["cursor", [true]]]), {}, "configured"],
    ["an error", null, { rowErrors: new Map([["cursor", "boom"]]) }, "error"],
    ["an empty error text", null, { rowErrors: new Map([["cursor", ""]]) }, "idle"],
    ["another row's state", null, { pending: "zed", justFinished: "vscode", rowErrors: new Map([["zed", "x"]]) }, "idle"],
  ])("%s", (_case, s, patch, state) => {
    expect(rowState("cursor", s, { ...none, ...patch })).toBe(state);
  });
});

describe("the footer's count", () => {
  const ids = ["claude-code", "cursor", "zed"];
  it.each<[string, ScanResult | null, string[], number]>([
    ["nothing", null, [], 0],
    ["configured here before any scan", null, ["zed"], 1],
    ["a reply without clients", {} as ScanResult, ["cursor", "zed"], 2],
    ["managed in the scan", scan([["cursor", [false, true]], ["zed", [true]]]), [], 2],
    ["a file without the gateway", scan([["cursor", [false]]]), [], 0],
    ["configured here and in the next scan, once", scan([["claude-code", [true]]], 1), ["claude-code"], 1],
    ["two configured here, both in the scan", scan([["claude-code", [true]], ["cursor", [true]]], 2), ["claude-code", "cursor"], 2],
    ["one in the scan, another configured here", scan([["cursor", [true]]], 1), ["zed"], 2],
    ["a client the scan lists twice", scan([["cursor", [true]], ["cursor", [true]]], 2), [], 1],
    ["a client that is no row", scan([["other", [true]]], 1), [], 0],
  ])("%s", (_case, s, here, n) => {
    expect(configuredCount(ids, s, new Set(here))).toBe(n);
  });
  it.each([
    [0, "No clients configured yet"],
    [1, "1 client configured"],
    [2, "2 clients configured"],
    [11, "11 clients configured"],
  ])("%d → %s", (n, text) => {
    expect(countText(n)).toBe(text);
  });
});
