// Helpers shared by the end-to-end flows: checks, waits, the WebKitWebDriver session that runs the
// real program, pixels of a screenshot, the catalog list, and the native GTK dialogs (through
// dialogs.py, read and pressed over the accessibility bus as a screen reader would).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';

export const here = path.dirname(new URL(import.meta.url).pathname);
export const repo = path.resolve(here, '../..');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let failed = 0;
export const failures = () => failed;
export function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || !detail ? '' : ': ' + detail}`);
  if (!ok) failed++;
  return ok;
}

// The first truthy value of probe within the time given, else undefined; a probe that throws is
// tried again.
export async function until(probe, seconds = 30, pause = 250) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const v = await probe().catch(() => undefined);
    if (v) return v;
    await sleep(pause);
  }
  return undefined;
}

export const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

// The whole display, kept only when a folder for screenshots was given.
export function screenshot(shots, name) {
  if (shots) spawnSync('import', ['-window', 'root', path.join(shots, `${name}.png`)]);
}

// The distinct colours of a PNG (8-bit RGB or RGBA, as WebDriver's screenshots are).
export function colours(png) {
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

// WebKitWebDriver on a free loopback port, and a session that starts the program. The driver and
// the program inherit this environment with the accessibility bus on, so dialogs.py reaches the
// program's GTK dialogs.
export async function startDriver(program, args = []) {
  const port = await freePort();
  const env = { ...process.env };
  delete env.NO_AT_BRIDGE;
  delete env.GTK_A11Y;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore', env });
  const base = `http://127.0.0.1:${port}`;
  async function wd(method, p, body) {
    const r = await fetch(base + p, { method, headers: { 'content-type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
    return (await r.json()).value;
  }
  const w = { driver, wd, session: undefined };
  w.close = async () => {
    if (w.session) await wd('DELETE', `/session/${w.session}`).catch(() => {});
    w.session = undefined;
    driver.kill();
  };
  await until(async () => { await fetch(base + '/status'); return true; }, 20);
  const created = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args } } } });
  w.session = created && created.sessionId;
  w.created = created;
  const s = (p) => `/session/${w.session}${p}`;
  w.run = (script) => wd('POST', s('/execute/sync'), { script, args: [] });
  w.url = () => wd('GET', s('/url'));
  // A message to the page's bridge, answered with {value} or {error}.
  w.post = (body, handler = 'library') => wd('POST', s('/execute/async'), {
    script: `const done = arguments[arguments.length - 1];
             window.webkit.messageHandlers[${JSON.stringify(handler)}].postMessage(${JSON.stringify(body)})
               .then((v) => done({ value: v }), (e) => done({ error: e.message }));`, args: [] });
  w.windows = () => wd('GET', s('/window/handles'));
  w.switchTo = (handle) => wd('POST', s('/window'), { handle });
  w.handle = () => wd('GET', s('/window'));
  // The number of distinct colours drawn in the first element matching selector.
  w.shotColours = async (selector) => {
    const found = await wd('POST', s('/element'), { using: 'css selector', value: selector });
    const id = found && Object.values(found)[0];
    const shot = id && await wd('GET', s(`/element/${id}/screenshot`));
    return typeof shot === 'string' ? colours(Buffer.from(shot, 'base64')) : 0;
  };
  return w;
}

// The catalog page's list: the names of the rows shown, and selecting a row by its name.
export const names = (run) => run("return Array.from(document.querySelectorAll('.vlist .name')).map((n) => n.textContent);");
export async function select(run, name) {
  return run(`const row = Array.from(document.querySelectorAll('.vlist [data-index]'))
    .find((r) => (r.querySelector('.name') || {}).textContent === ${JSON.stringify(name)});
    if (!row) return false; row.click(); return true;`);
}

