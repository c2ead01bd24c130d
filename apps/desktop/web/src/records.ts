// The shell's records as the page reads them: what each command carries,
// in one place that the bridge and the screens both import.
export interface WhoamiResult {
  authenticated: boolean;
  email?: string;
  org_id?: string;
  org_name?: string;
}

export interface DiscoveredServer {
  name: string;
  endpoint: string;
  transport: string;
  orvane_managed: boolean;
}

export interface ClientScanResult {
  client: string;
  config_path: string;
  exists: boolean;
  servers: DiscoveredServer[];
  parse_error: string;
}

export interface DiscoveredExtension {
  type: string;
  name: string;
  version: string;
  marketplace: string;
  enabled: boolean;
  detail: string;
}

export interface ScanSummary {
  total_clients: number;
  configured_count: number;
}

export interface ScanResult {
  timestamp: string;
  clients: ClientScanResult[];
  extensions: DiscoveredExtension[];
  summary: ScanSummary;
}

export interface DeviceFlowInit {
  device_code: string;
  user_code: string;
  verification_uri: string;
  interval: number;
}

export interface DeviceFlowPoll {
  status: string;
  message: string;
}

export interface ExchangeLink {
  redeem_url?: string;
  code?: string;
  expires_at?: string;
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
  items: UsageBreakdownItem[];
}

export interface StatsSummary {
  scans_today: number;
  scans_this_week: number;
  total_scans: number;
  config_changes: number;
}

export interface StatsScanRow {
  id: number;
  timestamp: string;
  total_servers: number;
  approved_servers: number;
  unknown_servers: number;
}

export interface StatsEvent {
  id: number;
  timestamp: string;
  event_type: string;
  client: string;
  server_name: string;
}

export interface StatsResult {
  summary: StatsSummary;
  history: StatsScanRow[];
  events: StatsEvent[];
}

export interface MyServerTool {
  name: string;
  description?: string;
}

export interface MyServer {
  id: string;
  name: string;
  displayName?: string;
  description?: string;
  status: string;
  access: boolean;
  tools?: MyServerTool[];
}

export interface AppSettings {
  gateway_url: string;
  notifications_enabled: boolean;
  start_on_login: boolean;
}

export interface ProxySettings {
  proxy_port: number;
}

// What the update service's check answers when an update is offered; it is
// also the handle through which that update is installed.
export interface UpdateDescriptor {
  version: string;
  currentVersion: string;
}
