// Flows of the main window that go through native dialogs or the team server, each checked on
// what the page shows and on what the program did on disk or on the server.
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { check, dialogs, select, sleep, until } from './lib.mjs';

// ---- what the page shows ----

const details = (w) => w.run("return (document.getElementById('details-name') || {}).textContent;");
const search = (w, text) => w.run(`const s = document.getElementById('search'); s.value = ${JSON.stringify(text)};
  s.dispatchEvent(new Event('input')); return true;`);
// Selects the asset of that name: the list draws only the rows in view, so the search narrows
// it first.
export async function pick(w, name) {
  await search(w, name);
  const picked = await until(async () => await select(w.run, name) && (await details(w)) === name, 20);
  await search(w, '');
  return !!picked && (await details(w)) === name;
}
export const click = (w, selector) => w.run(`const e = document.querySelector(${JSON.stringify(selector)});
  if (!e || e.disabled) return false; e.click(); return true;`);
const disabled = (w, selector) => w.run(`const e = document.querySelector(${JSON.stringify(selector)}); return !!e && e.disabled;`);
const listed = (w) => w.run("return Array.from(document.querySelectorAll('.vlist .name')).map((n) => n.textContent);");
// Whether the catalog lists an asset of that name: the list draws only the rows in view, so the
// search narrows it first, and is cleared again.
async function lists(w, name) {
  await search(w, name);
  const found = await until(async () => (await listed(w)).includes(name), 3, 200);
  await search(w, '');
  return !!found;
}
const sources = (w) => w.run("return Array.from(document.querySelectorAll('#sources .source')).map((s) => ({ index: Number(s.dataset.source), title: s.querySelector('.source-name').title, removable: !!s.querySelector('.source-remove') }));");

// Every toast the page shows from now on, kept (they go away after a few seconds).
export const watchToasts = (w) => w.run(`if (!window.__toasts) {
    window.__toasts = [];
    new MutationObserver((changes) => { for (const c of changes) for (const n of c.addedNodes)
      if (n.classList && n.classList.contains('toast')) window.__toasts.push({ kind: n.classList.contains('error') ? 'error' : 'info', text: n.textContent }); })
      .observe(document.body, { childList: true, subtree: true });
  }
  return true;`);
const toastsSince = async (w, from) => ((await w.run('return window.__toasts || [];')) || []).slice(from);
const toastCount = async (w) => ((await w.run('return window.__toasts || [];')) || []).length;
async function nextToast(w, from, seconds = 30) {
  return until(async () => (await toastsSince(w, from))[0], seconds);
}

// JSON text with the members of every object in order, to compare documents by value.
const canonical = (v) => JSON.stringify(v, (k, x) => (x && typeof x === 'object' && !Array.isArray(x)
  ? Object.fromEntries(Object.keys(x).sort().map((key) => [key, x[key]])) : x));

// ---- the team server, asked directly with an account's own token ----

function request(origin, ca, method, target, { body, token, form } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (token) headers.authorization = `Bearer ${token}`;
    if (body !== undefined) headers['content-type'] = form ? 'application/x-www-form-urlencoded' : 'application/json';
    const data = body === undefined ? undefined : form ? body : JSON.stringify(body);
    if (data !== undefined) headers['content-length'] = Buffer.byteLength(data);
    const r = https.request(new URL(target, origin), { method, ca, headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, bytes: Buffer.concat(parts) }));
    });
    r.on('error', reject);
    r.end(data);
  });
}
export async function serverAs(account, password) {
  const config = JSON.parse(fs.readFileSync(process.env.MORVO_CONFIG, 'utf8'));
  const origin = config.libraryServer, ca = fs.readFileSync(config.caFile);
  const signed = JSON.parse((await request(origin, ca, 'POST', '/v1/signin', { body: { account, password } })).bytes);
  const form = `grant_type=refresh_token&refresh_token=${encodeURIComponent(signed.token)}`;
  const tokens = JSON.parse((await request(origin, ca, 'POST', `/v1/token?key=${encodeURIComponent(signed.apiKey)}`, { body: form, form: true })).bytes);
  const call = (method, target) => request(origin, ca, method, target, { token: tokens.id_token });
  return {
    list: async (scope) => JSON.parse((await call('GET', `/v1/${scope}`)).bytes).items,
    fetch: async (scope, id) => (await call('GET', `/v1/${scope}/${id}`)).bytes,
  };
}

// ---- flows ----

