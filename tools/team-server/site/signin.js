// Sign-in page of the team server. It signs the user in with a team account and hands the session
// back to Morvo Library through the callback URL, encrypted for the one-time key the program put in
// the fragment: ECDH P-256, HKDF-SHA-256 (salt = state, info = the shared label), AES-256-GCM.
'use strict';

const MorvoCallback = (() => {
  const fragmentPattern = /^#?v2\.([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\.([A-Za-z0-9_-]{87})$/;

  function encode(bytes) {
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function decode(text) {
    const padded = text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4);
    return Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  }

  // {state, publicKey} of a fragment "v2.<state>.<key>", or null.
  function parse(fragment) {
    const m = fragmentPattern.exec(fragment);
    if (!m) return null;
    const publicKey = decode(m[2]);
    if (publicKey.length !== 65 || publicKey[0] !== 4) return null;
    return { state: m[1], publicKey };
  }

  // The callback URL that carries `session` ({token, apiKey}) to the program that made `fragment`.
  async function seal(fragment, session, label) {
    const request = parse(fragment);
    if (!request) throw new Error('bad fragment');
    const subtle = crypto.subtle;
    const text = new TextEncoder();
    const curve = { name: 'ECDH', namedCurve: 'P-256' };
    const theirs = await subtle.importKey('raw', request.publicKey, curve, false, []);
    const mine = await subtle.generateKey(curve, false, ['deriveBits']);
    const shared = await subtle.deriveBits({ name: 'ECDH', public: theirs }, mine.privateKey, 256);
    const hkdf = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    const key = await subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: text.encode(request.state), info: text.encode(label) },
      hkdf, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
    const nonce = crypto.getRandomValues(new Uint8Array(12));
    const plain = text.encode(JSON.stringify({ token: session.token, apiKey: session.apiKey }));
    const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce }, key, plain));
    const box = new Uint8Array(nonce.length + sealed.length);
    box.set(nonce, 0);
    box.set(sealed, nonce.length);
    const publicKey = new Uint8Array(await subtle.exportKey('raw', mine.publicKey));
    return `morvolibrary://auth#${request.state}.${encode(publicKey)}.${encode(box)}`;
  }

  return { parse, seal, encode, decode };
})();

function startPage() {
  const params = new URLSearchParams(location.search);
  const es = (params.get('lang') || navigator.language || '').toLowerCase().startsWith('es');
  const L = (spanish, english) => (es ? spanish : english);
  document.documentElement.lang = es ? 'es' : 'en';
  const $ = (id) => document.getElementById(id);
  const status = (text, error = false) => {
    $('status').textContent = text;
    $('status').className = error ? 'error' : '';
  };

  const fragment = location.hash;
  $('intro').textContent = L('Entra con tu cuenta del equipo para abrir la biblioteca.',
    'Sign in with your team account to open the library.');
  $('accountLabel').textContent = L('Cuenta (correo electrónico)', 'Account (e-mail address)');
  $('passwordLabel').textContent = L('Contraseña', 'Password');
  $('submit').textContent = L('Entrar', 'Sign in');
  if (!MorvoCallback.parse(fragment)) {
    status(L('Abre esta página desde Morvo Library.', 'Open this page from Morvo Library.'), true);
    return;
  }

  // The account is typed, not picked: the server names its accounts only to those signed in.
  let label = null;
  fetch('/config.json')
    .then(async (config) => {
      if (!config.ok) throw new Error('unavailable');
      label = (await config.json()).hkdfLabel;
      $('form').hidden = false;
      $('account').focus();
    })
    .catch(() => status(L('El servidor del equipo no responde.', 'The team server is not answering.'), true));

  $('form').addEventListener('submit', async (event) => {
    event.preventDefault();
    $('submit').disabled = true;
    status(L('Entrando…', 'Signing in…'));
    try {
      const reply = await fetch('/v1/signin', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ account: $('account').value, password: $('password').value }),
      });
      if (reply.status === 401) {
        status(L('Cuenta o contraseña incorrecta.', 'Wrong account or password.'), true);
        return;
      }
      if (!reply.ok) throw new Error('refused');
      const session = await reply.json();
      const url = await MorvoCallback.seal(fragment, session, label);
      $('password').value = '';
      $('form').hidden = true;
      status(L('Listo. Vuelve a Morvo Library.', 'Done. You can return to Morvo Library.'));
      // Browsers may hold back an app link opened without a fresh click: the link lets the user click.
      $('callback').href = url;
      $('callback').textContent = L('Abrir Morvo Library', 'Open Morvo Library');
      $('callback').hidden = false;
      location.href = url;
    } catch {
      status(L('No se pudo iniciar sesión. Inténtalo de nuevo.', 'Could not sign in. Try again.'), true);
    } finally {
      $('submit').disabled = false;
    }
  });
}

if (typeof module !== 'undefined' && module.exports) module.exports = MorvoCallback;
else document.addEventListener('DOMContentLoaded', startPage);
