// Modeler speed on a large model: an edit of one part (colour, position, material) and its undo,
// timed in the page, next to the same on a small model and to one JSON.parse of the large document.
// Run with `npm run bench:modeler`; not part of the tests.
import { launch, openPage, palette } from "../tests/harness.mjs";

// TRIANGLES: the large model (default 500000), in mesh parts of PART triangles (default 100000);
// SMALL: the reference model (default 5000); RUNS: timed edits of each kind (default 5).
const big = Number(process.env.TRIANGLES || 500000);
const per = Number(process.env.PART || 100000);
const small = Number(process.env.SMALL || 5000);
const runs = Number(process.env.RUNS || 5);

// A strip of quads bent over a hill, one mesh part per `per` triangles, plus a few primitives;
// written with two-space indentation like the models artists keep.
function model(triangles) {
  const parts = [];
  for (let made = 0, k = 0; made < triangles; k++) {
    const n = Math.min(per, triangles - made);
    const cols = Math.max(1, Math.round(Math.sqrt(n / 2)));
    const rows = Math.ceil(n / 2 / cols);
    const vertices = [];
    for (let r = 0; r <= rows; r++)
      for (let c = 0; c <= cols; c++) {
        const x = c / cols - 0.5, z = r / rows - 0.5;
        vertices.push([+x.toFixed(4), +(0.2 * Math.cos(x * 3) * Math.cos(z * 3) + k * 1e-4).toFixed(4), +z.toFixed(4)]);
      }
    const tris = [];
    for (let r = 0; r < rows && tris.length < n; r++)
      for (let c = 0; c < cols && tris.length < n; c++) {
        const a = r * (cols + 1) + c, b = a + 1, d = a + cols + 1;
        tris.push([a, d, b]);
        if (tris.length < n) tris.push([b, d, d + 1]);
      }
    parts.push({ id: `mesh${k}`, shape: "mesh", position: [(k % 8) * 1.2, 0.3, Math.floor(k / 8) * 1.2], size: [1, 1, 1], color: [120, 130, 140], material: "wood", vertices, triangles: tris });
    made += tris.length;
  }
  for (let k = 0; k < 4; k++) parts.push({ id: `box${k}`, shape: "box", position: [k, 0.5, -2], size: [0.5, 1, 0.5], material: "steel" });
  return JSON.stringify({ name: "Bench", id: "bench", parts }, null, 2) + "\n";
}

const browser = await launch();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

async function measure(text) {
  const initial = { model: text, members: {}, id: "bench", project: "Bench", downloads: false, models: [], preferred: "", sdk: false, palette };
  const page = await openPage(browser, "modeler/index.html", { handler: "studio", answers: { initial: { value: initial } } });
  const opened = Date.now();
  await page.waitForSelector("#apply", { timeout: 600000 });
  await page.waitForFunction(() => document.querySelector('.part[data-part="1"]'), null, { timeout: 600000 });
  const open = Date.now() - opened;
  await page.click('.part[data-part="1"]');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  // Each step is timed to the end of its own work (script, style and layout), then to the end of
  // the frame that draws it (the GPU's share of that frame is not counted).
  const times = await page.evaluate(async (runs) => {
    // The view draws in the next animation frame, before this callback.
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const q = (s) => document.querySelector(s);
    const steps = {
      color: (k) => {
        const c = q("#part-color");
        c.value = "#" + (0x102030 + k * 0x010101).toString(16);
        c.dispatchEvent(new Event("change"));
      },
      position: (k) => {
        const y = q('#inspector .field input[data-axis="y"]');
        y.value = String(1 + k / 10);
        y.dispatchEvent(new Event("change"));
      },
      material: (k) => {
        const m = q("#part-material");
        m.value = k % 2 ? "wood" : "steel";
        m.dispatchEvent(new Event("change"));
      },
      undo: () => q("#undo").click(),
      redo: () => q("#redo").click(),
      // A frame of the same model that changes nothing in it: what the drawing itself costs.
      view: () => q("#frame").click(),
    };
    const out = {};
    const time = async (name, act, k) => {
      const t0 = performance.now();
      act(k);
      void document.body.offsetHeight;
      const work = performance.now() - t0;
      await frame();
      (out[name] ??= []).push({ work, shown: performance.now() - t0 });
    };
    for (let k = 0; k < runs; k++) {
      for (const kind of ["color", "position", "material"]) await time(kind, steps[kind], k);
      await time("undo", steps.undo, k);
      await time("redo", steps.redo, k);
      await time("view", steps.view, k);
    }
    return out;
  }, runs);
  const parse = await page.evaluate((text) => {
    const t = [];
    for (let i = 0; i < 3; i++) {
      const t0 = performance.now();
      JSON.parse(text);
      t.push(performance.now() - t0);
    }
    return t.sort((a, b) => a - b)[1];
  }, text);
  const errors = await page.evaluate(() => window.__bridge.errors);
  if (errors.length) throw new Error(errors.join("\n"));
  await page.context().close();
  return { open, parse, times };
}

const texts = { small: model(small), big: model(big) };
const results = {};
for (const [name, text] of Object.entries(texts)) results[name] = await measure(text);
await browser.close();

const mb = (t) => (t.length / 1e6).toFixed(1);
console.log(`large model: ${big} triangles, ${mb(texts.big)} MB; small model: ${small} triangles, ${mb(texts.small)} MB; ${runs} runs`);
console.log(`opened in ${results.big.open} ms (small: ${results.small.open} ms); JSON.parse of the large document once: ${results.big.parse.toFixed(1)} ms`);
for (const step of ["color", "position", "material", "undo", "redo", "view"]) {
  const f = (r, key) => median(r.times[step].map((t) => t[key]));
  const line = (key) => `${f(results.big, key).toFixed(1)} ms (small ${f(results.small, key).toFixed(1)} ms, ×${(f(results.big, key) / f(results.small, key)).toFixed(1)}; ${(f(results.big, key) / results.big.parse).toFixed(2)}× the parse)`;
  console.log(`${step.padEnd(8)} work ${line("work")}; with its frame ${line("shown")}`);
}
