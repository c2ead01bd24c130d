// The Servers screen against a stand-in bridge: the order, the badges and
// cards, the failures that ask for a fresh sign-in, Refresh, and names from
// the organisation that repeat, hold markup or are very long.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { configured, ONBOARDED, pageTests, signedIn } from "./harness.mjs";

const pages = pageTests();

async function open(replies) {
  const opened = await pages.open("/servers", signedIn(configured, replies), { storage: ONBOARDED });
  await opened.page.getByTestId("servers-page").waitFor();
  return opened;
}

const srv = (name, access, extra = {}) => ({ id: `id-${name}`, name, displayName: "", description: "", serverType: "http", status: "active", endpoint: "", access, ...extra });
const titles = (page) => page.getByTestId("my-server-title").allTextContents();
const badges = (page) => page.getByTestId("servers-badges").locator(".status-badge").allTextContents();
const cardBadges = (card) => card.locator(".status-badge").allTextContents();

describe("servers", () => {
  it("usable servers first, then by name and not by title; the badge row counts both groups", async () => {
    const { page } = await open({
      get_my_servers: { value: [srv("b", false), srv("c", true), srv("a", true), srv("zeta", true, { displayName: "Alpha" }), srv("beta", true)] },
    });
    await page.getByTestId("servers-list").waitFor();
    assert.deepEqual(await titles(page), ["a", "beta", "c", "Alpha", "b"]);
    assert.deepEqual(await badges(page), ["4 you can use", "1 without access"]);
  });

  it("none usable: 0 you can use beside the without-access count, titles drawn dim", async () => {
    const { page } = await open({ get_my_servers: { value: [srv("x", false), srv("y", false), srv("z", false)] } });
    await page.getByTestId("servers-list").waitFor();
    assert.deepEqual(await badges(page), ["0 you can use", "3 without access"]);
    const dim = await page.evaluate(() => getComputedStyle(document.querySelector("[data-testid=servers-page]")).getPropertyValue("--color9"));
    const colours = await page.getByTestId("my-server-title").evaluateAll((ts) => ts.map((t) => getComputedStyle(t).color));
    const expected = await page.evaluate((c) => {
      const probe = document.createElement("span");
      probe.style.color = c;
      document.body.append(probe);
      const got = getComputedStyle(probe).color;
      probe.remove();
      return got;
    }, dim.trim());
    assert.deepEqual(colours, [expected, expected, expected]);
  });

  it("an empty list: the empty box and no badge row", async () => {
    const { page } = await open({ get_my_servers: { value: [] } });
    await page.getByTestId("servers-empty").waitFor();
    assert.equal(await page.getByTestId("servers-badges").count(), 0);
  });

  it("cards: status and tool badges, and what an expanded card lists", async () => {
    const { page } = await open({
      get_my_servers: {
        value: [
          srv("bare", true, { toolCount: 12 }),
          srv("one", true, { status: "", tools: [{ name: "read_file" }] }),
          srv("locked", false, { status: "degraded", tools: [{ name: "t1", description: "first" }, { name: "t2", description: "second" }] }),
        ],
      },
    });
    await page.getByTestId("servers-list").waitFor();
    const bare = page.getByTestId("server-bare");
    const one = page.getByTestId("server-one");
    const locked = page.getByTestId("server-locked");
    assert.deepEqual(await cardBadges(bare), ["0 tools", "Access"]);
    assert.deepEqual(await cardBadges(one), ["", "1 tool", "Access"]);
    assert.deepEqual(await cardBadges(locked), ["degraded", "2 tools", "No access"]);
    assert.equal(await page.getByTestId("tool-row").count(), 0);

    await bare.getByTestId("my-server-header").click();
    await bare.getByText("No tools discovered yet.").waitFor();
    await one.getByTestId("my-server-header").click();
    assert.deepEqual(await one.getByTestId("tool-description").allTextContents(), [""]);
    await locked.getByTestId("my-server-header").click();
    const rows = await locked.locator(":scope > .k-x:not(.card-header)").allTextContents();
    assert.deepEqual(rows, ["Not in your AI clients. Ask an org admin for access.", "t1first", "t2second"]);
  });

  it("the failures that call for a fresh sign-in show the panel, every other one its own text", async () => {
    const cases = [
      ["quillet servers failed: Error: Not Logged In — run 'quillet login' first", "panel"],
      ["quillet servers failed: Error: session expired — run 'quillet agent login' to re-authenticate", "panel"],
      ["quillet servers failed: UNAUTHORIZED", "panel"],
      ["quillet servers failed: Error: list my servers failed with status 401", "panel"],
      ["quillet servers failed: Error: list my servers failed with status 4011", "box"],
      ["quillet servers failed: Error: list my servers failed with status 500", "box"],
      ["quillet servers failed: Error: code_401", "box"],
      ["quillet servers failed: Error: agent credentials were refused — check the client id and secret, and that the agent has not been revoked\n\n✗ agent credentials were refused", "box"],
    ];
    await Promise.all(
      cases.map(async ([text, shown]) => {
        const { page } = await open({ get_my_servers: { error: text } });
        await page.locator("[data-testid=servers-sign-in-again], [data-testid=servers-error]").waitFor();
        if (shown === "panel") {
          assert.equal(await page.getByTestId("servers-sign-in-again").count(), 1, text);
        } else {
          // Shown line by line, without its blank lines.
          assert.equal(await page.getByTestId("servers-error-text").innerText(), text.replace(/\n+/g, "\n"));
        }
      }),
    );
  });

  it("Sign in again signs out, and the sign-in view follows", async () => {
    const { page } = await open({
      check_auth: [{ value: { authenticated: true, email: "dev@example.com" } }, { value: { authenticated: false } }],
      get_my_servers: { error: "quillet servers failed: Error: not logged in — run 'quillet login' first" },
      logout: { hold: true },
    });
    const button = page.getByTestId("servers-sign-in-again-button");
    await button.click();
    await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "logout"));
    assert.equal(await button.textContent(), "Signing out…");
    assert.equal(await button.getAttribute("aria-disabled"), "true");
    await page.evaluate(() => __stand.release("logout", { value: null }));
    await page.getByTestId("view-sign-in").waitFor();
  });

  it("Refresh syncs first, logs a failed sync and reloads the list all the same; the list stays while it reloads", async () => {
    const { page, logs } = await open({
      sync_configs: [{ value: { servers: 0, synced: [] } }, { error: "quillet config sync failed: registry unreachable" }],
      get_my_servers: [{ value: [srv("a", true)] }, { hold: true }],
    });
    await page.getByTestId("servers-list").waitFor();
    const refresh = page.getByTestId("servers-refresh");
    const before = await page.evaluate(() => __stand.calls.length);
    await refresh.click();
    await page.waitForFunction(() => __stand.held.some((h) => h.cmd === "get_my_servers"));
    assert.equal(await refresh.getAttribute("aria-disabled"), "true");
    assert.deepEqual(await titles(page), ["a"]);
    assert.deepEqual(logs.filter((l) => l.startsWith("[servers]")), ["[servers] sync failed: quillet config sync failed: registry unreachable"]);
    const order = await page.evaluate((n) => __stand.calls.slice(n).map((c) => c.cmd), before);
    assert.deepEqual(order, ["sync_configs", "get_my_servers"]);

    await page.evaluate((list) => __stand.release("get_my_servers", { value: list }), [srv("a", true), srv("b", true)]);
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=my-server-title]").length === 2);
    assert.equal(await refresh.getAttribute("aria-disabled"), null);
  });

  it("a failed reload replaces the cards by the error, while the badges keep counting the held list", async () => {
    const { page } = await open({ get_my_servers: [{ value: [srv("a", true), srv("b", false)] }, { error: "quillet servers failed: Error: list servers failed with status 503" }] });
    await page.getByTestId("servers-list").waitFor();
    await page.getByTestId("servers-refresh").click();
    await page.getByTestId("servers-error").waitFor();
    assert.equal(await page.getByTestId("servers-list").count(), 0);
    assert.deepEqual(await badges(page), ["1 you can use", "1 without access"]);
  });
});

