// The shell's records as the page reads them.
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
