// The editor windows end to end: editors opened from the catalog in windows of their own, what
// each edit does to the files on disk, the native confirmations and close questions, the language
// switch with editors open, and AI proposals through a loopback stand-in provider over HTTPS that
// the program trusts through its `caFile` setting, with the keys in the keyring.
// Usage: node editors.mjs PROGRAM PROFILE   (inside the demo environment, on a virtual display)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual as same } from 'node:util';
import { check, dialogs, failures, readSecrets, recordBrowser, signIn, startDriver, until } from './lib.mjs';
import { click as clickIn } from './main-window.mjs';
import { replies, startAiStandin } from './ai-standin.mjs';

const [program, profile] = process.argv.slice(2);
const home = process.env.HOME;
const data = process.env.XDG_DATA_HOME;
const backups = path.join(data, 'Morvo Library', 'Backups');
const downloads = path.join(data, 'Morvo Library', 'Downloads');
const project = path.join(home, 'Work', 'Quon', 'Lumenreach', 'game');
const crateFile = path.join(project, 'models', 'props', 'crate.qmodel');
const rockFile = path.join(project, 'meshes', 'rock.json');
const spriteFile = path.join(project, 'sprites', 'slime.qmodel');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const listing = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir) : []);
const js = JSON.stringify;

// ---------- the program's windows ----------

let w; // the WebDriver session (lib.mjs startDriver)
let main; // the catalog window's handle
let opening = ''; // what the catalog said when an editor did not open

// Selects the catalog row of `name` in the project `source` (the list is filtered first, so the
// row is drawn), and waits for its details.
async function selectAsset(name, source) {
  await w.switchTo(main);
  await w.run(`const s = document.getElementById('search'); s.value = ${js(name)}; s.dispatchEvent(new Event('input')); return true;`);
  const picked = await until(() => w.run(`const row = Array.from(document.querySelectorAll('.vlist [data-index]'))
      .find((r) => (r.querySelector('.name') || {}).textContent === ${js(name)} &&
                   (r.querySelector('.c-source') || {}).textContent === ${js(source)});
    if (!row) return false; row.click(); return true;`), 20);
  return !!picked && !!await until(() => w.run(`return (document.getElementById('details-name') || {}).textContent === ${js(name)};`), 10);
}

// Opens the selected asset's editor from the catalog and switches the session to its window;
// answers the window's handle once its page has read its document (`ready` is a selector).
async function openEditor(name, source, ready) {
  if (!await selectAsset(name, source)) return undefined;
  const before = await w.windows();
  const toasts = "return Array.from(document.querySelectorAll('#toasts .toast.error .toast-text')).map((t) => t.textContent);";
  const said = (await w.run(toasts)).length;
  await w.run("document.getElementById('act-edit').click(); return true;");
  // A new window, or the catalog's reason why none opens (a rescan not yet done, for instance).
  const handle = await until(async () => (await w.windows()).find((h) => !before.includes(h)) ||
    ((await w.run(toasts)).length > said ? 'refused' : undefined), 30);
  if (!handle || handle === 'refused') {
    opening = (await w.run(toasts)).slice(said).join(' | ');
    return undefined;
  }
  await w.switchTo(handle);
  return await until(() => w.run(`return !!document.querySelector(${js(ready)});`), 30) ? handle : undefined;
}

// Asks an editor window to close as a user does (Ctrl+W in it), once: a question may keep it open.
const askToClose = (title) => dialogs.close(title, 0.1);
const windowGone = (handle, seconds = 15) => until(async () => !(await w.windows()).includes(handle), seconds);

// The page's status line (both editors give it the id "status").
const statusText = () => w.run("return document.getElementById('status').textContent;");
const click = (selector) => clickIn(w, selector);
// Sets an input's value and sends the events a user's typing sends.
const setValue = (selector, value) => w.run(`const e = document.querySelector(${js(selector)}); if (!e) return false;
  e.value = ${js(value)}; e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true })); return true;`);

// A native alert of the program: its texts once shown, then the button pressed.
async function answerAlert(titlePart, button) {
  const shown = await dialogs.find(titlePart);
  if (!shown) return undefined;
  const pressed = await dialogs.press(titlePart, button);
  return pressed ? shown : undefined;
}
const alertText = (shown) => (shown ? [shown.title, shown.description, ...shown.texts].join('\n') : '');

// ---------- the modeler ----------

