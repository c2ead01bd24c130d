// The keyboard through every screen: Tab reaches each control in reading
// order, Enter and Space work it, and its focus ring stands out at 3:1 in
// both themes. Then what a user reads: error texts, cut texts, and the
// layouts at both ends of the window's sizes.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { makeScan, ONBOARDED, pageTests, signedIn, signedOut } from "./harness.mjs";
import { SCREENS, deviceFlow, mainReplies, nothingConfigured, openScreen as openWith } from "./all_screens.mjs";

const pages = pageTests();
const openScreen = (screen, viewport, theme) => openWith(pages, screen, viewport, theme);
const WINDOW = { width: 720, height: 500 };
const SMALLEST = { width: 560, height: 400 };

// The checks the desktop's WebDriver tests run too, in the page.
const KEYBOARD = fs.readFileSync(new URL("../../driver/keyboard.js", import.meta.url), "utf8");
const kb = (page, call, ...args) => page.evaluate(`(${KEYBOARD}).${call}(...${JSON.stringify(args)})`);
const focusedName = (page) => page.evaluate(`(${KEYBOARD}).describe(document.activeElement)`);
const allFocusable = (page) => page.evaluate(`(${KEYBOARD}).focusables().map((e) => (${KEYBOARD}).describe(e))`);

// Tab from the page's start through every stop; the stops in order.
async function tabWalk(page) {
  const expected = await allFocusable(page);
  await page.evaluate(() => document.activeElement?.blur());
  const stops = [];
  for (let i = 0; i < expected.length; i++) {
    await page.keyboard.press("Tab");
    stops.push(await focusedName(page));
  }
  return { stops, expected };
}

// The controls of each screen that Tab must reach, by selector.
const LISTED = {
  "sign-in, awaiting": ["[data-testid=code-box]", "button.cancel-link"],
  audit: ["[data-testid=client-card-claude-desktop] [aria-expanded]", "[data-testid=plugin-group] [aria-expanded]", "[data-testid=skill-group] [aria-expanded]"],
  servers: ["[data-testid=my-server-header][aria-expanded]"],
  settings: ["[role=switch][aria-label=Notifications]", "[role=switch][aria-label='Start on Login']"],
};

describe("the keyboard", () => {
  it("Tab reaches every control of every screen in reading order, the listed ones among them", async () => {
    const faults = [];
    for (const screen of SCREENS) {
      const { page, context } = await openScreen(screen, WINDOW, "light");
      const { stops, expected } = await tabWalk(page);
      if (JSON.stringify(stops) !== JSON.stringify(expected)) faults.push(`${screen.name}: Tab went ${stops.join(", ")}; the controls are ${expected.join(", ")}`);
      for (const css of LISTED[screen.name] ?? []) {
        const listed = await page.locator(css).evaluateAll((els) => els.map((e) => e.tabIndex >= 0 && e.tagName === "BUTTON"));
        if (listed.length === 0 || listed.includes(false)) faults.push(`${screen.name}: ${css} is no button Tab reaches`);
      }
      await context.close();
    }
    assert.deepEqual(faults, []);
  });

  it("Enter and Space work switches, card headers, the code box and Cancel", async () => {
    const settings = await openScreen(SCREENS.find((s) => s.name === "settings"), WINDOW, "light");
    const notifications = settings.page.getByRole("switch", { name: "Notifications" });
    assert.equal(await notifications.getAttribute("aria-checked"), "true");
    await notifications.focus();
    await settings.page.keyboard.press("Space");
    assert.equal(await notifications.getAttribute("aria-checked"), "false");
    await settings.page.keyboard.press("Enter");
    assert.equal(await notifications.getAttribute("aria-checked"), "true");

    const audit = await openScreen(SCREENS.find((s) => s.name === "audit"), WINDOW, "light");
    const header = audit.page.getByTestId("client-card-cursor").locator("[aria-expanded]");
    await header.focus();
    await audit.page.keyboard.press("Enter");
    assert.equal(await header.getAttribute("aria-expanded"), "false");
    assert.equal(await audit.page.getByTestId("client-card-cursor").getByTestId("server-row").count(), 0);
    await audit.page.keyboard.press("Space");
    assert.equal(await header.getAttribute("aria-expanded"), "true");

    const servers = await openScreen(SCREENS.find((s) => s.name === "servers"), WINDOW, "light");
    await servers.page.getByTestId("server-title").getByTestId("my-server-header").focus();
    await servers.page.keyboard.press("Space");
    await servers.page.getByTestId("tool-row").waitFor();

    const awaiting = await openScreen(SCREENS.find((s) => s.name === "sign-in, awaiting"), WINDOW, "light");
    await awaiting.context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await awaiting.page.getByTestId("code-box").focus();
    await awaiting.page.keyboard.press("Space");
    await awaiting.page.getByText("Copied to clipboard").waitFor();
    assert.equal(await awaiting.page.evaluate(() => navigator.clipboard.readText()), deviceFlow.user_code);
    await awaiting.page.getByRole("button", { name: "Cancel and try again" }).focus();
    await awaiting.page.keyboard.press("Enter");
    await awaiting.page.getByRole("button", { name: "Sign In" }).waitFor();
  });

  for (const theme of ["light", "dark"]) {
    it(`${theme}: every control's focus ring reaches 3:1 against what it is drawn on`, async () => {
      const faults = [];
      for (const screen of SCREENS) {
        const { page, context } = await openScreen(screen, WINDOW, theme);
        await page.evaluate(() => document.fonts.ready);
        const count = (await allFocusable(page)).length;
        await page.evaluate(() => document.activeElement?.blur());
        for (let i = 0; i < count; i++) {
          await page.keyboard.press("Tab");
          const name = await focusedName(page);
          const box = await kb(page, "focusedBox");
          const focused = (await page.screenshot({ animations: "disabled", caret: "hide" })).toString("base64");
          await page.evaluate(() => {
            window.__focused = document.activeElement;
            document.activeElement.blur();
          });
          const unfocused = (await page.screenshot({ animations: "disabled", caret: "hide" })).toString("base64");
          await page.evaluate(() => window.__focused.focus());
          const ring = await kb(page, "ringContrast", focused, unfocused, box);
          if (!box.focusVisible || !ring.ok) faults.push(`${screen.name}: ${name}: ${JSON.stringify(ring)}`);
        }
        await context.close();
      }
      assert.deepEqual(faults, []);
    });
  }
});

