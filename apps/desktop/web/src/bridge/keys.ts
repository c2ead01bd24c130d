// Every query key of the page.
export const QUERY_KEYS = {
  authStatus: ["auth-status"],
  latestScan: ["latest-scan"],
  cliStats: ["cli-stats"],
  usageBreakdown: ["usage-breakdown"],
  myServers: ["my-servers"],
  settings: ["settings"],
  proxyStatus: ["proxy-status"],
} as const;

export type QueryKey = (typeof QUERY_KEYS)[keyof typeof QUERY_KEYS];
