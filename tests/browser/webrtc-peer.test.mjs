// The media transport against a real Chromium peer: the page offers the room's ten-section
// layout (screen from a canvas, the fake microphone, source audio, seven receive-only sections) to
// the echo server (tests/sessions/peer_echo_server.cpp), which answers with our WebRTC stack and
// sends the page's own screen and microphone back; the page must decode them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { createSocket } from 'node:dgram';
import { randomFillSync } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, chromiumPath, until } from './harness.mjs';

const binary = process.env.WAYLOFT_TEST_BINARY_DIR
  ? join(process.env.WAYLOFT_TEST_BINARY_DIR, 'tests', 'peer_echo_server')
  : '';
const skip = !chromiumPath()
  ? 'Chromium is not installed (/usr/bin/chromium)'
  : !binary || !existsSync(binary)
    ? 'skipped: the peer echo server is not built (WAYLOFT_TEST_BINARY_DIR)'
    : '';

let hasTurn = '';
try {
  execFileSync('which', ['turnserver']);
} catch {
  hasTurn = 'coturn is not installed (turnserver)';
}

export const MEDIA_FLAGS = ['--allow-loopback-in-peer-connection', '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];

async function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Whether a STUN server answers a binding request (RFC 8489 §6) on the loopback port.
function stunAnswers(port) {
  return new Promise((resolve) => {
    const socket = createSocket('udp4');
    const request = Buffer.alloc(20);
    request.writeUInt16BE(0x0001, 0);
    request.writeUInt32BE(0x2112a442, 4);
    randomFillSync(request, 8, 12);
    const done = (ok) => {
      clearTimeout(timer);
      socket.close();
      resolve(ok);
    };
    const timer = setTimeout(() => done(false), 200);
    socket.on('message', (m) => done(m.length >= 20 && m.readUInt16BE(0) === 0x0101));
    socket.send(request, port, '127.0.0.1');
  });
}

// Debian's coturn on a free loopback port with one long-term user, until stop().
async function startTurn() {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'wayloft-turn-'));
  const child = spawn('turnserver', ['-n', '--no-cli', '--no-tls', '--no-dtls', '-L', '127.0.0.1', '-E', '127.0.0.1',
    '-p', String(port), '--allow-loopback-peers', '-a', '-u', 'guest:relay-secret', '-r', 'wayloft',
    '--min-port', '49152', '--max-port', '65535', '--pidfile', join(dir, 'pid'), '--log-file', 'stdout',
    '--simple-log', '--userdb', join(dir, 'db')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  await until(() => stunAnswers(port), `coturn answering STUN on ${port} (${log.slice(-300)})`, 10000);
  return {
    url: `turn:127.0.0.1:${port}?transport=udp`,
    log: () => log,
    stop: () => {
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function startEcho(env = {}) {
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`echo server ended with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    stats: async () => (await fetch(`${base}/stats`)).json(),
    stop: () => {
      child.stdin.end();
      child.kill('SIGTERM');
    },
  };
}

// Runs in the page: builds the ten sections the session page offers and connects.
async function connectPage([width, height, rtcConfig = {}]) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  document.body.append(canvas);
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    g.fillStyle = `hsl(${(n++ * 7) % 360} 80% 50%)`;
    g.fillRect(0, 0, width, height);
    // Noise, so that the encoder has something to spend a higher rate on.
    for (let i = 0; i < 200; i++) {
      g.fillStyle = `rgb(${(i * 37 + n * 11) % 255},${(i * 91 + n * 3) % 255},${(i * 13 + n * 29) % 255})`;
      g.fillRect((i * 53 + n * 7) % width, (i * 29 + n * 5) % height, 24, 24);
    }
  }, 33);
  const screen = canvas.captureStream(30).getVideoTracks()[0];
  const mic = (await navigator.mediaDevices.getUserMedia({ audio: true })).getAudioTracks()[0];
  const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require', ...rtcConfig });
  const video = pc.addTransceiver(screen, { direction: 'sendrecv' });
  pc.addTransceiver(mic, { direction: 'sendrecv' });
  pc.addTransceiver('audio', { direction: 'sendrecv' });
  for (let i = 0; i < 7; i++) pc.addTransceiver('audio', { direction: 'recvonly' });
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
  const h264 = codecs.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || ''));
  video.setCodecPreferences([...h264, ...codecs.filter((c) => !h264.includes(c))]);
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
    setTimeout(resolve, 5000);
  });
  const res = await fetch('/offer', { method: 'POST', body: JSON.stringify(pc.localDescription) });
  if (!res.ok) throw new Error(`offer refused: ${res.status} ${await res.text()}`);
  const answer = await res.json();
  await pc.setRemoteDescription(answer);
  window.pc = pc;
  window.answerSdp = answer.sdp;
  return pc.localDescription.sdp;
}

// Runs in the page: what arrived from the server, by media section.
async function receiveStats() {
  const report = await window.pc.getStats();
  const out = { video: null, audio: {}, dtls: null, pair: null };
  const mids = new Map(window.pc.getTransceivers().map((t) => [t.receiver.track.id, t.mid]));
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.video = { framesDecoded: s.framesDecoded || 0, width: s.frameWidth || 0, nackCount: s.nackCount || 0,
        pliCount: s.pliCount || 0, packetsLost: s.packetsLost || 0, packetsReceived: s.packetsReceived || 0 };
    }
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      out.audio[s.mid ?? mids.get(s.trackIdentifier)] = s.packetsReceived || 0;
    }
    if (s.type === 'transport') out.dtls = s.dtlsState;
    if (s.type === 'outbound-rtp' && s.kind === 'video') out.sent = { pliCount: s.pliCount || 0, keyFrames: s.keyFramesEncoded || 0 };
    if (s.type === 'transport' && s.selectedCandidatePairId) {
      // Several pairs may be nominated and succeeded; the estimate lives on the selected one.
      const pair = report.get(s.selectedCandidatePairId);
      out.pair = pair ? pair.state : null;
      out.available = pair?.availableOutgoingBitrate || 0;
      out.localType = pair ? report.get(pair.localCandidateId)?.candidateType : undefined;
    }
    if (s.type === 'remote-inbound-rtp' && s.kind === 'video') out.remoteVideo = { fractionLost: s.fractionLost, rtt: s.roundTripTime };
    if (s.type === 'remote-outbound-rtp' && s.kind === 'video') out.senderReport = { packetsSent: s.packetsSent || 0 };
  });
  return out;
}

let echo;
let lossy;
let quick;
let blind;
let browser;
before(async () => {
  if (skip) return;
  echo = await startEcho();
  lossy = await startEcho({ WAYLOFT_MEDIA_TEST_DROP: '0.05' });
  quick = await startEcho({ WAYLOFT_ECHO_TIMINGS: '1000,3000' });
  blind = await startEcho({ WAYLOFT_ECHO_NO_KEYFRAMES: '1' });
  browser = await launch({ args: MEDIA_FLAGS });
});
after(async () => {
  await browser?.close();
  echo?.stop();
  lossy?.stop();
  quick?.stop();
  blind?.stop();
});

test('a Chromium peer connects and decodes its own screen and microphone sent back through the transport', { skip: skip || false }, async () => {
  const page = await browser.context.newPage();
  await page.goto(echo.base + '/');
  const offer = await page.evaluate(connectPage, [320, 240]);
  assert.equal(offer.split('m=').length - 1, 10);
  const answer = await page.evaluate(() => window.answerSdp);
  assert.match(answer, /a=setup:passive/);
  assert.match(answer, /a=fingerprint:sha-256 [0-9A-F:]{95}/);
  const stats = await until(async () => {
    const s = await page.evaluate(receiveStats);
    return s.video && s.video.framesDecoded > 30 && (s.audio['1'] || 0) > 50 ? s : null;
  }, 'decoded screen frames and microphone packets', 20000);
  assert.equal(stats.dtls, 'connected');
  assert.equal(stats.video.width, 320);
  const server = await echo.stats();
  assert.ok(server.videoIn > 30 && server.micIn > 50, JSON.stringify(server));
  assert.deepEqual(server.states.slice(0, 2), ['connecting', 'connected']);
  // Our reports arrive: Chromium shows the round trip of its sent video from our receiver
  // reports, and the packet count of the screen we send from our sender reports.
  const reported = await until(async () => {
    const s = await page.evaluate(receiveStats);
    return s.remoteVideo && s.remoteVideo.rtt !== undefined && s.senderReport?.packetsSent > 0 ? s : null;
  }, 'a round trip from our receiver reports and our sender reports', 10000);
  assert.ok(reported.remoteVideo.rtt < 1, JSON.stringify(reported.remoteVideo));
  await page.close();
});

test('a PLI from the transport makes the presenter encode a keyframe', { skip: skip || false }, async () => {
  const page = await browser.context.newPage();
  await page.goto(echo.base + '/');
  await page.evaluate(connectPage, [320, 240]);
  const before = await until(async () => {
    const s = await page.evaluate(receiveStats);
    return s.sent && s.video && s.video.framesDecoded > 10 ? s.sent : null;
  }, 'the screen flowing', 20000);
  await fetch(echo.base + '/keyframe', { method: 'POST' });
  const after = await until(async () => {
    const s = await page.evaluate(receiveStats);
    return s.sent.pliCount > before.pliCount && s.sent.keyFrames > before.keyFrames ? s.sent : null;
  }, 'the PLI counted and a keyframe encoded', 10000);
  assert.ok(after.pliCount >= before.pliCount + 1);
  await page.close();
});

test('transport-wide feedback lets the presenter raise its estimate above the start rate', { skip: skip || false }, async () => {
  const page = await browser.context.newPage();
  await page.goto(echo.base + '/');
  await page.evaluate(connectPage, [1280, 720]);
  // Without feedback Chromium's estimate never leaves the bottom (30 kbit/s here; never above
  // 480 kbit/s in the prototype); with it the estimate rises to several Mbit/s within seconds,
  // or within a minute on a loaded machine.
  let last;
  const s = await until(async () => {
    last = await page.evaluate(receiveStats);
    return last.available > 700000 ? last : null;
  }, 'an outgoing estimate above 700 kbit/s', 60000).catch((e) => {
    throw new Error(`${e.message}; last seen: ${JSON.stringify(last)}`);
  });
  assert.ok(s.available > 700000);
  await page.close();
});

test('a lossy path is repaired by NACK resends from the history', { skip: skip || false }, async () => {
  const page = await browser.context.newPage();
  await page.goto(lossy.base + '/');
  await page.evaluate(connectPage, [640, 360]);
  const s = await until(async () => {
    const st = await page.evaluate(receiveStats);
    return st.video && st.video.nackCount > 5 && st.video.packetsReceived > 600 && st.video.framesDecoded > 60 ? st : null;
  }, 'NACKs sent and packets received', 30000);
  // 5 % of the first transmissions are dropped; what stays lost after resends is a small part of it.
  assert.ok(s.video.packetsLost < s.video.packetsReceived * 0.01, JSON.stringify(s.video));
  await page.close();
});

test('a viewer that cannot decode asks for a keyframe, which reaches the room and the presenter', { skip: skip || false }, async () => {
  const page = await browser.context.newPage();
  await page.goto(blind.base + '/');
  await page.evaluate(connectPage, [320, 240]);
  await until(async () => (await blind.stats()).keyframeRequests > 0, 'a keyframe request from the viewer', 15000);
  const s = await until(async () => {
    const st = await page.evaluate(receiveStats);
    return st.video?.pliCount > 0 && st.sent?.pliCount > 0 ? st : null;
  }, 'the viewer sending PLI and the presenter receiving it', 10000);
  assert.equal(s.video.framesDecoded, 0);
  await page.close();
});

test('a participant that vanishes is reported disconnected, then failed', { skip: skip || false }, async () => {
  const page = await browser.context.newPage();
  await page.goto(quick.base + '/');
  await page.evaluate(connectPage, [320, 240]);
  await until(async () => (await quick.stats()).states.includes('connected'), 'connected', 20000);
  // Closing the page's tab ends its traffic without a word to the room.
  await page.close();
  const stats = await until(async () => {
    const s = await quick.stats();
    return s.states.includes('failed') ? s : null;
  }, 'failed', 15000);
  assert.deepEqual(stats.states, ['connecting', 'connected', 'disconnected', 'failed']);
});

test('with direct candidates refused the connection runs through a TURN relay', { skip: skip || hasTurn || false }, async () => {
  const turn = await startTurn();
  const relayed = await startEcho({ WAYLOFT_ECHO_TURN: `${turn.url} guest relay-secret` });
  try {
    const page = await browser.context.newPage();
    await page.goto(relayed.base + '/');
    await page.evaluate(connectPage, [320, 240, {
      iceTransportPolicy: 'relay',
      iceServers: [{ urls: turn.url, username: 'guest', credential: 'relay-secret' }],
    }]);
    const answer = await page.evaluate(() => window.answerSdp);
    // The room allocated a relay address of its own too.
    assert.match(answer, /typ relay/, `the answer offers a relayed candidate; coturn: ${turn.log().slice(-1500)}`);
    const s = await until(async () => {
      const st = await page.evaluate(receiveStats);
      return st.video?.framesDecoded > 10 ? st : null;
    }, 'the screen decoded through the relay', 20000);
    assert.equal(s.localType, 'relay');
    await page.close();
  } finally {
    relayed.stop();
    turn.stop();
  }
});
