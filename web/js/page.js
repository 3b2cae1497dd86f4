// Page state (memory only) and what the views share about a tunnel.

export const POLL_MS = 2000;
export const HEALTH_MS = 60000;
export const WINDOW_MS = 300000;
export const BUCKET_MS = 2000;
export const CAPACITY = 8;

export const page = {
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

// poll.js registers itself here, so views can ask for a fresh state without importing it.
export const refresh = {
  poll: () => Promise.resolve(),
  applyState: () => {},
};
export const poll = () => refresh.poll();

export const ENDED = new Set(['Stopped', 'Failed']);
export const CONNECTING = new Set(['Connecting', 'Reconnecting', 'Stopping']);

export function kindOf(t) {
  if (t.screen) return 'screen';
  if (t.share) return t.share.video ? 'video' : 'files';
  return 'app';
}
export const KIND_NAMES = { screen: 'Screen session', video: 'Video collection', files: 'File share', app: 'Application tunnel' };

// Only web addresses become links, whatever text reaches the page as a tunnel's URL.
export function webURL(url) {
  return typeof url === 'string' && /^https?:\/\//i.test(url) ? url : '';
}

export function lastSample(t) {
  return t.samples && t.samples.length ? t.samples[t.samples.length - 1] : null;
}

// Requests per second between consecutive samples, stamped with the later sample's time.
export function ratesOf(samples) {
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
// Number and size formatting.
//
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

// Runs `fn` once the first state is on screen (at once if it already is).
export function afterFirstRender(fn) {
  if (formats) fn();
  else deferred.push(fn);
}
function formatters() {
  return formats || plain;
}
export function loadFormatters() {
  formats = {
    number: new Intl.NumberFormat(),
    rate: new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
    size: new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }),
  };
}
// The work put off by afterFirstRender; called once the locale's formatters are loaded.
export function runDeferred() {
  for (const fn of deferred.splice(0)) fn();
}
export const fmt = (n) => formatters().number.format(n);
export const fmtRate = (n) => formatters().rate.format(n);

export function formatSize(bytes) {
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
