// Account drawer: linking a Cloudflare account with a scoped API token.

import { $, setText, setHidden, setDisabled } from './dom.js';
import { api } from './api.js';
import { page, poll } from './page.js';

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

export async function linkAccount(e) {
  e.preventDefault();
  const form = $('account-form');
  if (page.busy.account || !form.reportValidity()) return;
  page.busy.account = true;
  renderAccount();
  setAccountStatus('Checking account access…');
  try {
    await api('account/link', { accountID: $('account-id-input').value.trim(), token: $('account-token').value.trim() });
    $('account-token').value = '';
    page.zones = [];
    page.zonesLoaded = false;
    setAccountStatus('Account linked. Your token is saved in Keychain.', 'good');
  } catch (err) {
    setAccountStatus(err.message, 'danger');
  } finally {
    page.busy.account = false;
    renderAccount();
  }
  poll();
}

export async function unlinkAccount() {
  if (page.busy.account) return;
  page.busy.account = true;
  renderAccount();
  try {
    await api('account/unlink', {});
    page.zones = [];
    page.zonesLoaded = false;
    setAccountStatus('Account disconnected.', 'good');
  } catch (err) {
    setAccountStatus(err.message, 'danger');
  } finally {
    page.busy.account = false;
    renderAccount();
  }
  poll();
}
