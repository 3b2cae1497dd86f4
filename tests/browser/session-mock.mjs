// A stand-in session room for work on the session page before (or without) the program: it serves
// web/session/ at a "/r/" + 64-hex prefix and answers "join", "state", "action", "upload" and
// "file/" with the room's documented texts, statuses, Host and Origin rules and security headers.
// Media routes ("offer", "native/audio") answer 404. No npm dependencies.
//
//   node tests/browser/session-mock.mjs [port]      prints the host URL and the guest path
//
// Timers (milliseconds) can be shortened for tests: { approvedMs, pendingMs, forgetMs, hostMs }.

import { createServer } from 'node:http';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { readWebFile, webRoot as web } from './web-files.mjs';

const webRoot = join(web, 'session');
const hex = (n) => randomBytes(n).toString('hex');
const codePoints = (s) => [...s].length;

const HEADERS = {
  'Cache-Control': 'private, no-store, no-transform',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  'Permissions-Policy': 'camera=(), microphone=(self), display-capture=(self)',
};
const STATIC = { '': ['index.html', 'text/html; charset=utf-8'], 'app.js': ['app.js', 'text/javascript; charset=utf-8'], 'style.css': ['style.css', 'text/css; charset=utf-8'] };
const MiB = 1048576;

class Refusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export async function startSessionMock({ title = 'Live demonstration', quality = '1080', timers = {} } = {}) {
  const t = { approvedMs: 30000, pendingMs: 120000, forgetMs: 180000, hostMs: 20000, tickMs: 5000, ...timers };
  const prefix = `/r/${hex(32)}/`;
  const hostToken = hex(32);
  const room = {
    members: new Map([['host', { id: 'host', name: 'Host', status: 'approved', muted: false, hand: false, slot: 0, presenting: false, paused: false, token: hostToken, seen: Date.now(), lastChat: 0 }]]),
    messages: [],
    nextMessage: 0,
    presenter: 'host',
    locked: false,
    closed: false,
    joins: [],
    files: new Map(),
    invitation: '',
    requests: [],
  };
  let address = '';

  const memberJSON = (m) => ({ presenting: m.presenting, paused: m.paused, id: m.id, name: m.name, status: m.status, muted: m.muted, hand: m.hand, slot: m.slot });
  function stateOf(m) {
    const out = { title, self: memberJSON(m), locked: room.locked, quality };
    if (m.status !== 'approved') return out;
    out.members = [...room.members.values()].filter((x) => x.status === 'approved' || (m.id === 'host' && x.status === 'pending')).map(memberJSON);
    out.messages = room.messages.slice();
    out.presenter = room.presenter;
    out.iceServers = [{ urls: ['stun:stun.example.invalid:3478'] }];
    out.relay = false;
    out.videoCodec = 'video/H264';
    if (m.id === 'host') Object.assign(out, { nativeAttached: false, nativeActive: false, nativeError: '' });
    out.invitation = room.invitation;
    return out;
  }
  function disconnect(m, status) {
    m.presenting = false;
    m.status = status;
    m.muted = true;
    m.hand = false;
    if (room.presenter === m.id) room.presenter = 'host';
  }
  function append(host, name, text, fileID = '', size = 0) {
    room.nextMessage += 1;
    const msg = { host, id: room.nextMessage, name, text, time: new Date().toISOString() };
    if (fileID) msg.fileID = fileID;
    if (size) msg.size = size;
    room.messages.push(msg);
    if (room.messages.length > 200) room.messages.splice(0, room.messages.length - 200);
  }
  function close() {
    if (room.closed) return;
    room.closed = true;
    for (const m of room.members.values()) m.status = 'ended';
    room.messages = [];
    room.files.clear();
  }

  const ticker = setInterval(() => {
    if (room.closed) return;
    const now = Date.now();
    for (const [id, m] of room.members) {
      const age = now - m.seen;
      if (id === 'host') continue;
      if ((m.status === 'pending' && age > t.pendingMs) || (m.status === 'approved' && age > t.approvedMs)) disconnect(m, 'expired');
      if (m.status !== 'approved' && age > t.forgetMs) room.members.delete(id);
    }
  }, t.tickMs);

