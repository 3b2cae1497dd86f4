// Settings drawer: connector installation.

import { $, setText, setDisabled } from './dom.js';
import { api } from './api.js';
import { page, poll } from './page.js';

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
