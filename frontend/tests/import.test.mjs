import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, inventory, source, entry, palette, setAnswer, pageErrors } from "./harness.mjs";
import { objCube, objSphere, objSoup, stlTetra, glb, gltfEmbedded, engineCheck, triangles } from "./fixtures.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// The colour a part without one gets (the pages' model reader).
const defaultGrey = [172, 179, 188];
const answers = () => ({
  palette: { value: palette },
  serverInfo: { value: { label: "ana", role: "editor", local: false } },
  catalogRows: { value: inventory({ sources: [source("Quarry")], items: [entry(0)] }) },
  saveModel: { value: "8F0C1E2A-0000-4000-8000-000000000000/crate-8f0c1e.qmodel" },
});

/** Runs the import of one file through the page and returns the saved document, or the shown error. */
async function importFile(page, filename, bytes, materials) {
  await setAnswer(page, "importModel", { value: { filename, data: Buffer.from(bytes).toString("base64"), ...(materials ? { materials } : {}) } });
  await page.click("#import");
  await page.waitForSelector("#import-save:not([disabled]), #import-sheet .error-text:not(:empty)");
  const error = await page.$("#import-sheet .preview-pane .error-text");
  if (error) {
    const text = await error.textContent();
    await page.click("#import-sheet .sheet-close");
    return { error: text };
  }
  const stats = await page.textContent("#import-stats");
  const simplified = await page.$("#import-simplified");
  const saves = (await bodies(page, "saveModel")).length;
  await page.click("#import-save");
  const body = await waitForMessage(page, "saveModel", saves + 1);
  assert.deepEqual(Object.keys(body).sort(), ["action", "filename", "model"]);
  assert.equal(typeof body.model, "string");
  return { doc: JSON.parse(body.model), stats, simplified: !!simplified };
}

const cases = [
  { file: "crate.obj", bytes: () => Buffer.from(objCube()), parts: 1, triangles: 12, name: "crate" },
  { file: "Tetra.STL", bytes: () => stlTetra(), parts: 1, triangles: 4, name: "Tetra" },
  { file: "cube.glb", bytes: () => glb(), parts: 1, triangles: 12, color: [255, 0, 0] },
  { file: "cube.gltf", bytes: () => gltfEmbedded(), parts: 1, triangles: 12, color: [255, 0, 0] },
  {
    file: "box.qmodel",
    bytes: () => Buffer.from(JSON.stringify({ name: "Wood Box", parts: [{ shape: "box", position: [0, 0.5, 0], size: [1, 1, 1], material: "wood", id: "lid" }, { shape: "cone", position: [0, 1.5, 0], size: [1, 1, 1], color: [9, 9, 9], rotation_deg: [0, 45, 0] }] })),
    parts: 2, triangles: 36, name: "Wood Box", shapes: ["box", "cone"], color: [128, 255, 0],
  },
  { file: "rock.json", bytes: () => Buffer.from(JSON.stringify({ vertices: [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], triangles: [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3], [0, 0, 1]], uvs: [] })), parts: 1, triangles: 4 },
];