// An error as quillet writes it for a person: colour codes, a cause, then
// a long explanation.
const COLOURED = [
  "\x1b[1;31m✗ Error: mkdir /home/dev/.cursor: Not a directory\x1b[0m",
  ...Array.from({ length: 39 }, (_, i) => `  \x1b[2mdetail ${i + 1}: the reason, spelt out at length for whoever reads it\x1b[0m`),
].join("\n");
const CAUSE = "✗ Error: mkdir /home/dev/.cursor: Not a directory";

describe("errors", () => {
  const cases = [
    {
      name: "Config",
      path: "/config",
      replies: signedIn(makeScan([{ client: "claude-code", servers: [{ name: "gw", managed: true }] }]), { configure_client: { error: COLOURED } }),
      press: (page) => page.getByTestId("configure-cursor").click(),
      block: "configure-error-cursor",
      row: "config-row-cursor",
    },
    {
      name: "the set-up",
      path: "/",
      replies: signedIn(nothingConfigured, { configure_client: { error: COLOURED } }),
      onboarding: true,
      press: (page) => page.getByTestId("onboarding-configure-cursor").click(),
      block: "onboarding-line-cursor",
      row: "onboarding-row-cursor",
    },
    {
      name: "the sign-in",
      path: "/",
      replies: { ...signedOut, start_login: { error: COLOURED } },
      press: (page) => page.getByRole("button", { name: "Sign In" }).click(),
      block: "sign-in-error",
    },
  ];
  for (const size of [WINDOW, SMALLEST]) {
    for (const c of cases) {
      it(`${size.width}×${size.height}, ${c.name}: the cause whole and undimmed in the error's colour, the rest in a box that scrolls and takes focus`, async () => {
        const { page } = await pages.open(c.path, c.replies, { viewport: size, storage: c.onboarding ? {} : ONBOARDED });
        await c.press(page);
        const block = page.getByTestId(c.block);
        await block.waitFor();
        const shown = await kb(page, "errorBlock", await block.getAttribute("data-testid"));
        assert.equal(shown.first, CAUSE);
        assert.ok(!shown.text.includes("\x1b") && !shown.text.includes("[0m"), shown.text);
        assert.deepEqual(
          { wholeFirst: shown.wholeFirst, inErrorColour: shown.inErrorColour, opacity: shown.opacity, scrolls: shown.scrolls, focusable: shown.focusable },
          { wholeFirst: true, inErrorColour: true, opacity: 1, scrolls: true, focusable: true },
        );
        assert.ok(shown.boxHeight <= 130, `box of ${shown.boxHeight} px`);
        if (c.row) {
          const row = await page.getByTestId(c.row).boundingBox();
          // The row leaves the window to the rest of the screen.
          assert.ok(row.height <= 0.55 * size.height, `row of ${row.height} px`);
        }
        // The keyboard scrolls the box.
        await page.getByRole("region", { name: "Error details" }).focus();
        await page.keyboard.press("PageDown");
        await page.waitForFunction(() => document.activeElement.scrollTop > 0);
      });
    }
  }

  it("Servers and the Audit's parse errors leave the colour codes out too", async () => {
    const { page } = await pages.open("/servers", { ...mainReplies, get_my_servers: { error: COLOURED } }, { storage: ONBOARDED });
    assert.equal(await page.getByTestId("servers-error-text").evaluate((b) => b.firstElementChild.textContent), CAUSE);
    const audit = await pages.open("/", signedIn(makeScan([{ client: "zed", parse_error: "\x1b[31minvalid JSON at line 3\x1b[0m" }])), { storage: ONBOARDED });
    await audit.page.getByTestId("client-card-zed").getByText("invalid JSON at line 3", { exact: true }).waitFor();
  });
});

