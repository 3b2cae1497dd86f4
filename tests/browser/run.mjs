// Dashboard tests in Debian's Chromium against the real `wayloft -headless` with the fake connector.
// CTest runs this file with WAYLOFT_BINARY and WAYLOFT_TEST_BINARY_DIR set; without them (or without
// a built fake connector) the tests that need the program are skipped with the reason.
//
// The two performance measurements use the stand-in server in mock-api.mjs: eight real tunnels with
// 150 samples and 200 log lines each take five minutes of real traffic to build up.
//
// For work on the page before the program has a route, WAYLOFT_BROWSER_BACKEND=mock runs the
// functional tests against the stand-in too.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { launch, watchConsole, chromiumPath, until, text } from './harness.mjs';
import { realBinary, startWayloft, startOrigin, visit, callAPI, startFake, fakeBuilt } from './backend.mjs';
import { startMock } from './mock-api.mjs';

const useMock = process.env.WAYLOFT_BROWSER_BACKEND === 'mock';
const found = realBinary();
const noBrowser = chromiumPath() ? '' : 'Chromium is not installed (/usr/bin/chromium)';
const skipReal = noBrowser || (useMock ? '' : found.missing ? `skipped: ${found.missing}` : '');


async function startBackend() {
  if (!useMock) return startWayloft();
  const mock = await startMock({ scenario: 'empty' });
  return {
    url: mock.url,
    base: mock.base,
    token: mock.token,
    config: '',
    api: (path, body) => callAPI(mock.base, mock.token, path, body),
    connectorRecords: () => [],
    stop: () => mock.close(),
    cleanup: () => mock.close(),
  };
}

// Whether the program under test answers a route yet; used to skip tests of backends not landed.
async function hasRoute(backend, path, body) {
  const res = await backend.api(path, body);
  return res.status !== 404;
}

function tileOf(page, name) {
  return page.locator('.tile').filter({ has: page.getByRole('heading', { name, exact: true }) });
}

async function waitLive(page) {
  await until(async () => (await text(page.locator('#connection-text'))) === 'Live updates', '"Live updates"');
}

async function pillOf(tile) {
  return text(tile.locator('.tile-pill'));
}

// Every tunnel gets an origin of its own: the program refuses a second tunnel to the same one.
const origins = [];
async function createViaAPI(backend, name) {
  const origin = await startOrigin();
  origins.push(origin);
  const res = await backend.api('start', { target: origin.url, name, mode: 'quick', auth: { enabled: false } });
  assert.equal(res.status, 200, `start ${name}: ${res.text}`);
  assert.equal(res.text, '{}');
}

