import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, pageErrors, inventory, source, entry, palette } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// hero (0) is built on body (1) and named by levels/a.json; stray (2) is unused.
const items = [
  entry(0, { name: "Hero", path: "models/hero.qmodel", refs: [{ file: "levels/a.json", field: "units[0].model", label: "Hero", role: "Juego" }] }),
  entry(1, { name: "Body", path: "models/body.qmodel", refs: [{ file: "models/hero.qmodel", field: "base", label: "Hero", role: "Figura" }] }),
  entry(2, { name: "Stray", path: "models/stray.qmodel" }),
];
const node = (i, extra = {}) => ({ key: `0/${items[i].path}`, index: i, name: items[i].name, path: items[i].path, type: "Objeto", source: 0, at: { index: i }, ...extra });
const level = { key: "0/levels/a.json", index: -1, name: "levels/a.json", path: "levels/a.json", type: "", source: 0, at: { index: 0, ref: 0 } };
const heroGraph = {
  node: node(0),
  uses: [{ node: node(1), field: "base", label: "Hero", role: "Figura" }],
  usedBy: [{ node: level, field: "units[0].model", label: "Hero", role: "Juego" }],
};
const levelGraph = { node: level, uses: [{ node: node(0), field: "units[0].model", label: "Hero", role: "Juego" }], usedBy: [] };
const usage = {
  unused: [{ index: 2, reason: "unreferenced", users: [] }],
  dangling: [{ source: 0, file: "levels/a.json", field: "units[1].model", line: 4, target: "ghost", label: "Ghost", role: "Juego" }],
};

async function catalogPage(answers = {}) {
  const page = await openPage(browser, "index.html", { answers: {
    palette: { value: palette }, serverInfo: { value: { label: "ana", role: "editor", local: false } }, preview: { error: "-" },
    catalogRows: { value: inventory({ sources: [source("Quarry")], items, issues: ["Quarry · models/broken.qmodel"] }) },
    usage: { value: usage }, reveal: { value: true }, ...answers,
  } });
  await page.waitForSelector(".vrow");
  return page;
}