// Native dialogs of the program, over the accessibility bus. A window is named by (a part of) its
// title; a button by its label. Each call answers undefined while no such dialog is shown, so
// they are used inside until().
function dialogsCall(args) {
  const r = spawnSync(path.join(here, 'dialogs.py'), args, { encoding: 'utf8', timeout: 20000 });
  if (r.status !== 0) return undefined;
  try { return JSON.parse(r.stdout); } catch { return undefined; }
}
export const dialogs = {
  // Every dialog shown: [{title, texts, buttons}], texts being the labels it shows.
  list: () => dialogsCall(['list']),
  // The dialog whose title holds window, once shown.
  find: (window, seconds = 20) => until(async () => {
    const found = (dialogsCall(['list']) || []).find((d) => d.title.includes(window));
    return found;
  }, seconds, 400),
  // Presses the button labelled label in the dialog whose title holds window.
  press: (window, label, seconds = 20) => until(async () => dialogsCall(['press', window, label]), seconds, 400),
  // Puts text in the text field of the dialog whose title holds window (an alert's field).
  fill: (window, text, seconds = 20) => until(async () => dialogsCall(['fill', window, text]), seconds, 400),
  // Answers a file chooser (open, save or folder) whose title holds window with the path given;
  // accept is the label of its accept button, which a folder chooser needs.
  choose: (window, file, accept, seconds = 30) =>
    until(async () => dialogsCall(['choose', window, file, ...(accept ? [accept] : [])]), seconds, 500),
  // Closes the window whose title holds window (an editor) with Ctrl+W, as its menu does.
  close: (window, seconds = 20) => until(async () => dialogsCall(['close', window]), seconds, 400),
  // The nodes of the dialog whose title holds window, for a failure's detail.
  tree: (window) => dialogsCall(['tree', window]),
  // Whether no dialog whose title holds window is shown any more.
  gone: (window, seconds = 20) => until(async () => {
    const shown = dialogsCall(['list']);
    return shown && !shown.some((d) => d.title.includes(window));
  }, seconds, 400),
};

// Reads the profile's secrets.env (demo password and keys) as an object.
export function readSecrets(profile) {
  return Object.fromEntries(fs.readFileSync(path.join(profile, 'secrets.env'), 'utf8')
    .trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
}

// The browser the program opens becomes a recorder: the sign-in page is then filled in through
// Chromium by signIn. The program's own URL handler stays as the demo made it. Answers the file
// the recorder writes the opened URL to.
export function recordBrowser(profile) {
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
  return opened;
}

// Signs the program in as account through the team server's sign-in page: the sign-in button,
// the page in Chromium, the callback through the desktop's handler. Answers whether the catalog
// page came. shots, when given, keeps a screenshot of the filled-in page.
export async function signIn(w, { account, password, opened, shots }) {
  const { chromium } = (await import('node:module')).createRequire(path.join(repo, 'frontend/package.json'))('playwright-core');
  fs.rmSync(opened, { force: true });
  const ready = await until(async () => String(await w.url()).endsWith('/login.html') &&
    (await w.run("const b = document.getElementById('sign-in'); return !!b && !b.hidden;")), 40);
  if (!check(!!ready, `the sign-in page offers its sign-in button (${account})`)) return false;
  // The team server signs in with an account and password, and its /config.json says so.
  const offered = await until(async () => {
    const text = await w.run("return document.getElementById('sign-in').textContent;");
    return /team account|cuenta del equipo/.test(text) ? text : undefined;
  }, 15);
  check(!!offered, `the sign-in button names the team account sign-in the server offers (${account})`, offered);
  await w.run("document.getElementById('sign-in').click(); return true;");
  const signInUrl = await until(async () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 30);
  const origin = JSON.parse(fs.readFileSync(process.env.MORVO_CONFIG, 'utf8')).signInOrigin;
  if (!check(!!signInUrl && signInUrl.startsWith(`${origin}/?lang=`) && /#v2\.[0-9A-F-]{36}\.[\w-]{87}$/.test(signInUrl),
    "the browser was asked for the team server's sign-in page", signInUrl)) return false;
  // Chromium trusts the team server through the demo profile's certificate store, not by a flag.
  const browser = await chromium.launch({
    executablePath: process.env.MORVO_E2E_CHROMIUM || 'chromium', headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  let link;
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 640 } });
    await page.goto(signInUrl);
    await page.waitForSelector('#form:not([hidden])', { timeout: 20000 });
    await page.fill('#account', account);
    await page.fill('#password', password);
    if (shots) await page.screenshot({ path: path.join(shots, '2-signin-page.png') });
    await page.click('#submit');
    link = await page.waitForSelector('#callback:not([hidden])', { timeout: 20000 }).then((e) => e.getAttribute('href'));
  } finally {
    await browser.close().catch(() => {});
  }
  if (!check(/^morvolibrary:\/\/auth#[0-9A-F-]{36}\.[\w-]+\.[\w-]+$/.test(link || ''), 'the sign-in page made the callback URL', link)) return false;
  // The callback goes through the desktop's handler for the scheme, as a browser would hand it on.
  const handed = spawnSync('gio', ['open', link], { timeout: 30000, encoding: 'utf8' });
  check(handed.status === 0, 'the desktop handed the callback to the program', handed.stderr);
  return check(!!await until(async () => String(await w.url()).endsWith('/index.html'), 40),
    `the program shows the catalog page after signing in as ${account}`);
}

// Signs out through the page's button; answers whether the sign-in page came back.
export async function signOut(w) {
  await w.run("document.getElementById('logout').click(); return true;");
  return !!await until(async () => String(await w.url()).endsWith('/login.html'), 20);
}
