// Catalog page speed with a large inventory: time to first rendered rows and per-keystroke
// filtering, and a rescan where one source changed. Run with `npm run bench`; not part of the tests.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { launch, openPage, palette } from "../tests/harness.mjs";

// The inventory is a scan of a generated corpus (bench/corpus, about 95 references per model),
// kept under MORVO_BENCH_DIR between runs; BUILD names the build folder with morvo-bench-corpus.
// ENTRIES: the corpus size (default 10000); RUNS: page loads, each timed (default 3).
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
