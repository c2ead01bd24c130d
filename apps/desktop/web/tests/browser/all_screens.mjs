// Every screen of the page with the data it is drawn with, as the tests of
// window sizes and of the keyboard open them.
import { emptyStats, makeScan, ONBOARDED, signedIn, signedOut } from "./harness.mjs";

const LONG_PATH = "/home/dev/.config/some/very/deeply/nested/folder/of/an/editor/that/keeps/its/settings/far/away/mcp.json";
export const auditScan = makeScan(
  [
    {
      client: "claude-desktop",
      config_path: LONG_PATH,
      servers: [
        { name: "gateway", endpoint: "http://127.0.0.1:8080/gateway/mcp", managed: true },
        { name: "local-files", endpoint: "npx -y some-filesystem-server /home/dev/projects", managed: false },
      ],
    },
    { client: "cursor", servers: [{ name: "gw", endpoint: "http://127.0.0.1:8080/gw/mcp", managed: true }] },
    { client: "zed", parse_error: "unexpected end of JSON input at line 3" },
  ],
  [
    { type: "plugin", name: "formatter", version: "1.2.0", marketplace: "official", enabled: true },
    { type: "skill", name: "review", detail: "/home/dev/.claude/skills/review/SKILL.md" },
  ],
);
export const nothingConfigured = makeScan([{ client: "cursor" }]);

const srv = (name, access, extra = {}) => ({ id: `id-${name}`, name, displayName: "", description: `The ${name} server`, serverType: "http", status: "active", endpoint: "", access, ...extra });
const item = (id, name, invocations) => ({ id, name, invocations, successRate: 97.5, deniedCount: 2, errorCount: 1, avgLatencyMs: 42 });

export const FAILURE = Array.from({ length: 20 }, (_, i) => `quillet auth login failed: line ${i + 1} of a long explanation from the sign-in service`).join("\n");
export const deviceFlow = { device_code: "dc", user_code: "WXYZ-1234", verification_uri: "https://platform.orvane.dev/device/verify?code=WXYZ-1234&from=desktop", interval: 5 };

export const mainReplies = signedIn(auditScan, {
  "app:version": { value: "0.4.7" },
  "updater:check": { value: null },
  set_update_available: { value: null },
  get_my_servers: {
    value: [srv("title", true, { tools: [{ name: "search", description: "Finds things" }] }), ...Array.from({ length: 12 }, (_, i) => srv(`team-${i}`, i % 3 !== 0))],
  },
  get_cli_stats: { value: { ...emptyStats, summary: { scans_today: 3, scans_this_week: 12, total_scans: 40, config_changes: 2 } } },
  get_usage_breakdown: { value: { items: Array.from({ length: 6 }, (_, i) => item(`s${i}`, `server-${i}`, 100 - i)) } },
  get_settings: { value: { gateway_url: "https://gw.example", notifications_enabled: true, start_on_login: false } },
  proxy_status: { value: { proxy_port: 8080 } },
});

// Each screen: how to open it, and the element whose presence says it is
// drawn with its data.
export const SCREENS = [
  { name: "sign-in", path: "/", replies: signedOut, ready: "sign-in-screen" },
  {
    name: "sign-in, awaiting",
    path: "/",
    replies: { ...signedOut, start_login: { value: deviceFlow }, "shell:open": { value: null }, poll_login: { hold: true } },
    start: (page) => page.getByRole("button", { name: "Sign In" }).click(),
    ready: "user-code",
    shown: ["user-code", "verification-uri"],
  },
  {
    name: "sign-in, failed",
    path: "/",
    replies: { ...signedOut, start_login: { error: FAILURE } },
    start: (page) => page.getByRole("button", { name: "Sign In" }).click(),
    ready: "sign-in-error",
  },
  { name: "onboarding", path: "/", replies: signedIn(nothingConfigured), onboarding: true, ready: "onboarding-list" },
  { name: "audit", path: "/", replies: mainReplies, ready: "client-card-zed" },
  { name: "servers", path: "/servers", replies: mainReplies, ready: "servers-list" },
  { name: "config", path: "/config", replies: mainReplies, ready: "config-row-amazon-q" },
  { name: "analytics", path: "/analytics", replies: mainReplies, ready: "invocations-table" },
  { name: "settings", path: "/settings", replies: mainReplies, ready: "settings-page" },
];

// Opens the screen at the viewport in the theme, through pages (pageTests),
// once the element that says it is drawn with its data shows.
export async function openScreen(pages, screen, viewport, theme) {
  const storage = { "orvane-theme-mode": theme, ...(screen.onboarding ? {} : ONBOARDED) };
  const opened = await pages.open(screen.path, screen.replies, { viewport, storage });
  const { page } = opened;
  if (screen.start) {
    await page.getByTestId("sign-in-screen").waitFor();
    await screen.start(page);
  }
  await page.getByTestId(screen.ready).waitFor();
  return opened;
}

