import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { launch, openPage, resources } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const pages = ["login.html", "index.html", "modeler/index.html", "sprite.html"];

test("every page carries a strict Content-Security-Policy and no inline script", () => {
  for (const p of pages) {
    const html = readFileSync(join(resources, p), "utf8");
    const csp = html.match(/http-equiv="Content-Security-Policy" content="([^"]+)"/)?.[1];
    assert.ok(csp, p);
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'self' 'wasm-unsafe-eval';/);
    assert.doesNotMatch(csp, /unsafe-inline|'unsafe-eval'/);
    const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.ok(scripts.length >= 1, p);
    for (const [, attrs, body] of scripts) {
      assert.match(attrs, /src="/, p);
      assert.equal(body.trim(), "", p);
    }
  }
});

test("inline scripts and eval are refused by the pages' policy", async () => {
  const page = await openPage(browser, "login.html", { answers: { restore: { value: false } } });
  await page.waitForSelector("#sign-in");
  const result = await page.evaluate(() => new Promise((resolve) => {
    const seen = [];
    let errored = false;
    // Done once both refusals are reported and the image's error has gone past where the
    // inline handler would have run.
    const done = () => {
      if (errored && seen.length >= 2) resolve({ inline: window.__inline, handler: window.__handler, seen });
    };
    document.addEventListener("securitypolicyviolation", (e) => { seen.push(e.violatedDirective); done(); });
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1";
    document.body.append(s);
    const img = document.createElement("img");
    img.setAttribute("onerror", "window.__handler = 1");
    img.addEventListener("error", () => { errored = true; done(); });
    img.src = "data:,x";
    document.body.append(img);
  }));
  assert.equal(result.inline, undefined);
  assert.equal(result.handler, undefined);
  assert.ok(result.seen.some((d) => d.startsWith("script-src")), JSON.stringify(result.seen));
  await page.context().close();
});
