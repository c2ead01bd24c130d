// Times the desktop page's Audit screen in Chromium: from the arrival of a
// scan of 9 clients with 100 servers each to the frame that shows it (every
// card in the window with its rows; the rows of cards further down are made
// as they come near), and the size of the production script compressed with
// brotli; then the Servers screen with 1,000 servers of 20 tools each and
// the Analytics screen with 1,000 usage rows and 100 events, each from the
// arrival of its data to the frame that shows it (screens_draw.mjs).
//   node bench/page/audit_draw.mjs [--runs N]
// Needs the production build (scripts/web.sh build).
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { BUILD, launch, makeScan, ONBOARDED, openPage, signedIn, startServer } from "../../apps/desktop/web/driver/page.mjs";
import { screenDrawTimes } from "./screens_draw.mjs";

const runsArg = process.argv.indexOf("--runs");
const runs = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 20;

const CLIENTS = ["claude-code", "claude-desktop", "cursor", "windsurf", "vscode", "cline", "continue", "zed", "amazon-q"];
function bigScan(round) {
  return makeScan(
    CLIENTS.map((client) => ({
      client,
      servers: Array.from({ length: 100 }, (_, i) => ({
        name: `server-${round}-${i}`,
        managed: i % 3 === 0,
        endpoint: i % 5 === 0 ? "" : `https://mcp.example.com/${client}/${i}`,
        transport: "http",
      })),
    })),
  );
}
const small = makeScan([{ client: "cursor", servers: [{ name: "one", managed: true }] }]);

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { median: at(0.5), p90: at(0.9), max: v[v.length - 1] };
}

// Sends an audit-update whose refetch is held, releases it with scan and
// resolves with the milliseconds until the frame after the window shows it:
// the first row is the scan's, and no card in the window waits for its rows.
async function drawTime(page, scan) {
  await page.evaluate(() => {
    __stand.replies.get_latest_scan = { hold: true };
    __stand.emit("audit-update", null);
  });
  await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "get_latest_scan"));
  return page.evaluate(
    (s) =>
      new Promise((resolve) => {
        const first = s.clients[0].servers[0].name;
        const shown = () => {
          const row = document.querySelector('[data-testid="server-row"]');
          if (!row || !row.textContent.includes(first)) return false;
          const pending = document.querySelectorAll('[data-testid="rows-pending"]');
          return ![...pending].some((p) => p.getBoundingClientRect().top < window.innerHeight);
        };
        const t0 = performance.now();
        __stand.release("get_latest_scan", { value: s });
        const check = () => {
          if (shown()) {
            const rows = document.querySelectorAll('[data-testid="server-row"]').length;
            requestAnimationFrame(() => resolve({ ms: performance.now() - t0, rows }));
          } else requestAnimationFrame(check);
        };
        check();
      }),
    scan,
  );
}

const server = await startServer();
const browser = await launch();
try {
  const { page } = await openPage(browser, server, "/", signedIn(small), { storage: ONBOARDED });
  await page.getByTestId("client-card-cursor").waitFor();
  await page.waitForFunction(() => __stand.listening("audit-update") === 1);
  const times = [];
  let rows = 0;
  for (let round = 0; round <= runs; round++) {
    const t = await drawTime(page, bigScan(round));
    if (round > 0) times.push(t.ms); // the first round warms the page up
    rows = t.rows;
    await drawTime(page, small);
  }
  const s = stats(times);
  console.log(`load average: ${fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  console.log(`audit draw, 9 clients x 100 servers, ${runs} runs: median ${s.median.toFixed(1)} ms, p90 ${s.p90.toFixed(1)} ms, max ${s.max.toFixed(1)} ms (target: under 100 ms); ${rows} of 900 rows made by then`);
  for (const [name, what] of [["servers", "1,000 servers x 20 tools"], ["analytics", "1,000 usage rows, 100 events"]]) {
    const d = stats(await screenDrawTimes(browser, server, name, runs));
    console.log(`${name} draw, ${what}, ${runs} runs: median ${d.median.toFixed(1)} ms, p90 ${d.p90.toFixed(1)} ms, max ${d.max.toFixed(1)} ms (target: under 150 ms)`);
  }
} finally {
  await browser.close();
  await server.close();
}

const assets = path.join(BUILD, "assets");
for (const f of fs.readdirSync(assets).filter((n) => n.endsWith(".js"))) {
  const raw = fs.readFileSync(path.join(assets, f));
  const br = zlib.brotliCompressSync(raw, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`script ${f}: ${raw.length} bytes, ${br.length} bytes with brotli (target: under 204800)`);
}
