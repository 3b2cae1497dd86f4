// New-connection drawer, Application tab: the local apps found listening, and the local URL.

import { $, setText, el, setIcon } from './dom.js';
import { page } from './page.js';
import { fmt } from './format.js';
import { api } from './api.js';

function appIcon(process) {
  const name = String(process || '').toLowerCase();
  if (name.includes('docker')) return 'box';
  if (['node', 'python', 'ruby', 'java', 'php', 'uvicorn'].some((word) => name.includes(word))) return 'terminal';
  return 'app';
}

export async function scanApps() {
  const status = $('apps-status');
  setText(status, 'Scanning…');
  status.dataset.tone = '';
  try {
    page.apps = await api('discover');
    setText(status, '');
  } catch (err) {
    page.apps = [];
    setText(status, err.message);
    status.dataset.tone = 'danger';
  }
  renderApps();
}

export function renderApps() {
  const list = $('apps-list');
  const apps = page.apps || [];
  setText($('apps-count'), fmt(apps.length));
  const needle = page.appsQuery.trim().toLowerCase();
  const shown = apps.filter((a) => `${a.process} ${a.port}`.toLowerCase().includes(needle));
  const items = shown.map((a) => {
    const li = el('li');
    const button = el('button', 'app-item');
    button.type = 'button';
    button.title = `Select ${a.process} on port ${a.port}`;
    button.setAttribute('aria-pressed', a.url === page.selectedApp ? 'true' : 'false');
    const icon = el('span', 'app-icon');
    setIcon(icon, appIcon(a.process));
    const text = el('span', 'app-text');
    text.append(el('span', 'app-name', a.process), el('span', 'app-port mono', `localhost:${a.port}`));
    button.append(icon, text);
    button.addEventListener('click', () => {
      page.selectedApp = a.url;
      $('create-name').value = a.process;
      $('create-target').value = a.url;
      renderApps();
      // The list was drawn anew; the focus goes to the same app's new button.
      list.querySelector('.app-item[aria-pressed="true"]')?.focus();
    });
    li.append(button);
    return li;
  });
  if (!items.length && page.apps !== null) {
    items.push(el('li', 'list-empty', apps.length ? 'No matching ports.' : 'No apps detected. Use a local URL below.'));
  }
  list.replaceChildren(...items);
  // A list that arrives late grows above a refusal being shown: keep the message where it was read.
  const refusal = $('create-error');
  if (document.activeElement === refusal) refusal.scrollIntoView({ block: 'nearest' });
}

export const appKind = {
  title: 'Application',
  placeholder: 'My application',
  route: 'start',
  notice: 'Tunnel created.',
  fill(body) {
    body.target = $('create-target').value.trim();
  },
};
