// File shares in Debian's Chromium against the real `wayloft -headless` with the fake connector:
// the share page as a visitor sees it through the fake edge and the gateway (catalog, search,
// resumable downloads across an interrupted connection, a file changed mid-download), and the
// dashboard's Files tab creating a share through its own chooser and through the desktop portal.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync, appendFileSync, readFileSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { launch, watchConsole, chromiumPath, until as waitUntil, text } from './harness.mjs';
import { realBinary, startWayloft, connectedShare } from './backend.mjs';

const found = realBinary();
const skip = (chromiumPath() ? (found.missing ? `skipped: ${found.missing}` : '') : 'Chromium is not installed (/usr/bin/chromium)') || false;
const MiB = 1024 * 1024;

const until = (check, what, timeout = 20000) => waitUntil(check, what, timeout);

const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');

function bytes(size, seed) {
  const out = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i += 1) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    out[i] = x >> 16;
  }
  return out;
}

// A running quick share of the given files; resolves with the visitor's address of its page.
async function publish(backend, paths, name) {
  const draft = (await backend.api('files/stage', { paths, video: false })).json();
  const created = await backend.api('files/create', { draftID: draft.id, fileIDs: draft.files.map((f) => f.id), name });
  assert.equal(created.text, '{}');
  return { ...(await connectedShare(backend, name)), draft };
}

// Resumable downloads go to the origin-private storage here: the save pickers would wait for a person.
async function withoutSavePickers(context) {
  await context.addInitScript(() => {
    Object.defineProperty(window, 'showSaveFilePicker', { value: undefined });
    Object.defineProperty(window, 'showDirectoryPicker', { value: undefined });
  });
}

describe('share page', { skip }, () => {
  let backend;
  let browser;
  let page;
  let errors;
  let folder;
  let share;
  const big = bytes(9 * MiB + 123, 3);
  const moving = bytes(9 * MiB, 5);

  before(async () => {
    backend = await startWayloft();
    folder = join(dirname(backend.config), 'shared');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'big.bin'), big);
    writeFileSync(join(folder, 'moving.bin'), moving);
    writeFileSync(join(folder, 'notes.txt'), 'short notes\n');
    writeFileSync(join(folder, 'empty.dat'), '');
    share = await publish(backend, ['big.bin', 'moving.bin', 'notes.txt', 'empty.dat'].map((n) => join(folder, n)), 'Holiday pictures');
    browser = await launch();
    await withoutSavePickers(browser.context);
    page = await browser.context.newPage();
    errors = watchConsole(page);
  });

  after(async () => {
    await browser?.close();
    await backend?.cleanup();
  });

  test('the catalog: title, summary, cards, search and sort', async () => {
    await page.goto(share.url);
    await until(async () => (await text(page.locator('#title'))) === 'Holiday pictures', 'the title');
    assert.equal(await page.title(), 'Holiday pictures · Wayloft');
    assert.equal(await text(page.locator('#summary')), '4 files · 18 MB');
    const names = () => page.locator('.card .card-name').allTextContents();
    assert.deepEqual(await names(), ['big.bin', 'empty.dat', 'moving.bin', 'notes.txt']);
    await page.locator('#sort').selectOption('largest');
    assert.deepEqual(await names(), ['big.bin', 'moving.bin', 'notes.txt', 'empty.dat']);
    await page.getByLabel('Find a file').fill('NOTES');
    assert.deepEqual(await names(), ['notes.txt']);
    await page.getByLabel('Find a file').fill('nothing like it');
    assert.equal(await page.getByText('No matching files.').isVisible(), true);
    await page.getByLabel('Find a file').fill('');
    const card = page.locator('.card', { hasText: 'notes.txt' });
    assert.equal(await text(card.locator('.card-meta').first()), 'TXT file · 12 B');
    assert.equal(await card.getByRole('link', { name: 'Browser download' }).getAttribute('href'), `file/${share.draft.files[2].id}`);

    // The selection bar counts and mixes.
    const all = page.locator('#select-all');
    await page.getByLabel('Select notes.txt').check();
    assert.equal(await text(page.locator('#select-count')), '1 selected');
    assert.equal(await all.evaluate((e) => e.indeterminate), true);
    await all.check();
    assert.equal(await text(page.locator('#select-count')), '4 selected');
    await all.uncheck();
    assert.equal(await text(page.locator('#select-count')), 'Select all');
    assert.equal(await page.getByRole('button', { name: 'Download selected' }).isDisabled(), true);
  });

  test('a resumable download survives an interrupted connection', async () => {
    const id = share.draft.files[0].id;
    const pieces = [];
    let interrupted = false;
    await page.route(`**/file/${id}`, async (route) => {
      const range = route.request().headers().range || '';
      pieces.push(range || route.request().method());
      if (range === `bytes=${4 * MiB}-${8 * MiB - 1}` && !interrupted) {
        interrupted = true;
        return route.abort('connectionreset');
      }
      return route.continue();
    });
    const download = page.waitForEvent('download', { timeout: 30000 });
    await page.getByRole('button', { name: 'Download big.bin' }).click();
    const row = page.locator('.job', { hasText: 'big.bin' });
    await until(async () => (await text(row.locator('.job-detail'))).startsWith('Connection interrupted · retrying'), 'the retry state');
    const saved = await download;
    assert.equal(digest(readFileSync(await saved.path())), digest(big));
    assert.equal(saved.suggestedFilename(), 'big.bin');
    await until(async () => (await text(row.locator('.job-detail'))) === 'Ready to save · 9 MB / 9 MB', 'the finished row');
    assert.deepEqual(pieces, [
      `bytes=0-${4 * MiB - 1}`,
      `bytes=${4 * MiB}-${8 * MiB - 1}`,
      `bytes=${4 * MiB}-${8 * MiB - 1}`,
      `bytes=${8 * MiB}-${big.length - 1}`,
      'HEAD',
    ]);
    assert.equal(await row.getByRole('button', { name: 'Pause big.bin' }).isVisible(), false);
    await page.unroute(`**/file/${id}`);
  });

  test('a file changed mid-download ends with the changed message', async () => {
    const id = share.draft.files[1].id;
    let count = 0;
    await page.route(`**/file/${id}`, async (route) => {
      count += 1;
      if (count === 2) appendFileSync(join(folder, 'moving.bin'), 'edited');  // after the first piece
      return route.continue();
    });
    await page.getByRole('button', { name: 'Download moving.bin' }).click();
    const row = page.locator('.job', { hasText: 'moving.bin' });
    await until(async () => (await text(row.locator('.job-detail'))).startsWith('The file changed. Ask the sender to share it again.'), 'the changed message');
    assert.equal(await row.getAttribute('data-state'), 'error');
    await page.unroute(`**/file/${id}`);
  });

  test('an empty file needs only the final check; clear finished empties the list', async () => {
    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download empty.dat' }).click();
    const saved = await download;
    assert.equal(readFileSync(await saved.path()).length, 0);
    await page.getByRole('button', { name: 'Clear finished' }).click();
    await until(async () => !(await page.locator('#downloads').isVisible()), 'the downloads section to hide');
  });

  test('the page logged no errors and broke no content-security rule', () => {
    // The browser's own favicon request falls outside the share and gets 404; the 409 is the changed file.
    const unexpected = errors.filter((e) => !/Failed to load resource.*(409|favicon\.ico)|net::ERR_CONNECTION_RESET|net::ERR_FAILED/.test(e));
    assert.deepEqual(unexpected, []);
  });
});

