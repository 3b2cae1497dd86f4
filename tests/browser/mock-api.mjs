// A stand-in control server for looking at the dashboard and for measuring it: it serves web/ and
// answers the control API with state in the documented shapes, behind the same Host, bearer and
// Origin guards and the same security headers as the real server. No npm dependencies.
//
//   node tests/browser/mock-api.mjs [demo|empty|perf] [port]   prints the dashboard URL

import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { readWebFile, webRoot } from './web-files.mjs';

const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'";
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.txt': 'text/plain; charset=utf-8' };

const hex = (n) => randomBytes(n).toString('hex');

function logLines(n, host) {
  const lines = [];
  const t0 = Date.now() - n * 1500;
  for (let i = 0; i < n; i++) {
    const at = new Date(t0 + i * 1500).toISOString().replace(/\.\d+Z$/, 'Z');
    const kind = i % 7;
    if (kind === 0) lines.push(`${at} INF Registered tunnel connection connIndex=${i % 4} connection=${hex(8)} event=0 ip=198.41.200.${10 + (i % 40)} location=fra0${1 + (i % 8)} protocol=quic`);
    else if (kind === 3) lines.push(`${at} INF Updated to new configuration config="{\\"ingress\\":[{\\"service\\":\\"http://127.0.0.1:${40000 + i}\\"}]}" version=${i}`);
    else if (kind === 5) lines.push(`${at} WRN Your version 2024.8.2 is outdated. We recommend upgrading it to 2024.12.2`);
    else lines.push(`${at} INF Request served host=${host} path=/assets/app-${i}.js status=200 duration=${(i * 7) % 90}ms`);
  }
  return lines;
}

function samplesFor(count, baseRate, now = Date.now()) {
  const out = [];
  let requests = 1000 + Math.floor(Math.random() * 4000);
  let errors = 3;
  for (let i = count - 1; i >= 0; i--) {
    const time = now - i * 2000;
    const wave = baseRate * (1 + 0.6 * Math.sin((count - i) / 9) + 0.25 * Math.sin((count - i) / 2.3));
    requests += Math.max(0, wave * 2);
    if ((count - i) % 17 === 0) errors += 1;
    out.push({ time, requests: Math.round(requests), errors, concurrent: Math.round(wave / 3) });
  }
  return out;
}

function sharedFile(name, size, type) {
  return { id: hex(16), name, size, type, modified: new Date(Date.now() - 86400000 * 3).toISOString(), thumbnail: type.startsWith('image/'), etag: `"${hex(32)}"` };
}

function baseTunnel(fields) {
  const id = hex(8);
  return {
    auth: { enabled: false, username: '', hasPassword: false },
    activeVisitors: 0,
    name: '',
    id,
    target: 'http://127.0.0.1:1',
    url: '',
    status: 'Connecting',
    logs: [],
    metricsAvailable: false,
    samples: null,
    ...fields,
  };
}

function quickURL() {
  const words = ['amber', 'river', 'cabin', 'noble', 'delta', 'pixel', 'orbit', 'maple', 'sonic', 'lunar'];
  const pick = () => words[Math.floor(Math.random() * words.length)];
  return `https://${pick()}-${pick()}-${pick()}-${pick()}.trycloudflare.com`;
}

// Orders the keys as the real server writes them.
function tunnelJSON(t) {
  const out = {};
  if (t.videoStatus && t.videoStatus.length) out.videoStatus = t.videoStatus;
  if (t.session) out.session = t.session;
  if (t.screen) out.screen = t.screen;
  if (t.share) out.share = t.share;
  if (t.remote) out.remote = t.remote;
  for (const key of ['auth', 'activeVisitors', 'name', 'id', 'target', 'url', 'status', 'logs', 'metricsAvailable', 'samples']) out[key] = t[key];
  return out;
}