// Engine copy saved through the save panel: a valid engine document with the model's parts,
// within the 2 MiB budget.
export async function engineCopySaved(w, { work, original }) {
  const file = path.join(work, 'crate-teskar.json');
  const before = await toastCount(w);
  check(await pick(w, 'Supply crate') && await click(w, '#act-teskar-file'), 'the engine copy can be saved from the details');
  const panel = await dialogs.find('Teskar');
  if (!check(!!panel, 'saving the engine copy opens the save panel', JSON.stringify(dialogs.list()))) return;
  if (!check(!!await dialogs.choose('Teskar', file, 'Save'), 'the save panel takes the file name')) return;
  const written = await until(async () => fs.existsSync(file) && fs.readFileSync(file, 'utf8'), 20);
  let valid = false;
  try {
    const doc = JSON.parse(written);
    const model = doc.model && typeof doc.model === 'object' ? doc.model : doc;
    const source = JSON.parse(fs.readFileSync(original, 'utf8'));
    valid = Buffer.byteLength(written) <= 2 << 20 && Array.isArray(model.parts) && model.parts.length === source.parts.length;
  } catch {}
  check(valid, 'the saved engine copy is a model with the parts of the file, within 2 MiB', String(written).slice(0, 200));
  const said = await nextToast(w, before);
  check(!!said && said.kind === 'info', 'the page says the engine copy was saved', JSON.stringify(said));
}

// A model over the engine's triangle budget: the sheet says why and offers no save, and saving to
// a file is refused before any panel.
export async function engineCopyRefused(w, { work, name }) {
  const file = path.join(work, 'over-budget.json');
  check(await pick(w, name), `the over-budget model ${name} is listed`);
  await click(w, '#act-teskar');
  const refused = await until(async () => w.run(`const n = document.querySelector('#engine-sheet .preview-pane .note.error-text');
    return n && n.textContent;`), 30);
  check(!!refused && /6,?000/.test(refused), 'the engine copy sheet says the model is over the triangle budget', refused);
  check(await disabled(w, '#engine-save'), 'the sheet offers no save of a refused copy');
  await click(w, '#engine-sheet .sheet-close');
  const before = await toastCount(w);
  await click(w, '#act-teskar-file');
  const said = await nextToast(w, before);
  check(!!said && said.kind === 'error' && /6,?000/.test(said.text), 'saving an over-budget copy to a file is refused', JSON.stringify(said));
  check(!(dialogs.list() || []).some((d) => d.role !== 'frame'), 'no save panel is shown for a refused copy');
  check(!fs.existsSync(file), 'no file is written for a refused copy');
}

// Adding a folder through the folder chooser, refreshing it after a change on disk, removing it.
export async function folders(w, { folder, settings, newModel, whileAdded }) {
  const saved = () => { try { return JSON.parse(fs.readFileSync(settings, 'utf8')).folders || []; } catch { return []; } };
  check(await click(w, '#add-folder'), 'the add-folder button is offered');
  const chooser = await dialogs.find('Add a Project');
  if (!check(!!chooser, 'adding a folder opens the folder chooser', JSON.stringify(dialogs.list()))) return;
  if (!check(!!await dialogs.choose('Add a Project', folder, 'Add'), 'the folder chooser takes the folder')) return;
  const added = await until(async () => (await sources(w)).find((s) => s.title === folder), 30);
  if (!check(!!added && added.removable, 'the added folder is listed with its remove button', JSON.stringify(await sources(w)))) return;
  check(saved().includes(folder), 'the added folder is kept in the settings', JSON.stringify(saved()));
  check(!!await until(async () => lists(w, 'Park bench'), 30), "the added folder's models are listed");

  // A model saved by another program is listed after a refresh.
  newModel();
  await click(w, '#refresh');
  check(!!await until(async () => lists(w, 'Street lamp'), 30), 'refreshing lists a model added on disk');

  await whileAdded();

  await w.run(`const s = Array.from(document.querySelectorAll('#sources .source')).find((s) => s.querySelector('.source-name').title === ${JSON.stringify(folder)});
    s.querySelector('.source-remove').click(); return true;`);
  check(!!await until(async () => !(await sources(w)).some((s) => s.title === folder), 30), 'the removed folder is no longer listed');
  check(!saved().includes(folder), 'the removed folder is gone from the settings', JSON.stringify(saved()));
  check(!!await until(async () => !await lists(w, 'Park bench'), 30), "the removed folder's models are no longer listed");
}

