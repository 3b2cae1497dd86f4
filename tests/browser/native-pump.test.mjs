// The session page's native audio pump in Chromium, as a host inside the application's session
// view sees it (window.wayloftNative and a "loftCapture" channel that accepts everything), against
// the stand-in room: the chunks of "native/audio" are handed out by the test one at a time, and
// every buffer the page schedules into its source mix is recorded with the audio clock's time.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, chromiumPath, until } from './harness.mjs';
import { startSessionMock } from './session-mock.mjs';

const skip = chromiumPath() ? '' : 'Chromium is not installed (/usr/bin/chromium)';
const RATE = 48000;

// Runs in the page before its scripts.
function nativeView() {
  window.wayloftNative = true;
  window.capturePosts = [];
  window.webkit = { messageHandlers: { loftCapture: { postMessage: (m) => {
    window.capturePosts.push(m);
    return Promise.resolve(true);
  } } } };
  window.starts = [];
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function recorded(when, ...rest) {
    const b = this.buffer;
    window.audioContext = this.context;
    window.starts.push({ ahead: when - this.context.currentTime, when, frames: b.length,
      first: [b.getChannelData(0)[0], b.getChannelData(1)[0]] });
    return start.call(this, when, ...rest);
  };
  // While window.clockHeld is true, the audio clock the page reads stands still at its first
  // reading, so that a test decides what comes in time, not the speed of the machine.
  window.clockHeld = false;
  let held = null;
  const clock = Object.getOwnPropertyDescriptor(BaseAudioContext.prototype, 'currentTime');
  Object.defineProperty(BaseAudioContext.prototype, 'currentTime', {
    configurable: true,
    get() {
      if (!window.clockHeld) held = null;
      else if (held === null) held = clock.get.call(this);
      return held ?? clock.get.call(this);
    },
  });
}

// `frames` stereo frames of float32: left = l, right = r.
function chunk(frames, l = 0.5, r = -0.25) {
  const buf = Buffer.alloc(frames * 8);
  for (let i = 0; i < frames; i++) {
    buf.writeFloatLE(l, i * 8);
    buf.writeFloatLE(r, i * 8 + 4);
  }
  return buf;
}

