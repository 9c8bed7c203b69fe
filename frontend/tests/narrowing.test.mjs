// Filtering while typing: every result equals a filter of the whole inventory.
import { test } from "node:test";
import assert from "node:assert/strict";
import { build } from "esbuild";

const bundled = await build({
  stdin: { contents: 'export { Narrowing } from "./narrowing"; export { applyFilter, joinParts, searchIndex, typeCounts } from "./inventory";', resolveDir: new URL("../src/catalog/", import.meta.url).pathname, loader: "ts" },
  bundle: true, format: "esm", write: false,
});
const { Narrowing, applyFilter, joinParts, searchIndex, typeCounts } = await import("data:text/javascript," + encodeURIComponent(bundled.outputFiles[0].text));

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
    assert.deepEqual(Array.from(n.apply(inv, index, filter)), applyFilter(inv, index, filter), `step ${step}: "${filter.text}"`);
  }
});

test("a new inventory is filtered afresh", () => {
  const n = new Narrowing();
  const f = { text: "hero", types: new Set(), source: -1, sort: "catalog" };
  const first = n.apply(inv, index, f);
  const fewer = { ...inv, items: inv.items.slice(0, 10) };
  f.text = "hero 1";
  assert.deepEqual(Array.from(n.apply(fewer, searchIndex(fewer), f)), applyFilter(fewer, searchIndex(fewer), f));
  assert.ok(first.length > 10);
});

test("results carried over rescans, typed on and gone back to, equal a full filter of the new catalog", () => {
  const n = new Narrowing();
  let seed = 11;
  const random = (k) => { seed = (seed * 1103515245 + 12345) % 2147483648; return (seed >>> 8) % k; };
  const entry = (s, i, round) => ({
    source: s, path: `models/m_${i}.qmodel`, id: `m${i}`, name: `${words[(i + round) % words.length]} ${i % 9}`,
    type: types[(i + s) % 3], hash: "", registered: false, bytes: (i * 31) % 7, refs: [], refCount: 0,
  });
  const entries = (s, round) => Array.from({ length: 20 + random(20) }, (_, i) => entry(s, i, round));
  let sources = ["Quarry", "Forest", "Hero Hills", "Moss Bank"].map((name) => ({ name, downloads: false }));
  let parts = sources.map((_, s) => entries(s, 0));
  // A downloads source's extra texts change now and then, as copy origins arrive.
  const extra = { version: 0, of: (e, inv) => (inv.sources[e.source]?.downloads && e.path.endsWith("3.qmodel") ? `crate ${extra.version}` : undefined) };
  const filter = { text: "hero", types: new Set(), source: -1, sort: "catalog" };
  const texts = ["", "h", "he", "hero", "hero 1", "r", "rock", "g", "gate 1", "o", "hills", "crate 2"];
  let last = null;
  for (let round = 1; round < 200; round++) {
    // The entries, search texts and type counts made from the last scan's equal those made afresh.
    const inv = { sources, issues: [], revisions: [], items: joinParts(parts, last?.items), parts };
    const whole = { ...inv, items: parts.flat(), parts: undefined };
    const index = searchIndex(inv, parts, extra, last?.index);
    assert.deepEqual(inv.items, whole.items, `round ${round}`);
    assert.deepEqual(index, searchIndex(whole, undefined, extra), `round ${round}`);
    assert.deepEqual(typeCounts(inv), typeCounts(whole), `round ${round}`);
    last = { items: inv.items, index };
    const check = (what) => assert.deepEqual(Array.from(n.apply(inv, index, filter)), applyFilter(whole, index, filter), `round ${round} ${what}: "${filter.text}" by ${filter.sort}`);
    if (random(2)) check("after the scan");
    // Typed on from a result carried over, or back to one kept from an older catalog.
    for (let k = random(6); k > 0; k--) {
      filter.text = random(3) ? texts[random(texts.length)] : filter.text + "ero 1"[random(5)];
      check("typed");
    }
    // The next scan: one source's entries change (a few edited in place, or all of them anew),
    // sometimes two; a source is renamed, added or removed; now and then the filter changes.
    parts = parts.slice();
    for (let k = random(5) === 0 ? 2 : 1; k > 0; k--) {
      const s = random(parts.length);
      if (random(2)) parts[s] = parts[s].map((e, i) => (random(8) ? e : { ...entry(s, i, round), bytes: random(7), type: types[random(3)] }));
      else parts[s] = entries(s, round);
    }
    const change = random(12);
    if (change === 0) sources = sources.map((x, i) => (i === random(sources.length) ? { ...x, name: x.name + " Hero" } : x));
    else if (change === 1 && sources.length < 6) {
      sources = [...sources, { name: `Crate Yard ${round}`, downloads: random(2) === 0 }];
      parts.push(entries(parts.length, round));
    } else if (change === 2 && sources.length > 2) {
      sources = sources.slice(0, -1);
      parts.pop();
    } else if (change === 3) sources = sources.map((x, i) => (i === 1 ? { ...x, downloads: !x.downloads } : x));
    else if (change === 4) extra.version++;
    if (random(10) === 0) filter.sort = ["catalog", "name", "type", "size"][random(4)];
    if (random(15) === 0) filter.source = random(sources.length + 1) - 1;
    if (random(15) === 0) filter.types = random(2) ? new Set() : new Set([types[random(3)]]);
  }
});

test("new search texts for one source, the entries the same, carry the result over", () => {
  // Copy origins arriving after a scan: the downloads source's texts are made again.
  const sources = [{ name: "Quarry", downloads: false }, { name: "Descargas", downloads: true }];
  const parts = [inv.items.filter((e) => e.source === 0), inv.items.filter((e) => e.source === 1)];
  const lean = { ...inv, sources, items: parts.flat(), parts };
  const extra = { version: 0, of: () => undefined };
  const n = new Narrowing();
  const f = { text: "rock", types: new Set(), source: -1, sort: "name" };
  const before = n.apply(lean, searchIndex(lean, parts, extra), f);
  Object.assign(extra, { version: 1, of: (e) => (e.source === 1 && e.name.startsWith("Moss") ? "rock pile" : undefined) });
  const index = searchIndex(lean, parts, extra);
  const after = Array.from(n.apply(lean, index, f));
  assert.deepEqual(after, applyFilter(lean, index, f));
  assert.ok(after.length > before.length && after.some((i) => lean.items[i].name.startsWith("Moss")));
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
    assert.deepEqual(Array.from(n.apply(two, texts, { text, types: new Set(), source: -1, sort: "catalog" })), applyFilter(two, texts, { text, types: new Set(), source: -1, sort: "catalog" }), text);
  }
  assert.deepEqual(Array.from(n.apply(two, texts, { text: "bb", types: new Set(), source: -1, sort: "catalog" })), []);
});
