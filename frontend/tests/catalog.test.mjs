import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, release, pageErrors, inventory, source, entry, palette, setAnswer } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const refs = [
  { file: "data/units.json", field: "units[0].model", label: "Guard", role: "Juego" },
  { file: "client/hud.ts", field: "Línea 12", label: "\"item0\"", role: "SDK" },
];
const sources = [source("Quarry"), source("My folder", { pinned: false }), source("Descargas", { downloads: true })];
const items = [
  entry(0, { name: "Stone Guard", type: "Personaje", refs }),
  entry(1, { name: "Iron Helmet", type: "Equipo", path: "models/helmet.qmodel" }),
  entry(2, { name: "Rock", type: "Malla SDK", path: "props/rock.json", source: 1 }),
  entry(3, { name: "Walker", type: "Sprite", path: "sprites/walker.qmodel" }),
  entry(4, { name: "Broken", type: "Revisar", path: "models/broken.qmodel", hash: "" }),
  entry(5, { name: "<img src=x onerror=window.__owned=1>", type: "Objeto", path: "models/<b>x</b>.qmodel", source: 2 }),
];
const inv = inventory({ sources, items, issues: ["models/broken.qmodel: JSON no válido", "Registro sin archivo: ghost"] });
const box = JSON.stringify({ name: "Crate", parts: [{ shape: "box", position: [0, 0.5, 0], size: [1, 1, 1], material: "wood" }] });

const baseAnswers = () => ({
  palette: { value: palette },
  serverInfo: { value: { label: "ana@quarry · library.example", role: "publisher", local: false } },
  catalogRows: { value: inv },
});

async function catalogPage(extra = {}, opts = {}) {
  const page = await openPage(browser, "index.html", { answers: { ...baseAnswers(), ...extra }, ...opts });
  await page.waitForSelector(".vrow");
  return page;
}

// Rows out of use stay in the list, hidden, until the next frame.
const rowNames = (page) => page.$$eval(".vrow", (rows) => rows.filter((r) => r.style.display !== "none").map((r) => r.querySelector(".name").textContent));
const selectRow = (page, name) => page.click(`.vrow:has(.name:text-is("${name}"))`);

