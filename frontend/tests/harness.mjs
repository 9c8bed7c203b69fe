// Shared test helpers: Debian's chromium through playwright-core, the built pages from file URLs,
// and a stand-in for window.webkit.messageHandlers that records bodies and answers from a script.
import { chromium } from "playwright-core";
import Ajv from "ajv";
import { existsSync, readFileSync } from "node:fs";
import { afterEach } from "node:test";
import { delimiter, dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const resources = join(here, "..", "..", "resources");

// The contract with the program's two message handlers, shared with the C++ bridge tests: every
// answer a test gives and every body a page posts must fit it.
export const contract = JSON.parse(readFileSync(join(here, "..", "contract", "bridges.json"), "utf8"));
const ajv = new (Ajv.default ?? Ajv)({ strict: false, allErrors: false });
ajv.addKeyword({
  keyword: "jsonText", type: "string",
  compile(schema) {
    let check;
    return (text) => {
      check ??= ajv.compile(schema);
      try { return check(JSON.parse(text)); } catch { return false; }
    };
  },
});
ajv.addSchema(contract);
const checkers = new Map();
function checker(bridge, action, part) {
  const key = `${bridge} ${action} ${part}`;
  if (!checkers.has(key)) {
    const entry = contract.bridges[bridge]?.[action];
    if (!entry) throw new Error(`"${action}" is not an action of the ${bridge} bridge`);
    let schema = entry[part];
    if (part === "body") {
      if (schema.$ref) schema = contract.$defs[schema.$ref.split("/").pop()];
      schema = { type: "object", additionalProperties: false, ...schema };
    }
    checkers.set(key, ajv.compile(schema));
  }
  return checkers.get(key);
}
/** Why a value breaks the contract (part "body" or "reply"), or null. */
export function contractProblem(bridge, action, part, value) {
  const check = checker(bridge, action, part);
  if (check(value === undefined ? null : value)) return null;
  return `${bridge} ${action} ${part} breaks the contract: ${ajv.errorsText(check.errors)} in ${JSON.stringify(value)?.slice(0, 300)}`;
}
function checkAnswer(bridge, action, answer) {
  const replies = answer && Array.isArray(answer.sequence) ? answer.sequence : [answer];
  for (const a of replies) {
    if (!a || a.hold || "error" in a) continue;
    // An inventory document given for "catalogRows" is turned into rows by the stand-in; the
    // document itself is checked as "index" sends it.
    const asIndex = action === "catalogRows" && typeof a.value === "string" && !a.value.includes('"parts":');
    const problem = contractProblem(bridge, asIndex ? "index" : action, "reply", a.value);
    if (problem) throw new Error("stand-in answer: " + problem);
  }
}
// Bodies that broke the contract fail the test that posted them.
const broken = [];
afterEach(() => {
  if (broken.length) throw new Error(broken.splice(0).join("\n"));
});

function chromiumPath() {
  if (process.env.CHROMIUM && existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  if (existsSync("/usr/bin/chromium")) return "/usr/bin/chromium";
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error("chromium not found");
}

export async function launch() {
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: !root,
    args: [
      ...(root ? ["--no-sandbox"] : []),
      "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      // Software WebGL so the 3D views draw without a GPU.
      "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
      // File pages reach the files of their folder (workers too), as the program's web view allows.
      "--allow-file-access-from-files",
    ],
  });
}

