// The browser's side of Cloudflare's edge for the session tests: guests open the public
// invitation (a *.trycloudflare.com name that the browser maps to this front) as visitors would.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createHTTPS } from 'node:https';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const PUBLIC_DOMAIN = 'trycloudflare.com';

// The browser's side of the edge: HTTPS for *.trycloudflare.com (the browser maps the names to
// this port and accepts the throw-away certificate), passed on to `target` as plain HTTP. With
// `rewriteHost` it also does what the gateway would: loopback Host, the public name forwarded.
export async function startFront(target, { rewriteHost = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'wayloft-front-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', `/CN=*.${PUBLIC_DOMAIN}`, '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' });
  const server = createHTTPS({ key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) }, (req, res) => {
    const headers = { ...req.headers };
    const { port } = target();
    if (rewriteHost) {
      headers['x-forwarded-host'] = req.headers.host;
      headers.host = `127.0.0.1:${port}`;
    }
    const out = request({ host: '127.0.0.1', port, method: req.method, path: req.url, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on('error', () => {
      if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'text/plain' });
      res.end('Bad gateway\n');
    });
    req.pipe(out);
  });
  rmSync(dir, { recursive: true, force: true });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close: () => {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}
