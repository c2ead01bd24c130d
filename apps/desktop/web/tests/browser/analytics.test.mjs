// The Analytics screen against a stand-in bridge: the usage table's order
// and formats, its failure, the tiles, the scan history and the activity.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { configured, emptyStats, ONBOARDED, pageTests, signedIn } from "./harness.mjs";

const pages = pageTests();

async function open(replies) {
  const opened = await pages.open("/analytics", signedIn(configured, { get_cli_stats: { value: emptyStats }, ...replies }), { storage: ONBOARDED });
  await opened.page.getByTestId("analytics-page").waitFor();
  return opened;
}

const item = (id, name, invocations, extra = {}) => ({ id, name, invocations, successRate: 100, deniedCount: 0, errorCount: 0, avgLatencyMs: 10, ...extra });
const usage = (items) => ({ value: { items } });

// The table's rows as the texts of their cells.
const tableRows = (page, testId = "invocations-table") =>
  page.getByTestId(testId).locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));

// The colour a token resolves to inside the screen.
const tokenColour = (page, token) =>
  page.evaluate((t) => {
    const probe = document.createElement("span");
    probe.style.color = `var(--${t})`;
    document.querySelector("[data-testid=analytics-page]").append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  }, token);

describe("invocations", () => {
  it("most calls first, equal counts in reply order; the locale's grouping, whole percentages and milliseconds, dashes for none", async () => {
    const { page } = await open({
      get_usage_breakdown: usage([
        item("first", "First", 5, { successRate: 99.5, errorCount: 3, avgLatencyMs: 12.4 }),
        item("big", "", 2500, { successRate: 50.49, deniedCount: 3, avgLatencyMs: 0.5 }),
        item("second", "Second", 5, { deniedCount: 1234, errorCount: 0, avgLatencyMs: 12.5 }),
      ]),
    });
    await page.getByTestId("invocations-table").waitFor();
    const [g2500, g1234] = await page.evaluate(() => [(2500).toLocaleString(), (1234).toLocaleString()]);
    assert.deepEqual(await tableRows(page), [
      ["big", g2500, "50%", "3", "—", "1 ms"],
      ["First", "5", "100%", "—", "3", "12 ms"],
      ["Second", "5", "100%", g1234, "—", "13 ms"],
    ]);
    // The name column's tooltip is the shown name; fixed columns have none.
    const titles = await page.getByTestId("invocations-table").locator("tbody tr:first-child td").evaluateAll((tds) => tds.map((td) => td.getAttribute("title")));
    assert.deepEqual(titles, ["big", null, null, null, null, null]);

    const colour = (row, col) => page.getByTestId("invocations-table").locator(`tbody tr:nth-child(${row}) td:nth-child(${col}) span`).evaluate((s) => getComputedStyle(s).color);
    assert.equal(await colour(1, 4), await tokenColour(page, "warning"));
    assert.equal(await colour(1, 5), await tokenColour(page, "textTertiary"));
    assert.equal(await colour(2, 5), await tokenColour(page, "error"));
  });

  it("no items: the no-invocations message and no table", async () => {
    const { page } = await open({ get_usage_breakdown: usage([]) });
    await page.getByTestId("invocations-empty").waitFor();
    assert.equal(await page.getByTestId("invocations-table").count(), 0);
  });

  it("a failed reload shows the fixed sign-in hint in place of the rows it held; the next good Refresh brings them back", async () => {
    const { page } = await open({
      get_usage_breakdown: [usage([item("a", "A", 1)]), { error: "quillet usage failed: unauthorized — run 'quillet login' to re-authenticate" }, { error: "again" }, usage([item("b", "B", 2)])],
    });
    await page.getByTestId("invocations-table").waitFor();
    await page.getByTestId("analytics-refresh").click();
    const hint = page.getByTestId("invocations-error");
    await hint.waitFor();
    assert.equal(await hint.textContent(), "Couldn't load invocations — sign in with quillet to see them.");
    assert.equal(await page.getByTestId("invocations-table").count(), 0);
    await page.getByTestId("analytics-refresh").and(page.locator(":not([aria-disabled])")).waitFor();
    await page.getByTestId("analytics-refresh").click();
    await page.getByTestId("invocations-table").waitFor();
    assert.deepEqual((await tableRows(page)).map((r) => r[0]), ["B"]);
    // Refresh reloads the usage only.
    assert.equal(await page.evaluate(() => __stand.count("get_cli_stats")), 1);
  });
});

