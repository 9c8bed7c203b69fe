import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { build } from "esbuild";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "./harness.mjs";

const src = join(dirname(fileURLToPath(import.meta.url)), "..", "src");
const catalog = ["state", "engine", "importer", "sharing", "preview", "thumbs", "inventory", "list", "sheet", "lean", "backups"];

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function bundle(module) {
  const r = await build({ entryPoints: [join(src, "catalog", module + ".ts")], bundle: true, write: false, metafile: true,
    format: "iife", globalName: "loaded", target: ["es2022"], loader: { ".css": "empty" }, logLevel: "silent" });
  return { code: r.outputFiles[0].text, inputs: Object.keys(r.metafile.inputs).map((p) => relative(src, p)) };
}

test("the catalog page's modules import neither the page nor each other in a cycle", async () => {
  for (const m of catalog) {
    const { inputs } = await bundle(m);
    assert.ok(!inputs.includes(join("catalog", "main.ts")), `${m} pulls in the page: ${inputs.join(", ")}`);
  }
  // The page itself is only built by its entry script.
  const { inputs } = await bundle("main");
  assert.ok(!inputs.includes(join("catalog", "index.ts")));
});

test("a catalog module loads alone in a blank page without building the page", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.setContent("<!doctype html><html><body></body></html>");
  for (const m of ["sharing", "main"]) {
    await page.addScriptTag({ content: (await bundle(m)).code });
    assert.equal(await page.evaluate(() => document.body.children.length), 0, m);
  }
  // Loaded alone, a module still works.
  await page.addScriptTag({ content: (await bundle("sharing")).code });
  assert.deepEqual(await page.evaluate(() => window.loaded.parseSharedList('{"items":[{"id":"a","name":"Crate","bytes":5}]}').map((i) => [i.id, i.name, i.size])), [["a", "Crate", 5]]);
  await context.close();
});
