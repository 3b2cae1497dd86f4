// Native presenting end to end: the real program in window mode on a throwaway X screen (CTest
// runs this file through tests/native/linux/with-display and scripts/with-keyring), its session
// view presenting the screen through the native capture (ximagesrc and x264), and a guest in
// Debian's Chromium who joins through the public invitation (the edge front, the fake connector
// and the gateway), is admitted from the window's native alert and decodes the host's screen.
// The window is worked as a user would, by the accessible names of its controls (desktop.py).
// The screen shows one window of a known colour, so the guest can check what it decodes, and a
// sound server of the test's own plays a tone as the system audio, which the guest must hear.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, chromiumPath, watchConsole, until, text } from './harness.mjs';
import { connectedSession, realBinary, startWayloft } from './backend.mjs';
import { PUBLIC_DOMAIN, startFront } from './front.mjs';
import { startCoturn } from './turn.mjs';

const DESKTOP = join(dirname(fileURLToPath(import.meta.url)), 'desktop.py');
const display = process.env.WAYLOFT_TEST_DISPLAY || '';
const found = realBinary();
const skip = !display
  ? 'no test display (run through tests/native/linux/with-display)'
  : !chromiumPath()
    ? 'Chromium is not installed (/usr/bin/chromium)'
    : found.missing || '';

// The screen is 1280 × 800 (with-display); a patch of one colour is painted on it.
const SCREEN = { width: 1280, height: 800 };
const PATCH = { x: 10, y: 200, width: 140, height: 400, rgb: [230, 100, 40] };

