// Wayloft dashboard. Plain ES module, no framework: the control server's content-security policy
// allows only same-origin scripts and style sheets, so every style change goes through the CSSOM.

const POLL_MS = 2000;
const HEALTH_MS = 60000;
const TOOLS_MS = 1500;
const WINDOW_MS = 300000;
const BUCKET_MS = 2000;
const CAPACITY = 8;
const REMOVE_POLL_MS = 250;
const REMOVE_WAIT_MS = 12000;

const $ = (id) => document.getElementById(id);
// The first locale-aware formatter loads the ICU data, some 20 to 30 ms of a first render that
// should take well under 100 ms. The first state is therefore written with a plain formatter
// (English digit grouping for English locales) and redrawn with the locale's own right after it
// is on screen.
let formats = null;
const plainGrouping = /^en\b/i.test(navigator.language || '');
const plain = {
  number: {
    format: (n) => {
      const text = String(Math.round(n));
      return plainGrouping ? text.replace(/\B(?=(\d{3})+(?!\d))/g, ',') : text;
    },
  },
  rate: { format: (n) => n.toFixed(1) },
  size: { format: (n) => String(Math.round(n * 10) / 10) },
};
const deferred = [];
function afterFirstRender(fn) {
  if (formats) fn();
  else deferred.push(fn);
}
function formatters() {
  return formats || plain;
}
function loadFormatters() {
  formats = {
    number: new Intl.NumberFormat(),
    rate: new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
    size: new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }),
  };
}
const fmt = (n) => formatters().number.format(n);
const fmtRate = (n) => formatters().rate.format(n);

// ---------------------------------------------------------------------------------------------
// Icons: 24-unit stroke drawings, created as SVG elements (no markup strings, no inline styles).

const ICONS = {
  logo: ['M4 17c3.5-7 12.5-7 16 0', 'M7.5 17c2-3.6 7-3.6 9 0', 'M12 17v.01'],
  plus: ['M12 5v14', 'M5 12h14'],
  settings: ['M12 15.2a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4z', 'M19.4 13.5l1.6 1.2-2 3.4-1.9-.7a7.6 7.6 0 0 1-2 1.1L14.8 21h-3.9l-.3-2.5a7.6 7.6 0 0 1-2-1.1l-1.9.7-2-3.4 1.6-1.2a7.7 7.7 0 0 1 0-2.3L4.7 10l2-3.4 1.9.7a7.6 7.6 0 0 1 2-1.1L10.9 3h3.9l.3 2.5a7.6 7.6 0 0 1 2 1.1l1.9-.7 2 3.4-1.6 1.2a7.7 7.7 0 0 1 0 2.3z'],
  cloud: ['M7.5 18.5h9.8a4.2 4.2 0 0 0 .6-8.4 5.6 5.6 0 0 0-10.8 1.3A3.6 3.6 0 0 0 7.5 18.5z'],
  lock: ['M7.5 18.5h9.8a4.2 4.2 0 0 0 .6-8.4 5.6 5.6 0 0 0-10.8 1.3A3.6 3.6 0 0 0 7.5 18.5z', 'M10.3 14.6v-1.2a1.7 1.7 0 0 1 3.4 0v1.2', 'M9.8 14.6h4.4v2.4H9.8z'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  alert: ['M12 8v5', 'M12 16.5v.01', 'M10.3 3.9L2.6 17.3A2 2 0 0 0 4.3 20h15.4a2 2 0 0 0 1.7-2.7L13.7 3.9a2 2 0 0 0-3.4 0z'],
  check: ['M5 12.5l4.2 4.2L19 7'],
  laptop: ['M5 6.5A1.5 1.5 0 0 1 6.5 5h11A1.5 1.5 0 0 1 19 6.5V15H5z', 'M3 18h18'],
  globe: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M3.5 9h17', 'M3.5 15h17', 'M12 3c2.4 2.5 3.6 5.5 3.6 9s-1.2 6.5-3.6 9c-2.4-2.5-3.6-5.5-3.6-9S9.6 5.5 12 3z'],
  stop: ['M7 7h10v10H7z'],
  play: ['M8 5.5v13l10.5-6.5z'],
  trash: ['M4.5 7h15', 'M9.5 7V4.8h5V7', 'M6.5 7l.8 12.2h9.4L17.5 7', 'M10 10.5v5.5', 'M14 10.5v5.5'],
  copy: ['M9 9h10v10H9z', 'M5 15V5h10'],
  present: ['M3.5 5h17v11h-17z', 'M8.5 20h7', 'M12 16v4', 'M10 8.3v4.4l3.8-2.2z'],
  chevron: ['M9 6l6 6-6 6'],
  app: ['M4 5.5h16v13H4z', 'M4 9h16', 'M7 7.2v.01', 'M9.5 7.2v.01'],
  file: ['M6.5 3.5h7l4 4v13h-11z', 'M13.5 3.5v4h4', 'M9 12.5h6', 'M9 16h6'],
  files: ['M4 6.5A1.5 1.5 0 0 1 5.5 5H10l2 2h6.5A1.5 1.5 0 0 1 20 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 17.5z'],
  folder: ['M4 6.5A1.5 1.5 0 0 1 5.5 5H10l2 2h6.5A1.5 1.5 0 0 1 20 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 17.5z', 'M12 10.5v5', 'M9.5 13h5'],
  screen: ['M3.5 5h17v11h-17z', 'M8.5 20h7', 'M12 16v4', 'M17 9.5c1 .8 1 2.2 0 3', 'M7 9.5c-1 .8-1 2.2 0 3'],
  video: ['M4 6.5h11v11H4z', 'M15 10.5l5-3v9l-5-3', 'M8.3 9.6v4.8l3.6-2.4z'],
  refresh: ['M19 12a7 7 0 1 1-2.1-5', 'M19 4.5V9h-4.5'],
  download: ['M12 4v11', 'M7.5 10.5L12 15l4.5-4.5', 'M5 19.5h14'],
  eye: ['M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z', 'M12 14.8a2.8 2.8 0 1 0 0-5.6 2.8 2.8 0 0 0 0 5.6z'],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  key: ['M8 15.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7z', 'M11.5 12H20', 'M17 12v3', 'M20 12v2.5'],
  users: ['M9 11a3.2 3.2 0 1 0 0-6.4A3.2 3.2 0 0 0 9 11z', 'M3 19.5c.5-3.4 2.9-5.3 6-5.3s5.5 1.9 6 5.3', 'M15.5 5a3 3 0 0 1 0 5.8', 'M17.8 14.6c1.7.7 2.9 2.3 3.2 4.9'],
  box: ['M12 3.5l7.5 4v9L12 20.5l-7.5-4v-9z', 'M4.5 7.5L12 11.5l7.5-4', 'M12 11.5v9'],
  terminal: ['M4 5.5h16v13H4z', 'M7.5 9.5l3 2.5-3 2.5', 'M12.5 15h4'],
  search: ['M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13z', 'M15.5 15.5L20 20'],
};

const SVG_NS = 'http://www.w3.org/2000/svg';

function makeIcon(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.classList.add('icon');
  for (const d of ICONS[name] || ICONS.app) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

function setIcon(el, name) {
  if (el.dataset.drawn === name) return;
  el.dataset.icon = name;
  el.dataset.drawn = name;
  el.replaceChildren(makeIcon(name));
}

function drawIcons(root) {
  for (const el of root.querySelectorAll('[data-icon]')) setIcon(el, el.dataset.icon);
}

// ---------------------------------------------------------------------------------------------
// Small DOM helpers that touch the document only when a value really changes, so a poll that
// brings nothing new costs almost nothing.

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
function setAttr(el, name, value) {
  if (value === null || value === undefined || value === false) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== String(value)) {
    el.setAttribute(name, value === true ? '' : String(value));
  }
}
function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}
function setDisabled(el, disabled) {
  if (el.disabled !== disabled) el.disabled = disabled;
}
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------------------------
// Control API. The token lives only in this module's memory.

