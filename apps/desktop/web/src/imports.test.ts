// The page's modules import one another without a circle: the records and
// the bridge below the screens, never the other way round. A type-only
// import counts too, since it ties the two modules' edits together.
import { describe, expect, it } from "vitest";

// The page's own build knows no Node modules; the test runner does.
const NODE_FS = "node:fs";
const NODE_PATH = "node:path";

// Each module of src/ (tests left out) with the modules of src/ it imports
// statically; a dynamic import() is a module loaded apart and is no edge.
async function importGraph(): Promise<Map<string, string[]>> {
  const fs = await import(/* @vite-ignore */ NODE_FS);
  const path = await import(/* @vite-ignore */ NODE_PATH);
  const src: string = path.dirname(new URL(import.meta.url).pathname);
  const files: string[] = (fs.readdirSync(src, { recursive: true }) as string[])
    .filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f))
    .map((f) => path.join(src, f));
  const resolve = (from: string, spec: string): string | undefined => {
    const base = path.resolve(path.dirname(from), spec);
    return [base, `${base}.ts`, `${base}.tsx`, path.join(base, "index.ts")].find((f) => files.includes(f));
  };
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const text: string = fs.readFileSync(file, "utf8");
    const specs = [...text.matchAll(/^\s*(?:import|export)\s[^;]*?\sfrom\s+"(\.[^"]+)"/gms)].map((m) => m[1]);
    const edges = specs.map((s) => resolve(file, s)).filter((f): f is string => f !== undefined);
    graph.set(path.relative(src, file), edges.map((f) => path.relative(src, f)));
  }
  return graph;
}

// Every circle of the graph, each once, as the path that closes it.
function circles(graph: Map<string, string[]>): string[] {
  const found: string[] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (m: string) => {
    state.set(m, "open");
    stack.push(m);
    for (const next of graph.get(m) ?? []) {
      if (state.get(next) === "open") found.push([...stack.slice(stack.indexOf(next)), next].join(" → "));
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(m, "done");
  };
  for (const m of graph.keys()) if (!state.has(m)) visit(m);
  return found;
}

describe("the page's imports", () => {
  it("form no circle", async () => {
    const graph = await importGraph();
    expect(graph.size).toBeGreaterThan(20);
    expect(circles(graph)).toEqual([]);
  });

  it("the bridge takes its records from records.ts alone", async () => {
    const graph = await importGraph();
    const fromBridge = [...graph].filter(([m]) => m.startsWith("bridge/")).flatMap(([m, deps]) => deps.map((d) => `${m} → ${d}`));
    expect(fromBridge.filter((e) => !/→ (bridge\/|records\.ts$)/.test(e))).toEqual([]);
  });
});
