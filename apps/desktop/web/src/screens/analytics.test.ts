import { describe, expect, it } from "vitest";
import { eventDescription, invocationRows, millis, percent, usageName, usageRowId } from "./analytics";
import type { UsageBreakdownItem } from "../records";

const item = (id: string, invocations: number, name = id): UsageBreakdownItem => ({
  id, name, invocations, successRate: 0, deniedCount: 0, errorCount: 0, avgLatencyMs: 0,
});

describe("invocationRows", () => {
  it("most calls first; equal counts keep the reply's order; the reply stays as it was", () => {
    const items = [item("a", 5), item("b", 12), item("c", 5), item("d", 0), item("e", 12)];
    expect(invocationRows({ items }).map((i) => i.id)).toEqual(["b", "e", "a", "c", "d"]);
    expect(items.map((i) => i.id)).toEqual(["a", "b", "c", "d", "e"]);
  });
  it("no reply gives no rows", () => {
    expect(invocationRows(undefined)).toEqual([]);
  });
});

describe("names and row ids", () => {
  it.each<[string, string, string, string]>([
    ["both", "srv-1", "GitHub", "GitHub"],
    ["empty name", "srv-1", "", "srv-1"],
  ])("%s", (_case, id, name, shown) => {
    expect(usageName(item(id, 1, name))).toBe(shown);
  });
  it("a row without an id is known by its name", () => {
    expect(usageRowId(item("", 1, "GitHub"))).toBe("GitHub");
    expect(usageRowId(item("srv-1", 1, "GitHub"))).toBe("srv-1");
  });
});

describe("rounded figures", () => {
  it.each<[number, string, string]>([
    [99.5, "100%", "100 ms"],
    [12.4, "12%", "12 ms"],
    [12.5, "13%", "13 ms"],
    [0.49, "0%", "0 ms"],
    [1234.5, "1235%", "1235 ms"],
  ])("%d → %s, %s", (n, pct, ms) => {
    expect(percent(n)).toBe(pct);
    expect(millis(n)).toBe(ms);
  });
});

describe("eventDescription", () => {
  const e = (event_type: string, client = "", server_name = "") => ({ event_type, client, server_name });
  it.each<[string, ReturnType<typeof e>, string]>([
    ["scan", e("scan", "cursor", "gh"), "Audit scan completed"],
    ["config change", e("config_change", "cursor"), "Config changed: cursor"],
    ["config change without a client", e("config_change"), "Config changed: unknown"],
    ["server added", e("server_added", "", "github"), "Server added: github"],
    ["server added without a name", e("server_added"), "Server added: "],
    ["server removed", e("server_removed", "", "github"), "Server removed: github"],
    ["an unknown type", e("Scan", "cursor", "gh"), ""],
  ])("%s", (_case, event, text) => {
    const d = eventDescription(event);
    expect(d.prefix + d.subject).toBe(text);
  });
});