// Imports of an OBJ, an STL and a GLB file through the open panel: the sheet shows the converted
// model, and saving stores a valid model in Downloads that the catalog lists.
export async function imports(w, { samples, downloads }) {
  for (const [file, triangles] of [['pyramid.obj', 6], ['wedge.stl', 8], ['tetra.glb', 4]]) {
    const before = new Set(fs.existsSync(downloads) ? fs.readdirSync(downloads, { recursive: true }) : []);
    check(await click(w, '#import'), `the import button is offered (${file})`);
    if (!check(!!await dialogs.choose('Import 3D model', path.join(samples, file), 'Preview'), `the open panel takes ${file}`)) continue;
    const stats = await until(async () => w.run("const s = document.getElementById('import-stats'); return s && s.textContent;"), 30);
    if (!check(!!stats && new RegExp(`\\b${triangles} triangles\\b`).test(stats), `the import sheet shows the converted ${file}`, stats)) continue;
    check((await w.shotColours('#import-sheet canvas')) >= 8, `the import sheet draws ${file}`);
    const name = `Imported ${path.parse(file).name}`;
    await w.run(`const n = document.getElementById('import-name'); n.value = ${JSON.stringify(name)}; n.dispatchEvent(new Event('input')); return true;`);
    check(await click(w, '#import-save'), `the import of ${file} can be saved`);
    const stored = await until(async () => {
      const now = fs.existsSync(downloads) ? fs.readdirSync(downloads, { recursive: true }) : [];
      return now.filter((f) => !before.has(f) && visible(f) && /\.(qmodel|json)$/.test(f)).map((f) => path.join(downloads, f))[0];
    }, 30);
    let model;
    try { model = JSON.parse(fs.readFileSync(stored, 'utf8')); } catch {}
    const body = model && model.model && typeof model.model === 'object' ? model.model : model;
    if (!check(!!body && body.name === name && Array.isArray(body.parts) && body.parts.length > 0,
      `the import of ${file} is stored in Downloads as a model`, stored)) continue;
    check(!!await until(async () => lists(w, name), 30), `the catalog lists the imported ${file}`);
  }
}

// Shares the selected model with the team through the name sheet; answers the sheet's texts.
async function shareThroughSheet(w, name) {
  await click(w, '#act-share-team');
  const sheet = await dialogs.find('Share with your team?');
  check(!!await dialogs.fill('Share with your team?', name), 'the sheet takes the catalog name');
  check(!!await dialogs.press('Share with your team?', 'Share with Team'), "the sheet's share button is pressed");
  return sheet;
}

// Shares "Stone well" under name and answers the copy's id, as the server lists it.
export async function shareCopy(w, name, server) {
  check(await pick(w, 'Stone well'), 'the model to share is selected');
  await shareThroughSheet(w, name);
  const copy = await until(async () => (await server.list('team')).find((c) => c.name === name), 30);
  check(!!copy, 'the team server holds the shared copy', name);
  return copy && copy.id;
}

// Sharing as an account of a role: share to the team (the name sheet), list, preview, download
// (the bytes the server holds), withdraw; actions the role may not use shown unavailable.
// A saved copy's own files, not its staging folder or the origin kept beside it (hidden names).
const visible = (f) => f.split(path.sep).every((part) => !part.startsWith('.'));

