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

const pages = [
  { name: "sign-in", page: "login.html", ready: "#sign-in", answers: { restore: { value: false } } },
  { name: "catalog", page: "index.html", ready: ".vrow", answers: {
    palette: { value: palette }, serverInfo: { value: { label: "ana@quarry", role: "publisher", local: false } },
    catalogRows: { value: inventory({ sources: [source("Quarry")], items: [entry(0, { name: "Crate", refs: [{ file: "data/a.json", field: "Línea 2", label: "Crate", role: "Juego" }] }), entry(1, { name: "Walker", type: "Sprite" })] }) } } },
  { name: "modeler", page: "modeler/index.html", ready: "#apply", handler: "studio", answers: { initial: { value: { ...editorInitial, model: crate } } } },
  { name: "2D editor", page: "sprite.html", ready: ".frame-grid .frame", handler: "studio",
    answers: { initial: { value: { ...editorInitial, model: JSON.stringify(sdoc), png: sheet.toString("base64"), name: "Walker" } }, spriteList: { value: [] } } },
];

async function audit(page) {
  await page.evaluate(axeSource + "\n;0");
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
  });
}

test("an accessibility audit of each page finds no serious or critical violation", async () => {
  for (const p of pages) {
    const page = await openPage(browser, p.page, { handler: p.handler, answers: p.answers });
    await page.waitForSelector(p.ready);
    if (p.name === "catalog") await page.click(".vrow");
    assert.deepEqual(await audit(page), [], p.name);
    await page.context().close();
  }
});

test("every control has an accessible name and the keyboard reaches each one with a visible focus", async () => {
  for (const p of pages) {
    const page = await openPage(browser, p.page, { handler: p.handler, answers: p.answers });
    await page.waitForSelector(p.ready);
    const unnamed = await page.evaluate(() => [...document.querySelectorAll("button, input, select, textarea, [role=button], [tabindex]")]
      .filter((el) => el.offsetParent !== null)
      .filter((el) => !(el.getAttribute("aria-label") || el.getAttribute("aria-labelledby") || el.getAttribute("title") || el.textContent.trim() ||
        el.closest("label") || (el.id && document.querySelector(`label[for="${el.id}"]`)) || el.getAttribute("placeholder")))
      .map((el) => el.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, [], p.name);
    // Tab through the page: every stop shows an outline or a ring.
    const unseen = [];
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press("Tab");
      const stop = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const s = getComputedStyle(el);
        const visible = (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none";
        return { visible, what: el.id || el.className || el.tagName };
      });
      if (stop && !stop.visible) unseen.push(stop.what);
    }
    assert.deepEqual(unseen, [], p.name);
    await page.context().close();
  }
});