describe('share page on a phone, dark', { skip }, () => {
  let backend;
  let browser;
  test('narrow layout and dark colours', async () => {
    backend = await startWayloft();
    try {
      const folder = join(dirname(backend.config), 'shared');
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, 'a.txt'), 'a');
      const share = await publish(backend, [join(folder, 'a.txt')], 'Phone');
      browser = await launch({ viewport: { width: 340, height: 700 }, colorScheme: 'dark' });
      const page = await browser.context.newPage();
      await page.goto(share.url);
      await page.locator('.card').waitFor();
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 340, `no sideways scrolling (${width})`);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, 'rgb(21, 19, 17)');
    } finally {
      await browser?.close();
      await backend?.cleanup();
    }
  });
});

function startBus(portalDir) {
  return new Promise((resolve, reject) => {
    const daemon = spawn('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    daemon.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n') && line) {
        const portal = spawn(join(process.env.WAYLOFT_TEST_BINARY_DIR, 'fakes', 'fake_portal'), [], {
          stdio: ['ignore', 'pipe', 'inherit'],
          env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: line, WAYLOFT_FAKE_PORTAL_DIR: portalDir },
        });
        portal.stdout.once('data', () => resolve({
          address: line,
          stop: () => {
            portal.kill('SIGTERM');
            daemon.kill('SIGTERM');
          },
        }));
        portal.on('exit', (code) => reject(new Error(`fake portal ended (${code})`)));
      }
    });
    daemon.on('error', reject);
  });
}

