// Session page tests in Debian's Chromium: the host on the room's loopback address (the host URL
// of /api/screen/open) and guests on the public invitation, through a TLS front that plays
// Cloudflare's edge for the browser, the fake connector's edge and the gateway, as visitors reach
// a session. CTest runs this file with WAYLOFT_BINARY and WAYLOFT_TEST_BINARY_DIR set.
//
// For work on the page alone, WAYLOFT_BROWSER_BACKEND=mock runs the same tests against the
// stand-in room of session-mock.mjs behind the same front.

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { chromiumPath, launch, watchConsole, until, text } from './harness.mjs';
import { connectedSession, realBinary, startWayloft } from './backend.mjs';
import { startSessionMock } from './session-mock.mjs';
import { PUBLIC_DOMAIN, startFront } from './front.mjs';

const forceMock = process.env.WAYLOFT_BROWSER_BACKEND === 'mock';
const noBrowser = chromiumPath() ? '' : 'Chromium is not installed (/usr/bin/chromium)';
const found = realBinary();
const skip = noBrowser || (!forceMock && found.missing ? `skipped: ${found.missing}` : '');

async function hasText(locator, expected, what, timeout) {
  let seen;
  try {
    await until(async () => (seen = await text(locator)) === expected, `${what} to read "${expected}"`, timeout);
  } catch (err) {
    throw new Error(`${err.message}; it reads "${seen}"`);
  }
}

// Runs `act`, accepts the confirmation it opens and returns the confirmation's text.
async function confirming(page, act) {
  let message = null;
  // The confirmation blocks the page until it is answered, so it is answered from the event.
  const answer = (dialog) => {
    message = dialog.message();
    dialog.accept().catch(() => {});
  };
  page.once('dialog', answer);
  try {
    await act();
  } finally {
    page.off('dialog', answer);
  }
  return message;
}

function launchBrowser(frontPort) {
  return launch({ args: [`--host-resolver-rules=MAP *.${PUBLIC_DOMAIN}:443 127.0.0.1:${frontPort}`], ignoreHTTPSErrors: true });
}

// One running session: the real program with a quick screen session (guests reach it through the
// fake connector's edge and the gateway), or the stand-in room.
async function openProgramSession() {
  const backend = await startWayloft();
  let front;
  try {
    const tunnel = await connectedSession(backend, { name: 'Design review' });
    const opened = await backend.api(`screen/open?id=${encodeURIComponent(tunnel.id)}`, {});
    assert.equal(opened.status, 200, `screen/open: ${opened.text}`);
    const record = () => backend.connectorRecords().find((r) => r.url && tunnel.url.startsWith(r.url.replace(/\/$/, '')));
    await until(record, 'the fake connector record');
    front = await startFront(() => ({ port: record().edgePort }));
    return {
      kind: 'program',
      hostURL: opened.json().url,
      guestURL: tunnel.url,
      front,
      tunnelStatus: async () => ((await backend.api('state')).json().tunnels || []).find((x) => x.id === tunnel.id)?.status,
      close: async () => {
        await front.close();
        await backend.cleanup();
      },
    };
  } catch (err) {
    await front?.close();
    await backend.cleanup();
    throw err;
  }
}

async function openMockSession() {
  const mock = await startSessionMock({ title: 'Design review', quality: '720', timers: { approvedMs: 8000, tickMs: 500 } });
  const guestURL = `https://amber-river-cedar-delta.${PUBLIC_DOMAIN}${mock.prefix}`;
  mock.setInvitation(guestURL);
  const front = await startFront(() => ({ port: Number(mock.address.split(':')[1]) }), { rewriteHost: true });
  return {
    kind: 'stand-in room',
    hostURL: mock.hostURL,
    guestURL,
    front,
    tunnelStatus: async () => (mock.room.closed ? 'Stopped' : 'Connected'),
    close: async () => {
      await front.close();
      await mock.close();
    },
  };
}

const openSession = () => (forceMock ? openMockSession() : openProgramSession());

const row = (page, name) => page.locator('#people .person').filter({ has: page.locator('.person-name', { hasText: name }) });
const inSession = (page) => page.locator('#session').waitFor();
// After the end, a guest's polls fail: refused by the closed room, or unanswered once the tunnel is
// gone (the page then retries for a minute before it gives up).
const noticedEnd = async (page) => (await text(page.locator('#lobby-message'))) === 'Your session has ended.' || (await text(page.locator('#connection-text'))) === 'Connection interrupted · retrying…';
const storedToken = (page) => page.evaluate(() => sessionStorage.getItem('wayloft-session:' + location.pathname));

