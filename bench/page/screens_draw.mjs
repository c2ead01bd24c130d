// Times the desktop page's Servers and Analytics screens in Chromium, from
// the arrival of their data to the frame that shows it. audit_draw.mjs runs
// these after its own figures.
import { makeScan, ONBOARDED, openPage, signedIn } from "../../apps/desktop/web/driver/page.mjs";

const configured = makeScan([{ client: "cursor", servers: [{ name: "one", managed: true }] }]);

// 1,000 servers of 20 tools each, a quarter of them without access, in an
// order that the screen has to sort.
function manyServers(round) {
  return Array.from({ length: 1000 }, (_, k) => {
    const i = (k * 389) % 1000;
    return {
      id: `srv-${round}-${i}`,
      name: `server-${round}-${String(i).padStart(4, "0")}`,
      displayName: i % 2 ? `Server ${i} of round ${round}` : "",
      description: `What server ${i} offers to the organisation's agents`,
      serverType: "http",
      status: i % 10 === 0 ? "degraded" : "active",
      endpoint: `https://mcp.example.com/${i}`,
      access: i % 4 !== 0,
      tools: Array.from({ length: 20 }, (_, t) => ({ name: `tool_${t}`, description: `Tool ${t} of server ${i}` })),
      toolCount: 20,
    };
  });
}

function manyUsage(round) {
  return {
    items: Array.from({ length: 1000 }, (_, i) => ({
      id: `mcp-${round}-${i}`,
      name: i % 7 ? `mcp-${round}-${i}` : "",
      invocations: (i * 7919) % 25000,
      successRate: ((i * 31) % 1000) / 10,
      deniedCount: i % 3,
      errorCount: i % 5,
      avgLatencyMs: ((i * 17) % 5000) / 10,
    })),
  };
}

function manyStats(round) {
  const at = (i) => new Date(Date.UTC(2026, 0, 20) - i * 600_000).toISOString().replace(".000", "");
  return {
    summary: { scans_today: 5, scans_this_week: 40, total_scans: 1000 + round, config_changes: 0 },
    history: Array.from({ length: 20 }, (_, i) => ({ id: 20 - i, timestamp: at(i), total_servers: 12, approved_servers: 9, unknown_servers: i % 2 })),
    events: Array.from({ length: 100 }, (_, i) => ({ id: 100 - i, timestamp: at(i), event_type: "scan", client: "", server_name: "", status: "", detail: "" })),
  };
}

// Releases the held command with value and resolves with the milliseconds
// until the frame after the page first holds at least drawn's counts of
// elements and no entry inside the window still waits to be drawn.
function timeRelease(page, cmd, value, drawn) {
  return page.evaluate(
    ([c, v, counts]) =>
      new Promise((resolve) => {
        const done = () =>
          counts.every(([sel, n]) => document.querySelectorAll(sel).length >= n) &&
          ![...document.querySelectorAll('[data-testid="rows-pending"]')].some((p) => p.getBoundingClientRect().top < window.innerHeight);
        const t0 = performance.now();
        __stand.release(c, { value: v });
        const poll = () => (done() ? requestAnimationFrame(() => resolve(performance.now() - t0)) : requestAnimationFrame(poll));
        poll();
      }),
    [cmd, value, drawn],
  );
}

const SCREENS = {
  servers: {
    path: "/servers",
    cmd: "get_my_servers",
    data: manyServers,
    replies: () => ({}),
    // The list's first cards; those further down are drawn as they come near.
    drawn: [['[data-testid="server-title"]', 1]],
  },
  analytics: {
    // The statistics are held; the usage reply, sent after them, is answered
    // as soon as they are released, so both arrive together.
    path: "/analytics",
    cmd: "get_cli_stats",
    data: manyStats,
    replies: (round) => ({ get_usage_breakdown: { value: manyUsage(round) } }),
    drawn: [
      ['[data-testid="invocations-table"] tbody tr', 1],
      ['[data-testid="activity-row"]', 15],
    ],
  },
};

// Each round loads the screen anew with its data held, then releases it:
// the time of a first visit, the page's script served from the browser's
// cache as on every start but the first.
export async function screenDrawTimes(browser, server, name, runs) {
  const s = SCREENS[name];
  const times = [];
  const replies = signedIn(configured, { [s.cmd]: { hold: true }, ...s.replies(0) });
  const { page, context } = await openPage(browser, server, s.path, replies, { storage: ONBOARDED });
  try {
    for (let round = 0; round <= runs; round++) {
      if (round > 0) await page.reload();
      await page.waitForFunction((c) => __stand.held.some((h) => h.cmd === c), s.cmd);
      const ms = await timeRelease(page, s.cmd, s.data(round), s.drawn);
      if (round > 0) times.push(ms); // the first round warms the browser up
    }
  } finally {
    await context.close();
  }
  return times;
}
