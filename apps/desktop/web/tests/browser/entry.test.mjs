// The page's entry, its views and routes, and the command bridge, against
// a stand-in bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { configured, makeScan, ONBOARDED, pageTests, signedIn, signedOut } from "./harness.mjs";

const { open } = pageTests();

describe("views", () => {
  it("signed out: the sign-in view, and the latest scan was asked for all the same", async () => {
    const { page } = await open("/", signedOut);
    await page.getByTestId("view-sign-in").waitFor();
    assert.equal(await page.evaluate(() => __stand.count("get_latest_scan")), 1);
    assert.deepEqual(await page.evaluate(() => __stand.calls.slice(0, 2).map((c) => c.cmd)), ["check_auth", "get_latest_scan"]);
  });

  it("signed in with a null scan and orvane-onboarded absent: onboarding", async () => {
    const { page } = await open("/", signedIn(null));
    await page.getByTestId("view-onboarding").waitFor();
  });

  it("check_auth failing at start, then a sign-in: loading while check_auth is fetched again, then the main layout", async () => {
    const { page } = await open("/", {
      check_auth: [{ error: "Failed to run quillet whoami: not found" }, { error: "Failed to run quillet whoami: not found" }, { hold: true }],
      get_latest_scan: { value: configured },
      start_login: { value: { device_code: "dc", user_code: "WXYZ-1234", verification_uri: "https://verify.example/device", interval: 0 } },
      "shell:open": { value: null },
      poll_login: { value: { status: "complete", message: "" } },
      sync_configs: { value: { servers: 0, synced: [] } },
    });
    await page.getByTestId("view-sign-in").waitFor();
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByText("Signed in", { exact: true }).waitFor();
    await page.getByTestId("view-loading").waitFor();
    await page.evaluate(() => __stand.release("check_auth", { value: { authenticated: true } }));
    await page.getByTestId("view-main").waitFor();
  });

  it("unconfiguring the last client brings onboarding back once the new scan arrives", async () => {
    const { page } = await open("/config", signedIn(configured, {
      unconfigure_client: { value: "" },
      run_audit_now: { value: null },
    }));
    await page.getByTestId("view-main").waitFor();
    await page.evaluate((scan) => (__stand.replies.get_latest_scan = { value: scan }), makeScan([{ client: "cursor" }]));
    await page.getByTestId("remove-cursor").click();
    await page.getByTestId("view-onboarding").waitFor();
    assert.equal(new URL(page.url()).pathname, "/config");
  });
});

describe("configuration sync", () => {
  it("two changed clients: one console line naming both, and one audit", async () => {
    const report = { servers: 3, synced: [
      { client: "cursor", path: "/a", changed: true, error: "" },
      { client: "zed", path: "/b", changed: false, error: "" },
      { client: "vscode", path: "/c", changed: true, error: "" },
    ] };
    const { page, logs } = await open("/", signedIn(configured, { sync_configs: { value: report }, run_audit_now: { value: configured } }), { storage: ONBOARDED });
    await page.waitForFunction(() => __stand.count("run_audit_now") === 1);
    assert.deepEqual(logs.filter((l) => l.startsWith("[config-sync]")), ["[config-sync] updated: cursor, vscode"]);
  });
});

describe("routes", () => {
  const cases = [
    ["/Servers/", "servers-page"],
    ["/CONFIG", "config-page"],
    ["/analytics/", "analytics-page"],
    ["/", "audit-page"],
  ];
  for (const [path, screen] of cases) {
    it(`${path} shows ${screen}`, async () => {
      const { page } = await open(path, signedIn(configured));
      await page.getByTestId(screen).waitFor({ state: "attached" });
    });
  }

  for (const path of ["/servers/extra", "/nowhere"]) {
    it(`${path} leaves the content column empty beside the sidebar`, async () => {
      const { page } = await open(path, signedIn(configured));
      await page.getByTestId("sidebar").waitFor();
      assert.equal(await page.getByTestId("content").evaluate((e) => e.textContent), "");
    });
  }

  it("a reload on /analytics comes back to the Analytics screen", async () => {
    const { page } = await open("/", signedIn(configured));
    await page.getByRole("link", { name: "Analytics" }).click();
    await page.getByTestId("analytics-page").waitFor({ state: "attached" });
    await page.reload();
    await page.getByTestId("analytics-page").waitFor({ state: "attached" });
  });
});

