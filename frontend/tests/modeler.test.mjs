import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, release, palette, pageErrors } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const presets = [["gpt-4.1-mini", "GPT-4.1 mini"], ["claude-sonnet-4-6", "Claude Sonnet 4.6"]];
const crate = {
  name: "Crate", id: "crate", meta: { author: "ana" },
  parts: [
    { id: "base", shape: "box", position: [0, 0.5, 0], size: [1, 1, 1], material: "wood", tint: "x" },
    { id: "ball", shape: "sphere", position: [0, 1.5, 0], size: [0.8, 0.8, 0.8], color: [200, 40, 40] },
  ],
};
const crateText = JSON.stringify(crate, null, 2) + "\n";
const figure = { kind: "figure", name: "Hero", base: "body", pieces: ["hat", { piece: "belt", colors: { leather: [90, 60, 30] } }], colors: { skin: [230, 190, 160], leather: [1, 1, 1] } };
const members = {
  body: JSON.stringify({ parts: [{ shape: "box", tint: "skin", position: [0, 1, 0], size: [1, 2, 0.5] }, { shape: "sphere", tint: "skin", position: [0, 2.4, 0], size: [0.7, 0.7, 0.7] }] }),
  hat: JSON.stringify({ parts: [{ shape: "cone", color: [20, 20, 20], position: [0, 3, 0], size: [0.8, 0.6, 0.8] }] }),
  belt: JSON.stringify({ parts: [{ shape: "cylinder", tint: "leather", position: [0, 1, 0], size: [1.1, 0.2, 0.6] }] }),
};
const mesh = { vertices: [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], triangles: [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], uvs: [[0, 0], [1, 0], [0, 1], [1, 1]] };

function initialOf(model, extra = {}) {
  return { model, members: {}, id: "crate", project: "Quarry", downloads: false, models: presets, preferred: "gpt-4.1-mini", sdk: false, palette, ...extra };
}

async function modeler(initial, answers = {}) {
  const page = await openPage(browser, "modeler/index.html", { handler: "studio", answers: { initial: { value: initial }, ...answers } });
  await page.waitForSelector("#apply");
  return page;
}

const hasEdits = (page) => page.evaluate(() => window.hasEdits());
const lastModel = async (page, action = "apply") => JSON.parse((await bodies(page, action)).at(-1).model);

test("initial document: asked once; figures are assembled from their members, meshes show vertex tools", async () => {
  const page = await modeler(initialOf(JSON.stringify(figure), { members, id: "hero" }));
  assert.deepEqual(await bodies(page), [{ action: "initial" }]);
  assert.equal(await page.getAttribute("#viewport", "data-meshes"), "4");
  assert.deepEqual(await page.$$eval(".member", (els) => els.map((e) => e.textContent)), ["body", "hat", "belt"]);
  assert.equal(await page.isVisible("#download-zip"), true);
  assert.equal(await hasEdits(page), false);
  // A figure without parts of its own cannot be written back; the page says why and sends nothing.
  await page.fill("#model-name", "Hero II");
  await page.press("#model-name", "Tab");
  assert.equal(await hasEdits(page), true);
  await page.click("#apply");
  assert.equal(await page.textContent("#status"), "This model has no parts of its own and cannot be written back: edit each piece in its own editor.");
  assert.deepEqual(await bodies(page, "apply"), []);
  await page.context().close();

  const m = await modeler(initialOf(JSON.stringify(mesh), { sdk: true, id: "rock" }));
  assert.match(await m.textContent("#outline"), /4 vertices · 4 triangles/);
  assert.equal(await m.isVisible("#select-all"), true);
  await m.context().close();

  // A reload gets no document: the page says what to do instead of drawing nothing.
  const again = await openPage(browser, "modeler/index.html", { handler: "studio", answers: { initial: { value: undefined } } });
  await again.waitForFunction(() => document.querySelector("#status").textContent.length > 0);
  assert.match(await again.textContent("#status"), /already loaded its document/);
  assert.equal(await again.evaluate(() => window.hasEdits()), false);
  await again.context().close();
});

test("editor texts keep the language the window was opened with", async () => {
  const page = await openPage(browser, "modeler/index.html", { handler: "studio", lang: "es", answers: { initial: { value: initialOf(crateText) } } });
  await page.waitForSelector("#apply");
  assert.equal(await page.textContent("#apply"), "Aplicar al original");
  await page.evaluate(() => { window.morvoLanguage = "en"; window.dispatchEvent(new Event("morvolanguagechange")); });
  await page.click('.part[data-part="0"]');
  assert.equal(await page.textContent("#apply"), "Aplicar al original");
  assert.equal(await page.textContent("#tab-properties"), "Propiedades");
  await page.context().close();
});

