// Catalog page speed with a large inventory: time to first rendered rows and per-keystroke
// filtering, a rescan where one source changed, and key presses while thumbnails are drawn (by the
// worker, by the page's own thread, and with thumbnails off). Run with `npm run bench`; not part of
// the tests.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { launch, openPage, palette } from "../tests/harness.mjs";

// The inventory is a scan of a generated corpus (bench/corpus, about 95 references per model),
// kept under MORVO_BENCH_DIR between runs; BUILD names the build folder with morvo-bench-corpus.
// ENTRIES: the corpus size (default 10000); RUNS: page loads, each timed (default 3); KEYS: key
// presses per page while thumbnails are drawn (default 60).
const N = Number(process.env.ENTRIES || 10000);
const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const tool = path.join(process.env.BUILD || path.join(repo, "build"), "bin", "morvo-bench-corpus");
const work = path.join(process.env.MORVO_BENCH_DIR || "/tmp/morvo-bench", `corpus-${N}`);
if (!fs.existsSync(path.join(work, "ready"))) {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const made = spawnSync(tool, ["generate", path.join(work, "corpus"), String(N)], { stdio: ["ignore", "ignore", "inherit"] });
  if (made.status !== 0) throw new Error(`${tool} generate failed: build it first`);
  fs.writeFileSync(path.join(work, "ready"), "");
}
const projects = fs.readdirSync(path.join(work, "corpus")).filter((d) => d.startsWith("Project")).sort().map((d) => path.join(work, "corpus", d));
// What the program sends the page: rows without their references ("catalogRows").
const scanned = spawnSync(tool, ["rows", ...projects], { encoding: "utf8", maxBuffer: 1 << 30 });
if (scanned.status !== 0) throw new Error(`${tool} rows failed`);
const text = scanned.stdout;
const lean = JSON.parse(text);
const rows = lean.parts.flat();
const models = rows.filter((r) => r[0].endsWith(".qmodel"));
const references = models.reduce((n, r) => n + r[7], 0);

const browser = await launch();
const reps = Number(process.env.RUNS || 3);
const runs = [];
for (let run = 0; run < reps; run++) {
  const page = await openPage(browser, "index.html", { answers: { palette: { value: palette }, serverInfo: { value: { label: "bench", role: "publisher", local: false } }, catalogRows: { hold: true }, preview: { error: "-" } } });
  await page.waitForFunction(() => window.__bridge.pending.some((p) => p.action === "catalogRows"));
  const firstRender = await page.evaluate((inv) => new Promise((resolve) => {
    const t0 = performance.now();
    window.__bridge.release("catalogRows", { value: inv });
    const check = () => (document.querySelector(".vrow") ? resolve(performance.now() - t0) : requestAnimationFrame(check));
    check();
  }), text);
  const keys = await page.evaluate(() => {
    const input = document.querySelector("#search");
    const times = [];
    for (const ch of "hero 12 stone") {
      const t0 = performance.now();
      input.value += ch;
      input.dispatchEvent(new Event("input"));
      void document.body.offsetHeight; // with the layout it causes
      times.push(performance.now() - t0);
    }
    for (let i = 0; i < 14; i++) {
      const t0 = performance.now();
      input.value = input.value.slice(0, -1);
      input.dispatchEvent(new Event("input"));
      void document.body.offsetHeight; // with the layout it causes
      times.push(performance.now() - t0);
    }
    return times;
  });
  // Rescans as after an outside save: the first source's rows come again with one name changed,
  // every other source by its held revision; until the new name is in a drawn row. The search
  // is that name, then empty, then empty with the list sorted by name.
  const rescans = [];
  for (const [k, view] of ["token", "token", "token", "all", "all", "name", "name"].entries()) {
    const token = `rescan${k}z`;
    const changed = lean.parts[0].map((r, i) => (i === 0 ? [r[0], r[1], token, ...r.slice(3)] : r));
    const reply = JSON.stringify({ ...lean, version: lean.version + k + 1, revisions: lean.revisions.map((r, s) => (s === 0 ? `${r}-${k}` : r)),
      parts: lean.parts.map((p, s) => (s === 0 ? changed : s)) });
    rescans.push(await page.evaluate(([reply, token, view]) => new Promise((resolve) => {
      const input = document.querySelector("#search");
      input.value = view === "token" ? token : "";
      input.dispatchEvent(new Event("input"));
      const sort = document.querySelector("#sort");
      if (sort.value !== (view === "name" ? "name" : "catalog")) {
        sort.value = view === "name" ? "name" : "catalog";
        sort.dispatchEvent(new Event("change"));
      }
      window.reloadCatalog();
      const asked = () => (window.__bridge.pending.some((p) => p.action === "catalogRows") ? go() : setTimeout(asked, 5));
      setTimeout(asked, 50);
      const go = () => requestAnimationFrame(() => setTimeout(() => {
        performance.clearMarks();
        const t0 = performance.now();
        window.__bridge.release("catalogRows", { value: reply });
        const check = () => {
          const shown = view === "token" ? [...document.querySelectorAll(".vlist .name")].some((n) => n.textContent === token) : !document.body.classList.contains("scanning");
          if (!shown) return requestAnimationFrame(check);
          const mark = (name) => performance.getEntriesByName(name)[0]?.startTime - t0;
          resolve({ parsed: mark("catalogRows parsed"), installed: mark("rows installed"), shown: performance.now() - t0, view });
        };
        check();
      }, 0));
    }), [reply, token, view]));
  }
  runs.push({ firstRender, keys, rescans });
  await page.context().close();
}

