// Tunnel tile: one per tunnel, with its actions, traffic, logs and authentication form.

import { $, setText, setAttr, setHidden, setDisabled, el, regainFocus, sleep, setupTabs, markSelected, setIcon, showError } from './dom.js';
import { refresh, poll, ENDED, kindOf, KIND_NAMES, webURL, lastSample, ratesOf } from './page.js';
import { fmt, formatSize } from './format.js';
import { api, q, word } from './api.js';
import { setChart, chartLabel } from './charts.js';

// Log lines: the server sends the last 200 lines; between polls the window slides.
export function sameLines(a, b) {
  if (a.length !== b.length) return false;
  for (let i = a.length - 1; i >= 0; i--) if (a[i] !== b[i]) return false;
  return true;
}

// The number of lines dropped from the top of `shown` such that its rest starts `lines`, or -1.
export function overlap(shown, lines) {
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
// The tile.

const REMOVE_POLL_MS = 250;
const REMOVE_WAIT_MS = 12000;

export const tileTemplate = $('tile-template');
let tileSerial = 0;

export class Tile {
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
    this.stopButton.addEventListener('click', () => this.call('stop'));
    this.startButton.addEventListener('click', () => this.call('restart'));
    this.removeButton.addEventListener('click', () => this.remove());
    this.pauseButton.addEventListener('click', () => this.togglePause());
    this.authToggle.addEventListener('click', () => {
      const show = this.authPassword.type === 'password';
      this.authPassword.type = show ? 'text' : 'password';
      setText(this.authToggle, show ? 'Hide password' : 'Show password');
      this.nameButtons();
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
    this.nameButtons();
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
    // Stop and Start take each other's place (and Stop is disabled while stopping): the focus, which
    // a disabled or hidden button drops to the page body, moves on to whichever is shown next.
    const focused = document.activeElement;
    if (focused && focused !== document.body) this.pendingFocus = false;
    if ((focused === this.stopButton && (ended || stopping)) || (focused === this.startButton && !ended)) this.pendingFocus = true;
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
    if (this.pendingFocus && (!document.activeElement || document.activeElement === document.body)) {
      const next = ended ? this.startButton : this.stopButton;
      if (!next.disabled && !next.hidden) {
        next.focus();
        this.pendingFocus = false;
      }
    }
    this.nameButtons();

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
    this.nameButtons();
    if (!this.paused) this.showLogs();
  }

  showLogs() {
    this.readLogScroll();
    if (!this.logLines) this.logsAtBottom = true;
    this.renderLogs(true);
    this.scrollLogs();
  }

  // Every tile has the same buttons; each one's accessible name ends with the tunnel's name, so a
  // list of controls (or a voice command) can tell them apart.
  nameButtons() {
    const name = this.t.name || this.t.target || '';
    const named = [
      [this.expandButton, this.expandButton.title],
      [this.authSwitch, this.authSwitch.title],
      [this.copyButton, this.copyText.textContent],
      [this.presenterButton, this.presenterButton.title],
      [this.stopButton, this.stopButton.title],
      [this.startButton, this.startButton.title],
      [this.removeButton, this.removeButton.title],
      [this.pauseButton, this.pauseButton.textContent],
      [this.authToggle, this.authToggle.textContent],
      [this.authSave, this.authSave.textContent],
    ];
    for (const [button, label] of named) setAttr(button, 'aria-label', name ? `${label}: ${name}` : label);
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
      setText(this.authStatus, 'Public access enabled.');
      this.authStatus.dataset.tone = 'good';
    } catch (e) {
      showError(e.message);
    } finally {
      this.authBusy = false;
      setDisabled(this.authSwitch, false);
    }
    regainFocus(this.authSwitch);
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
    regainFocus(this.authSave);
    poll();
  }

  async copyLink() {
    const url = this.t.url;
    if (!url) return;
    try {
      await navigator.clipboard.writeText(url);
      setText(this.copyText, 'Copied');
      this.nameButtons();
      this.copyButton.classList.add('copied');
      clearTimeout(this.copyTimer);
      this.copyTimer = setTimeout(() => {
        setText(this.copyText, 'Copy link');
        this.nameButtons();
        this.copyButton.classList.remove('copied');
      }, 1500);
    } catch {
      showError(`Select the public URL in the tunnel row and press ${word('copyKeys')}.`);
    }
  }

  async openPresenter() {
    try {
      await api(`screen/open?id=${q(this.id)}&native=1`, {});
    } catch {
      // Without a desktop front end (the headless build) the host page opens in this browser
      // instead; a session that is not running answers with its own message here.
      try {
        const { url } = await api(`screen/open?id=${q(this.id)}`, {});
        window.open(url, '_blank', 'noopener');
      } catch (e) {
        showError(e.message);
      }
    }
    poll();
  }

  // The route's call for this tunnel; a refusal shows in the error notice. The state is polled
  // again either way.
  async call(route) {
    try {
      await api(`${route}?id=${q(this.id)}`, {});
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
          refresh.applyState(state);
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