describe('dashboard Files tab', { skip }, () => {
  test('creates a share through the in-page chooser, by keyboard', async () => {
    const runtime = mkdtempSync(join(tmpdir(), 'wayloft-runtime-'));
    // No session bus at all: the desktop chooser cannot answer.
    const backend = await startWayloft({ env: { DBUS_SESSION_BUS_ADDRESS: '', XDG_RUNTIME_DIR: runtime } });
    let browser;
    try {
      const home = dirname(backend.config);
      mkdirSync(join(home, 'Pictures', 'Trip'), { recursive: true });
      writeFileSync(join(home, 'Pictures', 'Trip', 'beach.txt'), 'sand');
      writeFileSync(join(home, 'Pictures', 'Trip', 'hills.txt'), 'grass');
      writeFileSync(join(home, 'Pictures', 'Trip', 'skip.txt'), 'no');
      browser = await launch();
      const page = await browser.context.newPage();
      const errors = watchConsole(page);
      await page.goto(backend.url);
      await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
      await page.getByRole('tab', { name: 'Files' }).click();
      await page.getByRole('button', { name: 'Choose files' }).click();
      const chooser = page.getByRole('dialog', { name: 'Choose files to share' });
      await chooser.waitFor();
      const pathBar = chooser.getByLabel('Folder path');
      await until(async () => (await pathBar.inputValue()) === home, 'the home folder');
      // Type a folder into the path bar, then pick with the keyboard only.
      await pathBar.fill(join(home, 'Pictures'));
      await pathBar.press('Enter');
      await chooser.getByRole('button', { name: 'Open folder Trip' }).waitFor();
      await chooser.getByLabel('Filter this folder').focus();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');  // opens Trip
      await until(async () => (await pathBar.inputValue()) === join(home, 'Pictures', 'Trip'), 'the Trip folder');
      await chooser.getByText('beach.txt').waitFor();
      await chooser.getByLabel('Filter this folder').fill('.txt');
      await chooser.getByLabel('Filter this folder').focus();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Space');  // beach.txt
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Space');  // hills.txt
      assert.equal(await text(chooser.locator('#chooser-count')), '2 selected');
      await chooser.getByRole('button', { name: 'Select files' }).click();
      await until(async () => !(await chooser.isVisible()), 'the chooser to close');
      assert.deepEqual(await page.locator('#files-list .file-name').allTextContents(), ['beach.txt', 'hills.txt']);

      // A path that is not a folder says so in the chooser.
      await page.getByRole('button', { name: 'Choose files' }).click();
      await chooser.waitFor();
      await pathBar.fill(join(home, 'Pictures', 'Trip', 'beach.txt'));
      await pathBar.press('Enter');
      await until(async () => (await text(chooser.locator('#chooser-status'))) === 'This is not a folder', 'the refusal');
      await page.keyboard.press('Escape');
      await until(async () => !(await chooser.isVisible()), 'the chooser to close on Escape');
      assert.deepEqual(await page.locator('#files-list .file-name').allTextContents(), ['beach.txt', 'hills.txt'], 'cancel keeps the selection');

      await page.getByRole('textbox', { name: 'Name' }).fill('Trip');
      await page.getByRole('button', { name: 'Create tunnel' }).click();
      await page.getByText('File share created.').waitFor();
      const state = (await backend.api('state')).json();
      const t = state.tunnels.find((x) => x.name === 'Trip');
      assert.ok(t, 'the share exists');
      assert.deepEqual(t.share.files.map((f) => f.name), ['beach.txt', 'hills.txt']);
      assert.deepEqual(errors.filter((e) => !/400|Bad Request/.test(e)), []);
    } finally {
      await browser?.close();
      await backend.cleanup();
      rmSync(runtime, { recursive: true, force: true });
    }
  });

  test('creates a share through the desktop portal', { skip: existsSync('/usr/bin/dbus-daemon') ? false : 'no dbus-daemon' }, async () => {
    const portalDir = mkdtempSync(join(tmpdir(), 'wayloft-portal-'));
    const bus = await startBus(portalDir);
    const backend = await startWayloft({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    let browser;
    try {
      const home = dirname(backend.config);
      writeFileSync(join(home, 'from portal.txt'), 'chosen on the desktop');
      writeFileSync(join(portalDir, 'answer'), `ok\nfile://${encodeURI(join(home, 'from portal.txt'))}\n`);
      browser = await launch();
      const page = await browser.context.newPage();
      await page.goto(backend.url);
      await page.getByRole('button', { name: 'Add tunnel', exact: true }).click();
      await page.getByRole('tab', { name: 'Files' }).click();
      await page.getByRole('button', { name: 'Choose files' }).click();
      await until(async () => (await page.locator('#files-list .file-name').allTextContents()).join() === 'from portal.txt', 'the portal\'s file');
      assert.match(readFileSync(join(portalDir, 'calls'), 'utf8'), /^Choose files to share\t/);
      await page.getByRole('button', { name: 'Create tunnel' }).click();
      await page.getByText('File share created.').waitFor();
      const state = (await backend.api('state')).json();
      assert.equal(state.tunnels[0].share.title, 'Shared files');
      assert.equal(state.tunnels[0].share.files[0].name, 'from portal.txt');
    } finally {
      await browser?.close();
      await backend.cleanup();
      bus.stop();
      rmSync(portalDir, { recursive: true, force: true });
    }
  });
});
