import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, inventory, source, entry, palette } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const id1 = "0123456789abcdef0123456789abcdef", id2 = "fedcba9876543210fedcba9876543210";
const d1 = "a".repeat(64), d2 = "b".repeat(64);
const teamList = JSON.stringify({ scope: "team", items: [
  { id: id1, name: "Stone <b>Guard</b>", kind: "native", author: "ana", digest: d1, size: 2048, time: 1760000000, mine: true },
  { id: id2, name: "Walker", kind: "sprite", author: "luis", digest: d2, size: 4096, time: 1760000100, mine: false },
  { name: "no id, skipped" },
] });
const sprite = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const model = JSON.stringify({ kind: "primitives", name: "Stone Guard", parts: [{ shape: "sphere", color: [200, 0, 0], position: [0, 1, 0], size: [1, 1, 1] }] });

function answers() {
  return {
    palette: { value: palette },
    serverInfo: { value: { label: "ana · library.example", role: "publisher", local: false } },
    catalogRows: { value: inventory({ sources: [source("Quarry")], items: [entry(0)] }) },
    listShared: { value: teamList },
    previewShared: { sequence: [{ value: { model } }, { value: { model: JSON.stringify({ kind: "sprite", frame: [0, 32] }), texture: sprite } }, { error: "The download does not match the catalog." }] },
    saveShared: { value: "C0FFEE00-0000-4000-8000-000000000000/Walker-c0ffee.qmodel" },
    withdraw: { sequence: [{ value: false }, { value: true }] },
  };
}

test("the shared lists show each copy, with preview, download and withdraw", async () => {
  const page = await openPage(browser, "index.html", { answers: answers() });
  await page.waitForSelector(".vrow");
  await page.click("#shared");
  await page.waitForSelector(".shared-item");
  assert.deepEqual(await page.$$eval(".shared-item .name", (els) => els.map((e) => e.textContent)), ["Stone <b>Guard</b>", "Walker"]);
  assert.equal(await page.$(".shared-item b"), null);
  // A publisher withdraws only their own copies.
  assert.deepEqual(await page.$$eval(".shared-withdraw", (els) => els.map((e) => e.closest(".shared-item").dataset.id)), [id1]);

  const item = (id) => `.shared-item[data-id="${id}"]`;
  await page.click(`${item(id1)} .shared-preview`);
  await page.waitForSelector('#shared-sheet .preview-pane[data-kind="model"]');
  await page.click(`${item(id2)} .shared-preview`);
  await page.waitForSelector("#shared-sheet .preview-pane img.sprite-frame");
  await page.click(`${item(id2)} .shared-preview`);
  await page.waitForSelector("#shared-sheet .preview-pane .error-text");
  assert.equal(await page.textContent("#shared-sheet .preview-pane .error-text"), "The download does not match the catalog.");

  await page.click(`${item(id2)} .shared-save`);
  await page.waitForSelector(".toast");
  assert.equal(await page.textContent(".toast .toast-text"), "Saved to Downloads: C0FFEE00-0000-4000-8000-000000000000/Walker-c0ffee.qmodel");
  await waitForMessage(page, "catalogRows", 2);

  await page.click(`${item(id1)} .shared-withdraw`);
  await page.click(`${item(id1)} .shared-withdraw`);
  await waitForMessage(page, "listShared", 2);

  await page.click("#tab-public");
  await waitForMessage(page, "listShared", 3);
  const sent = (await bodies(page)).filter((b) => ["listShared", "previewShared", "saveShared", "withdraw"].includes(b.action));
  assert.deepEqual(sent, [
    { action: "listShared", scope: "team" },
    { action: "previewShared", scope: "team", id: id1, digest: d1 },
    { action: "previewShared", scope: "team", id: id2, digest: d2 },
    { action: "previewShared", scope: "team", id: id2, digest: d2 },
    { action: "saveShared", scope: "team", id: id2, digest: d2, author: "luis", time: 1760000100 },
    { action: "withdraw", scope: "team", id: id1, name: "Stone <b>Guard</b>" },
    { action: "withdraw", scope: "team", id: id1, name: "Stone <b>Guard</b>" },
    { action: "listShared", scope: "team" },
    { action: "listShared", scope: "public" },
  ]);
  await page.context().close();
});

test("list errors and unreadable lists are shown in the sheet", async () => {
  const cases = [
    { answer: { error: "You do not have permission in this space." }, text: "You do not have permission in this space." },
    { answer: { value: "<html>oops</html>" }, text: "The server sent a list that cannot be read." },
    { answer: { value: "[]" }, text: "Your team has not shared any models yet." },
  ];
  for (const c of cases) {
    const page = await openPage(browser, "index.html", { answers: { ...answers(), listShared: c.answer } });
    await page.waitForSelector(".vrow");
    await page.click("#shared");
    await page.waitForFunction(() => !document.querySelector("#shared-status .spinner"));
    assert.equal(await page.textContent("#shared-status"), c.text);
    await page.context().close();
  }
});

test("the shared list writes dates and sizes in the app's language", async () => {
  for (const [lang, size, date, not] of [
    ["en", "2.0 KiB", /Oct 9, 2025/, /oct 2025/],
    ["es", "2,0 KiB", /9 oct 2025/, /Oct|\b10\/9\/2025|AM|PM/],
  ]) {
    const page = await openPage(browser, "index.html", { lang, answers: answers() });
    await page.waitForSelector(".vrow");
    await page.click("#shared");
    await page.waitForSelector(".shared-item");
    const line = await page.textContent(`.shared-item[data-id="${id1}"] .sub`);
    assert.ok(line.includes(` · ${size}`), `${lang}: ${line}`);
    assert.match(line, date, lang);
    assert.doesNotMatch(line, not, lang);
    await page.context().close();
  }
});
