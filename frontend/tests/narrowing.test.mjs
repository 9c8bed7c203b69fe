// Filtering while typing: every result equals a filter of the whole inventory.
import { test } from "node:test";
import assert from "node:assert/strict";
import { build } from "esbuild";

const bundled = await build({
  stdin: { contents: 'export { Narrowing } from "./narrowing"; export { applyFilter, searchIndex } from "./inventory";', resolveDir: new URL("../src/catalog/", import.meta.url).pathname, loader: "ts" },
  bundle: true, format: "esm", write: false,
});
const { Narrowing, applyFilter, searchIndex } = await import("data:text/javascript," + encodeURIComponent(bundled.outputFiles[0].text));

const words = ["Hero", "Rock", "Iron Gate", "Moss", "hero stone", "Gate 12", "Rock 1"];
const types = ["Personaje", "Objeto", "Equipo"];
const inv = {
  sources: [{ name: "Quarry" }, { name: "Forest" }], issues: [], revisions: ["a", "b"],
  items: Array.from({ length: 300 }, (_, i) => ({
    source: i % 2, path: `models/m_${i}.qmodel`, id: `m${i}`, name: `${words[i % words.length]} ${i}`,
    type: types[i % 3], hash: "", registered: false, bytes: (i * 7919) % 1000, refs: [],
  })),
};
const index = searchIndex(inv);

test("typing, deleting and changing the other filters give what a full filter gives", () => {
  const n = new Narrowing();
  let seed = 7;
  const random = (k) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % k; };
  const filter = { text: "", types: new Set(), source: -1, sort: "catalog" };
  const letters = "hero stgaim1 2";
  for (let step = 0; step < 400; step++) {
    const what = random(10);
    if (what < 5) filter.text += letters[random(letters.length)];
    else if (what < 8) filter.text = filter.text.slice(0, -1);
    else if (what === 8) filter.sort = ["catalog", "name", "size"][random(3)];
    else filter.types = random(2) ? new Set() : new Set([types[random(3)]]);
    if (random(25) === 0) filter.text = filter.text.toUpperCase();
    assert.deepEqual(n.apply(inv, index, filter), applyFilter(inv, index, filter), `step ${step}: "${filter.text}"`);
  }
});

test("a new inventory is filtered afresh", () => {
  const n = new Narrowing();
  const f = { text: "hero", types: new Set(), source: -1, sort: "catalog" };
  const first = n.apply(inv, index, f);
  const fewer = { ...inv, items: inv.items.slice(0, 10) };
  f.text = "hero 1";
  assert.deepEqual(n.apply(fewer, searchIndex(fewer), f), applyFilter(fewer, searchIndex(fewer), f));
  assert.ok(first.length > 10);
});

test("the search texts of a lean catalog's parts follow their source's name", () => {
  const parts = [inv.items.filter((e) => e.source === 0), inv.items.filter((e) => e.source === 1)];
  const byPart = { ...inv, items: parts.flat() };
  assert.deepEqual(searchIndex(byPart, parts), searchIndex(byPart));
  // The same parts again, one source renamed and the two in the other order.
  const renamed = { ...byPart, sources: [{ name: "Forest" }, { name: "Cliffs" }], items: [...parts[1], ...parts[0]] };
  const moved = [parts[1].map((e) => ({ ...e, source: 0 })), parts[0].map((e) => ({ ...e, source: 1 }))];
  assert.deepEqual(searchIndex(renamed, [parts[1], parts[0]]), searchIndex({ ...renamed, items: moved.flat() }));
  assert.ok(searchIndex(renamed, [parts[1], parts[0]]).at(-1).endsWith("\ncliffs"));
});