test("each import format converts to an engine-ready primitives document", async () => {
  const page = await openPage(browser, "index.html", { answers: answers() });
  await page.waitForSelector(".vrow");
  for (const c of cases) {
    const r = await importFile(page, c.file, c.bytes());
    assert.equal(r.error, undefined, `${c.file}: ${r.error}`);
    assert.deepEqual(engineCheck(r.doc), [], c.file);
    assert.equal(r.doc.parts.length, c.parts, c.file);
    assert.equal(triangles(r.doc), c.triangles, c.file);
    assert.equal(r.simplified, false, c.file);
    if (c.name) assert.equal(r.doc.name, c.name, c.file);
    if (c.shapes) assert.deepEqual(r.doc.parts.map((p) => p.shape), c.shapes);
    if (c.color) assert.deepEqual(r.doc.parts[0].color, c.color, c.file);
  }
  // Meshes are set on the ground at the origin.
  const glbDoc = (await importFile(page, "cube.glb", glb())).doc;
  const xs = glbDoc.parts[0].vertices.map((v) => v[0]);
  assert.deepEqual([Math.min(...xs), Math.max(...xs)], [-1, 1]);
  assert.equal(Math.min(...glbDoc.parts[0].vertices.map((v) => v[1])), 0);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("models over the engine budget are simplified, not refused", async () => {
  const page = await openPage(browser, "index.html", { answers: answers() });
  await page.waitForSelector(".vrow");
  const big = await importFile(page, "dense-sphere.obj", Buffer.from(objSphere(120, 100)));
  assert.equal(big.error, undefined, big.error);
  assert.equal(big.simplified, true);
  assert.deepEqual(engineCheck(big.doc), []);
  assert.ok(triangles(big.doc) <= 6000 && triangles(big.doc) > 1000, String(triangles(big.doc)));
  // The toast names the copy, not the program's storage folder.
  assert.equal(await page.textContent(".toast .toast-text"), `Saved “${big.doc.name}” to Downloads.`);
  assert.equal((await bodies(page, "saveModel")).at(-1).filename, "dense-sphere.obj");

  // 15,000 vertices in one colour: split into parts under the vertex limit, every triangle kept.
  const soup = await importFile(page, "soup.obj", Buffer.from(objSoup(5000)));
  assert.equal(soup.error, undefined, soup.error);
  assert.deepEqual(engineCheck(soup.doc), []);
  assert.equal(triangles(soup.doc), 5000);
  assert.equal(soup.doc.parts.length, 2);
  assert.equal(soup.simplified, false);

  const boxes = Array.from({ length: 70 }, (_, i) => ({ shape: "box", position: [i * 2, 0, 0], size: [1, 1, 1], color: [i, 0, 0] }));
  const many = await importFile(page, "wall.qmodel", Buffer.from(JSON.stringify({ name: "Wall", parts: boxes })));
  assert.equal(many.error, undefined, many.error);
  assert.deepEqual(engineCheck(many.doc), []);
  assert.ok(many.doc.parts.length <= 64);
  assert.equal(triangles(many.doc), 70 * 12);
  await page.context().close();
});

test("import errors and cancellation", async () => {
  const page = await openPage(browser, "index.html", { answers: { ...answers(), saveModel: { error: "Check the name and geometry." } } });
  await page.waitForSelector(".vrow");
  const cases = [
    { file: "ship.qmb", bytes: Buffer.from([1, 2, 3]), error: "QMB files cannot be imported yet. Export the model as GLB, OBJ or QMODEL." },
    { file: "bad.json", bytes: Buffer.from("{nope"), error: "The file is not valid JSON." },
    { file: "empty.qmodel", bytes: Buffer.from(JSON.stringify({ name: "x", parts: [] })), error: "The model has no parts." },
    { file: "hero.qmodel", bytes: Buffer.from(JSON.stringify({ kind: "figure", base: "body", pieces: ["hat"] })), error: "This figure is assembled from other models: import them one by one." },
  ];
  for (const c of cases) assert.deepEqual(await importFile(page, c.file, c.bytes), { error: c.error }, c.file);

  // The program's refusal is shown in the sheet, which stays open.
  await setAnswer(page, "importModel", { value: { filename: "crate.obj", data: Buffer.from(objCube()).toString("base64") } });
  await page.click("#import");
  await page.waitForSelector("#import-save:not([disabled])");
  await page.fill("#import-name", "   ");
  assert.equal(await page.isDisabled("#import-save"), true);
  await page.fill("#import-name", "  Crate  ");
  await page.click("#import-save");
  await page.waitForSelector("#import-error:not(:empty)");
  assert.equal(await page.textContent("#import-error"), "Check the name and geometry.");
  assert.equal(JSON.parse((await bodies(page, "saveModel")).at(-1).model).name, "Crate");
  await page.click("#import-sheet .sheet-close");

  await setAnswer(page, "importModel", { value: false });
  await page.click("#import");
  await waitForMessage(page, "importModel", cases.length + 2);
  await setAnswer(page, "importModel", { error: "Choose a model up to 2 MiB." });
  await page.click("#import");
  await page.waitForSelector(".toast.error");
  assert.equal(await page.textContent(".toast.error .toast-text"), "Choose a model up to 2 MiB.");
  assert.equal(await page.$("#import-sheet"), null);
  await page.context().close();
});

test("the import name is counted and checked as the program does: characters as a reader sees them, no control characters", async () => {
  const page = await openPage(browser, "index.html", { answers: answers() });
  await page.waitForSelector(".vrow");
  await setAnswer(page, "importModel", { value: { filename: "crate.obj", data: Buffer.from(objCube()).toString("base64") } });
  await page.click("#import");
  await page.waitForSelector("#import-save:not([disabled])");
  const hint = "Use a name of 1 to 48 characters, without control characters.";
  const family = "\u{1F468}\u200D\u{1F469}\u200D\u{1F467}"; // one character, eight UTF-16 units
  const cases = [
    { name: family.repeat(48), ok: true },
    { name: "e\u0301".repeat(48), ok: true },
    { name: family.repeat(49), ok: false },
    { name: "Crate\u0085Box", ok: false },
    { name: "Crate\tBox", ok: false },
  ];
  for (const c of cases) {
    await page.fill("#import-name", c.name);
    assert.equal(await page.inputValue("#import-name"), c.name, "the field takes the whole name");
    assert.equal(await page.isDisabled("#import-save"), !c.ok, JSON.stringify(c.name));
    assert.equal(await page.textContent("#import-error"), c.ok ? "" : hint);
    if (c.ok) {
      const before = (await bodies(page, "saveModel")).length;
      await setAnswer(page, "saveModel", { error: "Check the name and geometry." });
      await page.click("#import-save");
      const body = await waitForMessage(page, "saveModel", before + 1);
      assert.equal(JSON.parse(body.model).name, c.name);
      await page.waitForSelector("#import-error:not(:empty)");
    }
  }
  await page.context().close();
});

/** Summed area of the saved document's mesh triangles. */
function area(doc) {
  let sum = 0;
  for (const p of doc.parts) for (const t of p.triangles ?? []) {
    const [a, b, c] = t.map((i) => p.vertices[i]);
    const u = [0, 1, 2].map((k) => b[k] - a[k]), v = [0, 1, 2].map((k) => c[k] - a[k]);
    sum += Math.hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]) / 2;
  }
  return sum;
}

