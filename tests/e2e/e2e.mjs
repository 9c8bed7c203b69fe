// The demo end to end: the real program signs in through the team server's sign-in page in
// Chromium, the callback comes back through the desktop's URL handler, and the catalog page lists
// the sample projects; then the flows a user goes through, each checked on the page and on what the
// program did (the clipboard, the settings file, the keyring, the files saved through its native
// dialogs, the team server), and again signed in as the editor and the reader.
// Usage: node e2e.mjs PROGRAM PROFILE [SHOTS]   (inside the demo environment, on a virtual display)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { assetChooser, engineCopyRefused, engineCopySaved, exportAndZip, folders, imports, shareCopy, sharing, watchToasts } from './main-window.mjs';
import { check, failures, until, sleep, screenshot as shoot, startDriver, names, select, readSecrets, recordBrowser, signIn, signOut } from './lib.mjs';

const [program, profile, shots] = process.argv.slice(2);
const screenshot = (name) => shoot(shots, name);
const secrets = readSecrets(profile);

const opened = recordBrowser(profile);

let w;
const shotColours = (selector) => w.shotColours(selector);

async function flows(run, url) {
  // Preview: a model and a mesh are drawn in 3D, a sprite plays its animation; none is blank.
  for (const [asset, selector, least] of [['Lumenreach hero', '.preview-pane canvas', 16], ['rock', '.preview-pane canvas', 16],
    ['Ferrowake slime', '.preview-pane canvas.sprite-player', 3]]) {
    await select(run, asset);
    await until(async () => run(`return (document.getElementById('details-name') || {}).textContent === ${JSON.stringify(asset)};`), 10);
    await run("document.getElementById('act-preview').click(); return true;");
    const drawn = await until(async () => {
      const shown = await run(`const e = document.querySelector(${JSON.stringify(selector)}); return !!e && (e.tagName !== 'IMG' || e.naturalWidth > 0);`);
      if (!shown) return undefined;
      await sleep(500);
      const n = await shotColours(selector);
      return n >= least ? n : undefined;
    }, 30, 1000);
    check(!!drawn, `the preview of ${asset} is drawn`, `${drawn || 0} colours`);
  }
  // The slime's first animation has six frames, and they are drawn in turn.
  const frames = await run("const c = document.querySelector('.preview-pane canvas.sprite-player'); return c ? c.dataset.frames : null;");
  const shown = new Set();
  await until(async () => {
    shown.add(await run("return document.querySelector('.preview-pane canvas.sprite-player').dataset.frame;"));
    return shown.size >= 3;
  }, 15, 40);
  check(frames === '6' && shown.size >= 3, 'the sprite preview plays the sheet animation', `${frames} frames, ${[...shown]} seen`);

  // Search: only matching rows stay; clearing the search brings every row back.
  const all = await names(run);
  await run("const s = document.getElementById('search'); s.value = 'slime'; s.dispatchEvent(new Event('input')); return true;");
  const found = await until(async () => { const n = await names(run); return n.length && n.length < all.length ? n : undefined; }, 10);
  check(!!found && found.every((n) => /slime/i.test(n)), 'the search keeps only the matching assets', JSON.stringify(found));
  await run("const s = document.getElementById('search'); s.value = ''; s.dispatchEvent(new Event('input')); return true;");
  check(!!await until(async () => (await names(run)).length === all.length, 10), 'clearing the search lists every asset again');

  // Type filter: the mesh filter shows the mesh and no model.
  await run(`const chip = document.querySelector('.types [data-type="Malla SDK"]'); chip.click(); return true;`);
  const meshes = await until(async () => { const n = await names(run); return n.length < all.length ? n : undefined; }, 10);
  check(!!meshes && meshes.includes('rock') && !meshes.includes('Lumenreach hero'), 'the mesh filter shows meshes only', JSON.stringify(meshes));
  await run(`document.querySelector('.types [data-type=""]').click(); return true;`);
  await until(async () => (await names(run)).length === all.length, 10);

  // Copy path: the clipboard holds the asset's file on disk.
  check(await select(run, 'Supply crate'), 'the catalog row can be selected');
  await until(async () => run("return (document.getElementById('details-name') || {}).textContent === 'Supply crate';"), 10);
  await run("document.getElementById('act-copy').click(); return true;");
  const copied = await until(async () => {
    const c = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000 }).stdout.trim();
    return c && fs.existsSync(c) ? c : undefined;
  }, 15);
  check(!!copied && copied.startsWith(profile) && /\.qmodel$/.test(copied) && fs.readFileSync(copied, 'utf8').includes('crate'),
    "copy path puts the asset's file on the clipboard", copied);

  // Engine copy: the sheet shows the copy of the file on disk, drawn, within the 2 MiB budget.
  await run("document.getElementById('act-teskar').click(); return true;");
  const engine = await until(async () => {
    const text = await run("const t = document.getElementById('engine-text'); return t && t.value;");
    return text && (await shotColours('#engine-sheet canvas')) >= 16 ? text : undefined;
  }, 30, 1000);
  let copyOk = false;
  try {
    const doc = JSON.parse(engine);
    const model = doc.model && typeof doc.model === 'object' ? doc.model : doc;
    const original = JSON.parse(fs.readFileSync(copied, 'utf8'));
    copyOk = Buffer.byteLength(engine) <= 2 << 20 && Array.isArray(model.parts) && model.parts.length === original.parts.length;
  } catch {}
  check(copyOk, 'the engine copy is shown, drawn, and holds the parts of the file within budget', String(engine).slice(0, 200));
  await run("document.querySelector('#engine-sheet .sheet-close').click(); return true;");

  // Language: the catalog page switches to Spanish and the choice is saved; back to English.
  const settings = path.join(process.env.XDG_CONFIG_HOME, 'morvo-library', 'settings.json');
  const saved = () => { try { return JSON.parse(fs.readFileSync(settings, 'utf8')).morvoLanguage; } catch { return undefined; } };
  await run("document.querySelector('.lang-es').click(); return true;");
  const spanish = await until(async () => (await run("return document.getElementById('refresh').textContent;")) === 'Actualizar' && saved() === 'es', 15);
  check(!!spanish, 'the language switch shows the catalog in Spanish and saves the choice', saved());
  await run("document.querySelector('.lang-en').click(); return true;");
  check(!!await until(async () => (await run("return document.getElementById('refresh').textContent;")) === 'Refresh' && saved() === 'en', 15),
    'switching back shows English again');

}