// One session and one browser for a group of tests, with the steps they share. `host` is the
// host's page once a test has opened it.
function sessionFixture() {
  const f = { session: null, browser: null, host: null, consoleErrors: [] };
  before(async () => {
    f.session = await openSession();
    f.browser = await launchBrowser(f.session.front.port);
    await f.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(f.session.hostURL).origin });
  });
  after(async () => {
    await f.browser?.close();
    await f.session?.close();
  });
  f.newPage = async () => {
    const page = await f.browser.context.newPage();
    f.consoleErrors.push(watchConsole(page));
    return page;
  };
  f.openHost = async () => {
    f.host = await f.newPage();
    await f.host.goto(f.session.hostURL);
    await inSession(f.host);
    return f.host;
  };
  f.join = async (name) => {
    const page = await f.newPage();
    await page.goto(f.session.guestURL);
    await page.getByLabel('Your name').fill(name);
    await page.getByRole('button', { name: 'Request to join' }).click();
    await page.getByText('Waiting for the host to approve your request…').waitFor();
    return page;
  };
  f.dialog = () => f.host.getByRole('dialog', { name: 'Request to join' });
  f.admit = async (page, name) => {
    await f.dialog().waitFor();
    await hasText(f.host.locator('#approval-text'), `${name} would like to join.`, 'the approval dialog');
    await f.host.getByRole('button', { name: 'Admit', exact: true }).click();
    await inSession(page);
  };
  return f;
}