describe('dashboard with the program', { skip: skipReal || false }, () => {
  let backend;
  let browser;
  let page;
  let consoleErrors;
  let origin;

  before(async () => {
    backend = await startBackend();
    origin = await startOrigin();
    browser = await launch();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.base });
    page = await browser.context.newPage();
    consoleErrors = watchConsole(page);
  });

  after(async () => {
    await browser?.close();
    await origin?.close();
    await backend?.cleanup();
    await Promise.all(origins.splice(0).map((o) => o.close()));
  });

  test('loads with the token from the fragment and takes it out of the address bar', async () => {
    await page.goto(backend.url);
    await waitLive(page);
    assert.equal(page.url(), `${backend.base}/`);
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal(await page.title(), 'Wayloft');
    await page.getByRole('heading', { name: 'Your first connection starts here.' }).waitFor();
    await page.getByRole('button', { name: 'Add your first tunnel' }).waitFor();
    assert.equal(await page.locator('#overview').isVisible(), false);
    // The platform's words come from the program.
    assert.equal(await text(page.locator('.empty-label').first()), 'This computer');

    // The picture moves only while at least a tenth of it can be seen.
    const paused = () => page.locator('#empty').evaluate((e) => e.classList.contains('paused'));
    await until(async () => !(await paused()), 'the animation to run');
    await page.setViewportSize({ width: 1280, height: 200 });
    await until(paused, 'the animation to pause out of view');
    await page.setViewportSize({ width: 1280, height: 900 });
    await until(async () => !(await paused()), 'the animation to resume');
  });

  test('the new-connection tabs follow the arrow, Home and End keys, and the drawer gives focus back', async () => {
    const opener = page.getByRole('button', { name: 'Add tunnel', exact: true });
    await opener.click();
    const dialog = page.getByRole('dialog', { name: 'New connection' });
    await dialog.waitFor();
    const kindTitle = page.locator('#create-kind-title');
    await page.getByRole('tab', { name: 'Application' }).focus();
    const selected = () => text(page.locator('#kind-tabs [aria-selected="true"]'));
    const steps = [
      ['ArrowRight', 'Files', 'Files'],
      ['ArrowRight', 'Screen', 'Screen & audio'],
      ['Home', 'Application', 'Application'],
      ['ArrowLeft', 'Video streaming', 'Video streaming'],
      ['ArrowRight', 'Application', 'Application'],
      ['End', 'Video streaming', 'Video streaming'],
    ];
    for (const [key, tab, title] of steps) {
      await page.keyboard.press(key);
      assert.equal(await selected(), tab, `after ${key}`);
      assert.equal(await text(kindTitle), title);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'tab');
    }
    await page.keyboard.press('Home');
    await page.keyboard.press('Escape');
    await until(async () => !(await dialog.isVisible()), 'the drawer to close');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-button');

    // A click on the backdrop (press and release outside the panel) closes it too.
    await opener.click();
    await dialog.waitFor();
    await page.mouse.click(20, 400);
    await until(async () => !(await dialog.isVisible()), 'the drawer to close from the backdrop');
  });

  test('a file share without chosen files is refused before anything is sent', async () => {
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    await page.getByRole('tab', { name: 'Files' }).click();
    await page.getByRole('button', { name: 'Create tunnel' }).click();
    assert.equal(await text(page.locator('#create-error')), 'Choose at least one file.');
    await page.getByRole('tab', { name: 'Application' }).click();
    await page.getByRole('button', { name: 'Close' }).first().click();
  });

  test('the Video tab shows the encoder state the server reports', async () => {
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    const tools = page.waitForResponse((r) => r.url().endsWith('/api/video/tools'));
    await page.getByRole('tab', { name: 'Video streaming' }).click();
    const answer = await (await tools).json();
    const expected = answer.error || (answer.installed ? '' : answer.installing ? 'Installing encoder…' : 'Encoder required');
    await until(async () => (await text(page.locator('#encoder-status'))) === expected, `the encoder line "${expected}"`);
    assert.equal(await page.getByRole('button', { name: 'Install video encoder' }).isVisible(), !answer.installed);
    assert.equal(await text(page.locator('#files-heading')), 'Selected videos');
    await page.getByRole('button', { name: 'Choose videos' }).waitFor();
    await page.getByRole('tab', { name: 'Application' }).click();
    await page.keyboard.press('Escape');
  });

  test('choosing files shows the picker\'s answer', async (t) => {
    if (!(await hasRoute(backend, 'files/pick', {}))) return t.skip('skipped: the program has no file picker route yet');
    const expected = await backend.api('files/pick', {});
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    await page.getByRole('tab', { name: 'Files' }).click();
    await page.getByRole('button', { name: 'Choose files' }).click();
    let message = expected.status === 200 ? '' : expected.text.trim();
    if (message === 'No desktop file chooser is available') {
      // No desktop chooser: the page's own opens instead, and cancelling it leaves nothing chosen.
      const chooser = page.getByRole('dialog', { name: 'Choose files to share' });
      await chooser.waitFor();
      await chooser.getByRole('button', { name: 'Cancel' }).click();
      message = '';
    }
    await until(async () => (await text(page.locator('#files-status'))) === message && (await text(page.locator('#files-choose-text'))) === 'Choose files', `the picker line "${message}"`);
    await page.getByRole('tab', { name: 'Application' }).click();
    await page.keyboard.press('Escape');
  });

  test('a screen session from the drawer, its presenter controls opening the host page in the browser', async (t) => {
    if (!(await hasRoute(backend, 'screen/create', { quality: 'bogus' }))) return t.skip('skipped: the program has no screen sessions yet');
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    await page.getByRole('tab', { name: 'Screen' }).click();
    assert.equal(await text(page.locator('#create-kind-title')), 'Screen & audio');
    assert.equal(await text(page.locator('#create-hint-text')), 'Approval required');
    await page.getByRole('radio', { name: '720p · 15 fps' }).check();
    await page.getByRole('textbox', { name: 'Name', exact: true }).fill('Standup');
    await page.getByRole('button', { name: 'Create tunnel' }).click();
    await until(async () => (await text(page.locator('#created-text'))) === 'Session created. Open the presenter controls from its tile.', 'the session notice', 20000);
    const tile = tileOf(page, 'Standup');
    await until(async () => (await text(tile.locator('.tile-sub'))).startsWith('Screen & audio · 720p'), 'the session subtitle');
    await until(() => tile.getByRole('button', { name: 'Open presenter controls' }).isEnabled(), 'the presenter button');
    // The program has no window: the native presenter is refused, and the host page on the room's
    // own loopback address opens in a new tab instead, the host token in its fragment.
    const opened = page.context().waitForEvent('page');
    await tile.getByRole('button', { name: 'Open presenter controls' }).click();
    const hostPage = await opened;
    assert.match(hostPage.url(), /^http:\/\/127\.0\.0\.1:\d+\/r\/[0-9a-f]{64}\/#[0-9a-f]{64}$/);
    await hostPage.close();
    await tile.getByRole('button', { name: 'Remove' }).click();
    await until(async () => (await tile.count()) === 0, 'the session tile to go', 20000);
    // The drawer keeps the last tab; the tests after this one start on the Application tab.
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    await page.getByRole('tab', { name: 'Application' }).click();
    await page.keyboard.press('Escape');
  });

  test('creates an application tunnel from the drawer and shows it live with its URL and traffic', async () => {
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'New connection' });
    await dialog.waitFor();
    const create = page.getByRole('button', { name: 'Create tunnel' });
    await until(() => create.isEnabled(), 'the create button (connector installed)');
    await page.getByRole('textbox', { name: 'Name', exact: true }).fill('Storefront');
    await page.getByLabel('Local URL').fill(origin.url);
    await create.click();
    await until(async () => (await text(page.locator('#created-text'))) === 'Tunnel created.', 'the creation notice');
    assert.equal(await dialog.isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-button');

    const tile = tileOf(page, 'Storefront');
    await tile.waitFor();
    assert.equal(await text(tile.locator('.tile-sub')), origin.url);
    await until(async () => (await pillOf(tile)) === 'Live', 'the tile to be Live', 20000);
    const url = await until(async () => tile.locator('.tile-url').getAttribute('href'), 'the public URL');
    assert.match(url, /^https:\/\/[a-z0-9-]+\./);
    assert.equal(await tile.getAttribute('data-state'), 'live');
    await page.locator('#overview').waitFor();
    assert.equal(await text(page.locator('#ov-live')), '1');
    assert.equal(await page.locator('#capacity .segment.on').count(), 1);

    // Visitors through the fake edge reach the origin and show up in the tile.
    if (!useMock) {
      const record = await until(() => backend.connectorRecords().find((r) => r.url === url), 'the connector record');
      for (let i = 0; i < 5; i++) assert.equal(await visit(record.edgePort, `/page-${i}`), 200);
      await until(async () => (await text(tile.locator('.tile-visitors'))) === '1 visitor', '"1 visitor"', 20000);
    }
    await tile.getByRole('button', { name: 'Expand tunnel' }).click();
    await tile.getByRole('button', { name: 'Collapse tunnel' }).waitFor();
    assert.equal(await text(tile.locator('.tile-public-link')), url);
    const chart = tile.getByRole('img', { name: /^Tunnel traffic: / });
    await until(async () => /^Tunnel traffic: latest [\d.,]+ requests per second$/.test(await chart.getAttribute('aria-label')), 'the tile chart to show a rate', 20000);
    assert.equal(await text(tile.locator('.tile-caption')), 'Requests / second · 5 minutes');
    assert.match(await page.locator('#overview-chart').getAttribute('aria-label'), /^Aggregate traffic: latest [\d.,]+ requests per second$/);
    const pixels = await chart.evaluate((c) => [c.width, c.height, window.devicePixelRatio]);
    assert.deepEqual(pixels.slice(1), [110 * pixels[2], pixels[2]]);
    assert.ok(pixels[0] >= 360, `chart drawn ${pixels[0]} px wide`);

    await tile.getByRole('tab', { name: 'Live logs' }).click();
    await until(async () => (await text(tile.locator('.logs'))).includes('Registered tunnel connection'), 'the connector lines in the logs');
  });

  test('a refused creation brings its message into view and focuses it, at 390 and 1440 px; the drawer reopens at its top', async () => {
    const expected = (await backend.api('start', { target: 'nowhere', name: 'Broken' })).text.trim();
    assert.ok(expected.length > 0);
    for (const width of [390, 1440]) {
      await page.setViewportSize({ width, height: 700 });
      await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'New connection' });
      await dialog.waitFor();
      await page.getByLabel('Local URL').fill('nowhere');
      await page.getByRole('button', { name: 'Create tunnel' }).click();
      await until(async () => (await text(page.locator('#create-error'))) === expected, `the refusal at ${width} px`);
      await until(() => page.evaluate(() => document.activeElement.id === 'create-error'), `the focus on the message at ${width} px`);
      // The drawer may still be sliding in on a busy machine: wait for the box to settle in view.
      await until(() => page.evaluate(() => {
        const box = document.getElementById('create-error').getBoundingClientRect();
        const body = document.querySelector('#create-drawer .drawer-body').getBoundingClientRect();
        // Scrolling into view aligns edges on fractional pixels: allow a pixel of rounding.
        return box.height > 0 && box.top >= body.top - 1 && box.bottom <= body.bottom + 1 && box.bottom <= innerHeight + 1;
      }), `the message in view at ${width} px`);
      const scrolled = await page.locator('#create-drawer .drawer-body').evaluate((b) => b.scrollTop);
      await page.keyboard.press('Escape');
      await until(async () => !(await dialog.isVisible()), 'the drawer to close');
      await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
      await dialog.waitFor();
      assert.equal(await page.locator('#create-drawer .drawer-body').evaluate((b) => b.scrollTop), 0, `reopened at the top at ${width} px (was ${scrolled})`);
      await page.keyboard.press('Escape');
      await until(async () => !(await dialog.isVisible()), 'the drawer to close');
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test('choosing a detected app fills the form and keeps the focus on the app', async () => {
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    const port = new URL(origin.url).port;
    const app = page.locator('.app-item').filter({ hasText: `localhost:${port}` });
    await until(async () => (await app.count()) === 1, `the origin on port ${port} among the detected apps`);
    await app.click();
    const found = (await backend.api('discover')).json().find((a) => String(a.port) === port);
    assert.equal(await page.getByLabel('Local URL').inputValue(), found.url);
    assert.equal(await app.getAttribute('aria-pressed'), 'true');
    assert.equal(await app.evaluate((b) => b === document.activeElement), true);
    await page.keyboard.press('Escape');
  });

  test('the authentication form: enable with an error first, then disable from the switch', async () => {
    const tile = tileOf(page, 'Storefront');
    const off = tile.getByRole('switch', { name: 'Authentication off · click to configure' });
    assert.equal(await off.getAttribute('aria-checked'), 'false');
    await off.click();
    assert.equal(await tile.getByRole('tab', { name: 'Authentication' }).getAttribute('aria-selected'), 'true');
    const box = tile.getByRole('checkbox', { name: 'Require a password' });
    assert.equal(await box.isChecked(), true);
    assert.equal(await text(tile.locator('.auth-status')), 'Save to enable password protection.');
    const username = tile.getByLabel('Username', { exact: true });
    assert.equal(await username.evaluate((el) => el === document.activeElement), true);
    assert.equal(await tile.getByLabel('Password', { exact: true }).getAttribute('placeholder'), 'At least 8 characters');

    // A poll does not overwrite what the user is typing.
    await username.fill('alice');
    await page.waitForResponse((r) => r.url().endsWith('/api/state'));
    await page.waitForResponse((r) => r.url().endsWith('/api/state'));
    assert.equal(await username.inputValue(), 'alice');
    assert.equal(await box.isChecked(), true);

    await tile.getByLabel('Password', { exact: true }).fill('short');
    await tile.getByRole('button', { name: 'Save authentication' }).click();
    await until(async () => (await text(tile.locator('.auth-status'))) === 'Use a password of at least 8 characters', 'the server refusal');
    await until(() => tile.locator('.auth-save').evaluate((b) => b === document.activeElement), 'the focus back on the save button');

    await tile.getByLabel('Password', { exact: true }).fill('correct horse');
    await tile.getByRole('button', { name: 'Show password' }).click();
    assert.equal(await tile.getByLabel('Password', { exact: true }).getAttribute('type'), 'text');
    await tile.getByRole('button', { name: 'Hide password' }).click();
    await tile.getByRole('button', { name: 'Save authentication' }).click();
    await until(async () => (await text(tile.locator('.auth-status'))) === 'Password protection enabled.', '"Password protection enabled."');
    const on = tile.getByRole('switch', { name: 'Authentication enabled · click to disable' });
    await until(async () => (await on.count()) === 1 && (await on.getAttribute('aria-checked')) === 'true', 'the switch to turn on');
    assert.equal(await tile.getByLabel('Password', { exact: true }).inputValue(), '');
    await until(async () => (await tile.getByLabel('Password', { exact: true }).getAttribute('placeholder')) === 'Keep current password', 'the stored-password placeholder');

    if (!useMock) {
      const url = await tile.locator('.tile-url').getAttribute('href');
      const record = backend.connectorRecords().find((r) => r.url === url);
      assert.equal(await visit(record.edgePort, '/private'), 401);
      const basic = 'Basic ' + Buffer.from('alice:correct horse').toString('base64');
      assert.equal(await visit(record.edgePort, '/private', { Authorization: basic }), 200);
    }

    await on.click();
    await until(async () => (await off.count()) === 1, 'the switch to turn off');
    assert.equal(await text(tile.locator('.auth-status')), 'Public access enabled.');
    assert.equal(await off.evaluate((b) => b === document.activeElement), true);
    await until(async () => !(await box.isChecked()), 'the form to follow the tunnel again');
    assert.equal(await username.inputValue(), 'alice');
    const state = (await backend.api('state')).json();
    const auth = state.tunnels.find((t) => t.name === 'Storefront').auth;
    assert.deepEqual(auth, { enabled: false, username: 'alice', hasPassword: true });
  });

  test('copy link puts the public URL on the clipboard and says "Copied" for a moment', async () => {
    const tile = tileOf(page, 'Storefront');
    const url = await tile.locator('.tile-url').getAttribute('href');
    await tile.getByRole('button', { name: 'Copy link' }).click();
    await until(async () => (await text(tile.locator('.tile-copy-text'))) === 'Copied', '"Copied"');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
    await until(async () => (await text(tile.locator('.tile-copy-text'))) === 'Copy link', 'the label to return', 4000);
  });

  test('stop, then start again', async () => {
    const tile = tileOf(page, 'Storefront');
    await tile.getByRole('button', { name: 'Stop tunnel' }).click();
    await until(async () => (await pillOf(tile)) === 'Stopped', 'Stopped', 15000);
    assert.equal(await tile.getByRole('button', { name: 'Stop tunnel' }).count(), 0);
    // The focus moves from the Stop button, gone, to the Start button in its place.
    await until(() => tile.locator('.tile-start').evaluate((b) => b === document.activeElement), 'the focus on Start');
    assert.equal(await tile.locator('.tile-remove').getAttribute('title'), 'Remove tunnel');
    assert.equal(await page.getByRole('button', { name: 'Stop all tunnels' }).isVisible(), false);
    await tile.getByRole('button', { name: 'Start tunnel' }).click();
    await until(async () => (await pillOf(tile)) === 'Live', 'Live again', 20000);
    await until(() => tile.locator('.tile-stop').evaluate((b) => b === document.activeElement), 'the focus on Stop');
    assert.equal(await tile.locator('.tile-remove').getAttribute('title'), 'Stop and remove tunnel');
  });

  test('new tiles go on top, and remove stops a running tunnel first', async () => {
    await createViaAPI(backend, 'Second app');
    const tile = tileOf(page, 'Second app');
    await until(async () => (await pillOf(tile)) === 'Live', 'the second tunnel Live', 20000);
    assert.equal(await text(page.locator('.tile-name').first()), 'Second app');
    // Each tile's buttons are told apart by the tunnel's name.
    for (const name of ['Second app', 'Storefront']) {
      for (const label of ['Copy link', 'Stop tunnel', 'Stop and remove tunnel', 'Authentication off · click to configure']) {
        assert.equal(await page.getByRole(label.startsWith('Auth') ? 'switch' : 'button', { name: `${label}: ${name}`, exact: true }).count(), 1, `${label}: ${name}`);
      }
    }
    await tile.getByRole('button', { name: 'Remove' }).click();
    await until(async () => (await tile.count()) === 0, 'the tile to go', 20000);
    const state = (await backend.api('state')).json();
    assert.deepEqual(state.tunnels.map((t) => t.name), ['Storefront']);
  });

  test('stop all stops every running tunnel', async () => {
    await createViaAPI(backend, 'Docs');
    await until(async () => (await pillOf(tileOf(page, 'Docs'))) === 'Live', 'Docs Live', 20000);
    const stopAll = page.getByRole('button', { name: 'Stop all tunnels' });
    await until(() => stopAll.isVisible(), 'the stop-all button');
    assert.equal(await page.locator('#health-arc').evaluate((c) => getComputedStyle(c).visibility), 'visible');
    await stopAll.click();
    for (const name of ['Docs', 'Storefront']) await until(async () => (await pillOf(tileOf(page, name))) === 'Stopped', `${name} Stopped`, 15000);
    await until(async () => !(await stopAll.isVisible()), 'the stop-all button to hide');
    assert.equal(await text(page.locator('#ov-live')), '0');
    assert.equal(await text(page.locator('#health-value')), '—');
    // A round line cap would paint a dot for an arc of length 0.
    assert.equal(await page.locator('#health-arc').evaluate((c) => getComputedStyle(c).visibility), 'hidden');
    assert.equal(await page.locator('#health-ring').getAttribute('aria-label'), 'Tunnel health: no tunnel live, connecting or failed');
  });

  test('the theme is applied at once, saved, and applied again on the next load', async (t) => {
    if (!(await hasRoute(backend, 'preferences'))) return t.skip('skipped: the program has no preferences route yet');
    const settings = page.getByRole('button', { name: 'Settings', exact: true });
    await settings.click();
    await page.getByRole('dialog', { name: 'Settings' }).waitFor();
    const drawer = await text(page.locator('#settings-drawer'));
    for (const line of ['Configurations saved in the keyring.', 'Profiles, selected file paths and account tokens stay in the Secret Service keyring. Appearance is saved on this computer.', 'Free · Linux · x86-64 & ARM64']) {
      assert.ok(drawer.includes(line), line);
    }
    assert.ok(!/Keychain|macOS|Mac\b/.test(drawer), drawer);
    await page.getByRole('radio', { name: 'Dark' }).check();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(17, 23, 32)');
    await until(async () => (await backend.api('preferences')).json().theme === 'dark', 'the saved theme');
    if (backend.config) {
      const file = join(backend.config, 'Wayloft', 'preferences.json');
      assert.ok(existsSync(file));
      assert.equal(JSON.parse(readFileSync(file, 'utf8')).theme, 'dark');
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-button');

    await page.goto(backend.url);
    await waitLive(page);
    await until(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark', 'the theme after the reload');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(17, 23, 32)');
    assert.equal(await page.locator('input[name="theme"][value="dark"]').isChecked(), true);

    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('radio', { name: 'System' }).check();
    await until(async () => (await backend.api('preferences')).json().theme === 'system', 'the theme back to system');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(244, 246, 248)');
    await page.keyboard.press('Escape');
  });

  test('the page logged no errors', () => {
    // Chromium logs the refusals the tests provoke on purpose: the short password, the file picker,
    // the presenter controls of a program without a window, and the creation of a bad local URL.
    const expected = /^Failed to load resource: the server responded with a status of 400 \(Bad Request\) \(.*\/api\/(start|auth\?id=[0-9a-f]+|files\/pick|screen\/open\?id=[0-9a-f]+&native=1)\)$/;
    assert.deepEqual(consoleErrors.filter((e) => !expected.test(e)), []);
  });
});

