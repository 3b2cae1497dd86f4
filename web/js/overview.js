// Overview above the tiles: live count, totals, health ring and the aggregate chart; and the
// empty state shown instead while there is no tunnel.

import { $, setText, setAttr, setHidden } from './dom.js';
import { WINDOW_MS, BUCKET_MS, CAPACITY, page, CONNECTING, lastSample, ratesOf } from './page.js';
import { afterFirstRender, fmt, fmtRate } from './format.js';
import { api } from './api.js';
import { resetPalette, setChart, chartLabel } from './charts.js';

let overviewRates = [];

export function renderOverview(now) {
  const tunnels = page.tunnels;
  const empty = tunnels.length === 0;
  setHidden($('overview'), empty);
  setHidden($('tunnels-section'), empty);
  setEmpty(empty);
  if (empty) return;

  let live = 0;
  let connecting = 0;
  let failed = 0;
  let protectedLive = 0;
  let visitors = 0;
  let requests = 0;
  let errors = 0;
  let anySample = false;
  let inflight = 0;
  let anyInflight = false;
  let rate = 0;
  let anyRate = false;
  let anyPair = false;
  const buckets = new Map();
  const start = now - WINDOW_MS;

  for (const t of tunnels) {
    if (t.status === 'Connected') {
      live++;
      if (t.auth?.enabled) protectedLive++;
    } else if (CONNECTING.has(t.status)) connecting++;
    else if (t.status === 'Failed') failed++;
    visitors += t.activeVisitors || 0;
    const sample = lastSample(t);
    if (sample) {
      anySample = true;
      requests += sample.requests;
      errors += sample.errors;
      if (t.metricsAvailable) {
        anyInflight = true;
        inflight += sample.concurrent;
      }
    }
    const rates = ratesOf(t.samples);
    if (rates.length) anyPair = true;
    if (t.metricsAvailable && rates.length) {
      anyRate = true;
      rate += rates[rates.length - 1].value;
    }
    for (const r of rates) {
      if (r.time < start) continue;
      const key = Math.round(r.time / BUCKET_MS) * BUCKET_MS;
      buckets.set(key, (buckets.get(key) || 0) + r.value);
    }
  }

  setText($('ov-live'), fmt(live));
  setText($('ov-live-of'), `of ${fmt(tunnels.length)}`);
  const meter = $('capacity');
  setAttr(meter, 'aria-valuenow', Math.min(live, CAPACITY));
  setAttr(meter, 'aria-valuetext', `${fmt(live)} of ${CAPACITY}`);
  [...meter.children].forEach((seg, i) => seg.classList.toggle('on', i < live));
  setText($('ov-requests'), anySample ? fmt(Math.round(requests)) : '—');
  setText($('ov-visitors'), fmt(visitors));
  setText($('ov-protected'), fmt(protectedLive));
  setText($('ov-protected-of'), `of ${fmt(live)} live`);
  setText($('ov-protected-note'), live > 0 && protectedLive === live ? 'All live tunnels protected' : 'Basic authentication');

  const total = live + connecting + failed;
  const percent = total ? Math.round((live / total) * 100) : null;
  setText($('health-value'), percent === null ? '—' : `${percent}%`);
  setAttr($('health-ring'), 'aria-label', percent === null ? 'Tunnel health: no tunnel live, connecting or failed' : `Tunnel health ${percent}%`);
  const arc = $('health-arc');
  // A round line cap paints a dot even for an arc of length 0.
  arc.classList.toggle('none', !percent);
  const circumference = 2 * Math.PI * 50;
  setAttr(arc, 'stroke-dasharray', `${((percent || 0) / 100) * circumference} ${circumference}`);
  setText($('health-live'), fmt(live));
  setText($('health-connecting'), fmt(connecting));
  setText($('health-failed'), fmt(failed));

  setText($('ov-errors'), anySample ? fmt(Math.round(errors)) : '—');
  setText($('ov-inflight'), anyInflight ? fmt(Math.round(inflight)) : '—');
  setText($('ov-rate'), anyRate ? `${fmtRate(rate)} req/s` : '—');

  overviewRates = anyPair ? [...buckets].sort((a, b) => a[0] - b[0]).map(([time, value]) => ({ time, value })) : [];
  const canvas = $('overview-chart');
  setAttr(canvas, 'aria-label', chartLabel('Aggregate traffic', overviewRates));
  setChart(canvas, overviewRates, 155, now);
}

export function redrawCharts() {
  resetPalette();
  const now = Date.now();
  if (page.tunnels.length) setChart($('overview-chart'), overviewRates, 155, now);
  for (const view of page.views.values()) view.drawChart(now);
}

const emptyMotion = { inView: true, pageVisible: !document.hidden, shown: false };

export function setEmpty(shown) {
  emptyMotion.shown = shown;
  setHidden($('empty'), !shown);
  updateEmptyMotion();
}
function updateEmptyMotion() {
  const running = emptyMotion.shown && emptyMotion.inView && emptyMotion.pageVisible;
  $('empty').classList.toggle('paused', !running);
}

// Pauses the empty state's animation while it is scrolled out of view or the page is hidden.
export function watchEmpty() {
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) emptyMotion.inView = entry.intersectionRatio >= 0.1;
    updateEmptyMotion();
  }, { threshold: [0, 0.1, 0.5, 1] });
  observer.observe($('empty'));
  document.addEventListener('visibilitychange', () => {
    emptyMotion.pageVisible = !document.hidden;
    updateEmptyMotion();
  });
}

// ---------------------------------------------------------------------------------------------
// Cloudflare's global status in the top bar.

export async function checkHealth() {
  const link = $('cf-status');
  try {
    const h = await api('health');
    setAttr(link, 'data-level', h.level || 'unknown');
    setText($('cf-status-text'), `Cloudflare ${h.label}`);
    const checked = new Date(h.checkedAt);
    afterFirstRender(() => {
      link.title = `Global Cloudflare status: ${h.description}\nChecked ${isNaN(checked) ? h.checkedAt : checked.toLocaleTimeString()}`;
    });
  } catch {
    setAttr(link, 'data-level', 'unknown');
    setText($('cf-status-text'), 'Unavailable');
    link.title = 'Could not fetch Cloudflare status';
  }
}
