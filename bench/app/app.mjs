// The app path at scale, measured in the real program and its real catalog page, with the
// command-line scan of the same folders (its output read through a pipe) as the reference.
// Usage: node app.mjs BUILD PROFILE BENCH_DIR MODELS...   (inside the demo environment, see run.sh)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

const [build, profile, benchDir, ...sizes] = process.argv.slice(2);
const runs = Math.max(1, Number(process.env.RUNS || 5));
const layout = process.env.LAYOUT || 'projects';
// ONLY=save: one sign-in, then the outside saves alone and the keystrokes (quick iterations on that path).
const saveOnly = process.env.ONLY === 'save';
// ONLY=editors: one sign-in, then an editor opened and closed RUNS times, with the memory after each.
const editorsOnly = process.env.ONLY === 'editors';
const rescans = Math.max(1, Number(process.env.RESCANS || 20));
// Parts left out, e.g. SKIP="save keys index" while working on the memory figures.
const skip = new Set((process.env.SKIP || '').split(/[\s,]+/).filter(Boolean));
// PSS_EVERY=N: the PSS of each process after every N rescans, besides the totals.
const pssEvery = Number(process.env.PSS_EVERY || 0);
const bin = path.join(build, 'bin');
const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const MorvoCallback = createRequire(import.meta.url)(path.join(repo, 'tools/team-server/site/signin.js'));
const config = JSON.parse(fs.readFileSync(process.env.MORVO_CONFIG, 'utf8'));
const secrets = Object.fromEntries(fs.readFileSync(path.join(profile, 'secrets.env'), 'utf8')
  .trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
const settingsFile = path.join(process.env.XDG_CONFIG_HOME, 'morvo-library', 'settings.json');
const appSnapshots = path.join(process.env.XDG_CACHE_HOME, 'app.quon.morvolibrary', 'index-v3');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor((a.length - 1) / 2)];

async function until(probe, seconds = 60, pause = 50) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const v = await probe().catch(() => undefined);
    if (v) return v;
    await sleep(pause);
  }
  throw new Error(`gave up waiting after ${seconds} s: ${probe}`);
}

// The browser the program opens for sign-in only records the address; the sign-in itself is
// the team server's own request, sealed by its page's code.
const work = fs.mkdtempSync(path.join(profile, 'bench-'));
if (process.env.STEPS && !process.env.MORVO_TRACE) process.env.MORVO_TRACE = path.join(work, 'trace');
const opened = path.join(work, 'browser-url');
const recorder = path.join(work, 'browser');
fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >"${opened}"\n`, { mode: 0o755 });
fs.writeFileSync(path.join(process.env.XDG_DATA_HOME, 'applications', 'morvo-bench-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
const mimeapps = path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list');
fs.writeFileSync(mimeapps, fs.readFileSync(mimeapps, 'utf8').split('\n')
  .filter((l) => l && !/^x-scheme-handler\/https=/.test(l)).concat('x-scheme-handler/https=morvo-bench-browser.desktop', '').join('\n'));

function teamSession() {
  const body = JSON.stringify({ account: 'leo@demo.morvo.invalid', password: secrets.demo_password });
  return new Promise((resolve, reject) => {
    const request = https.request(`${config.signInOrigin}/v1/signin`, {
      method: 'POST', ca: fs.readFileSync(config.caFile), headers: { 'content-type': 'application/json' },
    }, (reply) => {
      let text = '';
      reply.on('data', (d) => { text += d; });
      reply.on('end', () => (reply.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text))));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// WebDriver.
const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
// A driver of its own for each corpus size: a program that ended with a large heap can take
// its driver down with it.
let driver, base;
async function startDriver() {
  const port = await freePort();
  // DRIVER_LOG: where the driver, the program and its WebKit processes write their messages.
  const log = process.env.DRIVER_LOG ? fs.openSync(process.env.DRIVER_LOG, 'a') : 'ignore';
  driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', log, log] });
  base = `http://127.0.0.1:${port}`;
  await until(async () => { await fetch(base + '/status'); return true; }, 20);
}
async function wd(method, p, body) {
  const r = await fetch(base + p, { method, headers: { 'content-type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
  const v = (await r.json()).value;
  if (v && v.error) throw new Error(`${v.error}: ${v.message}`);
  return v;
}
let session;
const run = (script, ...args) => wd('POST', `/session/${session}/execute/sync`, { script, args });
// An asynchronous page script: it calls its last argument with the result.
const later = (script, ...args) => wd('POST', `/session/${session}/execute/async`, { script, args });
const pageUrl = () => wd('GET', `/session/${session}/url`);

// Proportional set size of the program and every process below it (the WebKit processes).
function processes() {
  const parents = new Map();
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const [, comm, rest] = /^\d+ \((.*)\) (.*)$/s.exec(stat);
      parents.set(Number(pid), { comm, ppid: Number(rest.split(' ')[1]) });
    } catch {}
  }
  return parents;
}
const programOf = (parents) => [...parents].find(([, p]) => p.comm === 'morvo-library' && isBelow(p.ppid, driver.pid, parents));
// PSS of each process of the program's tree (the program and its WebKit processes) and its
// anonymous part (heaps), in KiB.
function pssByProcess() {
  const parents = processes();
  const app = programOf(parents);
  if (!app) throw new Error('the program is not running');
  const out = [];
  for (const [pid, p] of parents) {
    if (pid !== app[0] && !isBelow(pid, app[0], parents)) continue;
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
      out.push({ pid, comm: p.comm, pss: field('Pss'), anon: field('Pss_Anon') });
    } catch {}
  }
  return out;
}
const totalPss = () => pssByProcess().reduce((sum, p) => sum + p.pss, 0) / 1024;
function pssLine(what) {
  const list = pssByProcess();
  const total = list.reduce((sum, p) => sum + p.pss, 0);
  console.log(`  PSS ${what.padEnd(20)} total ${(total / 1024).toFixed(0).padStart(5)} MiB: ` +
    list.filter((p) => p.pss >= 1024).map((p) => `${p.comm}[${p.pid}] ${(p.pss / 1024).toFixed(0)} (anon ${(p.anon / 1024).toFixed(0)})`).join(', '));
}
function isBelow(pid, ancestor, parents) {
  for (let p = pid, hops = 0; p > 1 && hops < 64; p = parents.get(p)?.ppid ?? 0, hops++) if (p === ancestor) return true;
  return false;
}

