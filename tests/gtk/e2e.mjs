// End-to-end checks of the real morvo-library program, driven through WebKitWebDriver.
// Usage: node e2e.mjs PROGRAM WORKDIR   (inside a virtual display and a private session bus)
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const [program, work] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || !detail ? '' : ': ' + detail}`);
  if (!ok) failures++;
}
async function until(what, probe, tries = 100, pause = 200) {
  for (let i = 0; i < tries; i++) {
    const v = await probe();
    if (v) return v;
    await sleep(pause);
  }
  return undefined;
}
const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

// --index ends at once with 77, before any window or bus: it works with neither.
{
  const env = { ...process.env };
  delete env.DISPLAY; delete env.WAYLAND_DISPLAY; delete env.DBUS_SESSION_BUS_ADDRESS;
  const r = spawnSync(program, ['--index'], { env, timeout: 10000 });
  check(r.status === 77, '--index exits 77 without a display or bus', `status ${r.status} ${r.stderr}`);
}

const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
// The driver starts the program through a wrapper that keeps what it says, such as what it refused.
const programLog = path.join(work, 'program.log');
const wrapper = path.join(work, 'morvo-library-logged');
fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(program)} "$@" 2>>${JSON.stringify(programLog)}\n`, { mode: 0o755 });
const said = () => (fs.existsSync(programLog) ? fs.readFileSync(programLog, 'utf8') : '');
const base = `http://127.0.0.1:${port}`;
async function wd(method, p, body) {
  const r = await fetch(base + p, { method, headers: { 'content-type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
  return (await r.json()).value;
}
let session;
try {
  await until('driver', async () => { try { await fetch(base + '/status'); return true; } catch { return false; } });
  const started = Date.now();
  const created = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args: [] } } } });
  session = created.sessionId;
  const s = (p) => `/session/${session}${p}`;
  const run = (script) => wd('POST', s('/execute/sync'), { script, args: [] });
  const post = (body) => wd('POST', s('/execute/async'), {
    script: `const done = arguments[arguments.length - 1];
             window.webkit.messageHandlers.library.postMessage(${JSON.stringify(body)})
               .then((v) => done({ value: v }), (e) => done({ error: e.message }));`, args: [] });

  // The main window shows the sign-in page, drawn.
  const loaded = await until('login page', async () => {
    const url = await wd('GET', s('/url'));
    return typeof url === 'string' && url.endsWith('/login.html') && (await run('return document.readyState')) === 'complete' ? url : undefined;
  });
  check(!!loaded, 'the app starts on login.html');
  console.log(`     sign-in page loaded ${Date.now() - started} ms after the session was requested`);
  const shot = path.join(work, 'screen.png');
  // The page itself is drawn: the window's area below the menu bar holds more than a few colours
  // (the first paint may take a while with software rendering).
  const geometry = Object.fromEntries(String(spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Morvo Library$',
    'getwindowgeometry', '--shell']).stdout).trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  const page = `${geometry.WIDTH}x${geometry.HEIGHT - 60}+${geometry.X}+${geometry.Y + 60}`;
  const colours = await until('drawn', () => {
    spawnSync('import', ['-window', 'root', shot]);
    const r = spawnSync('convert', [shot, '-crop', page, '+repage', '-format', '%k', 'info:']);
    const n = Number(String(r.stdout));
    return n > 64 ? n : undefined;
  }, 150, 200);
  check(!!colours, 'the window is drawn, not blank', `screenshot ${shot}`);
  if (process.env.MORVO_SHELL_SCREENSHOT) fs.copyFileSync(shot, process.env.MORVO_SHELL_SCREENSHOT);
  const title = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Morvo Library$']);
  check(title.status === 0, 'a window titled "Morvo Library" is on screen');

  // Messages posted by the real page get their replies.
  const lang = await post({ action: 'language', language: 'en' });
  check(lang && lang.value === true, 'language message answered true', JSON.stringify(lang));
  const index = await post({ action: 'index' });
  check(index && index.error === 'Sign in to continue.', 'index while signed out is refused', JSON.stringify(index));
  const shape = await post(['not', 'an', 'object']);
  check(shape && shape.error === 'Invalid request', 'a body that is not an object is refused', JSON.stringify(shape));

  // A navigation to the catalog page while signed out is cancelled.
  // The program says when it refuses a navigation: the test waits for that, then looks.
  await run("location.href = 'index.html'; return true;");
  const refusal = await until('refusal', () => /refused a navigation to \S*\/index\.html/.test(said()));
  check(!!refusal, 'the program refuses the navigation to index.html', said().slice(-2000));
  const after = await wd('GET', s('/url'));
  check(typeof after === 'string' && after.endsWith('/login.html'), 'navigation to index.html is cancelled', after);

  // Sign-in: the browser gets the page; a second start with the callback URL hands it to this
  // instance, which answers the login (with an error: there is no token service here).
  const opened = path.join(work, 'browser-url');
  fs.rmSync(opened, { force: true });
  await run(`window.loginResult = undefined;
             window.webkit.messageHandlers.library.postMessage({ action: 'login' })
               .then((v) => { window.loginResult = { value: v }; }, (e) => { window.loginResult = { error: e.message }; });
             return true;`);
  const url = await until('browser', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 100, 100);
  check(!!url, 'the sign-in page was handed to the browser', url);
  const parts = url ? new URL(url).hash.slice(1).split('.') : [];
  check(parts.length === 3 && parts[0] === 'v2', 'the sign-in URL carries the fragment', url);
  if (parts.length === 3) {
    const [, state, appKey] = parts;
    const ecdh = crypto.createECDH('prime256v1');
    ecdh.generateKeys();
    const shared = ecdh.computeSecret(Buffer.from(appKey, 'base64url'));
    const label = JSON.parse(fs.readFileSync(process.env.MORVO_CONFIG, 'utf8')).hkdfLabel;
    const key = Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.from(state), Buffer.from(label), 32));
    const nonce = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
    const plain = JSON.stringify({ token: 'refresh-token-for-the-shell-test', apiKey: 'AIzaShellTestKey_0123456789' });
    const box = Buffer.concat([nonce, cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
    const callback = `morvolibrary://auth#${state}.${ecdh.getPublicKey().toString('base64url')}.${box.toString('base64url')}`;
    const second = spawnSync(program, [callback], { timeout: 20000 });
    check(second.status === 0, 'a second start with the callback ends at once', `status ${second.status}`);
    const result = await until('login reply', () => run('return window.loginResult ?? null'), 100, 200);
    check(!!result && typeof result.error === 'string', 'the first instance received the callback and answered the login',
      JSON.stringify(result));
    if (result) console.log(`     login answer: ${JSON.stringify(result)}`);
  }
  const windows = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Morvo Library$']);
  check(String(windows.stdout).trim().split('\n').length === 1, 'still one main window');
} catch (e) {
  check(false, 'driving the app', String(e && e.stack || e));
} finally {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
  driver.kill();
}
process.exit(failures ? 1 : 0);