/** A comb: one concave face of 4·teeth corners on a plane off the axes, of area 3·teeth − 1. */
function objComb(teeth) {
  const outline = [[0, 0], [2 * teeth - 1, 0]];
  for (let i = teeth - 1; i >= 0; i--) {
    outline.push([2 * i + 1, 2], [2 * i, 2]);
    if (i > 0) outline.push([2 * i, 1], [2 * i - 1, 1]);
  }
  const v = outline.map(([x, y]) => `v ${0.6 * x} ${0.8 * x} ${y}`);
  return v.join("\n") + "\nf " + outline.map((_, i) => i - outline.length).join(" ") + "\n";
}

test("real-file shapes: concave faces, loose edges, glTF without a scene or of version 1.0, slivers far out", async () => {
  const page = await openPage(browser, "index.html", { answers: answers() });
  await page.waitForSelector(".vrow");
  const r1 = await importFile(page, "comb.obj", Buffer.from(objComb(6)));
  assert.equal(r1.error, undefined, r1.error);
  assert.equal(triangles(r1.doc), 4 * 6 - 2);
  assert.ok(Math.abs(area(r1.doc) - 17) < 1e-3, String(area(r1.doc)));

  // Faces beside loose edges and points, as exporters write them, and an n-gon with texture and normal refs.
  const mixed = "vt 0 0\nvn 0 0 1\n" + objCube().replace(/^f /m, "l 1 2 3 4\np 5 6\nf ").replace(/^f 1 3 4 2$/m, "f 1/1/1 3/1/1 4/1/1 2/1/1") + "l 7 8\n";
  const r2 = await importFile(page, "mixed.obj", Buffer.from(mixed));
  assert.equal(r2.error, undefined, r2.error);
  assert.equal(triangles(r2.doc), 12);
  assert.ok(Math.abs(area(r2.doc) - 24) < 1e-6, String(area(r2.doc)));

  // A triangle of 0.004 height beside one that spans thousands of units keeps its place.
  const sliver = "v 0 0 0\nv 3000 0 0\nv 0 3000 0\nv 10 0 5\nv 20 0 5\nv 15 0.004 5\nf 1 2 3\nf 4 5 6\n";
  const r3 = await importFile(page, "sliver.obj", Buffer.from(sliver));
  assert.equal(r3.error, undefined, r3.error);
  assert.equal(triangles(r3.doc), 2);

  // glTF: the meshes of a file without scenes are found; nothing to import is a sentence.
  const noScene = JSON.parse(gltfEmbedded().toString());
  delete noScene.scene;
  delete noScene.scenes;
  const r4 = await importFile(page, "loose.gltf", Buffer.from(JSON.stringify(noScene)));
  assert.equal(r4.error, undefined, r4.error);
  assert.equal(triangles(r4.doc), 12);
  const glb1 = Buffer.alloc(20);
  glb1.write("glTF", 0);
  glb1.writeUInt32LE(1, 4);
  glb1.writeUInt32LE(20, 8);
  const refusals = [
    { file: "NoScene.gltf", bytes: JSON.stringify({ asset: { version: "2.0" }, scene: 0 }), error: "The file contains no triangles." },
    { file: "Box.gltf", bytes: JSON.stringify({ asset: { version: "1.0" }, meshes: {} }), error: "This glTF file is version 1.0, which is not supported. Export the model as glTF 2.0 or GLB 2.0." },
    { file: "Old.gltf", bytes: JSON.stringify({ meshes: { box: {} }, scenes: { main: {} } }), error: "This glTF file is version 1.0, which is not supported. Export the model as glTF 2.0 or GLB 2.0." },
    { file: "Box.glb", bytes: glb1, error: "This glTF file is version 1.0, which is not supported. Export the model as glTF 2.0 or GLB 2.0." },
    { file: "broken.gltf", bytes: JSON.stringify({ asset: { version: "2.0" }, scene: 0, scenes: [{ nodes: [5] }] }), error: "Could not read this glTF. Use GLB or glTF with embedded data and without Draco compression." },
  ];
  for (const c of refusals) assert.deepEqual(await importFile(page, c.file, Buffer.from(c.bytes)), { error: c.error }, c.file);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();

  const es = await openPage(browser, "index.html", { lang: "es", answers: answers() });
  await es.waitForSelector(".vrow");
  assert.deepEqual(await importFile(es, "Box.glb", glb1),
    { error: "Este glTF es de la versión 1.0, que no se admite. Exporta el modelo como glTF 2.0 o GLB 2.0." });
  await es.context().close();
});

