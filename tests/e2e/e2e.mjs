// The demo end to end: the real program signs in through the team server's sign-in page in
// Chromium, the callback comes back through the desktop's URL handler, and the catalog page lists
// the sample projects; then the flows a user goes through, each checked on the page and on what the
// program did (the clipboard, the settings file, the keyring).
// Usage: node e2e.mjs PROGRAM PROFILE [SHOTS]   (inside the demo environment, on a virtual display)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import zlib from 'node:zlib';
import path from 'node:path';
import { createRequire } from 'node:module';

const [program, profile, shots] = process.argv.slice(2);
const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const { chromium } = createRequire(path.join(repo, 'frontend/package.json'))('playwright-core');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || !detail ? '' : ': ' + detail}`);
  if (!ok) failures++;
  return ok;
}
async function until(probe, seconds = 30, pause = 250) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const v = await probe().catch(() => undefined);
    if (v) return v;
    await sleep(pause);
  }
  return undefined;
}
const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
function screenshot(name) {
  if (shots) spawnSync('import', ['-window', 'root', path.join(shots, `${name}.png`)]);
}
const secrets = Object.fromEntries(fs.readFileSync(path.join(profile, 'secrets.env'), 'utf8')
  .trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));

// The browser the program opens is a recorder here: Chromium is driven by this script instead, so
// the sign-in page can be filled in. The program's own URL handler stays as the demo made it.
const work = fs.mkdtempSync(path.join(profile, 'e2e-'));
const opened = path.join(work, 'browser-url');
const recorder = path.join(work, 'browser');
fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >"${opened}"\n`, { mode: 0o755 });
const apps = path.join(process.env.XDG_DATA_HOME, 'applications');
fs.writeFileSync(path.join(apps, 'morvo-e2e-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${recorder} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
const mimeapps = path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list');
const handlers = fs.readFileSync(mimeapps, 'utf8').split('\n').filter((l) => l && !/^(x-scheme-handler\/https?|text\/html)=/.test(l));
fs.writeFileSync(mimeapps, [...handlers, 'x-scheme-handler/https=morvo-e2e-browser.desktop', ''].join('\n'));

const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
const base = `http://127.0.0.1:${port}`;
async function wd(method, p, body) {
  const r = await fetch(base + p, { method, headers: { 'content-type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
  return (await r.json()).value;
}
// The flows after sign-in, each checked on what the page shows and on what the program did.
const names = (run) => run("return Array.from(document.querySelectorAll('.vlist .name')).map((n) => n.textContent);");
async function select(run, name) {
  return run(`const row = Array.from(document.querySelectorAll('.vlist [data-index]'))
    .find((r) => (r.querySelector('.name') || {}).textContent === ${JSON.stringify(name)});
    if (!row) return false; row.click(); return true;`);
}
// The distinct colours of a PNG (8-bit RGB or RGBA, as WebDriver's screenshots are).
function colours(png) {
  let at = 8, width = 0, height = 0, channels = 4;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at), type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') { width = body.readUInt32BE(0); height = body.readUInt32BE(4); channels = body[9] === 6 ? 4 : 3; }
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels, seen = new Set();
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)], row = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? row[x - channels] : 0, b = previous[x], c = x >= channels ? previous[x - channels] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predicted = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      row[x] = (row[x] + predicted) & 255;
    }
    for (let x = 0; x < stride; x += channels) seen.add(row.readUIntBE(x, 3));
    previous = row;
  }
  return seen.size;
}
async function shotColours(selector) {
  const found = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: selector });
  const id = found && Object.values(found)[0];
  const shot = id && await wd('GET', `/session/${session}/element/${id}/screenshot`);
  return typeof shot === 'string' ? colours(Buffer.from(shot, 'base64')) : 0;
}

