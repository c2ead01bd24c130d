// The sidebar and its update client against a stand-in bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { configured, ONBOARDED, pageTests, signedIn } from "./harness.mjs";

const pages = pageTests();

const DASHBOARD_URL = "https://app.orvane.dev/dashboard";
const DOCS_URL = "https://docs.orvane.dev";
const offered = { value: { version: "0.5.0", currentVersion: "0.4.7", date: "2026-12-01T00:00:00Z", body: "" } };

// A signed-in user past onboarding, with the framework's services answering.
function replies(extra = {}) {
  return signedIn(configured, {
    "app:version": { value: "0.4.7" },
    "updater:check": { value: null },
    set_update_available: { value: null },
    "shell:open": { value: null },
    ...extra,
  });
}

async function open(path, extra, options = {}) {
  const opened = await pages.open(path, replies(extra), { storage: ONBOARDED, ...options });
  await opened.page.getByTestId("sidebar").waitFor();
  return opened;
}

const opens = (page) => page.evaluate(() => __stand.calls.filter((c) => c.cmd === "shell:open").map((c) => c.args.url));
const checkNow = (page) => page.evaluate(() => window.dispatchEvent(new Event("orvane:check-updates")));

describe("navigation and account", () => {
  it("only the entry of the path is active, and pressing another navigates there", async () => {
    const { page } = await open("/");
    const active = () => page.locator("[data-active]").allTextContents();
    assert.deepEqual(await active(), ["Audit"]);
    assert.equal(await page.getByRole("link", { name: "Audit" }).getAttribute("aria-current"), "page");
    await page.getByRole("link", { name: "Servers" }).click();
    await page.getByTestId("servers-page").waitFor({ state: "attached" });
    assert.equal(new URL(page.url()).pathname, "/servers");
    assert.deepEqual(await active(), ["Servers"]);
    assert.equal(await page.getByRole("link", { name: "Audit" }).getAttribute("aria-current"), null);
  });

  it("the theme switch names the other mode and keeps the choice", async () => {
    const { page } = await open("/", {}, { storage: { ...ONBOARDED, "orvane-theme-mode": "dark" } });
    await page.getByRole("button", { name: "Light mode" }).click();
    await page.getByRole("button", { name: "Dark mode" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("orvane-theme-mode")), "light");
  });

  const accounts = [
    ["a name", { org_id: "org-1234567890", org_name: "Example Corp" }, { text: "Example Corp", title: "Example Corp · org-1234567890" }],
    ["an id alone", { org_id: "0123456789abcdef", org_name: "" }, { text: "01234567…", title: "0123456789abcdef" }],
    ["a short id alone", { org_id: "org-1", org_name: "" }, { text: "org-1…", title: "org-1" }],
    ["a name without an id", { org_id: "", org_name: "Example Corp" }, null],
  ];
  for (const [name, who, shown] of accounts) {
    it(`the organisation from ${name}`, async () => {
      const { page } = await open("/", { check_auth: { value: { authenticated: true, email: "dev@example.com", ...who } } });
      await page.getByText("v0.4.7").waitFor();
      const org = page.getByTestId("organisation");
      if (shown === null) assert.equal(await org.count(), 0);
      else assert.deepEqual({ text: await org.textContent(), title: await org.getAttribute("title") }, shown);
    });
  }

  it("a failed version request reads vdev", async () => {
    const { page } = await open("/", { "app:version": { error: "not granted" } });
    await page.getByTestId("app-version").getByText("vdev").waitFor();
  });

  it("signing out from the keyboard brings the sign-in screen", async () => {
    const { page } = await open("/", {
      check_auth: [replies().check_auth, { value: { authenticated: false } }],
      logout: { value: null },
    });
    await page.getByRole("button", { name: "Sign out" }).focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("view-sign-in").waitFor();
    assert.equal(await page.evaluate(() => __stand.count("logout")), 1);
  });
});

