import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, bodies, waitForMessage, release, pageErrors } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

test("restore on load: each reply shows the sign-in state it should", async () => {
  const cases = [
    { reply: { value: false }, signIn: true, status: "" },
    { reply: { value: true }, signIn: false, status: " Opening the catalog…" },
    { reply: { error: "Could not connect to the library server." }, signIn: true, status: "Could not connect to the library server." },
  ];
  for (const c of cases) {
    const page = await openPage(browser, "login.html", { answers: { restore: c.reply } });
    await page.waitForFunction(() => !document.querySelector("#status").textContent.includes("Restoring"));
    assert.deepEqual(await bodies(page), [{ action: "signInMethod" }, { action: "restore" }]);
    assert.equal(await page.isVisible("#sign-in"), c.signIn);
    assert.equal(await page.textContent("#status"), c.status);
    await page.context().close();
  }
});

test("sign-in waits for the browser, shows the reply text and can be cancelled", async () => {
  const page = await openPage(browser, "login.html", {
    answers: { restore: { value: false }, login: { hold: true }, cancelLogin: { value: true }, language: { value: true, apply: true } },
  });
  await page.click("#sign-in");
  await waitForMessage(page, "login");
  assert.equal(await page.isVisible("#cancel"), true);
  assert.equal(await page.isVisible("#sign-in"), false);
  await release(page, "login", { error: "Sign-in was not completed." });
  await page.waitForSelector("#message");
  assert.equal(await page.textContent("#message"), "Sign-in was not completed.");

  await page.click("#sign-in");
  await waitForMessage(page, "login", 2);
  await page.click("#cancel");
  await waitForMessage(page, "cancelLogin");
  await page.waitForSelector("#sign-in:not([hidden])");
  // A late answer to the cancelled attempt does not bring its message back. The language change
  // after it is drawn only once the late answer has been handled.
  await release(page, "login", { error: "Sign-in canceled." });
  await page.click(".lang-es");
  await page.waitForFunction(() => document.querySelector("#sign-in").textContent === "Iniciar sesión en el navegador");
  assert.equal(await page.$("#message"), null);
  assert.deepEqual((await bodies(page)).map((b) => b.action), ["signInMethod", "restore", "login", "login", "cancelLogin", "language"]);
  assert.deepEqual(await pageErrors(page), []);
  await page.context().close();
});

test("language switch updates the page without reloading", async () => {
  const page = await openPage(browser, "login.html", { lang: "es", answers: { restore: { value: false }, language: { value: true, apply: true } } });
  await page.waitForSelector("#sign-in:not([hidden])");
  assert.equal(await page.textContent("#sign-in"), "Iniciar sesión en el navegador");
  await page.evaluate(() => { window.__marker = 1; });
  await page.click(".lang-en");
  const body = await waitForMessage(page, "language");
  assert.deepEqual(body, { action: "language", language: "en" });
  await page.waitForFunction(() => document.querySelector("#sign-in").textContent === "Sign in with your browser");
  assert.equal(await page.evaluate(() => window.__marker), 1);
  assert.equal(await page.getAttribute(".lang-en", "aria-pressed"), "true");
  await page.context().close();
});

test("a refused language change shows the program's text", async () => {
  const page = await openPage(browser, "login.html", { answers: { restore: { value: false }, language: { error: "Invalid language." } } });
  await page.click(".lang-es");
  await page.waitForSelector(".toast.error");
  assert.equal(await page.textContent(".toast.error .toast-text"), "Invalid language.");
  assert.equal(await page.textContent("#sign-in"), "Sign in with your browser");
  await page.context().close();
});

test("the sign-in button names the sign-in the configured site offers, in both languages", async () => {
  const cases = [
    { reply: { value: { method: "account" } }, en: "Sign in with your team account", es: "Iniciar sesión con tu cuenta del equipo" },
    { reply: { value: { method: "provider", provider: "Google" } }, en: "Sign in with Google", es: "Iniciar sesión con Google" },
    { reply: { value: { method: "browser" } }, en: "Sign in with your browser", es: "Iniciar sesión en el navegador" },
    { reply: { error: "Sign in to continue." }, en: "Sign in with your browser", es: "Iniciar sesión en el navegador" },
  ];
  for (const c of cases) {
    const page = await openPage(browser, "login.html", { answers: { restore: { value: false }, signInMethod: c.reply, language: { value: true, apply: true } } });
    await page.waitForSelector("#sign-in:not([hidden])");
    await page.waitForFunction((t) => document.querySelector("#sign-in").textContent === t, c.en);
    await page.click(".lang-es");
    await page.waitForFunction((t) => document.querySelector("#sign-in").textContent === t, c.es);
    assert.deepEqual(await pageErrors(page), []);
    await page.context().close();
  }
});