describe("bridge", () => {
  it("one subscription for the whole page: screens come and go, and an event's scan is drawn without asking again", async () => {
    const { page } = await open("/", signedIn(configured), { storage: ONBOARDED });
    await page.getByTestId("client-card-cursor").waitFor();
    await page.waitForFunction(() => __stand.listening("audit-update") === 1);
    await page.getByRole("link", { name: "Servers" }).click();
    await page.getByTestId("servers-page").waitFor({ state: "attached" });
    const scans = await page.evaluate(() => __stand.count("get_latest_scan"));
    // The shell's scan arrives while no screen that shows it is drawn.
    await page.evaluate((scan) => __stand.emit("audit-update", scan), makeScan([{ client: "zed", servers: [{ name: "x" }] }]));
    await page.getByRole("link", { name: "Audit" }).click();
    await page.getByTestId("client-card-zed").waitFor();
    assert.equal(await page.getByTestId("client-card-cursor").count(), 0);
    assert.equal(await page.evaluate(() => __stand.count("get_latest_scan")), scans);
    assert.deepEqual(await page.evaluate(() => [__stand.listening("audit-update"), __stand.unlistens.length]), [1, 0]);
  });

  it("an event without a scan makes the screen fetch the latest scan again", async () => {
    const { page } = await open("/", signedIn(configured), { storage: ONBOARDED });
    await page.getByTestId("client-card-cursor").waitFor();
    await page.waitForFunction(() => __stand.listening("audit-update") === 1);
    await page.evaluate((scan) => {
      __stand.replies.get_latest_scan = { value: scan };
      __stand.emit("audit-update", null);
    }, makeScan([{ client: "zed", servers: [{ name: "x" }] }]));
    await page.getByTestId("client-card-zed").waitFor();
    assert.equal(await page.evaluate(() => __stand.count("get_latest_scan")), 2);
  });

  it("a webview that reports being offline holds back no command", async () => {
    const { page, context } = await open("/", signedIn(configured, { run_audit_now: { value: configured } }), { storage: ONBOARDED });
    await page.getByTestId("client-card-cursor").waitFor();
    await page.waitForFunction(() => __stand.listening("audit-update") === 1);
    await context.setOffline(true);
    await page.waitForFunction(() => navigator.onLine === false);
    await page.evaluate((scan) => {
      __stand.replies.get_latest_scan = { value: scan };
      __stand.emit("audit-update", scan);
    }, makeScan([{ client: "zed", servers: [{ name: "x" }] }]));
    await page.getByTestId("client-card-zed").waitFor();
    await page.getByTestId("run-audit").click();
    await page.waitForFunction(() => __stand.count("run_audit_now") === 1);
  });

  it("replies come in the order the commands were sent: a scan asked for during an audit waits for it", async () => {
    const before = makeScan([{ client: "cursor", servers: [{ name: "old" }] }]);
    const afterAudit = makeScan([{ client: "cursor", servers: [{ name: "new", managed: true }] }]);
    const { page } = await open("/", signedIn(before, { run_audit_now: { hold: true } }), { storage: ONBOARDED });
    await page.getByText("old", { exact: true }).waitFor();
    await page.waitForFunction(() => __stand.listening("audit-update") === 1);
    await page.getByTestId("run-audit").click();
    await page.getByText("Scanning...").waitFor();
    // An announcement that carries no scan sends a fetch of its own.
    await page.evaluate((scan) => {
      __stand.replies.get_latest_scan = { value: scan };
      __stand.emit("audit-update", null);
    }, afterAudit);
    await page.waitForFunction(() => __stand.count("get_latest_scan") === 2);
    // The refetch sent after the audit is held behind it.
    assert.equal(await page.getByText("old", { exact: true }).count(), 1);
    await page.evaluate((scan) => __stand.release("run_audit_now", { value: scan }), afterAudit);
    await page.getByText("new", { exact: true }).waitFor();
    await page.getByText("Run Audit").waitFor();
  });
});
