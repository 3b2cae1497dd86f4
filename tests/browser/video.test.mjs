// The video player page in Debian's Chromium: adaptive playback through hls.js (Media Source
// Extensions, its worker from a blob: URL under the file server's content-security policy), the
// source MP4 of a directly playable video, seeking, new qualities appearing while a visitor
// watches, failures and their retry, the keys and controls, and the phone and desktop layouts.
// Media are made here with Debian's ffmpeg; the page runs against a stand-in for the collection's
// routes (video-standin.mjs), and against the real program through the gateway and the fake
// connector's edge once it serves video collections.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { launch, watchConsole, chromiumPath, until as waitUntil, text } from './harness.mjs';
import { startStandIn, makePrepared, makeMP4, hasFFmpeg } from './video-standin.mjs';
import { realBinary, startWayloft, connectedShare } from './backend.mjs';

const noBrowser = chromiumPath() ? '' : 'Chromium is not installed (/usr/bin/chromium)';
const skip = noBrowser || (hasFFmpeg() ? '' : 'ffmpeg is not installed') || false;
const until = (check, what, timeout = 20000) => waitUntil(check, what, timeout);

// A catalog entry as the program reports it (keys in its order).
function entry(id, name, fields = {}) {
  return { progress: 0, playable: false, direct: false, id, name, size: 1000, status: 'queued', detail: 'Waiting for the encoder', duration: 0, qualities: [], subtitles: false, ...fields };
}
const ready = (id, name, fields = {}) => entry(id, name, { progress: 100, playable: true, status: 'ready', detail: 'Ready', duration: 16, qualities: [360, 720], ...fields });

const currentTime = (page) => page.evaluate(() => document.getElementById('video').currentTime);
const playing = (page) => page.evaluate(() => {
  const v = document.getElementById('video');
  return !v.paused && v.readyState >= 3;
});
// After a switch of source the player settles on the old position: hls.js may first show the start
// of the buffered segment, then move to the position asked for. A page that started over would need
// nearly `at` seconds of playback to get there, so a window 2 s shorter tells the two apart, and a
// slow host gets all of it to load the segment.
async function settlesAt(page, at) {
  const window = Math.max(3000, (at - 2) * 1000);
  await until(async () => (await currentTime(page)) >= at - 0.5, `playback to continue from ${at} s`, window);
}
// The requests the page made through the stand-in, after the share prefix.
const routes = (standIn) => standIn.requests.map((p) => p.slice(p.indexOf('/s/') + 68));
// Errors a visitor's console may show without a fault of the page: the browser's own icon request.
const pageErrors = (errors) => errors.filter((e) => !e.includes('/favicon.ico'));

