// Builds the window pages into ../resources (HTML, one script and one style sheet per page).
import { build } from "esbuild";
import { mkdirSync, readFileSync, writeFileSync, statSync, readdirSync, existsSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "resources");

// Each page: its HTML template, its entry script and where the page lands in resources/.
export const pages = [
  { html: "pages/login.html", entry: "src/login/main.ts", page: "login.html", bundle: "assets/login" },
  { html: "pages/index.html", entry: "src/catalog/index.ts", page: "index.html", bundle: "assets/catalog" },
  { html: "pages/modeler.html", entry: "src/modeler/main.ts", page: "modeler/index.html", bundle: "assets/modeler" },
  { html: "pages/sprite.html", entry: "src/sprite/main.ts", page: "sprite.html", bundle: "assets/sprite" },
];
// Run before an editor page's body is read, so its opening state shows in the window's language.
const opening = { entry: "src/shared/opening.ts", bundle: "assets/opening" };

// Worker scripts, beside the page scripts that start them.
const workers = { "assets/thumbs": join(here, "src/catalog/thumbs.worker.ts") };

// Pages are loaded from file URLs: no inline script, no eval. WebAssembly compilation is allowed
// for the mesh simplifier only ('wasm-unsafe-eval' does not allow eval of scripts).
const csp = [
  "default-src 'none'",
  "script-src 'self' 'wasm-unsafe-eval'",
  "worker-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "connect-src data: blob:",
  "font-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-src 'none'",
  "object-src 'none'",
].join("; ");

function newestSource(dir) {
  let newest = 0;
  for (const name of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, name.name);
    if (name.isDirectory()) newest = Math.max(newest, newestSource(p));
    else newest = Math.max(newest, statSync(p).mtimeMs);
  }
  return newest;
}

function upToDate() {
  const sources = Math.max(newestSource(join(here, "src")), newestSource(join(here, "pages")),
    statSync(join(here, "build.mjs")).mtimeMs);
  return pages.every((p) => {
    const f = join(out, p.page);
    return existsSync(f) && statSync(f).mtimeMs >= sources && existsSync(join(out, p.bundle + ".js"));
  }) && Object.keys(workers).every((w) => existsSync(join(out, w + ".js")));
}

async function main() {
  if (process.argv.includes("--if-needed") && upToDate()) return;
  await build({
    entryPoints: { ...Object.fromEntries([...pages, opening].map((p) => [p.bundle, join(here, p.entry)])), ...workers },
    outdir: out,
    bundle: true,
    format: "iife",
    target: ["es2022"],
    minify: !process.argv.includes("--dev"),
    sourcemap: false,
    legalComments: "none",
    logLevel: "warning",
    loader: { ".css": "css" },
  });
  for (const p of pages) {
    const target = join(out, p.page);
    const base = relative(dirname(target), join(out, p.bundle)).split("\\").join("/");
    const html = readFileSync(join(here, p.html), "utf8")
      .replaceAll("%CSP%", csp)
      .replaceAll("%SCRIPT%", base + ".js")
      .replaceAll("%OPENING%", relative(dirname(target), join(out, opening.bundle)).split("\\").join("/") + ".js")
      .replaceAll("%STYLE%", base + ".css");
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, html);
  }
}

main().catch((e) => {
  console.error(e.message || e);
  process.exit(1);
});
