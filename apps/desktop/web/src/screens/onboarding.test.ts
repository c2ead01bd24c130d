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
  it("adds the clients configured here to the scan's count", () => {
    expect(configuredCount(scan([], 2), new Set(["zed"]))).toBe(3);
    expect(configuredCount(null, new Set())).toBe(0);
    expect(configuredCount({} as ScanResult, new Set(["a", "b"]))).toBe(2);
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