// Sign out: the sign-in page comes back and no session is left in the keyring.
async function signOutFlow(role) {
  const stored = () => spawnSync('secret-tool', ['search', '--all', 'service', 'app.quon.morvolibrary.firebase'],
    { encoding: 'utf8', timeout: 10000 }).stdout || '';
  check(/label = /.test(stored()), `the signed-in session is in the keyring (${role})`);
  check(await signOut(w), `signing out shows the sign-in page (${role})`);
  check(!/label = /.test(stored()), `signing out removes the stored session (${role})`, stored());
}

// The team server away at the next start (paused, so its connections wait unanswered): the stored
// session still opens the catalog of the sample projects, without sharing, and sharing comes back
// by itself once the server answers again.
async function awayFlow() {
  const gdbus = (...a) => spawnSync('gdbus', ['call', '--session', ...a], { encoding: 'utf8', timeout: 10000 });
  const running = () => /true/.test(gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'app.quon.morvolibrary').stdout || '');
  const server = Number(fs.readFileSync(path.join(profile, 'server', 'server.pid'), 'utf8'));
  await w.close();
  check(!!await until(async () => !running(), 30), 'the program ends when its window session closes');
  process.kill(server, 'SIGSTOP');
  const state = () => w.run(`const n = document.getElementById('unreachable');
    return { notice: n ? n.textContent : '', shared: !!(document.getElementById('shared') || {}).disabled,
      account: (document.getElementById('account') || {}).textContent || '',
      names: Array.from(document.querySelectorAll('.vlist .name')).map((e) => e.textContent) };`);
  let seen;
  try {
    w = await startDriver(program);
    seen = await until(async () => {
      const s = String(await w.url()).endsWith('/index.html') && await state();
      return s && s.notice.includes('The team library cannot be reached; retrying') && s.names.includes('Supply crate') ? s : undefined;
    }, 60);
    check(!!seen, 'with the team server away, the stored session opens the catalog with the unreachable notice', JSON.stringify(seen));
    check(!!seen && seen.shared, 'sharing is unavailable while the team server is away');
  } finally {
    process.kill(server, 'SIGCONT');
  }
  seen = await until(async () => {
    const s = await state();
    return s && !s.notice && !s.shared && /Leo|leo@demo/.test(s.account) ? s : undefined;
  }, 90);
  check(!!seen, 'sharing and the account come back by themselves once the team server answers', JSON.stringify(seen));
}

