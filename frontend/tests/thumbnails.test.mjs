import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, release, pageErrors, inventory, source, entry, palette, setAnswer } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const sprite = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
// Wood is green in the test palette; the figure's parts are tinted red by its colour table.
const crate = JSON.stringify({ name: "Crate", parts: [{ shape: "box", position: [0, 0.5, 0], size: [1, 1, 1], material: "wood" }] });
const figure = JSON.stringify({ kind: "figure", name: "Hero", base: "body", pieces: ["hat"], colors: { skin: [220, 20, 20] } });
const members = {
  body: JSON.stringify({ parts: [{ shape: "cylinder", position: [0, 0.5, 0], size: [0.6, 1, 0.6], tint: "skin" }] }),
  hat: JSON.stringify({ parts: [{ shape: "cone", position: [0, 1.3, 0], size: [0.6, 0.6, 0.6], tint: "skin" }] }),
};
const rock = JSON.stringify({ vertices: [[0, 0.6, 0], [0, 0, 0], [0.8, 0.2, 0], [0, 0.2, 0.8], [-0.8, 0.2, 0]], triangles: [[0, 3, 2], [0, 4, 3], [1, 2, 3], [1, 3, 4]] });

const answers = (items, preview) => ({
  palette: { value: palette },
  serverInfo: { value: { label: "ana@quarry · library.example", role: "publisher", local: false } },
  catalogRows: { value: inventory({ sources: [source("Quarry")], items }) },
  preview,
});

// What a thumbnail shows: who drew it, how many pixels are drawn, and which channel is strongest.
const pictures = (page) => page.$$eval(".vrow .c-thumb img", (imgs) => imgs.map((img) => {
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext("2d");
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  const sum = [0, 0, 0];
  let drawn = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (d[i + 3] === 0) continue;
    drawn++;
    for (let k = 0; k < 3; k++) sum[k] += d[i + k];
  }
  return { by: img.dataset.by, drawn, strongest: "rgb"[sum.indexOf(Math.max(...sum))], src: img.src };
}));

const cases = [
  { name: "model with palette material", type: "Objeto", reply: { model: crate, members: {} }, strongest: "g" },
  { name: "figure from its members", type: "Personaje", reply: { model: figure, members }, strongest: "r" },
  { name: "SDK mesh", type: "Malla SDK", reply: { model: rock } },
];

test("model thumbnails are drawn by the worker with the palette and members; sprite frames are the program's", async () => {
  for (const c of cases) {
    const page = await openPage(browser, "index.html", { answers: answers([entry(0, { type: c.type })], { value: c.reply }) });
    await page.waitForSelector(".vrow .c-thumb img");
    const [pic] = await pictures(page);
    assert.equal(pic.by, "worker", c.name);
    assert.ok(pic.drawn > 100, `${c.name}: ${pic.drawn} pixels drawn`);
    if (c.strongest) assert.equal(pic.strongest, c.strongest, c.name);
    assert.deepEqual(await pageErrors(page), [], c.name);
    await page.context().close();
  }
  const page = await openPage(browser, "index.html", { answers: answers([entry(0, { type: "Sprite" })], { value: { sprite } }) });
  await page.waitForSelector(".vrow .c-thumb img");
  assert.deepEqual((await pictures(page)).map((p) => [p.by, p.src]), [["program", sprite]]);
  await page.context().close();
});

// Each way the worker can be missing: no workers, no OffscreenCanvas, a worker script that fails.
const fallbacks = [
  ["no workers", () => { window.Worker = undefined; }],
  ["no OffscreenCanvas", () => { window.OffscreenCanvas = undefined; }],
  ["the worker script does not load", () => {
    const Real = window.Worker;
    window.Worker = function (url) { return new Real(url + ".missing"); };
  }],
];

// Pictures put in by one task of the page each time the page got back to its event loop.
function countPerTask() {
  window.__perTask = [];
  new MutationObserver((records) => {
    const n = records.reduce((k, r) => k + [...r.addedNodes].filter((x) => x.nodeName === "IMG").length, 0);
    if (n) window.__perTask.push(n);
  }).observe(document, { childList: true, subtree: true });
}

test("without a usable worker the page draws the thumbnails itself, one per task", async () => {
  const items = Array.from({ length: 6 }, (_, i) => entry(i, { type: "Objeto" }));
  for (const [name, init] of fallbacks) {
    const page = await openPage(browser, "index.html", { answers: answers(items, { value: { model: crate, members: {} } }), init: `(${init})(); (${countPerTask})();` });
    await page.waitForFunction(() => document.querySelectorAll(".vrow .c-thumb img").length === 6);
    const pics = await pictures(page);
    assert.deepEqual(pics.map((p) => [p.by, p.strongest]), Array(6).fill(["page", "g"]), name);
    assert.ok(pics.every((p) => p.drawn > 100), name);
    // Between two pictures a key press gets its turn.
    assert.deepEqual(await page.evaluate(() => window.__perTask), Array(6).fill(1), name);
    assert.deepEqual(await pageErrors(page), [], name);
    await page.context().close();
  }
});

test("a row scrolled away before its preview came is not drawn; it is asked for again when it comes back", async () => {
  const items = Array.from({ length: 300 }, (_, i) => entry(i, { type: "Objeto" }));
  const page = await openPage(browser, "index.html", { answers: answers(items, { hold: true }) });
  await page.waitForFunction(() => window.__bridge.pending.filter((p) => p.action === "preview").length === 2);
  assert.deepEqual((await bodies(page, "preview")).map((b) => b.index), [0, 1]);
  await page.$eval(".vlist", (el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForFunction(() => [...document.querySelectorAll(".vrow")].some((r) => r.dataset.index === "299" && r.style.display !== "none"));
  await setAnswer(page, "preview", { value: { model: crate, members: {} } });
  for (let k = 0; k < 2; k++) await release(page, "preview", { value: { model: crate, members: {} } });
  await page.waitForFunction(() => document.querySelector('.vrow[data-index="299"] .c-thumb img'));
  // Only the two held rows and rows at the end were asked for; the held two were not drawn.
  const asked = (await bodies(page, "preview")).map((b) => b.index);
  assert.deepEqual(asked.slice(0, 2), [0, 1]);
  assert.ok(asked.slice(2).every((i) => i > 200), asked.join(" "));
  assert.ok((await pictures(page)).every((p) => p.by === "worker"));

  await page.$eval(".vlist", (el) => { el.scrollTop = 0; });
  await page.waitForFunction(() => document.querySelector('.vrow[data-index="0"] .c-thumb img'));
  const again = (await bodies(page, "preview")).map((b) => b.index);
  assert.equal(again.filter((i) => i === 0).length, 2);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});
