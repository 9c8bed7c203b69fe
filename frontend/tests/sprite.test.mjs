import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, setAnswer, palette, pageErrors } from "./harness.mjs";
import { png, pngSize } from "./fixtures.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Four 8×8 frames side by side: red, green, blue, then transparent.
const sheet = png(32, 8, (x) => [[255, 0, 0, 255], [0, 255, 0, 255], [0, 0, 255, 255], [0, 0, 0, 0]][Math.floor(x / 8)]);
const sdoc = { format: "qsprite/1", kind: "sprite", name: "Walker", image: "sprites/walker.png", frame: [8, 8], height_m: 1.8,
  views: { front: { walk: { frames: [0, 1, 2], fps: 6 } } } };
const imageModels = [["gpt-image-1.5", "GPT Image 1.5"], ["gpt-image-2.5-flare", "GPT Image 2.5 Flare"], ["gpt-4.1-mini", "GPT-4.1 mini"]];
const initial = { model: JSON.stringify(sdoc), png: sheet.toString("base64"), name: "Walker", id: "walker", project: "Quarry", downloads: false,
  models: imageModels, preferred: "gpt-image-1.5", sdk: false, palette };

async function spriteEditor(answers = {}) {
  const page = await openPage(browser, "sprite.html", { handler: "studio", answers: { initial: { value: initial }, spriteList: { value: [] }, ...answers } });
  await page.waitForSelector(".frame-grid .frame");
  return page;
}

const hasEdits = (page) => page.evaluate(() => window.hasEdits());

/** Pixel (x, y) of a PNG given as Base64, read back in the page. */
function pixelOf(page, b64, x, y) {
  return page.evaluate(([src, px, py]) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const c = document.createElement("canvas");
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext("2d");
      ctx.drawImage(img, 0, 0);
      resolve([...ctx.getImageData(px, py, 1, 1).data]);
    };
    img.src = "data:image/png;base64," + src;
  }), [b64, x, y]);
}

test("the shortcut sheet names the keys in one language", async () => {
  for (const [lang, named, other] of [["en", ["Space", "Ctrl+Shift+Z / Ctrl+Y"], /Espacio|Mayús/], ["es", ["Espacio", "Ctrl+Mayús+Z / Ctrl+Y"], /Space|Shift/]]) {
    const page = await openPage(browser, "sprite.html", { handler: "studio", lang, answers: { initial: { value: initial }, spriteList: { value: [] } } });
    await page.waitForSelector(".frame-grid .frame");
    await page.keyboard.press("?");
    const keys = await page.$$eval("#shortcuts kbd", (els) => els.map((e) => e.textContent));
    for (const k of named) assert.ok(keys.includes(k), `${lang}: ${keys.join(" | ")}`);
    assert.ok(keys.every((k) => !other.test(k)), `${lang}: ${keys.join(" | ")}`);
    await page.context().close();
  }
});

async function clickPixel(page, x, y) {
  const r = await page.$eval("#pixel-editor", (el) => { const b = el.getBoundingClientRect(); return [b.x, b.y, b.width / 8]; });
  await page.mouse.click(r[0] + (x + 0.5) * r[2], r[1] + (y + 0.5) * r[2]);
}

