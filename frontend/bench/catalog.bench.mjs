// Catalog page speed with a large inventory: time to first rendered rows and per-keystroke
// filtering. Run with `npm run bench`; not part of the tests.
import { launch, openPage, source, entry, palette } from "../tests/harness.mjs";

const N = Number(process.env.ENTRIES || 10000);
const types = ["Personaje", "Equipo", "Objeto", "Malla SDK", "Sprite", "Revisar"];
const items = Array.from({ length: N }, (_, i) => entry(i, {
  name: `Asset ${i} ${["stone", "iron", "oak", "moss", "ember"][i % 5]}`,
  type: types[i % types.length], source: i % 3,
  path: `models/${["chars", "props", "gear"][i % 3]}/asset_${i}.qmodel`,
  // About 95 references per model, as in a real project; the rows carry only their number.
  refs: Array.from({ length: 90 + (i % 11) }, (_, k) => ({ file: `data/level${k}.json`, field: `units[${i}].model`, label: `Unit ${i}`, role: "Juego" })),
}));
const sources = [source("Quarry"), source("Forest"), source("Descargas", { downloads: true })];
// What the program sends the page: rows without their references ("catalogRows").
const text = JSON.stringify({ version: 1, sources, issues: [], revisions: sources.map((_, i) => "r" + i),
  parts: sources.map((_, s) => items.filter((e) => e.source === s)
    .map((e) => [e.path, e.id, e.name, e.type, e.hash, e.registered, e.bytes, e.refs.length])) });

const browser = await launch();
const runs = [];
for (let run = 0; run < 3; run++) {
  const page = await openPage(browser, "index.html", { answers: { palette: { value: palette }, serverInfo: { value: { label: "bench" } }, catalogRows: { hold: true }, preview: { error: "-" } } });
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
    for (const ch of "asset 12 stone") {
      const t0 = performance.now();
      input.value += ch;
      input.dispatchEvent(new Event("input"));
      times.push(performance.now() - t0);
    }
    for (let i = 0; i < 14; i++) {
      const t0 = performance.now();
      input.value = input.value.slice(0, -1);
      input.dispatchEvent(new Event("input"));
      times.push(performance.now() - t0);
    }
    return times;
  });
  runs.push({ firstRender, keys });
  await page.context().close();
}
await browser.close();

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const allKeys = runs.flatMap((r) => r.keys);
console.log(`entries: ${N}`);
console.log(`first render after the inventory reply: median ${median(runs.map((r) => r.firstRender)).toFixed(1)} ms (runs: ${runs.map((r) => r.firstRender.toFixed(1)).join(", ")})`);
console.log(`filter per keystroke: median ${median(allKeys).toFixed(2)} ms, max ${Math.max(...allKeys).toFixed(2)} ms over ${allKeys.length} keystrokes`);