// The command-line scan of the same folders, its inventory read through a pipe; milliseconds.
function inventory(roots, cache) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = spawn(path.join(bin, 'morvo-inventory'), ['--defaults', '--cache', cache, ...roots], { stdio: ['ignore', 'pipe', 'ignore'] });
    let bytes = 0;
    child.stdout.on('data', (d) => { bytes += d.length; });
    child.on('close', (status) => (bytes > 0 ? resolve(performance.now() - t0) : reject(new Error(`morvo-inventory ended ${status}`))));
  });
}

// Sign-in through the team server; the time the callback was handed to the program and the
// time (same clock) the page painted the first rows of the new catalog.
async function signIn(models) {
  fs.rmSync(opened, { force: true });
  await until(async () => String(await pageUrl()).endsWith('/login.html') &&
    run("const b = document.getElementById('sign-in'); return !!b && !b.hidden;"));
  await run("document.getElementById('sign-in').click(); return true;");
  const address = await until(async () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 30);
  const link = await MorvoCallback.seal(address.slice(address.indexOf('#') + 1), await teamSession(), config.hkdfLabel);
  const handed = Date.now();
  const gio = spawnSync('gio', ['open', link], { timeout: 30000 });
  if (gio.status !== 0) throw new Error(`gio open: ${gio.stderr}`);
  await until(async () => String(await pageUrl()).endsWith('/index.html'), 120, 20);
  const painted = await later(`const done = arguments[arguments.length - 1];
    const check = () => (document.querySelector('.vlist .name') && !document.body.classList.contains('scanning'))
      ? requestAnimationFrame(() => done(performance.timeOrigin + performance.now())) : requestAnimationFrame(check);
    check();`);
  const listed = await run("return parseInt(document.getElementById('count').textContent.replace(/[^0-9]/g, ''), 10);");
  if (process.env.STEPS) await steps(handed, painted);
  if (!(listed >= models)) throw new Error(`the page lists ${listed} assets, fewer than ${models}`);
  return painted - handed;
}