describe('native audio pump', { skip: skip || false }, () => {
  let mock;
  let browser;
  let page;
  let active = true;
  const waiting = [];  // the page's "native/audio" requests not yet answered

  // Answers the page's next "native/audio" request with `bytes`; resolves once the page has asked
  // again (so the chunk has been dealt with).
  async function deliver(bytes) {
    await until(() => waiting.length > 0, 'the pump to ask for audio', 5000);
    const route = waiting.shift();
    await route.fulfill({ status: 200, contentType: 'application/octet-stream', body: bytes }).catch(() => {});
    await until(() => waiting.length > 0, 'the pump to ask again', 5000);
  }
  const starts = () => page.evaluate(() => window.starts);
  const holdClock = () => page.evaluate(() => { window.clockHeld = true; });
  const releaseClock = () => page.evaluate(() => { window.clockHeld = false; });
  // Waits until the audio clock has passed the end of the last buffer scheduled, and `margin` more.
  async function playedOut(margin = 0) {
    const last = (await starts()).at(-1);
    const end = last.when + last.frames / RATE + margin;
    await until(() => page.evaluate((t) => window.audioContext.currentTime > t, end), 'the scheduled audio to play out');
  }

  before(async () => {
    mock = await startSessionMock({ title: 'Pump', quality: '720' });
    browser = await launch({ args: ['--autoplay-policy=no-user-gesture-required'] });
    page = await browser.context.newPage();
    await page.addInitScript(nativeView);
    // The stand-in room has no native capture: the host's state says whether it runs.
    await page.route('**/state', async (route) => {
      try {
        const res = await route.fetch();
        const json = await res.json();
        if (json.self?.id === 'host') json.nativeActive = active;
        await route.fulfill({ response: res, json });
      } catch {
        // The browser closed with the request under way, at the end of the file.
      }
    });
    await page.route('**/native/audio', (route) => waiting.push(route));
    await page.goto(mock.hostURL);
    await page.locator('#session').waitFor();
    // Native capture runs: the pause button works on it.
    await until(() => page.locator('#pause-button').isEnabled(), 'the page to see native capture');
  });
  after(async () => {
    await browser?.close();
    await mock?.close();
  });

  test('a chunk plays 40 ms ahead, as two channels of the interleaved samples', async () => {
    // The page and the recording read the clock apart; a loaded machine moves it in between.
    await holdClock();
    await deliver(chunk(480));
    await releaseClock();
    const [first] = await starts();
    assert.equal(first.frames, 480);
    assert.deepEqual(first.first, [0.5, -0.25]);
    assert.ok(Math.abs(first.ahead - 0.04) < 0.01, `scheduled ${first.ahead} s ahead`);
  });

  test('chunks that come in time play back to back', async () => {
    // 100 ms chunks, each handed out before the one ahead of it has played: the clock stands still
    // meanwhile. The first comes after a gap, so it starts 40 ms ahead.
    await playedOut();
    const n = (await starts()).length;
    await holdClock();
    for (let i = 0; i < 3; i++) await deliver(chunk(4800));
    await releaseClock();
    const s = (await starts()).slice(n);
    assert.ok(Math.abs(s[0].ahead - 0.04) < 0.01, `scheduled ${s[0].ahead} s ahead`);
    for (let i = 1; i < s.length; i++) assert.ok(Math.abs(s[i].when - (s[i - 1].when + 4800 / RATE)) < 1e-6, JSON.stringify(s));
  });

  test('a burst never schedules more than a quarter second ahead', async () => {
    const n = (await starts()).length;
    // A second of audio handed out far faster than it plays (the clock stands still): more than the
    // pump lets wait.
    await holdClock();
    for (let i = 0; i < 10; i++) await deliver(chunk(4800));
    await releaseClock();
    const s = (await starts()).slice(n);
    assert.equal(s.length, 10);
    assert.ok(s.every((x) => x.ahead >= 0 && x.ahead <= 0.25 + 0.01), JSON.stringify(s.map((x) => x.ahead)));
    assert.ok(s.some((x, i) => i > 0 && x.when < s[i - 1].when), 'the play-out time started over once it ran too far ahead');
  });

  test('after a pause in delivery the next chunk starts again 40 ms ahead', async () => {
    await deliver(chunk(480));
    // Nothing arrives until everything scheduled has played out, and a little more.
    await playedOut(0.1);
    const n = (await starts()).length;
    await holdClock();
    await deliver(chunk(480));
    await releaseClock();
    const [late] = (await starts()).slice(n);
    assert.ok(Math.abs(late.ahead - 0.04) < 0.01, `scheduled ${late.ahead} s ahead`);
  });

  test('a chunk of partial frames, a paused presentation and a stopped capture drop their chunks', async () => {
    const n = (await starts()).length;
    await deliver(Buffer.alloc(12));
    assert.equal((await starts()).length, n, 'a 12-byte chunk is not whole stereo frames');

    const title = () => page.locator('#placeholder-title').textContent();
    await page.getByRole('button', { name: 'Pause presentation' }).click();
    await until(async () => (await title()) === 'Presentation paused', 'the state to be paused');
    await deliver(chunk(480));
    assert.equal((await starts()).length, n, 'played while paused');
    await page.getByRole('button', { name: 'Resume presentation' }).click();
    await page.getByRole('button', { name: 'Pause presentation' }).waitFor();
    // The room's state says so too (the pump also asks it).
    await until(async () => (await title()) !== 'Presentation paused', 'the state to be unpaused');
    await deliver(chunk(480));
    assert.equal((await starts()).length, n + 1, 'nothing played after resuming');

    active = false;
    await until(async () => !(await page.locator('#pause-button').isEnabled()), 'the page to see capture stopped');
    await deliver(chunk(480));
    assert.equal((await starts()).length, n + 1, 'played with native capture stopped');
  });

  test('a view without WebRTC still presents natively: the capture controls work, the rest stays off', async () => {
    const view = await browser.context.newPage();
    try {
      await view.addInitScript(nativeView);
      await view.addInitScript(() => {
        delete window.RTCPeerConnection;
      });
      await view.goto(mock.hostURL);
      const share = view.getByRole('button', { name: 'Share screen or window' });
      await until(() => share.isEnabled(), 'the share button to be enabled');
      assert.equal(await view.getByRole('button', { name: 'Turn microphone on' }).isEnabled(), false);
      assert.equal(await view.locator('#quality').isEnabled(), true);
      await share.click();
      await view.locator('#quality').selectOption('1440');
      await until(async () => (await view.evaluate(() => window.capturePosts)).length === 2, 'the two capture messages');
      assert.deepEqual(await view.evaluate(() => window.capturePosts),
        [{ action: 'start', quality: 720, audio: true }, { action: 'quality', quality: 1440 }]);
    } finally {
      await view.close();
    }
  });
});