test("an OBJ takes its colours from the material libraries the program found beside it", async () => {
  const page = await openPage(browser, "index.html", { answers: answers() });
  await page.waitForSelector(".vrow");
  // The cube's first two faces use "paint", the rest "rust"; "ghost" is used but defined nowhere.
  const lines = objCube().trimEnd().split("\n");
  const faces = lines.filter((l) => l.startsWith("f "));
  const obj = ["mtllib crate.mtl", ...lines.filter((l) => l.startsWith("v ")), "usemtl paint", ...faces.slice(0, 2), "usemtl rust", ...faces.slice(2, 5), "usemtl ghost", faces[5]].join("\n") + "\n";
  const mtl = "newmtl paint\nKd 1.0 0.0 0.0\n\nnewmtl rust\r\nKa 0 0 0\r\nKd 0.0 0.0 1.0\r\n";
  const out = await importFile(page, "crate.obj", Buffer.from(obj), { "crate.mtl": mtl });
  assert.equal(out.error, undefined, out.error);
  const colors = out.doc.parts.map((p) => JSON.stringify(p.color)).sort();
  assert.deepEqual(colors, [JSON.stringify([0, 0, 255]), JSON.stringify([255, 0, 0]), JSON.stringify(defaultGrey)].sort());
  // Without the libraries the same file stays grey, in one part.
  const plain = await importFile(page, "crate.obj", Buffer.from(obj));
  assert.deepEqual(plain.doc.parts.map((p) => p.color), [defaultGrey]);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});
