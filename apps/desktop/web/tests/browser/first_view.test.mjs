// The first view the build draws into the document: on screen before the
// page's script is in, from its first frame the same as what the page then
// renders in its place, and the clicks and the keyboard focus on it carried
// over to the page's render.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { Buffer } from "node:buffer";
import fs from "node:fs";
import path from "node:path";
import { BUILD, configured, makeScan, ONBOARDED, pageTests, signedIn, signedOut } from "./harness.mjs";

const { open } = pageTests();

// The scripts the document names itself; every other script (the rest of
// the page) is held until release() is called.
function holdTheRest() {
  const html = fs.readFileSync(path.join(BUILD, "index.html"), "utf8");
  const own = new Set([...html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.js)"/g)].map((m) => m[1]));
  const held = [];
  let released = false;
  return {
    setup: (page) =>
      page.route("**/assets/*.js", (route) => {
        if (released || own.has(new URL(route.request().url()).pathname)) return route.continue();
        held.push(route);
      }),
    release() {
      released = true;
      for (const route of held.splice(0)) void route.continue();
    },
  };
}

// The fonts and pictures the page fetches (those that `files` matches),
// held until release() is called.
function holdPictures(files = /\.(woff2|svg)$/) {
  const held = [];
  let released = false;
  return {
    setup: (page) =>
      page.route(files, (route) => {
        if (released) return route.continue();
        held.push(route);
      }),
    release() {
      released = true;
      for (const route of held.splice(0)) void route.continue();
    },
  };
}

// The page as drawn now; unlike page.screenshot, it does not wait for
// fonts that are still loading.
async function shot(page) {
  const cdp = await page.context().newCDPSession(page);
  const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
  await cdp.detach();
  return Buffer.from(data, "base64");
}

// Resolves once two frames have been drawn.
const frames = (page) => page.evaluate(() => new Promise((r) => window.requestAnimationFrame(() => window.requestAnimationFrame(r))));

// Resolves once the page has rendered the root in place of the drawn view.
async function rendered(page, drawn) {
  await page.waitForFunction((first) => document.getElementById("root").firstElementChild !== first, drawn);
  await frames(page);
}

describe("the first view", () => {
  for (const theme of ["dark", "light"]) {
    it(`signed out, ${theme}: the drawn sign-in view is on screen before the rest of the page, from its first frame as the page's own`, async () => {
      const scripts = holdTheRest();
      const fonts = holdPictures(/\.woff2$/);
      const logo = holdPictures(/\.svg$/);
      const setup = async (page) => {
        await scripts.setup(page);
        await fonts.setup(page);
        await logo.setup(page);
      };
      const { page } = await open("/", signedOut, {
        storage: { "orvane-theme-mode": theme },
        setup,
        waitUntil: "commit",
      });
      // While its fonts and logo are not in, and then while its logo alone
      // is not, the drawn sign-in view shows only as it will look once they
      // are (or not at all).
      const early = [];
      const drawnSoFar = async () => early.push((await page.getByTestId("view-sign-in").count()) > 0 ? await shot(page) : null);
      await page.waitForFunction(() => __stand.count("check_auth") === 1);
      await frames(page);
      await drawnSoFar();
      fonts.release();
      await page.evaluate(() => document.fonts.ready);
      await frames(page);
      await drawnSoFar();
      logo.release();
      await page.getByTestId("view-sign-in").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await frames(page);
      const drawn = await page.evaluateHandle(() => document.getElementById("root").firstElementChild);
      const before = await shot(page);
      assert.equal(await page.evaluate(() => __stand.count("get_latest_scan")), 0, "the rest of the page ran early");
      scripts.release();
      await rendered(page, drawn);
      assert.equal(await page.evaluate(() => __stand.count("check_auth")), 1);
      const own = await shot(page);
      assert.ok(before.equals(own), "the page's sign-in view differs from the drawn one");
      assert.deepEqual(
        early.map((e) => e === null || e.equals(own)),
        [true, true],
        "the drawn sign-in view showed short of its fonts or logo (while both were held, while the logo was)",
      );
    });
  }

  // The drawn Sign In clicked before the page is in: what the page does once
  // it is, as many clicks on its own button would do.
  const clicks = [
    { how: "three click()s", act: (page) => page.evaluate(() => { const b = document.querySelector("[data-testid=view-sign-in] button"); for (let i = 0; i < 3; i++) b.click(); }) },
    { how: "a press on its arrow icon", act: (page) => page.locator("[data-testid=view-sign-in] button svg").click() },
  ];
  for (const { how, act } of clicks) {
    it(`${how} on the drawn Sign In: one sign-in started once the page is in`, async () => {
      const scripts = holdTheRest();
      const { page } = await open("/", { ...signedOut, start_login: { hold: true } }, { setup: scripts.setup });
      await page.getByTestId("view-sign-in").waitFor();
      const drawn = await page.evaluateHandle(() => document.getElementById("root").firstElementChild);
      await act(page);
      assert.ok(await drawn.evaluate((e) => e.isConnected), "the drawn view was replaced before the clicks");
      assert.equal(await page.evaluate(() => __stand.count("start_login")), 0);
      scripts.release();
      await rendered(page, drawn);
      await page.getByText("Requesting device code…").waitFor();
      assert.equal(await page.evaluate(() => __stand.count("start_login")), 1);
    });
  }

  it("the keyboard focus on the drawn Sign In stays on the page's own Sign In, where Enter starts the sign-in", async () => {
    const scripts = holdTheRest();
    const { page } = await open("/", { ...signedOut, start_login: { hold: true } }, { setup: scripts.setup });
    await page.getByTestId("view-sign-in").waitFor();
    const drawn = await page.evaluateHandle(() => document.getElementById("root").firstElementChild);
    await page.evaluate(() => document.querySelector("[data-testid=view-sign-in] button").focus());
    scripts.release();
    await rendered(page, drawn);
    const focused = await page.evaluate(() => {
      const e = document.activeElement;
      return { tag: e.tagName, text: e.textContent, rendered: e !== document.querySelector("button") ? "other" : "the page's own" };
    });
    assert.deepEqual(focused, { tag: "BUTTON", text: "Sign In", rendered: "the page's own" });
    await page.keyboard.press("Enter");
    await page.getByText("Requesting device code…").waitFor();
    assert.equal(await page.evaluate(() => __stand.count("start_login")), 1);
  });

  it("signed in: the main layout's first frame as its own render, with its fonts and the rows' icons", async () => {
    const scan = makeScan([{ client: "cursor", servers: [{ name: "gw", managed: true, endpoint: "http://127.0.0.1:9/gw/mcp" }, { name: "files", endpoint: "npx -y files" }] }]);
    const pictures = holdPictures();
    const { page } = await open("/", signedIn(scan), { storage: ONBOARDED, setup: pictures.setup, waitUntil: "commit" });
    // Once the layout's module is in, the fonts still held.
    await page.waitForFunction(() => window.performance.getEntriesByType("resource").some((r) => r.name.includes("/MainLayout-") && r.responseEnd > 0));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await frames(page);
    const early = (await page.getByTestId("view-main").count()) > 0 ? await shot(page) : null;
    pictures.release();
    await page.getByTestId("server-row").first().waitFor();
    await page.evaluate(() => document.fonts.ready);
    await frames(page);
    const own = await shot(page);
    assert.ok(early === null || early.equals(own), "the main layout showed short of its fonts or icons");
  });

  // From the page's first script on, what the main layout held when it was
  // first put into the document.
  const watchFirstMain = (page) =>
    page.addInitScript(() => {
      new window.MutationObserver((_, observer) => {
        const main = document.querySelector("[data-testid=view-main]");
        if (!main) return;
        window.firstMain = [...main.querySelectorAll("[data-testid^=client-card-]")].map((c) => c.dataset.testid);
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
  it("signed in: the main layout is first drawn with the latest scan's cards in it", async () => {
    const { page } = await open("/", signedIn(configured), { setup: watchFirstMain });
    await page.getByTestId("client-card-cursor").waitFor();
    assert.deepEqual(await page.evaluate(() => window.firstMain), ["client-card-cursor"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("orvane-signed-in")), "true");
  });

  it("signed in last time: the main layout's module loads while check_auth is under way", async () => {
    const replies = { ...signedIn(configured), check_auth: { hold: true } };
    const { page } = await open("/", replies, { storage: { "orvane-signed-in": "true" }, setup: watchFirstMain });
    await page.waitForFunction(() => window.performance.getEntriesByType("resource").some((e) => /\/assets\/MainLayout-[^/]+\.js$/.test(e.name)));
    await page.evaluate((who) => __stand.release("check_auth", { value: who }), signedIn(configured).check_auth.value);
    await page.getByTestId("client-card-cursor").waitFor();
    assert.deepEqual(await page.evaluate(() => window.firstMain), ["client-card-cursor"]);
  });

  it("signed out after a signed-in start: the sign-in view, and the next start expects it, with no copy of the main layout kept", async () => {
    const { page } = await open("/", signedOut, { storage: { "orvane-signed-in": "true", "orvane-last-screen": "{}" } });
    await page.getByTestId("sign-in-screen").waitFor();
    await page.waitForFunction(() => localStorage.getItem("orvane-signed-in") === null && localStorage.getItem("orvane-last-screen") === null);
  });

  // A start after a signed-in one whose main layout drew the scan: opened
  // once, until the copy of its main layout is kept, then started again
  // with the rest of the page held.
  // setup is called with the page before it is started again.
  const secondStart = async ({ theme = "dark", storage = {}, viewport, setup } = {}) => {
    const scripts = holdTheRest();
    const { page } = await open("/", signedIn(configured), { storage: { ...ONBOARDED, "orvane-theme-mode": theme, ...storage } });
    await page.getByTestId("client-card-cursor").waitFor();
    await page.waitForFunction(() => (localStorage.getItem("orvane-last-screen") ?? "").includes("client-card-cursor"));
    await scripts.setup(page);
    if (setup) await setup(page);
    if (viewport) await page.setViewportSize(viewport);
    await page.reload({ waitUntil: "commit" });
    return { page, scripts };
  };

  // From the copy on, whether what the root holds has the scan's card in
  // it, at each change of the root's first element.
  const watchRoot = (page) =>
    page.addInitScript(() => {
      window.rootHeld = [];
      let first = null;
      new window.MutationObserver(() => {
        const root = document.getElementById("root");
        if (!root?.firstElementChild || root.firstElementChild === first) return;
        first = root.firstElementChild;
        const card = root.querySelector("[data-testid=client-card-cursor]") !== null;
        if (card || window.rootHeld.length > 0) window.rootHeld.push(card);
      }).observe(document, { childList: true, subtree: true });
    });
  // The latest scan held (the stand-in is set up first).
  const holdScan = (page) =>
    page.addInitScript(() => {
      window.__stand.replies.get_latest_scan = { hold: true };
    });

  // The scan answered at once, or only once the layout's modules are in.
  for (const scanLate of [false, true]) {
    it(`signed in last time${scanLate ? ", the scan answered once the layout's modules are in" : ""}: the main layout as last drawn, with the scan, is on screen before the rest of the page, from its first frame as the page's own`, async () => {
      const { page, scripts } = await secondStart({
        setup: async (p) => {
          await watchRoot(p);
          if (scanLate) await holdScan(p);
        },
      });
      await page.getByTestId("client-card-cursor").waitFor();
      await page.evaluate(() => document.fonts.ready);
      await frames(page);
      assert.equal(await page.evaluate(() => __stand.count("get_latest_scan")), 0, "the rest of the page ran early");
      const drawn = await page.evaluateHandle(() => document.getElementById("root").firstElementChild);
      const before = await shot(page);
      scripts.release();
      if (scanLate) {
        await page.waitForFunction(() =>
          [/\/assets\/MainLayout-[^/]+\.js$/, /\/assets\/AuditPage-[^/]+\.js$/].every((m) =>
            window.performance.getEntriesByType("resource").some((e) => m.test(e.name) && e.responseEnd > 0),
          ),
        );
        await page.waitForFunction(() => __stand.count("get_latest_scan") === 1);
        await frames(page);
        await page.evaluate((scan) => __stand.release("get_latest_scan", { value: scan }), configured);
      }
      await rendered(page, drawn);
      await page.evaluate(() => document.fonts.ready);
      await frames(page);
      assert.ok(before.equals(await shot(page)), "the page's main layout differs from the copy");
      assert.deepEqual(await page.evaluate(() => window.rootHeld), [true, true], "the copy, then the page's render, each with the scan");
    });
  }

  it("a click on the copy's Servers entry before the page is in: the Servers screen once it is", async () => {
    const { page, scripts } = await secondStart();
    await page.getByTestId("client-card-cursor").waitFor();
    const drawn = await page.evaluateHandle(() => document.getElementById("root").firstElementChild);
    await page.getByRole("link", { name: "Servers" }).click();
    assert.ok(await drawn.evaluate((e) => e.isConnected), "the click followed the copy's link");
    scripts.release();
    await rendered(page, drawn);
    await page.waitForURL("**/servers");
    assert.equal(await page.evaluate(() => __stand.count("check_auth")), 1, "the page was loaded again");
  });

  // The copy is put back only as the page drew it, for the same window;
  // otherwise the drawn loading view shows until the page renders.
  const unshown = [
    { what: "a copy drawn in the other theme", change: (page) => page.evaluate(() => localStorage.setItem("orvane-theme-mode", "light")) },
    // The page keeps a new copy after a resize: it is gone before the window
    // changes size.
    {
      what: "a copy drawn for another window size",
      change: async (page) => {
        await page.goto("about:blank");
        await page.setViewportSize({ width: 900, height: 700 });
      },
    },
    { what: "a copy after a sign-out", change: (page) => page.evaluate(() => localStorage.removeItem("orvane-signed-in")) },
  ];
  for (const { what, change } of unshown) {
    it(`${what} is not shown`, async () => {
      const scripts = holdTheRest();
      const { page } = await open("/", signedIn(configured), { storage: { ...ONBOARDED, "orvane-theme-mode": "dark" } });
      await page.getByTestId("client-card-cursor").waitFor();
      await page.waitForFunction(() => localStorage.getItem("orvane-last-screen") !== null);
      await scripts.setup(page);
      const url = page.url();
      await change(page);
      await page.goto(url, { waitUntil: "commit" });
      await page.getByTestId("view-loading").waitFor();
      await page.waitForFunction(() => __stand.count("check_auth") === 1);
      await frames(page);
      assert.equal(await page.getByTestId("view-main").count(), 0);
    });
  }

  it("a copy is put back without its scripts and event handlers", async () => {
    const { page, scripts } = await secondStart();
    await page.evaluate(() => {
      const copy = JSON.parse(localStorage.getItem("orvane-last-screen"));
      copy.markup +=
        '<script>window.__ran = "script"</script><img src="/nowhere.png" onerror="window.__ran = \'onerror\'">' +
        '<a id="js" href="javascript:window.__ran = \'link\'">x</a><div id="over" onmouseover="window.__ran = \'over\'">y</div>';
      localStorage.setItem("orvane-last-screen", JSON.stringify(copy));
    });
    await page.reload({ waitUntil: "commit" });
    await page.getByTestId("client-card-cursor").waitFor();
    const left = await page.evaluate(() => ({
      scripts: document.querySelectorAll("#root script").length,
      handlers: [...document.querySelectorAll("#root *")].flatMap((e) => e.getAttributeNames()).filter((n) => n.startsWith("on")),
      href: document.getElementById("js")?.getAttribute("href") ?? null,
    }));
    assert.deepEqual(left, { scripts: 0, handlers: [], href: null });
    await page.locator("#js").click();
    await page.locator("#over").hover();
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    scripts.release();
  });

  it("signed in: the drawn loading view until the page chooses its view", async () => {
    const scripts = holdTheRest();
    const { page } = await open("/", { check_auth: { value: { authenticated: true } }, get_latest_scan: { value: null } }, { setup: scripts.setup });
    await page.getByTestId("view-loading").waitFor();
    assert.equal(await page.getByTestId("view-sign-in").count(), 0);
    scripts.release();
    await page.getByTestId("view-onboarding").waitFor();
  });
});
