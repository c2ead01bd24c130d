// Serves the built page (../build) the way the desktop does, drives it in
// Debian's Chromium, and puts a scripted stand-in for the desktop's bridge
// on window.orvane before the page's script runs: what the browser tests
// and the page's benchmarks share, with no test runner in it.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const BUILD = path.resolve(here, "../../build");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

// Every path that names no page file is answered with the page's document,
// so that the page's routes survive a reload.
function pageFile(urlPath) {
  let p = decodeURIComponent(urlPath.split("?")[0]).replace(/\/+$/, "").replace(/^\/+/, "");
  if (p === "") p = "index.html";
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, "index.html"]) {
    const file = path.join(BUILD, candidate);
    if (file.startsWith(BUILD + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) return file;
  }
  return path.join(BUILD, "index.html");
}

export async function startServer() {
  if (!fs.existsSync(path.join(BUILD, "index.html"))) throw new Error(`no built page in ${BUILD}: run the production build first`);
  const server = http.createServer((req, res) => {
    const file = pageFile(req.url ?? "/");
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

// Scroll bars are drawn and take their room, as in the desktop's window.
export async function launch() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"], ignoreDefaultArgs: ["--hide-scrollbars"] });
}

// The stand-in bridge, run in the page. Like the shell it answers commands
// one at a time in the order they were sent. A reply is {value}, {error}
// or {hold: true} (kept until the test releases it); a list of replies is
// used one per call, its last one for every later call.
function standIn({ replies, storage, holdListen }) {
  if (storage && !sessionStorage.getItem("__seeded")) {
    sessionStorage.setItem("__seeded", "1");
    localStorage.clear();
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  }
  const s = {
    replies: replies ?? {},
    calls: [],
    held: [],
    unlistens: [],
    listeners: new Map(),
    holdListen: !!holdListen,
    heldListens: [],
    nextId: 1,
    chain: Promise.resolve(),
    next(cmd) {
      const r = s.replies[cmd];
      if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
      return r;
    },
    count(cmd) {
      return s.calls.filter((c) => c.cmd === cmd).length;
    },
    // Live subscriptions to event; with holdListen, those not yet confirmed.
    listening(event) {
      return [...s.listeners.values()].filter((l) => l.event === event).length;
    },
    holding(event) {
      return s.heldListens.filter((f) => f.event === event).length;
    },
    release(cmd, reply) {
      const i = s.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`nothing held for ${cmd}`);
      const [h] = s.held.splice(i, 1);
      h.settle(reply);
    },
    emit(event, payload) {
      for (const l of s.listeners.values()) if (l.event === event) l.handler(payload);
    },
    confirmListens() {
      for (const f of s.heldListens.splice(0)) f();
    },
  };
  const settleWith = (reply, resolve, reject) =>
    reply && "error" in reply ? reject(new Error(reply.error)) : resolve(reply ? reply.value ?? null : null);
  window.__stand = s;
  window.orvane = {
    invoke(cmd, args = {}) {
      s.calls.push({ cmd, args });
      const reply = s.next(cmd);
      const answered = s.chain.then(
        () =>
          new Promise((resolve, reject) => {
            if (reply && reply.hold) s.held.push({ cmd, settle: (r) => settleWith(r, resolve, reject) });
            else if (reply === undefined) reject(new Error(`no reply scripted for ${cmd}`));
            else settleWith(reply, resolve, reject);
          }),
      );
      s.chain = answered.catch(() => {});
      return answered;
    },
    listen(event, handler) {
      const id = s.nextId++;
      return new Promise((resolve) => {
        const confirm = () => {
          s.listeners.set(id, { event, handler });
          resolve(id);
        };
        if (s.holdListen) s.heldListens.push(Object.assign(confirm, { event }));
        else confirm();
      });
    },
    unlisten(event, id) {
      s.unlistens.push({ event, id });
      s.listeners.delete(id);
      return Promise.resolve();
    },
  };
}

// Opens the page at path with a stand-in that answers as replies says.
// options: storage (local-storage entries to start with), colorScheme,
// viewport ({width, height}), holdListen (subscriptions wait for
// confirmListens()), setup (called with the page before it is opened),
// waitUntil (the page.goto event to wait for, "load" unless told).
export async function openPage(browser, server, pagePath, replies, options = {}) {
  const context = await browser.newContext({ colorScheme: options.colorScheme ?? "light", viewport: options.viewport ?? { width: 1100, height: 800 } });
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push(`pageerror: ${e.message}`));
  await page.addInitScript(standIn, { replies, storage: options.storage ?? {}, holdListen: options.holdListen });
  if (options.setup) await options.setup(page);
  await page.goto(server.url + pagePath, { waitUntil: options.waitUntil ?? "load" });
  return { page, context, logs };
}

// The replies of a signed-in user whose latest scan is scan.
export function signedIn(scan, extra = {}) {
  return {
    check_auth: { value: { authenticated: true, email: "dev@example.com", org_id: "org-1", org_name: "Example" } },
    get_latest_scan: { value: scan },
    sync_configs: { value: { servers: 0, synced: [] } },
    ...extra,
  };
}

export const ONBOARDED = { "orvane-onboarded": "true" };

export const signedOut = { check_auth: { value: { authenticated: false } }, get_latest_scan: { value: null } };

// A scan from a compact description of its clients.
export function makeScan(clients, extensions = [], timestamp = "2026-01-02T03:04:05Z") {
  const full = clients.map((c) => ({
    client: c.client,
    config_path: c.config_path ?? `/home/dev/.${c.client}/mcp.json`,
    exists: c.exists ?? true,
    servers: (c.servers ?? []).map((s) => ({ name: s.name, endpoint: s.endpoint ?? "", transport: s.transport ?? "http", status: "", orvane_managed: !!s.managed })),
    parse_error: c.parse_error ?? "",
  }));
  const configured = full.filter((c) => c.servers.some((s) => s.orvane_managed)).length;
  return {
    timestamp,
    hostname: "dev",
    clients: full,
    extensions: extensions.map((e) => ({ client: "claude-code", type: e.type, name: e.name, version: e.version ?? "", marketplace: e.marketplace ?? "", enabled: !!e.enabled, detail: e.detail ?? "", installed_at: "" })),
    summary: { total_clients: 9, configured_count: configured, total_servers: 0, approved_servers: 0, unknown_servers: 0, plugins: 0, skills: 0 },
  };
}

// A scan with one client, cursor, whose one server is Orvane's.
export const configured = makeScan([{ client: "cursor", servers: [{ name: "gw", managed: true }] }]);

export const emptyStats = { summary: { scans_today: 0, scans_this_week: 0, total_scans: 0, config_changes: 0 }, history: [], events: [] };