  async function body(req, limit) {
    const chunks = [];
    let size = 0;
    for await (const c of req) {
      size += c.length;
      if (size > limit) throw new Refusal(413, 'too large');
      chunks.push(c);
    }
    return Buffer.concat(chunks);
  }
  async function jsonBody(req, limit, refusal) {
    try {
      const value = JSON.parse((await body(req, limit)).toString('utf8'));
      if (!value || typeof value !== 'object') throw new Error('not an object');
      // Keys are matched without regard to case.
      return Object.fromEntries(Object.entries(value).map(([k, v]) => [k.toLowerCase(), v]));
    } catch {
      throw new Refusal(400, refusal);
    }
  }

  function doAction(a, caller) {
    const target = room.members.get(String(a.member || ''));
    const name = String(a.action || '');
    const hostOnly = ['end', 'lock', 'mute', 'allow-mic', 'approve', 'reject', 'remove', 'present', 'lower-hand'];
    if (hostOnly.includes(name)) {
      if (caller.id !== 'host') throw new Refusal(403, 'Host only');
      if (name !== 'end' && name !== 'lock' && !target) throw new Refusal(404, 'Participant no longer available');
    }
    switch (name) {
      case 'end':
        setTimeout(close, 0);
        return;
      case 'lock':
        room.locked = a.enabled === true;
        return;
      case 'mute':
      case 'allow-mic':
        if (target.id === 'host' || target.status !== 'approved') throw new Refusal(400, 'Choose a guest');
        target.muted = name === 'mute';
        return;
      case 'approve': {
        if (target.status !== 'pending') throw new Refusal(409, 'Request already handled');
        const used = new Set([...room.members.values()].filter((m) => m.status === 'approved').map((m) => m.slot));
        const slot = [1, 2, 3, 4, 5, 6, 7].find((s) => !used.has(s));
        if (!slot) throw new Refusal(409, 'Session is full (8 people)');
        Object.assign(target, { status: 'approved', slot, seen: Date.now() });
        return;
      }
      case 'reject':
      case 'remove':
        if (target.id === 'host') throw new Refusal(400, 'Cannot remove the host');
        disconnect(target, 'removed');
        return;
      case 'present':
        if (target.status !== 'approved') throw new Refusal(400, 'Approve this guest first');
        for (const m of room.members.values()) Object.assign(m, { presenting: false, paused: false });
        room.presenter = target.id;
        target.hand = false;
        return;
      case 'lower-hand':
        target.hand = false;
        return;
      case 'chat': {
        const text = String(a.text || '').trim();
        const n = codePoints(text);
        if (n < 1 || n > 2000) throw new Refusal(400, 'Message must be 1–2000 characters');
        if (Date.now() - caller.lastChat < 500) throw new Refusal(429, 'Please slow down');
        caller.lastChat = Date.now();
        append(caller.id === 'host', caller.name, text);
        return;
      }
      case 'hand':
        caller.hand = a.enabled === true;
        return;
      case 'leave':
        if (caller.id === 'host') {
          setTimeout(close, 0);
          room.locked = true;
          for (const m of room.members.values()) if (m.id !== 'host') disconnect(m, 'ended');
        }
        disconnect(caller, 'left');
        return;
      case 'capture':
      case 'pause':
        if (room.presenter !== caller.id) throw new Refusal(403, 'The host must give you the presentation');
        if (name === 'capture') Object.assign(caller, { presenting: a.enabled === true, paused: false });
        else caller.paused = a.enabled === true;
        return;
      default:
        throw new Refusal(400, 'Unknown action');
    }
  }