// The team server's own API, trusted through the demo's CA file as the program trusts it.
function api(method, url, body, headers = {}) {
  const { caFile } = JSON.parse(fs.readFileSync(process.env.MORVO_CONFIG, 'utf8'));
  return new Promise((resolve, reject) => {
    const length = body ? { 'content-length': Buffer.byteLength(body) } : {};
    const req = https.request(url, { method, ca: fs.readFileSync(caFile), headers: { ...headers, ...length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}
// Another team member shares a copy with the team, as their own program would.
async function shareAs(account, copy) {
  const config = JSON.parse(fs.readFileSync(process.env.MORVO_CONFIG, 'utf8'));
  const json = { 'content-type': 'application/json' };
  const signin = JSON.parse((await api('POST', `${config.signInOrigin}/v1/signin`,
    JSON.stringify({ account, password: secrets.demo_password }), json)).body);
  const tokens = JSON.parse((await api('POST', `${config.secureTokenBase}/v1/token?key=${signin.apiKey}`,
    `grant_type=refresh_token&refresh_token=${encodeURIComponent(signin.token)}`,
    { 'content-type': 'application/x-www-form-urlencoded' })).body);
  return api('POST', `${config.libraryServer}v1/team`, JSON.stringify(copy), { ...json, authorization: `Bearer ${tokens.id_token}` });
}
// The files named NAME below a folder, at any depth.
function findFiles(folder, name, out = []) {
  for (const e of fs.readdirSync(folder, { withFileTypes: true })) {
    const p = path.join(folder, e.name);
    if (e.isDirectory() && !e.isSymbolicLink()) findFiles(p, name, out);
    else if (e.name === name) out.push(p);
  }
  return out;
}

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

  // Download: a copy Ana shared with the team is listed, saved to Downloads, and its row names the
  // copy and where it came from; the origin is kept beside the copy on disk.
  const copy = { kind: 'native', name: 'Dock crate from Ana',
    model: { kind: 'primitives', name: 'Supply crate', parts: [{ shape: 'box', position: [0, 0.3, 0], size: [0.6, 0.6, 0.6], color: [150, 108, 62] }] } };
  const uploaded = await shareAs('ana@demo.morvo.invalid', copy).catch((e) => ({ status: 0, body: String(e) }));
  check(uploaded.status === 201, 'another account shares a copy with the team', `${uploaded.status} ${uploaded.body}`);
  await run("document.getElementById('shared').click(); return true;");
  const listedCopy = await until(async () => run(`return Array.from(document.querySelectorAll('#shared-sheet .shared-item .name'))
    .some((n) => n.textContent === 'Dock crate from Ana');`), 20);
  check(!!listedCopy, 'the shared list shows the copy');
  await run(`const item = Array.from(document.querySelectorAll('#shared-sheet .shared-item'))
    .find((i) => i.querySelector('.name').textContent === 'Dock crate from Ana'); item.querySelector('.shared-save').click(); return true;`);
  await run("document.querySelector('#shared-sheet .sheet-close').click(); return true;");
  // Found by the copy's name, which its row shows, and not the model's own.
  const row = await until(async () => {
    await run("const s = document.getElementById('search'); s.value = 'dock crate'; s.dispatchEvent(new Event('input')); return true;");
    return run(`const r = Array.from(document.querySelectorAll('.vlist [data-index]'))
      .find((r) => (r.querySelector('.name') || {}).textContent === 'Dock crate from Ana');
      return r ? r.querySelector('.sub').textContent : null;`);
  }, 30, 500);
  check(!!row && /Shared by Ana · Team · 127\.0\.0\.1/.test(row), "the downloaded copy's row names the copy and where it came from", row);
  await run("const s = document.getElementById('search'); s.value = ''; s.dispatchEvent(new Event('input')); return true;");
  const origins = findFiles(process.env.HOME, '.origin.json').map((f) => JSON.parse(fs.readFileSync(f, 'utf8')));
  check(origins.some((o) => o.name === 'Dock crate from Ana' && o.author === 'Ana' && o.space === 'team'),
    'the origin is kept beside the saved copy', JSON.stringify(origins));

  // Language: the catalog page switches to Spanish and the choice is saved; back to English.
  const settings = path.join(process.env.XDG_CONFIG_HOME, 'morvo-library', 'settings.json');
  const saved = () => { try { return JSON.parse(fs.readFileSync(settings, 'utf8')).morvoLanguage; } catch { return undefined; } };
  await run("document.querySelector('.lang-es').click(); return true;");
  const spanish = await until(async () => (await run("return document.getElementById('refresh').textContent;")) === 'Actualizar' && saved() === 'es', 15);
  check(!!spanish, 'the language switch shows the catalog in Spanish and saves the choice', saved());
  await run("document.querySelector('.lang-en').click(); return true;");
  check(!!await until(async () => (await run("return document.getElementById('refresh').textContent;")) === 'Refresh' && saved() === 'en', 15),
    'switching back shows English again');

  // Sign out: the sign-in page comes back and no session is left in the keyring.
  const stored = () => spawnSync('secret-tool', ['search', '--all', 'service', 'app.quon.morvolibrary.firebase'],
    { encoding: 'utf8', timeout: 10000 }).stdout || '';
  check(/label = /.test(stored()), 'the signed-in session is in the keyring');
  await run("document.getElementById('logout').click(); return true;");
  check(!!await until(async () => String(await url()).endsWith('/login.html'), 20), 'signing out shows the sign-in page');
  check(!/label = /.test(stored()), 'signing out removes the stored session', stored());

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

let session;
let browser;
try {
  await until(async () => { await fetch(base + '/status'); return true; }, 20);
  const created = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: [] } } } });
  session = created && created.sessionId;
  if (!check(!!session, 'WebKitWebDriver started the program', JSON.stringify(created))) throw new Error('no session');
  const s = (p) => `/session/${session}${p}`;
  const run = (script) => wd('POST', s('/execute/sync'), { script, args: [] });
  const url = () => wd('GET', s('/url'));

  // Signed out, the sign-in page offers the browser sign-in once the stored-session check is done.
  const ready = await until(async () => String(await url()).endsWith('/login.html') &&
    (await run("const b = document.getElementById('sign-in'); return !!b && !b.hidden;")), 40);
  check(!!ready, 'the program starts on the sign-in page with its sign-in button');
  // The team server signs in with an account and password, and its /config.json says so.
  const offered = await until(async () => {
    const text = await run("return document.getElementById('sign-in').textContent;");
    return /team account|cuenta del equipo/.test(text) ? text : undefined;
  }, 15);
  check(!!offered, 'the sign-in button names the team account sign-in the server offers', offered);
  screenshot('1-login');
  await run("document.getElementById('sign-in').click(); return true;");
  const signInUrl = await until(async () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 30);
  const origin = JSON.parse(fs.readFileSync(process.env.MORVO_CONFIG, 'utf8')).signInOrigin;
  check(!!signInUrl && signInUrl.startsWith(`${origin}/?lang=`) && /#v2\.[0-9A-F-]{36}\.[\w-]{87}$/.test(signInUrl),
    "the browser was asked for the team server's sign-in page", signInUrl);
  if (!signInUrl) throw new Error('no sign-in page');

  // Chromium trusts the team server through the demo profile's certificate store, not by a flag.
  browser = await chromium.launch({
    executablePath: process.env.MORVO_E2E_CHROMIUM, headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage({ viewport: { width: 900, height: 640 } });
  await page.goto(signInUrl);
  await page.waitForSelector('#form:not([hidden])', { timeout: 20000 });
  await page.selectOption('#account', 'leo@demo.morvo.invalid');
  await page.fill('#password', secrets.demo_password);
  if (shots) await page.screenshot({ path: path.join(shots, '2-signin-page.png') });
  await page.click('#submit');
  const link = await page.waitForSelector('#callback:not([hidden])', { timeout: 20000 }).then((e) => e.getAttribute('href'));
  check(/^morvolibrary:\/\/auth#[0-9A-F-]{36}\.[\w-]+\.[\w-]+$/.test(link || ''), 'the sign-in page made the callback URL', link);
  await browser.close();
  browser = undefined;

  // The callback goes through the desktop's handler for the scheme, as a browser would hand it on.
  const handed = spawnSync('gio', ['open', link], { timeout: 30000, encoding: 'utf8' });
  check(handed.status === 0, 'the desktop handed the callback to the program', handed.stderr);
  const catalog = await until(async () => String(await url()).endsWith('/index.html'), 40);
  check(!!catalog, 'the program shows the catalog page after the callback');

  // The catalog lists the sample projects and their assets, read from the page itself.
  const listed = await until(async () => {
    const seen = await run(`return {
      sources: Array.from(document.querySelectorAll('#sources .source-name')).map((b) => b.textContent),
      names: Array.from(document.querySelectorAll('.vlist .name')).map((n) => n.textContent),
      account: (document.getElementById('account') || {}).textContent || '' };`);
    return seen && seen.names.length > 0 ? seen : undefined;
  }, 60);
  const sources = (listed && listed.sources || []).join(' | ');
  for (const project of ['Lumenreach', 'Ferrowake', 'Saltmarsh']) {
    check(sources.includes(project), `the catalog lists the sample project ${project}`, sources);
  }
  const names = listed ? listed.names : [];
  for (const asset of ['Lumenreach hero', 'Supply crate', 'Ferrowake slime', 'rock']) {
    check(names.includes(asset), `the catalog lists the sample asset ${asset}`, names.join(', '));
  }
  check(!!listed && /Leo|leo@demo/.test(listed.account), 'the page names the signed-in account', listed && listed.account);
  await sleep(500);
  screenshot('3-catalog');
  await flows(run, url);

  if (shots) {
    // For the eye: a preview and an editor window.
    await run(`const row = Array.from(document.querySelectorAll('.vlist [data-index]'))
                 .find((r) => (r.querySelector('.name') || {}).textContent === 'Lumenreach hero'); row.click(); return true;`);
    await sleep(500);
    await run("document.getElementById('act-preview').click(); return true;");
    await sleep(3000);
    screenshot('4-preview');
    await run("document.getElementById('act-edit').click(); return true;");
    await sleep(6000);
    screenshot('5-editor');
  }
} catch (e) {
  check(false, 'driving the demo', String(e && e.stack || e));
} finally {
  if (browser) await browser.close().catch(() => {});
  if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
  driver.kill();
}
process.exit(failures ? 1 : 0);
