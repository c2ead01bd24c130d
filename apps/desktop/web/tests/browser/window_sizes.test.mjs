// Every screen at the window's own size (720×500) and at its minimum
// (560×400), in both themes: each control can be reached with the mouse,
// and the rows keep their parts in view.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { ONBOARDED, pageTests, signedIn } from "./harness.mjs";
import { SCREENS, mainReplies, nothingConfigured, openScreen as openWith } from "./all_screens.mjs";

const pages = pageTests();
const openScreen = (screen, viewport, theme) => openWith(pages, screen, viewport, theme);

const SIZES = [
  { width: 720, height: 500 },
  { width: 560, height: 400 },
];
const THEMES = ["light", "dark"];

// Whether the mouse alone reaches el: the scroll containers that a user can
// scroll (overflow auto or scroll) are scrolled to it, as a wheel would, and
// the element then has its centre inside the window and is what a click
// there lands on. Containers that do not scroll for the user are left alone.
function reach(el) {
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    const s = getComputedStyle(a);
    const box = a.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    if (/auto|scroll/.test(s.overflowY) && a.scrollHeight > a.clientHeight) {
      if (r.top < box.top) a.scrollTop -= box.top - r.top;
      else if (r.bottom > box.top + a.clientHeight) a.scrollTop += Math.min(r.bottom - (box.top + a.clientHeight), r.top - box.top);
    }
    if (/auto|scroll/.test(s.overflowX) && a.scrollWidth > a.clientWidth) {
      if (r.left < box.left) a.scrollLeft -= box.left - r.left;
      else if (r.right > box.left + a.clientWidth) a.scrollLeft += Math.min(r.right - (box.left + a.clientWidth), r.left - box.left);
    }
  }
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const label = el.getAttribute("data-testid") || el.getAttribute("aria-label") || el.textContent.trim().slice(0, 40) || el.tagName;
  if (r.width === 0 || r.height === 0) return `${label}: no box`;
  if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return `${label}: centre at ${Math.round(x)},${Math.round(y)} outside ${innerWidth}×${innerHeight}`;
  const hit = document.elementFromPoint(x, y);
  if (!hit || !el.contains(hit)) return `${label}: a click at its centre lands on ${hit?.getAttribute("data-testid") || hit?.tagName}`;
  return null;
}

// The controls of what shows: buttons, links, fields, and the blocks that
// act on a click.
const CONTROLS = "button, a[href], input, select, textarea";

describe("window sizes", () => {
  for (const viewport of SIZES) {
    for (const theme of THEMES) {
      it(`${viewport.width}×${viewport.height}, ${theme}: the mouse reaches every control of every screen`, async () => {
        const faults = [];
        for (const screen of SCREENS) {
          const { page, context } = await openScreen(screen, viewport, theme);
          const found = await page.locator(CONTROLS).evaluateAll((els, fn) => {
            const reachFn = new Function(`return (${fn})`)();
            return els.filter((e) => e.getClientRects().length > 0).map((e) => reachFn(e)).filter(Boolean);
          }, reach.toString());
          faults.push(...found.map((f) => `${screen.name}: ${f}`));
          // Texts the user needs whole, in view as they are.
          for (const id of screen.shown ?? []) {
            const r = await page.getByTestId(id).boundingBox();
            if (r.y < 0 || r.y + r.height > viewport.height) faults.push(`${screen.name}: ${id} cut at ${Math.round(r.y)}–${Math.round(r.y + r.height)}`);
          }
          await context.close();
        }
        assert.deepEqual(faults, []);
      });
    }
  }

  it("each screen starts at the top, whatever the last one was scrolled to", async () => {
    const { page } = await pages.open("/servers", mainReplies, { viewport: SIZES[0], storage: ONBOARDED });
    await page.getByTestId("servers-list").waitFor();
    await page.getByTestId("content").evaluate((c) => (c.scrollTop = c.scrollHeight));
    assert.ok((await page.getByTestId("content").evaluate((c) => c.scrollTop)) > 0);
    await page.getByRole("link", { name: "Config" }).click();
    await page.getByTestId("config-row-amazon-q").waitFor();
    assert.equal(await page.getByTestId("content").evaluate((c) => c.scrollTop), 0);
  });

  it("icons keep their size beside long texts", async () => {
    const { page } = await openScreen(SCREENS.find((s) => s.name === "audit"), SIZES[1], "dark");
    const caret = await page.getByTestId("client-card-claude-desktop").locator(".card-header > svg").first().boundingBox();
    assert.deepEqual([caret.width, caret.height], [12, 12]);

    const failing = signedIn(nothingConfigured, { configure_client: { error: `configure failed: ${"a very long reason ".repeat(20)}` } });
    const onboarding = await pages.open("/", failing, { viewport: SIZES[1] });
    await onboarding.page.getByTestId("onboarding-configure-cursor").click();
    const icon = await onboarding.page.getByTestId("onboarding-row-cursor").locator("svg").first().boundingBox();
    assert.deepEqual([icon.width, icon.height], [14, 14]);
  });

  it("at the minimum size an Audit row keeps its endpoint and its badge, and Config names stay whole", async () => {
    const { page } = await openScreen(SCREENS.find((s) => s.name === "audit"), SIZES[1], "light");
    const rows = await page.getByTestId("server-row").evaluateAll((rs) =>
      rs.map((r) => {
        const box = r.getBoundingClientRect();
        const detail = r.querySelector(".row-detail").getBoundingClientRect();
        const badge = r.querySelector(".status-badge").getBoundingClientRect();
        return { detail: detail.width, badgeInside: badge.right <= box.right + 0.5 };
      }),
    );
    for (const row of rows) {
      assert.ok(row.detail >= 40, `endpoint column ${row.detail} px`);
      assert.ok(row.badgeInside, "badge clipped");
    }

    const config = await openScreen(SCREENS.find((s) => s.name === "config"), SIZES[1], "light");
    const names = await config.page.locator("[data-testid^=config-row-]").evaluateAll((rs) =>
      rs.map((r) => {
        const name = r.querySelector(".k-text");
        const range = document.createRange();
        range.selectNodeContents(name);
        return { text: name.textContent, lines: new Set([...range.getClientRects()].map((l) => Math.round(l.top))).size };
      }),
    );
    assert.deepEqual(names.filter((n) => n.lines !== 1), []);
  });

  it("the usage table scrolls sideways only, and its last row stays above the scroll bar", async () => {
    const { page } = await openScreen(SCREENS.find((s) => s.name === "analytics"), SIZES[0], "light");
    const m = await page.getByTestId("invocations-table").evaluate((b) => {
      const last = b.querySelector("tbody tr:last-child").getBoundingClientRect();
      const r = b.getBoundingClientRect();
      // Whether the box may scroll up and down at all: a rounding of the
      // rows' heights then gives it a bar of its own.
      const style = getComputedStyle(b);
      return { scrollsVertically: /auto|scroll/.test(style.overflowY), lastBottom: last.bottom, visibleBottom: r.top + b.clientTop + b.clientHeight };
    });
    assert.equal(m.scrollsVertically, false);
    assert.ok(m.lastBottom <= m.visibleBottom + 0.5, `last row ends at ${m.lastBottom}, the visible part at ${m.visibleBottom}`);
  });

  it("a server named like a card's inner part is found by its own id alone", async () => {
    const { page } = await openScreen(SCREENS.find((s) => s.name === "servers"), SIZES[0], "light");
    assert.equal(await page.getByTestId("server-title").count(), 1);
    assert.equal(await page.getByTestId("server-header").count(), 0);
  });
});
