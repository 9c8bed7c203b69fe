import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { launch, openPage, inventory, source, entry, palette } from "./harness.mjs";
import { png } from "./fixtures.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const crate = JSON.stringify({ name: "Crate", parts: [{ shape: "box", position: [0, 0.5, 0], size: [1, 1, 1], color: [200, 40, 40] }] });
const sheet = png(16, 8, (x) => (x < 8 ? [255, 0, 0, 255] : [0, 0, 255, 255]));
const sdoc = { kind: "sprite", name: "Walker", image: "w.png", frame: [8, 8], views: { front: { walk: { frames: [0, 1], fps: 4 } } } };
const editorInitial = { id: "crate", project: "Quarry", downloads: false, models: [["gpt-4.1-mini", "GPT-4.1 mini"]], preferred: "gpt-4.1-mini", sdk: false, palette };

const mesh = JSON.stringify({ vertices: [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], triangles: [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], uvs: [[0, 0], [1, 0], [0, 1], [1, 1]] });
const catalogAnswers = {
  palette: { value: palette }, serverInfo: { value: { label: "ana@quarry", role: "publisher", local: false } },
  catalogRows: { value: inventory({ sources: [source("Quarry")], items: [entry(0, { name: "Crate", refs: [{ file: "data/a.json", field: "Línea 2", label: "Crate", role: "Juego" }] }), entry(1, { name: "Walker", type: "Sprite" })], issues: ["Quarry · models/broken.qmodel"] }) },
  preview: { value: { model: crate } },
};
// A sheet's entry names the control that opens it (`opener`), what shows once it is filled in
// (`shown`) and its overlay (`root`).
const catalog = (extra, sheet) => ({ page: "index.html", ready: ".vrow", answers: { ...catalogAnswers, ...extra }, open: (page) => page.click(".vrow"), ...sheet });
const shared = JSON.stringify({ scope: "team", items: [{ id: "0123456789abcdef0123456789abcdef", name: "Crate", kind: "native", author: "ana", digest: "a".repeat(64), size: 2048, time: 1760000000, mine: true }] });
const graphOf = { node: { key: "0/models/crate.qmodel", index: 0, name: "Crate", path: "models/crate.qmodel", type: "Objeto", source: 0, at: { index: 0 } }, uses: [],
  usedBy: [{ node: { key: "0/data/a.json", index: -1, name: "data/a.json", path: "data/a.json", type: "", source: 0, at: { index: 0, ref: 0 } }, field: "Línea 2", label: "Crate", role: "Juego" }] };
const chooserItem = { index: 1, name: "Barrel", id: "barrel", path: "models/barrel.qmodel", registered: true, project: "Quarry", downloads: false, current: false };
const engineCopy = JSON.stringify({ kind: "native", model: JSON.parse(crate), name: "Crate" });

// Every page, and every sheet a page draws over itself, as a user meets it.
const pages = [
  { name: "sign-in", page: "login.html", ready: "#sign-in", answers: { restore: { value: false } } },
  { name: "catalog", ...catalog() },
  { name: "import sheet", ...catalog({ importModel: { value: { filename: "crate.qmodel", data: Buffer.from(crate).toString("base64") } } },
    { opener: "#import", shown: "#import-save:not([disabled])", root: "#import-sheet" }) },
  { name: "shared copies", ...catalog({ listShared: { value: shared } }, { opener: "#shared", shown: ".shared-item", root: "#shared-sheet" }) },
  { name: "graph sheet", ...catalog({ graph: { value: graphOf } }, { opener: "#act-graph", shown: "#graph-sheet .graph-node", root: "#graph-sheet" }) },
  { name: "engine copy sheet", ...catalog({ teskar: { value: engineCopy } }, { opener: "#act-teskar", shown: "#engine-save:not([disabled])", root: "#engine-sheet" }) },
  { name: "issues sheet", ...catalog({}, { opener: "#issues-button", shown: "#issues-sheet .issue", root: "#issues-sheet" }) },
  { name: "modeler", page: "modeler/index.html", ready: "#apply", handler: "studio", answers: { initial: { value: { ...editorInitial, model: crate } } } },
  { name: "mesh editor", page: "modeler/index.html", ready: "#apply", handler: "studio", answers: { initial: { value: { ...editorInitial, model: mesh, sdk: true } } } },
  { name: "editor shortcuts sheet", page: "modeler/index.html", ready: "#apply", handler: "studio", answers: { initial: { value: { ...editorInitial, model: crate } } },
    opener: "#shortcuts-button", shown: "#shortcuts", root: "#shortcuts" },
  { name: "asset chooser", page: "modeler/index.html", ready: "#apply", handler: "studio",
    answers: { initial: { value: { ...editorInitial, model: crate } }, browse: { value: [chooserItem] }, thumbnail: { value: null }, dismiss: { value: true } },
    opener: "#browse", shown: "#chooser .chooser-item", root: "#chooser" },
  { name: "2D editor", page: "sprite.html", ready: ".frame-grid .frame", handler: "studio",
    answers: { initial: { value: { ...editorInitial, model: JSON.stringify(sdoc), png: sheet.toString("base64"), name: "Walker" } }, spriteList: { value: [] } } },
];