// Runs in the page before its own scripts, like the program's document-start script.
function standIn({ name, lang, answers }) {
  if (lang) window.morvoLanguage = lang;
  const rec = { bodies: [], answers, pending: [], errors: [] };
  window.__bridge = rec;
  window.addEventListener("error", (e) => rec.errors.push(String(e.message)));
  window.addEventListener("unhandledrejection", (e) => rec.errors.push(String(e.reason && e.reason.message || e.reason)));
  rec.set = (action, answer) => { rec.answers[action] = answer; };
  rec.sent = (action) => rec.bodies.filter((b) => b.action === action);
  rec.release = (action, reply) => {
    const i = rec.pending.findIndex((p) => p.action === action);
    if (i < 0) return false;
    const [p] = rec.pending.splice(i, 1);
    if (reply && "error" in reply) p.reject(new Error(reply.error));
    else if (action === "catalogRows" && typeof reply?.value === "string") p.resolve(rowsOf(reply.value, p.body.known));
    else p.resolve(reply ? reply.value : undefined);
    return true;
  };
  const post = async (raw) => {
    // What the program receives is plain JSON.
    const body = JSON.parse(JSON.stringify(raw));
    rec.bodies.push(body);
    const problem = await window.__contractBody(name, body);
    if (problem) {
      rec.errors.push(problem);
      throw new Error(problem);
    }
    let a = rec.answers[body.action];
    if (a && Array.isArray(a.sequence)) a = a.sequence.length > 1 ? a.sequence.shift() : a.sequence[0];
    if (a === undefined && body.action === "catalogEntry") return entryOnDemand(body);
    if (a === undefined) return Promise.reject(new Error("no answer: " + body.action));
    if (a.hold) return new Promise((resolve, reject) => rec.pending.push({ action: body.action, body, resolve, reject }));
    if ("error" in a) return Promise.reject(new Error(a.error));
    if (body.action === "catalogRows" && typeof a.value === "string") return Promise.resolve(rowsOf(a.value, body.known));
    if (a.apply && body.action === "language") {
      // The program saves the choice and runs the change script in the page.
      setTimeout(() => {
        window.morvoLanguage = body.language;
        window.dispatchEvent(new Event("morvolanguagechange"));
      }, 0);
    }
    return Promise.resolve(a.value === undefined ? undefined : JSON.parse(JSON.stringify(a.value)));
  };
  // Inventory documents given as "catalogRows" answers are sent as the program sends them: rows
  // without references, each source's rows only when the page does not hold its revision, and
  // one entry in full on "catalogEntry".
  let version = 0;
  let current = [];
  const rowsOf = (text, known = []) => {
    const inv = JSON.parse(text);
    if (Array.isArray(inv.parts)) return text; // already in the lean form
    version += 1;
    current = inv.items;
    const parts = inv.sources.map((_, s) => {
      const held = known.indexOf(inv.revisions[s]);
      if (held >= 0) return held;
      return inv.items.filter((e) => e.source === s)
        .map((e) => [e.path, e.id, e.name, e.type, e.hash, e.registered, e.bytes, e.refs.length]);
    });
    return JSON.stringify({ version, sources: inv.sources, issues: inv.issues, revisions: inv.revisions, parts });
  };
  const entryOnDemand = (body) => {
    if (body.version !== version) return Promise.reject(new Error("A newer scan has started"));
    const e = current[body.index];
    if (!e) return Promise.reject(new Error("Invalid selection"));
    return Promise.resolve(JSON.stringify({ version, entry: e }));
  };
  window.webkit = { messageHandlers: { [name]: { postMessage: post } } };
}

/** Opens a built page with the bridge stand-in; answers map action → {value} | {error} | {hold} | {sequence};
 *  `init`, a function run in the page before its scripts (after the stand-in); `blocked`: URL patterns
 *  of files the page never gets (a script that has not run). */
export async function openPage(browser, page, { handler = "library", lang = "en", answers = {}, viewport = { width: 1400, height: 860 }, reducedMotion = "no-preference", init, blocked = [] } = {}) {
  for (const [action, answer] of Object.entries(answers)) checkAnswer(handler, action, answer);
  const context = await browser.newContext({ viewport, reducedMotion });
  for (const pattern of blocked) await context.route(pattern, (route) => route.abort());
  await context.exposeFunction("__contractBody", (bridge, body) => {
    const { action, ...members } = body;
    let problem;
    try {
      problem = contractProblem(bridge, action, "body", members);
    } catch (e) {
      problem = e.message;
    }
    if (problem) broken.push(problem);
    return problem;
  });
  const p = await context.newPage();
  p.__bridgeName = handler;
  await p.addInitScript(standIn, { name: handler, lang, answers });
  if (init) await p.addInitScript(init);
  const url = pathToFileURL(join(resources, page)).href;
  await p.goto(url);
  return p;
}

export const bodies = (page, action) => page.evaluate((a) => (a ? window.__bridge.sent(a) : window.__bridge.bodies), action);
export const pageErrors = (page) => page.evaluate(() => window.__bridge.errors);
export const setAnswer = (page, action, answer) => {
  checkAnswer(page.__bridgeName ?? "library", action, answer);
  return page.evaluate(([a, v]) => window.__bridge.set(a, v), [action, answer]);
};
export const release = (page, action, reply) => {
  checkAnswer(page.__bridgeName ?? "library", action, reply);
  return page.evaluate(([a, r]) => window.__bridge.release(a, r), [action, reply]);
};

/** Waits until the stand-in has received a message with this action (count times). */
export async function waitForMessage(page, action, count = 1) {
  await page.waitForFunction(([a, n]) => window.__bridge.sent(a).length >= n, [action, count]);
  return (await bodies(page, action)).at(-1);
}

export function inventory({ sources, items, issues = [], revisions = sources.map((_, i) => "r" + i) }) {
  return JSON.stringify({ sources, items, issues, revisions });
}

export function source(name, extra = {}) {
  return { name, root: "file:///projects/" + encodeURIComponent(name) + "/", pinned: true, downloads: false, ...extra };
}

export function entry(i, extra = {}) {
  return {
    source: 0, path: `models/item${i}.qmodel`, id: `item${i}`, name: `Item ${i}`, type: "Objeto",
    hash: "h" + String(i).padStart(43, "0"), registered: true, bytes: 1000 + i, refs: [], ...extra,
  };
}

export const palette = JSON.stringify({
  materials: { wood: { surface: "oak" }, steel: { surface: "metal" } },
  surfaces: { oak: { base_color: [0.5, 1, 0] }, metal: { base_color: [0.6, 0.6, 0.65] } },
});