async function modelerFlows() {
  const original = fs.readFileSync(crateFile, 'utf8');
  const handle = await openEditor('Supply crate', 'Lumenreach', '#outline .part');
  if (!check(!!handle, 'the modeler opens from the catalog in a window of its own')) return;

  // Recolour the first part and apply: the confirmation names the file, the original changes and
  // the backup holds what it was.
  const kept = listing(backups);
  await click('#outline .part[data-part="0"]');
  await until(() => w.run("return !!document.getElementById('part-color');"), 10);
  await setValue('#part-color', '#2040c0');
  check(!!await until(() => w.run("return document.getElementById('apply').disabled === false;"), 10), 'an edit enables "Apply to original"');
  await click('#apply');
  const confirm = await answerAlert('Apply changes to Supply crate?', 'Apply to original');
  check(/Apply changes to Supply crate\?/.test(alertText(confirm)) && alertText(confirm).includes('Lumenreach / models/props/crate.qmodel') &&
    /References to this file: \d+\. A copy will be saved in the Morvo Library backups folder\./.test(alertText(confirm)),
  'the apply confirmation names the asset, its file and the backup', alertText(confirm));
  const applied = await until(async () => (await statusText()) === 'Changes applied to the original.', 15);
  const saved = readJson(crateFile);
  check(!!applied && js(saved.parts[0].color) === js([32, 64, 192]) && saved.parts.length === 2,
    'applying writes the new colour into the original file', js(saved.parts[0]));
  const made = listing(backups).filter((f) => !kept.includes(f));
  check(made.length === 1 && made[0].endsWith('-crate.qmodel') && fs.readFileSync(path.join(backups, made[0]), 'utf8') === original,
    'the backup holds the file as it was before the apply', made.join(', '));

  // Someone else edits the file: the editor says so, Apply waits, and nothing is written.
  const outside = readJson(crateFile);
  outside.parts[1].color = [1, 2, 3];
  fs.writeFileSync(crateFile, JSON.stringify(outside, null, 2) + '\n');
  const afterOutside = fs.readFileSync(crateFile, 'utf8');
  const before = listing(backups);
  await setValue('#part-color', '#10a040');
  const banner = "const b = document.getElementById('outside-change'); return b && !b.hidden ? b.textContent : '';";
  const noticed = await until(async () => /^Another program changed this file on disk\./.test(await w.run(banner)), 15);
  check(!!noticed, 'an outside edit of the open file is told in the editor', await w.run(banner));
  check(await w.run("return document.getElementById('apply').disabled;"), 'Apply waits while the original holds the outside edit');
  check(fs.readFileSync(crateFile, 'utf8') === afterOutside && listing(backups).length === before.length,
    'the outside edit stays and no backup is written');

  // Closing with unsaved edits asks, naming the file; "Keep Editing" keeps the window, "Discard"
  // closes it. After the outside edit the prompt offers Export instead of Apply.
  const prompt = 'Export the changes to “Supply crate” before closing?';
  await askToClose('Supply crate · Morvo Modeler');
  const question = await answerAlert(prompt, 'Keep Editing');
  check(alertText(question).includes('Lumenreach / models/props/crate.qmodel'), 'closing with unsaved edits asks first, naming the file', alertText(question));
  // The editor answers a message sent after the answer was taken: had "Keep Editing" closed it,
  // its window would be gone by then.
  await w.switchTo(handle);
  const alive = await w.post({ action: 'initial' }, 'studio');
  check(!!alive && !alive.error && (await w.windows()).includes(handle), '"Keep Editing" leaves the editor open', js(alive));
  await askToClose('Supply crate · Morvo Modeler');
  check(!!await answerAlert(prompt, 'Discard'), 'the question is asked again on the next close');
  check(!!await windowGone(handle), '"Discard" closes the editor');
  check(fs.readFileSync(crateFile, 'utf8') === afterOutside, 'discarding writes nothing');
}

// Closing an editor without edits asks nothing.
async function closeWithoutEdits() {
  const handle = await until(() => openEditor('Supply crate', 'Lumenreach', '#outline .part'), 40, 2000);
  if (!check(!!handle, 'the edited model opens again after the catalog took in the outside edit')) return;
  await askToClose('Supply crate · Morvo Modeler');
  check(!!await windowGone(handle), 'an editor without edits closes at once');
  check(!(dialogs.list() || []).some((d) => d.texts.some((t) => /before closing\?/.test(t))), 'and asks nothing');
}

