// The declarations that quillet, the desktop and this page share, written
// from pkg/contract by its test (ORVANE_UPDATE_CONTRACT=1 rewrites this
// file); edit the declarations, not this file.

export interface DiscoveredServer {
  name: string;
  endpoint: string;
  transport: string;
  status: string;
  orvane_managed: boolean;
}

export interface DiscoveredExtension {
  client: string;
  type: string;
  name: string;
  version: string;
  marketplace: string;
  enabled: boolean;
  detail: string;
  installed_at: string; // an RFC 3339 time
}

export interface ClientScanResult {
  client: string;
  config_path: string;
  exists: boolean;
  servers: DiscoveredServer[];
  parse_error: string;
}

export interface ScanSummary {
  total_clients: number;
  configured_count: number;
  total_servers: number;
  approved_servers: number;
  unknown_servers: number;
  total_plugins: number;
  total_skills: number;
}

export interface ScanResult {
  timestamp: string; // an RFC 3339 time
  hostname: string;
  clients: ClientScanResult[];
  extensions: DiscoveredExtension[];
  summary: ScanSummary;
}

export interface ProxySettings {
  proxy_port: number;
}

export interface WhoamiResult {
  authenticated: boolean;
  email: string;
  user_id: string;
  org_id: string;
  org_name: string;
  expires_at: string; // an RFC 3339 time
  expired: boolean;
}

export interface DeviceFlowInit {
  device_code: string;
  user_code: string;
  verification_uri: string;
  expires_in: number;
  interval: number;
}

export interface DeviceFlowPoll {
  status: string;
  message: string;
  user_email: string;
  user_id: string;
  org_id: string;
  org_name: string;
}

export interface ExchangeLink {
  code: string;
  redeem_url: string;
  expires_at: string; // an RFC 3339 time
}

export interface StatsSummary {
  scans_today: number;
  scans_this_week: number;
  total_scans: number;
  config_changes: number;
}

export interface StatsScanRow {
  id: number;
  timestamp: string; // an RFC 3339 time
  total_servers: number;
  approved_servers: number;
  unknown_servers: number;
}

export interface StatsEvent {
  id: number;
  timestamp: string; // an RFC 3339 time
  event_type: string;
  client: string;
  server_name: string;
  status: string;
  detail: string;
}

export interface StatsResult {
  summary: StatsSummary;
  history: StatsScanRow[];
  events: StatsEvent[];
}

export interface UsageBreakdownItem {
  id: string;
  name: string;
  invocations: number;
  successRate: number;
  deniedCount: number;
  errorCount: number;
  avgLatencyMs: number;
}

export interface UsageBreakdownResponse {
  groupBy: string;
  items: UsageBreakdownItem[];
}

export interface SyncResult {
  client: string;
  path: string;
  changed: boolean;
  error: string;
}

export interface SyncReport {
  servers: number;
  synced: SyncResult[];
}

export interface MyServerTool {
  name: string;
  description: string;
}

export interface MyServer {
  id: string;
  name: string;
  displayName: string;
  description: string;
  serverType: string;
  status: string;
  endpoint: string;
  tools: MyServerTool[];
  toolCount: number;
  access: boolean;
}

export interface AppSettings {
  gateway_url: string;
  notifications_enabled: boolean;
  start_on_login: boolean;
}

// The nine AI tools, in the order of every scan.
export const CLIENT_IDS = ["claude-code", "claude-desktop", "cursor", "windsurf", "vscode", "cline", "continue", "zed", "amazon-q"] as const;
export type ClientId = (typeof CLIENT_IDS)[number];

export const DASHBOARD_URL = "https://app.orvane.dev/dashboard";
export const DEFAULT_PLATFORM_API_URL = "https://platform.orvane.dev/api";

export type None = Record<string, never>;

// The records that the commands carry, by name; the page gives each the
// type it reads it as.
export interface CommandRecords {
  WhoamiResult: unknown;
  DeviceFlowInit: unknown;
  DeviceFlowPoll: unknown;
  ExchangeLink: unknown;
  SyncReport: unknown;
  MyServer: unknown;
  StatsResult: unknown;
  UsageBreakdownResponse: unknown;
  ScanResult: unknown;
  AppSettings: unknown;
  ProxySettings: unknown;
}

// The shell's commands: each one's argument object and reply.
export interface ShellCommandTable<R extends CommandRecords> {
  check_auth: { args: None; reply: R["WhoamiResult"] };
  start_login: { args: None; reply: R["DeviceFlowInit"] };
  poll_login: { args: { deviceCode: string }; reply: R["DeviceFlowPoll"] };
  get_exchange_link: { args: None; reply: R["ExchangeLink"] | null };
  logout: { args: None; reply: null };
  sync_configs: { args: None; reply: R["SyncReport"] };
  configure_client: { args: { client: string }; reply: unknown };
  unconfigure_client: { args: { client: string }; reply: unknown };
  get_my_servers: { args: None; reply: R["MyServer"][] | null };
  get_cli_stats: { args: None; reply: R["StatsResult"] };
  get_usage_breakdown: { args: { groupBy?: string | null }; reply: R["UsageBreakdownResponse"] };
  run_audit_now: { args: None; reply: R["ScanResult"] };
  get_latest_scan: { args: None; reply: R["ScanResult"] | null };
  get_settings: { args: None; reply: R["AppSettings"] };
  save_settings: { args: { newSettings: R["AppSettings"] }; reply: null };
  proxy_status: { args: None; reply: R["ProxySettings"] };
  set_proxy_port: { args: { port: number }; reply: null };
  reveal_in_finder: { args: { path: string }; reply: null };
  set_update_available: { args: { version: string | null }; reply: null };
}
