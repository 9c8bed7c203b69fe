import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, pageErrors, inventory, source, entry, palette } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const plan = {
  planId: 3, version: 7,
  plan: {
    operation: "move", source: 0, from: "models/item1.qmodel", to: "models/hero_old.qmodel", id: { old: "item1", new: "hero_old" },
    files: [
      { file: "client/main.ts", changes: [{ field: "Línea 4", old: "models/item1.qmodel", new: "models/hero_old.qmodel" }] },
      { file: "models/item1.qmodel", to: "models/hero_old.qmodel", changes: [] },
      { file: "zone/level.json", changes: [{ field: "units[0].model", old: "item1", new: "hero_old" }] },
    ],
    registry: [{ file: "project.quon.json", oldKey: "item1", newKey: "hero_old", oldPath: "models/item1.qmodel", newPath: "models/hero_old.qmodel" }],
    references: 2, editedFiles: 4,
  },
};
const summary = "Renamed item1 to hero_old: 2 references in 4 files updated";

function answers(extra = {}) {
  return {
    palette: { value: palette },
    serverInfo: { value: { label: "ana · library.example", role: "publisher", local: false } },
    catalogRows: { value: inventory({ sources: [source("Quarry")], items: [entry(0), entry(1)] }) },
    reorganiseNotices: { value: [] },
    reorganisePlan: { value: plan },
    reorganiseApply: { value: { summary, references: 2, editedFiles: 4, moved: 1, trashed: 0 } },
    reorganiseUndo: { value: { summary: "Undone: " + summary } },
    ...extra,
  };
}

async function selected(opts) {
  const page = await openPage(browser, "index.html", opts);
  await page.waitForSelector(".vrow");
  await page.click('.vrow:has(.name:text-is("Item 1"))');
  return page;
}

const listed = (page) => page.$$eval("#reorganise-list li", (els) => els.map((e) => e.textContent));

test("a rename lists every change, applies it and offers Undo in the toast", async () => {
  const page = await selected({ answers: answers() });
  assert.deepEqual(await page.$$eval("#act-rename, #act-move, #act-delete", (b) => b.map((x) => x.textContent)), ["Rename…", "Move to…", "Delete…"]);
  await page.click("#act-rename");
  await page.waitForSelector("#reorganise-ask");
  assert.equal(await page.inputValue("#reorganise-target"), "item1");
  await page.fill("#reorganise-target", "hero_old");
  await page.click("#reorganise-ask-ok");
  await page.waitForSelector("#reorganise-sheet #reorganise-list");
  assert.deepEqual(await bodies(page, "reorganisePlan"), [{ action: "reorganisePlan", index: 1, kind: "rename", to: "hero_old" }]);
  assert.deepEqual(await listed(page), [
    "project.quon.json · key item1 → hero_old",
    "project.quon.json · assets.hero_old: models/item1.qmodel → models/hero_old.qmodel",
    "client/main.ts · Line 4: models/item1.qmodel → models/hero_old.qmodel",
    "models/item1.qmodel moves to models/hero_old.qmodel",
    "zone/level.json · units[0].model: item1 → hero_old",
  ]);
  assert.match(await page.textContent("#reorganise-counts"), /^2 references in 4 files\. Nothing is written/);

  // Cancel writes nothing; asked again, Apply posts the plan's id and version.
  await page.click("#reorganise-cancel");
  await page.waitForSelector("#reorganise-sheet", { state: "detached" });
  assert.deepEqual(await bodies(page, "reorganiseApply"), []);
  await page.click("#act-rename");
  await page.fill("#reorganise-target", "hero_old");
  await page.keyboard.press("Enter");
  await page.click("#reorganise-apply");
  await page.waitForSelector("#reorganise-sheet", { state: "detached" });
  assert.deepEqual(await bodies(page, "reorganiseApply"), [{ action: "reorganiseApply", planId: 3, version: 7 }]);
  assert.equal(await page.textContent(".toast.info .toast-text"), summary);

  await page.click(".toast .toast-undo");
  await waitForMessage(page, "reorganiseUndo");
  await page.waitForSelector(`.toast .toast-text:text-is("Undone: ${summary}")`);
  assert.equal(await page.$(".toast .toast-undo"), null);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("a refused delete shows the reason and the users; a failed apply stays in the sheet", async () => {
  const reason = "models/item1.qmodel is in use and does not go to the trash.";
  const page = await selected({
    answers: answers({
      reorganisePlan: {
        sequence: [
          { value: { refused: reason, users: [{ file: "zone/level.json", field: "boss", text: "zone/level.json · boss" }] } },
          { value: plan },
        ],
      },
      reorganiseApply: { error: "zone/level.json changed since the scan; scan again." },
    }),
  });
  await page.click("#act-delete");
  await page.waitForSelector("#reorganise-refused");
  assert.deepEqual(await bodies(page, "reorganisePlan"), [{ action: "reorganisePlan", index: 1, kind: "delete" }]);
  assert.equal(await page.textContent("#reorganise-refused"), reason);
  assert.deepEqual(await page.$$eval("#reorganise-users li", (els) => els.map((e) => e.textContent)), ["zone/level.json · boss"]);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#reorganise-sheet", { state: "detached" });

  await page.click("#act-move");
  assert.equal(await page.inputValue("#reorganise-target"), "models");
  await page.fill("#reorganise-target", "props");
  await page.click("#reorganise-ask-ok");
  await page.click("#reorganise-apply");
  await page.waitForSelector("#reorganise-status .error-text");
  assert.equal(await page.textContent("#reorganise-status"), "zone/level.json changed since the scan; scan again.");
  assert.ok(await page.$("#reorganise-sheet"));
  assert.equal((await bodies(page, "reorganisePlan"))[1].to, "props");
  await page.context().close();
});

test("what was mended at start is told on the catalog page", async () => {
  const notice = "An interrupted operation was rolled back; the files are as they were: " + summary;
  const page = await openPage(browser, "index.html", { answers: answers({ reorganiseNotices: { value: [notice] } }) });
  await page.waitForSelector(".toast.info");
  assert.equal(await page.textContent(".toast.info .toast-text"), notice);
  await page.context().close();
});

test("in Spanish, a delete lists the file that goes to the trash and asks before sending it", async () => {
  const trashed = {
    planId: 4, version: 7,
    plan: { operation: "delete", source: 0, from: "models/item1.qmodel", files: [{ file: "models/item1.qmodel", trash: true, changes: [] }], registry: [], references: 0, editedFiles: 1 },
  };
  const page = await selected({ lang: "es", answers: answers({ reorganisePlan: { value: trashed }, reorganiseApply: { value: { summary: "models/item1.qmodel se envió a la papelera", references: 0, editedFiles: 1, moved: 0, trashed: 1 } } }) });
  assert.deepEqual(await page.$$eval("#act-rename, #act-move, #act-delete", (b) => b.map((x) => x.textContent)), ["Cambiar nombre…", "Mover a…", "Eliminar…"]);
  await page.click("#act-delete");
  await page.waitForSelector("#reorganise-list");
  assert.equal(await page.textContent("#reorganise-sheet h2"), "Enviar item1.qmodel a la papelera");
  assert.deepEqual(await listed(page), ["models/item1.qmodel → papelera"]);
  assert.equal(await page.textContent("#reorganise-apply"), "Enviar a la papelera");
  await page.click("#reorganise-apply");
  await page.waitForSelector(".toast.info .toast-undo");
  assert.equal(await page.textContent(".toast.info .toast-text"), "models/item1.qmodel se envió a la papelera");
  assert.equal(await page.textContent(".toast .toast-undo"), "Deshacer");
  await page.context().close();
});
