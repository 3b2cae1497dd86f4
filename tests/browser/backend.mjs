// Starts the program under test for the browser tests: the real `wayloft -headless` with the fake
// connector resolving as `cloudflared`, in a sandbox of its own (config folder, PATH, knobs).

import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, symlinkSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './harness.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

export function realBinary() {
  const binary = process.env.WAYLOFT_BINARY || '';
  const dir = process.env.WAYLOFT_TEST_BINARY_DIR || '';
  const connector = dir ? join(dir, 'fakes', 'fake_connector') : '';
  if (!binary || !existsSync(binary)) return { missing: `the wayloft binary is not built (WAYLOFT_BINARY=${binary || 'unset'})` };
  if (!connector || !existsSync(connector)) return { missing: `the fake connector is not built (${connector || 'WAYLOFT_TEST_BINARY_DIR unset'})` };
  return { binary, connector };
}

// Resolves with the dashboard URL that `wayloft -headless` prints once it serves.
// With `keyring`, the program runs with saved tunnels on (WAYLOFT_PERSIST=1) against a private
// Secret Service that scripts/with-keyring sets up and throws away; that script also gives it its
// own HOME and config folder.
// With `window`, the program runs in window mode on the display named by WAYLOFT_TEST_DISPLAY
// (tests/native/linux/with-display) and the URL is read from its session file, since a window
// prints none; the caller provides the secret store (with-keyring around the test).
export async function startWayloft({ knobs = {}, env = {}, keyring = false, connectorDir = '', window = false } = {}) {
  const found = realBinary();
  if (found.missing) throw new Error(found.missing);
  const root = mkdtempSync(join(tmpdir(), 'wayloft-browser-'));
  const config = join(root, 'config');
  const bin = join(root, 'bin');
  const fakeDir = connectorDir || join(root, 'fake');
  for (const dir of [config, bin, fakeDir]) mkdirSync(dir, { recursive: true });
  symlinkSync(found.connector, join(bin, 'cloudflared'));
  writeFileSync(join(fakeDir, 'knobs.json'), JSON.stringify(knobs));

  const mode = window ? [] : ['-headless'];
  const command = keyring ? [join(repo, 'scripts', 'with-keyring'), found.binary, ...mode] : [found.binary, ...mode];
  const sessionFile = join(root, 'session');
  const windowEnv = window ? { DISPLAY: process.env.WAYLOFT_TEST_DISPLAY || process.env.DISPLAY || '', WAYLOFT_SESSION_FILE: sessionFile } : {};
  const child = spawn(command[0], command.slice(1), {
    detached: true,
    env: {
      ...process.env,
      XDG_CONFIG_HOME: config,
      HOME: root,
      PATH: `${bin}:${process.env.PATH}`,
      WAYLOFT_FAKE_CONNECTOR_DIR: fakeDir,
      WAYLOFT_PERSIST: keyring ? '1' : '',
      // Nothing of the test may reach outside services.
      WAYLOFT_STATUS_URL: 'http://127.0.0.1:9/api/v2/status.json',
      WAYLOFT_CLOUDFLARE_API_BASE: 'http://127.0.0.1:9/client/v4',
      WAYLOFT_CONNECTOR_RELEASE_URL: 'http://127.0.0.1:9/connector/latest',
      WAYLOFT_CONNECTOR_DOWNLOAD_PREFIX: 'http://127.0.0.1:9/connector/download/',
      WAYLOFT_VIDEO_TOOLS_RELEASE_URL: 'http://127.0.0.1:9/video-tools/latest',
      WAYLOFT_VIDEO_TOOLS_DOWNLOAD_PREFIX: 'http://127.0.0.1:9/video-tools/download/',
      ...windowEnv,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const url = await new Promise((resolve, reject) => {
    let out = '';
    const wait = window ? 30000 : 15000;  // a window loads its toolkit and web views first
    const timer = setTimeout(() => reject(new Error(`wayloft gave no dashboard URL within ${wait / 1000} s; stderr: ${stderr}`)), wait);
    if (window) {
      const look = setInterval(() => {
        const m = existsSync(sessionFile) && readFileSync(sessionFile, 'utf8').match(/^(http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]{64})/);
        if (m) {
          clearInterval(look);
          clearTimeout(timer);
          resolve(m[1]);
        }
      }, 50);
      exited.then(() => clearInterval(look));
    }
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]{64})\n/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`wayloft exited (${code ?? signal}) before serving; stderr: ${stderr}`));
    });
  });
  const base = url.slice(0, url.indexOf('/#'));
  const token = url.slice(url.indexOf('#') + 1);

  const backend = {
    url,
    base,
    token,
    config,
    fakeDir,
    get stderr() {
      return stderr;
    },
    api: (path, body) => callAPI(base, token, path, body),
    // The fake connector writes one record per run: its arguments, edge port and public URL.
    connectorRecords: () => readdirSync(fakeDir).filter((f) => /^\d+\.json$/.test(f)).map((f) => JSON.parse(readFileSync(join(fakeDir, f), 'utf8'))),
    // The child leads a process group of its own (with the keyring helpers when there are any).
    async stop() {
      const signal = (name) => {
        try {
          process.kill(-child.pid, name);
        } catch {
          // Already gone.
        }
      };
      if (child.exitCode === null && child.signalCode === null) signal('SIGTERM');
      const result = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
      if (!result) {
        signal('SIGKILL');
        await exited;
      }
      return result;
    },
    async cleanup() {
      await backend.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
  return backend;
}

export async function callAPI(base, token, path, body) {
  const res = await fetch(`${base}/api/${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, text, json: () => JSON.parse(text) };
}

// A small local web application for tunnels to point at.
export async function startOrigin() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(`hello from the origin: ${req.url}\n`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// One visitor request through the fake connector's edge port, as Cloudflare would pass it on.
export function visit(edgePort, path = '/', headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: edgePort, path, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

// One of the fake outside services of tests/fakes: started with its arguments, ready once it has
// printed "PORT <n>".
export async function startFake(name, args = []) {
  const dir = process.env.WAYLOFT_TEST_BINARY_DIR || '';
  const program = join(dir, 'fakes', name);
  if (!dir || !existsSync(program)) throw new Error(`${name} is not built`);
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/PORT (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    exited.then(() => reject(new Error(`${name} ended before serving: ${stderr}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    async admin(path, body) {
      const res = await fetch(`${base}${path}`, { method: body === undefined ? 'GET' : 'POST', headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await res.text();
      if (!res.ok) throw new Error(`${name} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

export function fakeBuilt(name) {
  const dir = process.env.WAYLOFT_TEST_BINARY_DIR || '';
  return !!dir && existsSync(join(dir, 'fakes', name));
}

// The running share (a file share or a video collection) named `name`, with the address of its
// page at the fake connector's edge.
// The metrics port the program reserves for a connector can be taken by another process on a busy
// machine (thousands of loopback sockets when other suites run beside this one) before the
// connector binds it; such a run fails at once, and a restart gets another port.
export async function connectedShare(backend, name) {
  let last;
  let restarts = 0;
  const tunnel = await until(async () => {
    const x = (await backend.api('state')).json().tunnels.find((y) => y.name === name);
    last = x && { status: x.status, url: x.url, logs: x.logs };
    if (x && x.status === 'Failed' && restarts < 5 && x.logs.some((l) => l.toLowerCase().includes('address already in use'))) {
      restarts += 1;
      await backend.api(`restart?id=${encodeURIComponent(x.id)}`, {});
    }
    return x && x.status === 'Connected' && x.url.includes('/s/') ? x : null;
  }, `${name} to connect`, 30000).catch((err) => {
    throw new Error(`${err.message}: ${JSON.stringify(last)}`);
  });
  const record = await until(() => backend.connectorRecords().find((r) => r.url && tunnel.url.startsWith(`${r.url}/s/`)), 'the connector record', 20000);
  return { tunnel, url: `http://127.0.0.1:${record.edgePort}${tunnel.url.slice(tunnel.url.indexOf('/s/'))}` };
}

// A quick screen session created with `body` (name, quality and so on) and, once its tunnel is
// connected, that tunnel's state.
export async function connectedSession(backend, body) {
  const created = await backend.api('screen/create', { mode: 'quick', quality: '720', auth: { enabled: false }, ...body });
  if (created.status !== 200) throw new Error(`screen/create: ${created.status} ${created.text}`);
  let last;
  return until(async () => {
    last = ((await backend.api('state')).json().tunnels || []).find((x) => x.screen && x.name === body.name);
    return last && last.url && last.status === 'Connected' ? last : null;
  }, 'the session tunnel to connect', 30000).catch((err) => {
    throw new Error(`${err.message}: ${JSON.stringify(last)}`);
  });
}
