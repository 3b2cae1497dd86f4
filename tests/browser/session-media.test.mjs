// Session media in Debian's Chromium against the real `wayloft -headless`: the session page's
// WebRTC connection to the room, through the room's own transport. Every page's screen is a
// canvas stream (getDisplayMedia is replaced in the page) and its microphone Chromium's fake
// device; a coturn started here is the session's STUN server and, for one session, its TURN relay.
// Host and guests open the room on its loopback address: the tunnel carries no media.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, chromiumPath, watchConsole, until, text } from './harness.mjs';
import { connectedSession, realBinary, startWayloft } from './backend.mjs';
import { startCoturn } from './turn.mjs';

// Loopback candidates, fake devices without prompts, playback without a gesture.
const MEDIA_FLAGS = ['--allow-loopback-in-peer-connection', '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
const found = realBinary();
const skip = !chromiumPath()
  ? 'Chromium is not installed (/usr/bin/chromium)'
  : found.missing
    ? `skipped: ${found.missing}`
    : '';

// Runs in every page before its scripts: records the page's peer connections and the constraints
// it asks of tracks, replaces display capture by an animated canvas (size from window.screenSize)
// with a tone as its audio, and, with `hostsRefused`, keeps every candidate but the relayed ones
// out of offers and answers, as if firewalls refused all direct paths.
function instrumentPage({ hostsRefused }) {
  const Native = window.RTCPeerConnection;
  window.peerConnections = [];
  function Recorded(...args) {
    const pc = new Native(...args);
    window.peerConnections.push(pc);
    if (hostsRefused) {
      // Both sides keep only relay candidates: the offer as the room reads it, the answer as the
      // browser applies it.
      const relayOnly = (d) => d && { type: d.type, sdp: d.sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || / typ relay/.test(l)).join('\r\n') };
      const apply = pc.setRemoteDescription.bind(pc);
      pc.setRemoteDescription = (d) => apply(relayOnly(d));
      const local = Object.getOwnPropertyDescriptor(Native.prototype, 'localDescription').get;
      Object.defineProperty(pc, 'localDescription', { get: () => relayOnly(local.call(pc)) });
    }
    return pc;
  }
  Recorded.prototype = Native.prototype;
  Recorded.generateCertificate = Native.generateCertificate;
  window.RTCPeerConnection = Recorded;
  // What the page asks of a track (a canvas track keeps only the constraints it can honour).
  const apply = MediaStreamTrack.prototype.applyConstraints;
  MediaStreamTrack.prototype.applyConstraints = function recorded(c) {
    this.requested = c;
    return apply.call(this, c);
  };
  navigator.mediaDevices.getDisplayMedia = async () => {
    const [w, h] = window.screenSize || [320, 240];
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(n++ * 7) % 360} 80% 50%)`;
      g.fillRect(0, 0, w, h);
      g.fillStyle = '#fff';
      g.fillText(String(n), 10 + (n % (w - 40)), 20 + (n % (h - 40)));
    }, 33);
    const stream = canvas.captureStream(30);
    const ctx = new AudioContext();
    const tone = ctx.createOscillator();
    const out = ctx.createMediaStreamDestination();
    tone.connect(out);
    tone.start();
    stream.addTrack(out.stream.getAudioTracks()[0]);
    return stream;
  };
}

// Runs in the page: what its current connection receives, by the room's track names (section k
// carries "screen", "audio-0" … "audio-7", "source-audio" for k = 0 … 9).
async function received() {
  const pc = window.peerConnections[window.peerConnections.length - 1];
  if (!pc) return null;
  const names = ['screen', ...Array.from({ length: 8 }, (_, i) => `audio-${i}`), 'source-audio'];
  const mids = new Map(pc.getTransceivers().map((t) => [t.receiver.track.id, t.mid]));
  const out = { connections: window.peerConnections.length, state: pc.connectionState, video: null, audio: {} };
  (await pc.getStats()).forEach((s) => {
    if (s.type !== 'inbound-rtp') return;
    const name = names[Number(s.mid ?? mids.get(s.trackIdentifier))];
    if (s.kind === 'video') {
      out.video = { frames: s.framesDecoded || 0, packets: s.packetsReceived || 0, lost: s.packetsLost || 0,
        nacks: s.nackCount || 0, width: s.frameWidth || 0, height: s.frameHeight || 0 };
    } else {
      out.audio[name] = { packets: s.packetsReceived || 0, energy: s.totalAudioEnergy || 0 };
    }
  });
  return out;
}

const stats = (page) => page.evaluate(received);
const audioPackets = (s, name) => s?.audio[name]?.packets || 0;

// Waits until the page's received media satisfies `check`; returns those stats.
async function receives(page, check, what, timeout = 20000) {
  let last;
  try {
    return await until(async () => {
      last = await stats(page);
      return last && check(last) ? last : null;
    }, what, timeout);
  } catch (err) {
    throw new Error(`${err.message}; received ${JSON.stringify(last)}`);
  }
}

async function openSession(backend, body) {
  const tunnel = await connectedSession(backend, body);
  const opened = await backend.api(`screen/open?id=${encodeURIComponent(tunnel.id)}`, {});
  assert.equal(opened.status, 200, `screen/open: ${opened.text}`);
  const hostURL = opened.json().url;
  return { hostURL, roomURL: hostURL.slice(0, hostURL.indexOf('#')) };
}

// A browser whose pages are instrumented; `hostsRefused` for every page of it.
async function mediaBrowser({ hostsRefused = false } = {}) {
  const browser = await launch({ args: MEDIA_FLAGS });
  await browser.context.addInitScript(instrumentPage, { hostsRefused });
  return browser;
}

function participants(browser, session) {
  const errors = [];
  const open = async (url) => {
    const page = await browser.context.newPage();
    errors.push(watchConsole(page));
    await page.goto(url);
    return page;
  };
  return {
    errors,
    host: async () => {
      const page = await open(session.hostURL);
      await page.locator('#session').waitFor();
      return page;
    },
    guest: async (host, name) => {
      const page = await open(session.roomURL);
      await page.getByLabel('Your name').fill(name);
      await page.getByRole('button', { name: 'Request to join' }).click();
      await host.getByRole('dialog', { name: 'Request to join' }).waitFor();
      await host.getByRole('button', { name: 'Admit', exact: true }).click();
      await page.locator('#session').waitFor();
      return page;
    },
  };
}

const mediaConnected = (page) => until(async () => (await text(page.locator('#connection-text'))) === 'Connected · encrypted media',
  'the media connection', 30000);

async function share(page) {
  await mediaConnected(page);
  const button = page.getByRole('button', { name: 'Share screen or window' });
  await until(() => button.isEnabled(), 'the share button to be enabled');
  await button.click();
  await page.getByRole('button', { name: 'Stop presenting' }).waitFor();
  await until(async () => (await page.locator('#presenter-badge').textContent()).includes('You are presenting'), 'the presenter badge');
}

describe('session media', { skip: skip || false }, () => {
  let coturn;
  let backend;
  let browser;
  let people;
  let host;
  let ada;

  before(async () => {
    coturn = await startCoturn();
    backend = await startWayloft({ env: { WAYLOFT_MEDIA_LOCAL_ADDRESSES: '127.0.0.1', WAYLOFT_STUN_URL: `stun:127.0.0.1:${coturn.port}` } });
    const session = await openSession(backend, { name: 'Media review' });
    browser = await mediaBrowser();
    people = participants(browser, session);
  });
  after(async () => {
    await browser?.close();
    await backend?.cleanup();
    await coturn?.stop();
  });

  test('a guest decodes the host\'s screen and hears the host\'s microphone', async () => {
    host = await people.host();
    ada = await people.guest(host, 'Ada');
    await share(host);
    await host.getByRole('button', { name: 'Turn microphone on' }).click();
    await host.getByText('Microphone on', { exact: true }).waitFor();
    const seen = await receives(ada, (s) => s.video && s.video.frames > 30 && s.video.width === 320 &&
      (s.audio['audio-0']?.energy || 0) > 0.001, 'the host\'s screen decoded and its microphone heard');
    assert.equal(seen.video.height, 240);
    // The guest's page shows the same in its statistics line, over a direct path.
    await until(async () => /^320 × 240 · \d+ fps · \d+\.\d Mbps · Direct$/.test(await text(ada.locator('#stream-text'))),
      'the statistics line');
    // One's own microphone is not played back; every other track has a hidden player.
    const players = await ada.evaluate(() => [...document.querySelectorAll('audio[data-stream]')].map((a) => a.dataset.stream).sort());
    assert.ok(players.includes('audio-0') && !players.includes('audio-1'), players.join(','));
  });

  test('the quality selector sets the browser presenter\'s capture and sender, also while presenting', async () => {
    const read = () => host.evaluate(() => {
      const pc = window.peerConnections[window.peerConnections.length - 1];
      const sender = pc.getSenders().find((x) => x.track?.kind === 'video');
      const p = sender.getParameters();
      const c = sender.track.requested || {};
      return { maxBitrate: p.encodings[0].maxBitrate, maxFramerate: p.encodings[0].maxFramerate,
        degradation: p.degradationPreference ?? null, width: c.width?.ideal, height: c.height?.ideal, frameRate: c.frameRate };
    });
    const caps = (bitrate, fps, width, height) => ({ maxBitrate: bitrate, maxFramerate: fps, degradation: 'maintain-resolution',
      width, height, frameRate: { ideal: fps, max: fps } });
    // The session's quality, 720, from the start; then every choice while presenting, back to 720.
    const cases = [[null, caps(1500000, 15, 1280, 720)], ['1440', caps(6000000, 30, 2560, 1440)],
      ['1080', caps(3500000, 30, 1920, 1080)], ['720', caps(1500000, 15, 1280, 720)]];
    for (const [value, want] of cases) {
      if (value) await host.locator('#quality').selectOption(value);
      let got;
      await until(async () => {
        got = await read();
        try {
          assert.deepEqual(got, want);
          return true;
        } catch {
          return false;
        }
      }, `the ${value ?? 'session'} quality`).catch((err) => assert.fail(`${err.message}: ${JSON.stringify(got)}`));
    }
  });

  test('a muted guest\'s microphone is dropped by the room until the host allows it', async () => {
    // Ada's page sends silence on its microphone track from the start; the room drops it.
    let before = await receives(host, (s) => audioPackets(s, 'audio-0') > 100, 'the host\'s own microphone track to flow');
    const start = audioPackets(before, 'audio-0');
    before = await receives(host, (s) => audioPackets(s, 'audio-0') > start + 100, 'two more seconds of audio');
    assert.equal(audioPackets(before, 'audio-1'), 0, 'nothing of the muted guest');
    await host.getByRole('button', { name: 'Allow microphone for Ada' }).click();
    await receives(host, (s) => audioPackets(s, 'audio-1') > 50, 'the guest\'s microphone after allow-mic');
    assert.equal((await stats(host)).connections, 1, 'no renegotiation');
  });

  test('a paused presentation is dropped, and flows again on resume', async () => {
    await host.getByRole('button', { name: 'Pause presentation' }).click();
    await host.getByRole('button', { name: 'Resume presentation' }).waitFor();
    await until(async () => (await text(ada.locator('#placeholder-title'))) === 'Presentation paused', 'the guest to see the pause');
    const paused = await stats(ada);
    const after = await receives(ada, (s) => audioPackets(s, 'audio-0') > audioPackets(paused, 'audio-0') + 100,
      'two seconds of the host\'s microphone');
    assert.ok(after.video.packets <= paused.video.packets + 5, `video went on: ${paused.video.packets} → ${after.video.packets}`);
    await host.getByRole('button', { name: 'Resume presentation' }).click();
    await receives(ada, (s) => s.video.frames > after.video.frames + 30, 'frames after resuming');
  });

  test('the presentation moves to a guest without a sequence jump, and survives the presenter reconnecting', async () => {
    const before = await stats(host);
    await host.getByRole('button', { name: 'Let Ada present' }).click();
    await ada.evaluate(() => { window.screenSize = [480, 270]; });
    await share(ada);
    // The host receives the screen track all along: first its own screen, now Ada's.
    const switched = await receives(host, (s) => s.video && s.video.width === 480 && s.video.frames > before.video.frames + 30,
      'Ada\'s screen on the host\'s page');
    assert.ok(switched.video.lost < 20, `packets counted lost across the switch: ${switched.video.lost}`);
    assert.equal(switched.connections, 1);

    await ada.getByRole('button', { name: 'Reconnect media' }).click();
    await until(async () => (await stats(ada)).connections === 2 && (await text(ada.locator('#connection-text'))) === 'Connected · encrypted media',
      'Ada\'s new connection');
    const after = await receives(host, (s) => s.video.frames > switched.video.frames + 60, 'frames after Ada reconnected');
    assert.ok(after.video.lost < 20, `packets counted lost across the reconnect: ${after.video.lost}`);
    assert.equal(after.video.width, 480);
  });

  test('no page logged an error', () => {
    assert.deepEqual(people.errors.flat(), []);
  });
});

describe('session media over a lossy path and through a relay', { skip: skip || false }, () => {
  let coturn;
  let backend;

  before(async () => {
    coturn = await startCoturn();
    // The transport drops 5 % of the screen packets it sends the first time (never a resend).
    backend = await startWayloft({ env: { WAYLOFT_MEDIA_LOCAL_ADDRESSES: '127.0.0.1', WAYLOFT_STUN_URL: `stun:127.0.0.1:${coturn.port}`,
      WAYLOFT_MEDIA_TEST_DROP: '0.05' } });
  });
  after(async () => {
    await backend?.cleanup();
    await coturn?.stop();
  });

  test('5 % packet loss is repaired by retransmission', async () => {
    const browser = await mediaBrowser();
    try {
      const people = participants(browser, await openSession(backend, { name: 'Lossy review' }));
      const host = await people.host();
      const guest = await people.guest(host, 'Bo');
      await share(host);
      // About one packet in twenty is dropped on the way out; unrepaired that stays a 5 % loss.
      // With the resends the loss the receiver counts falls below 1 % (a packet whose resend is
      // still under way counts as lost for a moment).
      await receives(guest, (x) => x.video && x.video.frames > 150 && x.video.nacks > 0 && x.video.lost <= x.video.packets / 100,
        'frames decoded, NACKs sent and the losses repaired', 30000);
    } finally {
      await browser.close();
    }
  });

  test('with direct candidates refused, media goes through the session\'s TURN relay', async () => {
    const browser = await mediaBrowser({ hostsRefused: true });
    try {
      const session = await openSession(backend, { name: 'Relayed review', turnURL: `turn:127.0.0.1:${coturn.port}?transport=udp`,
        turnUsername: 'wayloft', turnPassword: 'relay-secret' });
      const people = participants(browser, session);
      const host = await people.host();
      const guest = await people.guest(host, 'Cy');
      await share(host);
      await receives(guest, (x) => x.video && x.video.frames > 30, 'the host\'s screen through the relay', 30000);
      let line = '';
      await until(async () => (line = await text(guest.locator('#stream-text'))).endsWith(' · Relay'),
        'the statistics line to name the relay').catch((err) => assert.fail(`${err.message}: "${line}"`));
    } finally {
      await browser.close();
    }
  });
});
