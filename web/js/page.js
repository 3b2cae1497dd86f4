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