test("the graph view opens on the selected entry, expands a node on click and reveals its file", async () => {
  const page = await catalogPage({ graph: { sequence: [{ value: heroGraph }, { value: levelGraph }] } });
  await page.click('.vrow:has(.name:text-is("Hero"))');
  await page.click("#act-graph");
  await page.waitForSelector("#graph-sheet .graph-node");
  assert.deepEqual(await bodies(page, "graph"), [{ action: "graph", index: 0 }]);
  const names = () => page.$$eval("#graph-sheet .graph-name", (els) => els.map((e) => e.textContent));
  assert.deepEqual((await names()).sort(), ["Body", "Hero", "levels/a.json"]);
  // "Used by" is drawn left of the centre, "uses" right of it.
  const x = (key) => page.$eval(`[data-key="${key}"]`, (g) => g.getBoundingClientRect().x);
  assert.ok((await x("0/levels/a.json")) < (await x("0/models/hero.qmodel")));
  assert.ok((await x("0/models/body.qmodel")) > (await x("0/models/hero.qmodel")));
  assert.equal(await page.$$eval("#graph-canvas .graph-edge", (els) => els.length), 2);

  // The document is addressed by the reference it holds, for expanding and for its file.
  await page.click('[data-key="0/levels/a.json"]');
  const expand = await waitForMessage(page, "graph", 2);
  assert.deepEqual(expand, { action: "graph", index: 0, ref: 0 });
  assert.match(await page.textContent("#graph-selected"), /levels\/a\.json/);
  await page.click("#graph-reveal");
  assert.deepEqual(await waitForMessage(page, "reveal"), { action: "reveal", index: 0, ref: 0 });
  // Hero, already drawn, is not drawn a second time.
  assert.equal((await names()).length, 3);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("the unused filter and the dangling references in the issues ask for the usage report once", async () => {
  const page = await catalogPage();
  assert.deepEqual(await bodies(page, "usage"), []);
  await page.click("#unused-filter");
  await page.waitForFunction(() => document.querySelectorAll(".vrow").length === 1);
  assert.deepEqual(await page.$$eval(".vrow .name", (els) => els.map((e) => e.textContent)), ["Stray"]);
  assert.equal(await page.textContent("#unused-filter"), "Unused (1)");
  await page.click('.vrow:has(.name:text-is("Stray"))');
  assert.match(await page.textContent("#details"), /No game data, script or model uses it/);

  await page.click("#issues-button");
  await page.waitForSelector("#dangling .dangling-ref");
  assert.equal(await page.textContent("#dangling .dangling-ref"), "Quarry · levels/a.json:4 · units[1].model · “ghost” names no asset in the catalog");
  assert.equal((await bodies(page, "usage")).length, 1);
  await page.keyboard.press("Escape");

  await page.click("#unused-filter");
  await page.waitForFunction(() => document.querySelectorAll(".vrow").length === 3);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("an open graph view draws its texts again in the new language", async () => {
  const page = await catalogPage({ graph: { value: heroGraph } });
  await page.click('.vrow:has(.name:text-is("Hero"))');
  await page.click("#act-graph");
  await page.waitForSelector("#graph-sheet .graph-node");
  await page.click('[data-key="0/levels/a.json"]');
  const texts = () => page.evaluate(() => ({
    head: document.querySelector("#graph-sheet h2").textContent,
    close: document.querySelector("#graph-sheet .sheet-head button").textContent,
    kind: document.querySelector('[data-key="0/levels/a.json"] .graph-kind').textContent,
    selected: document.querySelector("#graph-selected").textContent,
    reveal: document.querySelector("#graph-reveal").textContent,
  }));
  const english = await texts();
  assert.equal(english.head, "Where used: Hero");
  assert.match(english.kind, /^File · /);
  assert.match(english.selected, /\(Game\)$/);
  const switchTo = (lang) => page.evaluate((l) => { window.morvoLanguage = l; window.dispatchEvent(new Event("morvolanguagechange")); }, lang);
  await switchTo("es");
  assert.deepEqual(await texts(), {
    head: "Dónde se usa: Hero", close: "Cerrar", kind: english.kind.replace(/^File/, "Archivo"),
    selected: english.selected.replace("(Game)", "(Juego)"), reveal: "Ver",
  });
  // A closed view no longer follows the language.
  await page.click("#graph-sheet .sheet-head button");
  await switchTo("en");
  assert.equal(await page.$("#graph-sheet"), null);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("the graph says when nothing uses an entry or an opened node adds nothing, and draws a file named twice once", async () => {
  const stray = { node: node(2), uses: [], usedBy: [] };
  // levels/a.json names Hero twice: one node, one edge.
  const twice = { ...heroGraph, usedBy: [heroGraph.usedBy[0], { ...heroGraph.usedBy[0], field: "units[3].model" }] };
  const page = await catalogPage({ graph: { sequence: [{ value: stray }, { value: twice }, { value: levelGraph }] } });
  await page.click('.vrow:has(.name:text-is("Stray"))');
  await page.click("#act-graph");
  await page.waitForSelector("#graph-sheet .graph-nothing");
  assert.equal(await page.textContent("#graph-sheet .graph-nothing"), "Nothing uses this");
  await page.click("#graph-sheet .sheet-head button");

  await page.click('.vrow:has(.name:text-is("Hero"))');
  await page.click("#act-graph");
  await page.waitForSelector('[data-key="0/levels/a.json"]');
  assert.equal(await page.$$eval('[data-key="0/levels/a.json"]', (els) => els.length), 1);
  assert.equal(await page.$$eval("#graph-canvas .graph-edge", (els) => els.length), 2);
  // The centre and the file sit at the same height: no slot is left for a second copy.
  const y = (key) => page.$eval(`[data-key="${key}"]`, (g) => g.getBoundingClientRect().y);
  assert.equal(await y("0/levels/a.json"), await y("0/models/hero.qmodel"));
  assert.equal(await page.$("#graph-sheet .graph-nothing"), null);
  // Nothing uses the level: opening it says so, and a second click takes the note away.
  await page.click('[data-key="0/levels/a.json"]');
  await page.waitForSelector('[data-key="0/levels/a.json"] .graph-nothing');
  assert.equal(await page.textContent('[data-key="0/levels/a.json"] .graph-nothing'), "Nothing else uses it");
  await page.click('[data-key="0/levels/a.json"]');
  await page.waitForFunction(() => !document.querySelector('[data-key="0/levels/a.json"] .graph-nothing'));
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("the issues button counts the dangling references without asking for the usage report", async () => {
  // The lean form as the program sends it, with its count of dangling references.
  const row = (e) => [e.path, e.id, e.name, e.type, e.hash, e.registered, e.bytes, e.refs.length];
  const rows = (dangling, version) => ({
    value: JSON.stringify({ version, sources: [source("Quarry")], issues: [], revisions: ["r" + version], dangling, parts: [items.map(row)] }),
  });
  const page = await catalogPage({ catalogRows: { sequence: [rows(2, 1), rows(0, 2)] } });
  const button = () => page.textContent("#issues-button");
  assert.equal(await button(), "Issues (0) · Dangling references (2)");
  assert.equal(await page.$eval("#issues-button", (b) => b.classList.contains("has-issues")), true);
  assert.deepEqual(await bodies(page, "usage"), []);
  await page.evaluate(() => window.reloadCatalog());
  await page.waitForFunction(() => document.querySelector("#issues-button").textContent === "Issues (0)");
  assert.equal(await page.$eval("#issues-button", (b) => b.classList.contains("has-issues")), false);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});
