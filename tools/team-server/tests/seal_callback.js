// Seals a session for a sign-in fragment with the sign-in page's own code, as the page does.
// Usage: node seal_callback.js SIGNIN_JS FRAGMENT TOKEN API_KEY LABEL
const MorvoCallback = require(process.argv[2]);
const [fragment, token, apiKey, label] = process.argv.slice(3);
MorvoCallback.seal(fragment, { token, apiKey }, label).then(
  (url) => process.stdout.write(url),
  (error) => {
    console.error(String(error));
    process.exit(1);
  });