function desktop(...args) {
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/python3', [DESKTOP, ...args], { env: { ...process.env, DISPLAY: display } }, (err, stdout, stderr) => {
      if (err) reject(new Error(`desktop.py ${args.join(' ')}: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}
const press = (name, seconds = 30) => desktop('press', 'wayloft', name, String(seconds));

async function paintPatch() {
  const hex = PATCH.rgb.map((c) => c.toString(16).padStart(2, '0')).join('');
  const child = spawn('/usr/bin/python3', [DESKTOP, 'paint', String(PATCH.x), String(PATCH.y), String(PATCH.width),
    String(PATCH.height), hex], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  await until(() => out.includes('shown'), 'the colour patch on the screen', 10000);
  return {
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// The system's sound: a PulseAudio server of the test's own with one null sink, into which a
// 440 Hz tone plays; the capture records the sink's monitor as the system audio.
async function startSound() {
  const dir = mkdtempSync(join(tmpdir(), 'wayloft-sound-'));
  const socket = join(dir, 'native');
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_SERVER: `unix:${socket}` };
  const server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes',
    `--load=module-native-protocol-unix socket=${socket}`, '--load=module-null-sink sink_name=speakers'],
  { env, stdio: 'ignore' });
  const ended = [new Promise((resolve) => server.on('exit', resolve))];
  let tone = null;
  const stop = async () => {
    for (const child of [tone, server]) if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await Promise.all(ended);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await until(() => existsSync(socket), 'the sound server', 10000);
    tone = spawn('gst-launch-1.0', ['-q', 'audiotestsrc', 'is-live=true', 'freq=440', 'volume=0.4', '!', 'audioconvert', '!',
      'pulsesink'], { env, stdio: 'ignore' });
    ended.push(new Promise((resolve) => tone.on('exit', resolve)));
  } catch (err) {
    await stop();
    throw err;
  }
  return { server: `unix:${socket}`, stop };
}

// Runs in the guest's page: its connections, for the statistics of the newest.
function recordConnections() {
  const Native = window.RTCPeerConnection;
  window.peerConnections = [];
  function Recorded(...args) {
    const pc = new Native(...args);
    window.peerConnections.push(pc);
    return pc;
  }
  Recorded.prototype = Native.prototype;
  Recorded.generateCertificate = Native.generateCertificate;
  window.RTCPeerConnection = Recorded;
}

// Runs in the guest's page: the received screen track of the newest connection.
async function videoStats() {
  const pc = window.peerConnections[window.peerConnections.length - 1];
  if (!pc) return null;
  let video = null;
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      video = { frames: s.framesDecoded || 0, keyframes: s.keyFramesDecoded || 0, plis: s.pliCount || 0,
        width: s.frameWidth || 0, height: s.frameHeight || 0 };
    }
  });
  return { connections: window.peerConnections.length, state: pc.connectionState, video };
}

// Runs in the guest's page: the loudest frequency of the received source audio, through a
// WebAudio analyser on its player's stream (null until it plays).
async function sourceAudioPeak() {
  const player = document.querySelector('audio[data-stream="source-audio"]');
  if (!player?.srcObject) return null;
  if (!window.sourceAnalyser) {
    const ctx = new AudioContext();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 8192;
    ctx.createMediaStreamSource(player.srcObject).connect(analyser);
    window.sourceAnalyser = analyser;
  }
  const a = window.sourceAnalyser;
  const bins = new Float32Array(a.frequencyBinCount);
  a.getFloatFrequencyData(bins);
  let best = 0;
  for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  return { hz: (best * a.context.sampleRate) / a.fftSize, db: bins[best] };
}

// Runs in the guest's page: the colour of the decoded picture at the given screen points, mapped
// to the picture's own size.
function colours({ points, screen }) {
  const v = document.getElementById('remote-video');
  if (!v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  return points.map(([x, y]) => [...g.getImageData(Math.round((x * c.width) / screen.width),
    Math.round((y * c.height) / screen.height), 1, 1).data.slice(0, 3)]);
}

async function receives(page, check, what, timeout = 30000) {
  let last;
  try {
    return await until(async () => {
      last = await page.evaluate(videoStats);
      return last && last.video && check(last.video) ? last.video : null;
    }, what, timeout);
  } catch (err) {
    throw new Error(`${err.message}; received ${JSON.stringify(last)}`);
  }
}

const near = (got, want, slack) => got.every((c, i) => Math.abs(c - want[i]) <= slack);

describe('native presenting from the window', { skip: skip || false }, () => {
  let coturn;
  let patch;
  let backend;
  let front;
  let browser;
  let guest;
  let hostState;
  let hostGet;
  let sound;
  const errors = [];

  before(async () => {
    coturn = await startCoturn();
    sound = await startSound();
    backend = await startWayloft({ window: true, env: { WAYLOFT_MEDIA_LOCAL_ADDRESSES: '127.0.0.1',
      WAYLOFT_STUN_URL: `stun:127.0.0.1:${coturn.port}`, PULSE_SERVER: sound.server } });
    // The window runs its loop (and can open a session view) once its dashboard is on screen.
    await desktop('find', 'wayloft', 'Add tunnel', '30');
    const tunnel = await connectedSession(backend, { name: 'Native review' });
    const opened = await backend.api(`screen/open?id=${encodeURIComponent(tunnel.id)}&native=1`, {});
    assert.equal(opened.status, 200, `screen/open: ${opened.text}; the program said: ${backend.stderr}`);
    const hostURL = opened.json().url;
    // The room's own view for the host, by the host token of the URL the window opened.
    hostGet = (route) => fetch(hostURL.slice(0, hostURL.indexOf('#')) + route,
      { headers: { 'X-Session-Token': hostURL.slice(hostURL.indexOf('#') + 1) } });
    hostState = async () => (await hostGet('state')).json();
    const record = () => backend.connectorRecords().find((r) => r.url && tunnel.url.startsWith(r.url.replace(/\/$/, '')));
    await until(record, 'the fake connector record');
    front = await startFront(() => ({ port: record().edgePort }));
    browser = await launch({ args: ['--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required',
      `--host-resolver-rules=MAP *.${PUBLIC_DOMAIN}:443 127.0.0.1:${front.port}`], ignoreHTTPSErrors: true });
    await browser.context.addInitScript(recordConnections);
    guest = await browser.context.newPage();
    errors.push(watchConsole(guest));
    await guest.goto(tunnel.url);
  });
  after(async () => {
    await browser?.close();
    await front?.close();
    await backend?.cleanup();
    await patch?.stop();
    await sound?.stop();
    await coturn?.stop();
  });

  test('a guest admitted from the native alert decodes the host\'s native screen at the session\'s 720p', async () => {
    await guest.getByLabel('Your name').fill('Ada');
    await guest.getByRole('button', { name: 'Request to join' }).click();
    await press('Admit');
    await guest.locator('#session').waitFor();

    // Shown last, so that it lies above the program's window (no window manager stacks them).
    patch = await paintPatch();
    // The session view has no WebRTC of its own (Debian's WebKitGTK): its capture controls work
    // all the same, since the capture hands its video to the room. The chooser's first entry is
    // the whole screen.
    await press('Share screen or window');
    await press('Share');
    await until(async () => (await hostState()).nativeActive === true, 'the room to see native capture');
    // 1280 × 800 scaled to 720 lines: 1152 × 720.
    await receives(guest, (v) => v.frames > 15 && v.width === 1152 && v.height === 720, 'the native screen decoded at 1152 × 720');
    await until(async () => (await text(guest.locator('#presenter-badge'))) === 'Host · Presenting', 'the presenter badge');

    let seen;
    await until(async () => {
      seen = await guest.evaluate(colours, { points: [[PATCH.x + PATCH.width / 2, PATCH.y + PATCH.height / 2], [1200, 400]],
        screen: SCREEN });
      return seen && near(seen[0], PATCH.rgb, 24) && near(seen[1], [0, 0, 0], 24);
    }, 'the colour patch in the decoded picture', 10000).catch(async (err) => {
      if (process.env.WAYLOFT_SHOT_DIR) await guest.locator('#remote-video').screenshot({ path: join(process.env.WAYLOFT_SHOT_DIR, 'native-guest.png') });
      assert.fail(`${err.message}: ${JSON.stringify(seen)}`);
    });
  });

  test('the system audio reaches the room as 48 kHz float stereo for the host page', async () => {
    // The session view's own pump takes chunks too: each one is handed out once, to whichever
    // asks first, so the test reads until it has a tenth of a second of them.
    let frames = 0;
    let crossings = 0;
    let peak = 0;
    await until(async () => {
      const res = await hostGet('native/audio');
      if (res.status !== 200) return false;
      assert.equal(res.headers.get('content-type'), 'application/octet-stream');
      const bytes = Buffer.from(await res.arrayBuffer());
      assert.equal(bytes.length % 8, 0, 'whole frames of two 32-bit floats');
      const n = bytes.length / 8;
      let prev = 0;
      for (let i = 0; i < n; i++) {
        const l = bytes.readFloatLE(i * 8);
        assert.equal(bytes.readFloatLE(i * 8 + 4), l, 'the mono tone on both channels');
        peak = Math.max(peak, Math.abs(l));
        if (i > 0 && Math.sign(l) !== Math.sign(prev) && l !== 0) crossings++;
        prev = l;
      }
      frames += n;
      return frames >= 4800;
    }, 'a tenth of a second of system audio', 20000);
    assert.ok(peak > 0.1 && peak <= 1, `the tone's peak: ${peak}`);
    // Two zero crossings a period: 440 Hz at 48000 frames a second (at 44100 it would read 479).
    const hz = (crossings / 2) * (48000 / frames);
    assert.ok(Math.abs(hz - 440) < 20, `the tone reads ${hz.toFixed(1)} Hz`);
  });

  test('the guest hears the system audio: the tone on the received source audio', async () => {
    // The session view cannot send it (no WebRTC), so the room encodes it to Opus itself.
    let peak;
    await until(async () => {
      peak = await guest.evaluate(sourceAudioPeak);
      return peak && peak.db > -60 && Math.abs(peak.hz - 440) < 15;
    }, 'the 440 Hz tone on the guest\'s source audio', 20000).catch((err) => assert.fail(`${err.message}: ${JSON.stringify(peak)}`));
  });

  test('frames keep arriving, and a guest\'s new connection gets a keyframe at once', async (t) => {
    const before = await receives(guest, (v) => v.frames > 0, 'frames');
    await receives(guest, (v) => v.frames > before.frames + 30, 'two more seconds of frames');
    // A new connection's decoder asks for a picture it can start from (PLI); the room passes the
    // request to the native encoder, so the first frame comes well within the two seconds between
    // regular keyframes at 720. Five times, so that regular keyframes cannot pass for it by luck.
    // The room asks for a keyframe at most once a second: each new connection comes after that.
    const waited = [];
    let last = Date.now();
    for (let i = 0; i < 5; i++) {
      await until(() => Date.now() - last > 1100, 'the keyframe throttle to pass');
      const n = (await guest.evaluate(videoStats)).connections;
      await guest.getByRole('button', { name: 'Reconnect media' }).click();
      await until(async () => (await guest.evaluate(videoStats)).connections === n + 1 &&
        (await text(guest.locator('#connection-text'))) === 'Connected · encrypted media', 'the new connection');
      const started = Date.now();
      await receives(guest, (v) => v.frames > 0, 'the first frame of the new connection', 5000);
      last = Date.now();
      waited.push(last - started);
    }
    t.diagnostic(`first frames after ${waited.join(', ')} ms`);
    assert.ok(waited.every((ms) => ms < 800), `the first frames took ${waited.join(', ')} ms`);
  });

  test('a quality change while presenting applies to the native encoder', async () => {
    await press('1080p · 30 fps');
    await receives(guest, (v) => v.width === 1728 && v.height === 1080, 'the native screen at 1080 lines (1728 × 1080)');
    assert.equal((await hostState()).nativeActive, true);
  });

  test('the guest\'s page logged no error', () => {
    assert.deepEqual(errors.flat(), []);
  });
});