async function opened(p, { keyboard = false } = {}) {
  const page = await openPage(browser, p.page, { handler: p.handler, answers: p.answers });
  await page.waitForSelector(p.ready);
  await p.open?.(page);
  if (p.opener) {
    if (keyboard) {
      await page.focus(p.opener);
      await page.keyboard.press("Enter");
    } else await page.click(p.opener);
    await page.waitForSelector(p.shown);
  }
  return page;
}

async function audit(page) {
  await page.evaluate(axeSource + "\n;0");
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
  });
}

test("an accessibility audit of each page finds no serious or critical violation", async () => {
  const violations = {};
  for (const p of pages) {
    const page = await opened(p);
    const found = await audit(page);
    if (found.length) violations[p.name] = found;
    await page.context().close();
  }
  assert.deepEqual(violations, {});
});

test("every control has an accessible name and the keyboard reaches each one with a visible focus", async () => {
  const problems = {};
  for (const p of pages) {
    const page = await opened(p);
    const unnamed = await page.evaluate(() => [...document.querySelectorAll("button, input, select, textarea, [role=button], [tabindex]")]
      .filter((el) => el.offsetParent !== null)
      .filter((el) => !(el.getAttribute("aria-label") || el.getAttribute("aria-labelledby") || el.getAttribute("title") || el.textContent.trim() ||
        el.closest("label") || (el.id && document.querySelector(`label[for="${el.id}"]`)) || el.getAttribute("placeholder")))
      .map((el) => el.outerHTML.slice(0, 80)));
    if (unnamed.length) problems[`${p.name}: unnamed`] = unnamed;
    // Tab through the page until the focus comes round again: every stop shows an outline or a
    // ring, and every control a user can act on is one of the stops.
    await page.evaluate(() => { window.tabStops = new Set(); });
    const unseen = [];
    for (let i = 0; i < 200; i++) {
      await page.keyboard.press("Tab");
      const stop = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const again = window.tabStops.has(el);
        window.tabStops.add(el);
        const s = getComputedStyle(el);
        const visible = (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none";
        return { again, visible, what: el.id || el.className || el.tagName };
      });
      if (stop?.again) break;
      if (stop && !stop.visible) unseen.push(stop.what);
    }
    const unreached = await page.evaluate(() => [...document.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")]
      .filter((el) => el.offsetParent !== null && !el.disabled && el.tabIndex >= 0 && !el.closest("[inert]") && !window.tabStops.has(el))
      .map((el) => el.id || el.className || el.tagName));
    if (unreached.length) problems[`${p.name}: not reached by Tab`] = unreached;
    if (unseen.length) problems[`${p.name}: no visible focus`] = unseen;
    await page.context().close();
  }
  assert.deepEqual(problems, {});
});

test("a sheet keeps the keyboard while it is open, Escape closes it and the focus goes back", async () => {
  const problems = {};
  for (const p of pages.filter((p) => p.opener)) {
    const page = await opened(p, { keyboard: true });
    const found = [];
    const focus = () => page.evaluate(({ root, opener }) => {
      const el = document.activeElement;
      const box = document.querySelector(root);
      // The toasts a sheet's work raises are part of the round.
      return { inside: !!box && el !== box && (box.contains(el) || !!el.closest("#toasts")), back: el === document.querySelector(opener), round: el === window.firstStop,
        what: el?.id || el?.className || el?.tagName };
    }, { root: p.root, opener: p.opener });
    const start = await focus();
    if (!start.inside) found.push(`opens with the focus on ${start.what}`);
    await page.evaluate(() => { window.firstStop = document.activeElement; });
    // Both ways round: the focus comes back to where it started without ever leaving the sheet.
    for (const key of ["Tab", "Shift+Tab"]) {
      let round = false;
      for (let i = 0; i < 60 && !round; i++) {
        await page.keyboard.press(key);
        const f = await focus();
        if (!f.inside) {
          found.push(`${key} leaves it for ${f.what}`);
          break;
        }
        round = f.round;
      }
      if (!round && !found.length) found.push(`${key} never comes round`);
    }
    const live = await page.evaluate((opener) => !document.querySelector(opener).closest("[inert]"), p.opener);
    if (live) found.push("the page behind stays live");
    await page.keyboard.press("Escape");
    const after = await focus();
    if (await page.$(p.root)) found.push("Escape leaves it open");
    else if (!after.back) found.push(`closing leaves the focus on ${after.what}`);
    if (await page.$("[inert]")) found.push("the page stays inert after it closes");
    if (found.length) problems[p.name] = found;
    await page.context().close();
  }
  assert.deepEqual(problems, {});
});

test("the focus goes back to the opener when the page redrew it while the sheet was open", async () => {
  const p = pages.find((p) => p.name === "engine copy sheet");
  const page = await opened(p, { keyboard: true });
  // A language change draws the details pane again (a rescan that changes nothing keeps it).
  await page.evaluate(() => {
    document.querySelector("#act-teskar").dataset.old = "1";
    window.morvoLanguage = "es";
    window.dispatchEvent(new Event("morvolanguagechange"));
  });
  await page.waitForSelector("#act-teskar:not([data-old])", { state: "attached" });
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.activeElement.id), "act-teskar");
  await page.context().close();
});
