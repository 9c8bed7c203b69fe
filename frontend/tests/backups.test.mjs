import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, pageErrors, inventory, source, entry, palette } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const digest = "D".repeat(43) + "=";
const newer = { id: "1766000400-0A1B2C3D-item1.qmodel", time: 1766000400, size: 2048 };
const older = { id: "1765400000-FFFF0000-item1.qmodel", time: 1765400000, size: 512 };
const kept = { id: "1766100000-12345678-item1.qmodel", time: 1766100000, size: 1001 };

function answers(extra = {}) {
  return {
    palette: { value: palette },
    serverInfo: { value: { label: "ana · library.example", role: "publisher", local: false } },
    catalogRows: { value: inventory({ sources: [source("Quarry")], items: [entry(0), entry(1)] }) },
    backups: { sequence: [{ value: { digest, backups: [newer, older] } }, { value: { digest: "E".repeat(43) + "=", backups: [kept, newer, older] } }] },
    restoreBackup: { value: { kept: kept.id, digest: "E".repeat(43) + "=" } },
    ...extra,
  };
}

async function openSheet(opts) {
  const page = await openPage(browser, "index.html", opts);
  await page.waitForSelector(".vrow");
  await page.click('.vrow:has(.name:text-is("Item 1"))');
  await page.click("#act-backups");
  await page.waitForSelector("#backups-sheet .backup-row");
  return page;
}

const rows = (page) => page.$$eval("#backups-sheet .backup-row", (els) => els.map((e) => [e.dataset.id, e.querySelector(".backup-date").textContent, e.querySelector(".backup-size").textContent]));

test("the sheet lists the backups newest first and restores one after a confirmation", async () => {
  const page = await openSheet({ answers: answers() });
  assert.equal(await page.textContent("#act-backups"), "Backups…");
  assert.equal(await page.textContent("#backups-sheet h2"), "Backups of item1.qmodel");
  const listed = await rows(page);
  assert.deepEqual(listed.map(([id, , size]) => [id, size]), [[newer.id, "2.0 KiB"], [older.id, "512 B"]]);
  assert.match(listed[0][1], /Dec 1[78], 2025/);
  assert.deepEqual(await bodies(page, "backups"), [{ action: "backups", index: 1 }]);

  // Cancel and Escape restore nothing, and the list stays.
  for (const dismiss of [() => page.click("#backup-confirm-cancel"), () => page.keyboard.press("Escape")]) {
    await page.click(`.backup-row[data-id="${older.id}"] .backup-restore`);
    await page.waitForSelector("#backup-confirm");
    assert.equal(await page.textContent("#backup-confirm h2"), `Restore item1.qmodel to its backup of ${listed[1][1]}?`);
    assert.match(await page.textContent("#backup-confirm .sheet-body"), /models\/item1\.qmodel .*current content is kept as a new backup/);
    await dismiss();
    await page.waitForSelector("#backup-confirm", { state: "detached" });
    assert.ok(await page.$("#backups-sheet"));
  }
  assert.deepEqual(await bodies(page, "restoreBackup"), []);

  await page.click(`.backup-row[data-id="${older.id}"] .backup-restore`);
  await page.click("#backup-confirm-restore");
  await page.waitForSelector(".toast.info");
  assert.equal(await page.textContent(".toast .toast-text"),
    `item1.qmodel was restored from its backup of ${listed[1][1]}. The content it replaced was kept as a backup.`);
  assert.deepEqual(await bodies(page, "restoreBackup"), [{ action: "restoreBackup", index: 1, backup: older.id, digest }]);
  // The catalog is read again, then the list, which now holds what the restore replaced.
  await waitForMessage(page, "catalogRows", 2);
  await waitForMessage(page, "backups", 2);
  await page.waitForFunction(() => document.querySelectorAll("#backups-sheet .backup-row").length === 3);
  assert.equal((await rows(page))[0][0], kept.id);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("a refused restore says why, and an empty or failed list says so", async () => {
  const changed = "The file has changed since its backups were listed. Open the list again.";
  const page = await openSheet({ answers: answers({ restoreBackup: { error: changed } }) });
  await page.click(`.backup-row[data-id="${newer.id}"] .backup-restore`);
  await page.click("#backup-confirm-restore");
  await page.waitForSelector(".toast.error");
  assert.equal(await page.textContent(".toast.error .toast-text"), changed);
  await waitForMessage(page, "backups", 2);
  await page.context().close();

  for (const [answer, text] of [
    [{ value: { digest, backups: [] } }, "There are no backups of this file yet. One is kept each time an editor applies changes to the original."],
    [{ error: "The backups folder cannot be found." }, "The backups folder cannot be found."],
  ]) {
    const p = await openPage(browser, "index.html", { answers: answers({ backups: answer }) });
    await p.waitForSelector(".vrow");
    await p.click('.vrow:has(.name:text-is("Item 1"))');
    await p.click("#act-backups");
    await p.waitForFunction(() => !document.querySelector("#backups-status .spinner"));
    assert.equal(await p.textContent("#backups-status"), text);
    assert.equal(await p.$("#backups-sheet .backup-row"), null);
    await p.context().close();
  }
});

test("in Spanish the sheet, its dates, sizes and confirmation read in Spanish", async () => {
  const page = await openSheet({ lang: "es", answers: answers() });
  assert.equal(await page.textContent("#act-backups"), "Respaldos…");
  assert.equal(await page.textContent("#backups-sheet h2"), "Respaldos de item1.qmodel");
  const listed = await rows(page);
  assert.equal(listed[0][2], "2,0 KiB");
  assert.match(listed[0][1], /1[78] dic 2025/);
  assert.doesNotMatch(listed[0][1], /Dec|AM|PM/);
  await page.click(`.backup-row[data-id="${newer.id}"] .backup-restore`);
  assert.equal(await page.textContent("#backup-confirm h2"), `¿Restaurar item1.qmodel al respaldo del ${listed[0][1]}?`);
  assert.equal(await page.textContent("#backup-confirm-restore"), "Restaurar");
  await page.click("#backup-confirm-restore");
  await page.waitForSelector(".toast.info");
  assert.match(await page.textContent(".toast .toast-text"), /^Se restauró item1\.qmodel con el respaldo del /);
  await page.context().close();
});
