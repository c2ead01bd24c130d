// The first-time set-up screen against a stand-in bridge: the first audit,
// the rows' states through a configure and its follow-up audit, the footer.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { configured as cursorConfigured, makeScan, pageTests, signedIn } from "./harness.mjs";

const pages = pageTests();

async function open(replies) {
  const opened = await pages.open("/", replies);
  await opened.page.getByTestId("view-onboarding").waitFor();
  return opened;
}

const nothingConfigured = makeScan([{ client: "cursor" }]);
const count = (page, cmd) => page.evaluate((c) => __stand.count(c), cmd);
const row = (page, id) => page.getByTestId(`onboarding-row-${id}`);
const onboardedEntry = (page) => page.evaluate(() => localStorage.getItem("orvane-onboarded"));

describe("onboarding", () => {
  it("no scan: one first audit behind the checking block; a scan with a configured client then ends onboarding without storing it", async () => {
    const { page } = await open(signedIn(null, { run_audit_now: { hold: true } }));
    await page.getByTestId("onboarding-checking").waitFor();
    await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "run_audit_now"));
    await page.evaluate((scan) => {
      __stand.replies.get_latest_scan = { value: scan };
      __stand.release("run_audit_now", { value: scan });
    }, cursorConfigured);
    await page.getByTestId("view-main").waitFor();
    assert.equal(await count(page, "run_audit_now"), 1);
    assert.equal(await onboardedEntry(page), null);
  });

  it("a first audit that fails gives the list without a scan, and is not repeated", async () => {
    const { page } = await open(signedIn(null, { run_audit_now: { error: "audit: boom" } }));
    await page.getByTestId("onboarding-list").waitFor();
    assert.equal(await page.getByTestId("onboarding-count").textContent(), "No clients configured yet");
    assert.equal(await page.getByRole("button", { name: "Configure" }).count(), 9);
    assert.equal(await count(page, "run_audit_now"), 1);
  });

  it("the footer counts the clients configured here; Done, then Configured; Continue stores the entry", async () => {
    // The organisation offers no usable server: configure writes nothing and
    // the scans fetched meanwhile keep reporting no configured client.
    const { page } = await open(signedIn(nothingConfigured, { configure_client: { value: "" }, run_audit_now: { value: nothingConfigured } }));
    const footer = page.getByTestId("onboarding-count");
    const button = page.getByTestId("onboarding-continue");
    assert.equal(await footer.textContent(), "No clients configured yet");
    assert.equal(await button.textContent(), "Skip for now");

    await page.getByTestId("onboarding-configure-cursor").click();
    await row(page, "cursor").getByText("Done").waitFor();
    await row(page, "cursor").getByText("Configured").waitFor();
    assert.equal(await row(page, "cursor").getByText("Done").count(), 0);
    assert.equal(await footer.textContent(), "1 client configured");
    assert.equal(await button.textContent(), "Continue");

    await page.getByTestId("onboarding-configure-zed").click();
    await row(page, "zed").getByText("Configured").waitFor();
    assert.equal(await footer.textContent(), "2 clients configured");
    assert.deepEqual(
      await page.evaluate(() => __stand.calls.filter((c) => c.cmd === "configure_client").map((c) => c.args)),
      [{ client: "cursor" }, { client: "zed" }],
    );

    await button.click();
    await page.getByTestId("view-main").waitFor();
    assert.equal(await onboardedEntry(page), "true");
  });

  it("a client configured here and then in the scans is counted once", async () => {
    const { page } = await open(signedIn(nothingConfigured, { configure_client: { hold: true }, run_audit_now: { value: nothingConfigured } }));
    const footer = page.getByTestId("onboarding-count");
    const steps = [
      ["claude-code", [{ client: "claude-code", servers: [{ name: "gw", managed: true }] }], "1 client configured"],
      ["cursor", [{ client: "claude-code", servers: [{ name: "gw", managed: true }] }, { client: "cursor", servers: [{ name: "gw", managed: true }] }], "2 clients configured"],
    ];
    for (const [id, clients, text] of steps) {
      await page.getByTestId(`onboarding-configure-${id}`).click();
      await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "configure_client"));
      // From here on every scan holds what the configure wrote.
      await page.evaluate((scan) => {
        __stand.replies.get_latest_scan = { value: scan };
        __stand.replies.run_audit_now = { value: scan };
        __stand.release("configure_client", { value: "" });
      }, makeScan(clients));
      await row(page, id).getByText("Configured").waitFor();
      await page.waitForFunction((n) => __stand.count("run_audit_now") >= n, steps.findIndex((s) => s[0] === id) + 1);
      assert.equal(await footer.textContent(), text);
    }
  });

  it("a row stays pending through the follow-up audit, with every button disabled; Continue ends the screen at once", async () => {
    const { page } = await open(signedIn(nothingConfigured, { configure_client: { value: "" }, run_audit_now: { hold: true } }));
    await page.getByTestId("onboarding-configure-cursor").click();
    await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "run_audit_now"));
    // configure_client has answered, and the invalidation's fetch came first.
    const order = await page.evaluate(() => __stand.calls.map((c) => c.cmd).filter((c) => c !== "check_auth" && c !== "sync_configs"));
    assert.deepEqual(order, ["get_latest_scan", "configure_client", "get_latest_scan", "run_audit_now"]);
    await row(page, "cursor").getByText("Configuring…").waitFor();
    const disabled = await page.getByRole("button", { name: "Configure" }).evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-disabled")));
    assert.deepEqual(disabled, Array(8).fill("true"));
    // A press that reaches the disabled button does nothing.
    await page.getByTestId("onboarding-configure-zed").click({ force: true });
    assert.equal(await count(page, "configure_client"), 1);

    await page.getByTestId("onboarding-continue").click();
    await page.getByTestId("view-main").waitFor();
    await page.evaluate(() => __stand.release("run_audit_now", { value: null }));
    assert.equal(await onboardedEntry(page), "true");
  });

  it("a failed configure shows the shell's text; Retry clears it at the press and then succeeds", async () => {
    const { page } = await open(signedIn(nothingConfigured, {
      configure_client: [{ error: "quillet config failed: Error: not logged in — run 'quillet login' first" }, { hold: true }],
      run_audit_now: { value: nothingConfigured },
    }));
    await page.getByTestId("onboarding-configure-cursor").click();
    const line = page.getByTestId("onboarding-line-cursor");
    await row(page, "cursor").getByRole("button", { name: "Retry" }).waitFor();
    assert.equal(await line.textContent(), "quillet config failed: Error: not logged in — run 'quillet login' first");
    // The other rows stay usable.
    assert.equal(await page.getByTestId("onboarding-configure-zed").getAttribute("aria-disabled"), null);

    await row(page, "cursor").getByRole("button", { name: "Retry" }).click();
    await row(page, "cursor").getByText("Configuring…").waitFor();
    assert.equal(await line.textContent(), "AI-powered code editor");
    await page.evaluate(() => __stand.release("configure_client", { value: "" }));
    await row(page, "cursor").getByText("Done").waitFor();
    await row(page, "cursor").getByText("Configured").waitFor();
  });
});