describe('video player page', { skip }, () => {
  let scratch;
  let standIn;
  let browser;
  let page;
  let errors;
  let prepared;

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'wayloft-video-page-'));
    prepared = makePrepared(join(scratch, 'trip'), { seconds: 16, heights: [360, 720] });
    prepared.master([360, 720]);
    makeMP4(join(scratch, 'direct', 'original.mp4'), 16);
    standIn = await startStandIn();
    standIn.media = { trip: join(scratch, 'trip'), direct: join(scratch, 'direct'), broken: join(scratch, 'missing') };
    browser = await launch({ colorScheme: 'dark' });
    page = await browser.context.newPage();
    errors = watchConsole(page);
  });

  after(async () => {
    await browser?.close();
    await standIn?.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('plays through hls.js, seeks, and picks up a higher quality that appears while watching', async () => {
    // The lowest rung is published; the next is still being encoded.
    prepared.master([360]);
    standIn.catalog = {
      title: 'Summer trip',
      videos: [
        entry('trip', 'Beach day.mov', { progress: 61.4, playable: true, status: 'preparing', detail: 'Encoding 720p · H.264 / AAC', duration: 16, qualities: [360] }),
        entry('later', 'Campfire.mov'),
      ],
    };
    // The catalog is held back until the page's own title has been seen.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/catalog', async (route) => {
      await held;
      await route.continue();
    }, { times: 1 });
    await page.goto(standIn.url);
    assert.equal(await page.title(), 'Watch · Wayloft');
    assert.equal(await text(page.locator('#summary')), 'Loading playlist…');
    release();
    await until(async () => (await text(page.locator('#summary'))) === '1 of 2 playable', 'the playable count');
    assert.equal(await page.title(), 'Summer trip · Wayloft');
    assert.equal(await text(page.locator('#title')), 'Summer trip');
    assert.equal(await text(page.locator('#playlist-count')), '2');
    // The first playable video is selected, not started.
    assert.equal(await text(page.locator('#now-title')), 'Beach day.mov');
    assert.equal(await page.evaluate(() => document.getElementById('video').paused), true);
    assert.equal(await text(page.locator('#background-line')), 'Preparing qualities · 61%');
    const first = page.locator('.entry').first();
    assert.equal(await first.getAttribute('aria-current'), 'true');
    assert.equal(await text(first.locator('.entry-line')), 'Encoding 720p · H.264 / AAC · 61% · Play now');
    assert.equal(await first.getByRole('progressbar', { name: 'Preparing Beach day.mov' }).count(), 1);
    assert.equal(await page.locator('.entry').nth(1).isDisabled(), true);
    await until(async () => (await page.locator('#quality option').allTextContents()).join() === 'Auto,360p', 'the one published quality');

    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await until(() => playing(page), 'playback');
    await until(async () => (await text(page.locator('#quality-line'))) === 'Auto · 360p · H.264 / AAC', 'the level line');
    assert.match(await page.evaluate(() => document.getElementById('video').currentSrc), /^blob:/, 'Media Source Extensions feed the element');
    // The label follows the element's play event, a task queued by play() that may run after the
    // checks above have already seen the element playing.
    await until(async () => (await page.getByRole('button', { name: 'Pause', exact: true }).count()) === 1, 'the Pause label');

    // Seeking by the position slider lands there and fetches the segment that holds it.
    await page.locator('#seek').evaluate((s) => {
      s.value = '9';
      s.dispatchEvent(new Event('input', { bubbles: true }));
      s.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await until(async () => (await currentTime(page)) >= 9 && (await playing(page)), 'playback from 9 s');
    await until(() => routes(standIn).includes('media/trip/360/segment-000002.ts'), 'the segment at 8-12 s');

    // The 720 rung is done: the catalog says so and the master names it; hls.js has not seen it.
    prepared.master([360, 720]);
    standIn.catalog.videos[0] = ready('trip', 'Beach day.mov', { subtitles: true });
    const more = page.getByRole('button', { name: 'Load available qualities' });
    await until(() => more.isVisible(), 'the offer of new qualities');
    const before = await currentTime(page);
    await more.click();
    await until(async () => (await page.locator('#quality option').allTextContents()).join() === 'Auto,360p,720p', 'both qualities');
    await until(() => playing(page), 'playback after the reload');
    await settlesAt(page, before);
    assert.equal(await more.isVisible(), false);
    assert.equal(await page.locator('#background-line').isVisible(), false);
    assert.equal(await page.locator('video').getAttribute('poster'), 'media/trip/poster.jpg');

    // Choosing 720p in the settings switches to that level.
    await page.getByRole('button', { name: 'Playback settings' }).click();
    await page.locator('#quality').selectOption({ label: '720p' });
    await until(async () => (await text(page.locator('#quality-line'))) === '720p · H.264 / AAC', 'the manual level line');
    await until(() => routes(standIn).some((r) => /^media\/trip\/720\/segment-\d{6}\.ts$/.test(r)), 'a 720p segment');
    await until(async () => (await page.evaluate(() => document.getElementById('video').videoHeight)) === 720, 'the 720p picture');
    await page.locator('#quality').selectOption({ label: 'Auto' });
    await until(async () => /^Auto · (360|720)p · H\.264 \/ AAC$/.test(await text(page.locator('#quality-line'))), 'automatic again');

    // Captions: a track labelled "Captions" from captions.vtt, its cues five lines up.
    await page.locator('#captions').selectOption({ label: 'On' });
    const cue = await until(() => page.evaluate(() => {
      const track = [...document.getElementById('video').textTracks].find((t) => t.label === 'Captions');
      const c = track && track.mode === 'showing' && track.cues && track.cues[0];
      return c ? { text: c.text, line: c.line, language: track.language } : null;
    }), 'the caption cue');
    assert.deepEqual(cue, { text: 'Hello from the captions', line: -5, language: 'und' });
    assert.deepEqual(pageErrors(errors), []);
  });

  test('a direct video plays its source file at once, then moves to HLS at the same position', async () => {
    standIn.catalog = {
      title: 'Direct',
      videos: [entry('direct', 'Talk.mp4', { progress: 12, playable: true, direct: true, status: 'preparing', detail: 'Encoding 360p · H.264 / AAC', duration: 16 })],
    };
    await page.goto(standIn.url);
    await until(async () => (await text(page.locator('#now-title'))) === 'Talk.mp4', 'the selection');
    assert.equal(await text(page.locator('#quality-line')), 'Original · instant playback');
    await page.locator('#player').focus();
    await page.keyboard.press('k');
    await until(() => playing(page), 'playback of the source file');
    assert.match(await page.evaluate(() => document.getElementById('video').currentSrc), /\/media\/direct\/original\.mp4$/);
    await page.keyboard.press('ArrowRight');
    await until(async () => (await currentTime(page)) >= 10, 'the position after the right arrow');

    // Preparation finishes: the same video becomes adaptive from where the visitor is.
    const folder = join(scratch, 'direct');
    for (const h of ['360', '720']) {
      mkdirSync(join(folder, h), { recursive: true });
      for (const f of ['index.m3u8', 'segment-000000.ts', 'segment-000001.ts', 'segment-000002.ts', 'segment-000003.ts']) copyFileSync(join(scratch, 'trip', h, f), join(folder, h, f));
    }
    for (const f of ['master.m3u8', 'poster.jpg']) copyFileSync(join(scratch, 'trip', f), join(folder, f));
    standIn.catalog.videos[0] = ready('direct', 'Talk.mp4', { direct: true });
    const more = page.getByRole('button', { name: 'Load available qualities' });
    await until(() => more.isVisible(), 'the offer of new qualities');
    const at = await currentTime(page);
    await more.click();
    await until(async () => /^blob:/.test(await page.evaluate(() => document.getElementById('video').currentSrc)) && (await playing(page)), 'adaptive playback');
    await settlesAt(page, at);
    assert.match(await text(page.locator('#quality-line')), /^Auto · \d+p · H\.264 \/ AAC$/);
    assert.deepEqual(pageErrors(errors), []);
  });

  test('the empty player tells what the collection is waiting for', async () => {
    const cases = [
      {
        what: 'every video failed',
        videos: [entry('a', 'One.mp4', { status: 'failed', detail: 'Choose a video with a valid duration of up to 8 hours' }), entry('b', 'Two.mp4', { status: 'failed', detail: 'Encoding failed. Check free disk space and try an SDR video' })],
        title: 'Couldn’t prepare these videos',
        text: 'Ask the sender to check the errors in the playlist.',
        prep: null,
      },
      {
        what: 'one is preparing, the others wait',
        videos: [entry('a', 'One.mp4'), entry('b', 'Two.mp4', { status: 'preparing', detail: 'Reading video tracks', progress: 7.9 })],
        title: 'Preparing playback',
        text: 'Playback opens as soon as the first part is ready.',
        prep: ['Reading video tracks', '7%'],
      },
      {
        what: 'another collection has the encoder',
        videos: [entry('a', 'One.mp4'), entry('b', 'Two.mp4')],
        title: 'Waiting for the encoder',
        text: 'Another video is preparing. This playlist is in the queue.',
        prep: null,
      },
    ];
    for (const c of cases) {
      standIn.catalog = { title: 'Pending', videos: c.videos };
      await page.goto(standIn.url);
      await until(async () => (await text(page.locator('#empty-title'))) === c.title, `"${c.title}" when ${c.what}`);
      assert.equal(await text(page.locator('#empty-text')), c.text, c.what);
      assert.equal(await text(page.locator('#summary')), `0 of ${c.videos.length} playable`, c.what);
      assert.equal(await text(page.locator('#now-title')), 'Nothing playing', c.what);
      assert.equal(await page.locator('#prep').isVisible(), !!c.prep, c.what);
      if (c.prep) {
        assert.deepEqual([await text(page.locator('#prep-label')), await text(page.locator('#prep-percent'))], c.prep, c.what);
        assert.equal(await page.getByRole('progressbar', { name: 'Video preparation' }).getAttribute('value'), '7');
      }
      assert.equal(await page.locator('.entry:disabled').count(), c.videos.length, c.what);
    }

    // While a video is preparing the catalog is asked every second, and a failed answer is told.
    const times = [];
    const asked = (request) => request.url().endsWith('/catalog') && times.push(Date.now());
    page.on('request', asked);
    await until(() => times.length >= 3, 'three catalog polls');
    page.off('request', asked);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    assert.ok(gaps.every((g) => g > 700 && g < 2500), `polled every second while preparing: ${gaps}`);
    await page.route('**/catalog', (route) => route.fulfill({ status: 503, body: 'gone\n' }));
    await until(async () => (await text(page.locator('#alert'))) === 'The sender is unavailable. Reconnecting…', 'the unavailable sender');
    await page.unroute('**/catalog');
    await until(async () => (await text(page.locator('#alert'))) === '', 'the alert to clear once the catalog answers', 8000);
  });

  test('failures end in "Retry playback", which plays the same video again', async () => {
    const cases = [
      {
        what: 'the master playlist cannot be fetched (hls.js reconnects 3 times first)',
        video: ready('trip', 'Beach day.mov'),
        block: '**/media/trip/master.m3u8',
        message: 'Playback interrupted. Check the connection and retry.',
        reconnecting: true,
      },
      {
        what: 'the source file of a direct video is gone',
        video: entry('direct', 'Talk.mp4', { progress: 5, playable: true, direct: true, status: 'preparing', detail: 'Encoding 360p · H.264 / AAC', duration: 16 }),
        block: '**/media/direct/original.mp4',
        message: 'Video unavailable. Keep the sender online and retry.',
        reconnecting: false,
      },
    ];
    for (const c of cases) {
      standIn.catalog = { title: 'Failures', videos: [c.video] };
      let blocked = 0;
      await page.route(c.block, (route) => {
        blocked += 1;
        return route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' });
      });
      const statuses = [];
      await page.exposeFunction(`seen${c.video.id}`, (s) => statuses.push(s)).catch(() => {});
      await page.goto(standIn.url);
      await page.locator('#player-status').evaluate((node, name) => new MutationObserver(() => window[name](node.textContent)).observe(node, { childList: true, characterData: true, subtree: true }), `seen${c.video.id}`);
      await until(async () => (await text(page.locator('#now-title'))) === c.video.name, c.what);
      await page.getByRole('button', { name: 'Play', exact: true }).click();
      const retry = page.getByRole('button', { name: 'Retry playback' });
      await until(() => retry.isVisible(), `the retry button when ${c.what}`, 40000);
      assert.equal(await text(page.locator('#alert')), c.message, c.what);
      assert.equal(await text(page.locator('#player-status')), c.message, c.what);
      if (c.reconnecting) {
        assert.ok(statuses.includes('Connection interrupted · reconnecting…'), `reconnecting shown: ${statuses}`);
        assert.equal(blocked, 4, 'the first load and three reconnections');
      }
      await page.unroute(c.block);
      await retry.click();
      await until(() => playing(page), `playback after the retry when ${c.what}`);
      assert.equal(await retry.isVisible(), false);
      assert.equal(await text(page.locator('#alert')), '');
    }
    errors.splice(0);
  });

  test('offline and back: the catalog is asked at once and a failed video plays again by itself', async () => {
    standIn.catalog = { title: 'Offline', videos: [entry('direct', 'Talk.mp4', { progress: 5, playable: true, direct: true, status: 'preparing', detail: 'Encoding 360p · H.264 / AAC', duration: 16 })] };
    const block = '**/media/direct/original.mp4';
    await page.route(block, (route) => route.fulfill({ status: 409, contentType: 'text/plain', body: 'File changed. Ask the sender to share it again\n' }));
    await page.goto(standIn.url);
    await until(async () => (await text(page.locator('#now-title'))) === 'Talk.mp4', 'the selection');
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await until(() => page.getByRole('button', { name: 'Retry playback' }).isVisible(), 'the failure');
    await page.context().setOffline(true);
    await until(async () => (await text(page.locator('#player-status'))) === 'Offline · playback resumes when connected', 'the offline line');
    await page.unroute(block);
    // A poll fails while offline, so the next one is 4 seconds away: coming back asks at once.
    await page.waitForEvent('requestfailed', { predicate: (r) => r.url().endsWith('/catalog'), timeout: 5000 });
    const asked = page.waitForRequest((r) => r.url().endsWith('/catalog'), { timeout: 1500 });
    await page.context().setOffline(false);
    await asked;
    await until(() => playing(page), 'playback again without a click');
    assert.equal(await page.getByRole('button', { name: 'Retry playback' }).isVisible(), false);
    errors.splice(0);
  });

  test('keys on the focused player and the settings', async () => {
    standIn.catalog = {
      title: 'Keys',
      videos: [
        ready('trip', 'Beach day.mov', { subtitles: true }),
        entry('busy', 'Still preparing.mp4', { status: 'preparing', progress: 30, detail: 'Encoding 480p · H.264 / AAC' }),
        ready('long', 'Three hours.mp4', { duration: 10800, qualities: [360, 480, 720, 1080] }),
        ready('short', 'Short.mp4', { duration: 59, qualities: [360] }),
      ],
    };
    standIn.media.long = join(scratch, 'no-such-folder');
    await page.goto(standIn.url);
    await until(async () => (await text(page.locator('#summary'))) === '3 of 4 playable', 'the catalog');
    const lines = await page.locator('.entry-line').allTextContents();
    assert.deepEqual(lines, ['00:16 · 720p', 'Encoding 480p · H.264 / AAC · 30%', '03:00:00 · 1080p', '00:59 · 360p']);
    // The polls every second (a video is preparing) keep the focus and do not fetch posters again.
    await page.locator('.entry').first().focus();
    const posters = () => routes(standIn).filter((r) => r === 'media/trip/poster.jpg').length;
    const fetched = posters();
    const polls = routes(standIn).filter((r) => r === 'catalog').length;
    await until(() => routes(standIn).filter((r) => r === 'catalog').length >= polls + 2, 'two more polls');
    assert.equal(await page.locator('.entry').first().evaluate((b) => b === document.activeElement), true, 'the focus stays on the entry');
    assert.equal(posters(), fetched, 'no poster fetched again');
    // A poster that cannot be fetched becomes the play icon.
    await until(async () => (await page.locator('.entry').nth(2).locator('img').count()) === 0 && (await page.locator('.entry').nth(2).locator('.entry-icon').count()) === 1, 'the play icon in place of a missing poster');

    const player = page.getByRole('region', { name: 'Video player' });
    await player.focus();
    await page.keyboard.press('Space');
    await until(() => playing(page), 'Space to play');
    await page.keyboard.press('k');
    await until(() => page.evaluate(() => document.getElementById('video').paused), '"k" to pause');
    await until(async () => (await page.locator('#play').getAttribute('aria-label')) === 'Play', 'the button to read "Play"');

    const muteLabel = () => page.locator('#mute').getAttribute('aria-label');
    await page.keyboard.press('m');
    assert.equal(await page.evaluate(() => document.getElementById('video').muted), true);
    await until(async () => (await muteLabel()) === 'Unmute', '"Unmute"');
    await page.keyboard.press('m');
    await until(async () => (await muteLabel()) === 'Mute', '"Mute"');
    // The volume slider at 0 mutes.
    await page.locator('#volume').fill('0');
    assert.equal(await page.evaluate(() => document.getElementById('video').muted), true);
    await page.locator('#volume').fill('0.5');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('video').muted, document.getElementById('video').volume]), [false, 0.5]);

    // Arrows move by 10 seconds, never below 0 or beyond the end.
    await player.focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await until(async () => (await currentTime(page)) === 16 || Math.abs((await currentTime(page)) - 16) < 0.3, 'the end after two right arrows');
    await page.keyboard.press('ArrowLeft');
    await until(async () => Math.abs((await currentTime(page)) - 6) < 0.3, '6 s after a left arrow');
    await page.getByRole('button', { name: 'Back 10 seconds' }).click();
    await until(async () => (await currentTime(page)) === 0, '0 s, not below');
    // Keys typed into the player's own inputs belong to them.
    await page.locator('#seek').focus();
    await page.keyboard.press('k');
    assert.equal(await page.evaluate(() => document.getElementById('video').paused), true);

    // Full screen on the player, and Escape leaves it and closes the settings.
    await player.focus();
    await page.keyboard.press('f');
    await until(async () => (await page.locator('#fullscreen').getAttribute('aria-label')) === 'Exit full screen', 'full screen');
    assert.equal(await page.evaluate(() => document.fullscreenElement === document.getElementById('player') || document.documentElement.classList.contains('filled')), true);
    await page.getByRole('button', { name: 'Playback settings' }).click();
    assert.equal(await page.getByRole('group', { name: 'Playback settings' }).isVisible(), true);
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('#fullscreen').getAttribute('aria-label')) === 'Full screen', 'full screen left');
    assert.equal(await page.locator('#settings').isVisible(), false);

    // Speed, brightness and captions.
    await page.getByRole('button', { name: 'Playback settings' }).click();
    assert.deepEqual(await page.locator('#speed option').allTextContents(), ['0.5×', '0.75×', 'Normal', '1.25×', '1.5×', '2×']);
    await page.locator('#speed').selectOption({ label: '1.5×' });
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 1.5);
    await page.locator('#brightness').fill('120');
    assert.equal(await text(page.locator('#brightness-value')), '120%');
    assert.equal(await page.evaluate(() => document.getElementById('video').style.filter), 'brightness(120%)');
    assert.deepEqual(await page.locator('#captions option').allTextContents(), ['Off', 'On']);
    await page.locator('#captions').selectOption('on');
    assert.equal(await page.evaluate(() => [...document.getElementById('video').textTracks].find((t) => t.label === 'Captions').mode), 'showing');
    await page.locator('#captions').selectOption('off');
    assert.equal(await page.evaluate(() => [...document.getElementById('video').textTracks].find((t) => t.label === 'Captions').mode), 'hidden');

    // Next skips the video still preparing; at the end with "Play next" the next one starts.
    await page.getByRole('button', { name: 'Next video' }).click();
    await until(async () => (await text(page.locator('#now-title'))) === 'Three hours.mp4', 'the next playable video');
    await page.locator('.entry').first().click();
    await until(() => playing(page), 'the first video again');
    await page.evaluate(() => {
      const v = document.getElementById('video');
      v.currentTime = v.duration - 0.5;
    });
    await until(async () => (await text(page.locator('#now-title'))) === 'Three hours.mp4', '"Play next" at the end');
  });

  test('the controls fade during playback, and stay while the settings are open', async () => {
    standIn.catalog = { title: 'Fade', videos: [ready('trip', 'Beach day.mov')] };
    await page.goto(standIn.url);
    await until(async () => (await text(page.locator('#now-title'))) === 'Beach day.mov', 'the selection');
    const box = await page.locator('#player').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 3);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 3);
    await until(() => playing(page), 'a click on the picture to play');
    const idle = () => page.locator('#player').getAttribute('data-idle');
    const started = Date.now();
    await until(async () => (await idle()) === 'true', 'the controls to fade', 8000);
    assert.ok(Date.now() - started >= 2500, 'not before 2.8 seconds');
    assert.equal(await page.locator('#player').evaluate((p) => getComputedStyle(p).cursor), 'none');
    await page.mouse.move(box.x + 20, box.y + 20);
    await until(async () => (await idle()) === 'false', 'the controls back on pointer movement');
    await page.getByRole('button', { name: 'Playback settings' }).click();
    await page.mouse.move(box.x + 30, box.y + 30);
    // More than the fade's delay of playback passes with the settings open.
    const from = await currentTime(page);
    await until(async () => (await currentTime(page)) >= from + 3.3, 'another 3.3 s of playback');
    assert.equal(await idle(), 'false', 'the settings keep the controls');
    await page.keyboard.press('Escape');
  });

  test('fits a phone and a wide screen', async () => {
    standIn.catalog = { title: 'A collection with a rather long title for a phone screen', videos: [ready('trip', 'Beach day.mov'), entry('b', 'A video with a very long name that has to be cut somewhere.mov', { status: 'preparing', progress: 40, detail: 'Encoding 360p · H.264 / AAC' })] };
    for (const [width, height, beside] of [[390, 844, false], [1440, 900, true]]) {
      await page.setViewportSize({ width, height });
      await page.goto(standIn.url);
      await until(async () => (await text(page.locator('#now-title'))) === 'Beach day.mov', `the selection at ${width} px`);
      const layout = await page.evaluate(() => {
        const rect = (el) => el.getBoundingClientRect().toJSON();
        const player = rect(document.getElementById('player'));
        const buttons = [...document.querySelectorAll('#controls .control')].filter((b) => !b.hidden && getComputedStyle(b).display !== 'none').map(rect);
        return { scroll: document.scrollingElement.scrollWidth, player, playlist: rect(document.querySelector('.playlist')), buttons };
      });
      assert.ok(layout.scroll <= width, `no sideways scrolling at ${width} px (${layout.scroll})`);
      for (const b of layout.buttons) {
        assert.ok(b.left >= layout.player.left && b.right <= layout.player.right + 0.5, `a control outside the player at ${width} px`);
        assert.ok(b.width >= 36 && b.height >= 36, `a control too small to touch at ${width} px`);
      }
      const sorted = [...layout.buttons].sort((a, b) => a.left - b.left);
      for (let i = 1; i < sorted.length; i++) assert.ok(sorted[i].left >= sorted[i - 1].right - 0.5, `overlapping controls at ${width} px`);
      if (beside) assert.ok(layout.playlist.left >= layout.player.right, 'the playlist beside the player');
      else assert.ok(layout.playlist.top >= layout.player.bottom, 'the playlist below the player');
      // The settings fit in the player.
      await page.getByRole('button', { name: 'Playback settings' }).click();
      const settings = await page.locator('#settings').evaluate((s) => [s.getBoundingClientRect().toJSON(), s.scrollHeight <= s.clientHeight + 1]);
      assert.ok(settings[0].top >= layout.player.top - 0.5 && settings[0].bottom <= layout.player.bottom + 0.5, `the settings inside the player at ${width} px`);
      assert.ok(settings[1], `every setting visible without scrolling at ${width} px`);
      await page.keyboard.press('Escape');
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  });
});