  async function route(req, res, rest) {
    if (rest in STATIC) {
      if (req.method !== 'GET' && req.method !== 'HEAD') throw new Refusal(405, 'Method not allowed');
      const [file, type] = STATIC[rest];
      const data = await readWebFile(join(webRoot, file));
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': data.length });
      res.end(req.method === 'HEAD' ? undefined : data);
      return;
    }
    if (req.method === 'POST' && rest !== 'upload' && !String(req.headers['content-type'] || '').startsWith('application/json')) throw new Refusal(415, 'JSON required');
    if (rest === 'join' && req.method === 'POST') {
      const b = await jsonBody(req, 1024, 'Enter your name');
      const name = String(b.name ?? '').trim();
      if (codePoints(name) < 1 || codePoints(name) > 48 || /[\r\n\0]/.test(name)) throw new Refusal(400, 'Use a name of 1–48 characters');
      if (room.closed || room.locked) throw new Refusal(409, 'The host has locked this session');
      const now = Date.now();
      room.joins = room.joins.filter((at) => now - at < 60000);
      if (room.members.size >= 40 || room.joins.length >= 20) throw new Refusal(429, 'Too many requests. Try again in a minute.');
      room.joins.push(now);
      const m = { id: hex(12), name, status: 'pending', muted: true, hand: false, slot: -1, presenting: false, paused: false, token: hex(32), seen: now, lastChat: 0 };
      room.members.set(m.id, m);
      send(res, 200, JSON.stringify({ id: m.id, token: m.token }), 'application/json');
      return;
    }
    const given = Buffer.from(String(req.headers['x-session-token'] || ''));
    let caller = null;
    if (given.length === 64) for (const m of room.members.values()) if (timingSafeEqual(Buffer.from(m.token), given)) caller = m;
    if (room.closed || !caller) throw new Refusal(401, 'Session unavailable. Request to join again.');
    caller.seen = Date.now();
    if (rest === 'state' && req.method === 'GET') {
      send(res, 200, JSON.stringify(stateOf(caller)), 'application/json');
      return;
    }
    if (caller.status !== 'approved') throw new Refusal(403, 'Host approval required');
    if (rest === 'action' && req.method === 'POST') {
      const a = await jsonBody(req, 4096, 'Invalid action');
      if (caller.status !== 'approved' || room.closed) throw new Refusal(403, 'Session unavailable');
      doAction(a, caller);
      send(res, 200, '{}', 'application/json');
      return;
    }
    if (rest === 'upload' && req.method === 'POST') {
      let name;
      try {
        name = decodeURIComponent(String(req.headers['x-file-name'] || '')).trim().split('/').pop();
      } catch {
        throw new Refusal(400, 'Invalid filename');
      }
      if (!name || name === '.' || Buffer.byteLength(name) > 240 || /[\r\n\0]/.test(name)) throw new Refusal(400, 'Invalid filename');
      const used = [...room.files.values()].reduce((n, f) => n + f.data.length, 0);
      if (used + 20 * MiB > 100 * MiB || room.files.size >= 32) throw new Refusal(413, 'Session file limit reached (100 MB)');
      let data;
      try {
        data = await body(req, 20 * MiB);
      } catch {
        throw new Refusal(413, 'Files must be 20 MB or smaller');
      }
      if (room.closed || caller.status !== 'approved') throw new Refusal(410, 'Session ended');
      const id = hex(16);
      room.files.set(id, { name, data });
      append(caller.id === 'host', caller.name, name, id, data.length);
      send(res, 200, '{}', 'application/json');
      return;
    }
    if (rest.startsWith('file/') && req.method === 'GET') {
      const f = room.files.get(rest.slice(5));
      if (!f) throw new Refusal(404, '404 page not found');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(f.name)}`, 'Content-Length': f.data.length });
      res.end(f.data);
      return;
    }
    throw new Refusal(404, '404 page not found');
  }

  function send(res, status, text, type = 'text/plain; charset=utf-8') {
    res.writeHead(status, { 'Content-Type': type });
    res.end(text);
  }

  const server = createServer(async (req, res) => {
    for (const [k, v] of Object.entries(HEADERS)) res.setHeader(k, v);
    const path = new URL(req.url, 'http://x').pathname;
    room.requests.push({ method: req.method, path });
    try {
      if (req.headers.host !== address || !path.startsWith(prefix)) throw new Refusal(404, '404 page not found');
      const forwarded = req.headers['x-forwarded-host'];
      const origin = req.headers.origin;
      if (origin !== undefined && origin !== (forwarded ? `https://${forwarded}` : `http://${address}`)) throw new Refusal(403, 'Origin not allowed');
      await route(req, res, path.slice(prefix.length));
    } catch (err) {
      if (!(err instanceof Refusal)) err = new Refusal(500, 'Try again');
      if (!res.headersSent) send(res, err.status, err.message + '\n');
      req.resume();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  address = `127.0.0.1:${server.address().port}`;

  return {
    address,
    prefix,
    hostURL: `http://${address}${prefix}#${hostToken}`,
    room,
    setInvitation(url) {
      room.invitation = url;
    },
    close: async () => {
      clearInterval(ticker);
      close();
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const mock = await startSessionMock();
  mock.setInvitation(`http://${mock.address}${mock.prefix}`);
  console.log(`host:  ${mock.hostURL}\nguest: http://${mock.address}${mock.prefix}`);
}
