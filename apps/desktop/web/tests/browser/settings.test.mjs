// The Settings screen, beside the sidebar whose update client it asks,
// against a stand-in bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { configured, ONBOARDED, pageTests, signedIn } from "./harness.mjs";

const pages = pageTests();

const DEFAULT_GATEWAY_URL = "https://platform.orvane.dev/api";
const stored = { gateway_url: "https://gw.example", notifications_enabled: true, start_on_login: false };

function replies(extra = {}) {
  return signedIn(configured, {
    "app:version": { value: "0.4.7" },
    "updater:check": { value: null },
    set_update_available: { value: null },
    get_settings: { value: stored },
    proxy_status: { value: { proxy_port: 8080 } },
    ...extra,
  });
}

async function open(extra, storage = {}) {
  const opened = await pages.open("/settings", replies(extra), { storage: { ...ONBOARDED, ...storage } });
  await opened.page.getByText("Active: http://127.0.0.1:8080").waitFor();
  return opened;
}

const argsOf = (page, cmd) => page.evaluate((c) => __stand.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

describe("settings", () => {
  it("the stored settings fill the fields; an edit saves and is marked saved for a while", async () => {
    const { page } = await open({ save_settings: { value: null } });
    const url = page.getByLabel("Gateway URL");
    assert.equal(await url.inputValue(), "https://gw.example");
    assert.equal(await url.getAttribute("placeholder"), DEFAULT_GATEWAY_URL);
    const save = page.getByRole("button", { name: "Save Settings" });
    assert.equal(await save.getAttribute("aria-disabled"), "true");

    await url.fill("https://edited.example/");
    await page.getByTestId("preference-start-on-login").getByTestId("toggle-switch").click();
    await page.evaluate(() => (__stand.replies.get_settings = { value: { gateway_url: "https://edited.example/", notifications_enabled: true, start_on_login: true } }));
    await save.click();
    await page.getByText("Saved", { exact: true }).waitFor();
    assert.deepEqual(await argsOf(page, "save_settings"), [
      { newSettings: { gateway_url: "https://edited.example/", notifications_enabled: true, start_on_login: true } },
    ]);
    await page.waitForFunction(() => __stand.count("get_settings") === 2);
    await page.getByText("Saved", { exact: true }).waitFor({ state: "detached" });
    assert.equal(await save.getAttribute("aria-disabled"), "true");
  });

  it("an edit left unsaved is gone on the next visit", async () => {
    const { page } = await open();
    await page.getByLabel("Gateway URL").fill("https://unsaved.example");
    await page.getByRole("link", { name: "Audit" }).click();
    await page.getByRole("link", { name: "Settings" }).click();
    assert.equal(await page.getByLabel("Gateway URL").inputValue(), "https://gw.example");
  });
});

describe("proxy port", () => {
  it("08080 while the port is 8080 is sent as 8080, and the button reads Restarting… meanwhile", async () => {
    const { page } = await open({ set_proxy_port: { hold: true } });
    const field = page.getByLabel("Proxy Port");
    assert.equal(await field.inputValue(), "8080");
    await field.fill("08080");
    await page.getByRole("button", { name: "Save & Restart Proxy" }).click();
    await page.getByRole("button", { name: "Restarting…" }).waitFor();
    assert.deepEqual(await argsOf(page, "set_proxy_port"), [{ port: 8080 }]);
    await page.evaluate(() => __stand.release("set_proxy_port", { value: null }));
    await page.getByRole("button", { name: "Save & Restart Proxy" }).waitFor();
  });

  it("a port out of range shows the message and sends nothing", async () => {
    const { page } = await open();
    await page.getByLabel("Proxy Port").fill("65536");
    await page.getByRole("button", { name: "Save & Restart Proxy" }).click();
    await page.getByText("Port must be a number between 1 and 65535").waitFor();
    assert.equal(await page.getByText("Active: http://127.0.0.1:8080").count(), 0);
    assert.equal(await page.evaluate(() => __stand.count("set_proxy_port")), 0);
  });
});

describe("about and updates", () => {
  const outcomes = [
    ["an update", { value: { version: "0.5.0", currentVersion: "0.4.7" } }, "Version 0.5.0 is available: use the button in the sidebar."],
    ["none", { value: null }, "You're up to date."],
    ["a failure", { error: "update server answered 500" }, "Couldn't check: update server answered 500"],
  ];
  for (const [name, check, line] of outcomes) {
    it(`Check for updates finding ${name}`, async () => {
      const { page } = await open({ "updater:check": [{ hold: true }, check] });
      const about = page.getByTestId("settings-about");
      await about.getByText("Orvane v0.4.7").waitFor();
      await page.getByRole("button", { name: "Check for updates" }).click();
      const checking = page.getByRole("button", { name: "Checking…" });
      await checking.waitFor();
      assert.equal(await checking.getAttribute("aria-disabled"), "true");
      await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "updater:check"));
      await page.evaluate((reply) => __stand.release("updater:check", reply), check);
      await about.getByText(line).waitFor();
      await page.getByRole("button", { name: "Check for updates" }).waitFor();
    });
  }

  it("a version dismissed in the sidebar is still reported here", async () => {
    const { page } = await open({ "updater:check": { value: { version: "0.5.0", currentVersion: "0.4.7" } } }, { "orvane-update-dismissed-version": "0.5.0" });
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByText("Version 0.5.0 is available: use the button in the sidebar.").waitFor();
    assert.equal(await page.getByTestId("update-pill").count(), 0);
  });

  it("Sync AI client configs now counts the changed clients", async () => {
    const report = { servers: 2, synced: [{ client: "cursor", path: "/a", changed: true, error: "" }, { client: "zed", path: "/b", changed: true, error: "" }] };
    const { page } = await open();
    await page.evaluate((r) => (__stand.replies.sync_configs = [{ hold: true }, { value: r }]), report);
    await page.getByRole("button", { name: "Sync AI client configs now" }).click();
    await page.getByRole("button", { name: "Syncing…" }).waitFor();
    await page.evaluate((r) => __stand.release("sync_configs", { value: r }), report);
    await page.getByText("Updated 2 client configs.").waitFor();
    assert.equal(await page.evaluate(() => __stand.count("run_audit_now")), 0);
  });
});