// Key presses while thumbnails are drawn. Before each press the list is scrolled to rows without
// pictures (the same places for each path), so pictures are being drawn when the key comes. The
// time runs from the key event's own time stamp (it waits behind whatever runs on the page's thread)
// to the next frame with the list laid out. The preview is a model at about the engine's budget.
function benchModel() {
  const parts = [];
  for (let i = 0; i < 40; i++) {
    parts.push({ shape: ["box", "sphere", "cylinder", "cone", "wedge"][i % 5], position: [i % 7, Math.floor(i / 7), i % 3], size: [0.8, 0.6, 0.9], rotation_deg: [0, i * 9, 0], material: i % 2 ? "wood" : "steel" });
  }
  // One welded mesh part, a sphere of 64 × 40 quads (5,120 triangles).
  const vertices = [];
  const triangles = [];
  const [w, hgt] = [64, 40];
  for (let y = 0; y <= hgt; y++) for (let x = 0; x <= w; x++) {
    const a = (x / w) * Math.PI * 2;
    const b = (y / hgt) * Math.PI;
    vertices.push([+(Math.cos(a) * Math.sin(b)).toFixed(5), +Math.cos(b).toFixed(5), +(Math.sin(a) * Math.sin(b)).toFixed(5)]);
  }
  for (let y = 0; y < hgt; y++) for (let x = 0; x < w; x++) {
    const i = y * (w + 1) + x;
    triangles.push([i, i + w + 1, i + 1], [i + 1, i + w + 1, i + w + 2]);
  }
  parts.push({ shape: "mesh", position: [3, 6, 1], size: [2, 2, 2], vertices, triangles, color: [200, 120, 60] });
  return JSON.stringify({ name: "Bench", parts });
}
const model = benchModel();
const presses = Number(process.env.KEYS || 60);
async function typingWhileDrawing(mode) {
  const page = await openPage(browser, "index.html", {
    answers: { palette: { value: palette }, serverInfo: { value: { label: "bench", role: "publisher", local: false } }, catalogRows: { value: text }, preview: { value: { model, members: {} } } },
    init: mode === "page" ? () => { window.Worker = undefined; } : undefined,
  });
  await page.waitForSelector(".vrow");
  if (mode === "off") await page.click("#thumbs");
  await page.focus("#search");
  await page.evaluate(() => {
    window.__keys = [];
    let t0 = 0;
    const input = document.querySelector("#search");
    input.addEventListener("keydown", (e) => { t0 = e.timeStamp; }, { capture: true });
    input.addEventListener("input", () => requestAnimationFrame(() => {
      void document.body.offsetHeight;
      window.__keys.push(performance.now() - t0);
    }));
  });
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let k = 0; k < presses; k++) {
    const at = random();
    await page.evaluate((at) => new Promise((resolve) => {
      const list = document.querySelector(".vlist");
      list.scrollTop = at * (list.scrollHeight - list.clientHeight);
      // Two frames for the rows and their preview requests, then a moment of drawing.
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 40)));
    }), at);
    await page.keyboard.press(k % 2 ? "Backspace" : "e");
    await page.waitForFunction((n) => window.__keys.length >= n, k + 1);
  }
  const result = { keys: await page.evaluate(() => window.__keys), pictures: await page.evaluate(() => document.querySelectorAll(".vrow .c-thumb img").length),
    by: await page.evaluate(() => [...new Set([...document.querySelectorAll(".vrow .c-thumb img")].map((i) => i.dataset.by))].join(",")) };
  await page.context().close();
  return result;
}
const typing = { off: [], worker: [], page: [] };
const drawers = { off: new Set(), worker: new Set(), page: new Set() };
for (let run = 0; run < reps; run++) {
  // Alternated, so a slower stretch of the machine does not fall on one path only.
  for (const mode of run % 2 ? ["page", "worker", "off"] : ["off", "worker", "page"]) {
    const r = await typingWhileDrawing(mode);
    typing[mode].push(...r.keys);
    if (r.by) drawers[mode].add(r.by);
  }
}
await browser.close();

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const allKeys = runs.flatMap((r) => r.keys);
console.log(`entries: ${rows.length} (${models.length} models, ${(references / models.length).toFixed(1)} references per model)`);
console.log(`first render after the inventory reply: median ${median(runs.map((r) => r.firstRender)).toFixed(1)} ms (runs: ${runs.map((r) => r.firstRender.toFixed(1)).join(", ")})`);
console.log(`filter per keystroke: median ${median(allKeys).toFixed(2)} ms, max ${Math.max(...allKeys).toFixed(2)} ms over ${allKeys.length} keystrokes`);
for (const view of ["token", "all", "name"]) {
  const r = runs.flatMap((x) => x.rescans.filter((v) => v.view === view));
  const m = (f) => median(r.map(f)).toFixed(1);
  console.log(`rescan, one source changed (${view}): parsed→installed median ${m((v) => v.installed - v.parsed)} ms, installed→shown ${m((v) => v.shown - v.installed)} ms, reply→shown ${m((v) => v.shown)} ms`);
}
const percentile = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.ceil((p / 100) * a.length) - 1)];
const figures = Object.fromEntries(Object.entries(typing).map(([mode, keys]) => [mode, { p50: median(keys), p90: percentile(keys, 90), worst: Math.max(...keys) }]));
for (const [mode, f] of Object.entries(figures)) {
  const name = { off: "thumbnails off", worker: "drawn by the worker", page: "drawn on the page's thread" }[mode];
  console.log(`key press → list painted, ${name} (${[...drawers[mode]].join(" ") || "no pictures"}): median ${f.p50.toFixed(1)} ms, 90th percentile ${f.p90.toFixed(1)} ms, worst ${f.worst.toFixed(1)} ms over ${typing[mode].length} presses`);
}
const ratio = (a, b) => (a / b).toFixed(2);
console.log(`worker / page's thread: 90th percentile ${ratio(figures.worker.p90, figures.page.p90)}, worst ${ratio(figures.worker.worst, figures.page.worst)}; worker / thumbnails off: 90th percentile ${ratio(figures.worker.p90, figures.off.p90)}, worst ${ratio(figures.worker.worst, figures.off.worst)}`);
