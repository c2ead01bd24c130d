// The status messages as a screen reader hears them: each announced once,
// politely or at once as fits. The recorder below hears what assistive
// technology is told of: text that comes into a live region (role status or
// alert, or aria-live) which was in the document before it, and an alert
// that is added with its text. A region added with its text is not heard.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { ONBOARDED, pageTests, signedIn, signedOut } from "./harness.mjs";
import { deviceFlow, mainReplies, nothingConfigured } from "./all_screens.mjs";

const pages = pageTests();
const WINDOW = { width: 720, height: 500 };

// Starts hearing the page's announcements.
async function listen(page) {
  await page.evaluate(() => {
    const politeness = (el) => {
      const live = el.getAttribute("aria-live");
      if (live === "off") return null;
      if (live === "assertive" || el.getAttribute("role") === "alert") return "alert";
      if (live === "polite" || /^(status|log)$/.test(el.getAttribute("role") ?? "")) return "polite";
      return null;
    };
    const regionOf = (node) => {
      for (let e = node.nodeType === 1 ? node : node.parentElement; e; e = e.parentElement) if (politeness(e)) return e;
      return null;
    };
    const text = (node) => (node.textContent ?? "").trim().replace(/\s+/g, " ");
    window.__heard = [];
    new MutationObserver((records) => {
      const added = new Set(records.flatMap((r) => [...r.addedNodes]));
      const isNew = (el) => [...added].some((n) => n === el || n.contains(el));
      const news = new Map();
      const hear = (region, node) => {
        const t = text(node);
        if (t && region.isConnected) news.set(region, [...(news.get(region) ?? []), t]);
      };
      for (const r of records) {
        const nodes = r.type === "characterData" ? [r.target] : [...r.addedNodes];
        for (const node of nodes) {
          const region = regionOf(node);
          if (region && !isNew(region)) hear(region, node);
          else if (node.nodeType === 1) {
            // An alert added with its text; any other region added whole
            // says nothing.
            const alerts = [...(node.matches('[role="alert"]') ? [node] : []), ...node.querySelectorAll('[role="alert"]')];
            for (const a of alerts) if (!a.parentElement || !regionOf(a.parentElement)) hear(a, a);
          }
        }
      }
      for (const [region, texts] of news) window.__heard.push({ how: politeness(region), text: texts.join(" ") });
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

const heard = (page) => page.evaluate(() => window.__heard);

// Waits until text has been heard, then a moment of the page's own work
// more (two frames), and gives every announcement so far that holds it.
async function heardOf(page, text) {
  await page.waitForFunction((t) => window.__heard.some((h) => h.text.includes(t)), text);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return (await heard(page)).filter((h) => h.text.includes(text));
}

// Opens the page at path, and hears it from the moment ready shows.
async function openListening(path, replies, ready, storage = ONBOARDED) {
  const opened = await pages.open(path, replies, { viewport: WINDOW, storage });
  await opened.page.getByTestId(ready).waitFor();
  await listen(opened.page);
  return opened;
}
const settings = (extra = {}) => openListening("/settings", { ...mainReplies, ...extra }, "proxy-active");
const failingConfigure = signedIn(nothingConfigured, { configure_client: { error: "quillet config failed: no gateway" } });

describe("status messages", () => {
  const cases = [
    {
      name: "Saved",
      open: () => settings({ save_settings: { value: null } }),
      act: (page) => page.getByRole("switch", { name: "Start on Login" }).click().then(() => page.getByTestId("save-settings").click()),
      text: "Saved",
      how: "polite",
    },
    {
      name: "a port that is no port",
      open: () => settings(),
      act: async (page) => {
        await page.getByTestId("proxy-port").fill("70000");
        await page.getByTestId("save-port").click();
      },
      text: "Port must be a number between 1 and 65535",
      how: "alert",
    },
    {
      name: "the port in use, once it changes",
      open: () => settings({ set_proxy_port: { value: null } }),
      act: async (page) => {
        await page.evaluate(() => (__stand.replies.proxy_status = { value: { proxy_port: 8081 } }));
        await page.getByTestId("proxy-port").fill("8081");
        await page.getByTestId("save-port").click();
      },
      text: "Active: http://127.0.0.1:8081",
      how: "polite",
    },
    {
      name: "an update check that finds none",
      open: () => settings(),
      act: (page) => page.getByTestId("check-updates").click(),
      text: "You're up to date.",
      how: "polite",
    },
    {
      name: "an update check that fails",
      open: () => settings({ "updater:check": { error: "network unreachable" } }),
      act: (page) => page.getByTestId("check-updates").click(),
      text: "Couldn't check: network unreachable",
      how: "alert",
    },
    {
      name: "a sync",
      open: () => settings({ sync_configs: { value: { servers: 0, synced: [] } } }),
      act: (page) => page.getByTestId("sync-now").click(),
      text: "Client configs are up to date.",
      how: "polite",
    },
    {
      name: "a sync that fails",
      open: () => settings({ sync_configs: { error: "quillet sync failed" } }),
      act: (page) => page.getByTestId("sync-now").click(),
      text: "Sync failed: quillet sync failed",
      how: "alert",
    },
    {
      name: "a configure that fails, on the Config screen",
      open: () => openListening("/config", failingConfigure, "configure-cursor"),
      act: (page) => page.getByTestId("configure-cursor").click(),
      text: "quillet config failed: no gateway",
      how: "alert",
    },
    {
      name: "a configure that fails, on the set-up",
      open: () => openListening("/", failingConfigure, "onboarding-configure-cursor", {}),
      act: (page) => page.getByTestId("onboarding-configure-cursor").click(),
      text: "quillet config failed: no gateway",
      how: "alert",
    },
    {
      name: "servers that cannot be loaded",
      open: () => openListening("/servers", { ...mainReplies, get_my_servers: [{ hold: true }, { error: "registry unreachable" }] }, "servers-loading"),
      act: async (page) => {
        await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "get_my_servers"));
        await page.evaluate(() => __stand.release("get_my_servers", { error: "registry unreachable" }));
      },
      text: "registry unreachable",
      how: "alert",
    },
  ];
  for (const c of cases) {
    it(`${c.name}: "${c.text}", announced once${c.how === "alert" ? " as an alert" : ", politely"}`, async () => {
      const { page } = await c.open();
      await c.act(page);
      const got = await heardOf(page, c.text);
      assert.deepEqual(got.map((h) => h.how), [c.how], JSON.stringify(got));
    });
  }

  it("the sign-in's phases, each once and politely, then a failure as an alert; the copied code", async () => {
    const replies = { ...signedOut, start_login: { hold: true }, "shell:open": { value: null }, poll_login: { hold: true } };
    const { page, context } = await pages.open("/", replies, { viewport: WINDOW });
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.getByRole("button", { name: "Sign In" }).waitFor();
    await listen(page);
    await page.getByRole("button", { name: "Sign In" }).click();
    assert.deepEqual(await heardOf(page, "requesting a device code"), [{ how: "polite", text: "Signing in: requesting a device code" }]);
    await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "start_login"));
    await page.evaluate((flow) => __stand.release("start_login", { value: flow }), deviceFlow);
    assert.deepEqual(await heardOf(page, deviceFlow.user_code), [{ how: "polite", text: `Signing in: enter the code ${deviceFlow.user_code} in your browser, then wait here` }]);
    await page.getByTestId("code-box").click();
    assert.deepEqual(await heardOf(page, "Copied to clipboard"), [{ how: "polite", text: "Copied to clipboard" }]);
    await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "poll_login"));
    await page.evaluate(() => __stand.release("poll_login", { value: { status: "complete", message: "" } }));
    assert.deepEqual(await heardOf(page, "Signed in"), [{ how: "polite", text: "Signed in to Orvane" }]);

    const failing = await pages.open("/", { ...signedOut, start_login: { error: "quillet auth login failed: no network" } }, { viewport: WINDOW });
    await failing.page.getByRole("button", { name: "Sign In" }).waitFor();
    await listen(failing.page);
    await failing.page.getByRole("button", { name: "Sign In" }).click();
    const failure = await heardOf(failing.page, "no network");
    assert.deepEqual(failure.map((h) => h.how), ["alert"], JSON.stringify(failure));
  });
});
