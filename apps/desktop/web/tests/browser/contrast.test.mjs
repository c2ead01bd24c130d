// Every screen in both themes, by the figures computed from the colours as
// drawn: each text at 4.5:1 (large text at 3:1), each field's edge and each
// switch's track at 3:1 against what it stands on.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { pageTests } from "./harness.mjs";
import { SCREENS, openScreen } from "./all_screens.mjs";
import { measureContrast } from "./contrast.mjs";

const pages = pageTests();
const WINDOW = { width: 720, height: 500 };

describe("contrast", () => {
  for (const theme of ["light", "dark"]) {
    it(`${theme}: every text, field edge and switch track of every screen reaches its ratio`, async (t) => {
      const faults = [];
      const least = new Map();
      for (const screen of SCREENS) {
        const { page, context } = await openScreen(pages, screen, WINDOW, theme);
        for (const m of await page.evaluate(measureContrast)) {
          if (m.ratio < m.needs) faults.push(`${screen.name}: ${m.kind} "${m.text}" in ${m.where}: ${m.ratio}:1, needs ${m.needs}:1`);
          if (!least.has(m.kind) || m.ratio < least.get(m.kind).ratio) least.set(m.kind, { ...m, screen: screen.name });
        }
        await context.close();
      }
      for (const [kind, m] of least) t.diagnostic(`${theme}, least ${kind}: ${m.ratio}:1 ("${m.text}", ${m.screen})`);
      assert.deepEqual(faults, []);
    });
  }
});