describe('dashboard without its token or its server', { skip: skipReal || false }, () => {
  let backend;
  let browser;

  before(async () => {
    backend = await startBackend();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await backend?.cleanup();
    await Promise.all(origins.splice(0).map((o) => o.close()));
  });

  test('a reload without the fragment leaves every call refused and shows "Reconnecting…"', async () => {
    const page = await browser.context.newPage();
    await page.goto(backend.url);
    await waitLive(page);
    const refused = page.waitForResponse((r) => r.url().endsWith('/api/state') && r.status() === 403);
    await page.reload();
    assert.equal((await refused).status(), 403);
    await until(async () => (await text(page.locator('#connection-text'))) === 'Reconnecting…', '"Reconnecting…"');
    assert.equal(await page.locator('#connection').getAttribute('data-state'), 'unknown');
    // Instead of an empty page that only tries again: how to get back in.
    const help = page.getByRole('alert').filter({ hasText: 'access token' });
    await help.waitFor();
    assert.equal(await text(help), 'This page has no access token: a reload takes it out of the address. Open the dashboard address that Wayloft printed when it started, or the one in the file named by WAYLOFT_SESSION_FILE.');
    await page.close();
  });

  test('"Reconnecting…" and greyed tiles when the server goes away', async () => {
    const page = await browser.context.newPage();
    await page.goto(backend.url);
    await waitLive(page);
    await createViaAPI(backend, 'Orphan');
    const tile = tileOf(page, 'Orphan');
    await tile.waitFor();
    await backend.stop();
    await until(async () => (await text(page.locator('#connection-text'))) === 'Reconnecting…', '"Reconnecting…"');
    await until(async () => (await tile.getAttribute('class')).includes('stale'), 'the tile to be greyed');
    assert.match(await page.locator('#overview').getAttribute('class'), /\bstale\b/, 'the overview is greyed too');
    assert.equal(await page.locator('#access-notice').isVisible(), false, 'a server that is gone is no refused token');
    assert.equal(await tile.count(), 1, 'a failed poll keeps the tiles');
    await page.close();
  });
});

