// Long lists draw their first screenful at once and the rest as the content
// column is scrolled: every entry is reached, in order, none twice.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { configured, emptyStats, ONBOARDED, pageTests, signedIn } from "./harness.mjs";

const pages = pageTests();

async function open(path, replies) {
  return pages.open(path, signedIn(configured, { get_cli_stats: { value: emptyStats }, ...replies }), { storage: ONBOARDED });
}

// Scrolls the content column down a screenful a frame, as a reader would,
// until nothing waits to be drawn.
async function scrollToEnd(page) {
  await page.waitForFunction(() => {
    const column = document.querySelector("[data-testid=content]");
    column.scrollTop += column.clientHeight;
    return document.querySelectorAll("[data-testid=rows-pending]").length === 0;
  }, null, { polling: "raf" });
}

const pad = (i) => String(i).padStart(3, "0");

describe("long lists", () => {
  it("300 servers: the first ones at once, all of them once scrolled, in order", async () => {
    const servers = Array.from({ length: 300 }, (_, i) => ({ id: `s${i}`, name: `server-${pad(299 - i)}`, displayName: "", description: "", status: "active", access: true }));
    const { page } = await open("/servers", { get_my_servers: { value: servers } });
    await page.getByTestId("servers-list").waitFor();
    const first = await page.getByTestId("my-server-title").count();
    assert.ok(first > 0 && first < 300, `drawn at once: ${first}`);
    await scrollToEnd(page);
    assert.deepEqual(await page.getByTestId("my-server-title").allTextContents(), Array.from({ length: 300 }, (_, i) => `server-${pad(i)}`));
  });

  it("300 usage rows: the first ones at once, all of them once scrolled, in order", async () => {
    const items = Array.from({ length: 300 }, (_, i) => ({ id: `m${i}`, name: `mcp-${pad(i)}`, invocations: 1000 - i, successRate: 100, deniedCount: 0, errorCount: 0, avgLatencyMs: 1 }));
    const { page } = await open("/analytics", { get_usage_breakdown: { value: { items } } });
    const rows = page.getByTestId("invocations-table").locator("tbody tr td:first-child");
    await rows.first().waitFor();
    const first = await rows.count();
    assert.ok(first < 300, `drawn at once: ${first}`);
    await scrollToEnd(page);
    assert.deepEqual(await rows.allTextContents(), items.map((i) => i.name));
  });
});
