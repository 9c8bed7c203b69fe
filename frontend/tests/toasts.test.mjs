// The catalog page's toasts: an error goes after a while (never while it is pointed at or
// focused), and a notice that describes a state goes when the state ends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, inventory, source, entry, palette, pageErrors, setAnswer } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const inv = inventory({ sources: [source("Quarry")], items: [entry(0, { name: "Stone Guard" }), entry(1, { name: "Iron Helmet", path: "models/helmet.qmodel" })] });
const signedIn = { label: "ana · library.example", role: "publisher", local: false };
const away = { label: "library.example", role: "", local: true };
const unreachable = "The team library cannot be reached; retrying";

async function catalogPage(answers) {
  const page = await openPage(browser, "index.html", { answers: { palette: { value: palette }, catalogRows: { value: inv }, serverInfo: { value: signedIn }, ...answers } });
  await page.waitForSelector(".vrow");
  // Time moves only when the test says.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  return page;
}
const count = (page, selector) => page.locator(selector).count();
const selectRow = (page, name) => page.click(`.vrow:has(.name:text-is("${name}"))`);

test("an error toast goes after a while, but not while it is pointed at or focused", async () => {
  const page = await catalogPage({ edit: { error: "Refresh the catalog before editing this model." } });
  await selectRow(page, "Iron Helmet");
  await page.click("#act-edit");
  await page.waitForSelector(".toast.error");
  await page.clock.runFor(9000);
  assert.equal(await count(page, ".toast.error"), 1);
  await page.clock.runFor(1500);
  assert.equal(await count(page, ".toast.error"), 0);

  for (const hold of ["pointer", "focus"]) {
    await page.click("#act-edit");
    await page.waitForSelector(".toast.error");
    if (hold === "pointer") await page.hover(".toast.error");
    else await page.focus(".toast.error .toast-close");
    await page.clock.runFor(60000);
    assert.equal(await count(page, ".toast.error"), 1, hold);
    if (hold === "pointer") await page.mouse.move(5, 5);
    else await page.focus("#search");
    await page.clock.runFor(9000);
    assert.equal(await count(page, ".toast.error"), 1, hold);
    await page.clock.runFor(1500);
    assert.equal(await count(page, ".toast.error"), 0, hold);
  }
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("an error that asks the user to act first stays until it is closed", async () => {
  const page = await catalogPage({ logout: { error: "Close all editors before signing out." } });
  await page.click("#logout");
  await page.waitForSelector(".toast.error");
  await page.clock.runFor(30 * 60000);
  assert.equal(await page.textContent(".toast.error .toast-text"), "Close all editors before signing out.");
  await page.click(".toast.error .toast-close");
  assert.equal(await count(page, ".toast.error"), 0);
  await page.context().close();
});

test("while the team server is away sharing is unavailable and a notice stays; both end when sharing is back", async () => {
  const page = await catalogPage({ serverInfo: { value: away } });
  await page.waitForSelector("#unreachable");
  assert.equal(await page.textContent("#unreachable .toast-text"), unreachable);
  assert.equal(await page.isDisabled("#shared"), true);
  await selectRow(page, "Iron Helmet");
  assert.equal(await page.isDisabled("#act-share-team"), true);
  assert.equal(await page.isDisabled("#act-share-public"), true);
  assert.equal(await page.textContent("#share-unavailable"), unreachable);
  assert.equal(await page.isDisabled("#act-edit"), false);
  await page.clock.runFor(30 * 60000);
  assert.equal(await count(page, "#unreachable"), 1);
  // It follows the language like the rest of the page.
  await page.evaluate(() => {
    window.morvoLanguage = "es";
    window.dispatchEvent(new Event("morvolanguagechange"));
  });
  assert.equal(await page.textContent("#unreachable .toast-text"), "No se puede conectar con la biblioteca del equipo; reintentando");

  await setAnswer(page, "serverInfo", { value: signedIn });
  await page.evaluate(() => window.sharingChanged());
  await page.waitForSelector("#unreachable", { state: "detached" });
  assert.equal(await page.isDisabled("#shared"), false);
  assert.equal(await page.isDisabled("#act-share-team"), false);
  assert.equal(await count(page, "#share-unavailable"), 0);
  assert.match(await page.textContent("#account"), /ana · library\.example/);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});
