// The first view the build draws into the document: on screen before the
// page's script is in, the same as what the page then renders in its
// place, and a click on it is not lost.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BUILD, configured, pageTests, signedIn, signedOut } from "./harness.mjs";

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

// Resolves once the page has rendered the root in place of the drawn view.
async function rendered(page, drawn) {
  await page.waitForFunction((first) => document.getElementById("root").firstElementChild !== first, drawn);
  await page.evaluate(() => new Promise((r) => window.requestAnimationFrame(() => window.requestAnimationFrame(r))));
}

describe("the first view", () => {
  for (const theme of ["dark", "light"]) {
    it(`signed out, ${theme}: the drawn sign-in view is on screen before the rest of the page and looks as the page's own`, async () => {
      const scripts = holdTheRest();
      const { page } = await open("/", signedOut, { storage: { "orvane-theme-mode": theme }, setup: scripts.setup });
      await page.getByTestId("view-sign-in").waitFor();
      await page.evaluate(() => document.fonts.ready);
      const drawn = await page.evaluateHandle(() => document.getElementById("root").firstElementChild);
      const before = await page.screenshot();
      assert.equal(await page.evaluate(() => __stand.count("get_latest_scan")), 0, "the rest of the page ran early");
      scripts.release();
      await rendered(page, drawn);
      assert.equal(await page.evaluate(() => __stand.count("check_auth")), 1);
      assert.ok(before.equals(await page.screenshot()), "the page's sign-in view differs from the drawn one");
    });
  }

  it("a click on the drawn Sign In button is carried out once the page is in", async () => {
    const scripts = holdTheRest();
    const { page } = await open("/", { ...signedOut, start_login: { hold: true } }, { setup: scripts.setup });
    await page.getByTestId("view-sign-in").waitFor();
    const drawn = await page.evaluateHandle(() => document.getElementById("root").firstElementChild);
    await page.getByRole("button", { name: "Sign In" }).click();
    assert.equal(await page.evaluate(() => __stand.count("start_login")), 0);
    scripts.release();
    await rendered(page, drawn);
    await page.waitForFunction(() => __stand.count("start_login") === 1);
    await page.getByText("Requesting device code…").waitFor();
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

  it("signed out after a signed-in start: the sign-in view, and the next start expects it", async () => {
    const { page } = await open("/", signedOut, { storage: { "orvane-signed-in": "true" } });
    await page.getByTestId("sign-in-screen").waitFor();
    await page.waitForFunction(() => localStorage.getItem("orvane-signed-in") === null);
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