// A mesh: move every vertex, apply, and the editor opened again shows the moved vertices.
async function meshFlow() {
  const old = readJson(rockFile);
  const handle = await openEditor('rock', 'Lumenreach', '#select-all');
  if (!check(!!handle, 'the mesh opens in the modeler')) return;
  await click('#select-all');
  await w.run(`const row = document.getElementById('apply-move').previousElementSibling;
    const x = row.querySelector('input[data-axis="x"]'); x.value = '0.25'; x.dispatchEvent(new Event('change')); return true;`);
  await click('#apply-move');
  await until(() => w.run("return document.getElementById('apply').disabled === false;"), 10);
  await click('#apply');
  await answerAlert('Apply changes to rock?', 'Apply to original');
  await until(async () => (await statusText()) === 'Changes applied to the original.', 15);
  const moved = readJson(rockFile);
  const shifted = moved.vertices.length === old.vertices.length &&
    moved.vertices.every((v, i) => Math.abs(v[0] - old.vertices[i][0] - 0.25) < 1e-4 && v[1] === old.vertices[i][1] && v[2] === old.vertices[i][2]) &&
    js(moved.triangles) === js(old.triangles);
  check(shifted, 'the vertex move is written into the mesh file, and only the vertices changed');
  await askToClose('rock · Morvo Modeler');
  await windowGone(handle);

  // The catalog is refreshed after the apply; the reopened editor shows the file as written.
  const again = await until(() => openEditor('rock', 'Lumenreach', '#select-all'), 40, 2000);
  if (!check(!!again, 'the mesh opens again after the apply', opening)) return;
  await click('#tab-json');
  const shown = await until(() => w.run("const t = document.getElementById('json-text'); return t && t.value;"), 10);
  let same = false;
  try { same = js(JSON.parse(shown).vertices) === js(moved.vertices); } catch {}
  check(same, 'the reopened mesh shows the moved vertices');
  await askToClose('rock · Morvo Modeler');
  await windowGone(again);
}

// ---------- the 2D editor ----------

// A pixel of frame 0 ([r, g, b, a]) as its thumbnail in the frame list shows it (the big canvas
// draws a checkerboard under transparent pixels).
const pixel = (x, y) => w.run(`const c = document.querySelector('#frames .frame[data-frame="0"] canvas');
  return Array.from(c.getContext('2d').getImageData(${x}, ${y}, 1, 1).data);`);
// The same pixel in the big editing canvas.
const drawnPixel = (x, y) => w.run(`const c = document.getElementById('pixel-editor'); const z = c.width / 32;
  return Array.from(c.getContext('2d').getImageData(Math.floor((${x} + 0.5) * z), Math.floor((${y} + 0.5) * z), 1, 1).data);`);
// A press (and release) of the pointer on a pixel of the frame.
const pointAt = (x, y) => w.run(`const c = document.getElementById('pixel-editor'); const r = c.getBoundingClientRect();
  const at = { clientX: r.left + (${x} + 0.5) * r.width / 32, clientY: r.top + (${y} + 0.5) * r.height / 32, pointerId: 1, bubbles: true, isPrimary: true, button: 0 };
  c.dispatchEvent(new PointerEvent('pointerdown', { ...at, buttons: 1 })); c.dispatchEvent(new PointerEvent('pointerup', at)); return true;`);
// The pixels of a PNG file at the given points, decoded by the page.
async function pngPixels(file, points) {
  const b64 = fs.readFileSync(file).toString('base64');
  return w.wd('POST', `/session/${w.session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1]; const img = new Image();
      img.onload = () => { const c = document.createElement('canvas'); c.width = img.width; c.height = img.height;
        const x = c.getContext('2d'); x.drawImage(img, 0, 0);
        done({ width: img.width, height: img.height, points: ${js(points)}.map(([px, py]) => Array.from(x.getImageData(px, py, 1, 1).data)) }); };
      img.onerror = () => done(null); img.src = 'data:image/png;base64,${b64}';`, args: [] });
}
const red = [237, 28, 36, 255], green = [34, 177, 76, 255];

