// The lean catalog path on its own: rows kept by revision, references on demand, stale replies dropped.
import { test } from "node:test";
import assert from "node:assert/strict";
import { build } from "esbuild";

const bundled = await build({ entryPoints: [new URL("../src/catalog/lean.ts", import.meta.url).pathname], bundle: true, format: "esm", write: false });
const { LeanCatalog, referenceCount } = await import("data:text/javascript," + encodeURIComponent(bundled.outputFiles[0].text));

const source = (name) => ({ name, root: `file:///p/${name}/`, pinned: false, downloads: false });
const row = (path, refs = 0) => [path, path, path.toUpperCase(), "Objeto", "h-" + path, false, 10, refs];
const reply = (version, revisions, parts) => JSON.stringify({ version, sources: revisions.map((_, i) => source("s" + i)), issues: [], revisions, parts });

/** A bridge whose answers the test gives by hand, in any order. */
function bridge() {
  const sent = [];
  const send = (action, args) => new Promise((resolve, reject) => sent.push({ action, args, resolve, reject }));
  return { sent, send };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

test("rows of held revisions are reused, under their new source position", async () => {
  const b = bridge();
  const lean = new LeanCatalog(b.send);
  const first = lean.load(false);
  b.sent[0].resolve(reply(1, ["ra", "rb"], [[row("a1", 2)], [row("b1"), row("b2")]]));
  const one = await first;
  assert.deepEqual(b.sent[0].args, { force: false, known: [] });
  assert.deepEqual(one.items.map((e) => [e.source, e.path, e.name, referenceCount(e)]), [[0, "a1", "A1", 2], [1, "b1", "B1", 0], [1, "b2", "B2", 0]]);

  const second = lean.load(true);
  // Source b moved to the front and kept its revision; a changed.
  b.sent[1].resolve(reply(2, ["rb", "ra2"], [1, [row("a3")]]));
  const two = await second;
  assert.deepEqual(b.sent[1].args, { force: true, known: ["ra", "rb"] });
  assert.deepEqual(two.items.map((e) => [e.source, e.path]), [[0, "b1"], [0, "b2"], [1, "a3"]]);
  assert.deepEqual(two.revisions, ["rb", "ra2"]);

  // Only the current catalog's revisions are named next time.
  const third = lean.load(false);
  b.sent[2].resolve(reply(3, ["rb", "ra2"], [0, 1]));
  assert.deepEqual(b.sent[2].args.known, ["rb", "ra2"]);
  assert.deepEqual((await third).items.map((e) => e.path), ["b1", "b2", "a3"]);
});

test("an older scan answered after a newer one is dropped", async () => {
  const b = bridge();
  const lean = new LeanCatalog(b.send);
  const older = lean.load(false);
  const newer = lean.load(false);
  b.sent[1].resolve(reply(5, ["r"], [[row("new")]]));
  assert.deepEqual((await newer).items.map((e) => e.path), ["new"]);
  b.sent[0].resolve(reply(4, ["r"], [[row("old")]]));
  assert.equal(await older, null);
  assert.equal(lean.version, 5);
});

test("references come on demand, and not from a catalog a newer scan replaced", async () => {
  const b = bridge();
  const lean = new LeanCatalog(b.send);
  const load = lean.load(false);
  b.sent[0].resolve(reply(7, ["r"], [[row("a", 1), row("b")]]));
  const inv = await load;
  const [a, plain] = inv.items;
  assert.equal(lean.needsReferences(plain), false);
  assert.equal(lean.needsReferences(a), true);
  const fetched = lean.references(a, 0);
  assert.deepEqual(b.sent[1].args, { version: 7, index: 0 });
  const refs = [{ file: "l.json", field: "units[0].model", label: "U", role: "Juego" }];
  b.sent[1].resolve(JSON.stringify({ version: 7, entry: { ...a, refs } }));
  assert.equal(await fetched, true);
  assert.deepEqual(a.refs, refs);
  assert.equal(lean.needsReferences(a), false);

  // A rescan lands while a fetch is under way: its answer is not used.
  const again = lean.load(false);
  b.sent[2].resolve(reply(8, ["r2"], [[row("a", 1)]]));
  const next = (await again).items[0];
  const late = lean.references(next, 0);
  const rescan = lean.load(false);
  b.sent[4].resolve(reply(9, ["r3"], [[row("a", 1)]]));
  await rescan;
  b.sent[3].resolve(JSON.stringify({ version: 8, entry: { ...next, refs } }));
  assert.equal(await late, false);
  assert.equal(next.refs.length, 0);
  await tick();
});

test("a reply of the wrong shape is refused", async () => {
  const b = bridge();
  const lean = new LeanCatalog(b.send);
  for (const text of ["[]", reply(1, ["r"], []), reply(1, ["r"], [[["short"]]]), reply(1, ["r"], [0])]) {
    const load = lean.load(false);
    b.sent.at(-1).resolve(text);
    await assert.rejects(load, /inventory/);
  }
});

test("a rescan that changed nothing gives the same inventory; any change gives a new one", async () => {
  const b = bridge();
  const lean = new LeanCatalog(b.send);
  const answer = async (text) => {
    const load = lean.load(false);
    b.sent.at(-1).resolve(text);
    return load;
  };
  const first = await answer(reply(1, ["ra", "rb"], [[row("a1")], [row("b1")]]));
  const same = await answer(reply(2, ["ra", "rb"], [0, 1]));
  assert.equal(same, first);
  assert.equal(lean.version, 2);
  const changes = [
    ["sources swapped", reply(3, ["rb", "ra"], [1, 0])],
    ["an issue", JSON.stringify({ ...JSON.parse(reply(3, ["ra", "rb"], [0, 1])), issues: ["x"] })],
    ["a source renamed", JSON.stringify({ ...JSON.parse(reply(3, ["ra", "rb"], [0, 1])), sources: [source("s0"), source("t")] })],
    ["a source rescanned", reply(3, ["ra", "rc"], [0, [row("b2")]])],
  ];
  for (const [what, text] of changes) {
    const base = await answer(reply(4, ["ra", "rb"], [[row("a1")], [row("b1")]]));
    const next = await answer(text);
    assert.notEqual(next, base, what);
    assert.equal(next.items.length, 2, what);
  }
});
