// The state poll: every answer of /api/state is applied to the whole page.

import { $, setText, setAttr, setHidden } from './dom.js';
import { page, refresh, ENDED } from './page.js';
import { loadFormatters, runDeferred } from './format.js';
import { hasToken, api, word, pageReady } from './api.js';
import { forgetChart } from './charts.js';
import { Tile } from './tile.js';
import { renderOverview } from './overview.js';
import { renderAccount } from './drawers.js';
import { renderCreateButton, renderDomainChoice } from './create.js';

export function applyState(state) {
  const started = performance.now();
  page.lastState = state;
  const now = Date.now();
  page.installed = !!state.installed;
  page.account = state.account || null;
  page.tunnels = Array.isArray(state.tunnels) ? state.tunnels : [];
  renderAccount();
  renderDomainChoice();

  const storageError = state.storageError || '';
  setHidden($('storage-notice'), !storageError);
  if (storageError) setText($('storage-text'), `Saved tunnels unavailable: ${storageError}. Unlock ${word('secretStore')} and restart.`);

  const connector = state.connector || {};
  setText($('connector-detail'), connector.detail || '');
  setHidden($('connector-installed'), !page.installed);
  setHidden($('connector-install'), page.installed);
  renderCreateButton();
  const settings = $('settings-button');
  settings.classList.toggle('needs-setup', !page.installed);
  const settingsTitle = page.installed ? 'Settings' : 'Settings · connector setup required';
  if (settings.title !== settingsTitle) settings.title = settingsTitle;
  setHidden($('stop-all'), !page.tunnels.some((t) => !ENDED.has(t.status)));

  // Tiles: drop the gone, put the new on top (the last created ends up first), update all.
  const list = $('tunnel-list');
  const ids = new Set(page.tunnels.map((t) => t.id));
  for (const [id, view] of page.views) {
    if (!ids.has(id)) {
      forgetChart(view.chart);
      view.root.remove();
      page.views.delete(id);
    }
  }
  const scrolling = [];
  for (const view of page.views.values()) {
    if (view.logsVisible()) {
      view.readLogScroll();
      scrolling.push(view);
    }
  }
  for (const t of page.tunnels) {
    let view = page.views.get(t.id);
    if (!view) {
      view = new Tile(t);
      page.views.set(t.id, view);
      list.prepend(view.root);
    }
    view.update(t, now);
  }
  // Scrolling needs the new layout: do it in the next frame, after all writes of this poll, so the
  // frame lays out once instead of once here and again for the overview below.
  const toScroll = scrolling.filter((view) => view.logsChanged && view.logsAtBottom);
  if (toScroll.length) requestAnimationFrame(() => toScroll.forEach((view) => view.scrollLogs()));

  setConnection('live');
  showPage();
  if (page.stale) {
    page.stale = false;
    showAccessHelp(false);
    $('overview').classList.remove('stale');
    for (const view of page.views.values()) view.setStale(false);
  }
  renderOverview(now);

  const elapsed = performance.now() - started;
  performance.measure('wayloft-state', { start: started, duration: elapsed });
  if (!page.firstRender) {
    // Marks for the test harness: the first state in the document, then on screen (a task queued
    // from the next animation frame runs once that frame has been rendered).
    page.firstRender = true;
    performance.mark('wayloft-first-state');
    requestAnimationFrame(() => setTimeout(() => {
      performance.mark('wayloft-first-render');
      loadFormatters();
      setTimeout(() => {
        if (page.lastState) applyState(page.lastState);
        runDeferred();
      }, 0);
    }, 0));
  }
  if (performance.getEntriesByName('wayloft-state').length > 200) performance.clearMeasures('wayloft-state');
}

// matchMedia lays the page out (a media query may depend on the scroll bars), so the queries are
// made once the first state is on screen.
let reducedMotion = null;
export function watchMotion() {
  reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
}

export function setConnection(kind) {
  const box = $('connection');
  setAttr(box, 'data-state', kind);
  setText($('connection-text'), kind === 'live' ? 'Live updates' : 'Reconnecting…');
  if (kind === 'live' && reducedMotion && !reducedMotion.matches && !document.hidden) {
    $('connection').querySelector('.connection-pulse').animate(
      [{ transform: 'scale(1)', opacity: 0.55 }, { transform: 'scale(2.8)', opacity: 0 }],
      { duration: 900, easing: 'ease-out' },
    );
  }
}

export function showPage() {
  $('main').classList.remove('booting');
}

// The token is only in the address the program printed at start (and in its session file): a
// reload loses it, and a restarted program has a new one. Either way every call is refused, and
// the page says how to get in again instead of only trying again.
function showAccessHelp(refused) {
  const again = 'Open the dashboard address that Wayloft printed when it started, or the one in the file named by WAYLOFT_SESSION_FILE.';
  setHidden($('access-notice'), !refused);
  if (!refused) return;
  setText($('access-text'), hasToken
    ? `Wayloft did not accept this page's access token, which changes at every start. ${again}`
    : `This page has no access token: a reload takes it out of the address. ${again}`);
}

async function poll() {
  if (page.busy.polling) return;
  page.busy.polling = true;
  try {
    const state = await api('state');
    await pageReady;
    applyState(state);
  } catch (err) {
    setConnection('unknown');
    showAccessHelp(err.status === 403);
    showPage();
    page.stale = true;
    for (const view of page.views.values()) view.setStale(true);
    $('overview').classList.add('stale');
  } finally {
    page.busy.polling = false;
  }
}

refresh.poll = poll;
refresh.applyState = applyState;
