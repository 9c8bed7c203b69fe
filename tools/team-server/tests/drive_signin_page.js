// Uses the sign-in page in headless Chromium as a person would: a wrong password first, then the
// right one. Prints {"refused": status text, "lang": page language, "href": callback link} as JSON.
// Usage: node drive_signin_page.js PLAYWRIGHT_CORE CHROMIUM PAGE_URL ACCOUNT PASSWORD
const [playwright, chromiumPath, pageUrl, account, password] = process.argv.slice(2);
const { chromium } = require(playwright);

(async () => {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  try {
    // The certificate chain is tested elsewhere; here only the page's own work is.
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(pageUrl);
    await page.waitForSelector('#form:not([hidden])');
    await page.fill('#account', account);
    await page.fill('#password', password + '-wrong');
    await page.click('#submit');
    await page.waitForFunction(() => document.getElementById('status').className === 'error');
    const refused = await page.textContent('#status');
    await page.fill('#password', password);
    await page.click('#submit');
    await page.waitForSelector('#callback:not([hidden])');
    const href = await page.getAttribute('#callback', 'href');
    const lang = await page.getAttribute('html', 'lang');
    process.stdout.write(JSON.stringify({ refused, lang, href }));
  } finally {
    await browser.close();
  }
})().catch((error) => {
  console.error(String(error));
  process.exit(1);
});