test("loads palette, server info and the inventory; the first input is the search field", async () => {
  const page = await catalogPage();
  const actions = (await bodies(page)).map((b) => b.action).sort();
  assert.deepEqual(actions.filter((a) => a !== "preview"), ["catalogRows", "copyOrigins", "palette", "reorganiseNotices", "serverInfo"]);
  assert.deepEqual(await bodies(page, "catalogRows"), [{ action: "catalogRows", force: false, known: [] }]);
  assert.equal(await page.evaluate(() => document.querySelector("input").id), "search");
  assert.equal(await page.evaluate(() => { document.querySelector("input").select(); return document.activeElement.id; }), "search");
  assert.equal((await rowNames(page)).length, 6);
  assert.match(await page.textContent("#account"), /ana@quarry · library\.example/);
  assert.equal(await page.textContent("#issues-button"), "Issues (2)");
  // Outside text is shown as text, never parsed as markup.
  assert.ok((await rowNames(page)).includes("<img src=x onerror=window.__owned=1>"));
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(await page.$(".vrow img[src=x]"), null);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("search, type and source filters narrow the list in memory", async () => {
  const page = await catalogPage();
  const cases = [
    { search: "helm", names: ["Iron Helmet"] },
    { search: "ROCK", names: ["Rock"] },
    { search: "models stone", names: ["Stone Guard"] },
    { search: "quarry walker", names: ["Walker"] },
    { search: "nothing-like-this", names: [] },
  ];
  for (const c of cases) {
    await page.fill("#search", c.search);
    assert.deepEqual(await rowNames(page), c.names, c.search);
  }
  assert.equal(await page.isVisible("#list-empty"), true);
  await page.fill("#search", "");
  await page.click('.chip[data-type="Sprite"]');
  assert.deepEqual(await rowNames(page), ["Walker"]);
  await page.click('.chip[data-type="Personaje"]', { modifiers: ["Shift"] });
  assert.deepEqual(await rowNames(page), ["Stone Guard", "Walker"]);
  await page.click('.chip[data-type=""]');
  await page.click('.source[data-source="1"] .source-name');
  assert.deepEqual(await rowNames(page), ["Rock"]);
  await page.click('.source[data-source="-1"] .source-name');
  assert.equal((await rowNames(page)).length, 6);
  const indexCalls = (await bodies(page, "catalogRows")).length;
  assert.equal(indexCalls, 1);
  await page.context().close();
});

test("details show the entry, its references with reveal and copy, and its scan issues", async () => {
  const page = await catalogPage({ reveal: { value: true }, copy: { value: true } });
  await selectRow(page, "Stone Guard");
  assert.equal(await page.textContent("#details-name"), "Stone Guard");
  // The references come on demand, once, for the catalog the rows belong to.
  await page.waitForSelector("#refs tbody tr");
  assert.deepEqual(await bodies(page, "catalogEntry"), [{ action: "catalogEntry", version: 1, index: 0 }]);
  const cells = await page.$$eval("#refs tbody tr", (rows) => rows.map((r) => [...r.querySelectorAll("td")].slice(0, 4).map((td) => td.textContent)));
  // Stored Spanish labels read in the interface's language.
  assert.deepEqual(cells, [["data/units.json", "units[0].model", "Guard", "Game"], ["client/hud.ts", "Line 12", "\"item0\"", "SDK"]]);
  await page.click('#refs tr[data-ref="1"] .ref-reveal');
  await page.click('#refs tr[data-ref="0"] .ref-copy');
  await page.click("#act-reveal");
  await page.click("#act-copy");
  await waitForMessage(page, "copy", 2);
  const sent = (await bodies(page)).filter((b) => b.action === "reveal" || b.action === "copy");
  assert.deepEqual(sent, [
    { action: "reveal", index: 0, ref: 1 }, { action: "copy", index: 0, ref: 0 },
    { action: "reveal", index: 0 }, { action: "copy", index: 0 },
  ]);
  await selectRow(page, "Broken");
  assert.match(await page.textContent(".entry-issues"), /JSON no válido/);
  await page.click("#issues-button");
  assert.equal(await page.$$eval("#issues-list .issue", (els) => els.length), 2);
  await page.context().close();
});

test("preview on demand draws models in 3D and sprite frames as pictures; errors are shown as given", async () => {
  const sprite = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  const page = await catalogPage({ preview: { value: { model: box, members: {} } } });
  await selectRow(page, "Iron Helmet");
  await page.click("#act-preview");
  await page.waitForSelector('.preview-pane[data-kind="model"]');
  assert.equal(await page.getAttribute(".preview-pane", "data-meshes"), "1");
  // The thumbnails' still pictures may still be asked for around it.
  assert.deepEqual((await bodies(page, "preview")).filter((b) => !b.still).at(-1), { action: "preview", index: 1 });

  // An SDK mesh with its texture.
  const rock = JSON.stringify({ vertices: [[0, 0, 0], [1, 0, 0], [0, 1, 0]], triangles: [[0, 1, 2]], uvs: [[0, 0], [1, 0], [0, 1]] });
  await setAnswer(page, "preview", { value: { model: rock, texture: sprite } });
  await selectRow(page, "Rock");
  await page.click("#act-preview");
  await page.waitForFunction(() => document.querySelector(".preview-pane").dataset.kind === "model" && document.querySelector("#details-name").textContent === "Rock");
  assert.equal(await page.getAttribute(".preview-pane", "data-meshes"), "1");

  await setAnswer(page, "preview", { value: { sprite } });
  await selectRow(page, "Walker");
  await page.click("#act-preview");
  await page.waitForSelector(".preview-pane img.sprite-frame");
  assert.equal(await page.getAttribute(".preview-pane img", "src"), sprite);
  // The frame is scaled up by a whole factor and centred in the pane.
  await page.waitForSelector(".preview-pane img[data-scale]");
  const [pane, img, scale] = await page.$eval(".preview-pane img", (el) => [el.parentElement.getBoundingClientRect().toJSON(), el.getBoundingClientRect().toJSON(), Number(el.dataset.scale)]);
  assert.ok(scale > 1, String(scale));
  assert.ok(Math.abs(img.x + img.width / 2 - (pane.x + pane.width / 2)) < 2 && Math.abs(img.y + img.height / 2 - (pane.y + pane.height / 2)) < 2);

  await setAnswer(page, "preview", { error: "The model or one of its dependencies could not be found." });
  await selectRow(page, "Stone Guard");
  await page.click("#act-preview");
  await page.waitForSelector(".preview-pane .error-text");
  assert.equal(await page.textContent(".preview-pane .error-text"), "The model or one of its dependencies could not be found.");
  await page.context().close();
});

test("entry actions send their bodies and show the replies", async () => {
  const page = await catalogPage({
    edit: { sequence: [{ value: true }, { error: "Refresh the catalog before editing this model." }, { value: true }] },
    teskarFile: { sequence: [{ value: true }, { value: false }, { error: "Could not save the Teskar copy." }] },
    share: { sequence: [{ value: "0123456789abcdef0123456789abcdef" }, { value: false }, { error: "Refresh the catalog before sharing." }] },
  });
  await selectRow(page, "Iron Helmet");
  const h1 = items[1].hash;
  await page.click("#act-edit");
  await page.click("#act-edit");
  await page.waitForSelector(".toast.error");
  assert.equal(await page.textContent(".toast.error .toast-text"), "Refresh the catalog before editing this model.");
  for (let i = 0; i < 3; i++) await page.click("#act-teskar-file");
  await waitForMessage(page, "teskarFile", 3);
  await page.click("#act-share-team");
  await page.click("#act-share-public");
  await page.click("#act-share-team");
  await waitForMessage(page, "share", 3);
  await page.waitForFunction(() => document.querySelectorAll(".toast.error").length >= 3);
  const texts = await page.$$eval(".toast .toast-text", (els) => els.map((e) => e.textContent));
  assert.ok(texts.includes("Teskar copy saved."));
  assert.ok(texts.includes("Could not save the Teskar copy."));
  assert.ok(texts.includes("Shared with your team."));
  assert.ok(texts.includes("Refresh the catalog before sharing."));
  // A double click on a row opens it too.
  await page.dblclick('.vrow:has(.name:text-is("Stone Guard"))');
  await waitForMessage(page, "edit", 3);
  assert.deepEqual(await bodies(page, "edit"), [{ action: "edit", index: 1 }, { action: "edit", index: 1 }, { action: "edit", index: 0 }]);
  assert.deepEqual(await bodies(page, "teskarFile"), Array(3).fill({ action: "teskarFile", index: 1, hash: h1 }));
  assert.deepEqual(await bodies(page, "share"), [
    { action: "share", scope: "team", index: 1, hash: h1 }, { action: "share", scope: "public", index: 1, hash: h1 },
    { action: "share", scope: "team", index: 1, hash: h1 }]);
  // Engine copies need a 3D model.
  await selectRow(page, "Walker");
  assert.equal(await page.isDisabled("#act-teskar"), true);
  await page.context().close();
});

test("engine copy is shown with its size and can be saved from the sheet", async () => {
  const copy = JSON.stringify({ kind: "native", model: { kind: "primitives", name: "Modelo", parts: [{ shape: "box", color: [1, 2, 3], position: [0, 0, 0], size: [1, 1, 1] }] }, name: "Modelo" });
  const own = JSON.stringify({ name: "Modelo", parts: [{ shape: "box" }, { shape: "sphere" }, { shape: "sphere" }] });
  const page = await catalogPage({ teskar: { sequence: [{ value: copy }, { error: "Teskar supports up to 6,000 triangles per model." }] }, teskarFile: { value: true }, preview: { value: { model: own } } });
  await selectRow(page, "Iron Helmet");
  await page.click("#act-teskar");
  await page.waitForSelector("#engine-save:not([disabled])");
  assert.equal(await page.inputValue("#engine-text"), copy);
  assert.match(await page.textContent("#engine-info"), /1 part · 12 triangles/);
  // The sheet gives the model's own count beside the copy's.
  await page.waitForSelector("#engine-own");
  assert.equal(await page.textContent("#engine-own"), "The model itself: 252 triangles");
  await page.click("#engine-save");
  await waitForMessage(page, "teskarFile");
  assert.deepEqual(await bodies(page, "teskar"), [{ action: "teskar", index: 1, hash: items[1].hash }]);
  await page.click("#engine-sheet .sheet-close");
  await page.click("#act-teskar");
  await page.waitForSelector("#engine-sheet .error-text");
  assert.equal(await page.textContent("#engine-sheet .error-text"), "Teskar supports up to 6,000 triangles per model.");
  await page.context().close();
});

test("folders, keys, sign-out and reloads", async () => {
  const page = await catalogPage({ add: { value: true }, remove: { value: true }, credentials: { value: true }, logout: { sequence: [{ error: "Close all editors before signing out." }, { value: true }] } });
  await page.click("#add-folder");
  await page.click("#ai-keys");
  await page.click('.source[data-source="1"] .source-remove');
  await waitForMessage(page, "catalogRows", 2);
  assert.equal(await page.$('.source[data-source="0"] .source-remove'), null, "pinned sources cannot be removed");
  await page.click("#logout");
  await page.waitForSelector(".toast.error");
  assert.equal(await page.textContent(".toast.error .toast-text"), "Close all editors before signing out.");
  await page.click("#logout");
  await waitForMessage(page, "logout", 2);
  await page.evaluate(() => window.reloadCatalog(true));
  await waitForMessage(page, "catalogRows", 3);
  const sent = (await bodies(page)).filter((b) => ["add", "remove", "credentials", "logout", "catalogRows"].includes(b.action));
  const held = ["r0", "r1", "r2"];
  assert.deepEqual(sent, [
    { action: "catalogRows", force: false, known: [] }, { action: "add" }, { action: "credentials" }, { action: "remove", source: 1 },
    { action: "catalogRows", force: false, known: held }, { action: "logout" }, { action: "logout" }, { action: "catalogRows", force: false, known: held }]);
  await page.context().close();
});

test("the program's reloads rescan what changed; Shift-click on refresh reads every file", async () => {
  const page = await catalogPage();
  await page.evaluate(() => window.reloadCatalog(true));
  await waitForMessage(page, "catalogRows", 2);
  await page.click("#refresh");
  await waitForMessage(page, "catalogRows", 3);
  await page.click("#refresh", { modifiers: ["Shift"] });
  await waitForMessage(page, "catalogRows", 4);
  assert.deepEqual((await bodies(page, "catalogRows")).map((b) => b.force), [false, false, false, true]);
  await page.context().close();
});

test("a running scan is visible, keeps the old list and only the newest reply counts", async () => {
  const page = await catalogPage();
  await selectRow(page, "Rock");
  await setAnswer(page, "catalogRows", { hold: true });
  await page.evaluate(() => window.reloadCatalog(true));
  await page.evaluate(() => window.reloadCatalog(true));
  await page.waitForSelector("#scan-status .spinner");
  assert.equal((await rowNames(page)).length, 6);
  // Changed sources come with new revisions.
  const smaller = inventory({ sources, items: items.slice(1, 3), revisions: ["s0", "s1", "s2"] });
  // The older request is overtaken: its error is not shown.
  await release(page, "catalogRows", { error: "A newer scan has started" });
  await release(page, "catalogRows", { value: smaller });
  await page.waitForFunction(() => !document.querySelector("#scan-status .spinner"));
  assert.deepEqual(await rowNames(page), ["Iron Helmet", "Rock"]);
  assert.equal(await page.textContent("#scan-status"), "");
  // The selection follows the entry to its new position.
  assert.equal(await page.textContent("#details-name"), "Rock");
  await setAnswer(page, "catalogRows", { error: "Sign in to continue." });
  await page.evaluate(() => window.reloadCatalog(false));
  await page.waitForFunction(() => document.querySelector("#scan-status").textContent === "Sign in to continue.");
  await page.context().close();
});

test("language change redraws the catalog without reloading", async () => {
  const page = await catalogPage({ language: { value: true, apply: true } }, { lang: "es" });
  await selectRow(page, "Stone Guard");
  assert.equal(await page.textContent("#act-preview"), "Vista previa");
  assert.equal(await page.textContent('.chip[data-type="Personaje"]'), "Personaje1");
  await page.evaluate(() => { window.__marker = 1; });
  await page.click(".lang-en");
  await page.waitForFunction(() => document.querySelector("#act-preview").textContent === "Preview");
  assert.equal(await page.textContent('.chip[data-type="Personaje"]'), "Character1");
  assert.equal(await page.getAttribute("#search", "placeholder"), "Search by name, id, path or project");
  assert.equal(await page.evaluate(() => window.__marker), 1);
  assert.deepEqual((await bodies(page, "language")), [{ action: "language", language: "en" }]);
  await page.context().close();
});

test("a 10,000-entry inventory keeps only visible rows in the document", async () => {
  const many = Array.from({ length: 10000 }, (_, i) => entry(i));
  const page = await catalogPage({ catalogRows: { value: inventory({ sources: [source("Big")], items: many }) }, preview: { error: "x" } });
  const rows = await page.$$eval(".vrow", (els) => els.length);
  assert.ok(rows > 5 && rows < 120, `rows in DOM: ${rows}`);
  await page.fill("#search", "item9999");
  assert.deepEqual(await rowNames(page), ["Item 9999"]);
  await page.fill("#search", "");
  await page.$eval("#entries", (el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForSelector('.vrow:has(.name:text-is("Item 9999"))');
  await page.context().close();
});

test("rows name their project under Everything, downloaded copies read as such, and an empty list says which filter empties it", async () => {
  const page = await catalogPage();
  const sub = (name) => page.textContent(`.vrow:has(.name:text-is("${name}")) .sub`);
  assert.equal(await sub("Stone Guard"), "Quarry · models/item0.qmodel");
  assert.equal(await sub("Rock"), "My folder · props/rock.json");
  assert.equal(await sub("<img src=x onerror=window.__owned=1>"), "Downloads · downloaded copy");
  await page.click('.source[data-source="1"] .source-name');
  assert.equal(await sub("Rock"), "props/rock.json");
  await page.click('.chip[data-type="Sprite"]');
  assert.equal(await page.textContent("#list-empty"), "No Sprite assets in My folder.");
  await page.fill("#search", "zzz");
  await page.waitForFunction(() => document.querySelector("#list-empty").textContent === "No assets match your search.");
  await page.context().close();
});

test("a reader sees sharing as unavailable, with the reason", async () => {
  const page = await catalogPage({ serverInfo: { value: { label: "ana@quarry", role: "reader", local: false } } });
  await selectRow(page, "Stone Guard");
  await page.waitForSelector("#share-unavailable");
  assert.equal(await page.isDisabled("#act-share-team"), true);
  assert.equal(await page.isDisabled("#act-share-public"), true);
  assert.match(await page.textContent("#share-unavailable"), /reader's/);
  await page.context().close();
});

test("a refused folder removal says why and shows the list as it is now", async () => {
  const page = await catalogPage({ remove: { error: "That folder is no longer in the catalog. Refresh the catalog and try again." } });
  await page.click('.source[data-source="1"] .source-remove');
  await page.waitForSelector(".toast.error");
  assert.equal(await page.textContent(".toast.error .toast-text"), "That folder is no longer in the catalog. Refresh the catalog and try again.");
  await waitForMessage(page, "catalogRows", 2);
  assert.equal((await rowNames(page)).length, 6);
  await page.context().close();
});

test("a sprite with an animation plays it, crisp and scaled, stops on another entry, and stays still with reduced motion", async () => {
  const colours = ["#ff0000", "#00ff00", "#0000ff"];
  const framesOf = (page) => page.evaluate((cs) => cs.map((c) => {
    const canvas = document.createElement("canvas");
    canvas.width = 4; canvas.height = 4;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = c; ctx.fillRect(0, 0, 4, 4);
    return canvas.toDataURL("image/png");
  }), colours);
  for (const motion of ["no-preference", "reduce"]) {
    const page = await catalogPage({}, { reducedMotion: motion });
    const frames = await framesOf(page);
    await setAnswer(page, "preview", { value: { sprite: frames[0], animation: { name: "idle", frames, fps: 30, loop: true } } });
    await selectRow(page, "Walker");
    await page.click("#act-preview");
    if (motion === "reduce") {
      await page.waitForSelector(".preview-pane img.sprite-frame");
      assert.equal(await page.getAttribute(".preview-pane img", "src"), frames[0]);
      assert.equal(await page.$(".preview-pane canvas"), null);
      await page.context().close();
      continue;
    }
    await page.waitForSelector(".preview-pane canvas.sprite-player[data-playing]");
    assert.equal(await page.getAttribute(".preview-pane canvas", "data-frames"), "3");
    assert.ok(Number(await page.getAttribute(".preview-pane canvas", "data-scale")) > 1);
    // Every frame is drawn in turn, each with its own pixels (frame number and pixels read at once).
    await page.waitForFunction(() => {
      const c = document.querySelector(".preview-pane canvas");
      const seen = (window.__seen ??= {});
      seen[c.dataset.frame] = Array.from(c.getContext("2d").getImageData(1, 1, 1, 1).data).join(",");
      return Object.keys(seen).length === 3;
    }, null, { polling: "raf" });
    assert.deepEqual(await page.evaluate(() => window.__seen), { 0: "255,0,0,255", 1: "0,255,0,255", 2: "0,0,255,255" });
    const player = await page.$(".preview-pane canvas");
    await setAnswer(page, "preview", { value: { model: box, members: {} } });
    await selectRow(page, "Iron Helmet");
    assert.equal(await player.getAttribute("data-stopped"), "true");
    assert.equal(await player.getAttribute("data-playing"), null);
    assert.deepEqual(await pageErrors(page), []);
    await page.context().close();
  }
});

test("a downloaded copy's row and details show its name and where it came from", async () => {
  const folder = "C0FFEE00-0000-4000-8000-000000000000", imported = "BEEF0000-0000-4000-8000-000000000000";
  const copies = [
    entry(0, { name: "Supply crate", path: `${folder}/Crate-c0ffee.qmodel`, source: 1 }),
    entry(1, { name: "Ship", path: `${imported}/Ship-beef00.qmodel`, source: 1 }),
    entry(2, { name: "Older copy", path: "0A0A0A0A-0000-4000-8000-000000000000/Old-0a0a0a.qmodel", source: 1 }),
  ];
  const saved = Date.UTC(2026, 11, 18, 12) / 1000, shared = Date.UTC(2026, 11, 17, 12) / 1000;
  const page = await catalogPage({
    catalogRows: { value: inventory({ sources: [source("Quarry"), source("Descargas", { downloads: true })], items: copies }) },
    copyOrigins: { value: {
      [folder]: { name: "Crate for level 2", space: "team", server: "library.example", author: "Bea", shared, saved },
      [imported]: { name: "Ship", imported: true, file: "ship.glb", saved },
    } },
    language: { value: true, apply: true },
  });
  await page.waitForFunction(() => [...document.querySelectorAll(".vrow .name")].some((e) => e.textContent === "Crate for level 2"));
  const rows = () => page.$$eval(".vrow", (els) => els.map((e) => [e.querySelector(".name").textContent, e.querySelector(".sub").textContent]));
  assert.deepEqual(await rows(), [
    ["Crate for level 2", "Downloads · Shared by Bea · Team · library.example · Dec 17, 2026"],
    ["Ship", "Downloads · Imported from ship.glb · Dec 18, 2026"],
    ["Older copy", "Downloads · downloaded copy"],
  ]);
  // The copy is found by the name and sharer its row shows.
  for (const [text, found] of [["level 2", ["Crate for level 2"]], ["bea", ["Crate for level 2"]], ["ship", ["Ship"]]]) {
    await page.fill("#search", text);
    await page.waitForFunction((n) => document.querySelectorAll(".vrow").length === n, found.length);
    assert.deepEqual(await rowNames(page), found, text);
  }
  await page.fill("#search", "");
  await page.waitForFunction(() => document.querySelectorAll(".vrow").length === 3);
  await selectRow(page, "Crate for level 2");
  assert.equal(await page.textContent("#details-name"), "Crate for level 2");
  const facts = () => page.$$eval("#details .facts dt", (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  const en = await facts();
  assert.equal(en.Origin, "Team · library.example");
  assert.equal(en["Shared by"], "Bea");
  assert.equal(en.Shared, "Dec 17, 2026");
  assert.equal(en.Downloaded, "Dec 18, 2026");
  // Both languages.
  await page.click(".lang-es");
  await page.waitForFunction(() => document.querySelector("#details .facts dt") && [...document.querySelectorAll("#details .facts dt")].some((d) => d.textContent === "Origen"));
  const es = await facts();
  assert.equal(es.Origen, "Equipo · library.example");
  assert.equal(es["Compartida por"], "Bea");
  assert.match((await rows())[0][1], /^Descargas · Compartida por Bea · Equipo · library\.example · 17 dic 2026$/);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("rows with the same content all get the thumbnail, however the previews arrive", async () => {
  // Two projects holding the same rock mesh give two entries with one hash.
  const rock = JSON.stringify({ vertices: [[0, 0.6, 0], [0, 0, 0], [0.8, 0.2, 0], [0, 0.2, 0.8], [-0.8, 0.2, 0]], triangles: [[0, 3, 2], [0, 4, 3], [1, 2, 3], [1, 3, 4]] });
  const same = "r".repeat(43) + "=";
  const meshes = [
    entry(0, { name: "rock", type: "Malla SDK", path: "meshes/rock.json", hash: same }),
    entry(1, { name: "crate", type: "Malla SDK", path: "meshes/crate.json" }),
    entry(2, { name: "rock", type: "Malla SDK", path: "meshes/rock.json", hash: same, source: 1 }),
  ];
  const page = await catalogPage({
    catalogRows: { value: inventory({ sources: [source("Ferrowake"), source("Lumenreach")], items: meshes }) },
    preview: { value: { model: rock } },
  });
  await page.waitForFunction(() => document.querySelectorAll(".vrow .c-thumb img").length === 3);
  const drawn = await page.$$eval(".vrow", (rows) => rows.map((r) => [r.dataset.index, !!r.querySelector(".c-thumb img")]));
  assert.deepEqual(drawn, [["0", true], ["1", true], ["2", true]]);
  // Thumbnails ask for still pictures only.
  assert.ok((await bodies(page, "preview")).every((b) => b.still === true));
  await page.context().close();
});

test("the search hint is shown whole in both languages, at the smallest and the default width", async () => {
  const cut = [];
  for (const width of [930, 1410]) {
    for (const lang of ["es", "en"]) {
      const page = await catalogPage({}, { lang, viewport: { width, height: 700 } });
      const fit = await page.$eval("#search", (el) => {
        const style = getComputedStyle(el);
        const context = document.createElement("canvas").getContext("2d");
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { hint: el.placeholder, need: context.measureText(el.placeholder).width, room };
      });
      if (fit.need > fit.room) cut.push(`${width}px ${lang}: "${fit.hint}" needs ${Math.ceil(fit.need)}px of ${Math.floor(fit.room)}px`);
      await page.context().close();
    }
  }
  assert.deepEqual(cut, []);
});

test("after a rescan where one source changed, the list, counts and selection are what a fresh load shows", async () => {
  const kinds = ["Personaje", "Equipo", "Objeto", "Sprite"];
  const names = ["Stone Guard", "Iron Gate", "Moss Rock", "Hero Banner", "Gate Stone"];
  const make = (s, n, renamed = -1) => Array.from({ length: n }, (_, i) => entry(s * 100 + i, {
    source: s, path: `models/m${i}.qmodel`, type: kinds[(i + s) % 4], bytes: 500 + ((i * 37 + s) % 11),
    name: i === renamed ? "Stone Renamed" : `${names[(i + s) % 5]} ${i % 4}`,
  }));
  const four = [source("Quarry"), source("Forest"), source("Hills"), source("Coast")];
  const before = inventory({ sources: four, items: [0, 1, 2, 3].flatMap((s) => make(s, 10)) });
  // Source 1 changed: an entry renamed, one more entry, the others the same rows again.
  const afterItems = [0, 1, 2, 3].flatMap((s) => (s === 1 ? make(1, 11, 3) : make(s, 10)));
  const after = inventory({ sources: four, items: afterItems, revisions: ["r0", "r1b", "r2", "r3"] });
  const opts = { viewport: { width: 1400, height: 2600 } };
  const shown = (page) => page.evaluate(() => ({
    rows: [...document.querySelectorAll(".vrow")].filter((r) => r.style.display !== "none")
      .sort((a, b) => Number(a.dataset.position) - Number(b.dataset.position))
      .map((r) => [r.querySelector(".name").textContent, r.querySelector(".sub").textContent, r.classList.contains("selected")]),
    count: document.querySelector("#count").textContent,
    types: [...document.querySelectorAll(".chip-count")].map((c) => c.textContent),
    sources: [...document.querySelectorAll("#sources .dim")].map((c) => c.textContent),
    details: document.querySelector("#details-name")?.textContent ?? null,
  }));
  const steps = [
    { sort: "name", search: "stone", select: "Stone Guard 0", where: 2 },
    { sort: "size", search: "gate", select: "Iron Gate 1", where: 1 },
    { sort: "catalog", search: "", select: "Gate Stone 3", where: 1, type: "Personaje" },
    { sort: "type", search: "o", select: "Hero Banner 1", where: 3 },
  ];
  for (const step of steps) {
    const setUp = async (page) => {
      await page.selectOption("#sort", step.sort);
      if (step.type) await page.click(`.chip[data-type="${step.type}"]`);
      await page.fill("#search", step.search.slice(0, -1));
      await page.fill("#search", step.search);
    };
    const page = await catalogPage({ catalogRows: { value: before } }, opts);
    await setUp(page);
    await page.click(`.vrow:has(.sub:text-matches("^${four[step.where].name} · ")):has(.name:text-is("${step.select}"))`);
    await setAnswer(page, "catalogRows", { value: after });
    await page.evaluate(() => window.reloadCatalog(true));
    await page.waitForFunction(() => !document.body.classList.contains("scanning"));
    const fresh = await catalogPage({ catalogRows: { value: after } }, opts);
    await setUp(fresh);
    if (step.select !== "Gate Stone 3") {
      await fresh.click(`.vrow:has(.sub:text-matches("^${four[step.where].name} · ")):has(.name:text-is("${step.select}"))`);
    } else {
      // The selected entry was renamed by the rescan: it stays selected under its new name.
      await fresh.click(`.vrow:has(.sub:text-matches("^Forest · ")):has(.name:text-is("Stone Renamed"))`);
    }
    const rescanned = await shown(page);
    assert.deepEqual(rescanned, await shown(fresh), JSON.stringify(step));
    assert.ok(rescanned.rows.some((r) => r[2]), JSON.stringify(step));
    // Typing on and going back over texts typed before the rescan.
    for (const text of [step.search + "e", step.search.slice(0, 1), "", "rename"]) {
      await page.fill("#search", text);
      await fresh.fill("#search", text);
      assert.deepEqual(await shown(page), await shown(fresh), `${JSON.stringify(step)} then "${text}"`);
    }
    assert.deepEqual(await pageErrors(page), []);
    await page.context().close();
    await fresh.context().close();
  }
});

test("references asked for under a catalog a rescan replaced come under the new one; a rescan that changed nothing keeps the pane", async () => {
  const page = await catalogPage({ catalogEntry: { hold: true } });
  await selectRow(page, "Stone Guard");
  await waitForMessage(page, "catalogEntry");
  // The rescan lands while the references are on their way; the program refuses the old version.
  await page.evaluate(() => { delete window.__bridge.answers.catalogEntry; window.reloadCatalog(true); });
  await waitForMessage(page, "catalogEntry", 2);
  await release(page, "catalogEntry", { error: "A newer scan has started" });
  await page.waitForSelector("#refs tbody tr");
  assert.deepEqual((await bodies(page, "catalogEntry")).map((b) => b.version), [1, 2]);
  // Nothing changed this time: the pane, references and all, stays as it is.
  await page.evaluate(() => { document.querySelector("#details-name").dataset.old = "1"; window.reloadCatalog(true); });
  await waitForMessage(page, "catalogRows", 3);
  await page.waitForFunction(() => !document.body.classList.contains("scanning"));
  assert.equal(await page.getAttribute("#details-name", "data-old"), "1");
  assert.equal((await bodies(page, "catalogEntry")).length, 2);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("Home, End, Page Down and Page Up move the selection, and names sort by the app's language", async () => {
  // Spanish puts "ñ" after "n"; English collation puts it with "n".
  const many = Array.from({ length: 60 }, (_, i) => entry(i, { name: `Item ${String(i).padStart(2, "0")}` }));
  many.push(entry(60, { name: "ñu" }), entry(61, { name: "nube" }), entry(62, { name: "oso" }));
  const page = await catalogPage({ catalogRows: { value: inventory({ sources: [source("Quarry")], items: many }) } }, { viewport: { width: 1400, height: 700 } });
  const selected = () => page.$eval(".vrow.selected .name", (r) => r.textContent);
  await selectRow(page, "Item 00");
  await page.keyboard.press("End");
  assert.equal(await selected(), "oso");
  await page.keyboard.press("Home");
  assert.equal(await selected(), "Item 00");
  await page.keyboard.press("PageDown");
  const down = await selected();
  assert.notEqual(down, "Item 00");
  assert.ok(await page.$eval(".vrow.selected", (r) => {
    const box = r.getBoundingClientRect(), list = r.closest("[role=listbox], .vlist, #list")?.getBoundingClientRect() ?? document.body.getBoundingClientRect();
    return box.top >= list.top && box.bottom <= list.bottom;
  }), "the selected row is scrolled into view");
  await page.keyboard.press("PageUp");
  assert.equal(await selected(), "Item 00");

  await page.selectOption("#sort", "name");
  const lastThree = async () => {
    await page.keyboard.press("End");
    const names = [await selected()];
    for (let i = 0; i < 2; i++) {
      await page.keyboard.press("ArrowUp");
      names.unshift(await selected());
    }
    return names;
  };
  assert.deepEqual(await lastThree(), ["ñu", "nube", "oso"].sort(new Intl.Collator("en").compare));
  await page.evaluate(() => { window.morvoLanguage = "es"; window.dispatchEvent(new Event("morvolanguagechange")); });
  assert.deepEqual(await lastThree(), ["nube", "ñu", "oso"]);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("a language change keeps an open 3D preview drawn", async () => {
  const page = await catalogPage({ preview: { value: { model: box, members: {} } }, language: { value: true, apply: true } });
  await selectRow(page, "Iron Helmet");
  await page.click("#act-preview");
  await page.waitForSelector('.preview-pane[data-kind="model"] canvas');
  await page.click(".lang-es");
  await page.waitForFunction(() => document.querySelector("#act-preview").textContent === "Vista previa");
  assert.equal(await page.getAttribute(".preview-pane", "data-kind"), "model");
  assert.equal(await page.$$eval(".preview-pane canvas", (c) => c.length), 1);
  assert.equal(await page.$(".preview-pane .note"), null);
  // Drawn again from what the page holds.
  assert.ok(await page.evaluate(() => document.querySelector(".preview-pane").dataset.drawn > 1));
  await page.context().close();
});

test("the window's default and minimum sizes lay the catalog out in one header row, in both languages", async () => {
  const refs = Array.from({ length: 4 }, (_, i) => ({ file: `client/levels/level_${i}.json`, field: `units[${i}].model`, label: "Guard", role: "Juego" }));
  const many = Array.from({ length: 30 }, (_, i) => entry(i, { name: `Stone Guard ${i}`, type: "Personaje", refs: i === 0 ? refs : [] }));
  // The program's default window and its minimum (the shell sets both).
  for (const [width, height, wide] of [[1320, 818, true], [930, 610, false]]) {
    for (const lang of ["en", "es"]) {
      const page = await catalogPage({ catalogRows: { value: inventory({ sources, items: many }) } }, { lang, viewport: { width, height } });
      await selectRow(page, "Stone Guard 0");
      await page.waitForSelector("#refs tbody tr");
      const where = `${width}×${height} ${lang}`;
      const m = await page.evaluate(() => {
        const shown = (el) => el.offsetWidth > 0 && el.offsetHeight > 0;
        const header = [...document.querySelector("header.top").children].filter(shown);
        const tops = header.map((el) => Math.round(el.getBoundingClientRect().top + el.getBoundingClientRect().height / 2));
        const clipped = [...document.querySelectorAll("header button, .filters select, footer button, #details .actions button, #refs button")]
          .filter((b) => shown(b) && b.scrollWidth > b.clientWidth + 1)
          .map((b) => b.textContent);
        const column = (c) => shown(document.querySelector(`.list-head > .${c}`));
        return {
          rows: new Set(tops.map((t) => Math.round(t / 8))).size,
          spread: Math.max(...tops) - Math.min(...tops),
          clipped,
          source: column("c-source"),
          refs: column("c-refs"),
          file: document.querySelector("#refs tbody td").getBoundingClientRect().width,
          fileClipped: [...document.querySelectorAll("#refs tbody tr > td:first-child")].some((td) => td.scrollWidth > td.clientWidth + 1),
        };
      });
      assert.ok(m.spread <= 4, `${where}: the header takes one row (${JSON.stringify(m)})`);
      assert.deepEqual(m.clipped, [], `${where}: no button text is cut`);
      assert.equal(m.fileClipped, false, `${where}: a reference's file shows whole (${m.file} px)`);
      if (wide) {
        assert.ok(m.source && m.refs, `${where}: the list shows the project and the reference count`);
      }
      await page.context().close();
    }
  }
});
