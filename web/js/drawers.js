// Drawers: modal dialogs that give focus back to the control that opened them; and the account and
// settings drawers (the new-connection drawer has modules of its own, create*.js).

import { $, setText, setHidden, setDisabled, regainFocus, showError } from './dom.js';
import { page, poll } from './page.js';
import { api, word } from './api.js';
import { redrawCharts } from './overview.js';

const openers = new WeakMap();

export function openDrawer(dialog, opener) {
  if (dialog.open) return;
  openers.set(dialog, opener || document.activeElement);
  dialog.showModal();
  // Each opening starts at the top, not where the last one was left (a closed dialog has no layout
  // box, so this has to come after showModal).
  const body = dialog.querySelector('.drawer-body');
  if (body) body.scrollTop = 0;
}

export function setupDrawer(dialog, onClose) {
  dialog.querySelector('.drawer-close').addEventListener('click', () => dialog.close());
  // A press and a release both on the backdrop close it; a drag that starts inside the panel
  // (selecting text, say) and ends outside does not.
  let downOutside = false;
  const outside = (e) => {
    const r = dialog.getBoundingClientRect();
    return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
  };
  dialog.addEventListener('pointerdown', (e) => {
    downOutside = e.button === 0 && e.target === dialog && outside(e);
  });
  dialog.addEventListener('pointerup', (e) => {
    const close = downOutside && e.button === 0 && e.target === dialog && outside(e);
    downOutside = false;
    if (close) dialog.close();
  });
  dialog.addEventListener('close', () => {
    if (onClose) onClose();
    const opener = openers.get(dialog);
    openers.delete(dialog);
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    // The empty state's button is gone once the first tunnel exists; its place is the header's.
    if (opener && document.activeElement !== opener) $('add-button').focus();
  });
}

// ---------------------------------------------------------------------------------------------
// Account drawer: linking a Cloudflare account with a scoped API token.

export function renderAccount() {
  const account = page.account;
  const linked = !!account;
  const badge = $('account-badge');
  setText(badge, linked ? 'Linked' : 'Not linked');
  badge.classList.toggle('good', linked);
  $('account-button').classList.toggle('linked', linked);
  setHidden($('account-linked'), !linked);
  setHidden($('account-update-hint'), !linked);
  if (linked) {
    setText($('account-name'), account.name || 'Cloudflare account');
    setText($('account-id'), account.id || '');
    const input = $('account-id-input');
    if (!input.value && document.activeElement !== input) input.value = account.id || '';
  }
  const busy = page.busy.account;
  setDisabled($('account-link'), busy);
  setDisabled($('account-unlink'), busy);
}

function setAccountStatus(text, tone = '') {
  setText($('account-status'), text);
  $('account-status').dataset.tone = tone;
}

// One account call at a time, with the drawer's controls disabled meanwhile: `work` makes the
// call and returns the status to show once it succeeded; the account's zones are loaded anew.
async function accountCall(work, pending) {
  page.busy.account = true;
  renderAccount();
  if (pending) setAccountStatus(pending);
  try {
    const done = await work();
    page.zones = [];
    page.zonesLoaded = false;
    setAccountStatus(done, 'good');
  } catch (err) {
    setAccountStatus(err.message, 'danger');
  } finally {
    page.busy.account = false;
    renderAccount();
  }
  regainFocus($('account-link'));
  poll();
}

export async function linkAccount(e) {
  e.preventDefault();
  const form = $('account-form');
  if (page.busy.account || !form.reportValidity()) return;
  await accountCall(async () => {
    await api('account/link', { accountID: $('account-id-input').value.trim(), token: $('account-token').value.trim() });
    // A reset, not only an empty value: the emptied field must not show as wrongly filled in.
    const id = $('account-id-input').value;
    form.reset();
    $('account-id-input').value = id;
    return `Account linked. Your token is saved in ${word('secretStore')}.`;
  }, 'Checking account access…');
}

export async function unlinkAccount() {
  if (page.busy.account) return;
  await accountCall(async () => {
    await api('account/unlink', {});
    return 'Account disconnected.';
  });
}

// ---------------------------------------------------------------------------------------------
// Settings drawer: connector installation.

export async function installConnector() {
  if (page.busy.installing) return;
  page.busy.installing = true;
  const button = $('connector-install');
  setDisabled(button, true);
  const status = $('connector-status');
  setText(status, 'Downloading and verifying…');
  status.dataset.tone = '';
  try {
    await api('install', {});
    setText(status, 'Connector installed.');
    status.dataset.tone = 'good';
  } catch (err) {
    setText(status, err.message);
    status.dataset.tone = 'danger';
  } finally {
    page.busy.installing = false;
    setDisabled(button, false);
  }
  poll();
}

// ---------------------------------------------------------------------------------------------
// Appearance: light, dark or the system's, saved as a preference.

export function applyTheme(theme) {
  // Setting the attribute, even to its old value, restyles the whole page.
  if (document.documentElement.dataset.theme === theme) return;
  document.documentElement.dataset.theme = theme;
  for (const radio of document.querySelectorAll('input[name="theme"]')) radio.checked = radio.value === theme;
  redrawCharts();
}

export async function chooseTheme(theme) {
  applyTheme(theme);
  try {
    await api('preferences', { theme });
  } catch (e) {
    showError(e.message);
  }
}

export async function loadPreferences() {
  try {
    const prefs = await api('preferences');
    applyTheme(prefs.theme || 'system');
  } catch {
    // Without preferences the page keeps following the system's appearance.
  }
  loadKeepAwake();
}

// The desktop window holds off system sleep while a tunnel runs, unless this is turned off.
async function loadKeepAwake() {
  const box = document.getElementById('keep-awake');
  if (!box) return;
  if (!box.dataset.wired) {
    box.dataset.wired = '1';
    box.addEventListener('change', async () => {
      try {
        await api('preferences/sleep', { keepAwake: box.checked });
      } catch (e) {
        box.checked = !box.checked;
        showError(e.message);
      }
    });
  }
  try {
    box.checked = (await api('preferences/sleep')).keepAwake !== false;
  } catch {
    // The box keeps its default (on).
  }
}