test("editing a part makes hasEdits true; apply sends the edited document and keeps everything else", async () => {
  const page = await modeler(initialOf(crateText), { apply: { sequence: [{ value: false }, { error: "The model was not saved. Check whether the file changed on disk and whether you have permission to edit it." }, { value: true }] } });
  await page.click('.part[data-part="1"]');
  await page.$eval("#part-color", (el) => { el.value = "#102030"; el.dispatchEvent(new Event("change")); });
  await page.fill('#inspector .field:has-text("Position") input[data-axis="y"]', "2.25");
  await page.press('#inspector .field:has-text("Position") input[data-axis="y"]', "Enter");
  await page.click("body", { position: { x: 5, y: 850 } });
  await page.waitForFunction(() => window.hasEdits() === true);
  await page.fill("#model-name", "Crate v2");
  await page.press("#model-name", "Tab");
  assert.equal(await hasEdits(page), true);

  const expected = structuredClone(crate);
  expected.name = "Crate v2";
  expected.parts[1].color = [16, 32, 48];
  expected.parts[1].position = [0, 2.25, 0];
  for (let i = 1; i <= 3; i++) {
    await page.click("#apply");
    await waitForMessage(page, "apply", i);
  }
  const body = (await bodies(page, "apply")).at(-1);
  assert.equal(body.model, JSON.stringify(expected, null, 2) + "\n", "same document and formatting, edits only");
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Changes applied to the original.");
  assert.equal(await hasEdits(page), false);
  // Undo goes back past what was applied; redo returns to it.
  await page.click("#undo");
  assert.equal(await hasEdits(page), true);
  await page.click("#redo");
  assert.equal(await hasEdits(page), false);
  await page.context().close();
});

test("apply replies: false keeps the edits, an error text is shown as given", async () => {
  const page = await modeler(initialOf(crateText), { apply: { sequence: [{ value: false }, { error: "The model was not saved. Check whether the file changed on disk and whether you have permission to edit it." }] } });
  await page.fill("#model-name", "Renamed");
  await page.press("#model-name", "Tab");
  await page.click("#apply");
  await waitForMessage(page, "apply");
  assert.equal(await hasEdits(page), true);
  await page.click("#apply");
  await page.waitForSelector("#status.error-text");
  assert.equal(await page.textContent("#status"), "The model was not saved. Check whether the file changed on disk and whether you have permission to edit it.");
  assert.equal(await hasEdits(page), true);
  await page.context().close();
});

test("undo and redo of part edits, by button and keyboard", async () => {
  const page = await modeler(initialOf(crateText));
  await page.click('.part[data-part="0"]');
  await page.selectOption("#part-material", "steel");
  await page.selectOption("#part-material", "");
  assert.equal(await hasEdits(page), true);
  await page.click("#undo");
  assert.equal(await page.inputValue("#part-material"), "steel");
  await page.keyboard.press("Control+z");
  assert.equal(await page.inputValue("#part-material"), "wood");
  assert.equal(await hasEdits(page), false);
  await page.keyboard.press("Control+Shift+z");
  assert.equal(await page.inputValue("#part-material"), "steel");
  assert.equal(await hasEdits(page), true);
  await page.context().close();
});

test("the modeler's shortcut sheet names the keys in one language", async () => {
  for (const [lang, named, other] of [["en", "Shift+click", /Mayús/], ["es", "Mayús+clic", /Shift/]]) {
    const page = await openPage(browser, "modeler/index.html", { handler: "studio", lang, answers: { initial: { value: initialOf(crateText) } } });
    await page.waitForSelector("#apply");
    await page.click("#shortcuts-button");
    const keys = await page.$$eval("#shortcuts kbd", (els) => els.map((e) => e.textContent));
    assert.ok(keys.includes(named), `${lang}: ${keys.join(" | ")}`);
    assert.ok(keys.every((k) => !other.test(k)), `${lang}: ${keys.join(" | ")}`);
    await page.context().close();
  }
});

test("while the shortcuts sheet is open the editor's own keys wait", async () => {
  const page = await modeler(initialOf(crateText));
  await page.click('.part[data-part="0"]');
  await page.selectOption("#part-material", "steel");
  await page.click("#shortcuts-button");
  await page.keyboard.press("Control+z");
  await page.keyboard.press("Escape");
  assert.equal(await page.$("#shortcuts"), null);
  // Neither undone nor deselected by the keys the sheet had.
  assert.equal(await page.inputValue("#part-material"), "steel");
  await page.context().close();
});

test("the JSON view only accepts changes this asset allows", async () => {
  const page = await modeler(initialOf(crateText));
  await page.click("#tab-json");
  const cases = [
    { change: (d) => { d.parts[0].shape = "cone"; }, error: "Part 1 changes something that cannot be edited (shape, id or other data)." },
    { change: (d) => { d.parts.pop(); }, error: "The model must keep its parts, in the same order." },
    { change: (d) => { d.meta.author = "luis"; }, error: "Outside the parts only the name can change." },
  ];
  for (const c of cases) {
    const d = structuredClone(crate);
    c.change(d);
    await page.fill("#json-text", JSON.stringify(d));
    await page.click("#json-use");
    assert.equal(await page.textContent("#json-error"), c.error);
  }
  await page.fill("#json-text", "{ nope");
  await page.click("#json-use");
  assert.match(await page.textContent("#json-error"), /^Invalid JSON: /);
  assert.equal(await hasEdits(page), false);
  const ok = structuredClone(crate);
  ok.parts[0].size = [2, 1, 1];
  await page.fill("#json-text", JSON.stringify(ok));
  await page.click("#json-use");
  assert.equal(await hasEdits(page), true);
  await page.context().close();
});