const haveKeyring = ['dbus-run-session', 'gnome-keyring-daemon', 'gdbus'].every((tool) => process.env.PATH.split(':').some((dir) => existsSync(join(dir, tool))));
const skipCloud = skipReal || (useMock ? 'skipped: needs the program'
  : !fakeBuilt('fake_cloudflare_api') || !fakeBuilt('fake_web_service') ? 'skipped: the fake Cloudflare API or status service is not built'
    : !haveKeyring ? 'skipped: saved tunnels need dbus-run-session and gnome-keyring-daemon (scripts/install-deps)' : '');

describe('Cloudflare status, account and domain tunnels', { skip: skipCloud || false }, () => {
  const accountID = '0123456789abcdef0123456789abcdef';
  const zoneID = 'fedcba9876543210fedcba9876543210';
  let cf;
  let status;
  let backend;
  let browser;
  let page;
  let consoleErrors;
  let origin;
  let scratch;

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'wayloft-cloud-'));
    const routes = join(scratch, 'routes.json');
    writeFileSync(routes, JSON.stringify({ routes: { '/api/v2/status.json': { status: 200, json: { status: { indicator: 'minor', description: 'Partially Degraded Service' } } } } }));
    status = await startFake('fake_web_service', [routes]);
    const connectorDir = join(scratch, 'connector');
    mkdirSync(connectorDir);
    cf = await startFake('fake_cloudflare_api', ['--connector-dir', connectorDir]);
    await cf.admin('/__admin/account', { id: accountID, name: 'Northwind Studio', token: 'scoped-token-for-tests' });
    await cf.admin('/__admin/zone', { id: zoneID, name: 'example.test', status: 'active', accountId: accountID });
    backend = await startWayloft({
      keyring: true,
      connectorDir,
      env: {
        WAYLOFT_STATUS_URL: `${status.base}/api/v2/status.json`,
        WAYLOFT_CLOUDFLARE_API_BASE: `${cf.base}/client/v4`,
        WAYLOFT_STATUS_PAGE_URL: `${status.base}/page`,
        WAYLOFT_TOKEN_PAGE_URL: `${cf.base}/tokens`,
      },
    });
    origin = await startOrigin();
    browser = await launch();
    page = await browser.context.newPage();
    consoleErrors = watchConsole(page);
    await page.goto(backend.url);
    await waitLive(page);
  });

  after(async () => {
    await browser?.close();
    await backend?.cleanup();
    await origin?.close();
    await cf?.stop();
    await status?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('the header shows Cloudflare\'s status with its level and when it was checked', async () => {
    const link = page.locator('#cf-status');
    await until(async () => (await text(link)) === 'Cloudflare Degraded', '"Cloudflare Degraded"');
    assert.equal(await link.getAttribute('data-level'), 'warning');
    assert.equal(await link.getAttribute('href'), `${status.base}/page`, 'the status page is a setting');
    assert.equal(await page.getByRole('link', { name: 'Create an API token', includeHidden: true }).getAttribute('href'), `${cf.base}/tokens`);
    assert.match(await link.getAttribute('title'), /^Global Cloudflare status: Partially Degraded Service\nChecked \S/);
  });

  test('linking the account: the refusal, then success, and the header marks it', async () => {
    const opener = page.getByRole('button', { name: 'Cloudflare account', exact: true });
    await opener.click();
    const dialog = page.getByRole('dialog', { name: 'Cloudflare account' });
    await dialog.waitFor();
    assert.equal(await text(page.locator('#account-badge')), 'Not linked');
    const refusal = (await backend.api('account/link', { accountID, token: 'not-the-token' })).text.trim();
    assert.ok(refusal.length > 0);
    await dialog.getByLabel('Account ID').fill(accountID);
    await dialog.getByLabel('API token').fill('not-the-token');
    await dialog.getByRole('button', { name: 'Link Cloudflare account' }).click();
    await until(async () => (await text(page.locator('#account-status'))) === refusal, 'the refusal');
    await until(() => page.evaluate(() => document.activeElement.id === 'account-link'), 'the focus back on the link button');
    await dialog.getByLabel('API token').fill('scoped-token-for-tests');
    await dialog.getByRole('button', { name: 'Link Cloudflare account' }).click();
    await until(async () => (await text(page.locator('#account-status'))) === 'Account linked. Your token is saved in the keyring.', 'the linked message');
    assert.equal(await dialog.getByLabel('API token').inputValue(), '');
    assert.equal(await dialog.getByLabel('API token').evaluate((i) => i.matches(':user-invalid')), false, 'the emptied field is not marked wrong');
    assert.equal(await dialog.getByLabel('Account ID').inputValue(), accountID);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'account-link');
    await until(async () => (await text(page.locator('#account-badge'))) === 'Linked', 'the Linked badge');
    assert.equal(await text(page.locator('#account-name')), 'Northwind Studio');
    assert.equal(await text(page.locator('#account-id')), accountID);
    assert.match(await opener.getAttribute('class'), /\blinked\b/);
    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'account-button');
  });

  test('a custom-domain tunnel from the drawer, removed after its confirmation', async () => {
    await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
    await page.getByRole('textbox', { name: 'Name', exact: true }).fill('Shop');
    await page.getByLabel('Local URL').fill(origin.url);
    await page.getByRole('radio', { name: 'Custom domain' }).check();
    const zone = page.getByLabel('Domain', { exact: true });
    await until(async () => (await zone.locator('option').allTextContents()).join() === 'example.test', 'the zone list');
    await page.getByLabel('Subdomain').fill('Shop');
    assert.equal(await text(page.locator('#hostname-preview')), 'shop.example.test');
    await page.getByRole('button', { name: 'Create tunnel' }).click();
    await until(async () => (await text(page.locator('#created-text'))) === 'Tunnel created.', 'the creation notice', 30000);
    const tile = tileOf(page, 'Shop');
    await tile.waitFor();
    assert.equal(await text(tile.locator('.tile-sub')), `${origin.url} · Custom domain`);
    await until(async () => (await pillOf(tile)) === 'Live', 'the domain tunnel Live', 20000);
    assert.equal(await tile.locator('.tile-url').getAttribute('href'), 'https://shop.example.test');

    const question = 'Remove shop.example.test? This deletes its Cloudflare tunnel and the DNS record created by Wayloft.';
    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      d.dismiss();
    });
    await tile.getByRole('button', { name: 'Remove' }).click();
    await until(() => asked.length === 1, 'the confirmation');
    assert.equal(asked[0], question);
    await page.waitForResponse((r) => r.url().endsWith('/api/state'));
    assert.equal(await pillOf(tile), 'Live', 'declining changes nothing');

    page.once('dialog', (d) => {
      asked.push(d.message());
      d.accept();
    });
    await tile.getByRole('button', { name: 'Remove' }).click();
    await until(async () => (await tile.count()) === 0, 'the tile to go', 30000);
    const cloud = await cf.admin('/__admin/state');
    assert.deepEqual(cloud.records.filter((r) => r.name === 'shop.example.test'), []);
  });

  test('disconnecting the account', async () => {
    await page.getByRole('button', { name: 'Cloudflare account', exact: true }).click();
    await page.getByRole('button', { name: 'Disconnect Cloudflare account' }).click();
    await until(async () => (await text(page.locator('#account-status'))) === 'Account disconnected.', '"Account disconnected."');
    await until(async () => (await text(page.locator('#account-badge'))) === 'Not linked', 'the Not linked badge');
    assert.equal(await page.getByRole('button', { name: 'Disconnect Cloudflare account' }).isVisible(), false);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#mode-domain').isDisabled(), true);
  });

  test('the page logged no errors apart from the refused link', () => {
    const expected = /^Failed to load resource: the server responded with a status of 400 \(Bad Request\) \(.*\/api\/account\/link\)$/;
    assert.deepEqual(consoleErrors.filter((e) => !expected.test(e)), []);
  });
});

