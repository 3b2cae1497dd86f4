// Shared pieces of the browser tests: Debian's Chromium driven by playwright-core (never a
// downloaded browser), with a fresh profile per launch.

import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';

export function chromiumPath() {
  if (process.env.CHROMIUM && existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  if (existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  try {
    return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

// A fresh headless Chromium: options.args are added to the usual flags, and ignoreHTTPSErrors
// (for pages behind a test certificate) is passed on. Playwright's form of it covers what pages
// ask for, not what the browser sends on its own once a page is gone: a `keepalive` fetch sent
// from `pagehide` that needs a new TLS connection would fail the certificate check and be lost.
// The browser's own switch covers both.
export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'wayloft-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...(options.ignoreHTTPSErrors ? ['--ignore-certificate-errors'] : []),
      ...(options.args || [])],
    ignoreHTTPSErrors: options.ignoreHTTPSErrors || false,
    acceptDownloads: true,
    viewport: options.viewport || { width: 1280, height: 900 },
    deviceScaleFactor: options.deviceScaleFactor || 1,
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Records console errors and page errors so a test can assert that there were none.
export function watchConsole(page) {
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(`${msg.text()} (${msg.location().url || 'page'})`);
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  return errors;
}

// Polls `check` until it answers something truthy (returned), or throws after `timeout` ms with
// the last answer or error: tests wait on conditions, never on fixed sleeps.
export async function until(check, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A locator's text, trimmed.
export const text = (locator) => locator.textContent().then((t) => (t || '').trim());