// Signed out, on the sign-in page: the keyring locked, then silent.
async function keyringFlow(run) {
  // A locked keyring is unlocked through the desktop's prompt; dismissed, it is said on the
  // sign-in page instead of being taken for "no session". A keyring that does not answer gets its
  // own text after the program's bound, and the program answers meanwhile.
  const gdbus = (...a) => spawnSync('gdbus', ['call', '--session', ...a], { encoding: 'utf8', timeout: 10000 });
  const xdo = (...a) => spawnSync('xdotool', a, { encoding: 'utf8', timeout: 15000 });
  const message = () => run("const m = document.getElementById('message'); return m ? m.textContent : '';");
  const lockKeyring = () => gdbus('--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets', '--method',
    'org.freedesktop.Secret.Service.Lock', "['/org/freedesktop/secrets/collection/login']").status === 0;
  const promptShown = () => until(async () => (xdo('search', '--onlyvisible', '--class', 'gcr-prompter').stdout || '').trim().split('\n')[0], 40);
  check(lockKeyring(), 'the keyring is locked for the next start');
  await run('location.reload(); return true;');
  let prompt = await promptShown();
  if (check(!!prompt, "the desktop's unlock prompt is shown")) {
    xdo('windowfocus', '--sync', prompt);
    xdo('key', 'Escape');
  }
  const locked = 'Your keyring is locked. Unlock it with your password (for example in Passwords and Keys) and try again.';
  check(await until(async () => (await message()) === locked, 20), 'a dismissed unlock is said on the sign-in page', await message());
  await run('location.reload(); return true;');
  prompt = await promptShown();
  if (check(!!prompt, 'the unlock prompt is shown again')) {
    xdo('windowfocus', '--sync', prompt);
    xdo('type', '--delay', '20', secrets.keyring_password);
    xdo('key', 'Return');
  }
  const isLocked = () => gdbus('--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets/collection/login',
    '--method', 'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Collection', 'Locked').stdout || '';
  check(await until(async () => /false/.test(isLocked()) && (await message()) === '' &&
    !(await run("return document.getElementById('status').textContent;")).includes('Restoring'), 30),
  'the prompt unlocks the keyring and the start goes on with no stored session', isLocked() + (await message()));
  const owner = gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method',
    'org.freedesktop.DBus.GetConnectionUnixProcessID', 'org.freedesktop.secrets');
  const keyring = Number((/uint32 (\d+)/.exec(owner.stdout || '') || [])[1]);
  if (!check(keyring > 0, 'the keyring daemon is found on the bus', owner.stderr)) return;
  process.kill(keyring, 'SIGSTOP');
  try {
    await run('location.reload(); return true;');
    check(!!await until(async () => (await run("return document.getElementById('status').textContent;")).includes('Restoring'), 10),
      'the program keeps answering while the keyring is silent');
    const silent = "The keyring is not answering. Check that the desktop's password service is running, or log in again, and try again.";
    check(await until(async () => (await message()) === silent, 40), 'a keyring that does not answer is said on the sign-in page', await message());
  } finally {
    process.kill(keyring, 'SIGCONT');
  }
}

// The folder the folder chooser adds: a small model, and one whose engine copy is over budget.
function extraFolder() {
  const folder = path.join(process.env.HOME, 'Work', 'Extra', 'Yard');
  const model = (name, parts) => JSON.stringify({ name, parts });
  fs.mkdirSync(path.join(folder, 'models'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'assets.json'), JSON.stringify({ assets: { bench: 'models/bench.qmodel', stands: 'models/stands.qmodel' } }));
  fs.writeFileSync(path.join(folder, 'models', 'bench.qmodel'), model('Park bench',
    [{ shape: 'box', position: [0, 0.4, 0], size: [1.4, 0.08, 0.4], color: [120, 80, 40] }]));
  // A grid of 60 x 60 corners: 6,962 triangles, over the engine's 6,000.
  const n = 60, vertices = [], triangles = [];
  for (let i = 0; i < n; i++) for (let j = 0; j < n; j++) vertices.push([+(i / n).toFixed(6), +(Math.sin(i * j) * 0.01).toFixed(6), +(j / n).toFixed(6)]);
  for (let i = 0; i + 1 < n; i++) for (let j = 0; j + 1 < n; j++) {
    const a = i * n + j;
    triangles.push([a, a + 1, a + n], [a + 1, a + n + 1, a + n]);
  }
  fs.writeFileSync(path.join(folder, 'models', 'stands.qmodel'), model('Grandstand', [{ shape: 'mesh', position: [0, 0, 0], size: [1, 1, 1], color: [90, 90, 96], vertices, triangles }]));
  const newModel = () => fs.writeFileSync(path.join(folder, 'models', 'lamp.qmodel'), model('Street lamp',
    [{ shape: 'cylinder', position: [0, 1, 0], size: [0.08, 2, 0.08], color: [40, 40, 44] }]));
  return { folder, newModel };
}