async function spriteFlows(ai, keys) {
  const handle = await openEditor('Lumenreach slime', 'Lumenreach', '#pixel-editor');
  if (!check(!!handle, 'the 2D editor opens from the catalog in a window of its own')) return undefined;
  // Pencil: one red pixel; fill: the transparent background turns green; undo takes the fill back.
  const body = await pixel(16, 20);
  await click('#tool-pencil');
  await click('#swatches [data-color="#ed1c24"]');
  await pointAt(16, 20);
  const painted = [await pixel(16, 20), await drawnPixel(16, 20)];
  check(js(painted) === js([red, red]), 'the pencil paints the pixel in the chosen colour', js(painted));
  await click('#tool-fill');
  await click('#swatches [data-color="#22b14c"]');
  await pointAt(0, 0);
  const filled = [await pixel(0, 0), await pixel(31, 0), await pixel(16, 20)];
  check(js(filled) === js([green, green, red]), 'the fill paints the connected background and leaves the drawing', js(filled));
  await click('#undo');
  const undone = [await pixel(0, 0), await pixel(16, 20)];
  check(undone[0][3] === 0 && js(undone[1]) === js(red), 'undo takes back the fill and keeps the pencil', js(undone));
  check(js(body) !== js(red), 'the painted pixel was not red before');

  // Still copy: a new sprite in the downloads folder with the painted frame and the whole document.
  const known = listing(downloads);
  await click('#save-copy');
  const still = await until(async () => (/^Saved to Downloads: (.+\.qmodel)$/.exec(await statusText()) || [])[1], 20);
  const stillDoc = still && readJson(path.join(downloads, still));
  const stillPng = stillDoc && await pngPixels(path.join(downloads, stillDoc.image), [[16, 20], [0, 0]]);
  check(!!stillDoc && stillDoc.name === 'Lumenreach slime · copy' && same(stillDoc.views, readJson(spriteFile).views) &&
    stillPng && stillPng.width === 192 && js(stillPng.points[0]) === js(red) && stillPng.points[1][3] === 0,
  'the still copy is saved with the painted sheet and its animations', js(stillDoc && { name: stillDoc.name, png: stillPng }));

  // Sequence copy: the chosen frames laid out on a new sheet, one animation at the chosen speed.
  await click('#tab-animation');
  await setValue('#sequence-frames', '0, 2');
  await setValue('#sequence-fps', '6');
  await click('#save-sequence');
  const seq = await until(async () => { const m = /^Saved to Downloads: (.+\.qmodel)$/.exec(await statusText()); return m && m[1] !== still ? m[1] : undefined; }, 20);
  const seqDoc = seq && readJson(path.join(downloads, seq));
  const seqPng = seqDoc && await pngPixels(path.join(downloads, seqDoc.image), [[16, 20]]);
  check(!!seqDoc && seqDoc.name === 'Lumenreach slime · sequence' && same(seqDoc.views, { front: { idle: { frames: [0, 1], fps: 6 } } }) &&
    seqPng && seqPng.width === 64 && seqPng.height === 32 && js(seqPng.points[0]) === js(red),
  'the sequence copy holds the chosen frames as one animation', js(seqDoc && { name: seqDoc.name, views: seqDoc.views, png: seqPng }));
  check(listing(downloads).filter((f) => !known.includes(f)).length === 2, 'each copy is a new folder in the downloads folder');

  // A frame copied from another sprite of the catalog into the selected frame.
  await click('#tab-library');
  const listed = await until(() => w.run(`const s = document.getElementById('sprite-list');
    const o = s && Array.from(s.options).find((x) => x.textContent === 'Ferrowake slime · Ferrowake'); if (!o) return false; s.value = o.value; return true;`), 15);
  check(!!listed, 'the other sprites of the catalog are listed with their project');
  await click('#sprite-load');
  const frames = await until(() => w.run("return document.querySelectorAll('#library-frames .frame').length;"), 15);
  check(frames === 6, 'the other sprite is loaded frame by frame', String(frames));
  await w.run(`document.querySelector('#library-frames .frame[data-frame="3"]').click(); return true;`);
  const copied = await w.run(`const pixels = (c) => c.getContext('2d').getImageData(0, 0, 32, 32).data;
    const src = pixels(document.querySelector('#library-frames .frame[data-frame="3"] canvas'));
    const now = pixels(document.querySelector('#frames .frame[data-frame="0"] canvas'));
    return src.some((v, i) => i % 4 === 3 && v > 0) && src.every((v, i) => Math.abs(v - now[i]) <= 2);`);
  check(copied === true, "the selected frame shows the other sprite's frame");

  // A frame edit by an image model: the 2D editor's own confirmation, the selected frame sent as
  // a PNG, and the edited frame put in its place when accepted.
  const edited = (await w.run(`const c = document.createElement('canvas'); c.width = c.height = 32; const x = c.getContext('2d');
    x.fillStyle = '#0ac8f0'; x.fillRect(0, 0, 32, 32); return c.toDataURL('image/png');`)).slice('data:image/png;base64,'.length);
  ai.answer(() => ({ status: 200, json: { created: 1, data: [{ b64_json: edited }] } }));
  const count = ai.requests.length;
  await click('#tab-ai');
  await setValue('#ai-model', 'gpt-image-1.5');
  await setValue('#ai-prompt', 'Make it blue');
  await click('#ai-send');
  const confirm = await answerAlert('Request a proposal from', 'Send');
  check(alertText(confirm).includes('Request a proposal from gpt-image-1.5?') &&
    alertText(confirm).includes('The selected frame and your instruction will be sent to OpenAI. Your API account will be charged for one request. You can discard the proposal before applying it.'),
  "the 2D editor's confirmation says the selected frame is sent and charged", alertText(confirm));
  const offered = await until(() => w.run("return !!document.getElementById('proposal-accept');"), 20);
  const sent = ai.requests[count];
  const form = sent ? sent.body.toString('latin1') : '';
  check(!!offered && sent.path === '/v1/images/edits' && sent.headers.authorization === `Bearer ${keys.openai}` &&
    /^multipart\/form-data; boundary=/.test(sent.headers['content-type']) && form.includes('name="model"\r\n\r\ngpt-image-1.5\r\n') &&
    form.includes('filename="frame.png"\r\nContent-Type: image/png\r\n\r\n\x89PNG'), 'the frame goes to the image edit with the key, and the edit is offered',
  js(sent && { path: sent.path, type: sent.headers['content-type'] }));
  await click('#proposal-accept');
  check(js(await pixel(5, 5)) === js([10, 200, 240, 255]), 'accepting the edit puts the edited frame in place', js(await pixel(5, 5)));
  return handle;
}

