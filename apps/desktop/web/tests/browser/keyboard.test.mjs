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

  it("a Config row's button that goes with what Enter did leaves focus on the one in its place", async () => {
    const gw = [{ name: "gw", endpoint: "http://127.0.0.1:7777/gw/mcp", managed: true }];
    const withCursor = makeScan([{ client: "claude-code", servers: gw }, { client: "cursor", servers: gw }]);
    const withoutCursor = makeScan([{ client: "claude-code", servers: gw }, { client: "cursor" }]);
    const cases = [
      { press: "remove-cursor", before: withCursor, after: withoutCursor, focused: "configure-cursor" },
      { press: "configure-cursor", before: withoutCursor, after: withCursor, focused: "view-cursor" },
    ];
    for (const c of cases) {
      const replies = signedIn(c.before, { unconfigure_client: { value: "" }, configure_client: { value: "" }, run_audit_now: { value: c.after } });
      const { page } = await pages.open("/config", replies, { viewport: WINDOW, storage: ONBOARDED });
      await page.getByTestId(c.press).focus();
      // From here on every scan holds what the press did.
      await page.evaluate((scan) => (__stand.replies.get_latest_scan = { value: scan }), c.after);
      await page.keyboard.press("Enter");
      await page.getByTestId(c.focused).waitFor();
      await page.waitForFunction(() => document.activeElement !== document.body);
      assert.deepEqual(
        await page.evaluate(() => ({ id: document.activeElement.getAttribute("data-testid"), visible: document.activeElement.matches(":focus-visible") })),
        { id: c.focused, visible: true },
        c.press,
      );
    }
  });

  // Each control's ring is read from two pictures of its box and the ring's
  // margin alone, with and without its focus.
  for (const theme of ["light", "dark"]) {
    it(`${theme}: every control's focus ring reaches 3:1 against what it is drawn on`, async () => {
      const faults = [];
      for (const screen of SCREENS) {
        const { page, context } = await openScreen(screen, WINDOW, theme);
        await page.evaluate(() => document.fonts.ready);
        const margin = await page.evaluate(`(window.__checks = (${KEYBOARD})).RING_MARGIN`);
        const count = (await allFocusable(page)).length;
        await page.evaluate(() => document.activeElement?.blur());
        for (let i = 0; i < count; i++) {
          await page.keyboard.press("Tab");
          const { name, box } = await page.evaluate(() => ({ name: window.__checks.describe(document.activeElement), box: window.__checks.focusedBox() }));
          const x = Math.max(0, Math.floor(box.x - margin));
          const y = Math.max(0, Math.floor(box.y - margin));
          const clip = { x, y, width: Math.min(WINDOW.width, Math.ceil(box.x + box.width + margin)) - x, height: Math.min(WINDOW.height, Math.ceil(box.y + box.height + margin)) - y };
          if (clip.width <= 0 || clip.height <= 0) {
            faults.push(`${screen.name}: ${name}: focused out of the window`);
            continue;
          }
          const shoot = async () => (await page.screenshot({ clip, animations: "disabled", caret: "hide" })).toString("base64");
          const focused = await shoot();
          await page.evaluate(() => {
            window.__focused = document.activeElement;
            document.activeElement.blur();
          });
          const unfocused = await shoot();
          const ring = await page.evaluate(([f, u, b, c]) => {
            window.__focused.focus();
            return window.__checks.ringContrast(f, u, b, c);
          }, [focused, unfocused, box, clip]);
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

describe("what matters reads", () => {
  it("at 720×500 a cut Audit endpoint shows its ellipsis after host and port", async () => {
    const servers = Array.from({ length: 5 }, (_, i) => ({ name: `server-${i}`, endpoint: `http://127.0.0.1:54461/gateway/server-${i}/a/rather/long/path/mcp`, managed: true }));
    const replies = { ...mainReplies, ...signedIn(makeScan([{ client: "claude-desktop", servers }])) };
    const { page } = await pages.open("/", replies, { viewport: WINDOW, storage: ONBOARDED });
    await page.getByTestId("server-row").first().waitFor();
    const paths = await page.locator(".endpoint").evaluateAll((es) =>
      es.map((e) => {
        const path = e.querySelector(".k-text");
        const probe = document.createElement("span");
        probe.textContent = "…";
        path.append(probe);
        const ellipsis = probe.getBoundingClientRect().width;
        probe.remove();
        return { cut: path.scrollWidth > path.clientWidth, roomForEllipsis: path.getBoundingClientRect().width >= ellipsis, overflow: getComputedStyle(path).textOverflow };
      }),
    );
    assert.deepEqual(paths, Array(5).fill({ cut: true, roomForEllipsis: true, overflow: "ellipsis" }));
  });

  it("a tool's description keeps room to read at both sizes, and the Scan History's times keep their time of day at 720×500", async () => {
    const tools = [
      { name: "search", description: "Searches the organisation's documents for a phrase" },
      { name: "read_file", description: "Reads one file of a repository at a revision" },
    ];
    const replies = { ...mainReplies, get_my_servers: { value: [{ id: "id-docs", name: "docs", displayName: "", description: "Documents", serverType: "http", status: "active", endpoint: "", access: true, tools }] } };
    for (const size of [WINDOW, SMALLEST]) {
      const { page } = await pages.open("/servers", replies, { viewport: size, storage: ONBOARDED });
      await page.getByTestId("my-server-header").click();
      await page.getByTestId("tool-row").first().waitFor();
      const widths = await page.getByTestId("tool-description").evaluateAll((ds) => ds.map((d) => Math.round(d.getBoundingClientRect().width)));
      for (const w of widths) assert.ok(w >= 150, `${size.width}×${size.height}: a description of ${w} px`);
    }

    // The longest times of the en-US form: two-digit month, day and hour.
    const history = [0, 1, 2].map((i) => ({ id: 3 - i, timestamp: new Date(2026, 11, 17, 22, 58, 37 - i).toISOString(), total_servers: 5, approved_servers: 3, unknown_servers: 0 }));
    const stats = { ...mainReplies.get_cli_stats.value, history };
    const { page } = await pages.open("/analytics", { ...mainReplies, get_cli_stats: { value: stats } }, { viewport: WINDOW, storage: ONBOARDED });
    await page.getByTestId("scan-history").waitFor();
    // Each cell's text on one line and inside its cell.
    const cut = await page.getByTestId("scan-history").locator("td, th").evaluateAll((cells) =>
      cells
        .filter((c) => {
          const range = document.createRange();
          range.selectNodeContents(c);
          const lines = [...range.getClientRects()];
          const inner = c.getBoundingClientRect().right - parseFloat(getComputedStyle(c).paddingRight);
          return new Set(lines.map((l) => Math.round(l.top))).size > 1 || Math.max(...lines.map((l) => l.right)) > inner + 0.5;
        })
        .map((c) => c.textContent),
    );
    assert.deepEqual(cut, []);
  });

  it("at 720×500 the update check's result comes into view where the button was pressed", async () => {
    const { page } = await pages.open("/settings", { ...mainReplies, "updater:check": { value: { version: "0.5.0", body: "" } } }, { viewport: WINDOW, storage: ONBOARDED });
    // Tab to the button from the control before it while the button is just
    // below the fold, as in a window a little shorter: Tab brings it up to
    // the bottom edge.
    await page.getByTestId("save-port").focus();
    await page.getByTestId("content").evaluate((c) => {
      const b = c.querySelector("[data-testid=check-updates]");
      c.scrollTop += b.getBoundingClientRect().top - c.getBoundingClientRect().bottom + 1;
    });
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-testid")), "check-updates");
    await page.keyboard.press("Enter");
    const line = page.getByTestId("update-status");
    await line.waitFor();
    await page.waitForFunction(() => {
      const r = document.querySelector("[data-testid=update-status]").getBoundingClientRect();
      const c = document.querySelector("[data-testid=content]").getBoundingClientRect();
      return r.top >= c.top && r.bottom <= c.bottom;
    });
    const [button, shown] = await Promise.all([page.getByTestId("check-updates").boundingBox(), line.boundingBox()]);
    assert.ok(button.y >= 0 && button.y + button.height <= WINDOW.height, `the button at ${button.y}`);
    assert.ok(shown.y + shown.height <= WINDOW.height, `the result at ${shown.y}`);

    // The result of the check the sidebar makes on its own moves nothing.
    const own = await pages.open("/settings", { ...mainReplies, "updater:check": { hold: true } }, { viewport: WINDOW, storage: ONBOARDED });
    await own.page.getByTestId("proxy-active").waitFor();
    await own.page.getByRole("switch", { name: "Start on Login" }).focus();
    const before = await own.page.getByTestId("content").evaluate((c) => c.scrollTop);
    await own.page.waitForFunction(() => __stand.held.some((h) => h.cmd === "updater:check"));
    await own.page.evaluate(() => __stand.release("updater:check", { value: null }));
    await own.page.getByTestId("update-status").waitFor({ state: "attached" });
    await own.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await own.page.getByTestId("content").evaluate((c) => c.scrollTop), before);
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