try {
  w = await startDriver(program);
  if (!check(!!w.session, 'WebKitWebDriver started the program', JSON.stringify(w.created))) throw new Error('no session');
  const { run, url } = w;

  // Signed out, the sign-in page offers the browser sign-in once the stored-session check is done.
  screenshot('1-login');
  if (!await signIn(w, { account: 'leo@demo.morvo.invalid', password: secrets.demo_password, opened, shots })) throw new Error('no sign-in');

  // The catalog lists the sample projects and their assets, read from the page itself.
  const seen = () => run(`return {
      sources: Array.from(document.querySelectorAll('#sources .source-name')).map((b) => b.textContent),
      names: Array.from(document.querySelectorAll('.vlist .name')).map((n) => n.textContent),
      account: (document.getElementById('account') || {}).textContent || '' };`);
  // The rows in view are drawn first, those kept for scrolling a moment later; the checks below
  // read what was seen last.
  const assets = ['Lumenreach hero', 'Supply crate', 'Ferrowake slime', 'rock'];
  let listed;
  await until(async () => {
    listed = await seen();
    return listed && assets.every((a) => listed.names.includes(a)) ? listed : undefined;
  }, 60);
  const sources = (listed && listed.sources || []).join(' | ');
  for (const project of ['Lumenreach', 'Ferrowake', 'Saltmarsh']) {
    check(sources.includes(project), `the catalog lists the sample project ${project}`, sources);
  }
  const names = listed ? listed.names : [];
  for (const asset of assets) {
    check(names.includes(asset), `the catalog lists the sample asset ${asset}`, names.join(', '));
  }
  check(!!listed && /Leo|leo@demo/.test(listed.account), 'the page names the signed-in account', listed && listed.account);
  await sleep(500);
  screenshot('3-catalog');
  await flows(run, url);
  await watchToasts(w);
  const work = fs.mkdtempSync(path.join(profile, 'e2e-files-'));
  const crate = path.join(process.env.HOME, 'Work', 'Quon', 'Lumenreach', 'game', 'models', 'props', 'crate.qmodel');
  await engineCopySaved(w, { work, original: crate });
  const extra = extraFolder();
  const settings = path.join(process.env.XDG_CONFIG_HOME, 'morvo-library', 'settings.json');
  await folders(w, { ...extra, settings, whileAdded: () => engineCopyRefused(w, { work, name: 'Grandstand' }) });
  const downloads = path.join(process.env.XDG_DATA_HOME, 'Morvo Library', 'Downloads');
  await imports(w, { samples: path.join(process.env.HOME, 'Documents', 'Import samples'), downloads });
  const password = secrets.demo_password;
  const { server } = await sharing(w, { role: 'publisher', account: 'leo@demo.morvo.invalid', password, downloads });
  const kept = await shareCopy(w, 'Well for the team', server);
  await exportAndZip(w, { work });
  await assetChooser(w);

  if (shots) {
    // For the eye: a preview.
    await run(`const row = Array.from(document.querySelectorAll('.vlist [data-index]'))
                 .find((r) => (r.querySelector('.name') || {}).textContent === 'Lumenreach hero'); row.click(); return true;`);
    await sleep(500);
    await run("document.getElementById('act-preview').click(); return true;");
    await sleep(3000);
    screenshot('4-preview');
  }
  await awayFlow();
  await signOutFlow('publisher');
  await keyringFlow(w.run);

  // The same flows as the other roles: an editor may withdraw any copy of the team, a reader
  // only looks and downloads.
  for (const [role, account] of [['editor', 'ana@demo.morvo.invalid'], ['reader', 'rita@demo.morvo.invalid']]) {
    if (!await signIn(w, { account, password, opened })) continue;
    await watchToasts(w);
    await sharing(w, { role, account, password, downloads, othersCopy: kept });
    await signOutFlow(role);
  }
} catch (e) {
  check(false, 'driving the demo', String(e && e.stack || e));
} finally {
  if (w) await w.close();
}
process.exit(failures() ? 1 : 0);