export async function sharing(w, { role, account, password, downloads, othersCopy }) {
  const server = await serverAs(account, password);
  const reader = role === 'reader';
  check(await pick(w, 'Stone well'), `the model to share is selected (${role})`);
  const offered = await w.run(`return ['#act-share-team', '#act-share-public'].map((s) => { const b = document.querySelector(s); return !!b && !b.disabled; });`);
  let id = othersCopy;
  if (reader) {
    check(offered.every((o) => !o), 'a reader is not offered sharing', JSON.stringify(offered));
    check(!!await w.run("const n = document.getElementById('share-unavailable'); return n && n.textContent.length > 0;"),
      'a reader is told why sharing is unavailable');
  } else {
    check(offered.every((o) => o), `the ${role} is offered sharing`, JSON.stringify(offered));
    const name = `Well by ${role}`;
    const sheet = await shareThroughSheet(w, name);
    check(!!sheet && sheet.description.includes('Stone well'), 'sharing asks for the catalog name in a sheet', JSON.stringify(sheet));
    const copy = await until(async () => (await server.list('team')).find((c) => c.name === name), 30);
    if (!check(!!copy && copy.mine === true && copy.kind === 'native', `the team server holds the ${role}'s copy`, JSON.stringify(copy))) return { server };
    id = copy.id;
  }

  // The shared list, a preview and a download of the copy.
  await click(w, '#shared');
  const row = `#shared-list .shared-item[data-id="${id}"]`;
  if (!check(!!id && !!await until(async () => w.run(`return !!document.querySelector(${JSON.stringify(row)});`), 30), `the shared list shows the copy (${role})`)) {
    await click(w, '#shared-sheet .sheet-close');
    return { server };
  }
  await click(w, `${row} .shared-preview`);
  check(!!await until(async () => (await w.shotColours('#shared-sheet canvas')) >= 16 || undefined, 30, 1000),
    `the preview of the shared copy is drawn (${role})`);
  const before = new Set(fs.existsSync(downloads) ? fs.readdirSync(downloads, { recursive: true }) : []);
  await click(w, `${row} .shared-save`);
  const saved = await until(async () => {
    const now = fs.existsSync(downloads) ? fs.readdirSync(downloads, { recursive: true }) : [];
    return now.filter((f) => !before.has(f) && visible(f) && fs.statSync(path.join(downloads, f)).isFile()).map((f) => path.join(downloads, f))[0];
  }, 30);
  // Where the copy came from is kept beside it, and its row names the copy and its origin.
  let origin = {};
  try { origin = JSON.parse(fs.readFileSync(path.join(path.dirname(saved), '.origin.json'), 'utf8')); } catch {}
  const listed = ((await server.list('team')).find((c) => c.id === id) || {});
  check(origin.space === 'team' && origin.name === listed.name && origin.author === listed.author,
    `the downloaded copy keeps where it came from (${role})`, JSON.stringify(origin));
  // The copy is stored as its model document: the same values as the bytes the server holds,
  // which match the digest it lists.
  const held = await server.fetch('team', id);
  const digest = ((await server.list('team')).find((c) => c.id === id) || {}).digest;
  check(crypto.createHash('sha256').update(held).digest('hex') === digest, `the server's copy matches its digest (${role})`);
  let same = false;
  try { same = canonical(JSON.parse(fs.readFileSync(saved, 'utf8'))) === canonical(JSON.parse(held).model); } catch {}
  check(!!saved && same, `the downloaded copy holds the server's model (${role})`, saved);

  // Withdraw: offered for one's own copies, and to editors for any copy of the team.
  const canWithdraw = (copy) => w.run(`return !!document.querySelector('#shared-list .shared-item[data-id="${copy}"] .shared-withdraw');`);
  const withdrawable = await canWithdraw(id);
  if (othersCopy && othersCopy !== id) {
    const others = await canWithdraw(othersCopy);
    check(role === 'editor' ? others : !others, `the ${role} is ${role === 'editor' ? '' : 'not '}offered to withdraw another's copy`);
  }
  if (reader) {
    check(!withdrawable, 'a reader is not offered to withdraw');
  } else {
    if (check(withdrawable, `the ${role} is offered to withdraw its copy`)) {
      await click(w, `${row} .shared-withdraw`);
      const confirm = await dialogs.find('Unpublish');
      check(!!confirm && confirm.buttons.includes('Cancel'), 'withdrawing asks first', JSON.stringify(confirm));
      check(!!await dialogs.press('Unpublish', 'Unpublish'), "the sheet's withdraw button is pressed");
      check(!!await until(async () => !(await server.list('team')).some((c) => c.id === id), 30), `the team server no longer holds the ${role}'s copy`);
      check(!!await until(async () => w.run(`return !document.querySelector(${JSON.stringify(row)});`), 30), 'the withdrawn copy leaves the shared list');
    }
  }
  await click(w, '#shared-sheet .sheet-close');
  return { id, server };
}

// ---- the editor window, opened from the catalog ----

// Opens the selected asset's editor and switches the session to it; answers the catalog's
// window handle, to come back to.
async function openEditor(w, name) {
  const main = await w.handle();
  const before = new Set(await w.windows());
  check(await pick(w, name) && await click(w, '#act-edit'), `the editor of ${name} can be opened`);
  const editor = await until(async () => (await w.windows()).find((h) => !before.has(h)), 30);
  if (!check(!!editor, `the editor of ${name} opens in its own window`)) return undefined;
  await w.switchTo(editor);
  check(!!await until(async () => w.run("return !!document.getElementById('download');"), 30), `the editor of ${name} is shown`);
  return main;
}
// Closes the editor of that asset (without edits) as a user does, and goes back to main.
async function closeEditor(w, main, name) {
  check(!!await dialogs.close(`${name} · `), `the editor of ${name} closes`);
  await w.switchTo(main);
}
const status = (w) => w.run("const s = document.getElementById('status'); return s ? s.textContent : '';");

// The entries of a zip file, read by Python's zipfile (which also checks every entry's CRC):
// [{name, date: [y, m, d, ...], text}] or undefined.
function zipEntries(file) {
  const script = `import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
print(json.dumps(None if bad else [{"name": i.filename, "date": list(i.date_time), "text": z.read(i).decode("utf-8")} for i in z.infolist()]))`;
  const r = spawnSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8', timeout: 20000 });
  try { return JSON.parse(r.stdout) || undefined; } catch { return undefined; }
}