describe('performance', { skip: noBrowser || false }, () => {
  // First render: navigation start to the first frame on screen that shows the state (the page
  // marks it). A bare page (one heading, no script) loaded the same way gives the floor of this
  // browser on this machine. The check uses the fastest of the loads, the usual estimate of what
  // a page itself costs: a busy machine only ever adds time.
  test('first render of the state', async (t) => {
    const figures = {};
    const bare = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>bare</title><h1>Hello</h1>');
    });
    await new Promise((resolve) => bare.listen(0, '127.0.0.1', resolve));
    const targets = [
      ['bare page', { url: `http://127.0.0.1:${bare.address().port}/`, close: () => new Promise((r) => bare.close(r)) }, 'bare'],
      ['stand-in server, 7 tunnels', await startMock({ scenario: 'demo' }), 'page'],
    ];
    if (!found.missing && !useMock) targets.push(['wayloft, no tunnels', await startWayloft(), 'page']);
    const browser = await launch();
    try {
      for (const [label, server, kind] of targets) {
        const times = [];
        for (let i = 0; i < 9; i++) {
          const page = await browser.context.newPage();
          if (kind === 'bare') await page.addInitScript(() => addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => setTimeout(() => performance.mark('wayloft-first-render'), 0))));
          await page.goto(server.url);
          // One evaluation that waits for the mark: polling for it would run script in the page on
          // every frame and slow down the very thing measured.
          times.push(await page.evaluate(() => new Promise((resolve, reject) => {
            setTimeout(() => reject(new Error('the page marked no first render within 20 s')), 20000);
            new PerformanceObserver((list, observer) => {
              const mark = list.getEntriesByName('wayloft-first-render')[0];
              if (mark) {
                observer.disconnect();
                resolve(mark.startTime);
              }
            }).observe({ type: 'mark', buffered: true });
          })));
          await page.close();
        }
        const warm = times.slice(1).sort((a, b) => a - b);
        figures[label] = { cold: times[0], min: warm[0], median: warm[Math.floor(warm.length / 2)], max: warm[warm.length - 1] };
        t.diagnostic(`${label}: first render ${times[0].toFixed(1)} ms in a new browser, then min ${warm[0].toFixed(1)} ms, median ${figures[label].median.toFixed(1)} ms, max ${figures[label].max.toFixed(1)} ms`);
      }
    } finally {
      await browser.close();
      for (const [, server] of targets) await (server.cleanup ? server.cleanup() : server.close());
    }
    // The figures are the report; the check only catches a page that has become grossly slower
    // (CTest runs this beside every other test, so tight bounds would measure the neighbours).
    // The allowance is 250 ms over the bare page where that takes 40 ms, as on a calm machine, and
    // grows with it: a host whose other tenants take half its time slows every page threefold.
    const floor = figures['bare page'].min;
    const allowance = 250 * Math.max(1, floor / 40);
    for (const [label, f] of Object.entries(figures)) {
      if (label === 'bare page') continue;
      assert.ok(f.min - floor < allowance, `${label}: fastest first render ${f.min.toFixed(1)} ms, ${(f.min - floor).toFixed(1)} ms above a bare page (allowed: ${allowance.toFixed(0)} ms)`);
    }
  });

  test('a poll with 8 tunnels of 150 samples and 200 log lines stays within a frame', async (t) => {
    const mock = await startMock({ scenario: 'perf' });
    const browser = await launch();
    try {
      const page = await browser.context.newPage();
      await page.goto(mock.url);
      await page.waitForFunction(() => document.querySelectorAll('.tile').length === 8);
      // Worst case: every tile open, half of them drawing charts and half showing the logs.
      const tiles = page.locator('.tile');
      for (let i = 0; i < 8; i++) {
        await tiles.nth(i).locator('.tile-expand').click();
        if (i % 2) await tiles.nth(i).getByRole('tab', { name: 'Live logs' }).click();
      }
      await page.evaluate(() => {
        performance.clearMeasures('wayloft-state');
        window.__longFrames = [];
        new PerformanceObserver((list) => window.__longFrames.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'long-animation-frame', buffered: false });
      });
      await page.waitForFunction(() => performance.getEntriesByName('wayloft-state').length >= 8, null, { timeout: 30000 });
      const { polls, longFrames, heavy } = await page.evaluate(() => ({
        polls: performance.getEntriesByName('wayloft-state').map((e) => e.duration),
        longFrames: window.__longFrames,
        heavy: document.querySelectorAll('.tile').length,
      }));
      const sorted = [...polls].sort((a, b) => a - b);
      const mean = polls.reduce((a, b) => a + b, 0) / polls.length;
      t.diagnostic(`${heavy} tiles expanded: script time per poll over ${polls.length} polls: mean ${mean.toFixed(2)} ms, median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms; long animation frames (> 50 ms): ${longFrames.length}`);
      // A poll fits in a frame (16.7 ms at 60 Hz) with room to spare; on a machine busy with other
      // tests the slowest one may be preempted, but never by a long task of its own.
      assert.ok(sorted[Math.floor(sorted.length / 2)] < 16, `median poll took ${sorted[Math.floor(sorted.length / 2)].toFixed(2)} ms`);
      assert.ok(sorted[sorted.length - 1] < 50, `slowest poll took ${sorted[sorted.length - 1].toFixed(2)} ms`);

      // The log views follow the sliding window of lines exactly, line for line.
      const answer = await page.waitForResponse((r) => r.url().endsWith('/api/state'));
      const state = await answer.json();
      await page.waitForFunction((n) => performance.getEntriesByName('wayloft-state').length > n, polls.length);
      const shown = await page.evaluate(() => [...document.querySelectorAll('.tile')]
        .filter((tile) => !tile.querySelector('[data-panel="logs"]').hidden)
        .map((tile) => [tile.querySelector('.tile-name').textContent, [...tile.querySelectorAll('.log-line')].map((l) => l.textContent)]));
      assert.equal(shown.length, 4);
      for (const [name, lines] of shown) {
        const tunnel = state.tunnels.find((x) => x.name === name);
        assert.equal(lines.length, 200, name);
        assert.deepEqual(lines, tunnel.logs, name);
      }
    } finally {
      await browser.close();
      await mock.close();
    }
  });
});