// STEPS=1: where the time to the first rows went, from the callback handed to the program on,
// with the program's own marks (written to the file MORVO_TRACE names).
async function steps(handed, painted) {
  const page = await run(`const n = performance.getEntriesByType('navigation')[0] || {};
    const at = (t) => performance.timeOrigin + t;
    return [['page load started', at(0)], ['page parsed', at(n.domInteractive || 0)], ['page loaded', at(n.loadEventEnd || 0)],
      ...performance.getEntriesByType('mark').map((m) => [m.name, at(m.startTime)])];`);
  const trace = process.env.MORVO_TRACE && fs.existsSync(process.env.MORVO_TRACE)
    ? fs.readFileSync(process.env.MORVO_TRACE, 'utf8').trim().split('\n').map((l) => [l.slice(l.indexOf(' ') + 1), Number(l.slice(0, l.indexOf(' ')))])
      .filter(([, t]) => t >= handed - 1000 && t <= painted + 1000)
    : [];
  const all = [...page.map(([what, t]) => [`page: ${what}`, t]), ...trace, ['page: rows painted', painted]]
    .sort((a, b) => a[1] - b[1]);
  for (const [what, t] of all) console.log(`    ${(t - handed).toFixed(0).padStart(7)} ms  ${what}`);
}

async function signOut() {
  await run("document.getElementById('logout').click(); return true;");
  await until(async () => String(await pageUrl()).endsWith('/login.html'), 60);
}

// A rescan as the program asks for it (after a save or refresh), until the list is painted.
const rescan = () => later(`const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  window.reloadCatalog(true);
  const check = () => document.body.classList.contains('scanning') ? requestAnimationFrame(check)
    : requestAnimationFrame(() => done(performance.now() - t0));
  check();`);

// "index" posted by the page, until its reply (the whole inventory document) arrives.
const index = async (force) => {
  const ms = await postIndex(force);
  if (ms < 0) throw new Error('"index" was answered with an error');
  return ms;
};
const postIndex = (force) => later(`const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  window.webkit.messageHandlers.library.postMessage({ action: 'index', force: arguments[0] })
    .then((text) => done(typeof text === 'string' && text.length > 0 ? performance.now() - t0 : -1), () => done(-1));`, force);

