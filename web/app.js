// Wayloft dashboard. Plain ES modules, no framework: the control server's content-security policy
// allows only same-origin scripts and style sheets, so every style change goes through the CSSOM.
//
// This module wires the page together; the parts live in js/ (one module per kind of connection in
// the new-connection drawer). Every module is listed as a modulepreload in index.html: each one is
// a request of its own, fetched at once only when the page names it up front.

import { $, el, setHidden, drawIcons, showError } from './js/dom.js';
import { POLL_MS, HEALTH_MS, CAPACITY, poll } from './js/page.js';
import { afterFirstRender } from './js/format.js';
import { api } from './js/api.js';
import { tileTemplate } from './js/tile.js';
import { showPage, watchMotion } from './js/poll.js';
import { redrawCharts, watchEmpty, checkHealth } from './js/overview.js';
import { openDrawer, setupDrawer, chooseTheme, loadPreferences, linkAccount, unlinkAccount, installConnector } from './js/drawers.js';
import { openCreate, wireCreate, setCreateAuth, renderMode, renderKind, renderCreateButton } from './js/create.js';

function wire() {
  $('add-button').addEventListener('click', (e) => openCreate(e.currentTarget));
  $('empty-add').addEventListener('click', (e) => openCreate(e.currentTarget));
  $('settings-button').addEventListener('click', (e) => openDrawer($('settings-drawer'), e.currentTarget));
  $('account-button').addEventListener('click', (e) => openDrawer($('account-drawer'), e.currentTarget));
  $('error-dismiss').addEventListener('click', () => setHidden($('error-notice'), true));

  wireCreate();
  setupDrawer($('account-drawer'));
  setupDrawer($('settings-drawer'));

  $('account-form').addEventListener('submit', linkAccount);
  $('account-unlink').addEventListener('click', unlinkAccount);
  $('connector-install').addEventListener('click', installConnector);
  $('stop-all').addEventListener('click', async () => {
    try {
      await api('stop-all', {});
    } catch (err) {
      showError(err.message);
    }
    poll();
  });
  for (const radio of document.querySelectorAll('input[name="theme"]')) {
    radio.addEventListener('change', (e) => chooseTheme(e.target.value));
  }

  // matchMedia lays the page out (a media query may depend on the scroll bars), so the queries are
  // made once the first state is on screen.
  afterFirstRender(() => {
    watchMotion();
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', redrawCharts);
  });
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(redrawCharts, 100);
  });
  watchEmpty();
}

function start() {
  drawIcons(document);
  drawIcons(tileTemplate.content);
  const meter = $('capacity');
  meter.replaceChildren(...Array.from({ length: CAPACITY }, () => el('span', 'segment')));
  wire();
  setCreateAuth(false);
  renderMode();
  renderKind();
  renderCreateButton();
  loadPreferences();
  checkHealth();
  poll();
  setTimeout(showPage, 300);
  setInterval(poll, POLL_MS);
  setInterval(checkHealth, HEALTH_MS);
}

start();
