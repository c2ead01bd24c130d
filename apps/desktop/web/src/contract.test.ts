// The page reads what quillet prints, as the shell hands it on: the
// documents under tests/contract, which quillet's own tests write from real
// runs. The records' shapes are the shared declarations' (contract.gen.ts),
// which the desktop's record tests hold to these documents; what the page
// reads of them is checked here.
import { describe, expect, it } from "vitest";
import { KNOWN_CLIENTS } from "./clients";
import { changedClients } from "./configSync";

// The page's own build knows no Node modules; the test runner does.
const NODE_FS = "node:fs";

async function contractText(name: string): Promise<string> {
  const { readFileSync } = await import(/* @vite-ignore */ NODE_FS);
  const dir = import.meta.url.replace(/\/apps\/desktop\/web\/src\/[^/]*$/, "/tests/contract/");
  return readFileSync(new URL(dir + name + ".json"), "utf8");
}

describe("the documents quillet prints", () => {
  it("the sync's report names the client it rewrote", async () => {
    expect(changedClients(JSON.parse(await contractText("config-sync")))).toEqual(["cursor"]);
  });
});

describe("the client list", () => {
  it("is quillet's table, in its order", async () => {
    const table: unknown = JSON.parse(await contractText("clients"));
    expect(KNOWN_CLIENTS.map((c) => c.id)).toEqual(table);
  });
});