describe("statistics", () => {
  const at = (i) => new Date(Date.UTC(2026, 0, 20, 12, 0, 0) - i * 3_600_000).toISOString().replace(".000", "");
  const history = Array.from({ length: 20 }, (_, i) => ({ id: 20 - i, timestamp: at(i), total_servers: 5, approved_servers: 3, unknown_servers: i === 1 ? 2 : 0 }));
  const types = ["scan", "config_change", "config_change", "server_added", "server_removed", "server_added", "mystery"];
  const events = Array.from({ length: 100 }, (_, i) => ({
    id: 100 - i,
    timestamp: at(i * 7),
    event_type: types[i] ?? "scan",
    client: i === 1 ? "cursor" : "",
    server_name: i === 3 ? "github" : "",
    status: "",
    detail: "",
  }));
  const stats = { summary: { scans_today: 3, scans_this_week: 12, total_scans: 1234, config_changes: 0 }, history, events };

  it("tiles, the first 10 scans and the first 15 events, in reply order, with their texts and colours", async () => {
    const { page } = await open({ get_cli_stats: { value: stats }, get_usage_breakdown: { hold: true } });
    await page.getByTestId("stat-tiles").waitFor();
    // The usage query is still out: its own spinner, the rest is drawn.
    assert.equal(await page.getByTestId("invocations-loading").count(), 1);
    assert.deepEqual(await page.getByTestId("stat-tile").allTextContents(), ["Scans Today3", "This Week12", "Total Scans1234", "Config Changes0"]);

    const shown = await tableRows(page, "scan-history");
    const expectedTimes = await page.evaluate((h) => h.slice(0, 10).map((s) => new Date(s.timestamp).toLocaleString()), history);
    assert.deepEqual(shown.map((r) => r[0]), expectedTimes);
    assert.deepEqual(shown[1], [expectedTimes[1], "5", "3", "2"]);
    const unknown = (row) => page.getByTestId("scan-history").locator(`tbody tr:nth-child(${row}) td:nth-child(4) span`).evaluate((s) => getComputedStyle(s).color);
    assert.equal(await unknown(1), await tokenColour(page, "color9"));
    assert.equal(await unknown(2), await tokenColour(page, "warning"));
    // The Time column's tooltip is the stored text.
    assert.equal(await page.getByTestId("scan-history").locator("tbody tr:first-child td:first-child").getAttribute("title"), history[0].timestamp);

    const activity = page.getByTestId("activity-row");
    assert.equal(await activity.count(), 15);
    assert.deepEqual((await page.getByTestId("activity-description").allTextContents()).slice(0, 8), [
      "Audit scan completed",
      "Config changed: cursor",
      "Config changed: unknown",
      "Server added: github",
      "Server removed: ",
      "Server added: ",
      "",
      "Audit scan completed",
    ]);
    // Time of day only, also for an event of an earlier day.
    const times = await activity.evaluateAll((rs) => rs.map((r) => r.firstElementChild.textContent));
    const expected = await page.evaluate((es) => es.slice(0, 15).map((e) => new Date(e.timestamp).toLocaleTimeString()), events);
    assert.deepEqual(times, expected);
    const borders = await activity.evaluateAll((rs) => rs.map((r) => getComputedStyle(r).borderBottomStyle));
    assert.deepEqual(borders, [...Array(14).fill("solid"), "none"]);
  });

  it("statistics that fail: their error in place of tiles, history and activity, never an empty history", async () => {
    const error = "quillet stats wrote more than 64 MiB on one output and was ended";
    const { page } = await open({ get_cli_stats: { error }, get_usage_breakdown: usage([]) });
    await page.getByTestId("stats-error").waitFor();
    assert.equal(await page.getByTestId("stats-error-text").textContent(), error);
    for (const id of ["stat-tiles", "scan-history", "activity", "activity-empty"]) assert.equal(await page.getByTestId(id).count(), 0, id);
    // The usage beside it is drawn as usual.
    await page.getByTestId("invocations-empty").waitFor();
  });

  it("an audit that ends while the screen shows refetches the scan only", async () => {
    const { page } = await open({ get_cli_stats: { value: stats }, get_usage_breakdown: usage([]), run_audit_now: { value: configured } });
    await page.getByTestId("scan-history").waitFor();
    await page.waitForFunction(() => __stand.listening("audit-update") === 1);
    const scans = await page.evaluate(() => __stand.count("get_latest_scan"));
    await page.evaluate(() => __stand.emit("audit-update", null));
    await page.waitForFunction((n) => __stand.count("get_latest_scan") === n + 1, scans);
    assert.deepEqual(await page.evaluate(() => [__stand.count("get_cli_stats"), __stand.count("get_usage_breakdown")]), [1, 1]);
  });
});

describe("names from the usage data", () => {
  it("repeated ids keep one row each across a reload; markup shows as text; a long name is cut, whole in its tooltip", async () => {
    const long = "a-very-long-mcp-server-name-".repeat(20);
    const { page } = await open({
      get_usage_breakdown: [
        usage([item("x", "x", 9), item("dup", "<b>one</b>", 5), item("dup", "<b>two</b>", 5), item("", "", 4), item("", "", 4), item("l", long, 1)]),
        usage([item("dup", "<b>one</b>", 5), item("dup", "<b>two</b>", 5), item("", "", 4), item("", "", 4)]),
      ],
    });
    await page.getByTestId("invocations-table").waitFor();
    assert.deepEqual((await tableRows(page)).map((r) => r[0]), ["x", "<b>one</b>", "<b>two</b>", "", "", long]);
    assert.equal(await page.getByTestId("invocations-table").locator("b").count(), 0);
    const cut = await page.getByTestId("invocations-table").locator("tbody tr:last-child td:first-child").evaluate((td) => {
      const span = td.querySelector("span");
      return { title: td.title, cut: span.scrollWidth > span.clientWidth, oneLine: td.getBoundingClientRect().height < 40 };
    });
    assert.deepEqual(cut, { title: long, cut: true, oneLine: true });

    await page.getByTestId("analytics-refresh").click();
    await page.waitForFunction(() => __stand.count("get_usage_breakdown") === 2);
    await page.getByTestId("analytics-refresh").and(page.locator(":not([aria-disabled])")).waitFor();
    assert.deepEqual((await tableRows(page)).map((r) => r[0]), ["<b>one</b>", "<b>two</b>", "", ""]);
  });
});