const token = location.hash.replace(/^#/, '');
history.replaceState(null, '', location.pathname + location.search);

async function api(path, body) {
  const init = {
    method: body === undefined ? 'GET' : 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    cache: 'no-store',
    credentials: 'omit',
  };
  if (body === undefined) init.signal = AbortSignal.timeout(15000);
  else init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch('/api/' + path, init);
  } catch {
    throw new Error('Wayloft is not reachable. Check that it is still running.');
  }
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    throw new Error(text.replace(/\s+$/, '') || `Request failed (HTTP ${res.status})`);
  }
  return res.json();
}

const q = (id) => encodeURIComponent(id);

// ---------------------------------------------------------------------------------------------
// Page state (memory only).

const page = {
  tunnels: [],
  views: new Map(),
  installed: false,
  account: null,
  zones: [],
  zonesLoaded: false,
  apps: null,
  appsQuery: '',
  selectedApp: '',
  kind: 'app',
  kindGeneration: 0,
  draft: null,
  chosen: new Set(),
  tools: null,
  busy: { creating: false, installing: false, polling: false, picking: false, account: false, zones: false },
  firstRender: false,
  stale: false,
};

// ---------------------------------------------------------------------------------------------
// Formatting.

function formatSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${fmt(Math.round(value))} B`;
  return `${formatters().size.format(value)} ${units[unit]}`;
}

const ENDED = new Set(['Stopped', 'Failed']);
const CONNECTING = new Set(['Connecting', 'Reconnecting', 'Stopping']);

function kindOf(t) {
  if (t.screen) return 'screen';
  if (t.share) return t.share.video ? 'video' : 'files';
  return 'app';
}
const KIND_NAMES = { screen: 'Screen session', video: 'Video collection', files: 'File share', app: 'Application tunnel' };

// Only web addresses become links, whatever text reaches the page as a tunnel's URL.
function webURL(url) {
  return typeof url === 'string' && /^https?:\/\//i.test(url) ? url : '';
}

function lastSample(t) {
  return t.samples && t.samples.length ? t.samples[t.samples.length - 1] : null;
}

// Requests per second between consecutive samples, stamped with the later sample's time.
function ratesOf(samples) {
  const out = [];
  if (!samples) return out;
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1];
    const b = samples[i];
    const dt = Math.max(0.001, (b.time - a.time) / 1000);
    out.push({ time: b.time, value: Math.max(0, (b.requests - a.requests) / dt) });
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Charts: our own canvas drawing, scaled for the device pixel ratio.

let palette = null;
function chartPalette() {
  if (!palette) {
    const cs = getComputedStyle(document.documentElement);
    const v = (name) => cs.getPropertyValue(name).trim();
    palette = { line: v('--chart-line'), fill: v('--chart-fill'), grid: v('--line'), surface: v('--surface') };
  }
  return palette;
}

// Widths come from a ResizeObserver rather than from reading layout during a poll, which would
// force a synchronous layout per chart. A chart whose width is not known yet is drawn as soon as
// the observer reports it; until then (or while hidden) it keeps its data.
const charts = new Map();
const chartObserver = new ResizeObserver((entries) => {
  const now = Date.now();
  for (const entry of entries) {
    const chart = charts.get(entry.target);
    if (!chart) continue;
    const hadWidth = chart.width > 0;
    chart.width = entry.contentRect.width;
    if (!hadWidth && chart.width > 0) paintChart(entry.target, chart, now);
  }
});

function setChart(canvas, points, cssHeight, now, visible = true) {
  let chart = charts.get(canvas);
  if (!chart) {
    chart = { width: 0, points, cssHeight };
    charts.set(canvas, chart);
    chartObserver.observe(canvas);
  }
  chart.points = points;
  chart.cssHeight = cssHeight;
  if (visible && chart.width > 0) paintChart(canvas, chart, now);
}

function forgetChart(canvas) {
  charts.delete(canvas);
  chartObserver.unobserve(canvas);
}

function paintChart(canvas, chart, now) {
  const { points, cssHeight } = chart;
  const width = Math.max(360, chart.width || 700);
  const dpr = window.devicePixelRatio || 1;
  const pw = Math.round(width * dpr);
  const ph = Math.round(cssHeight * dpr);
  if (canvas.width !== pw) canvas.width = pw;
  if (canvas.height !== ph) canvas.height = ph;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, cssHeight);
  const colours = chartPalette();
  const top = 8;
  const bottom = cssHeight - 6;
  const left = 2;
  const right = width - 8;
  ctx.lineWidth = 1;
  ctx.strokeStyle = colours.grid;
  ctx.beginPath();
  for (let i = 0; i < 3; i++) {
    const y = Math.round(top + ((bottom - top) * i) / 2) + 0.5;
    ctx.moveTo(left, y);
    ctx.lineTo(right, y);
  }
  ctx.stroke();
  const start = now - WINDOW_MS;
  let first = 0;
  while (first < points.length && points[first].time < start) first++;
  let last = points.length - 1;
  while (last >= first && points[last].time > now + BUCKET_MS) last--;
  if (last < first) return;
  let max = 1;
  for (let i = first; i <= last; i++) if (points[i].value > max) max = points[i].value;
  const x = (t) => left + ((Math.min(t, now) - start) / WINDOW_MS) * (right - left);
  const y = (v) => bottom - (v / max) * (bottom - top);
  const line = new Path2D();
  for (let i = first; i <= last; i++) {
    if (i === first) line.moveTo(x(points[i].time), y(points[i].value));
    else line.lineTo(x(points[i].time), y(points[i].value));
  }
  const area = new Path2D();
  area.moveTo(x(points[first].time), bottom);
  for (let i = first; i <= last; i++) area.lineTo(x(points[i].time), y(points[i].value));
  area.lineTo(x(points[last].time), bottom);
  area.closePath();
  ctx.fillStyle = colours.fill;
  ctx.fill(area);
  ctx.lineWidth = 2;
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  ctx.strokeStyle = colours.line;
  ctx.stroke(line);
  const end = points[last];
  ctx.beginPath();
  ctx.arc(x(end.time), y(end.value), 3.5, 0, Math.PI * 2);
  ctx.fillStyle = colours.line;
  ctx.fill();
  ctx.lineWidth = 2;
  ctx.strokeStyle = colours.surface;
  ctx.stroke();
}

function chartLabel(name, points) {
  if (!points.length) return `${name}: awaiting traffic samples`;
  return `${name}: latest ${fmtRate(points[points.length - 1].value)} requests per second`;
}

// ---------------------------------------------------------------------------------------------
// Tabs with roving focus: Arrow Left/Right wrap, Home and End jump.

function setupTabs(tablist, onSelect, isLocked = () => false) {
  const tabs = () => [...tablist.querySelectorAll('[role="tab"]')];
  tablist.addEventListener('click', (e) => {
    const tab = e.target.closest('[role="tab"]');
    if (!tab || isLocked()) return;
    onSelect(tab);
  });
  tablist.addEventListener('keydown', (e) => {
    const list = tabs();
    const i = list.indexOf(document.activeElement);
    if (i < 0) return;
    let next = -1;
    if (e.key === 'ArrowRight') next = (i + 1) % list.length;
    else if (e.key === 'ArrowLeft') next = (i - 1 + list.length) % list.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = list.length - 1;
    if (next < 0) return;
    e.preventDefault();
    if (isLocked()) return;
    list[next].focus();
    onSelect(list[next]);
  });
}

function markSelected(tablist, selected) {
  for (const tab of tablist.querySelectorAll('[role="tab"]')) {
    const on = tab === selected;
    setAttr(tab, 'aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Notices.

function showError(message) {
  setText($('error-text'), message);
  setHidden($('error-notice'), false);
}

let createdTimer = 0;
function showCreated(message) {
  setText($('created-text'), message);
  setHidden($('created-notice'), false);
  clearTimeout(createdTimer);
  createdTimer = setTimeout(() => setHidden($('created-notice'), true), 4000);
}

// ---------------------------------------------------------------------------------------------
// Drawers: modal dialogs that give focus back to the control that opened them.

const openers = new WeakMap();

function openDrawer(dialog, opener) {
  if (dialog.open) return;
  openers.set(dialog, opener || document.activeElement);
  dialog.showModal();
}

function setupDrawer(dialog, onClose) {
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
// Log lines: the server sends the last 200 lines; between polls the window slides.

function sameLines(a, b) {
  if (a.length !== b.length) return false;
  for (let i = a.length - 1; i >= 0; i--) if (a[i] !== b[i]) return false;
  return true;
}

// The number of lines dropped from the top of `shown` such that its rest starts `lines`, or -1.
function overlap(shown, lines) {
  for (let shift = 0; shift < shown.length; shift++) {
    const kept = shown.length - shift;
    if (kept > lines.length || shown[shift] !== lines[0]) continue;
    let same = true;
    for (let i = 0; i < kept && same; i++) same = shown[shift + i] === lines[i];
    if (same) return shift;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Tunnel tile.

const tileTemplate = $('tile-template');
let tileSerial = 0;

class Tile {
  constructor(t) {
    this.id = t.id;
    this.t = t;
    this.expanded = false;
    this.tab = 'traffic';
    this.paused = false;
    this.authEdited = false;
    this.authBusy = false;
    this.removing = false;
    this.logLines = null;
    this.logLines = null;
    this.copyTimer = 0;

    const root = tileTemplate.content.firstElementChild.cloneNode(true);
    this.root = root;
    // One walk over the clone instead of thirty selector queries.
    const byClass = new Map();
    for (const node of root.querySelectorAll('[class]')) {
      for (const name of node.classList) if (!byClass.has(name)) byClass.set(name, node);
    }
    const find = (sel) => (sel.startsWith('.') ? byClass.get(sel.slice(1)) : root.querySelector(sel));
    this.expandButton = find('.tile-expand');
    this.emblem = find('.tile-emblem');
    this.emblemIcon = this.emblem.firstElementChild;
    this.name = find('.tile-name');
    this.sub = find('.tile-sub');
    this.url = find('.tile-url');
    this.pill = find('.tile-pill');
    this.authSwitch = find('.tile-auth-switch');
    this.requests = find('.tile-requests');
    this.visitors = find('.tile-visitors');
    this.copyButton = find('.tile-copy');
    this.copyText = find('.tile-copy-text');
    this.presenterButton = find('.tile-presenter');
    this.stopButton = find('.tile-stop');
    this.startButton = find('.tile-start');
    this.removeButton = find('.tile-remove');
    this.details = find('.tile-details');
    this.publicLink = find('.tile-public-link');
    this.tablist = find('[role="tablist"]');
    this.panels = {
      traffic: find('[data-panel="traffic"]'),
      logs: find('[data-panel="logs"]'),
      auth: find('[data-panel="auth"]'),
    };
    this.figRequests = find('.tf-requests');
    this.figErrors = find('.tf-errors');
    this.figInflight = find('.tf-inflight');
    this.figVisitors = find('.tf-visitors');
    this.chart = find('.tile-chart');
    this.caption = find('.tile-caption');
    this.pauseButton = find('.logs-pause');
    this.logs = find('.logs');
    this.authForm = find('.auth-form');
    this.authEnabled = find('.auth-enabled');
    this.authUsername = find('.auth-username');
    this.authPassword = find('.auth-password');
    this.authToggle = find('.auth-toggle');
    this.authSave = find('.auth-save');
    this.authStatus = find('.auth-status');

    // Unique ids tie the tabs to their panels and the password label to its field.
    const base = `tile-${++tileSerial}`;
    this.details.id = `${base}-details`;
    this.expandButton.setAttribute('aria-controls', this.details.id);
    for (const tab of this.tablist.querySelectorAll('[role="tab"]')) {
      const panel = this.panels[tab.dataset.tab];
      tab.id = `${base}-tab-${tab.dataset.tab}`;
      panel.id = `${base}-panel-${tab.dataset.tab}`;
      tab.setAttribute('aria-controls', panel.id);
      panel.setAttribute('aria-labelledby', tab.id);
    }
    this.authPassword.id = `${base}-password`;
    find('.auth-password-label').htmlFor = this.authPassword.id;

    this.expandButton.addEventListener('click', () => this.setExpanded(!this.expanded));
    setupTabs(this.tablist, (tab) => this.selectTab(tab.dataset.tab));
    this.authSwitch.addEventListener('click', () => this.onAuthSwitch());
    this.copyButton.addEventListener('click', () => this.copyLink());
    this.presenterButton.addEventListener('click', () => this.openPresenter());
    this.stopButton.addEventListener('click', () => this.stop());
    this.startButton.addEventListener('click', () => this.start());
    this.removeButton.addEventListener('click', () => this.remove());
    this.pauseButton.addEventListener('click', () => this.togglePause());
    this.authToggle.addEventListener('click', () => {
      const show = this.authPassword.type === 'password';
      this.authPassword.type = show ? 'text' : 'password';
      setText(this.authToggle, show ? 'Hide password' : 'Show password');
    });
    const edited = () => {
      this.authEdited = true;
      this.syncAuthRequired();
    };
    this.authEnabled.addEventListener('change', edited);
    this.authUsername.addEventListener('input', edited);
    this.authPassword.addEventListener('input', edited);
    this.authForm.addEventListener('submit', (e) => {
      e.preventDefault();
      this.saveAuth();
    });
  }

  get ended() {
    return ENDED.has(this.t.status);
  }

  setExpanded(open) {
    this.expanded = open;
    setAttr(this.expandButton, 'aria-expanded', open ? 'true' : 'false');
    this.expandButton.title = open ? 'Collapse tunnel' : 'Expand tunnel';
    this.root.classList.toggle('expanded', open);
    setHidden(this.details, !open);
    if (open) {
      if (this.tab === 'logs') this.showLogs();
      this.drawChart(Date.now());
    }
  }

  selectTab(name) {
    this.tab = name;
    markSelected(this.tablist, this.tablist.querySelector(`[data-tab="${name}"]`));
    for (const [key, panel] of Object.entries(this.panels)) setHidden(panel, key !== name);
    this.drawChart(Date.now());
    if (name === 'logs') this.showLogs();
  }

  syncAuthRequired() {
    const on = this.authEnabled.checked;
    this.authUsername.required = on;
    this.authPassword.required = on && !this.t.auth?.hasPassword;
  }

  update(t, now) {
    this.t = t;
    const kind = kindOf(t);
    const ended = ENDED.has(t.status);
    const stopping = t.status === 'Stopping';
    const live = t.status === 'Connected';
    const sample = lastSample(t);
    const auth = t.auth || { enabled: false, username: '', hasPassword: false };
    const visitors = t.activeVisitors || 0;

    setAttr(this.root, 'data-state', live ? 'live' : String(t.status || '').toLowerCase());
    setAttr(this.root, 'data-kind', kind);
    setAttr(this.emblem, 'data-kind', kind);
    setAttr(this.emblem, 'aria-label', KIND_NAMES[kind]);
    this.emblem.title = KIND_NAMES[kind];
    setIcon(this.emblemIcon, kind);

    setText(this.name, t.name || t.target || '');
    const [subtitle, subtitleTip] = this.subtitle(t, kind, ended);
    setText(this.sub, subtitle);
    if (this.sub.title !== subtitleTip) this.sub.title = subtitleTip;
    const link = webURL(t.url);
    setHidden(this.url, !link);
    if (link) {
      setAttr(this.url, 'href', link);
      setText(this.url, t.url.replace(/^https?:\/\//, ''));
    }

    setText(this.pill, live ? 'Live' : t.status || '');
    setAttr(this.authSwitch, 'aria-checked', auth.enabled ? 'true' : 'false');
    const switchTitle = auth.enabled ? 'Authentication enabled · click to disable' : 'Authentication off · click to configure';
    if (this.authSwitch.title !== switchTitle) this.authSwitch.title = switchTitle;
    setDisabled(this.authSwitch, this.authBusy);

    setText(this.requests, sample ? fmt(Math.round(sample.requests)) : '—');
    setText(this.visitors, `${fmt(visitors)} ${visitors === 1 ? 'visitor' : 'visitors'}`);

    // Actions.
    setHidden(this.presenterButton, kind !== 'screen');
    setDisabled(this.presenterButton, ended || stopping);
    setHidden(this.stopButton, ended);
    setDisabled(this.stopButton, stopping || this.removing);
    const stopLabel = stopping ? 'Stopping…' : 'Stop tunnel';
    if (this.stopButton.title !== stopLabel) this.stopButton.title = stopLabel;
    setHidden(this.startButton, !ended);
    setDisabled(this.startButton, this.removing);
    const removeTitle = ended ? 'Remove tunnel' : 'Stop and remove tunnel';
    if (this.removeButton.title !== removeTitle) this.removeButton.title = removeTitle;
    setDisabled(this.removeButton, this.removing);
    setDisabled(this.copyButton, !t.url);

    // Details.
    if (link) {
      setAttr(this.publicLink, 'href', link);
      setText(this.publicLink, link);
    } else {
      setAttr(this.publicLink, 'href', null);
      setText(this.publicLink, '—');
    }
    const metrics = !!t.metricsAvailable;
    const figure = (v) => (metrics && sample ? fmt(Math.round(v)) : '—');
    setText(this.figRequests, figure(sample?.requests));
    setText(this.figErrors, figure(sample?.errors));
    setText(this.figInflight, figure(sample?.concurrent));
    setText(this.figVisitors, fmt(visitors));
    setText(this.caption, metrics ? 'Requests / second · 5 minutes' : 'Waiting for metrics');
    this.rates = metrics ? ratesOf(t.samples) : [];
    setAttr(this.chart, 'aria-label', chartLabel('Tunnel traffic', this.rates));
    this.drawChart(now);
    this.logsChanged = this.renderLogs(false);

    // The form follows the tunnel only until the user starts editing it.
    this.authPassword.placeholder = auth.hasPassword ? 'Keep current password' : 'At least 8 characters';
    if (!this.authEdited) {
      this.authEnabled.checked = !!auth.enabled;
      if (this.authUsername.value !== (auth.username || '')) this.authUsername.value = auth.username || '';
    }
    this.syncAuthRequired();
    setDisabled(this.authSave, this.authBusy);
  }

  subtitle(t, kind, ended) {
    let text = '';
    let tip = '';
    if (kind === 'screen') {
      text = `Screen & audio · ${t.screen.quality}p`;
      if (t.session) {
        text += ` · ${fmt(t.session.participants)} joined`;
        if (t.session.waiting > 0) text += ` · ${fmt(t.session.waiting)} waiting`;
      }
    } else if (kind === 'video') {
      const files = t.share.files || [];
      text = `${fmt(files.length)} videos`;
      if (ended) {
        text += ' · Stopped';
      } else {
        const entries = t.videoStatus || [];
        const ready = entries.filter((v) => v.status === 'ready').length;
        text += ` · ${fmt(ready)} ready`;
        const preparing = entries.find((v) => v.status === 'preparing');
        if (preparing) text += ` · ${preparing.detail} · ${Math.floor(preparing.progress || 0)}%`;
        const failed = entries.filter((v) => v.status === 'failed');
        if (failed.length) {
          text += ` · ${fmt(failed.length)} failed`;
          tip = failed.map((v) => `${v.name}: ${v.detail}`).join('\n');
        }
      }
    } else if (kind === 'files') {
      const files = t.share.files || [];
      const total = files.reduce((sum, f) => sum + (f.size || 0), 0);
      text = `${fmt(files.length)} files · ${formatSize(total)}`;
    } else {
      text = t.target || '';
    }
    if (t.remote) text += ' · Custom domain';
    return [text, tip];
  }

  drawChart(now) {
    setChart(this.chart, this.rates || [], 110, now, this.expanded && this.tab === 'traffic');
  }

  // Reading the scroll position needs layout, so a poll reads every visible log view first (while
  // layout is still clean), then writes, then scrolls in the next frame (see applyState).
  logsVisible() {
    return this.expanded && this.tab === 'logs' && !this.paused;
  }

  readLogScroll() {
    const box = this.logs;
    this.logsAtBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 40;
  }

  // One block per line: when the connector adds lines, the oldest leave at the top and the new ones
  // join at the bottom, and the lines in between keep their layout.
  renderLogs(force) {
    if (this.paused) return false;
    if (!force && !this.logsVisible()) return false;
    const lines = this.t.logs || [];
    const shown = this.logLines;
    if (shown && sameLines(shown, lines)) return false;
    const box = this.logs;
    if (!lines.length) {
      box.replaceChildren(el('div', 'logs-empty', 'Waiting for logs…'));
    } else {
      const shift = shown && shown.length ? overlap(shown, lines) : -1;
      if (shift < 0) {
        box.replaceChildren(...lines.map((line) => el('div', 'log-line', line)));
      } else {
        for (let i = 0; i < shift; i++) box.firstChild.remove();
        const kept = shown.length - shift;
        const added = [];
        for (let i = kept; i < lines.length; i++) added.push(el('div', 'log-line', lines[i]));
        box.append(...added);
      }
    }
    this.logLines = lines.slice();
    return true;
  }

  scrollLogs() {
    if (this.logsAtBottom) this.logs.scrollTop = this.logs.scrollHeight;
  }

  togglePause() {
    this.paused = !this.paused;
    setText(this.pauseButton, this.paused ? 'Resume display' : 'Pause display');
    if (!this.paused) this.showLogs();
  }

  showLogs() {
    this.readLogScroll();
    if (!this.logLines) this.logsAtBottom = true;
    this.renderLogs(true);
    this.scrollLogs();
  }

  setStale(stale) {
    this.root.classList.toggle('stale', stale);
  }

  onAuthSwitch() {
    if (this.authBusy) return;
    const auth = this.t.auth || {};
    if (auth.enabled) {
      this.disableAuth();
      return;
    }
    this.setExpanded(true);
    this.selectTab('auth');
    this.authEdited = true;
    this.authEnabled.checked = true;
    this.syncAuthRequired();
    setText(this.authStatus, 'Save to enable password protection.');
    this.authStatus.dataset.tone = '';
    (this.authUsername.value.trim() ? this.authPassword : this.authUsername).focus();
  }

  async disableAuth() {
    this.authBusy = true;
    setDisabled(this.authSwitch, true);
    try {
      await api(`auth?id=${q(this.id)}`, { enabled: false, username: this.t.auth?.username || '', password: '' });
      this.authEdited = false;
      this.authPassword.value = '';
    } catch (e) {
      showError(e.message);
    } finally {
      this.authBusy = false;
      setDisabled(this.authSwitch, false);
    }
    poll();
  }

  async saveAuth() {
    if (this.authBusy) return;
    this.syncAuthRequired();
    if (!this.authForm.reportValidity()) return;
    const enabled = this.authEnabled.checked;
    this.authBusy = true;
    setDisabled(this.authSave, true);
    setDisabled(this.authSwitch, true);
    setText(this.authStatus, 'Saving…');
    this.authStatus.dataset.tone = '';
    try {
      await api(`auth?id=${q(this.id)}`, { enabled, username: this.authUsername.value, password: this.authPassword.value });
      this.authEdited = false;
      this.authPassword.value = '';
      setText(this.authStatus, enabled ? 'Password protection enabled.' : 'Public access enabled.');
      this.authStatus.dataset.tone = 'good';
    } catch (e) {
      setText(this.authStatus, e.message);
      this.authStatus.dataset.tone = 'danger';
    } finally {
      this.authBusy = false;
      setDisabled(this.authSave, false);
      setDisabled(this.authSwitch, false);
    }
    poll();
  }

  async copyLink() {
    const url = this.t.url;
    if (!url) return;
    try {
      await navigator.clipboard.writeText(url);
      setText(this.copyText, 'Copied');
      this.copyButton.classList.add('copied');
      clearTimeout(this.copyTimer);
      this.copyTimer = setTimeout(() => {
        setText(this.copyText, 'Copy link');
        this.copyButton.classList.remove('copied');
      }, 1500);
    } catch {
      showError('Select the public URL in the tunnel row and press Command+C.');
    }
  }

  async openPresenter() {
    try {
      await api(`screen/open?id=${q(this.id)}&native=1`, {});
    } catch (e) {
      showError(e.message);
    }
    poll();
  }

  async stop() {
    try {
      await api(`stop?id=${q(this.id)}`, {});
    } catch (e) {
      showError(e.message);
    }
    poll();
  }

  async start() {
    try {
      await api(`restart?id=${q(this.id)}`, {});
    } catch (e) {
      showError(e.message);
    }
    poll();
  }

  async remove() {
    if (this.removing) return;
    const t = this.t;
    if (t.remote && !window.confirm(`Remove ${t.remote.hostname}? This deletes its Cloudflare tunnel and the DNS record created by Wayloft.`)) return;
    this.removing = true;
    setDisabled(this.removeButton, true);
    try {
      if (!ENDED.has(t.status)) {
        await api(`stop?id=${q(this.id)}`, {});
        // Removal waits for the connector to end; a tunnel that never gets there still gets the
        // request after 12 seconds, and the server then explains why it refuses.
        const deadline = Date.now() + REMOVE_WAIT_MS;
        while (Date.now() < deadline) {
          await sleep(REMOVE_POLL_MS);
          let state;
          try {
            state = await api('state');
          } catch {
            continue;
          }
          applyState(state);
          const current = state.tunnels.find((x) => x.id === this.id);
          if (!current || ENDED.has(current.status)) break;
        }
      }
      await api(`remove?id=${q(this.id)}`, {});
    } catch (e) {
      showError(e.message);
    } finally {
      this.removing = false;
      if (this.root.isConnected) setDisabled(this.removeButton, false);
    }
    poll();
  }
}

// ---------------------------------------------------------------------------------------------
// State: applied on every poll.

function applyState(state) {
  const started = performance.now();
  page.lastState = state;
  const now = Date.now();
  page.installed = !!state.installed;
  page.account = state.account || null;
  page.tunnels = Array.isArray(state.tunnels) ? state.tunnels : [];
  renderAccount();

  const storageError = state.storageError || '';
  setHidden($('storage-notice'), !storageError);
  if (storageError) setText($('storage-text'), `Saved tunnels unavailable: ${storageError}. Unlock Keychain and restart.`);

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
        for (const fn of deferred.splice(0)) fn();
      }, 0);
    }, 0));
  }
  if (performance.getEntriesByName('wayloft-state').length > 200) performance.clearMeasures('wayloft-state');
}

// matchMedia lays the page out (a media query may depend on the scroll bars), so the queries are
// made once the first state is on screen.
let reducedMotion = null;

function setConnection(kind) {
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

function showPage() {
  $('main').classList.remove('booting');
}

async function poll() {
  if (page.busy.polling) return;
  page.busy.polling = true;
  try {
    const state = await api('state');
    applyState(state);
  } catch {
    setConnection('unknown');
    showPage();
    page.stale = true;
    for (const view of page.views.values()) view.setStale(true);
  } finally {
    page.busy.polling = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Overview.

let overviewRates = [];

function renderOverview(now) {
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
  setAttr($('health-ring'), 'aria-label', `Tunnel health ${percent === null ? '—' : percent + '%'}`);
  const arc = $('health-arc');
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

function redrawCharts() {
  palette = null;
  const now = Date.now();
  if (page.tunnels.length) setChart($('overview-chart'), overviewRates, 155, now);
  for (const view of page.views.values()) view.drawChart(now);
}

// ---------------------------------------------------------------------------------------------
// Empty state: its animation runs only while someone can see it.

const emptyMotion = { inView: true, pageVisible: !document.hidden, shown: false };

function setEmpty(shown) {
  emptyMotion.shown = shown;
  setHidden($('empty'), !shown);
  updateEmptyMotion();
}
function updateEmptyMotion() {
  const running = emptyMotion.shown && emptyMotion.inView && emptyMotion.pageVisible;
  $('empty').classList.toggle('paused', !running);
}

// ---------------------------------------------------------------------------------------------
// Health.

async function checkHealth() {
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

// ---------------------------------------------------------------------------------------------
// Theme.

function applyTheme(theme) {
  // Setting the attribute, even to its old value, restyles the whole page.
  if (document.documentElement.dataset.theme === theme) return;
  document.documentElement.dataset.theme = theme;
  for (const radio of document.querySelectorAll('input[name="theme"]')) radio.checked = radio.value === theme;
  redrawCharts();
}

async function chooseTheme(theme) {
  applyTheme(theme);
  try {
    await api('preferences', { theme });
  } catch (e) {
    showError(e.message);
  }
}

// ---------------------------------------------------------------------------------------------
// Account drawer.

function renderAccount() {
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
  const domainRadio = $('mode-domain');
  setDisabled(domainRadio, !linked || page.busy.creating);
  if (!linked && domainRadio.checked) {
    document.querySelector('input[name="mode"][value="quick"]').checked = true;
    renderMode();
  }
  const busy = page.busy.account;
  setDisabled($('account-link'), busy);
  setDisabled($('account-unlink'), busy);
}

function setAccountStatus(text, tone = '') {
  setText($('account-status'), text);
  $('account-status').dataset.tone = tone;
}

async function linkAccount(e) {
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

async function unlinkAccount() {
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

// ---------------------------------------------------------------------------------------------
// Settings drawer: connector installation.

async function installConnector() {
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
// New-connection drawer.

const KINDS = {
  app: { title: 'Application', placeholder: 'My application', route: 'start', notice: 'Tunnel created.' },
  files: { title: 'Files', placeholder: 'Shared files', route: 'files/create', notice: 'File share created.' },
  screen: { title: 'Screen & audio', placeholder: 'Live demonstration', route: 'screen/create', notice: 'Session created. Open the presenter controls from its tile.' },
  video: { title: 'Video streaming', placeholder: 'Video collection', route: 'video/create', notice: 'Video collection created. Preparing playback.' },
};

const createForm = $('create-form');
const createDrawer = $('create-drawer');
const kindTabs = $('kind-tabs');

function renderCreateButton() {
  const button = $('create-submit');
  setDisabled(button, !page.installed || page.busy.creating);
  setText(button, page.busy.creating ? 'Creating…' : 'Create tunnel');
  setHidden($('create-needs-connector'), page.installed);
}

function setKind(kind) {
  if (kind === page.kind) return;
  const wasVideo = page.kind === 'video';
  page.kind = kind;
  page.kindGeneration++;
  if (wasVideo !== (kind === 'video')) {
    page.draft = null;
    page.chosen = new Set();
    setText($('files-status'), '');
  }
  renderKind();
  if (kind === 'video') loadTools();
}

function renderKind() {
  const kind = page.kind;
  const info = KINDS[kind];
  const tab = $(`kind-${kind}`);
  markSelected(kindTabs, tab);
  $('kind-panel').setAttribute('aria-labelledby', tab.id);
  setText($('create-kind-title'), info.title);
  for (const node of createDrawer.querySelectorAll('[data-kinds]')) {
    setHidden(node, !node.dataset.kinds.split(' ').includes(kind));
  }
  $('create-target').disabled = kind !== 'app';
  $('create-name').placeholder = info.placeholder;
  const video = kind === 'video';
  setText($('files-heading'), video ? 'Selected videos' : 'Selected files');
  if (!page.busy.picking) setText($('files-choose-text'), video ? 'Choose videos' : 'Choose files');
  renderFiles();
  renderHint();
}

function renderHint() {
  const authOn = $('create-auth-switch').getAttribute('aria-checked') === 'true';
  let text = 'Link access';
  let icon = 'link';
  if (page.kind === 'screen') {
    text = 'Approval required';
    icon = 'users';
  } else if (authOn) {
    text = 'Password protected';
    icon = 'key';
  }
  setText($('create-hint-text'), text);
  setIcon($('create-hint').firstElementChild, icon);
}

function setTabsLocked(locked) {
  for (const tab of kindTabs.querySelectorAll('[role="tab"]')) setAttr(tab, 'aria-disabled', locked ? 'true' : null);
}

// Detected apps.

function appIcon(process) {
  const name = String(process || '').toLowerCase();
  if (name.includes('docker')) return 'box';
  if (['node', 'python', 'ruby', 'java', 'php', 'uvicorn'].some((word) => name.includes(word))) return 'terminal';
  return 'app';
}

async function scanApps() {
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

function renderApps() {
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
    });
    li.append(button);
    return li;
  });
  if (!items.length && page.apps !== null) {
    items.push(el('li', 'list-empty', apps.length ? 'No matching ports.' : 'No apps detected. Use a local URL below.'));
  }
  list.replaceChildren(...items);
}

// Files and videos.

async function pickFiles() {
  if (page.busy.picking) return;
  const generation = page.kindGeneration;
  const video = page.kind === 'video';
  page.busy.picking = true;
  const button = $('files-choose');
  setDisabled(button, true);
  setText($('files-choose-text'), 'Selecting…');
  const status = $('files-status');
  setText(status, '');
  status.dataset.tone = '';
  try {
    const draft = await api(video ? 'video/pick' : 'files/pick', {});
    if (generation === page.kindGeneration) {
      if (draft) {
        page.draft = draft;
        page.chosen = new Set((draft.files || []).map((f) => f.id));
      }
      setText(status, '');
    }
  } catch (err) {
    if (generation === page.kindGeneration) {
      setText(status, err.message);
      status.dataset.tone = 'danger';
    }
  } finally {
    page.busy.picking = false;
    setDisabled(button, false);
    renderKind();
  }
}

function renderFiles() {
  const files = page.draft ? (page.draft.files || []).filter((f) => page.chosen.has(f.id)) : [];
  setText($('files-count'), fmt(files.length));
  const rows = files.map((f) => {
    const li = el('li', 'file-row');
    const icon = el('span', 'file-icon');
    setIcon(icon, page.kind === 'video' ? 'video' : 'file');
    const text = el('span', 'file-text');
    text.append(el('span', 'file-name', f.name), el('span', 'file-size', formatSize(f.size)));
    const remove = el('button', 'icon-button small');
    remove.type = 'button';
    remove.title = `Remove ${f.name}`;
    setIcon(remove, 'close');
    remove.addEventListener('click', () => {
      page.chosen.delete(f.id);
      renderFiles();
    });
    li.append(icon, text, remove);
    return li;
  });
  $('files-list').replaceChildren(...rows);
}

// Video encoder.

let toolsTimer = 0;
async function loadTools() {
  clearTimeout(toolsTimer);
  try {
    page.tools = await api('video/tools');
  } catch (err) {
    page.tools = { error: err.message, installed: false, installing: false };
  }
  renderEncoder();
  if (page.tools.installing && createDrawer.open && page.kind === 'video') toolsTimer = setTimeout(loadTools, TOOLS_MS);
}

function renderEncoder() {
  const tools = page.tools || { error: '', installed: false, installing: false };
  const status = $('encoder-status');
  let text = '';
  if (tools.error) text = tools.error;
  else if (tools.installed) text = '';
  else if (tools.installing) text = 'Installing encoder…';
  else text = 'Encoder required';
  setText(status, text);
  status.dataset.tone = tools.error ? 'danger' : '';
  setHidden($('encoder-install'), !!tools.installed);
  setDisabled($('encoder-install'), !!tools.installing);
  setHidden($('encoder-status'), !text);
}

async function installEncoder() {
  try {
    await api('video/install', {});
  } catch (err) {
    setText($('encoder-status'), err.message);
    return;
  }
  loadTools();
}

// Public link: quick or custom domain.

function mode() {
  return createForm.querySelector('input[name="mode"]:checked')?.value || 'quick';
}

function renderMode() {
  const domain = mode() === 'domain';
  setHidden($('domain-fields'), !domain);
  $('create-zone').disabled = !domain;
  $('create-subdomain').disabled = !domain;
  renderPreview();
}

async function loadZones() {
  if (page.busy.zones) return;
  page.busy.zones = true;
  const status = $('zones-status');
  setText(status, 'Loading domains…');
  status.dataset.tone = '';
  try {
    page.zones = await api('account/zones');
    page.zonesLoaded = true;
    setText(status, page.zones.length ? '' : 'No active domains found. Check your zone permissions and nameservers.');
  } catch (err) {
    page.zones = [];
    setText(status, err.message);
    status.dataset.tone = 'danger';
  } finally {
    page.busy.zones = false;
  }
  const select = $('create-zone');
  const previous = select.value;
  select.replaceChildren(...page.zones.map((z) => {
    const option = el('option', '', z.name);
    option.value = z.id;
    return option;
  }));
  if (page.zones.some((z) => z.id === previous)) select.value = previous;
  renderPreview();
}

function renderPreview() {
  const zone = page.zones.find((z) => z.id === $('create-zone').value);
  const preview = $('hostname-preview');
  if (mode() !== 'domain' || !zone) {
    setText(preview, '');
    return;
  }
  const sub = $('create-subdomain').value.trim().toLowerCase() || 'app';
  setText(preview, `${sub}.${zone.name}`);
}

// Creation authentication.

function setCreateAuth(on) {
  const sw = $('create-auth-switch');
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
  sw.setAttribute('aria-label', on ? 'Disable Basic authentication' : 'Enable Basic authentication');
  setHidden($('create-auth-fields'), !on);
  $('create-username').required = on;
  $('create-password').required = on;
  $('create-username').disabled = !on;
  $('create-password').disabled = !on;
  if (!on) $('create-password').value = '';
  renderHint();
}

function toggleCreatePassword() {
  const input = $('create-password');
  const show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  $('create-password-toggle').title = show ? 'Hide creation password' : 'Show creation password';
  setIcon($('create-password-toggle').firstElementChild, 'eye');
}

function setCreateError(text) {
  setText($('create-error'), text);
}

function resetCreateForm() {
  createForm.reset();
  page.draft = null;
  page.chosen = new Set();
  page.selectedApp = '';
  page.appsQuery = '';
  $('create-password').type = 'password';
  $('create-password-toggle').title = 'Show creation password';
  setCreateAuth(false);
  renderMode();
  renderKind();
  renderApps();
}

async function submitCreate(e) {
  e.preventDefault();
  if (page.busy.creating || !page.installed) return;
  setCreateError('');
  const kind = page.kind;
  const fileKind = kind === 'files' || kind === 'video';
  if (fileKind && (!page.draft || page.chosen.size === 0)) {
    setCreateError('Choose at least one file.');
    return;
  }
  if (!createForm.reportValidity()) return;

  const authOn = $('create-auth-switch').getAttribute('aria-checked') === 'true';
  const linkMode = mode();
  const body = {};
  if (kind === 'screen') {
    body.quality = createForm.querySelector('input[name="quality"]:checked')?.value || '1080';
    body.turnURL = $('turn-url').value.trim();
    body.turnUsername = $('turn-username').value;
    body.turnPassword = $('turn-password').value;
  } else if (fileKind) {
    body.draftID = page.draft.id;
    body.fileIDs = page.draft.files.filter((f) => page.chosen.has(f.id)).map((f) => f.id);
  } else {
    body.target = $('create-target').value.trim();
  }
  body.name = $('create-name').value.trim();
  body.mode = linkMode;
  body.zoneID = linkMode === 'domain' ? $('create-zone').value : '';
  body.subdomain = linkMode === 'domain' ? $('create-subdomain').value.trim().toLowerCase() : '';
  body.auth = authOn ? { enabled: true, username: $('create-username').value, password: $('create-password').value } : { enabled: false };

  page.busy.creating = true;
  setTabsLocked(true);
  renderCreateButton();
  try {
    await api(KINDS[kind].route, body);
    resetCreateForm();
    createDrawer.close();
    showCreated(KINDS[kind].notice);
  } catch (err) {
    setCreateError(err.message);
  } finally {
    page.busy.creating = false;
    setTabsLocked(false);
    renderCreateButton();
    renderAccount();
  }
  poll();
}

function openCreate(opener) {
  setCreateError('');
  openDrawer(createDrawer, opener);
  scanApps();
  if (page.kind === 'video') loadTools();
  if (mode() === 'domain') loadZones();
}

// ---------------------------------------------------------------------------------------------
// Wiring.

function wire() {
  $('add-button').addEventListener('click', (e) => openCreate(e.currentTarget));
  $('empty-add').addEventListener('click', (e) => openCreate(e.currentTarget));
  $('settings-button').addEventListener('click', (e) => openDrawer($('settings-drawer'), e.currentTarget));
  $('account-button').addEventListener('click', (e) => openDrawer($('account-drawer'), e.currentTarget));
  $('error-dismiss').addEventListener('click', () => setHidden($('error-notice'), true));

  setupDrawer(createDrawer, () => {
    $('turn-password').value = '';
    $('create-password').value = '';
    clearTimeout(toolsTimer);
  });
  setupDrawer($('account-drawer'));
  setupDrawer($('settings-drawer'));

  setupTabs(kindTabs, (tab) => setKind(tab.dataset.kind), () => page.busy.creating);
  $('apps-refresh').addEventListener('click', scanApps);
  $('apps-search').addEventListener('input', (e) => {
    page.appsQuery = e.target.value;
    renderApps();
  });
  $('files-choose').addEventListener('click', pickFiles);
  $('encoder-install').addEventListener('click', installEncoder);
  for (const radio of createForm.querySelectorAll('input[name="mode"]')) {
    radio.addEventListener('change', () => {
      renderMode();
      if (mode() === 'domain') loadZones();
    });
  }
  $('zones-refresh').addEventListener('click', loadZones);
  $('create-zone').addEventListener('change', renderPreview);
  $('create-subdomain').addEventListener('input', renderPreview);
  $('create-auth-switch').addEventListener('click', (e) => setCreateAuth(e.currentTarget.getAttribute('aria-checked') !== 'true'));
  $('create-password-toggle').addEventListener('click', toggleCreatePassword);
  createForm.addEventListener('submit', submitCreate);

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

  afterFirstRender(() => {
    reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', redrawCharts);
  });
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(redrawCharts, 100);
  });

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

async function loadPreferences() {
  try {
    const prefs = await api('preferences');
    applyTheme(prefs.theme || 'system');
  } catch {
    // Without preferences the page keeps following the system's appearance.
  }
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