describe("dashboard and docs", () => {
  it("Open Dashboard opens the single-use link, and a press while it works does nothing", async () => {
    const { page } = await open("/", { get_exchange_link: { hold: true } });
    await page.getByRole("button", { name: "Open Dashboard" }).click();
    const opening = page.getByRole("button", { name: "Opening…" });
    await opening.click();
    assert.equal(await page.evaluate(() => __stand.count("get_exchange_link")), 1);
    await page.evaluate(() =>
      __stand.release("get_exchange_link", { value: { redeem_url: "https://app.orvane.dev/redeem/abc", code: "abc", expires_at: "2026-12-16T10:00:00Z" } }),
    );
    await page.getByRole("button", { name: "Open Dashboard" }).waitFor();
    assert.deepEqual(await opens(page), ["https://app.orvane.dev/redeem/abc"]);
  });

  const fallbacks = [
    ["the link failing", { get_exchange_link: { error: "exchange-link failed: session expired" } }, [DASHBOARD_URL]],
    ["an empty link", { get_exchange_link: { value: { redeem_url: "", code: "", expires_at: "" } } }, [DASHBOARD_URL]],
    [
      "the link not opening",
      { get_exchange_link: { value: { redeem_url: "https://app.orvane.dev/redeem/x", code: "x", expires_at: "" } }, "shell:open": [{ error: "refused" }, { value: null }] },
      ["https://app.orvane.dev/redeem/x", DASHBOARD_URL],
    ],
  ];
  for (const [name, extra, urls] of fallbacks) {
    it(`${name}: the fixed dashboard page opens`, async () => {
      const { page } = await open("/", extra);
      await page.getByRole("button", { name: "Open Dashboard" }).click();
      await page.waitForFunction((n) => __stand.count("shell:open") === n, urls.length);
      await page.getByRole("button", { name: "Open Dashboard" }).waitFor();
      assert.deepEqual(await opens(page), urls);
    });
  }

  it("Help & Docs opens the documentation", async () => {
    const { page } = await open("/");
    await page.getByRole("button", { name: "Help & Docs" }).click();
    await page.waitForFunction(() => __stand.count("shell:open") === 1);
    assert.deepEqual(await opens(page), [DOCS_URL]);
  });
});

describe("update pill", () => {
  it("a found update is offered and reported to the tray; dismissed from the keyboard, it stays hidden after a reload", async () => {
    const { page } = await open("/", { "updater:check": offered });
    await checkNow(page);
    await page.getByTestId("update-pill").getByText("Update to v0.5.0").waitFor();
    assert.deepEqual(await page.evaluate(() => __stand.calls.filter((c) => c.cmd === "set_update_available").map((c) => c.args)), [{ version: "0.5.0" }]);

    await page.getByRole("button", { name: "Dismiss this update" }).focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("update-pill").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => __stand.count("updater:download_and_install")), 0);

    await page.reload();
    await page.getByTestId("sidebar").waitFor();
    await checkNow(page);
    await page.waitForFunction(() => __stand.count("set_update_available") === 1);
    assert.equal(await page.getByTestId("update-pill").count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("orvane-update-dismissed-version")), "0.5.0");
  });

  it("pressing the pill installs and restarts; while it installs it offers no cross", async () => {
    const { page } = await open("/", { "updater:check": offered, "updater:download_and_install": { hold: true }, "process:restart": { value: null } });
    await checkNow(page);
    await page.getByText("Update to v0.5.0").click();
    await page.getByText("Installing v0.5.0…").waitFor();
    assert.equal(await page.getByRole("button", { name: "Dismiss this update" }).count(), 0);
    await page.getByTestId("update-pill").click({ force: true });
    await page.evaluate(() => __stand.release("updater:download_and_install", { value: null }));
    await page.waitForFunction(() => __stand.count("process:restart") === 1);
    const installs = await page.evaluate(() => __stand.calls.filter((c) => c.cmd === "updater:download_and_install").map((c) => c.args));
    assert.deepEqual(installs, [{ version: "0.5.0" }]);
  });

  it("a failed install offers the update again", async () => {
    const { page, logs } = await open("/", { "updater:check": offered, "updater:download_and_install": { error: "signature verification failed" } });
    await checkNow(page);
    await page.getByText("Update to v0.5.0").click();
    await page.waitForFunction(() => __stand.count("updater:download_and_install") === 1);
    await page.getByText("Update to v0.5.0").waitFor();
    await page.getByRole("button", { name: "Dismiss this update" }).waitFor();
    assert.ok(logs.includes("[updater] install failed: signature verification failed"));
  });

  it("the tray's update entry checks when nothing is held, and installs what a check found", async () => {
    const { page } = await open("/", { "updater:download_and_install": { hold: true } });
    await page.waitForFunction(() => __stand.listening("tray-update") === 1);
    await page.evaluate(() => __stand.emit("tray-update", null));
    await page.waitForFunction(() => __stand.count("updater:check") >= 1);
    assert.equal(await page.evaluate(() => __stand.count("updater:download_and_install")), 0);
    await page.evaluate((reply) => (__stand.replies["updater:check"] = reply), offered);
    await checkNow(page);
    await page.getByText("Update to v0.5.0").waitFor();
    await page.evaluate(() => __stand.emit("tray-update", null));
    await page.getByText("Installing v0.5.0…").waitFor();
  });
});