// Export of a figure from its editor: the document alone through the save panel, then as a zip
// with its parts; each file on disk holds what the editor shows.
export async function exportAndZip(w, { work }) {
  const main = await openEditor(w, 'Lumenreach hero');
  if (!main) return;
  const single = path.join(work, 'hero.qmodel');
  await click(w, '#download');
  if (!check(!!await dialogs.choose('', single, 'Save'), 'the export save panel takes the file name')) return closeEditor(w, main, 'Lumenreach hero');
  const doc = await until(async () => { try { return JSON.parse(fs.readFileSync(single, 'utf8')); } catch { return undefined; } }, 20);
  check(!!doc && doc.name === 'Lumenreach hero' && doc.base === 'lumenreach_body', 'the exported file is the figure', String(JSON.stringify(doc)).slice(0, 200));
  check(!!await until(async () => (await status(w)).includes('hero.qmodel'), 10), 'the editor says under which name it was exported', await status(w));

  const archive = path.join(work, 'hero.zip');
  check(await click(w, '#download-zip'), 'the editor offers the export with its parts');
  if (!check(!!await dialogs.choose('', archive, 'Save'), 'the zip save panel takes the file name')) return closeEditor(w, main, 'Lumenreach hero');
  const entries = await until(async () => fs.existsSync(archive) && zipEntries(archive), 20);
  const names = (entries || []).map((e) => e.name).sort();
  check(JSON.stringify(names) === JSON.stringify(['Lumenreach-hero.qmodel', 'parts/helmet.qmodel', 'parts/lumenreach_body.qmodel', 'parts/sword.qmodel']),
    'the zip holds the figure and its parts', JSON.stringify(names));
  let readable = false;
  try { readable = entries.every((e) => typeof JSON.parse(e.text) === 'object'); } catch {}
  check(readable && entries.every((e) => e.date[0] >= 1980 && e.date[1] >= 1 && e.date[2] >= 1), 'every zip entry is a readable document with a valid date');
  check(!!await until(async () => (await status(w)).includes('hero.zip'), 10), 'the editor names the saved zip', await status(w));
  await closeEditor(w, main, 'Lumenreach hero');
}

// The editor's asset chooser: the open asset is tagged, the filter narrows the list, and the
// chosen asset opens in an editor of its own.
export async function assetChooser(w) {
  const main = await openEditor(w, 'Supply crate');
  if (!main) return;
  const first = await w.handle();
  await click(w, '#browse');
  const items = await until(async () => w.run("return Array.from(document.querySelectorAll('#chooser-list .chooser-item')).map((r) => ({ name: r.querySelector('.name').textContent, current: r.classList.contains('current') }));")
    .then((l) => (l && l.length ? l : undefined)), 20);
  check(!!items && items.some((i) => i.name === 'Supply crate' && i.current) && items.filter((i) => i.current).length <= 3,
    'the chooser lists the assets and tags the open one', JSON.stringify((items || []).filter((i) => i.current)));
  await w.run(`const f = document.getElementById('chooser-filter'); f.value = 'lantern'; f.dispatchEvent(new Event('input')); return true;`);
  const narrowed = await until(async () => {
    const n = await w.run("return Array.from(document.querySelectorAll('#chooser-list .chooser-item .name')).map((n) => n.textContent);");
    return n && n.length && n.length < items.length ? n : undefined;
  }, 10);
  check(!!narrowed && narrowed.every((n) => /lantern/i.test(n)), 'the chooser filter keeps the matching assets', JSON.stringify(narrowed));
  const before = new Set(await w.windows());
  await click(w, '#chooser-list .chooser-item .chooser-open');
  const opened = await until(async () => (await w.windows()).find((h) => !before.has(h)), 30);
  check(!!opened, 'the chosen asset opens in an editor of its own');
  if (opened) {
    await w.switchTo(opened);
    const shown = await until(async () => (dialogs.list() || []).find((d) => d.role === 'frame' && d.title.includes('Harbor lantern')), 20);
    check(!!shown, "the new editor's window names the chosen asset", JSON.stringify((dialogs.list() || []).map((d) => d.title)));
    await closeEditor(w, first, 'Harbor lantern');
  }
  check(!!await until(async () => w.run("return !document.getElementById('chooser');"), 10), 'the chooser closes once an asset is chosen');
  await closeEditor(w, main, 'Supply crate');
}
