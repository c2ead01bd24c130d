// The page's cached reads, one per query key: each holds its key, the
// command that fetches it and, through the command, its result type. No
// query passes arguments.
import { queryOptions } from "@tanstack/react-query";
import { invoke } from "./bridge";
import { QUERY_KEYS } from "./keys";

// The rejection of a command is the shell's error text as it gave it.
declare module "@tanstack/react-query" {
  interface Register {
    defaultError: unknown;
  }
}

export const authStatusQuery = queryOptions({ queryKey: QUERY_KEYS.authStatus, queryFn: () => invoke("check_auth") });
export const latestScanQuery = queryOptions({ queryKey: QUERY_KEYS.latestScan, queryFn: () => invoke("get_latest_scan") });
export const cliStatsQuery = queryOptions({ queryKey: QUERY_KEYS.cliStats, queryFn: () => invoke("get_cli_stats") });
export const usageBreakdownQuery = queryOptions({ queryKey: QUERY_KEYS.usageBreakdown, queryFn: () => invoke("get_usage_breakdown") });
export const myServersQuery = queryOptions({ queryKey: QUERY_KEYS.myServers, queryFn: () => invoke("get_my_servers") });
export const settingsQuery = queryOptions({ queryKey: QUERY_KEYS.settings, queryFn: () => invoke("get_settings") });
export const proxyStatusQuery = queryOptions({ queryKey: QUERY_KEYS.proxyStatus, queryFn: () => invoke("proxy_status") });
