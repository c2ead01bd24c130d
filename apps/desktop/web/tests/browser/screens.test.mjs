// The Audit and Config screens against a stand-in bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { makeScan, ONBOARDED, pageTests, signedIn } from "./harness.mjs";

const pages = pageTests();

async function open(path, replies) {
  return pages.open(path, replies, { storage: ONBOARDED });
}

const badges = (locator) => locator.locator(".status-badge").evaluateAll((els) => els.map((e) => e.innerText));

describe("Audit screen", () => {
  it("a null scan: no clients watched, no last scan, the one badge and the empty body", async () => {
    const { page } = await open("/", signedIn(null));
    await page.getByTestId("audit-empty").waitFor();
    assert.equal(await page.getByTestId("watching").innerText(), "Watching 0 clients");
    assert.equal(await page.getByTestId("last-scan").count(), 0);
    assert.deepEqual(await badges(page.getByTestId("audit-badges")), ["0 Via Orvane"]);
  });

  it("no configuration file but a plugin: the badge shows, the list does not", async () => {
    const scan = makeScan([{ client: "cursor", exists: false }], [{ type: "plugin", name: "lint", version: "1.0" }]);
    const { page } = await open("/", signedIn(scan));
    await page.getByTestId("audit-empty").waitFor();
    assert.deepEqual(await badges(page.getByTestId("audit-badges")), ["0 Via Orvane", "1 Plugins"]);
    assert.equal(await page.getByTestId("plugin-group").count(), 0);
  });

  // One scan that holds each kind of card.
  const scan = makeScan(
    [
      { client: "claude-code", servers: [{ name: "gw", managed: true, endpoint: "http://127.0.0.1:7777/mcp" }, { name: "gw", managed: true, endpoint: "http://127.0.0.1:7777/b" }] },
      { client: "cursor", servers: [{ name: "local", transport: "stdio" }], parse_error: "unexpected end of JSON input" },
      { client: "zed", servers: [] },
      { client: "vscode", exists: false, servers: [{ name: "hidden", managed: true }] },
    ],
    [
      { type: "plugin", name: "both", version: "1.2.0", marketplace: "official", enabled: true },
      { type: "plugin", name: "bare" },
      { type: "plugin", name: "market", marketplace: "community" },
      { type: "skill", name: "review", detail: "Reviews a diff" },
      { type: "theme", name: "ignored" },
    ],
  );

  it("cards, badges and rows follow the scan", async () => {
    const { page } = await open("/", signedIn(scan));
    await page.getByTestId("audit-results").waitFor();
    assert.equal(await page.getByTestId("watching").innerText(), "Watching 9 clients");
    assert.match(await page.getByTestId("last-scan").innerText(), /^Last scan: \S/);
    assert.deepEqual(await badges(page.getByTestId("audit-badges")), ["2 Via Orvane", "1 External", "3 Plugins", "1 Skills"]);

    const cc = page.getByTestId("client-card-claude-code");
    assert.deepEqual(await badges(cc.locator(".card-header")), ["2 Via Orvane"]);
    assert.equal(await cc.getByTestId("server-row").count(), 2, "both servers named gw are listed");
    const icon = await cc.getByTestId("server-row").first().locator(".icon-mask").evaluate((e) => {
      const s = getComputedStyle(e);
      return { mask: s.webkitMaskImage || s.maskImage, colour: s.backgroundColor, width: e.offsetWidth };
    });
    assert.match(icon.mask, /^url\("data:image\/svg\+xml,.*%3Cpath%20d%3D/, "the shield's shape");
    assert.deepEqual([icon.colour, icon.width], ["rgb(111, 196, 151)", 13], "the dark theme's success colour");

    const cursor = page.getByTestId("client-card-cursor");
    assert.deepEqual(await badges(cursor.locator(".card-header")), ["Parse Error"]);
    const lastRow = cursor.locator(":scope > div").last();
    assert.equal(await lastRow.innerText(), "unexpected end of JSON input");
    assert.match(await cursor.getByTestId("server-row").innerText(), /stdio/);

    assert.deepEqual(await badges(page.getByTestId("client-card-zed")), ["No MCP Servers"]);
    assert.equal(await page.getByTestId("client-card-zed").getByTestId("server-row").count(), 0);
    assert.equal(await page.getByTestId("client-card-vscode").count(), 0);

    const details = await page.getByTestId("plugin-group").getByTestId("extension-row").evaluateAll((rows) =>
      rows.map((r) => r.querySelectorAll(".k-text")[1].textContent),
    );
    assert.deepEqual(details, ["1.2.0 · official", "", "community"]);
    assert.equal(await page.getByTestId("skill-group").getByTestId("extension-row").count(), 1);
  });

  it("a card of a hundred servers makes the rows further down as they are scrolled to", async () => {
    const many = makeScan([{ client: "cursor", servers: Array.from({ length: 100 }, (_, i) => ({ name: `srv-${i}`, managed: i % 2 === 0 })) }]);
    const { page } = await open("/", signedIn(many));
    await page.getByText("srv-0", { exact: true }).waitFor();
    assert.equal(await page.getByText("srv-99", { exact: true }).count(), 0);
    await page.getByTestId("content").evaluate((e) => (e.scrollTop = e.scrollHeight));
    await page.getByText("srv-99", { exact: true }).waitFor();
    await page.getByTestId("content").evaluate((e) => (e.scrollTop = e.scrollHeight / 2));
    await page.getByText("srv-50", { exact: true }).waitFor();
  });

  it("a collapsed card stays collapsed across an audit-update", async () => {
    const { page } = await open("/", signedIn(scan));
    const cc = page.getByTestId("client-card-claude-code");
    await cc.waitFor();
    await page.waitForFunction(() => __stand.listening("audit-update") === 1);
    await cc.locator(".card-header").click();
    assert.equal(await cc.getByTestId("server-row").count(), 0);
    const changed = structuredClone(scan);
    changed.clients[2].servers.push({ name: "new", endpoint: "", transport: "http", status: "", orvane_managed: false });
    await page.evaluate((s) => {
      __stand.replies.get_latest_scan = { value: s };
      __stand.emit("audit-update", s);
    }, changed);
    await page.getByTestId("client-card-zed").getByTestId("server-row").waitFor();
    assert.equal(await cc.getByTestId("server-row").count(), 0);
  });

  it("a failed run keeps the scan and returns the button", async () => {
    const { page } = await open("/", signedIn(scan, { run_audit_now: { error: "expected value at line 1 column 1" } }));
    await page.getByTestId("audit-results").waitFor();
    await page.getByTestId("run-audit").click();
    await page.waitForFunction(() => __stand.count("run_audit_now") === 1);
    await page.getByText("Run Audit").waitFor();
    await page.getByTestId("client-card-cursor").waitFor();
  });
});

describe("Config screen", () => {
  const rowBadges = (page, id) => badges(page.getByTestId(`config-row-${id}`));

  it("a null scan: nine rows not configured, each with Configure", async () => {
    const { page } = await open("/config", signedIn(null));
    await page.getByTestId("config-row-amazon-q").waitFor();
    const rows = page.locator('[data-testid^="config-row-"]');
    assert.equal(await rows.count(), 9);
    for (const text of await rows.evaluateAll((rs) => rs.map((r) => r.innerText))) assert.match(text, /Not Configured/);
    assert.equal(await page.locator('[data-testid^="configure-"][aria-disabled]').count(), 0);
    assert.equal(await page.locator('[data-testid^="configure-"]').count(), 9);
  });

  const scan = makeScan([
    { client: "cursor", servers: [{ name: "a", managed: true }, { name: "b", managed: true }, { name: "c" }], parse_error: "bad" },
    { client: "zed", config_path: "", servers: [{ name: "a", managed: true }] },
    { client: "vscode", servers: [{ name: "own" }] },
    { client: "claude-code", parse_error: "bad" },
    { client: "zed", config_path: "/home/dev/.config/zed/settings.json", servers: [{ name: "a", managed: true }] },
  ]);

  it("counts, parse errors and View follow the scan entry", async () => {
    const { page } = await open("/config", signedIn(scan));
    await page.getByTestId("config-row-cursor").waitFor();
    assert.deepEqual(await rowBadges(page, "cursor"), ["2 Servers", "Parse Error"]);
    assert.deepEqual(await rowBadges(page, "claude-code"), ["Not Configured", "Parse Error"]);
    assert.deepEqual(await rowBadges(page, "vscode"), ["Not Configured"]);
    assert.deepEqual(await rowBadges(page, "zed"), ["1 Server"]);
    // The later of two entries of one client counts: its path is not empty.
    assert.equal(await page.getByTestId("view-zed").getAttribute("aria-disabled"), null);
    assert.match(await page.getByTestId("config-row-continue").innerText(), /^Continue/);
    assert.doesNotMatch(await page.getByTestId("config-page").innerText(), /~\//);
  });

  it("View is disabled for an empty path, and shows the file otherwise", async () => {
    const only = makeScan([{ client: "zed", config_path: "", servers: [{ name: "a", managed: true }] }, { client: "cursor", servers: [{ name: "a", managed: true }] }]);
    const { page } = await open("/config", signedIn(only, { reveal_in_finder: { value: null } }));
    await page.getByTestId("view-zed").waitFor();
    assert.equal(await page.getByTestId("view-zed").getAttribute("aria-disabled"), "true");
    await page.getByTestId("view-cursor").click();
    await page.waitForFunction(() => __stand.count("reveal_in_finder") === 1);
    assert.deepEqual(await page.evaluate(() => __stand.calls.find((c) => c.cmd === "reveal_in_finder").args), { path: "/home/dev/.cursor/mcp.json" });
  });

  it("configuring: one row says so, every Configure waits, removes stay enabled, until the follow-up audit replied", async () => {
    const { page } = await open("/config", signedIn(scan, { configure_client: { value: "" }, run_audit_now: { hold: true } }));
    await page.getByTestId("configure-windsurf").click();
    await page.waitForFunction(() => __stand.held.length === 1);
    assert.equal(await page.getByTestId("configure-windsurf").innerText(), "Configuring…");
    assert.equal(await page.getByTestId("configure-vscode").innerText(), "Configure");
    assert.equal(await page.getByTestId("configure-vscode").getAttribute("aria-disabled"), "true");
    assert.equal(await page.getByTestId("remove-cursor").getAttribute("aria-disabled"), null);
    assert.deepEqual(await page.evaluate(() => __stand.calls.find((c) => c.cmd === "configure_client").args), { client: "windsurf" });
    await page.evaluate(() => __stand.release("run_audit_now", { value: null }));
    await page.waitForFunction(() => document.querySelector('[data-testid="configure-windsurf"]').innerText === "Configure");
    // The sidecar wrote nothing: still not configured, and no error line.
    assert.deepEqual(await rowBadges(page, "windsurf"), ["Not Configured"]);
    assert.equal(await page.getByTestId("configure-error-windsurf").count(), 0);
  });

  it("a failed configure shows the shell's text unchanged, until the next Configure", async () => {
    const text = "quillet config failed: Error: not logged in — run 'quillet login' first: no credentials\n✗ not logged in";
    const { page } = await open("/config", signedIn(scan, { configure_client: [{ error: text }, { hold: true }] }));
    await page.getByTestId("configure-windsurf").click();
    const line = page.getByTestId("configure-error-windsurf");
    await line.waitFor();
    // Its cause, then the rest in a box of its own.
    assert.equal(await line.innerText(), text);
    assert.equal(await page.evaluate(() => __stand.count("run_audit_now")), 0);
    await page.getByTestId("configure-amazon-q").click();
    await line.waitFor({ state: "detached" });
  });

  it("a removal turns the row unconfigured once the new scan has no managed server for it", async () => {
    const { page } = await open("/config", signedIn(scan, { unconfigure_client: { value: "" }, run_audit_now: { value: null } }));
    await page.getByTestId("remove-cursor").click();
    await page.waitForFunction(() => __stand.count("run_audit_now") === 1);
    const after = makeScan([{ client: "cursor", servers: [{ name: "c" }] }]);
    await page.evaluate((s) => {
      __stand.replies.get_latest_scan = { value: s };
      __stand.emit("audit-update", s);
    }, after);
    await page.getByTestId("configure-cursor").waitFor();
    assert.deepEqual(await page.evaluate(() => __stand.calls.find((c) => c.cmd === "unconfigure_client").args), { client: "cursor" });
  });
});