// A model rewritten by another program (a new file renamed over it), until its new name shows
// in the list, which is filtered to that name beforehand.
async function outsideSave(file, original, k) {
  const token = `outsidesave${k}z${process.pid}`;
  await run(`const s = document.getElementById('search'); s.value = arguments[0]; s.dispatchEvent(new Event('input')); return true;`, token);
  // Looked for when the page changes, not on every frame: a check on each frame keeps WebKit
  // drawing frames, which the program's main thread composites (in software on the virtual
  // display) while its reply waits. The time is that of the next frame, the one that paints it.
  const shown = later(`const done = arguments[arguments.length - 1];
    const has = () => Array.from(document.querySelectorAll('.vlist .name')).some((n) => n.textContent === arguments[0]);
    let over = false;
    const finish = (at) => { if (!over) { over = true; watch.disconnect(); clearTimeout(limit); done(at); } };
    const watch = new MutationObserver(() => { if (has()) requestAnimationFrame(() => finish(performance.timeOrigin + performance.now())); });
    const limit = setTimeout(() => finish(0), 60000);
    watch.observe(document.body, { childList: true, subtree: true, characterData: true });
    if (has()) requestAnimationFrame(() => finish(performance.timeOrigin + performance.now()));`, token);
  await sleep(300);
  const saved = Date.now();
  fs.writeFileSync(file + '.saving', original.replace(/"name":"[^"]*"/, `"name":"${token}"`));
  fs.renameSync(file + '.saving', file);
  const at = await shown;
  if (!at) throw new Error('an outside save did not show within a minute');
  const ms = at - saved;
  // With MORVO_TRACE the program's marks of each save can be read beside these two.
  if (process.env.MORVO_TRACE) {
    // The page's own marks of this save, on the same clock.
    const marks = await run(`const since = arguments[0] - performance.timeOrigin;
      const out = performance.getEntriesByType('mark').filter((m) => m.startTime >= since)
        .map((m) => (performance.timeOrigin + m.startTime).toFixed(1) + ' page: ' + m.name);
      performance.clearMarks();
      return out.join('\\n');`, saved);
    fs.appendFileSync(process.env.MORVO_TRACE, `${saved} bench: saved\n${Math.round(at)} bench: shown\n${marks ? marks + '\n' : ''}`);
  }
  await run(`const s = document.getElementById('search'); s.value = ''; s.dispatchEvent(new Event('input')); return true;`);
  return ms;
}

// Keystrokes in the search field of the real page: the input handler and the layout it causes.
const keystrokes = () => run(`const input = document.getElementById('search');
  const times = [];
  const script = [];
  const key = (value) => {
    const t0 = performance.now();
    input.value = value;
    input.dispatchEvent(new Event('input'));
    script.push(performance.now() - t0);
    void document.querySelector('.vlist').getBoundingClientRect();
    void document.body.offsetHeight;
    times.push(performance.now() - t0);
  };
  for (const word of ['hero 12', 'prop 7 w', 'piece 99']) {
    for (let i = 1; i <= word.length; i++) key(word.slice(0, i));
    for (let i = word.length - 1; i >= 0; i--) key(word.slice(0, i));
  }
  // The script's part of each keystroke (before the layout it causes), for the report's account.
  times.script = script;
  return { times, script };`).then((r) => Object.assign(r.times, { script: r.script }));

// The first model's editor opened from the catalog, its page loaded, then closed as a browsing
// context is closed; the total PSS while it was open, in MiB.
async function openAndCloseEditor() {
  const main = await wd('GET', `/session/${session}/window`);
  await until(() => run(`const row = Array.from(document.querySelectorAll('.vrow')).find((r) => /Character|Personaje|Object|Objeto/.test(r.textContent));
    if (!row) return false; row.click(); return true;`), 30);
  const before = await wd('GET', `/session/${session}/window/handles`);
  await run("document.getElementById('act-edit').click(); return true;");
  const handle = await until(async () => (await wd('GET', `/session/${session}/window/handles`)).find((h) => !before.includes(h)), 60);
  await wd('POST', `/session/${session}/window`, { handle });
  await until(() => run("return document.readyState === 'complete' && !!document.getElementById('status');"), 60);
  await sleep(3000);
  const open = totalPss();
  pssLine('an editor open');
  // Closed as a user closes it (Ctrl+W); no edits were made, so nothing asks to keep it.
  const title = await wd('GET', `/session/${session}/title`);
  const ids = spawnSync('xdotool', ['search', '--name', title], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean);
  for (const id of ids) spawnSync('xdotool', ['windowfocus', '--sync', id, 'key', '--clearmodifiers', 'ctrl+w']);
  await until(async () => !(await wd('GET', `/session/${session}/window/handles`)).includes(handle), 30);
  await wd('POST', `/session/${session}/window`, { handle: main });
  await sleep(4000);
  return open;
}

const report = [];
function line(what, value, unit, reference, target) {
  const ratio = reference ? ` (${(value / reference).toFixed(2)}x)` : '';
  report.push(`  ${what.padEnd(58)} ${value.toFixed(unit === 'MiB' ? 0 : 1).padStart(9)} ${unit}${ratio}${target ? `   target ${target}` : ''}`);
  console.log(report[report.length - 1]);
}

function keysLine(keys) {
  line(`search keystroke, median of ${keys.length} (max ${Math.max(...keys).toFixed(1)} ms)`, median(keys), 'ms', 0, '<= 16 ms');
  if (keys.script) console.log(`    its script alone: median ${median(keys.script).toFixed(1)} ms, max ${Math.max(...keys.script).toFixed(1)} ms; all: ${keys.map((v) => v.toFixed(0)).join(' ')}`);
}

let failed = false;
try {
  for (const models of sizes.map(Number)) {
    await startDriver();
    const corpus = path.join(benchDir, `corpus-${models}`, 'corpus');
    const projects = fs.readdirSync(corpus).filter((d) => d.startsWith('Project')).sort().map((d) => path.join(corpus, d));
    const roots = layout === 'projects' ? projects : [corpus];
    const cliCache = path.join(work, `cli-cache-${models}`);
    const settings = fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, 'utf8')) : {};
    fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, folders: roots }));
    const saveFile = path.join(projects[0], 'game/models/figures/hero_0001.qmodel');
    const original = fs.readFileSync(saveFile, 'utf8');
    console.log(`== ${models} models, ${roots.length} folder(s), ${runs} runs, load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);

    const created = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: path.join(bin, 'morvo-library'), args: [] } } } });
    session = created.sessionId;
    await wd('POST', `/session/${session}/timeouts`, { script: 900000 });
    const t = { cliCold: [], cliWarm: [], signIn: [], rescan: [], warmIndex: [], coldIndex: [], save: [] };
    let pssFirst = 0, pssAfter = 0;
    try {
      if (editorsOnly) {
        t.signIn.push(await signIn(models));
        await sleep(3000);
        const before = totalPss();
        pssLine('before any editor');
        const open = [];
        for (let k = 0; k < runs; k++) {
          open.push(await openAndCloseEditor());
          pssLine(`after ${k + 1} closed`);
        }
        const after = totalPss();
        console.log(`-- ${models} models, ${runs} editors opened and closed`);
        line('total PSS with an editor open / before any editor', median(open), 'MiB', before);
        line(`total PSS after ${runs} editors closed / before any editor`, after, 'MiB', before, '<= 1.05x');
        continue;
      }
      if (saveOnly) {
        t.signIn.push(await signIn(models));
        for (let k = 0; k < runs; k++) t.save.push(await outsideSave(saveFile, original, k));
        console.log(`-- ${models} models (medians), saves: ${t.save.map((v) => v.toFixed(0)).join(' ')} ms`);
        line('outside save -> list updated', median(t.save), 'ms', 0, '<= 200 ms');
        if (!skip.has('keys')) keysLine(await keystrokes());
        continue;
      }
      for (let r = 0; r < runs; r++) {
        fs.rmSync(cliCache, { recursive: true, force: true });
        t.cliCold.push(await inventory(roots, cliCache));
        fs.rmSync(appSnapshots, { recursive: true, force: true });
        t.signIn.push(await signIn(models));
        if (r === 0) {
          // Memory once the first listing settled, then after the rescans of a working session.
          await sleep(3000);
          pssFirst = totalPss();
          pssLine('first listing');
          for (let i = 0; i < rescans; i++) {
            t.rescan.push(await rescan());
            if (i < runs) t.cliWarm.push(await inventory(roots, cliCache));
            if (pssEvery && (i + 1) % pssEvery === 0 && i + 1 < rescans) pssLine(`after ${i + 1} rescans`);
          }
          await sleep(3000);
          pssAfter = totalPss();
          pssLine(`after ${rescans} rescans`);
        }
        if (r < runs - 1) await signOut();
      }
      if (!skip.has('save')) for (let k = 0; k < runs; k++) t.save.push(await outsideSave(saveFile, original, k));
      const keys = skip.has('keys') ? [0] : await keystrokes();
      const cold = median(t.cliCold), warm = median(t.cliWarm);
      console.log(`-- ${models} models (medians; ratios against morvo-inventory in this run)`);
      line('morvo-inventory cold, through a pipe', cold, 'ms');
      line('morvo-inventory warm, through a pipe', warm, 'ms');
      line('rows painted after sign-in, cold / cold morvo-inventory', median(t.signIn), 'ms', cold, '<= 1.5x');
      line('warm rescan in the app, painted / warm morvo-inventory', median(t.rescan), 'ms', warm, '<= 1.5x');
      if (t.save.length) line('outside save -> list updated', median(t.save), 'ms', 0, '<= 200 ms');
      line('total PSS after the first listing', pssFirst, 'MiB', 0, models >= 100000 ? '<= 2048 MiB' : '<= 800 MiB');
      line(`total PSS after ${rescans} rescans / after the first listing`, pssAfter, 'MiB', pssFirst, '<= 1.1x');
      if (!skip.has('keys')) keysLine(keys);
      // Last: the whole inventory document in one reply (about 10 kB per model) weighs on the
      // page's memory; at 100,000 models it is asked for once.
      if (!skip.has('index')) try {
        for (let k = 0; k < (models >= 100000 ? 1 : runs); k++) {
          t.warmIndex.push(await index(false));
          t.coldIndex.push(await index(true));
        }
        line('warm "index", post -> reply / warm morvo-inventory', median(t.warmIndex), 'ms', warm);
        line('cold "index" (force), post -> reply / cold morvo-inventory', median(t.coldIndex), 'ms', cold);
      } catch (e) {
        report.push(`  "index" failed: ${String(e.message || e).slice(0, 200)}`);
        console.log(report[report.length - 1]);
      }
    } finally {
      fs.writeFileSync(saveFile, original);
      await signOut().catch(() => {});
      const program = programOf(processes());
      await wd('DELETE', `/session/${session}`).catch(() => {});
      session = undefined;
      driver.kill();
      // The next size starts its own program, which must not find this one still running.
      if (program) await until(async () => !fs.existsSync(`/proc/${program[0]}`), 30).catch(() => process.kill(program[0]));
    }
  }
} catch (e) {
  failed = true;
  console.log(`FAIL ${String(e && e.stack || e)}`);
} finally {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
  if (driver) driver.kill();
}
console.log(['== summary', ...report].join('\n'));
process.exit(failed ? 1 : 0);
