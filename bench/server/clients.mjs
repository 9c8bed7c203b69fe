// Helpers for the server benchmark, run with node: sign-in, upload timing, slow clients, head floods.
import https from 'node:https';
import tls from 'node:tls';
import fs from 'node:fs';

const [cmd, port, ca, ...rest] = process.argv.slice(2);
const agent = new https.Agent({ keepAlive: true, ca: fs.readFileSync(ca) });

// With `keep` false the reply's bytes are only counted, so a large download costs the client no
// more than the small reply to an upload does.
function request(method, path, headers, body, keep = true) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: Number(port), method, path, headers, agent, servername: 'localhost' }, (res) => {
      const chunks = [];
      let length = 0;
      res.on('data', (c) => { length += c.length; if (keep) chunks.push(c); });
      res.on('end', () => resolve({ status: res.statusCode, length, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body) req.end(body); else req.end();
  });
}

async function timed(n, once) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t = process.hrtime.bigint();
    await once();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

if (cmd === 'token') {
  const [account, password, apiKey] = rest;
  const s = await request('POST', '/v1/signin', { 'content-type': 'application/json' }, JSON.stringify({ account, password }));
  const token = JSON.parse(s.body).token;
  const r = await request('POST', `/v1/token?key=${apiKey}`, { 'content-type': 'application/x-www-form-urlencoded' },
    `grant_type=refresh_token&refresh_token=${encodeURIComponent(token)}`);
  console.log(JSON.parse(r.body).id_token);
} else if (cmd === 'upload') {
  // Prints the id of one upload, then the median milliseconds of `n` uploads of the file.
  const [bearer, file, n] = rest;
  const body = fs.readFileSync(file);
  const headers = { authorization: `Bearer ${bearer}`, 'content-type': 'application/json' };
  const first = await request('POST', '/v1/team', headers, body);
  console.log(JSON.parse(first.body).id);
  if (Number(n) > 0) console.log((await timed(Number(n), () => request('POST', '/v1/team', headers, body))).toFixed(1));
} else if (cmd === 'download') {
  // Timed as the uploads are: on a connection already open (the first request opens it), to the
  // last byte of the reply.
  const [path, n] = rest;
  const first = await request('GET', path, {}, undefined, false);
  if (first.status !== 200) throw new Error(`download answered ${first.status}`);
  console.log((await timed(Number(n), () => request('GET', path, {}, undefined, false))).toFixed(1));
} else if (cmd === 'slow') {
  // `count` clients from many loopback addresses, each trickling a request head one byte at a time;
  // one let go is replaced, as an attacker would. Runs until killed.
  const count = Number(rest[0]);
  const open = (i) => {
    const s = tls.connect({ host: '127.0.0.1', port: Number(port), localAddress: `127.0.${1 + Math.floor(i / 200)}.${2 + (i % 200)}`, rejectUnauthorized: false });
    let timer;
    s.on('secureConnect', () => {
      s.write('GET /v1/me HTTP/1.1\r\nHost: x\r\n');
      timer = setInterval(() => s.write('X'), 2000);
    });
    s.on('error', () => {});
    s.on('close', () => { clearInterval(timer); setTimeout(() => open(i), 100); });
  };
  for (let i = 0; i < count; i++) open(i);
} else if (cmd === 'flood') {
  // Heads of 40,000 fields of 8 KB and bodies without a length, each on its own connection.
  const kinds = Number(rest[0]);
  for (let k = 0; k < kinds; k++) {
    await new Promise((resolve) => {
      const s = tls.connect({ host: '127.0.0.1', port: Number(port), rejectUnauthorized: false }, async () => {
        const field = `X-Pad: ${'a'.repeat(8192)}\r\n`;
        s.write(k % 2 ? 'POST /v1/team HTTP/1.1\r\nHost: x\r\n\r\n' : 'GET /v1/me HTTP/1.1\r\nHost: x\r\n');
        for (let i = 0; i < 40000 && !s.destroyed; i++) {
          if (!s.write(k % 2 ? '{'.repeat(8192) : field)) await new Promise((r) => s.once('drain', r));
        }
        s.end();
      });
      s.on('error', () => resolve());
      s.on('close', () => resolve());
    });
  }
} else if (cmd === 'slowread') {
  // `count` connections that each ask for `path` and read its reply at `rate` bytes a second, for
  // `seconds`; prints how many the server let go meanwhile and the bytes they read in all.
  const [bearer, path, count, rate, seconds] = rest;
  let dropped = 0;
  let bytes = 0;
  const all = [];
  for (let i = 0; i < Number(count); i++) {
    const s = tls.connect({ host: '127.0.0.1', port: Number(port), rejectUnauthorized: false, highWaterMark: 1024 });
    s.on('secureConnect', () => s.write(`GET ${path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${bearer}\r\n\r\n`));
    s.pause();
    const timer = setInterval(() => {
      const got = s.read(Math.min(Number(rate), s.readableLength || Number(rate)));
      if (got) bytes += got.length;
    }, 1000);
    s.on('error', () => {});
    s.on('close', () => { clearInterval(timer); dropped++; });
    all.push({ s, timer });
  }
  await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
  const left = all.filter((c) => !c.s.destroyed).length;
  for (const c of all) { clearInterval(c.timer); c.s.destroy(); }
  console.log(`${dropped} ${Number(count) - left} ${bytes}`);
} else if (cmd === 'arrays') {
  // `count` uploads at once of a copy of `n` empty arrays; prints each answer's status and error.
  const [bearer, count, n] = rest;
  const body = Buffer.from(`{"kind":"sdk","name":"arrays","model":{"vertices":[${'[],'.repeat(Number(n) - 1)}[]],"triangles":[]}}`);
  const headers = { authorization: `Bearer ${bearer}`, 'content-type': 'application/json' };
  const answers = await Promise.all(Array.from({ length: Number(count) }, () =>
    request('POST', '/v1/team', headers, body).then((r) => `${r.status} ${r.body.toString().slice(0, 80)}`, (e) => `error ${e.code}`)));
  console.log(`${body.length} bytes: ${answers.join('; ')}`);
}
if (cmd !== 'slow') process.exit(0);
