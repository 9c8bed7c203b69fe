import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, release, palette, pageErrors } from "./harness.mjs";
import { png } from "./fixtures.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const crate = JSON.stringify({ name: "Crate", parts: [{ id: "base", shape: "box", position: [0, 0.5, 0], size: [1, 1, 1] }] });
const sheet = png(16, 8, () => [255, 0, 0, 255]);
const sprite = JSON.stringify({ format: "qsprite/1", kind: "sprite", name: "Walker", image: "walker.png", frame: [8, 8], views: { front: { idle: { frames: [0, 1], fps: 4 } } } });
const common = { id: "crate", project: "Quarry", downloads: false, models: [["gpt-4.1-mini", "GPT-4.1 mini"]], preferred: "gpt-4.1-mini", sdk: false, palette };
const editors = [
  { page: "modeler/index.html", script: "**/assets/modeler.js", es: "Abriendo el modelo…", en: "Opening the model…",
    initial: { model: crate, members: {}, ...common }, ready: "#apply", answers: {} },
  { page: "sprite.html", script: "**/assets/sprite.js", es: "Abriendo el sprite…", en: "Opening the sprite…",
    initial: { model: sprite, png: sheet.toString("base64"), name: "Walker", ...common }, ready: ".frame-grid .frame", answers: { spriteList: { value: [] } } },
];

/** What the opening state shows: its visible text, whether its progress turns, and how much of the window it covers. */
const opening = (page) => page.evaluate(() => {
  const box = document.getElementById("opening");
  if (!box) return null;
  const r = box.getBoundingClientRect();
  const spinner = box.querySelector(".spinner");
  return {
    text: box.innerText.trim(),
    role: box.getAttribute("role"),
    progress: !!spinner && getComputedStyle(spinner).animationName === "spin" && spinner.getBoundingClientRect().width > 0,
    covers: r.width === innerWidth && r.height === innerHeight,
    background: getComputedStyle(box).backgroundColor === getComputedStyle(document.body).backgroundColor,
  };
});

test("the editors' own HTML shows the opening state, in the window's language, before their script has run", async () => {
  for (const e of editors) {
    for (const lang of ["es", "en"]) {
      const page = await openPage(browser, e.page, { handler: "studio", lang, blocked: [e.script] });
      assert.deepEqual(await opening(page), { text: e[lang], role: "status", progress: true, covers: true, background: true }, `${e.page} ${lang}`);
      await page.context().close();
    }
  }
});

test("the opening state stays while the document is on its way, then gives way to the interface", async () => {
  for (const e of editors) {
    const page = await openPage(browser, e.page, { handler: "studio", lang: "es", answers: { initial: { hold: true }, ...e.answers } });
    await page.waitForFunction(() => window.__bridge.pending.length === 1);
    assert.deepEqual(await opening(page), { text: e.es, role: "status", progress: true, covers: true, background: true }, e.page);
    assert.equal(await release(page, "initial", { value: e.initial }), true);
    await page.waitForSelector(e.ready);
    await page.waitForFunction(() => !document.getElementById("opening"));
    assert.equal(await page.isVisible(e.ready), true, e.page);
    assert.deepEqual(await pageErrors(page), []);
    await page.context().close();
  }
});

test("an editor that cannot open replaces its opening state with the reason", async () => {
  const reasons = [
    // The program's refusal, as its bridge says it.
    [{ error: "The file changed on disk since the catalog read it." }, "The file changed on disk since the catalog read it."],
    // A reload, which gets no document.
    [{ value: null }, /already loaded/],
  ];
  for (const e of editors) {
    for (const [answer, reason] of reasons) {
      const page = await openPage(browser, e.page, { handler: "studio", answers: { initial: answer, ...e.answers } });
      await page.waitForSelector("#opening.failed");
      const shown = await opening(page);
      if (typeof reason === "string") assert.equal(shown.text, reason, e.page);
      else assert.match(shown.text, reason, e.page);
      assert.equal(shown.role, "alert");
      assert.equal(shown.progress, false, `${e.page}: nothing turns once it has failed`);
      await page.context().close();
    }
  }
});