// ---------- the language switch with editors open ----------

async function languageFlow(spriteHandle) {
  const modeler = await openEditor('Supply crate', 'Lumenreach', '#outline .part');
  if (!check(!!modeler && !!spriteHandle, 'two editors are open for the language switch')) return;
  await w.switchTo(main);
  await w.run("document.querySelector('.lang-es').click(); return true;");
  const notice = await answerAlert('Los editores abiertos conservarán su idioma.', 'Aceptar');
  check(/Los editores abiertos conservarán su idioma\./.test(alertText(notice)), 'the switch says the open editors keep their language', alertText(notice));
  check(!!await until(async () => (await w.run("return document.getElementById('refresh').textContent;")) === 'Actualizar', 10), 'the catalog window follows the switch');
  await w.switchTo(modeler);
  check(await w.run("return document.getElementById('apply').textContent;") === 'Apply to original' && (dialogs.list() || []).some((d) => d.title === 'Supply crate · Morvo Modeler'),
    'an open modeler keeps its language and its title');
  // The menu bar drawn in every window follows.
  const menus = await until(async () => {
    const nodes = dialogs.tree('Supply crate · Morvo Modeler') || [];
    return nodes.some(([, , label]) => label === 'Edición') ? nodes : undefined;
  }, 10, 500);
  check(!!menus, "the editor window's menu bar follows the switch");
  // Questions asked for an open editor after the switch are in the new language.
  await w.switchTo(spriteHandle);
  await askToClose('Lumenreach slime · Morvo 2D Editor');
  const question = await answerAlert('¿Guardar una copia de «Lumenreach slime» antes de cerrar?', 'Descartar');
  check(/¿Guardar una copia de «Lumenreach slime» antes de cerrar\?/.test(alertText(question)) && alertText(question).includes('Guardar copia'),
    'the close question of an open editor comes in the new language', alertText(question));
  check(!!await windowGone(spriteHandle), 'the sprite editor closes after "Descartar"');
  await w.switchTo(main);
  await w.run("document.querySelector('.lang-en').click(); return true;");
  await answerAlert('Open editors will keep their current language.', 'OK');
  await until(async () => (await w.run("return document.getElementById('refresh').textContent;")) === 'Refresh', 10);
  await w.switchTo(modeler);
  await askToClose('Supply crate · Morvo Modeler');
  await windowGone(modeler);
}

