// Computed colours of the themes, the stored mode and the system's scheme.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { makeScan, ONBOARDED, pageTests, signedIn, signedOut } from "./harness.mjs";

const { open } = pageTests();

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

// The page's drawn theme: body colour, accent and stored mode.
async function drawn(page) {
  return page.evaluate(() => ({
    body: getComputedStyle(document.body).backgroundColor,
    accent: document.documentElement.style.getPropertyValue("--accentColor"),
    mode: localStorage.getItem("orvane-theme-mode"),
  }));
}

async function waitForBody(page, hex) {
  await page.waitForFunction((c) => getComputedStyle(document.body).backgroundColor === c, rgb(hex));
}

describe("theme mode", () => {
  const cases = [
    // stored entry, the system's scheme, drawn theme, entry afterwards
    [undefined, "light", "dark", "dark"],
    ["light", "dark", "light", "light"],
    ["auto", "dark", "light", "auto"],
    ["System", "dark", "light", "System"],
  ];
  for (const [stored, scheme, theme, entry] of cases) {
    it(`entry ${stored ?? "absent"} with a ${scheme} system: drawn ${theme}`, async () => {
      const storage = stored === undefined ? {} : { "orvane-theme-mode": stored };
      const { page } = await open("/", signedOut, { storage, colorScheme: scheme });
      await page.getByTestId("sign-in-screen").waitFor();
      const body = theme === "dark" ? "#151513" : "#f0eee6";
      await waitForBody(page, body);
      await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--accentColor") !== "");
      assert.deepEqual(await drawn(page), { body: rgb(body), accent: theme === "dark" ? "#e0855f" : "#a34a29", mode: entry });
    });
  }

  it('"system" follows the system scheme as it changes, and the entry stays', async () => {
    const { page } = await open("/", signedOut, { storage: { "orvane-theme-mode": "system" }, colorScheme: "dark" });
    await page.getByTestId("sign-in-screen").waitFor();
    await waitForBody(page, "#151513");
    await page.emulateMedia({ colorScheme: "light" });
    await waitForBody(page, "#f0eee6");
    await page.emulateMedia({ colorScheme: "dark" });
    await waitForBody(page, "#151513");
    assert.equal((await drawn(page)).mode, "system");
  });
});

describe("controls", () => {
  // A "blue" button at rest and under the pointer, in both themes.
  const blue = [
    ["light", "#141413", "#3d3d3a", "#f0eee6"],
    ["dark", "#ece9df", "#c6c2b6", "#151513"],
  ];
  for (const [mode, rest, hover, text] of blue) {
    it(`a blue button in ${mode}: ${rest} with text ${text}`, async () => {
      const { page } = await open("/", signedOut, { storage: { "orvane-theme-mode": mode } });
      const button = page.getByRole("button", { name: "Sign In" });
      await button.waitFor();
      const colours = () => button.evaluate((b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
      assert.deepEqual(await colours(), [rgb(rest), rgb(text)]);
      await button.hover();
      await page.waitForFunction(([sel, c]) => getComputedStyle(document.querySelector(sel)).backgroundColor === c, ["button.t_blue", rgb(hover)]);
    });
  }

  it("a disabled button looks as an enabled one and ignores presses", async () => {
    const scan = makeScan([{ client: "cursor", servers: [{ name: "gw", managed: true }] }]);
    const { page } = await open("/", signedIn(scan, { run_audit_now: { hold: true } }), { storage: { ...ONBOARDED, "orvane-theme-mode": "light" } });
    const button = page.getByTestId("run-audit");
    await button.waitFor();
    const look = () => button.evaluate((b) => {
      const s = getComputedStyle(b);
      return [s.backgroundColor, s.color, s.borderColor, s.opacity, s.cursor];
    });
    await page.mouse.move(0, 0);
    const enabled = await look();
    await button.click();
    await page.getByText("Scanning...").waitFor();
    assert.equal(await button.getAttribute("aria-disabled"), "true");
    await page.mouse.move(0, 0);
    assert.deepEqual(await look(), enabled);
    // A press that the kit's control must ignore, past the test driver's own check.
    await button.click({ force: true });
    await button.click({ force: true });
    assert.equal(await page.evaluate(() => __stand.count("run_audit_now")), 1);
  });
});

describe("shared components", () => {
  it("the logo is 48 x 46 on the sign-in screen, in the strongest text colour", async () => {
    for (const [mode, colour] of [["light", "#141413"], ["dark", "#ece9df"]]) {
      const { page } = await open("/", signedOut, { storage: { "orvane-theme-mode": mode } });
      const logo = page.getByTestId("app-logo");
      await logo.waitFor();
      assert.deepEqual(await logo.evaluate((e) => [e.offsetWidth, e.offsetHeight, getComputedStyle(e).backgroundColor]), [48, 46, rgb(colour)]);
    }
  });
});
