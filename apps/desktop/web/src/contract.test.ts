// The page reads what quillet prints, as the shell hands it on: the
// documents under tests/contract, which quillet's own tests write from real
// runs. The temporary home, the organisation's address, times and values
// drawn afresh each run are placeholders there, each of its value's JSON
// type, so the shapes below see what a real run gives.
import { describe, expect, it } from "vitest";
import { KNOWN_CLIENTS } from "./clients";
import { changedClients } from "./configSync";
import type {
  ClientScanResult,
  DeviceFlowInit,
  DeviceFlowPoll,
  DiscoveredExtension,
  DiscoveredServer,
  ExchangeLink,
  MyServer,
  MyServerTool,
  ScanResult,
  ScanSummary,
  StatsEvent,
  StatsResult,
  StatsScanRow,
  StatsSummary,
  UsageBreakdownItem,
  UsageBreakdownResponse,
  WhoamiResult,
} from "./records";

// The page's own build knows no Node modules; the test runner does.
const NODE_FS = "node:fs";

async function contractText(name: string): Promise<string> {
  const { readFileSync } = await import(/* @vite-ignore */ NODE_FS);
  const dir = import.meta.url.replace(/\/apps\/desktop\/web\/src\/[^/]*$/, "/tests/contract/");
  return readFileSync(new URL(dir + name + ".json"), "utf8");
}

// What the page expects of a field: its JSON type, or a record or a list of
// records of that shape.
type Check = "string" | "number" | "boolean" | { record: Shape } | { list: Shape };
type Shape = Record<string, Check>;
// A record's shape names every key of the page's interface, no more.
type ShapeOf<T> = { [K in keyof Required<T>]: Check };

const server: ShapeOf<DiscoveredServer> = { name: "string", endpoint: "string", transport: "string", orvane_managed: "boolean" };
const client: ShapeOf<ClientScanResult> = {
  client: "string",
  config_path: "string",
  exists: "boolean",
  servers: { list: server },
  parse_error: "string",
};
const extension: ShapeOf<DiscoveredExtension> = {
  type: "string",
  name: "string",
  version: "string",
  marketplace: "string",
  enabled: "boolean",
  detail: "string",
};
const summary: ShapeOf<ScanSummary> = { total_clients: "number", configured_count: "number" };
const scan: ShapeOf<ScanResult> = {
  timestamp: "string",
  clients: { list: client },
  extensions: { list: extension },
  summary: { record: summary },
};
const whoami: ShapeOf<WhoamiResult> = { authenticated: "boolean", email: "string", org_id: "string", org_name: "string" };
const flowInit: ShapeOf<DeviceFlowInit> = { device_code: "string", user_code: "string", verification_uri: "string", interval: "number" };
const flowPoll: ShapeOf<DeviceFlowPoll> = { status: "string", message: "string" };
const exchangeLink: ShapeOf<ExchangeLink> = { redeem_url: "string", code: "string", expires_at: "string" };
const statsSummary: ShapeOf<StatsSummary> = {
  scans_today: "number",
  scans_this_week: "number",
  total_scans: "number",
  config_changes: "number",
};
const scanRow: ShapeOf<StatsScanRow> = {
  id: "number",
  timestamp: "string",
  total_servers: "number",
  approved_servers: "number",
  unknown_servers: "number",
};
const statsEvent: ShapeOf<StatsEvent> = {
  id: "number",
  timestamp: "string",
  event_type: "string",
  client: "string",
  server_name: "string",
};
const stats: ShapeOf<StatsResult> = { summary: { record: statsSummary }, history: { list: scanRow }, events: { list: statsEvent } };
const usageItem: ShapeOf<UsageBreakdownItem> = {
  id: "string",
  name: "string",
  invocations: "number",
  successRate: "number",
  deniedCount: "number",
  errorCount: "number",
  avgLatencyMs: "number",
};
const usage: ShapeOf<UsageBreakdownResponse> = { items: { list: usageItem } };
const tool: ShapeOf<MyServerTool> = { name: "string", description: "string" };
const myServer: ShapeOf<MyServer> = {
  id: "string",
  name: "string",
  displayName: "string",
  description: "string",
  status: "string",
  access: "boolean",
  tools: { list: tool },
};

// What is wrong with the value for the check, each as "path: problem". A
// key of a list's records must show in at least one of them, unless `lacking`
// names its path (as "clients[].servers"): a key the run leaves out and the
// shell fills with its default, or one the page may go without.
function problems(value: unknown, check: Check, path: string, lacking: ReadonlySet<string>): string[] {
  if (typeof check === "string") return typeof value === check ? [] : [`${path}: ${JSON.stringify(value)} is not a ${check}`];
  if ("list" in check) {
    if (!Array.isArray(value)) return [`${path}: not a list`];
    return recordProblems(value, check.list, `${path}[]`, lacking);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return [`${path}: not a record`];
  return recordProblems([value], check.record, path, lacking);
}

function recordProblems(records: unknown[], shape: Shape, path: string, lacking: ReadonlySet<string>): string[] {
  const found: string[] = [];
  for (const [key, check] of Object.entries(shape)) {
    const at = path ? `${path}.${key}` : key;
    const present = records.filter((r): r is Record<string, unknown> => r !== null && typeof r === "object" && key in r);
    if (present.length === 0 && records.length > 0 && !lacking.has(at)) found.push(`${at}: missing`);
    for (const r of present) found.push(...problems(r[key], check, at, lacking));
  }
  return found;
}

describe("the documents quillet prints", () => {
  it.each<[string, Check, string[]]>([
    ["audit", { record: scan }, []],
    ["whoami", { record: whoami }, []],
    ["whoami-expired", { record: whoami }, []],
    ["auth-start", { record: flowInit }, []],
    ["auth-poll-pending", { record: flowPoll }, ["message"]],
    ["auth-poll-complete", { record: flowPoll }, ["message"]],
    ["auth-poll-denied", { record: flowPoll }, []],
    ["exchange-link", { record: exchangeLink }, []],
    ["stats", { record: stats }, []],
    ["usage", { record: usage }, []],
    ["servers", { list: myServer }, []],
  ])("%s has the shape the page reads", async (name, check, lacking) => {
    const doc: unknown = JSON.parse(await contractText(name));
    expect(problems(doc, check, "", new Set(lacking))).toEqual([]);
  });

  it("the sync's report names the client it rewrote", async () => {
    expect(changedClients(await contractText("config-sync"))).toEqual(["cursor"]);
  });
});

describe("the client list", () => {
  it("is quillet's table, in its order", async () => {
    const table: unknown = JSON.parse(await contractText("clients"));
    expect(KNOWN_CLIENTS.map((c) => c.id)).toEqual(table);
  });
});