// ---------- AI proposals ----------

async function proposalFlows(ai, keys) {
  const handle = await openEditor('Supply crate', 'Lumenreach', '#outline .part');
  if (!check(!!handle, 'the modeler opens for proposals')) return;
  await click('#tab-ai');
  await until(() => w.run("return !!document.getElementById('ai-send');"), 10);
  const aiStatus = () => w.run("return document.getElementById('ai-status').textContent;");
  const ask = async (prompt) => {
    await setValue('#ai-prompt', prompt);
    await click('#ai-send');
  };
  const doc = readJson(crateFile);
  const proposed = { ...doc, parts: doc.parts.map((p, i) => (i === 0 ? { ...p, color: [200, 40, 40] } : p)) };

  // The cost confirmation; "Cancel" sends nothing.
  const earlier = ai.requests.length; // what other flows sent
  await ask('Make the crate red');
  const confirm = await answerAlert('Request a proposal from', 'Cancel');
  check(alertText(confirm).includes('Request a proposal from GPT-4.1 mini?') &&
    alertText(confirm).includes('Your instructions and the design data in this request will be sent to OpenAI. Your API account will be charged. You can review the result before accepting it.'),
  'the confirmation names the model, what is sent, to whom, and the charge', alertText(confirm));
  check(!!await until(async () => (await aiStatus()) === 'Request canceled.', 10) && ai.requests.length === earlier,
    'cancelling the confirmation sends nothing', await aiStatus());

  // "Send": the request reaches the provider with the key from the keyring; the reply is shown.
  ai.answer(() => replies.openai(JSON.stringify(proposed)));
  await ask('Make the crate red');
  await answerAlert('Request a proposal from', 'Send');
  const shown = await until(() => w.run("const p = document.getElementById('proposal'); return !!p && !p.hidden && !!document.getElementById('proposal-accept');"), 20);
  check(!!shown && (await aiStatus()) === 'Proposal received.', 'the proposal is shown with accept and discard', await aiStatus());
  const sent = ai.requests[earlier];
  let body = {};
  try { body = JSON.parse(sent.body); } catch {}
  check(!!sent && sent.path === '/v1/responses' && sent.headers.authorization === `Bearer ${keys.openai}` && body.model === 'gpt-4.1-mini' &&
    String(body.input?.[0]?.content?.[0]?.text).startsWith('Make the crate red'), 'the request carries the prompt and the stored key',
  js(sent && { path: sent.path, model: body.model }));

  // Discard leaves the document as it was; accept takes the proposal, and applying writes it.
  await click('#proposal-discard');
  check(await w.run("return document.getElementById('proposal').hidden && document.getElementById('apply').disabled;") === true,
    'discarding the proposal leaves no edit');
  await ask('Make the crate red');
  await answerAlert('Request a proposal from', 'Send');
  await until(() => w.run("return !!document.getElementById('proposal-accept');"), 20);
  await click('#proposal-accept');
  check(await w.run("return document.getElementById('apply').disabled;") === false, 'accepting the proposal makes it an edit');
  await click('#apply');
  await answerAlert('Apply changes to Supply crate?', 'Apply to original');
  await until(async () => (await statusText()) === 'Changes applied to the original.', 15);
  check(js(readJson(crateFile).parts[0].color) === js([200, 40, 40]), 'the accepted proposal is written by "Apply to original"');

  // A proposal the model format does not take is offered without the bad value, and says so.
  ai.answer(() => replies.openai(JSON.stringify({ ...proposed, parts: proposed.parts.map((p, i) => (i === 1 ? { ...p, color: '#ff2030' } : p)) })));
  await ask('Make the stripe pink');
  await answerAlert('Request a proposal from', 'Send');
  const left = await until(() => w.run("const l = document.getElementById('proposal-ignored'); return l && l.textContent;"), 20);
  check(!!left, 'a proposed value the format does not take is left out, and the page says so', left);
  await click('#proposal-discard');

  // The provider's refusals, each with its own text; one through Anthropic.
  for (const [status, model, text] of [
    [401, 'gpt-4.1-mini', 'OpenAI did not accept the stored key. Replace it with the “OpenAI key” button in the AI proposal panel.'],
    [429, 'claude-haiku-4-5', 'Anthropic is limiting how many requests your account sends. Wait a minute and try again.'],
    [500, 'gpt-4.1-mini', 'OpenAI failed on its side (HTTP 500). Your request is not the problem; try again later.'],
    [503, 'gpt-4.1-mini', 'OpenAI is busy right now. Try again later.'],
  ]) {
    ai.answer(() => replies.error(status));
    const count = ai.requests.length;
    await setValue('#ai-model', model);
    await ask('Try again');
    await answerAlert('Request a proposal from', 'Send');
    const said = await until(async () => { const t = await aiStatus(); return t && t !== 'Waiting for the proposal…' ? t : undefined; }, 20);
    const request = ai.requests[count];
    const keyed = model.startsWith('claude-') ? request?.headers['x-api-key'] === keys.anthropic && request?.path === '/v1/messages'
      : request?.headers.authorization === `Bearer ${keys.openai}`;
    check(keyed && said === text,
      `HTTP ${status} from ${model.startsWith('claude-') ? 'Anthropic' : 'OpenAI'} is shown as its own text`, said);
  }

  // Cancelling a running request ends it.
  ai.answer(() => new Promise(() => {}));
  await setValue('#ai-model', 'gpt-4.1-mini');
  await ask('Take your time');
  await answerAlert('Request a proposal from', 'Send');
  const waiting = ai.requests.length;
  await until(async () => ai.requests.length > waiting, 15);
  await click('#ai-cancel');
  check(!!await until(async () => (await aiStatus()) === 'Request canceled.', 15), 'cancelling a running request ends it', await aiStatus());
  await askToClose('Supply crate · Morvo Modeler');
  await windowGone(handle);
}