// The real program: a video collection through the gateway and the fake connector's edge, and the
// dashboard's Video streaming tab. Skipped until the program serves video collections.
const found = realBinary();
describe('video collections with the program', { skip: skip || (found.missing ? `skipped: ${found.missing}` : false) }, () => {
  let backend;
  let browser;
  let page;
  let folder;
  let runtime;
  let serving = false;

  before(async () => {
    runtime = mkdtempSync(join(tmpdir(), 'wayloft-runtime-'));
    // No session bus: the desktop chooser cannot answer and the page's own opens.
    backend = await startWayloft({ env: { DBUS_SESSION_BUS_ADDRESS: '', XDG_RUNTIME_DIR: runtime } });
    serving = (await backend.api('video/create', {})).status !== 404;
    folder = join(dirname(backend.config), 'Videos');
    mkdirSync(folder, { recursive: true });
    browser = await launch({ colorScheme: 'dark' });
    page = await browser.context.newPage();
  });

  after(async () => {
    await browser?.close();
    await backend?.cleanup();
    if (runtime) rmSync(runtime, { recursive: true, force: true });
  });

  test('the dashboard\'s Video tab creates a collection that a visitor plays through the edge', async (t) => {
    if (!serving) return t.skip('skipped: the program does not serve video collections yet');
    // Not directly playable (a .mov), so it goes the HLS way from its lowest rung on.
    makeMP4(join(folder, 'Harbour.mov'), 20);
    await page.goto(backend.url);
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    await page.getByRole('tab', { name: 'Video streaming' }).click();
    await page.getByRole('button', { name: 'Choose videos' }).click();
    const chooser = page.getByRole('dialog', { name: 'Choose videos to stream' });
    await chooser.waitFor();
    await chooser.getByLabel('Folder path').fill(folder);
    await chooser.getByLabel('Folder path').press('Enter');
    await chooser.getByText('Harbour.mov').click();
    await chooser.getByRole('button', { name: 'Select videos' }).click();
    await until(async () => !(await chooser.isVisible()), 'the chooser to close');
    await until(async () => (await text(page.locator('#files-count'))) === '1', 'one chosen video');
    await page.getByRole('textbox', { name: 'Name', exact: true }).fill('Harbour films');
    await page.getByRole('button', { name: 'Create tunnel' }).click();
    await until(async () => (await text(page.locator('#created-text'))) === 'Video collection created. Preparing playback.', 'the creation notice', 20000);
    const tile = page.locator('.tile').filter({ has: page.getByRole('heading', { name: 'Harbour films', exact: true }) });

    const { url: visitorURL } = await connectedShare(backend, 'Harbour films');
    await until(async () => /^1 videos · 0 ready · (Reading video tracks|Encoding \d+p · H\.264 \/ AAC) · \d+%$/.test(await text(tile.locator('.tile-sub'))), 'the preparation in the tile', 30000);
    const visitor = await browser.context.newPage();
    const errors = watchConsole(visitor);
    await visitor.goto(visitorURL);
    await until(async () => (await text(visitor.locator('#now-title'))) === 'Harbour.mov', 'the first rung to become playable', 90000);
    await visitor.getByRole('button', { name: 'Play', exact: true }).click();
    await until(() => playing(visitor), 'playback through the edge', 30000);
    assert.match(await visitor.evaluate(() => document.getElementById('video').currentSrc), /^blob:/);
    await visitor.locator('#player').focus();
    await visitor.keyboard.press('ArrowRight');
    await until(async () => (await currentTime(visitor)) >= 4, 'the seek forward', 30000);
    // A higher quality appears while watching.
    const more = visitor.getByRole('button', { name: 'Load available qualities' });
    await until(() => more.isVisible(), 'new qualities', 180000);
    await more.click();
    await until(async () => (await visitor.locator('#quality option').count()) >= 3, 'two or more qualities besides Auto', 30000);
    await until(async () => /^1 videos · 1 ready$/.test(await text(tile.locator('.tile-sub'))), 'the tile to show the video ready', 180000);
    assert.deepEqual(pageErrors(errors), []);
    await visitor.close();
  });
  test('a directly playable MP4 plays from its source at once, then adaptively from where the visitor is', async (t) => {
    if (!serving) return t.skip('skipped: the program does not serve video collections yet');
    const path = join(folder, 'Direct talk.MP4');
    makeMP4(path, 24);
    const draft = (await backend.api('files/stage', { paths: [path], video: true })).json();
    const created = await backend.api('video/create', { draftID: draft.id, fileIDs: draft.files.map((f) => f.id), name: 'Talks', mode: 'quick', auth: { enabled: false } });
    assert.equal(created.text, '{}');
    const { url } = await connectedShare(backend, 'Talks');
    const visitor = await browser.context.newPage();
    const errors = watchConsole(visitor);
    try {
      await visitor.goto(url);
      await until(async () => (await text(visitor.locator('#now-title'))) === 'Direct talk.MP4', 'the direct video to be playable', 60000);
      const source = await until(async () => {
        const line = await text(visitor.locator('#quality-line'));
        return line === 'Original · instant playback' || line.startsWith('Auto') ? line : null;
      }, 'the source chosen');
      if (source !== 'Original · instant playback') return t.skip('the preparation finished before the page loaded');
      await visitor.locator('#player').focus();
      await visitor.keyboard.press('k');
      await until(() => playing(visitor), 'playback of the source file through the edge', 30000);
      assert.match(await visitor.evaluate(() => document.getElementById('video').currentSrc), /\/media\/[0-9a-f]{32}\/original\.mp4$/);
      await visitor.keyboard.press('ArrowRight');
      await until(async () => (await currentTime(visitor)) >= 10 && (await playing(visitor)), 'the seek in the source file', 30000);
      const more = visitor.getByRole('button', { name: 'Load available qualities' });
      await until(() => more.isVisible(), 'new qualities', 180000);
      const at = await currentTime(visitor);
      await more.click();
      await until(async () => /^blob:/.test(await visitor.evaluate(() => document.getElementById('video').currentSrc)) && (await playing(visitor)), 'adaptive playback', 30000);
      await settlesAt(visitor, at);
      assert.deepEqual(pageErrors(errors), []);
    } finally {
      await visitor.close();
    }
  });
});