test("a model without parts of its own follows the program's rules for model files: nothing is sent that it refuses", async () => {
  const lamp = { name: "Lamp", id: "lamp", glow: 1 };
  const page = await modeler(initialOf(JSON.stringify(lamp), { id: "lamp" }), {
    propose: { value: JSON.stringify({ name: "Lamp II", glow: 9, parts: [{ shape: "box", position: [0, 0, 0], size: [1, 1, 1] }] }) },
  });
  const refusal = "This model has no parts and cannot be written back.";
  await page.fill("#model-name", "Lamp 2");
  await page.press("#model-name", "Tab");
  assert.equal(await hasEdits(page), true);
  await page.click("#apply");
  assert.equal(await page.textContent("#status"), refusal);
  await page.click("#tab-json");
  await page.fill("#json-text", JSON.stringify({ ...lamp, parts: [{ shape: "box", position: [0, 0, 0], size: [1, 1, 1] }] }));
  await page.click("#json-use");
  assert.equal(await page.textContent("#json-error"), refusal);
  // A proposal keeps only what such a file could take (its name); the rest is left out.
  await page.click("#tab-ai");
  await page.fill("#ai-prompt", "Brighter");
  await page.click("#ai-send");
  await page.waitForSelector("#proposal-accept");
  assert.equal(await page.isVisible("#proposal-ignored"), true);
  await page.click("#proposal-accept");
  await page.click("#tab-json");
  assert.deepEqual(JSON.parse(await page.inputValue("#json-text")), { ...lamp, name: "Lamp II" });
  assert.deepEqual(await bodies(page, "apply"), []);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("SDK meshes: a selection of vertices is moved, scaled and rotated; triangles never change", async () => {
  const page = await modeler(initialOf(JSON.stringify(mesh), { sdk: true }), { apply: { value: true } });
  await page.click("#select-all");
  assert.equal(await page.textContent("#vertex-count"), "4 of 4 vertices selected");
  await page.fill('#inspector .field:has-text("Move") input[data-axis="x"]', "2");
  await page.press('#inspector .field:has-text("Move") input[data-axis="x"]', "Tab");
  await page.click("#apply-move");
  await page.fill("#scale-factor", "2");
  await page.click("#apply-scale");
  assert.equal(await hasEdits(page), true);
  await page.click("#apply");
  const sent = await lastModel(page);
  assert.deepEqual(sent.triangles, mesh.triangles);
  assert.deepEqual(sent.uvs, mesh.uvs);
  // Moved by +2 in x, then doubled about the centre (2.25, 0.25, 0.25).
  assert.deepEqual(sent.vertices, [[1.75, -0.25, -0.25], [3.75, -0.25, -0.25], [1.75, 1.75, -0.25], [1.75, -0.25, 1.75]]);
  await page.context().close();
});

test("export: the document as its own file, a figure with its parts as a zip", async () => {
  const page = await modeler(initialOf(crateText), { download: { sequence: [{ value: "Crate.qmodel" }, { value: false }, { error: "Choose another name or use Apply to original." }] } });
  await page.click("#download");
  const body = await waitForMessage(page, "download");
  assert.equal(body.name, "Crate.qmodel");
  assert.equal(Buffer.from(body.data, "base64").toString(), crateText);
  await page.click("#download");
  await page.click("#download");
  await page.waitForSelector("#status.error-text");
  assert.equal(await page.textContent("#status"), "Choose another name or use Apply to original.");
  await page.context().close();

  const fig = await modeler(initialOf(JSON.stringify(figure), { members, id: "hero" }), { download: { value: "hero.zip" } });
  await fig.click("#download-zip");
  const z = await waitForMessage(fig, "download");
  assert.equal(z.name, "Hero.zip");
  const bytes = Buffer.from(z.data, "base64");
  assert.equal(bytes.subarray(0, 2).toString(), "PK");
  for (const name of ["Hero.qmodel", "parts/body.qmodel", "parts/hat.qmodel", "parts/belt.qmodel"]) assert.ok(bytes.includes(Buffer.from(name)), name);
  assert.ok(bytes.includes(Buffer.from(members.hat)));
  await fig.context().close();
});

test("asset chooser: browse, thumbnails, choose, errors and dismiss", async () => {
  const items = [
    { index: 0, name: "Crate", id: "crate", path: "models/crate.qmodel", registered: true, project: "Quarry", downloads: false, current: true },
    { index: 2, name: "Rock <i>", id: "rock", path: "props/rock.json", registered: false, project: "Descargas", downloads: true, current: false },
  ];
  const page = await modeler(initialOf(crateText), {
    browse: { sequence: [{ error: "Refresh the catalog." }, { value: items }] },
    thumbnail: { value: { model: JSON.stringify(mesh), id: "rock", sdk: true } },
    choose: { sequence: [{ error: "This model is no longer in the catalog." }, { value: true }] },
    dismiss: { value: true },
  });
  await page.click("#browse");
  await page.waitForSelector("#status.error-text");
  assert.equal(await page.textContent("#status"), "Refresh the catalog.");
  await page.click("#browse");
  await page.waitForSelector(".chooser-item");
  assert.deepEqual(await page.$$eval(".chooser-item .name", (els) => els.map((e) => e.textContent)), ["Crate", "Rock <i>"]);
  assert.equal(await page.$$eval(".chooser-item.current", (els) => els.length), 1);
  await waitForMessage(page, "thumbnail", 2);
  await page.click('.chooser-item[data-index="2"] .chooser-open');
  await page.waitForSelector("#chooser-error:not(:empty)");
  assert.equal(await page.textContent("#chooser-error"), "This model is no longer in the catalog.");
  await page.click('.chooser-item[data-index="2"] .chooser-open');
  await waitForMessage(page, "dismiss");
  assert.equal(await page.$("#chooser"), null);
  const sent = (await bodies(page)).filter((b) => ["browse", "choose", "dismiss"].includes(b.action));
  assert.deepEqual(sent, [{ action: "browse" }, { action: "browse" }, { action: "choose", index: 2 }, { action: "choose", index: 2 }, { action: "dismiss" }]);
  assert.deepEqual((await bodies(page, "thumbnail")).map((b) => b.index).sort(), [0, 2]);
  await page.context().close();
});

test("AI proposals: models, keys, prompt with sketch, cancel, errors, and the proposal shown to accept or discard", async () => {
  const proposal = structuredClone(crate);
  proposal.parts[0].color = [1, 2, 3];
  proposal.parts[1].shape = "cone"; // not allowed: left out
  const page = await modeler(initialOf(crateText), {
    models: { value: ["gpt-5.5", "gpt-4.1"] },
    model: { sequence: [{ value: true }, { error: "Enter a valid model ID starting with claude- or gpt-." }] },
    credentials: { value: true },
    propose: { sequence: [{ error: "Set your Anthropic key in AI keys and try again." }, { hold: true }, { value: JSON.stringify(proposal) }] },
    cancel: { value: true },
  });
  await page.click("#tab-ai");
  await page.click("#ai-list-gpt");
  await page.waitForSelector('#ai-model option[value="gpt-5.5"]', { state: "attached" });
  await page.selectOption("#ai-model", "claude-sonnet-4-6");
  await page.fill("#ai-model-id", "mistral-large");
  await page.press("#ai-model-id", "Tab");
  await page.waitForSelector("#ai-status.error-text");
  assert.equal(await page.textContent("#ai-status"), "Enter a valid model ID starting with claude- or gpt-.");
  await page.fill("#ai-model-id", "");
  await page.click("#ai-key-claude");
  await page.fill("#ai-prompt", "Make the base darker");
  await page.click("#ai-send");
  await page.waitForFunction(() => document.querySelector("#ai-status").textContent === "Set your Anthropic key in AI keys and try again.");

  // Drawing on the sketch pad attaches it.
  const box = await page.$eval("#sketch", (el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width]; });
  await page.mouse.move(box[0] + 20, box[1] + 20);
  await page.mouse.down();
  await page.mouse.move(box[0] + 120, box[1] + 90, { steps: 5 });
  await page.mouse.up();
  await page.click("#ai-send");
  await waitForMessage(page, "propose", 2);
  await page.click("#ai-cancel");
  await waitForMessage(page, "cancel");
  await release(page, "propose", { error: "Request canceled." });
  await page.waitForFunction(() => document.querySelector("#ai-status").textContent === "Request canceled.");

  await page.click("#ai-send");
  await page.waitForSelector("#proposal-accept");
  assert.equal(await page.isVisible("#proposal-ignored"), true);
  await page.click("#proposal-accept");
  assert.equal(await hasEdits(page), true);

  const sent = await bodies(page);
  assert.deepEqual(sent.filter((b) => ["models", "model", "credentials", "cancel"].includes(b.action)), [
    { action: "models", provider: "gpt" }, { action: "model", id: "claude-sonnet-4-6" }, { action: "model", id: "mistral-large" },
    { action: "credentials", provider: "claude" }, { action: "cancel" }]);
  const proposes = sent.filter((b) => b.action === "propose");
  assert.equal(proposes.length, 3);
  assert.equal(proposes[0].model, "claude-sonnet-4-6");
  assert.equal(proposes[0].sketch, undefined);
  assert.match(proposes[1].sketch, /^data:image\/png;base64,/);
  assert.ok(proposes[0].text.startsWith("Make the base darker\n"));
  assert.ok(proposes[0].text.includes(JSON.stringify(crate)));

  await page.click("#tab-json");
  const now = JSON.parse(await page.inputValue("#json-text"));
  assert.deepEqual(now.parts[0].color, [1, 2, 3]);
  assert.equal(now.parts[1].shape, "sphere");
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("a proposal's values are checked against the model format: what is left out is listed with the reason", async () => {
  const proposal = structuredClone(crate);
  proposal.parts[0].color = "#ff2030";
  proposal.parts[0].reflectance = 0.5;
  proposal.parts[1].size = [0, 1, 1];
  proposal.parts[1].position = [0, 2, 0];
  const page = await modeler(initialOf(crateText), { propose: { value: JSON.stringify(proposal) }, model: { value: true }, apply: { value: true } });
  await page.click("#tab-ai");
  await page.fill("#ai-prompt", "Red base");
  await page.click("#ai-send");
  await page.waitForSelector("#proposal-accept");
  assert.deepEqual(await page.$$eval("#proposal-ignored li", (els) => els.map((e) => e.textContent)), [
    "Part 1: the color must be [r, g, b] with integers from 0 to 255; the current value is kept.",
    "Part 2: the size must be three numbers greater than 0 and at most 65536; the current value is kept.",
  ]);
  await page.click("#proposal-accept");
  await page.click("#tab-json");
  const now = JSON.parse(await page.inputValue("#json-text"));
  assert.deepEqual(now.parts[0], { ...crate.parts[0], reflectance: 0.5 });
  assert.deepEqual(now.parts[1], { ...crate.parts[1], position: [0, 2, 0] });

  // A typed value is checked the same way before anything is sent.
  const typed = structuredClone(now);
  typed.parts[1].color = [300, 0, 0];
  await page.fill("#json-text", JSON.stringify(typed));
  await page.click("#json-use");
  assert.equal(await page.textContent("#json-error"), "Part 2: the color must be [r, g, b] with integers from 0 to 255.");
  assert.deepEqual(await bodies(page, "apply"), []);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("apply: one confirmation at a time, and the status says what is going on", async () => {
  const page = await modeler(initialOf(crateText), { apply: { hold: true } });
  await page.fill("#model-name", "Crate II");
  await page.press("#model-name", "Tab");
  await page.click("#apply");
  await waitForMessage(page, "apply");
  await page.keyboard.press("Control+s");
  assert.equal(await page.textContent("#status"), "Confirm in the dialog to apply the changes…");
  assert.equal((await bodies(page, "apply")).length, 1);
  await release(page, "apply", { value: false });
  await page.waitForFunction(() => document.querySelector("#status").textContent === "");
  assert.equal(await hasEdits(page), true);
  await page.context().close();
});

test("export names the file as it was saved; zip entries carry a valid date", async () => {
  const page = await modeler(initialOf(JSON.stringify(figure), { members, id: "hero" }), { download: { value: "hero.zip" } });
  await page.click("#download-zip");
  const z = await waitForMessage(page, "download");
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Exported as hero.zip.");
  const bytes = Buffer.from(z.data, "base64");
  const date = bytes.readUInt16LE(12), time = bytes.readUInt16LE(10);
  const month = (date >> 5) & 15, day = date & 31, year = 1980 + (date >> 9);
  assert.ok(month >= 1 && month <= 12 && day >= 1 && year >= 2024, `${year}-${month}-${day}`);
  assert.ok((time >> 11) < 24 && ((time >> 5) & 63) < 60);
  // The central directory carries the same date.
  const central = bytes.indexOf(Buffer.from([0x50, 0x4b, 0x01, 0x02]));
  assert.equal(bytes.readUInt16LE(central + 14), date);
  await page.context().close();
});

test("a model over the engine's triangle budget says so in a warning, not in grey", async () => {
  const spheres = (n) => JSON.stringify({ name: "Many", parts: Array.from({ length: n }, (_, i) => ({ shape: "sphere", position: [i, 0, 0], size: [1, 1, 1] })) });
  const within = await modeler(initialOf(spheres(50)));
  assert.equal(await within.getAttribute("#triangles", "class"), "dim small");
  assert.equal(await within.textContent("#triangles"), "6000 triangles in total (Teskar allows 6000)");
  await within.context().close();
  const over = await modeler(initialOf(spheres(51)));
  assert.equal(await over.getAttribute("#triangles", "class"), "error-text small");
  assert.equal(await over.textContent("#triangles"), "6120 triangles in total: over the 6000 Teskar allows");
  await over.context().close();
});

test("at the default width the mesh inspector's rotate row stays on one line inside the inspector", async () => {
  const page = await openPage(browser, "modeler/index.html", { handler: "studio", viewport: { width: 1410, height: 880 },
    answers: { initial: { value: initialOf(JSON.stringify(mesh), { sdk: true }) } } });
  await page.waitForSelector("#apply-rotate");
  const [axis, button, inspector] = await page.evaluate(() => ["#rotate-axis", "#apply-rotate", "#inspector"].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
  assert.ok(Math.abs(axis.top - button.top) < 4, `${axis.top} ${button.top}`);
  assert.ok(button.right <= inspector.right - 8, `${button.right} ${inspector.right}`);
  assert.ok(button.height < 40, String(button.height));
  await page.context().close();
});

test("a proposal's texts are checked and its materials and patterns must be the palette's; text changes are shown before accepting", async () => {
  const withName = (name) => ({ ...structuredClone(crate), name });
  const withPart = (i, values) => {
    const p = structuredClone(crate);
    Object.assign(p.parts[i], values);
    return p;
  };
  const rows = [
    { proposal: withName("Crate II"), left: [], changes: ["Name: Crate → Crate II"] },
    { proposal: withName("N".repeat(300000) + "\u202e"), left: ["Name: the name must have 1 to 80 characters; the current one is kept."], changes: [] },
    { proposal: withName("Crate\u202egnp.exe"), left: ["Name: the name cannot hold control or text-direction characters; the current one is kept."], changes: [] },
    { proposal: withName("Cra\u0007te"), left: ["Name: the name cannot hold control or text-direction characters; the current one is kept."], changes: [] },
    { proposal: withPart(1, { material: "steel" }), left: [], changes: ["Part 2, material: (none) → steel"] },
    { proposal: withPart(0, { material: "unobtainium" }), left: ["Part 1: the material “unobtainium” is not in the project's palette; the current value is kept."], changes: [] },
    { proposal: withPart(0, { material: "\u202egold" }), left: ["Part 1: the proposed material is not in the project's palette; the current value is kept."], changes: [] },
    { proposal: withPart(0, { pattern: "stripes" }), left: ["Part 1: the pattern “stripes” is not in the project's palette; the current value is kept."], changes: [] },
    { proposal: withPart(0, { pattern: "dots" }), left: [], changes: ["Part 1, pattern: (none) → dots"] },
    { proposal: withPart(1, { pattern: "x\u2066" }), left: ["Part 2: the pattern cannot hold control or text-direction characters; the current value is kept."], changes: [] },
  ];
  const withPatterns = JSON.stringify({ ...JSON.parse(palette), patterns: ["dots"] });
  const page = await modeler(initialOf(crateText, { palette: withPatterns }), {
    propose: { sequence: rows.map((r) => ({ value: JSON.stringify(r.proposal) })) },
    model: { value: true },
  });
  await page.click("#tab-ai");
  await page.fill("#ai-prompt", "Change it");
  const items = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
  for (const [i, row] of rows.entries()) {
    await page.click("#ai-send");
    await page.waitForSelector("#proposal-accept");
    assert.deepEqual(await items("#proposal-ignored li"), row.left, `row ${i}`);
    assert.deepEqual(await items("#proposal-changes li"), row.changes, `row ${i}`);
    if (i < rows.length - 1) {
      await page.click("#proposal-discard");
      await page.waitForSelector("#proposal-accept", { state: "detached" });
    }
  }
  // The last one accepted: its bad pattern stays out of the document.
  await page.click("#proposal-accept");
  await page.click("#tab-json");
  assert.deepEqual(JSON.parse(await page.inputValue("#json-text")), crate);

  // A typed document is held to the same rules before anything is sent.
  for (const [typed, error] of [
    [withName("Crate\u202e"), "The name cannot hold control or text-direction characters."],
    [withPart(0, { material: "gold" }), "Part 1: the material “gold” is not in the project's palette."],
  ]) {
    await page.fill("#json-text", JSON.stringify(typed));
    await page.click("#json-use");
    assert.equal(await page.textContent("#json-error"), error);
  }
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("another program's change: the page says so, Apply waits, the edits stay exportable, and Reload loads the file again", async () => {
  const theirs = initialOf(JSON.stringify({ ...crate, name: "Crate II" }));
  const page = await modeler(initialOf(crateText), {
    reload: { sequence: [{ value: false }, { error: "This model is no longer in the catalog." }, { value: theirs }] },
    download: { value: "crate-mine.qmodel" },
    apply: { value: true },
  });
  assert.equal(await page.isVisible("#outside-change"), false);
  await page.fill("#model-name", "Applied");
  await page.press("#model-name", "Tab");
  await page.click("#apply");
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Changes applied to the original.");
  await page.fill("#model-name", "Mine");
  await page.press("#model-name", "Tab");
  await page.evaluate(() => window.fileChanged());
  assert.equal(await page.textContent("#status"), "");
  assert.equal(
    await page.textContent("#outside-change p"),
    "Another program changed this file on disk. Your edits are still here: export them to another file with “Export…”.",
  );
  assert.equal(await page.getAttribute("#outside-change", "role"), "alert");
  assert.equal(await page.isDisabled("#apply"), true);
  await page.click("#download");
  assert.equal(JSON.parse(Buffer.from((await waitForMessage(page, "download"), (await bodies(page, "download"))[0].data), "base64").toString()).name, "Mine");

  // Declined, then refused: the edits and the notice stay.
  await page.click("#outside-reload");
  await waitForMessage(page, "reload");
  assert.deepEqual((await bodies(page, "reload"))[0], { action: "reload", edits: true });
  await page.click("#outside-reload");
  await page.waitForSelector("#outside-error:not(:empty)");
  assert.equal(await page.textContent("#outside-error"), "This model is no longer in the catalog.");
  assert.equal(await page.isVisible("#outside-change"), true);
  assert.equal(await hasEdits(page), true);

  await page.click("#outside-reload");
  await page.waitForSelector("#outside-change", { state: "hidden" });
  assert.equal(await page.inputValue("#model-name"), "Crate II");
  assert.equal(await hasEdits(page), false);
  assert.equal(await page.isDisabled("#undo"), true);
  assert.equal(await page.textContent("#status"), "The file was loaded again from disk.");
  await page.fill("#model-name", "Crate III");
  await page.press("#model-name", "Tab");
  assert.equal(await page.isDisabled("#apply"), false);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

// A model with a mesh part, for edits of every kind the inspector makes.
const kit = {
  name: "Kit", id: "kit", meta: { author: "ana" },
  parts: [
    { id: "base", shape: "box", position: [0, 0.5, 0], size: [1, 1, 1], material: "wood" },
    { id: "ball", shape: "sphere", position: [0, 1.5, 0], size: [0.8, 0.8, 0.8], color: [200, 40, 40] },
    { id: "rock", shape: "mesh", position: [1.5, 0.5, 0], size: [1, 1, 1], color: [90, 160, 60], vertices: mesh.vertices, triangles: mesh.triangles },
  ],
};
const kitText = JSON.stringify(kit, null, 2) + "\n";
const exported = async (page, n) => Buffer.from((await waitForMessage(page, "download", n)).data, "base64").toString();
// The view as drawn, with nothing picked (no outline, no handle), the model framed ("F") and the view
// of a fixed size, so that it depends on the document only.
const picture = (page) => page.evaluate(() => new Promise((resolve) => {
  document.querySelector("#viewport").style.cssText = "flex: none; width: 480px; height: 360px";
  document.activeElement?.blur();
  document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
  requestAnimationFrame(() => requestAnimationFrame(() => {
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "f" }));
    requestAnimationFrame(() => requestAnimationFrame(() => resolve(document.querySelector("#viewport canvas").toDataURL())));
  }));
}));
const pick = (page, i) => page.click(`.part[data-part="${i}"]`);
const typed = async (page, selector, value) => { await page.fill(selector, value); await page.press(selector, "Enter"); };

test("undo after many edits of every kind gives back each earlier document and view; redo and apply give the edited one", async () => {
  const page = await modeler(initialOf(kitText, { id: "kit" }), { download: { value: "Kit.qmodel" }, apply: { value: true } });
  // Each step: what the user does, and the same change made to the expected document.
  const steps = [
    [async () => { await pick(page, 1); await page.$eval("#part-color", (el) => { el.value = "#102030"; el.dispatchEvent(new Event("change")); }); },
      (d) => { d.parts[1].color = [16, 32, 48]; }],
    [async () => { await pick(page, 0); await typed(page, '#inspector .field:has-text("Position") input[data-axis="y"]', "2.5"); },
      (d) => { d.parts[0].position = [0, 2.5, 0]; }],
    [async () => { await pick(page, 0); await page.selectOption("#part-material", "steel"); }, (d) => { d.parts[0].material = "steel"; }],
    [async () => { await pick(page, 2); await page.click("#vc-fill"); }, (d) => { d.parts[2].vertex_colors = d.parts[2].vertices.map(() => [90, 160, 60]); }],
    [async () => { await pick(page, 2); await typed(page, '#inspector .field:has-text("Rotation") input[data-axis="y"]', "45"); }, (d) => { d.parts[2].rotation_deg = [0, 45, 0]; }],
    [async () => { await pick(page, 1); await page.click("#part-color-clear"); }, (d) => { delete d.parts[1].color; }],
    [() => typed(page, "#model-name", "Kit 2"), (d) => { d.name = "Kit 2"; }],
    [async () => {
      const d = JSON.parse(await page.evaluate(() => window.__lastExport));
      d.parts[2].size = [2, 1, 1];
      await page.click("#tab-json");
      await page.fill("#json-text", JSON.stringify(d));
      await page.click("#json-use");
    }, (d) => { d.parts[2].size = [2, 1, 1]; }],
    [async () => {
      const d = JSON.parse(await page.evaluate(() => window.__lastExport));
      d.parts[0].reflectance = 0.5;
      await page.evaluate((v) => window.__bridge.set("propose", { value: v }), JSON.stringify(d));
      await page.click("#tab-ai");
      await page.fill("#ai-prompt", "Shinier base");
      await page.click("#ai-send");
      await page.click("#proposal-accept");
      await page.click("#tab-properties");
    }, (d) => { d.parts[0].reflectance = 0.5; }],
  ];
  const texts = [], pictures = [];
  const snapshot = async () => {
    await page.click("#download");
    const text = await exported(page, texts.length + 1);
    await page.evaluate((t) => { window.__lastExport = t; }, text);
    texts.push(text);
    pictures.push(await picture(page));
  };
  await snapshot();
  assert.equal(texts[0], kitText);
  const expected = structuredClone(kit);
  for (const [act, change] of steps) {
    await act();
    change(expected);
    await snapshot();
    assert.equal(texts.at(-1), JSON.stringify(expected, null, 2) + "\n");
    assert.equal(await hasEdits(page), true);
  }
  const n = steps.length;
  assert.equal(new Set(texts).size, n + 1, "every step changed the document");
  assert.notEqual(pictures[n], pictures[0], "the edits show in the view");
  // Drawn as a new window draws each document.
  for (const [k, text] of texts.entries()) {
    const fresh = await modeler(initialOf(text, { id: "kit" }));
    assert.ok(await picture(fresh) === pictures[k], `the view after step ${k}`);
    await fresh.context().close();
  }
  const count = () => bodies(page, "download").then((b) => b.length);
  const current = async () => { const sent = await count(); await page.click("#download"); return exported(page, sent + 1); };
  for (let k = n - 1; k >= 0; k--) {
    await page.click("#undo");
    assert.equal(await current(), texts[k], `after undoing step ${k + 1}`);
    assert.ok(await picture(page) === pictures[k], `the view after undoing step ${k + 1}`);
    assert.equal(await hasEdits(page), k > 0);
  }
  assert.equal(await page.isDisabled("#undo"), true);
  for (let k = 1; k <= n; k++) {
    await page.keyboard.press("Control+Shift+z");
    assert.equal(await current(), texts[k], `after redoing step ${k}`);
  }
  assert.ok(await picture(page) === pictures[n], "the view after redoing every step");
  await page.click("#apply");
  assert.equal((await waitForMessage(page, "apply")).model, JSON.stringify(expected, null, 2) + "\n");
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("the close prompt's save: Apply sends the document, Export writes a file, anything else starts nothing", async () => {
  const page = await modeler(initialOf(crateText), { apply: { value: true }, download: { value: "crate.qmodel" } });
  assert.equal(await page.evaluate(() => window.saveBeforeClose("apply")), true);
  await waitForMessage(page, "apply");
  assert.equal(await page.evaluate(() => window.saveBeforeClose("export")), true);
  await waitForMessage(page, "download");
  assert.equal(await page.evaluate(() => window.saveBeforeClose("copy")), false);
  await page.evaluate(() => window.fileChanged());
  assert.equal(await page.evaluate(() => window.saveBeforeClose("apply")), false);
  assert.equal((await bodies(page, "apply")).length, 1);
  await page.context().close();
});

test("Tab reaches the part colour: a button that opens the colour chooser", async () => {
  const page = await modeler(initialOf(crateText));
  await page.click('.part[data-part="1"]');
  let reached = null;
  for (let i = 0; i < 80 && !reached; i++) {
    await page.keyboard.press("Tab");
    reached = await page.evaluate(() => (document.activeElement?.getAttribute("aria-label") === "Part color" ? document.activeElement.tagName : null));
  }
  assert.equal(reached, "BUTTON");
  await page.evaluate(() => document.querySelector("#part-color").addEventListener("click", (e) => { e.preventDefault(); window.__opened = true; }));
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => window.__opened), true);
  assert.equal(await page.$eval("#part-color-chip", (el) => getComputedStyle(el).backgroundColor), "rgb(200, 40, 40)");
  await page.context().close();
});

test("edits that bring back the saved text leave no edits; the same values in another order do not", async () => {
  const cases = [
    { name: "a material set and set back", act: async (page) => { await page.selectOption("#part-material", "steel"); await page.selectOption("#part-material", "wood"); }, edits: false },
    { name: "a position typed and typed back", act: async (page) => { await typed(page, '#inspector .field:has-text("Position") input[data-axis="x"]', "3"); await typed(page, '#inspector .field:has-text("Position") input[data-axis="x"]', "0"); }, edits: false },
    // The colour comes back after the members that followed it: the file would change.
    { name: "a colour removed and set again", part: 2, act: async (page) => { await page.click("#part-color-clear"); await page.$eval("#part-color", (el) => { el.value = "#5aa03c"; el.dispatchEvent(new Event("change")); }); }, edits: true },
  ];
  for (const c of cases) {
    const page = await modeler(initialOf(kitText, { id: "kit" }));
    await pick(page, c.part ?? 0);
    await c.act(page);
    assert.equal(await hasEdits(page), c.edits, c.name);
    assert.equal(await page.isDisabled("#apply"), !c.edits, c.name);
    await page.context().close();
  }
});

test("SDK meshes: undoing vertex changes one by one gives back each earlier mesh", async () => {
  const page = await modeler(initialOf(JSON.stringify(mesh), { sdk: true }), { download: { value: "rock.json" } });
  const texts = [], pictures = [];
  const snapshot = async () => {
    await page.click("#download");
    texts.push(await exported(page, texts.length + 1));
    pictures.push(await picture(page));
    await page.click("#select-all");
  };
  await snapshot();
  await typed(page, '#inspector .field:has-text("Move") input[data-axis="x"]', "2");
  await page.click("#apply-move");
  await snapshot();
  await page.fill("#scale-factor", "2");
  await page.click("#apply-scale");
  await snapshot();
  assert.equal(new Set(texts).size, 3);
  assert.equal(texts[0], JSON.stringify(mesh));
  for (const [k, text] of texts.entries()) {
    const fresh = await modeler(initialOf(text, { sdk: true }));
    assert.ok(await picture(fresh) === pictures[k], `the view after step ${k}`);
    await fresh.context().close();
  }
  for (const k of [1, 0]) {
    await page.click("#undo");
    await snapshot();
    assert.equal(texts.at(-1), texts[k]);
    assert.ok(pictures.at(-1) === pictures[k], `the view after undoing step ${k + 1}`);
  }
  assert.equal(await hasEdits(page), false);
  await page.click("#redo");
  await page.click("#redo");
  await snapshot();
  assert.deepEqual(JSON.parse(texts.at(-1)).vertices, [[1.75, -0.25, -0.25], [3.75, -0.25, -0.25], [1.75, 1.75, -0.25], [1.75, -0.25, 1.75]]);
  await page.context().close();
});