function demoTunnels() {
  const now = Date.now();
  const app = baseTunnel({ name: 'Storefront preview', target: 'http://127.0.0.1:3000', status: 'Connected', metricsAvailable: true, activeVisitors: 14 });
  app.url = quickURL();
  app.samples = samplesFor(150, 6, now);
  app.logs = logLines(120, app.url.slice(8));
  app.auth = { enabled: true, username: 'preview', hasPassword: true };

  const api = baseTunnel({ name: 'Orders API', target: 'http://127.0.0.1:8080', status: 'Connected', metricsAvailable: true, activeVisitors: 1 });
  api.url = 'https://api.example.dev';
  api.remote = { id: '6f1c1b36-3f4c-4a4e-9c4b-0c3f3e0f5a11', accountId: hex(16), zoneId: hex(16), hostname: 'api.example.dev', dnsId: hex(16) };
  api.samples = samplesFor(90, 2.5, now);
  api.logs = logLines(40, 'api.example.dev');

  const files = baseTunnel({ name: 'Press kit', status: 'Reconnecting', metricsAvailable: false, target: 'http://127.0.0.1:41833' });
  files.share = { title: 'Press kit', files: [sharedFile('logo-pack.zip', 48_234_112, 'application/zip'), sharedFile('brand-guidelines.pdf', 5_812_002, 'application/pdf'), sharedFile('hero.jpg', 2_411_774, 'image/jpeg')] };
  files.url = quickURL() + `/s/${hex(32)}/`;
  files.samples = samplesFor(30, 1, now);
  files.logs = logLines(12, 'files');

  const video = baseTunnel({ name: 'Launch event', status: 'Connected', metricsAvailable: true, target: 'http://127.0.0.1:41907', activeVisitors: 3 });
  const v1 = sharedFile('keynote.mp4', 1_811_939_328, 'video/mp4');
  const v2 = sharedFile('demo-reel.mov', 412_090_112, 'video/quicktime');
  const v3 = sharedFile('broken.avi', 9_001_234, 'video/x-msvideo');
  video.share = { video: true, title: 'Launch event', files: [v1, v2, v3] };
  video.url = quickURL() + `/s/${hex(32)}/`;
  video.videoStatus = [
    { progress: 100, playable: true, direct: false, id: v1.id, name: v1.name, size: v1.size, status: 'ready', detail: 'Ready', duration: 3120.4, qualities: [480, 720, 1080], subtitles: true },
    { progress: 42.7, playable: false, direct: false, id: v2.id, name: v2.name, size: v2.size, status: 'preparing', detail: 'Encoding 720p', duration: 604.2, qualities: null, subtitles: false },
    { progress: 0, playable: false, direct: false, id: v3.id, name: v3.name, size: v3.size, status: 'failed', detail: 'Cannot read this video. It may be damaged, encrypted, or use an unsupported format', duration: 0, qualities: null, subtitles: false },
  ];
  video.samples = samplesFor(60, 1.2, now);
  video.logs = logLines(30, 'video');

  const screen = baseTunnel({ name: 'Design review', status: 'Connecting', target: 'http://127.0.0.1:41999' });
  screen.screen = { quality: '1080', relay: false };
  screen.session = { participants: 3, waiting: 1, presenting: true };
  screen.logs = logLines(3, 'screen');

  const failed = baseTunnel({ name: '', target: 'http://127.0.0.1:5173', status: 'Failed' });
  failed.logs = [...logLines(4, 'vite'), 'Connector exited with status 1'];

  const stopped = baseTunnel({ name: 'Old staging', target: 'http://127.0.0.1:4000', status: 'Stopped', auth: { enabled: false, username: 'team', hasPassword: true } });
  return [stopped, failed, screen, video, files, api, app];
}

function perfTunnels() {
  const now = Date.now();
  const out = [];
  for (let i = 0; i < 8; i++) {
    const t = baseTunnel({ name: `Service ${i + 1}`, target: `http://127.0.0.1:${3000 + i}`, status: 'Connected', metricsAvailable: true, activeVisitors: i * 3 });
    t.url = quickURL();
    t.samples = samplesFor(150, 2 + i, now);
    t.logs = logLines(200, t.url.slice(8));
    if (i % 2) t.auth = { enabled: true, username: `user${i}`, hasPassword: true };
    out.push(t);
  }
  return out;
}

