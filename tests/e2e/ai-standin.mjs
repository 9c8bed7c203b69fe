// A loopback stand-in for the AI providers' HTTPS APIs, trusted by the program through its own
// certificate authority (made for the run with openssl), so requests go through the program's real
// transport and its trust settings. The test decides each answer and reads what was sent.
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

function openssl(args, cwd) {
  const r = spawnSync('openssl', args, { cwd, encoding: 'utf8', timeout: 30000 });
  if (r.status !== 0) throw new Error(`openssl ${args[0]}: ${r.stderr}`);
}

// An authority and a server certificate for 127.0.0.1, both valid for a day.
function certificates(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=Morvo e2e AI stand-in authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '1',
    '-extfile', 'server.ext', '-out', 'server.pem'], dir);
  return { ca: path.join(dir, 'ca.pem'), key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.pem')) };
}

// The reply shapes the program reads (OpenAI Responses, Anthropic Messages).
export const replies = {
  openai: (text) => ({ status: 200, json: { id: 'resp_e2e', object: 'response', status: 'completed', model: 'gpt-4.1-mini',
    output: [{ type: 'message', id: 'msg_e2e', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] }] } }),
  anthropic: (text) => ({ status: 200, json: { id: 'msg_e2e', type: 'message', role: 'assistant', model: 'claude-haiku-4-5',
    stop_reason: 'end_turn', content: [{ type: 'text', text }] } }),
  error: (status, type = 'error') => ({ status, json: { error: { type, message: `stand-in ${status}` } } }),
};

/**
 * Starts the stand-in on an ephemeral loopback port. `answer(fn)` sets how requests are answered:
 * fn(request) gives {status, json} or a promise of it (a promise that never settles holds the reply).
 * Every request is kept in `requests` as {method, path, headers, body}.
 */
export async function startAiStandin(dir) {
  const tls = certificates(dir);
  const requests = [];
  let handler = () => replies.error(500);
  const open = new Set();
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const seen = { method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks) };
      requests.push(seen);
      try {
        const { status, json } = await handler(seen);
        const body = JSON.stringify(json);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
        res.end(body);
      } catch {
        res.destroy();
      }
    });
  });
  server.on('connection', (s) => { open.add(s); s.on('close', () => open.delete(s)); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `https://127.0.0.1:${server.address().port}`,
    caFile: tls.ca,
    requests,
    answer(fn) { handler = fn; },
    close() {
      for (const s of open) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