describe("names from the organisation", () => {
  it("shows markup as text", async () => {
    const name = `<img src=x onerror="window.__injected=1">`;
    const { page } = await open({ get_my_servers: { value: [srv(name, true, { description: "<b>bold</b>", tools: [{ name: "<script>window.__injected=2</script>", description: "<i>x</i>" }] })] } });
    await page.getByTestId("servers-list").waitFor();
    await page.getByTestId("my-server-header").click();
    assert.deepEqual(await page.getByTestId("my-server-title").allTextContents(), [name]);
    assert.deepEqual(await page.getByTestId("tool-name").allTextContents(), ["<script>window.__injected=2</script>"]);
    assert.equal(await page.locator("[data-testid=servers-list] :is(img, b, i, script)").count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });

  it("repeated ids and names keep one card each, in order, across a reload; a card keeps its expanded flag", async () => {
    const twin = (description) => ({ ...srv("dup", true), description });
    const { page } = await open({
      get_my_servers: [
        { value: [srv("a-first", true), twin("one"), twin("two"), srv("", true, { id: "" }), srv("", true, { id: "" })] },
        { value: [twin("one"), twin("two"), srv("", true, { id: "" }), srv("", true, { id: "" })] },
      ],
    });
    await page.getByTestId("servers-list").waitFor();
    assert.deepEqual(await titles(page), ["", "", "a-first", "dup", "dup"]);
    await page.getByTestId("server-dup").nth(1).getByTestId("my-server-header").click();
    await page.getByTestId("servers-refresh").click();
    await page.waitForFunction(() => __stand.count("get_my_servers") === 2);
    await page.getByTestId("servers-refresh").and(page.locator(":not([aria-disabled])")).waitFor();
    assert.deepEqual(await titles(page), ["", "", "dup", "dup"]);
    assert.deepEqual(await page.getByTestId("my-server-description").allTextContents(), ["one", "two"]);
    // The second twin stays expanded, the first collapsed.
    assert.equal(await page.getByTestId("server-dup").nth(0).getByText("No tools discovered yet.").count(), 0);
    assert.equal(await page.getByTestId("server-dup").nth(1).getByText("No tools discovered yet.").count(), 1);
  });

  it("a very long name or right-to-left one stays on one line, cut, whole in its tooltip", async () => {
    const long = "very-long-server-name-".repeat(30);
    const rtl = "\u202Eשרת ארוך מאוד ".repeat(20);
    const { page } = await open({ get_my_servers: { value: [srv(long, true, { tools: [{ name: long, description: rtl }] }), srv(rtl, true)] } });
    await page.getByTestId("servers-list").waitFor();
    await page.getByTestId(`server-${long}`).getByTestId("my-server-header").click();
    const clipped = await page.locator("[data-testid=my-server-title], [data-testid=tool-name], [data-testid=tool-description]").evaluateAll((els) =>
      els.map((e) => ({ text: e.textContent, tooltip: e.parentElement.title, cut: e.scrollWidth > e.clientWidth })),
    );
    for (const c of clipped) {
      assert.equal(c.tooltip, c.text);
      assert.ok(c.cut, `not cut: ${c.text.slice(0, 20)}`);
    }
    // Every card header keeps its badges inside the card.
    const inside = await page.getByTestId("my-server-header").evaluateAll((hs) =>
      hs.map((h) => [...h.querySelectorAll(".status-badge")].every((b) => b.getBoundingClientRect().right <= h.getBoundingClientRect().right + 0.5)),
    );
    assert.deepEqual(inside, [true, true]);
  });
});
