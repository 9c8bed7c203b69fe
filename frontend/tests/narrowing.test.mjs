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

test("after rescans that replace some sources' entries, the held sources' texts and matches are reused correctly", () => {
  const n = new Narrowing();
  let seed = 11;
  const random = (k) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % k; };
  const entries = (s, round) => Array.from({ length: 20 + random(20) }, (_, i) => ({
    source: s, path: `models/m_${i}.qmodel`, id: `m${i}`, name: `${words[(i + round) % words.length]} ${i}`,
    type: types[(i + s) % 3], hash: "", registered: false, bytes: i, refs: [],
  }));
  let sources = ["Quarry", "Forest", "Hero Hills"].map((name) => ({ name }));
  let parts = sources.map((_, s) => entries(s, 0));
  const filter = { text: "hero", types: new Set(), source: -1, sort: "catalog" };
  for (let round = 1; round < 60; round++) {
    const inv = { sources, issues: [], revisions: [], items: parts.flat(), parts };
    const whole = { ...inv, parts: undefined };
    const index = searchIndex(inv, parts);
    assert.deepEqual(index, searchIndex(whole), `round ${round}`);
    assert.deepEqual(n.apply(inv, index, filter), applyFilter(whole, index, filter), `round ${round}: "${filter.text}"`);
    if (random(3) === 0) {
      filter.text += "ero 1"[random(5)]; // typed before the next scan: a result narrowed from the last
      assert.deepEqual(n.apply(inv, index, filter), applyFilter(whole, index, filter), `round ${round}: "${filter.text}"`);
    }
    // The next scan: one source's entries replaced, sometimes a source renamed or the filter changed.
    parts = parts.slice();
    const changed = random(parts.length);
    parts[changed] = entries(changed, round);
    if (random(5) === 0) sources = sources.map((s, i) => (i === changed ? { name: s.name + " Hero" } : s));
    if (random(4) === 0) filter.text = ["hero", "rock 1", "", "gate", "hills"][random(5)];
    if (random(6) === 0) filter.source = random(4) - 1;
    if (random(6) === 0) filter.sort = ["catalog", "name", "size"][random(3)];
  }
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

test("a search text is never matched across two entries' texts", () => {
  const n = new Narrowing();
  const two = { sources: [{ name: "ab" }], issues: [], revisions: ["a"], items: ["xa", "by"].map((name) => ({ source: 0, path: `${name}.qmodel`, id: name, name, type: "Objeto", hash: "", registered: false, bytes: 0, refs: [] })) };
  const texts = searchIndex(two);
  // The last text of the first entry ends in its source's name "ab"; the next begins with "by".
  for (const text of ["bb", "ab\u0001by", "ab\nby", "b", "by"]) {
    assert.deepEqual(n.apply(two, texts, { text, types: new Set(), source: -1, sort: "catalog" }), applyFilter(two, texts, { text, types: new Set(), source: -1, sort: "catalog" }), text);
  }
  assert.deepEqual(n.apply(two, texts, { text: "bb", types: new Set(), source: -1, sort: "catalog" }), []);
});
