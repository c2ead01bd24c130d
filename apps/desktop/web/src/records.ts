// The shell's records as the page reads them: each a view of the record the
// desktop sends (contract.gen.ts, written from the declarations that quillet
// and the desktop share), naming the fields the page reads, in one place that
// the bridge and the screens both import.
import type * as shell from "./contract.gen";

export { CLIENT_IDS, DASHBOARD_URL, DEFAULT_PLATFORM_API_URL } from "./contract.gen";
export type { ClientId, None, ShellCommandTable } from "./contract.gen";

// Signed in or not; the three texts the page may go without.
export type WhoamiResult = Pick<shell.WhoamiResult, "authenticated"> &
  Partial<Pick<shell.WhoamiResult, "email" | "org_id" | "org_name">>;

export type DiscoveredServer = Pick<shell.DiscoveredServer, "name" | "endpoint" | "transport" | "orvane_managed">;

export type ClientScanResult = Pick<shell.ClientScanResult, "client" | "config_path" | "exists" | "parse_error"> & {
  servers: DiscoveredServer[];
};

export type DiscoveredExtension = Pick<
  shell.DiscoveredExtension,
  "type" | "name" | "version" | "marketplace" | "enabled" | "detail"
>;

export type ScanSummary = Pick<shell.ScanSummary, "total_clients" | "configured_count">;

export type ScanResult = Pick<shell.ScanResult, "timestamp"> & {
  clients: ClientScanResult[];
  extensions: DiscoveredExtension[];
  summary: ScanSummary;
};

export type DeviceFlowInit = Pick<shell.DeviceFlowInit, "device_code" | "user_code" | "verification_uri" | "interval">;

export type DeviceFlowPoll = Pick<shell.DeviceFlowPoll, "status" | "message">;

export type ExchangeLink = Partial<Pick<shell.ExchangeLink, "redeem_url" | "code" | "expires_at">>;

export type UsageBreakdownItem = shell.UsageBreakdownItem;

export type UsageBreakdownResponse = Pick<shell.UsageBreakdownResponse, "items">;

export type StatsSummary = shell.StatsSummary;

export type StatsScanRow = shell.StatsScanRow;

export type StatsEvent = Pick<shell.StatsEvent, "id" | "timestamp" | "event_type" | "client" | "server_name">;

export type StatsResult = Pick<shell.StatsResult, "summary" | "history"> & { events: StatsEvent[] };

export type ProxySettings = shell.ProxySettings;

export type SyncResult = Pick<shell.SyncResult, "client" | "changed">;

export type SyncReport = { synced: SyncResult[] };

// quillet leaves a tool's description out when it has none, and a server's
// tools when it has none.
export type MyServerTool = Pick<shell.MyServerTool, "name"> & Partial<Pick<shell.MyServerTool, "description">>;

export type MyServer = Pick<shell.MyServer, "id" | "name" | "status" | "access"> &
  Partial<Pick<shell.MyServer, "displayName" | "description">> & { tools?: MyServerTool[] };

export type AppSettings = shell.AppSettings;

// The type the page reads each command's record as.
export interface PageRecords extends shell.CommandRecords {
  WhoamiResult: WhoamiResult;
  DeviceFlowInit: DeviceFlowInit;
  DeviceFlowPoll: DeviceFlowPoll;
  ExchangeLink: ExchangeLink;
  MyServer: MyServer;
  StatsResult: StatsResult;
  UsageBreakdownResponse: UsageBreakdownResponse;
  ScanResult: ScanResult;
  AppSettings: AppSettings;
  ProxySettings: ProxySettings;
  SyncReport: SyncReport;
}

// What the update service's check answers when an update is offered; it is
// also the handle through which that update is installed.
export interface UpdateDescriptor {
  version: string;
  currentVersion: string;
}