test("the sheet is cut into frames by its frame size and its animations are listed", async () => {
  const page = await spriteEditor();
  assert.deepEqual(await bodies(page, "initial"), [{ action: "initial" }]);
  assert.equal(await page.$$eval("#frames .frame", (els) => els.length), 4);
  assert.deepEqual(await page.$$eval("#clip option", (els) => els.map((e) => e.textContent)), ["front · walk (3 · 6 fps)"]);
  assert.equal(await page.inputValue("#sequence-frames"), "0, 1, 2");
  assert.equal(await hasEdits(page), false);
  await page.keyboard.press("?");
  assert.ok((await page.textContent("#shortcuts")).includes("Pencil, eraser, fill, picker"));
  await page.keyboard.press("Escape");
  assert.equal(await page.$("#shortcuts"), null);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("pixel edits with undo and redo; a still copy saves the edited sheet and the model whole", async () => {
  const page = await spriteEditor({ saveSprite: { value: "A1B2C3D4-0000-4000-8000-000000000000/Walker-copy-a1b2c3.qmodel" } });
  await page.$eval("#color", (el) => { el.value = "#ffff00"; el.dispatchEvent(new Event("change")); });
  await clickPixel(page, 1, 2);
  assert.equal(await hasEdits(page), true);
  await page.keyboard.press("Control+z");
  assert.equal(await hasEdits(page), false);
  await page.keyboard.press("Control+Shift+z");
  assert.equal(await hasEdits(page), true);
  // Fill the transparent frame, then pick its colour back.
  await page.click('.frame[data-frame="3"]');
  await page.keyboard.press("g");
  await clickPixel(page, 4, 4);
  await page.click('.frame[data-frame="0"]');
  await page.keyboard.press("i");
  await clickPixel(page, 0, 0);
  assert.equal(await page.inputValue("#color"), "#ff0000");

  await page.click("#save-copy");
  const body = await waitForMessage(page, "saveSprite");
  assert.deepEqual(Object.keys(body).sort(), ["action", "model", "name", "png", "sequence"]);
  assert.equal(body.sequence, false);
  assert.equal(body.name, "Walker");
  assert.deepEqual(body.model, sdoc);
  assert.deepEqual(pngSize(Buffer.from(body.png, "base64")), [32, 8]);
  assert.deepEqual(await pixelOf(page, body.png, 1, 2), [255, 255, 0, 255]);
  assert.deepEqual(await pixelOf(page, body.png, 28, 4), [255, 255, 0, 255]);
  assert.deepEqual(await pixelOf(page, body.png, 0, 0), [255, 0, 0, 255]);
  await page.waitForFunction(() => document.querySelector("#status").textContent.startsWith("Saved to Downloads: A1B2C3D4"));
  assert.equal(await hasEdits(page), false);
  await page.context().close();
});

test("a sequence is saved as a new sheet of the chosen frames, with count and speed", async () => {
  const page = await spriteEditor({ saveSprite: { sequence: [{ value: "X/y.qmodel" }, { error: "Invalid sequence." }] } });
  const cases = [
    { frames: "2, 0", fps: "12", body: { count: 2, fps: 12 }, size: [16, 8], first: [0, 0, 255, 255] },
    { frames: "9", fps: "12", status: "Choose 1 to 256 frames between 0 and 3." },
    { frames: "1", fps: "61", status: "Speed must be 1 to 60 frames per second." },
  ];
  for (const c of cases) {
    await page.fill("#sequence-frames", c.frames);
    await page.fill("#sequence-fps", c.fps);
    const before = (await bodies(page, "saveSprite")).length;
    await page.click("#save-sequence");
    if (c.status) {
      await page.waitForFunction((t) => document.querySelector("#status").textContent === t, c.status);
      assert.equal((await bodies(page, "saveSprite")).length, before);
      continue;
    }
    const body = await waitForMessage(page, "saveSprite", before + 1);
    assert.equal(body.sequence, true);
    assert.equal(body.count, c.body.count);
    assert.equal(body.fps, c.body.fps);
    assert.deepEqual(body.model, sdoc);
    assert.deepEqual(pngSize(Buffer.from(body.png, "base64")), c.size);
    assert.deepEqual(await pixelOf(page, body.png, 0, 0), c.first);
  }
  // The program's refusal is shown as it is.
  await page.fill("#sequence-frames", "0");
  await page.fill("#sequence-fps", "8");
  await page.click("#save-sequence");
  await page.waitForSelector("#status.error-text");
  assert.equal(await page.textContent("#status"), "Invalid sequence.");
  await page.context().close();
});

test("a sequence counts as saved only for the frames it wrote", async () => {
  const steps = [
    { frames: "0, 1", path: "X/a.qmodel", edits: true },
    { frames: "3", path: "X/b.qmodel", edits: false },
  ];
  const page = await spriteEditor({ saveSprite: { sequence: steps.map((s) => ({ value: s.path })) } });
  await page.click('.frame[data-frame="3"]');
  await clickPixel(page, 4, 4);
  for (const s of steps) {
    await page.fill("#sequence-frames", s.frames);
    await page.click("#save-sequence");
    await page.waitForFunction((p) => document.querySelector("#status").textContent === `Saved to Downloads: ${p}`, s.path);
    assert.equal(await hasEdits(page), s.edits, s.frames);
  }
  await page.context().close();
});

test("frames of another catalog sprite can be copied into the selected frame", async () => {
  const other = png(16, 8, (x) => (x < 8 ? [10, 20, 30, 255] : [200, 100, 50, 255]));
  const page = await spriteEditor({
    spriteList: { value: [{ index: 4, label: "Runner · Quarry" }, { index: 7, label: "Bat · Downloads" }] },
    spriteSource: { sequence: [{ error: "Sprite unavailable." }, { value: { kind: "sprite", name: "Bat", model: { kind: "sprite", frame: [8, 8], image: "sheet.png" }, png: other.toString("base64") } }] },
  });
  await page.click("#tab-library");
  await page.waitForSelector('#sprite-list option[value="7"]', { state: "attached" });
  await page.selectOption("#sprite-list", "7");
  await page.click("#sprite-load");
  await page.waitForSelector("#library-error:not(:empty)");
  assert.equal(await page.textContent("#library-error"), "Sprite unavailable.");
  await page.click("#sprite-load");
  await page.waitForSelector('#library-frames .frame[data-frame="1"]');
  await page.click('#library-frames .frame[data-frame="1"]');
  assert.equal(await hasEdits(page), true);
  await setAnswer(page, "saveSprite", { value: "X/y.qmodel" });
  await page.click("#save-copy");
  const body = await waitForMessage(page, "saveSprite");
  assert.deepEqual(await pixelOf(page, body.png, 3, 3), [200, 100, 50, 255]);
  assert.deepEqual(await bodies(page, "spriteSource"), [{ action: "spriteSource", index: 7 }, { action: "spriteSource", index: 7 }]);
  await page.context().close();
});

test("AI frame edit sends the selected frame as a PNG and shows the result to accept or discard", async () => {
  const edited = "data:image/png;base64," + png(16, 16, () => [0, 128, 255, 255]).toString("base64");
  const page = await spriteEditor({
    propose: { sequence: [{ error: "Could not edit the image. Check your balance and whether the model supports transparent PNG edits." }, { value: edited }, { value: edited }] },
  });
  await page.click('.frame[data-frame="1"]');
  await page.click("#tab-ai");
  await page.fill("#ai-prompt", "Add a hat");
  await page.click("#ai-send");
  await page.waitForSelector("#ai-status.error-text");
  assert.equal(await page.textContent("#ai-status"), "Could not edit the image. Check your balance and whether the model supports transparent PNG edits.");
  const body = (await bodies(page, "propose"))[0];
  assert.equal(body.model, "gpt-image-1.5");
  assert.ok(body.text.startsWith("Add a hat\n"));
  const frame = body.sketch.slice("data:image/png;base64,".length);
  assert.deepEqual(pngSize(Buffer.from(frame, "base64")), [8, 8]);
  assert.deepEqual(await pixelOf(page, frame, 4, 4), [0, 255, 0, 255]);

  await page.click("#ai-send");
  await page.waitForSelector("#proposal-discard");
  await page.click("#proposal-discard");
  assert.equal(await hasEdits(page), false);
  await page.click("#ai-send");
  await page.waitForSelector("#proposal-accept");
  await page.click("#proposal-accept");
  assert.equal(await hasEdits(page), true);
  await setAnswer(page, "saveSprite", { value: "X/y.qmodel" });
  await page.click("#save-copy");
  const saved = await waitForMessage(page, "saveSprite");
  assert.deepEqual(await pixelOf(page, saved.png, 12, 4), [0, 128, 255, 255]);
  assert.deepEqual(await pixelOf(page, saved.png, 0, 0), [255, 0, 0, 255]);
  await page.context().close();
});

test("a text model's proposal is merged into the animation document; the sheet, the frame size and invalid clips are left out with the reason", async () => {
  const proposal = { ...sdoc, frame: [4, 4], image: "elsewhere.png", views: { front: { idle: { frames: [3, 2], fps: 4 }, fast: { frames: [1, 9], fps: 90 } } } };
  const page = await spriteEditor({ propose: { sequence: [{ value: JSON.stringify(proposal) }, { value: JSON.stringify({ name: "Runner" }) }] }, model: { value: true }, saveSprite: { value: "X/y.qmodel" } });
  await page.click("#tab-ai");
  await page.selectOption("#ai-model", "gpt-4.1-mini");
  await page.fill("#ai-prompt", "Slower idle");
  await page.click("#ai-send");
  await page.waitForSelector("#proposal-accept");
  assert.deepEqual(await page.$$eval("#proposal-ignored li", (els) => els.map((e) => e.textContent)), [
    "“image” belongs to the sheet and stays as it is.",
    "“frame” belongs to the sheet and stays as it is.",
    "front · fast: the frames must be 1 to 256 whole numbers between 0 and 3.",
  ]);
  await page.click("#proposal-accept");
  assert.equal(await hasEdits(page), true);
  await page.click("#tab-animation");
  assert.deepEqual(await page.$$eval("#clip option", (els) => els.map((e) => e.textContent)), ["front · walk (3 · 6 fps)", "front · idle (2 · 4 fps)"]);
  await page.keyboard.press("Control+z");
  assert.equal(await hasEdits(page), false);
  await page.keyboard.press("Control+Shift+z");
  const merged = { ...sdoc, views: { front: { walk: sdoc.views.front.walk, idle: { frames: [3, 2], fps: 4 } } } };
  await page.click("#save-copy");
  assert.deepEqual((await waitForMessage(page, "saveSprite")).model, merged);
  // A proposal that only renames keeps every clip.
  await page.click("#tab-ai");
  await page.click("#ai-send");
  await page.waitForSelector("#proposal-accept");
  assert.equal(await page.$("#proposal-ignored"), null);
  await page.click("#proposal-accept");
  await page.click("#save-copy");
  assert.deepEqual((await waitForMessage(page, "saveSprite", 2)).model, { ...merged, name: "Runner" });
  assert.deepEqual((await bodies(page, "propose"))[0].model, "gpt-4.1-mini");
  assert.ok((await bodies(page, "propose"))[0].sketch.startsWith("data:image/png;base64,"));
  await page.context().close();
});

test("picking a swatch and drawing with it leaves every swatch where it was; a new colour joins at the end", async () => {
  const page = await spriteEditor();
  const order = () => page.$$eval("#swatches .swatch-button", (els) => els.map((e) => e.dataset.color));
  const before = await order();
  await page.click('#swatches .swatch-button[data-color="#22b14c"]');
  await clickPixel(page, 1, 1);
  assert.deepEqual(await order(), before);
  await page.$eval("#color", (el) => { el.value = "#123456"; el.dispatchEvent(new Event("change")); });
  await clickPixel(page, 2, 2);
  assert.deepEqual(await order(), [...before, "#123456"]);
  await page.context().close();
});

test("a text proposal that echoes the document changes nothing; its names are checked and a new name is shown before accepting", async () => {
  const own = { ...sdoc, id: "walker", mirror: false };
  const rows = [
    { proposal: { ...own, name: "Runner" }, left: [], changes: ["Name: Walker → Runner"] },
    { proposal: { ...own, mirror: true }, left: ["“mirror” stays as it is."], changes: [] },
    { proposal: { name: "R".repeat(300000) + "\u202e" }, left: ["Name: the name must have 1 to 80 characters; the current one is kept."], changes: [] },
    { proposal: { name: "Run\u202ener" }, left: ["Name: the name cannot hold control or text-direction characters; the current one is kept."], changes: [] },
    {
      proposal: { views: { front: { "ru\u202en": { frames: [0], fps: 2 } } } },
      left: ["front · a new animation: the animation's name cannot hold control or text-direction characters."],
      changes: [],
    },
    { proposal: { views: { ["si\u0000de"]: { idle: [0] } } }, left: ["A new view: the view's name cannot hold control or text-direction characters."], changes: [] },
    { proposal: { "\u202eevil": 1 }, left: ["A proposed member is not part of the animation document."], changes: [] },
  ];
  const page = await openPage(browser, "sprite.html", {
    handler: "studio",
    answers: {
      initial: { value: { ...initial, model: JSON.stringify(own) } },
      spriteList: { value: [] },
      propose: { sequence: rows.map((r) => ({ value: JSON.stringify(r.proposal) })) },
      model: { value: true },
    },
  });
  await page.waitForSelector(".frame-grid .frame");
  await page.click("#tab-ai");
  await page.selectOption("#ai-model", "gpt-4.1-mini");
  await page.fill("#ai-prompt", "Rename");
  const items = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
  for (const [i, row] of rows.entries()) {
    await page.click("#ai-send");
    await page.waitForSelector("#proposal-accept");
    assert.deepEqual(await items("#proposal-ignored li"), row.left, `row ${i}`);
    assert.deepEqual(await items("#proposal-changes li"), row.changes, `row ${i}`);
    await page.click("#proposal-discard");
    await page.waitForSelector("#proposal-accept", { state: "detached" });
  }
  assert.equal(await hasEdits(page), false);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("another program's change: the page says so, copies still save, and Reload takes the new sheet", async () => {
  const newer = png(16, 8, () => [9, 9, 9, 255]);
  const page = await spriteEditor({
    reload: { value: { ...initial, png: newer.toString("base64") } },
    saveSprite: { value: "X/y.qmodel" },
  });
  await clickPixel(page, 1, 1);
  await page.evaluate(() => window.fileChanged());
  assert.equal(
    await page.textContent("#outside-change p"),
    "Another program changed this file on disk. Your edits are still here: save a copy to Downloads to keep them.",
  );
  await page.click("#save-copy");
  await waitForMessage(page, "saveSprite");
  await clickPixel(page, 2, 2);
  await page.click("#outside-reload");
  await page.waitForSelector("#outside-change", { state: "hidden" });
  assert.deepEqual((await bodies(page, "reload"))[0], { action: "reload", edits: true });
  assert.equal(await page.$$eval("#frames .frame", (els) => els.length), 2);
  assert.equal(await hasEdits(page), false);
  assert.equal(await page.isDisabled("#undo"), true);
  // The close prompt's save is a copy in Downloads.
  assert.equal(await page.evaluate(() => window.saveBeforeClose("copy")), true);
  await waitForMessage(page, "saveSprite", 2);
  assert.deepEqual(pngSize(Buffer.from((await bodies(page, "saveSprite"))[1].png, "base64")), [16, 8]);
  assert.equal(await page.evaluate(() => window.saveBeforeClose("apply")), false);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("keyboard: Tab reaches the custom colour; Space on a focused button presses it instead of playing", async () => {
  const page = await spriteEditor();
  let reached = null;
  for (let i = 0; i < 60 && !reached; i++) {
    await page.keyboard.press("Tab");
    reached = await page.evaluate(() => (document.activeElement?.getAttribute("aria-label") === "Custom drawing color" ? document.activeElement.tagName : null));
  }
  assert.equal(reached, "BUTTON");
  await page.evaluate(() => document.querySelector("#color").addEventListener("click", (e) => { e.preventDefault(); window.__opened = true; }));
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => window.__opened), true);

  assert.equal(await page.textContent("#play"), "Pause");
  await page.focus("#grid");
  await page.keyboard.press("Space");
  assert.equal(await page.getAttribute("#grid", "aria-pressed"), "false");
  assert.equal(await page.textContent("#play"), "Pause");
  // Elsewhere Space still plays and pauses.
  await page.click("#pixel-editor");
  await page.keyboard.press("Space");
  assert.equal(await page.textContent("#play"), "Play");
  await page.context().close();
});

test("frames of another sprite are pasted pixel for pixel, centred or at the corner", async () => {
  // A 4×4 frame: a red pixel at its top-left corner, the rest green.
  const other = png(4, 4, (x, y) => (x === 0 && y === 0 ? [255, 0, 0, 255] : [0, 255, 0, 255]));
  const page = await spriteEditor({
    spriteList: { value: [{ index: 4, label: "Tiny · Quarry" }] },
    spriteSource: { value: { kind: "sprite", name: "Tiny", model: { kind: "sprite", frame: [4, 4], image: "t.png" }, png: other.toString("base64") } },
    saveSprite: { value: "X/y.qmodel" },
  });
  await page.click('.frame[data-frame="3"]'); // the transparent frame
  await page.click("#tab-library");
  await page.waitForSelector('#sprite-list option[value="4"]', { state: "attached" });
  await page.click("#sprite-load");
  await page.waitForSelector('#library-frames .frame[data-frame="0"]');
  await page.click('#library-frames .frame[data-frame="0"]');
  await page.click("#save-copy");
  let body = await waitForMessage(page, "saveSprite").then(() => bodies(page, "saveSprite")).then((b) => b[0]);
  const at = (b, x, y) => pixelOf(page, b.png, 24 + x, y);
  assert.deepEqual(await at(body, 2, 2), [255, 0, 0, 255]); // centred: the 4×4 frame starts at (2, 2)
  assert.deepEqual(await at(body, 3, 3), [0, 255, 0, 255]);
  assert.deepEqual(await at(body, 0, 0), [0, 0, 0, 0]);
  assert.deepEqual(await at(body, 6, 6), [0, 0, 0, 0]);

  await page.keyboard.press("Control+z");
  await page.selectOption("#paste-at", "origin");
  await page.click('#library-frames .frame[data-frame="0"]');
  await page.click("#save-copy");
  await waitForMessage(page, "saveSprite", 2);
  body = (await bodies(page, "saveSprite"))[1];
  assert.deepEqual(await at(body, 0, 0), [255, 0, 0, 255]);
  assert.deepEqual(await at(body, 3, 3), [0, 255, 0, 255]);
  assert.deepEqual(await at(body, 4, 4), [0, 0, 0, 0]);
  await page.context().close();
});