export async function startMock({ scenario = 'demo', port = 0, connectorInstalled = true } = {}) {
  const token = hex(32);
  let address = '';
  const state = {
    tunnels: scenario === 'demo' ? demoTunnels() : scenario === 'perf' ? perfTunnels() : [],
    account: scenario === 'demo' ? { id: hex(16), name: 'Northwind Studio' } : null,
    installed: connectorInstalled,
    theme: 'system',
    storageError: '',
    tools: { error: '', installed: false, installing: false },
    requests: [],
  };
  const timers = new Set();
  const later = (ms, fn) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      fn();
    }, ms);
    timers.add(timer);
  };

  // Live traffic: every running tunnel gets a new sample and a log line every 2 seconds.
  const ticker = setInterval(() => {
    const now = Date.now();
    for (const t of state.tunnels) {
      if (t.status !== 'Connected') continue;
      const last = t.samples?.[t.samples.length - 1] || { requests: 0, errors: 0 };
      const add = Math.round(Math.random() * 12);
      t.samples = [...(t.samples || []), { time: now, requests: last.requests + add, errors: last.errors + (Math.random() < 0.05 ? 1 : 0), concurrent: Math.round(add / 4) }].slice(-150);
      t.metricsAvailable = true;
      t.logs = [...t.logs, `${new Date(now).toISOString()} INF Request served path=/ status=200`].slice(-200);
    }
  }, 2000);

  const find = (id) => state.tunnels.find((t) => t.id === id);

  function startRun(t) {
    t.status = 'Connecting';
    t.samples = null;
    t.metricsAvailable = false;
    t.logs = [`${new Date().toISOString()} INF Starting tunnel tunnelID=`];
    later(600, () => {
      if (t.status !== 'Connecting') return;
      if (!t.url) t.url = t.remote ? `https://${t.remote.hostname}` : quickURL();
      t.logs.push(`${new Date().toISOString()} INF |  ${t.url}  |`);
      t.logs.push(`${new Date().toISOString()} INF Registered tunnel connection connIndex=0 location=fra01 protocol=quic`);
      t.status = 'Connected';
    });
  }

  function stopRun(t) {
    if (t.status === 'Stopped' || t.status === 'Failed') return;
    t.status = 'Stopping';
    later(400, () => {
      if (t.status === 'Stopping') {
        t.status = 'Stopped';
        t.metricsAvailable = false;
      }
    });
  }

  function checkAuth(auth, existing) {
    if (!auth || !auth.enabled) return { config: { enabled: false, username: (auth && auth.username) || '', hasPassword: existing?.hasPassword || false } };
    const username = String(auth.username || '').trim();
    const password = String(auth.password || '');
    if (/[:\r\n]/.test(username) || Buffer.byteLength(username) > 128 || Buffer.byteLength(password) > 1024) return { error: 'Use a username without colons or line breaks (up to 128 bytes) and a password up to 1024 bytes' };
    if (!username || (!password && !existing?.hasPassword)) return { error: 'Set a username and password before enabling authentication' };
    if (password && [...password].length < 8) return { error: 'Use a password of at least 8 characters' };
    return { config: { enabled: true, username, hasPassword: true } };
  }

  function lowerKeys(obj) {
    const out = {};
    if (obj && typeof obj === 'object') for (const [k, v] of Object.entries(obj)) out[k.toLowerCase()] = v;
    return out;
  }

  const routes = {
    'GET /api/state': () => ({ json: { account: state.account, connector: { installed: state.installed, version: state.installed ? '2024.12.2' : '', detail: state.installed ? 'cloudflared 2024.12.2 at /usr/local/bin/cloudflared' : 'cloudflared is not installed. Install it to publish tunnels.' }, installed: state.installed, storageError: state.storageError, tunnels: state.tunnels.map(tunnelJSON) } }),
    'GET /api/preferences': () => ({ json: { theme: state.theme } }),
    'GET /api/preferences/sleep': () => ({ json: { keepAwake: state.keepAwake !== false } }),
    'POST /api/preferences/sleep': (body) => {
      state.keepAwake = lowerKeys(body).keepawake === true;
      return { empty: true };
    },
    'GET /api/page': () => ({
      json: {
        statusPageURL: 'https://www.cloudflarestatus.com/',
        tokenPageURL: 'https://dash.cloudflare.com/profile/api-tokens',
        words: {
          secretStore: 'the keyring', secretStoreFull: 'the Secret Service keyring', thisComputer: 'this computer',
          desktopApp: 'the desktop application', configFolder: 'the configuration folder', systemName: 'Linux',
          requirements: 'Linux · x86-64 & ARM64', systemSettings: "your desktop's settings", copyKeys: 'Ctrl+C',
        },
      },
    }),
    'POST /api/preferences': (body) => {
      const b = lowerKeys(body);
      if (!['light', 'dark', 'system'].includes(b.theme)) return { status: 400, text: 'Choose light, dark, or system appearance' };
      state.theme = b.theme;
      return { empty: true };
    },
    'GET /api/health': () => ({ json: { level: 'good', label: 'Operational', description: 'All Systems Operational', checkedAt: new Date().toISOString().replace(/\.\d+Z$/, 'Z') } }),
    'GET /api/discover': () => ({ json: [
      { process: 'node', port: 3000, url: 'http://127.0.0.1:3000' },
      { process: 'com.docker.backend', port: 5432, url: 'http://127.0.0.1:5432' },
      { process: 'python3', port: 8000, url: 'http://127.0.0.1:8000' },
      { process: 'Figma Agent', port: 44950, url: 'http://[::1]:44950' },
    ] }),
    'GET /api/account/zones': () => (state.account ? { json: [
      { id: hex(16), name: 'example.dev', status: 'active', account: { id: state.account.id } },
      { id: hex(16), name: 'northwind.studio', status: 'active', account: { id: state.account.id } },
    ] } : { status: 400, text: 'Link a Cloudflare account first' }),
    'POST /api/account/link': (body) => {
      const b = lowerKeys(body);
      if (!/^[a-fA-F0-9]{32}$/.test(b.accountid || '')) return { status: 400, text: 'Enter the 32-character Cloudflare account ID' };
      if (b.token === 'bad') return { status: 400, text: 'Cloudflare rejected the API token. Create a new token and try again' };
      state.account = { id: b.accountid.toLowerCase(), name: 'Northwind Studio' };
      return { empty: true };
    },
    'POST /api/account/unlink': () => {
      if (state.tunnels.some((t) => t.remote)) return { status: 400, text: 'Remove domain tunnels before disconnecting the account' };
      state.account = null;
      return { empty: true };
    },
    'GET /api/video/tools': () => ({ json: state.tools }),
    'POST /api/video/install': () => {
      if (!state.tools.installing && !state.tools.installed) {
        state.tools = { error: '', installed: false, installing: true };
        later(3000, () => (state.tools = { error: '', installed: true, installing: false }));
      }
      return { empty: true };
    },
    'POST /api/install': () => {
      state.installed = true;
      return { empty: true };
    },
    'POST /api/files/pick': () => ({ json: { id: hex(16), files: [sharedFile('quarterly-report.pdf', 1_482_113, 'application/pdf'), sharedFile('team-photo.png', 8_911_872, 'image/png'), sharedFile('notes.txt', 912, 'text/plain')] } }),
    'POST /api/video/pick': () => ({ json: { video: true, id: hex(16), files: [sharedFile('trailer.mp4', 88_113_001, 'video/mp4')] } }),
    'POST /api/start': (body) => {
      const b = lowerKeys(body);
      const auth = checkAuth(lowerKeys(b.auth));
      if (auth.error) return { status: 400, text: auth.error };
      if (!['', 'quick', 'domain', undefined].includes(b.mode)) return { status: 400, text: 'Unknown tunnel type' };
      let target;
      try {
        target = new URL(b.target);
      } catch {
        return { status: 400, text: 'Enter a local URL such as http://localhost:3000' };
      }
      if (!['localhost', '127.0.0.1', '[::1]'].includes(target.hostname)) return { status: 400, text: 'Enter a local URL such as http://localhost:3000' };
      if (state.tunnels.filter((t) => !['Stopped', 'Failed'].includes(t.status)).length >= 8) return { status: 400, text: 'Stop a tunnel before starting another (at most 8 run at once)' };
      const t = baseTunnel({ name: String(b.name || '').trim(), target: target.href.replace(/\/$/, '').replace('localhost', '127.0.0.1'), auth: auth.config });
      if (b.mode === 'domain') t.remote = { id: '4a7d2c3b-1111-4c4e-9c4b-0c3f3e0f5a11', accountId: state.account?.id || '', zoneId: b.zoneid, hostname: `${b.subdomain}.example.dev`, dnsId: hex(16) };
      state.tunnels.push(t);
      startRun(t);
      return { empty: true };
    },
    'POST /api/files/create': (body) => createShare(body, false),
    'POST /api/video/create': (body) => createShare(body, true),
    'POST /api/screen/create': (body) => {
      const b = lowerKeys(body);
      const auth = checkAuth(lowerKeys(b.auth));
      if (auth.error) return { status: 400, text: auth.error };
      const t = baseTunnel({ name: String(b.name || '').trim(), auth: auth.config });
      t.screen = { quality: b.quality || '1080', relay: !!b.turnurl };
      state.tunnels.push(t);
      startRun(t);
      t.session = { participants: 0, waiting: 0, presenting: false };
      return { empty: true };
    },
    'POST /api/auth': (body, id) => {
      const t = find(id);
      if (!t) return { status: 400, text: 'Tunnel not found' };
      const b = lowerKeys(body);
      const auth = checkAuth({ enabled: !!b.enabled, username: b.username, password: b.password }, t.auth);
      if (auth.error) return { status: 400, text: auth.error };
      t.auth = auth.config;
      if (!b.enabled) t.auth.username = String(b.username || '').trim();
      return { empty: true };
    },
    'POST /api/stop': (_b, id) => {
      const t = find(id);
      if (t) stopRun(t);
      return { empty: true };
    },
    'POST /api/stop-all': () => {
      for (const t of state.tunnels) stopRun(t);
      return { empty: true };
    },
    'POST /api/restart': (_b, id) => {
      const t = find(id);
      if (!t) return { status: 400, text: 'Tunnel not found' };
      if (!['Stopped', 'Failed'].includes(t.status)) return { status: 400, text: 'Stop this tunnel before starting it again' };
      startRun(t);
      return { empty: true };
    },
    'POST /api/remove': (_b, id) => {
      const t = find(id);
      if (!t) return { status: 400, text: 'Tunnel not found' };
      if (!['Stopped', 'Failed'].includes(t.status)) return { status: 400, text: 'Stop this tunnel before removing it' };
      state.tunnels = state.tunnels.filter((x) => x !== t);
      return { empty: true };
    },
    'POST /api/screen/open': (_b, id) => {
      const t = find(id);
      if (!t || !t.screen) return { status: 409, text: 'Start this screen session first' };
      return { status: 400, text: 'Presenter controls are available in the desktop application' };
    },
  };

  function createShare(body, video) {
    const b = lowerKeys(body);
    const auth = checkAuth(lowerKeys(b.auth));
    if (auth.error) return { status: 400, text: auth.error };
    if (!b.draftid) return { status: 400, text: 'Choose the files again; this selection has expired' };
    const ids = Array.isArray(b.fileids) ? b.fileids : [];
    const t = baseTunnel({ name: String(b.name || '').trim(), auth: auth.config });
    t.share = { ...(video ? { video: true } : {}), title: String(b.name || '').trim() || (video ? 'Video collection' : 'Shared files'), files: ids.map((id, i) => ({ ...sharedFile(`file-${i + 1}${video ? '.mp4' : '.bin'}`, 1024 * 1024 * (i + 1), video ? 'video/mp4' : 'application/octet-stream'), id })) };
    if (video) t.videoStatus = t.share.files.map((f) => ({ progress: 0, playable: false, direct: false, id: f.id, name: f.name, size: f.size, status: 'queued', detail: 'Waiting for the encoder', duration: 0, qualities: null, subtitles: false }));
    state.tunnels.push(t);
    startRun(t);
    return { empty: true };
  }

  const server = createServer(async (req, res) => {
    res.setHeader('Cache-Control', 'no-store');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Content-Security-Policy', CSP);
    const fail = (status, text) => {
      res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(text + '\n');
    };
    if (req.headers.host !== address) return fail(403, 'Forbidden');
    const url = new URL(req.url, `http://${address}`);
    if (!url.pathname.startsWith('/api/')) {
      if (url.pathname === '/index.html') {
        res.writeHead(301, { Location: '/' });
        return res.end();
      }
      const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
      const file = normalize(join(webRoot, rel));
      if (!file.startsWith(webRoot + '/')) return fail(404, '404 page not found');
      try {
        const data = await readWebFile(file);
        res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' });
        return res.end(data);
      } catch {
        return fail(404, '404 page not found');
      }
    }
    if (req.headers.authorization !== `Bearer ${token}`) return fail(403, 'Forbidden');
    if (req.headers.origin !== undefined && req.headers.origin !== `http://${address}`) return fail(403, 'Forbidden');
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    let body = null;
    try {
      body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : null;
    } catch {
      body = null;
    }
    const route = routes[`${req.method} ${url.pathname}`];
    state.requests.push(`${req.method} ${url.pathname}${url.search}`);
    if (!route) return fail(404, '404 page not found');
    const delay = Number(process.env.WAYLOFT_MOCK_DELAY_MS || 0);
    if (delay) await new Promise((r) => setTimeout(r, delay));
    const answer = route(body, url.searchParams.get('id') || '');
    if (answer.status) return fail(answer.status, answer.text);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(answer.empty ? '{}' : JSON.stringify(answer.json) + '\n');
  });

  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  address = `127.0.0.1:${server.address().port}`;
  return {
    url: `http://${address}/#${token}`,
    base: `http://${address}`,
    token,
    state,
    close: () => {
      clearInterval(ticker);
      for (const timer of timers) clearTimeout(timer);
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const mock = await startMock({ scenario: process.argv[2] || 'demo', port: Number(process.argv[3] || 0) });
  console.log(mock.url);
}