describe("cut texts", () => {
  it("at 720×500 an Audit endpoint keeps its host and port in view, and every cut text has its whole value as a tooltip", async () => {
    const endpoint = "http://127.0.0.1:7777/gateway/a-rather-long-path/of/the/server/mcp";
    const scan = makeScan([
      { client: "claude-desktop", config_path: "/home/dev/.config/some/very/deeply/nested/folder/of/an/editor/that/keeps/its/settings/mcp.json", servers: [{ name: "a-server-with-a-long-name", endpoint, managed: true }] },
    ]);
    const replies = { ...mainReplies, ...signedIn(scan), check_auth: { value: { authenticated: true, email: "someone.with.a.long.address@a-long-domain.example.com", org_id: "org-1", org_name: "Example" } } };
    const { page } = await pages.open("/", replies, { viewport: WINDOW, storage: ONBOARDED });
    await page.getByTestId("server-row").waitFor();
    const origin = await page.locator(".endpoint > .origin").evaluate((o) => {
      const detail = o.parentElement.getBoundingClientRect();
      const r = o.getBoundingClientRect();
      return { text: o.textContent, whole: o.scrollWidth <= o.clientWidth && r.right <= detail.right + 0.5 };
    });
    assert.deepEqual(origin, { text: "http://127.0.0.1:7777", whole: true });
    const untitled = await page.evaluate(() =>
      [...document.querySelectorAll(".one-line, .endpoint")]
        .filter((e) => e.scrollWidth > e.clientWidth + 1)
        .filter((e) => e.closest("[title]")?.getAttribute("title") !== e.closest("[title]")?.textContent || !e.closest("[title]"))
        .map((e) => e.textContent),
    );
    assert.deepEqual(untitled, []);
    // The e-mail, the path and the endpoint are cut here, each with its tooltip.
    for (const text of ["someone.with.a.long.address@a-long-domain.example.com", scan.clients[0].config_path, endpoint]) {
      assert.equal(await page.locator(`[title="${text}"]`).count(), 1, text);
    }
  });
});

describe("layouts at both ends", () => {
  it("at 720×500 the usage table fits with every figure whole; at 560×400 its box takes focus and the keyboard scrolls it", async () => {
    const wide = await openScreen(SCREENS.find((s) => s.name === "analytics"), WINDOW, "light");
    const fit = await wide.page.getByTestId("invocations-table").evaluate((b) => ({
      sideways: b.scrollWidth - b.clientWidth,
      cut: [...b.querySelectorAll("td, th")].filter((c) => c.firstElementChild && c.firstElementChild.getBoundingClientRect().right > c.getBoundingClientRect().right + 0.5).map((c) => c.textContent),
      focusable: b.tabIndex,
    }));
    assert.deepEqual(fit, { sideways: 0, cut: [], focusable: -1 });

    const narrow = await openScreen(SCREENS.find((s) => s.name === "analytics"), SMALLEST, "light");
    const box = narrow.page.getByRole("region", { name: "Invocations by MCP" });
    await box.focus();
    await narrow.page.keyboard.press("ArrowRight");
    await narrow.page.waitForFunction(() => document.activeElement.scrollLeft > 0);
  });

  it("at 1920×1080 the content keeps its maximum width, in the middle of its column", async () => {
    const { page } = await pages.open("/config", mainReplies, { viewport: { width: 1920, height: 1080 }, storage: ONBOARDED });
    await page.getByTestId("config-row-amazon-q").waitFor();
    const row = await page.getByTestId("config-row-cursor").boundingBox();
    const content = await page.getByTestId("content").boundingBox();
    assert.ok(row.width <= 960, `row of ${row.width} px`);
    assert.ok(Math.abs(row.x - content.x - (content.width - row.width) / 2) <= 8, `row at ${row.x}, content ${content.x}+${content.width}`);
  });
});