// ---------- the run ----------

const work = fs.mkdtempSync(path.join(profile, 'editors-'));
let ai;
try {
  // The program trusts the team server's authority and the stand-in's, through one caFile.
  ai = await startAiStandin(path.join(work, 'ai'));
  const config = readJson(process.env.MORVO_CONFIG);
  const bundle = path.join(work, 'authorities.pem');
  fs.writeFileSync(bundle, fs.readFileSync(config.caFile, 'utf8') + fs.readFileSync(ai.caFile, 'utf8'));
  fs.writeFileSync(process.env.MORVO_CONFIG, JSON.stringify({ ...config, openaiOrigin: ai.origin, anthropicOrigin: ai.origin, caFile: bundle }, null, 2));
  // The users' own keys, in the keyring where the program keeps them.
  const keys = { openai: 'sk-e2e-openai-0123456789abcdef', anthropic: 'sk-ant-e2e-0123456789abcdef' };
  for (const [provider, account, key] of [['openai', 'OpenAI', keys.openai], ['anthropic', 'Anthropic', keys.anthropic]]) {
    const stored = spawnSync('secret-tool', ['store', '--label', `${account} API key`, 'xdg:schema', 'app.quon.morvolibrary.Item',
      'service', `app.quon.morvolibrary.${provider}`, 'account', account], { input: key, encoding: 'utf8', timeout: 10000 });
    check(stored.status === 0, `the ${account} key is stored in the keyring`, stored.stderr);
  }

  const opened = recordBrowser(profile);
  w = await startDriver(program);
  if (!check(!!w.session, 'WebKitWebDriver started the program', js(w.created))) throw new Error('no session');
  const secrets = readSecrets(profile);
  if (!await signIn(w, { account: 'ana@demo.morvo.invalid', password: secrets.demo_password, opened })) throw new Error('not signed in');
  main = await w.handle();
  await until(() => w.run("return document.querySelectorAll('.vlist .name').length > 0;"), 60);

  // MORVO_E2E_EDITORS=mesh,proposals runs only those flows (while working on one of them).
  const only = (process.env.MORVO_E2E_EDITORS || '').split(',').filter(Boolean);
  const wanted = (name) => !only.length || only.includes(name);
  if (wanted('modeler')) {
    await modelerFlows();
    await closeWithoutEdits();
  }
  if (wanted('mesh')) await meshFlow();
  if (wanted('sprite')) await languageFlow(await spriteFlows(ai, keys));
  if (wanted('proposals')) await proposalFlows(ai, keys);
} catch (e) {
  check(false, 'driving the editors', String(e && e.stack || e));
} finally {
  if (w) await w.close();
  if (ai) await ai.close();
}
process.exit(failures() ? 1 : 0);