describe('session page', { skip: skip || false }, () => {
  const f = sessionFixture();

  test('the host URL: token kept for the tab, taken out of the address bar, kept over a reload', async (t) => {
    t.diagnostic(`against the ${f.session.kind}`);
    await f.openHost();
    const bare = f.session.hostURL.slice(0, f.session.hostURL.indexOf('#'));
    assert.equal(f.host.url(), bare);
    assert.equal(await storedToken(f.host), f.session.hostURL.slice(f.session.hostURL.indexOf('#') + 1));
    await until(async () => (await f.host.title()) === 'Design review · Wayloft', 'the document title');
    // A reload from script, as the page's own reload keys do it; a reload from the browser's button
    // cannot be told from closing the tab and leaves.
    await f.host.evaluate(() => location.reload());
    await f.host.waitForLoadState();
    await inSession(f.host);
    await hasText(row(f.host, 'Host (you)').locator('.person-line'), 'Host', 'the host row');
    await f.host.getByRole('button', { name: 'End session for everyone' }).waitFor();
    assert.equal(await f.host.getByRole('button', { name: 'Copy invitation link' }).isEnabled(), true);
    await f.host.getByRole('button', { name: 'Copy invitation link' }).click();
    await f.host.getByText('Invitation link copied.').waitFor();
    assert.equal(await f.host.evaluate(() => navigator.clipboard.readText()), f.session.guestURL);
  });

  let ada;
  test('a guest asks to join, waits, and the host admits from the dialog by keyboard', async () => {
    ada = await f.join('Ada');
    await hasText(ada.locator('#connection-text'), 'Waiting for approval', 'the guest status');
    assert.equal(await ada.locator('#join-form').isVisible(), false);
    await f.dialog().waitFor();
    await hasText(f.host.locator('#approval-text'), 'Ada would like to join.', 'the approval dialog');
    assert.equal(await f.host.evaluate(() => document.activeElement.id), 'approval-admit');
    await f.host.keyboard.press('Enter');
    await inSession(ada);
    await hasText(ada.locator('#people-count'), '2', 'the guest people count');
    await hasText(row(ada, 'Ada (you)').locator('.person-line'), 'Microphone locked', 'the guest line');
    assert.equal(await f.dialog().isVisible(), false);
    // A guest sees no moderation.
    assert.equal(await ada.locator('.person-actions').count(), 0);
    assert.equal(await ada.getByRole('button', { name: 'Lock session' }).count(), 0);
  });

  test('declined: the guest is told and its token is gone', async () => {
    const mallory = await f.join('Mallory');
    await f.dialog().waitFor();
    await hasText(f.host.locator('#approval-text'), 'Mallory would like to join.', 'the approval dialog');
    await f.dialog().getByRole('button', { name: 'Decline' }).click();
    await hasText(mallory.locator('#lobby-message'), 'The host declined your request or removed you.', 'the declined text');
    assert.equal(await storedToken(mallory), null);
    await hasText(mallory.locator('#connection-text'), 'Session ended', 'the declined status');
    assert.equal(await row(f.host, 'Mallory').count(), 0);
    await mallory.close();
  });

  let grace;
  test('"Review in People" and the cancel key dismiss the dialog; People admits, moderates and hands over', async () => {
    grace = await f.join('Grace');
    await f.dialog().waitFor();
    await f.dialog().getByRole('button', { name: 'Review in People' }).click();
    await until(async () => !(await f.dialog().isVisible()), 'the dialog to close');
    assert.equal(await f.host.getByRole('tab', { name: /People/ }).getAttribute('aria-selected'), 'true');
    await hasText(row(f.host, 'Grace').locator('.person-line'), 'Waiting for approval', 'the pending row');
    // Host first, then pending members, then the rest by name.
    assert.deepEqual(await f.host.locator('#people .person-name').allTextContents(), ['Host (you)', 'Grace', 'Ada']);

    const linus = await f.join('Linus');
    await f.dialog().waitFor();
    await hasText(f.host.locator('#approval-text'), 'Linus would like to join.', 'the second request');
    await f.host.keyboard.press('Escape');
    await until(async () => !(await f.dialog().isVisible()), 'the dialog to close on Escape');
    await f.host.getByRole('button', { name: 'Decline Linus' }).click();
    await hasText(linus.locator('#lobby-message'), 'The host declined your request or removed you.', 'Linus declined');
    await linus.close();

    await f.host.getByRole('button', { name: 'Admit Grace' }).click();
    await inSession(grace);
    assert.equal(await f.dialog().isVisible(), false);

    // The microphone right, toggled from the row by keyboard: the rebuilt row keeps the focus.
    await f.host.getByRole('button', { name: 'Allow microphone for Grace' }).focus();
    await f.host.keyboard.press('Enter');
    await hasText(row(f.host, 'Grace').locator('.person-line'), 'Microphone allowed', 'the allowed line');
    await until(async () => (await f.host.evaluate(() => document.activeElement.getAttribute('aria-label'))) === 'Mute Grace', 'the focus to stay in the row');
    await hasText(grace.locator('#mic-text'), 'Microphone off', 'the guest microphone status');
    await f.host.getByRole('button', { name: 'Mute Grace' }).click();
    await hasText(grace.locator('#mic-text'), 'Microphone muted by host', 'the muted status');

    // Handing over the presentation moves the presenter's controls to the guest.
    await f.host.getByRole('button', { name: 'Let Grace present' }).click();
    await hasText(grace.locator('#placeholder-title'), 'Ready when you are', 'the new presenter stage');
    await until(() => grace.getByRole('button', { name: 'Share screen or window' }).isVisible(), 'the share button for the presenter');
    await hasText(f.host.locator('#placeholder-title'), 'Waiting for the presenter', 'the host stage');
    assert.equal(await f.host.getByRole('button', { name: 'Share screen or window' }).isVisible(), false);
    await f.host.getByRole('button', { name: 'Let Host present' }).click();
    await hasText(grace.locator('#placeholder-title'), 'Waiting for the presenter', 'the guest stage after');
  });

  test('chat: Enter sends, links open apart, a second message within half a second is refused', async () => {
    await ada.getByRole('tab', { name: /Chat/ }).click();
    const field = ada.getByPlaceholder('Message everyone');
    await field.fill('Slides: https://example.com/deck?page=2 and more');
    await field.press('Shift+Enter');
    await field.pressSequentially('second line');
    await field.press('Enter');
    await until(async () => (await field.inputValue()) === '', 'the field to clear');

    const last = f.host.locator('#messages .message').last();
    await until(async () => (await f.host.locator('#chat-unread').isVisible()), 'the unread mark on the host');
    await f.host.getByRole('tab', { name: /Chat/ }).click();
    assert.equal(await f.host.locator('#chat-unread').isVisible(), false);
    await hasText(last.locator('.message-name'), 'Ada', 'the sender');
    assert.equal(await last.locator('.message-text').textContent(), 'Slides: https://example.com/deck?page=2 and more\nsecond line');
    const link = last.getByRole('link');
    assert.equal(await link.getAttribute('href'), 'https://example.com/deck?page=2');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('rel'), /noreferrer/);
    assert.match(await text(last.locator('.message-time')), /^\d{1,2}:\d{2}/);

    // Two messages sent back to back: the room takes the first and refuses the second, which
    // stays in the field for another try.
    await field.fill('one');
    await field.press('Enter');
    await field.fill('two');
    await field.press('Enter');
    await hasText(ada.locator('#error-text'), 'Please slow down', 'the throttling error');
    await until(async () => (await field.inputValue()) === 'two', 'the refused text to stay');
    await until(async () => (await text(f.host.locator('#messages .message-text').last())) === 'one', 'the accepted message');
    assert.equal(await f.host.locator('#messages .message-text', { hasText: 'two' }).count(), 0);

    // The host's message, and a blank one that is never sent.
    await f.host.getByPlaceholder('Message everyone').fill('Welcome, everyone');
    await f.host.getByRole('button', { name: 'Send message' }).click();
    await until(async () => (await text(ada.locator('#messages .message.from-host .message-text').last())) === 'Welcome, everyone', 'the host message');
    assert.equal(await text(ada.locator('#messages .message.from-host .message-name').last()), 'Host');
  });

  test('files both ways, and a file over 20 MB refused before any upload', async () => {
    const content = Buffer.alloc(1572864, 7);
    content.write('agenda', 0);
    await ada.locator('#file-input').setInputFiles({ name: 'agenda (draft).pdf', mimeType: 'application/pdf', buffer: content });
    const button = f.host.getByRole('button', { name: 'agenda (draft).pdf · 1.5 MB' });
    await button.waitFor();
    const [download] = await Promise.all([f.host.waitForEvent('download'), button.click()]);
    assert.equal(download.suggestedFilename(), 'agenda (draft).pdf');
    assert.deepEqual(readFileSync(await download.path()), content);
    await hasText(ada.locator('#upload-status'), 'Up to 20 MB per file', 'the upload status');

    const notes = Buffer.from('host notes\n');
    await f.host.locator('#file-input').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: notes });
    const theirs = ada.getByRole('button', { name: 'notes.txt · 0.0 MB' });
    await theirs.waitFor();
    const [got] = await Promise.all([ada.waitForEvent('download'), theirs.click()]);
    assert.equal(got.suggestedFilename(), 'notes.txt');
    assert.deepEqual(readFileSync(await got.path()), notes);

    const uploads = [];
    ada.on('request', (r) => r.url().endsWith('/upload') && uploads.push(r));
    await ada.locator('#file-input').setInputFiles({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(20 * 1024 * 1024 + 1) });
    await hasText(ada.locator('#error-text'), 'Choose a file of 20 MB or smaller.', 'the local refusal');
    assert.equal(uploads.length, 0);
  });

  test('hands: raised, counted, shown to the host with a banner, lowered by the host', async () => {
    await ada.getByRole('button', { name: 'Raise hand' }).click();
    await ada.getByRole('button', { name: 'Lower hand' }).waitFor();
    await hasText(f.host.locator('#hand-banner-text'), 'Ada raised a hand', 'the banner');
    await hasText(f.host.locator('#hands-count'), '1 raised', 'the tab count');
    await hasText(row(f.host, 'Ada').locator('.person-line'), 'Hand raised', 'the row line');
    await grace.getByRole('button', { name: 'Raise hand' }).click();
    await hasText(f.host.locator('#hand-banner-text'), '2 people raised their hands', 'the banner for two');
    // Raised hands come right after the host in the list.
    assert.deepEqual(await f.host.locator('#people .person-name').allTextContents(), ['Host (you)', 'Ada', 'Grace']);
    assert.equal(await f.host.getByRole('button', { name: 'Raise hand' }).count(), 0);

    await f.host.getByRole('button', { name: 'Review raised hands' }).click();
    assert.equal(await f.host.getByRole('tab', { name: /People/ }).getAttribute('aria-selected'), 'true');
    await f.host.getByRole('button', { name: 'Lower hand for Ada' }).click();
    await hasText(f.host.locator('#hand-banner-text'), 'Grace raised a hand', 'the banner after lowering');
    await ada.getByRole('button', { name: 'Raise hand' }).waitFor();
    await grace.getByRole('button', { name: 'Lower hand' }).click();
    await until(async () => !(await f.host.locator('#hand-banner').isVisible()), 'the banner to go');
  });

  test('lock: a locked session refuses new guests until it is unlocked', async () => {
    await f.host.getByRole('button', { name: 'Lock session' }).click();
    await f.host.getByRole('button', { name: 'Unlock session' }).waitFor();
    const late = await f.newPage();
    await late.goto(f.session.guestURL);
    await late.getByLabel('Your name').fill('Late Larry');
    await late.getByRole('button', { name: 'Request to join' }).click();
    await hasText(late.locator('#error-text'), 'The host has locked this session', 'the locked refusal');
    assert.equal(await late.locator('#join-form').isVisible(), true);
    await f.host.getByRole('button', { name: 'Unlock session' }).click();
    await f.host.getByRole('button', { name: 'Lock session' }).waitFor();
    await late.getByRole('button', { name: 'Request to join' }).click();
    await late.getByText('Waiting for the host to approve your request…').waitFor();
    await f.dialog().waitFor();
    await f.dialog().getByRole('button', { name: 'Decline' }).click();
    await late.close();
  });

  test('remove after the confirmation; a guest that leaves goes from the list', async () => {
    const asked = await confirming(f.host, () => f.host.getByRole('button', { name: 'Remove Grace' }).click());
    await hasText(grace.locator('#lobby-message'), 'The host declined your request or removed you.', 'Grace removed');
    assert.equal(asked, 'Remove Grace from this session?');
    await until(async () => (await row(f.host, 'Grace').count()) === 0, 'Grace to leave the list');
    assert.equal(await storedToken(grace), null);
    await grace.close();

    const kim = await f.join('Kim');
    await f.admit(kim, 'Kim');
    await kim.getByRole('button', { name: 'Leave session' }).click();
    await hasText(kim.locator('#lobby-message'), 'You left the session.', 'the guest to leave');
    await until(async () => (await row(f.host, 'Kim').count()) === 0, 'Kim to leave the list');
  });

  test('closing a guest tab leaves the session', async () => {
    const sam = await f.join('Sam');
    await f.admit(sam, 'Sam');
    await hasText(f.host.locator('#people-count'), '3', 'the count with Sam');
    await sam.close({ runBeforeUnload: true });
    await until(async () => (await row(f.host, 'Sam').count()) === 0, 'Sam to leave on closing the tab', 10000);
    await hasText(f.host.locator('#people-count'), '2', 'the count after');
  });

  test('a guest that stops polling expires and is told the session ended', async () => {
    const nap = await f.join('Nap');
    await f.admit(nap, 'Nap');
    // The guest's page goes quiet (a laptop asleep): its requests stop reaching the room.
    await nap.route('**/state', (route) => route.abort());
    await until(async () => (await row(f.host, 'Nap').count()) === 0, 'the silent guest to expire', 45000);
    await nap.unroute('**/state');
    await hasText(nap.locator('#lobby-message'), 'Your session has ended.', 'the expired guest to be told', 10000);
  });

  test('the host ends the session for everyone after the confirmation', async () => {
    const asked = await confirming(f.host, () => f.host.getByRole('button', { name: 'End session for everyone' }).click());
    await hasText(f.host.locator('#lobby-message'), 'Session ended.', 'the host page');
    assert.equal(asked, 'End this session for everyone?');
    assert.equal(await storedToken(f.host), null);
    await until(async () => (await f.session.tunnelStatus()) === 'Stopped', 'the tunnel to stop', 20000);
    await until(() => noticedEnd(ada), 'the guest to notice', 10000);
  });

  test('the pages logged no errors apart from refused requests', () => {
    const refused = /Failed to load resource: the server responded with a status of (4\d\d|502)|net::ERR_/;
    assert.deepEqual(f.consoleErrors.flat().filter((e) => !refused.test(e)), []);
  });
});

describe('session page: the host closes its tab', { skip: skip || false }, () => {
  const f = sessionFixture();

  test('closing the host\'s tab ends the session for the guests and stops the tunnel', async () => {
    await f.openHost();
    const guest = await f.join('Ada');
    await f.admit(guest, 'Ada');
    await f.host.close({ runBeforeUnload: true });
    await until(async () => (await f.session.tunnelStatus()) === 'Stopped', 'the tunnel to stop', 20000);
    await until(() => noticedEnd(guest), 'the guest to notice', 10000);
  });
});
