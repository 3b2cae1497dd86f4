// Wayloft session page: lobby, admission, people, chat, files, hands and moderation, for guests
// and the host alike. Plain ES module, no framework. The room's content-security policy allows
// only same-origin scripts and style sheets, so styles change through classes and the CSSOM.
//
// Every request goes to a route relative to the page's own path (the room's prefix). The media
// connection (screen, microphones, playback) lives behind `media` below: a slot with a fixed
// interface that the page calls at the points where media takes part; until it is filled, the
// media controls stay disabled.

const POLL_MS = 1000;
const REQUEST_MS = 20000;
const UPLOAD_MS = 40000;
const DEGRADE_MS = 12000;
const LOST_MS = 60000;
const CONTROLS_HIDE_MS = 2800;
const MAX_MESSAGES = 200;
const MAX_FILE = 20 * 1024 * 1024;
const SCROLL_SLACK = 60;
const REVOKE_MS = 60000;

const TEXT = {
  waitingApproval: 'Waiting for the host to approve your request…',
  declined: 'The host declined your request or removed you.',
  ended: 'Your session has ended.',
  lost: 'Connection lost. Reopen the invitation to request access again.',
  interrupted: 'Connection interrupted · retrying…',
  hostEnded: 'Session ended.',
  guestLeft: 'You left the session.',
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Icons: 24-unit stroke drawings, created as SVG elements (no markup strings, no inline styles).

const ICONS = {
  logo: ['M4 17c3.5-7 12.5-7 16 0', 'M7.5 17c2-3.6 7-3.6 9 0', 'M12 17v.01'],
  shield: ['M12 3.5l7 2.8v5.2c0 4.4-2.9 7.7-7 9-4.1-1.3-7-4.6-7-9V6.3z', 'M9 12l2.2 2.2L15.5 10'],
  alert: ['M12 8v5', 'M12 16.5v.01', 'M10.3 3.9L2.6 17.3A2 2 0 0 0 4.3 20h15.4a2 2 0 0 0 1.7-2.7L13.7 3.9a2 2 0 0 0-3.4 0z'],
  check: ['M5 12.5l4.2 4.2L19 7'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  screen: ['M3.5 5h17v11h-17z', 'M8.5 20h7', 'M12 16v4', 'M17 9.5c1 .8 1 2.2 0 3', 'M7 9.5c-1 .8-1 2.2 0 3'],
  present: ['M3.5 5h17v11h-17z', 'M8.5 20h7', 'M12 16v4', 'M12 13.5V8', 'M9.5 10.3L12 8l2.5 2.3'],
  pause: ['M9 6v12', 'M15 6v12'],
  play: ['M8 5.5v13l10.5-6.5z'],
  stop: ['M7 7h10v10H7z'],
  mic: ['M12 14.5a3 3 0 0 0 3-3V6.5a3 3 0 0 0-6 0v5a3 3 0 0 0 3 3z', 'M6 11.5a6 6 0 0 0 12 0', 'M12 17.5V20'],
  'mic-off': ['M15 10V6.5a3 3 0 0 0-5.7-1.3', 'M9 9.5v2a3 3 0 0 0 4.6 2.5', 'M6 11.5a6 6 0 0 0 9.6 4.8', 'M18 11.5c0 .6-.1 1.2-.3 1.8', 'M12 17.5V20', 'M4 4l16 16'],
  speaker: ['M4.5 9.5h3.5l4.5-4v13l-4.5-4H4.5z', 'M15.5 9a4 4 0 0 1 0 6', 'M18 6.5a7.5 7.5 0 0 1 0 11'],
  refresh: ['M19 12a7 7 0 1 1-2.1-5', 'M19 4.5V9h-4.5'],
  hand: ['M8 12V6.5a1.5 1.5 0 0 1 3 0V11', 'M11 10.5V5a1.5 1.5 0 0 1 3 0v5.5', 'M14 10.5V6.5a1.5 1.5 0 0 1 3 0V14a6 6 0 0 1-6 6h-.5a5.5 5.5 0 0 1-4.6-2.5L4.4 14a1.5 1.5 0 0 1 2.4-1.8L8 13.5'],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  lock: ['M6.5 10.5h11v9h-11z', 'M8.5 10.5V8a3.5 3.5 0 0 1 7 0v2.5', 'M12 14v2'],
  unlock: ['M6.5 10.5h11v9h-11z', 'M8.5 10.5V8a3.5 3.5 0 0 1 6.8-1.2', 'M12 14v2'],
  expand: ['M4.5 9V4.5H9', 'M15 4.5h4.5V9', 'M19.5 15v4.5H15', 'M9 19.5H4.5V15'],
  shrink: ['M9 4.5V9H4.5', 'M19.5 9H15V4.5', 'M15 19.5V15h4.5', 'M4.5 15H9v4.5'],
  leave: ['M14 4.5H6.5v15H14', 'M10.5 12h9', 'M16.5 8.5L20 12l-3.5 3.5'],
  signal: ['M5 18.5v-3', 'M9.7 18.5v-6', 'M14.3 18.5v-9', 'M19 18.5v-12'],
  paperclip: ['M19.5 11.5l-7.4 7.4a4.6 4.6 0 0 1-6.5-6.5l7.6-7.6a3 3 0 0 1 4.3 4.3l-7.5 7.5a1.5 1.5 0 0 1-2.1-2.1l6.9-6.9'],
  send: ['M4.5 12L20 4.5 14.5 20l-2.8-6.2z', 'M11.7 13.8L20 4.5'],
  file: ['M6.5 3.5h7l4 4v13h-11z', 'M13.5 3.5v4h4', 'M12 11v6', 'M9.5 14.5L12 17l2.5-2.5'],
};

const SVG_NS = 'http://www.w3.org/2000/svg';

function makeIcon(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.classList.add('icon');
  for (const d of ICONS[name] || ICONS.screen) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

function setIcon(holder, name) {
  if (holder.dataset.drawn === name) return;
  holder.dataset.icon = name;
  holder.dataset.drawn = name;
  holder.replaceChildren(makeIcon(name));
}

// ---------------------------------------------------------------------------------------------
// Small DOM helpers that touch the document only when a value really changes: the page is
// re-rendered after every poll, once a second.

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}
function setDisabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}
function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}
// An icon button's tooltip and accessible name are the same text.
function setLabel(button, label) {
  setAttr(button, 'title', label);
  setAttr(button, 'aria-label', label);
}
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---------------------------------------------------------------------------------------------
// Session token: from the fragment (the host URL carries it there), else this tab's storage.
// The address bar keeps only the bare path, so the token is neither shown nor bookmarked.

const storageKey = 'wayloft-session:' + location.pathname;
const store = {
  get() {
    try {
      return sessionStorage.getItem(storageKey) || '';
    } catch {
      return '';
    }
  },
  set(value) {
    try {
      sessionStorage.setItem(storageKey, value);
    } catch {
      // Storage refused (private mode quotas): the token then lives for this page only.
    }
  },
  forget() {
    try {
      sessionStorage.removeItem(storageKey);
    } catch {
      // Nothing was stored.
    }
  },
};

let token = location.hash.replace(/^#/, '') || store.get();
history.replaceState(null, '', location.pathname);
if (token) store.set(token);

// ---------------------------------------------------------------------------------------------
// Requests to the room. A refusal becomes an Error whose text is the room's own sentence.

class RoomError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function request(path, { method = 'GET', json, body, headers = {}, timeout = REQUEST_MS } = {}) {
  const init = { method, headers: { 'X-Session-Token': token, ...headers }, cache: 'no-store', credentials: 'omit' };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (body !== undefined) {
    init.body = body;
  }
  if (timeout) init.signal = AbortSignal.timeout(timeout);
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err && err.name === 'TimeoutError') throw new RoomError('The session did not answer in time', 0);
    throw new RoomError('The session cannot be reached right now', 0);
  }
  if (!res.ok) {
    const text = (await res.text().catch(() => '')).trim();
    throw new RoomError(text || `The session refused the request (HTTP ${res.status})`, res.status);
  }
  return res;
}

async function requestJSON(path, options) {
  const res = await request(path, options);
  return res.json();
}

const action = (name, fields = {}) => requestJSON('action', { method: 'POST', json: { action: name, member: '', ...fields } });

// ---------------------------------------------------------------------------------------------
// Page state (memory only).

const page = {
  state: null,
  ended: false,
  polling: false,
  pollAgain: false,
  lastSuccess: Date.now(),
  lastRendered: 0,
  approvalFor: '',
  dismissed: new Set(),
  firstApproved: false,
  peopleKey: '',
  refocus: '',
  tab: 'people',
};

const native = window.wayloftNative === true;
const isHost = () => page.state?.self?.id === 'host';
const selfId = () => page.state?.self?.id || '';
const members = () => page.state?.members || [];
const isPresenter = () => !!page.state && page.state.presenter === selfId();

// ---------------------------------------------------------------------------------------------
// Media slot. The media connection fills these in; the rest of the page calls them where the
// connection takes part (after each approved state, when polling degrades, when finishing) and
// reads `capturing` and `connected` to render its controls. Until then nothing is captured,
// sent or played, and the controls marked `data-media` stay disabled.

const media = {
  available: false,
  connected: false,
  capturing: false,
  onApprovedState(/* state */) {},
  tearDown() {},
  close() {},
  renderControls() {},
};

// ---------------------------------------------------------------------------------------------
// Notices: the error line shows the room's message texts; the notice line confirms a command.

let noticeTimer = 0;
function showError(message) {
  setText($('error-text'), message);
  setHidden($('error'), false);
}
function clearError() {
  setHidden($('error'), true);
}
function showNotice(message) {
  setText($('notice-text'), message);
  setHidden($('notice'), false);
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => setHidden($('notice'), true), 4000);
}

function setConnection(text, state) {
  setText($('connection-text'), text);
  setAttr($('connection'), 'data-state', state);
}

// ---------------------------------------------------------------------------------------------
// Polling.

async function poll() {
  if (!token || page.ended) return;
  if (page.polling) {
    // An action asked for fresh state while a poll is under way: take one more right after.
    page.pollAgain = true;
    return;
  }
  page.polling = true;
  try {
    const state = await requestJSON('state');
    page.lastSuccess = Date.now();
    if (!page.ended) applyState(state);
  } catch (err) {
    pollFailed(err);
  } finally {
    page.polling = false;
  }
  if (page.pollAgain) {
    page.pollAgain = false;
    poll();
  }
}

function pollFailed(err) {
  if (page.ended) return;
  // The room knows no member by this token: the room closed (the session ended) or it forgot
  // this member long ago. Waiting out the minute would not bring the session back.
  if (err.status === 401) {
    finish(TEXT.ended);
    return;
  }
  setConnection(TEXT.interrupted, 'warning');
  const silent = Date.now() - page.lastSuccess;
  if (silent > LOST_MS) finish(TEXT.lost);
  else if (silent > DEGRADE_MS) media.tearDown();
}

function applyState(state) {
  page.state = state;
  const title = state.title || 'Live session';
  setText($('session-title'), title);
  if (document.title !== title + ' · Wayloft') document.title = title + ' · Wayloft';
  const status = state.self?.status;
  if (status === 'pending') {
    showLobby(TEXT.waitingApproval, false);
    setConnection('Waiting for approval', 'waiting');
    return;
  }
  if (status !== 'approved') {
    finish(status === 'removed' ? TEXT.declined : TEXT.ended);
    return;
  }
  setHidden($('lobby'), true);
  setHidden($('session'), false);
  if (!page.firstApproved) {
    page.firstApproved = true;
    if ([...$('quality').options].some((o) => o.value === state.quality)) $('quality').value = state.quality;
  }
  if (!media.available) setConnection('Connected', 'good');
  if (native && isHost() && state.nativeError) showError(state.nativeError);
  media.onApprovedState(state);
  renderPeople();
  renderHands();
  renderChat();
  renderApproval();
  renderControls();
}

function showLobby(message, withForm) {
  setHidden($('session'), true);
  setHidden($('lobby'), false);
  setHidden($('join-form'), !withForm);
  setText($('lobby-message'), message);
  setHidden($('lobby-message'), !message);
}

// ---------------------------------------------------------------------------------------------
// Joining.

$('join-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const name = $('join-name').value;
  const button = $('join-button');
  setDisabled(button, true);
  try {
    const joined = await requestJSON('join', { method: 'POST', json: { name } });
    token = joined.token;
    store.set(token);
    page.lastSuccess = Date.now();
    clearError();
    showLobby(TEXT.waitingApproval, false);
    poll();
  } catch (err) {
    showError(err.message);
  } finally {
    setDisabled(button, false);
  }
});

// ---------------------------------------------------------------------------------------------
// Finishing: a finished page stays finished; reopening the invitation starts over.

function finish(message) {
  leaveFullscreen();
  page.ended = true;
  media.close();
  showLobby(message, false);
  setConnection('Session ended', 'ended');
  if ($('approval').open) $('approval').close();
  page.approvalFor = '';
  store.forget();
  token = '';
}

async function leaveSession() {
  const host = isHost();
  if (host && !confirm('End this session for everyone?')) return;
  setDisabled($('leave-button'), true);
  try {
    await action(host ? 'end' : 'leave');
  } catch {
    // The page is left either way; the room's timers take care of a member it did not hear from.
  }
  finish(host ? TEXT.hostEnded : TEXT.guestLeft);
}

// Closing the tab or navigating away leaves the session (for the host: ends it for everyone).
// A reload should not: the token stays in this tab's storage and the reloaded page goes on. The
// page cannot tell a reload from a close once it is unloading, so it notes the reloads it can
// see coming: those started by script (the Navigation API's navigate event) and the reload keys.
// A reload from the browser's own button still counts as leaving.
let reloadingUntil = 0;
const RELOAD_GRACE_MS = 10000;
if (window.navigation) {
  window.navigation.addEventListener('navigate', (e) => {
    if (e.navigationType === 'reload') reloadingUntil = Date.now() + RELOAD_GRACE_MS;
  });
}
window.addEventListener('keydown', (e) => {
  const key = e.key.toLowerCase();
  if (key === 'f5' || ((e.ctrlKey || e.metaKey) && key === 'r')) reloadingUntil = Date.now() + RELOAD_GRACE_MS;
}, true);
window.addEventListener('pagehide', (e) => {
  if (e.persisted || Date.now() < reloadingUntil || !token || page.ended) return;
  try {
    fetch('action', {
      method: 'POST',
      keepalive: true,
      credentials: 'omit',
      headers: { 'X-Session-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ action: 'leave' }),
    });
  } catch {
    // Unloading: nothing left to tell.
  }
  media.close();
});

// ---------------------------------------------------------------------------------------------
// People.

const STATUS_ORDER = (m) => (m.id === 'host' ? 0 : m.status === 'pending' ? 1 : m.hand ? 2 : 3);
const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

function sortedMembers() {
  return [...members()].sort((a, b) => STATUS_ORDER(a) - STATUS_ORDER(b) || collator.compare(a.name, b.name));
}

function memberLine(m) {
  if (m.status === 'pending') return 'Waiting for approval';
  if (m.id === 'host') return 'Host';
  if (m.hand) return 'Hand raised';
  return m.muted ? 'Microphone locked' : 'Microphone allowed';
}

function initial(name) {
  const first = [...(name || '?')][0] || '?';
  return first.toLocaleUpperCase();
}

function renderPeople() {
  const list = members();
  const key = JSON.stringify([page.state.presenter, isHost(), list.map((m) => [m.id, m.name, m.status, m.muted, m.hand, m.presenting])]);
  setText($('people-count'), String(list.filter((m) => m.status === 'approved').length));
  setHidden($('host-tip'), !isHost());
  if (key === page.peopleKey) return;
  page.peopleKey = key;
  const ul = $('people');
  const rows = [];
  for (const m of sortedMembers()) {
    const li = el('li', 'person');
    li.dataset.member = m.id;
    if (m.status === 'pending') li.classList.add('pending');
    const avatar = el('span', 'avatar', initial(m.name));
    avatar.setAttribute('aria-hidden', 'true');
    const who = el('div', 'person-text');
    const name = el('span', 'person-name', m.name + (m.id === selfId() ? ' (you)' : ''));
    const line = el('span', 'person-line', memberLine(m));
    if (m.hand && m.status === 'approved') line.classList.add('raised');
    who.append(name, line);
    if (m.presenting && m.id === page.state.presenter) {
      const tag = el('span', 'person-tag', 'Presenting');
      name.append(' ', tag);
    }
    li.append(avatar, who);
    if (isHost()) {
      const buttons = memberButtons(m);
      if (buttons.length) {
        const box = el('div', 'person-actions' + (buttons.length > 2 ? ' many' : ''));
        box.append(...buttons);
        li.append(box);
      }
    }
    rows.push(li);
  }
  // A keyboard user who just pressed a row's button keeps the focus in that row, on the same
  // command where it still exists (the list is rebuilt whenever a member changes).
  let focused = ul.contains(document.activeElement) ? document.activeElement.dataset.key || '' : '';
  if (!focused && focusIsLost()) focused = page.refocus;
  ul.replaceChildren(...rows);
  if (focused) {
    const member = focused.slice(0, focused.indexOf(':'));
    const again = ul.querySelector(`[data-key="${CSS.escape(focused)}"]`) || ul.querySelector(`[data-member="${CSS.escape(member)}"] button`);
    if (again) {
      again.focus();
      page.refocus = '';
    }
  }
}

function memberButtons(m) {
  const out = [];
  const approved = m.status === 'approved';
  const guest = m.id !== 'host';
  const add = (label, icon, name, fields, tone, confirmText) => {
    const b = el('button', 'icon-button small person-action' + (tone ? ' ' + tone : ''));
    b.type = 'button';
    b.dataset.key = m.id + ':' + name;
    setLabel(b, label);
    const holder = el('span');
    setIcon(holder, icon);
    b.append(holder);
    b.addEventListener('click', () => {
      if (confirmText && !confirm(confirmText)) return;
      runAction(b, name, { member: m.id, ...fields });
    });
    out.push(b);
  };
  if (m.status === 'pending') {
    add('Admit ' + m.name, 'check', 'approve', {}, 'good-text');
    add('Decline ' + m.name, 'close', 'reject', {}, 'danger-text');
    return out;
  }
  if (!approved) return out;
  if (guest) {
    if (m.muted) add('Allow microphone for ' + m.name, 'mic', 'allow-mic');
    else add('Mute ' + m.name, 'mic-off', 'mute');
  }
  if (m.hand) add('Lower hand for ' + m.name, 'hand', 'lower-hand');
  if (m.id !== page.state.presenter) add('Let ' + m.name + ' present', 'present', 'present');
  if (guest) add('Remove ' + m.name, 'leave', 'remove', {}, 'danger-text', 'Remove ' + m.name + ' from this session?');
  return out;
}

// One command from a button: the button is disabled while it runs, and the page polls afterwards.
// A disabled button loses the focus, so a button pressed from the keyboard gets it back afterwards
// (or, once its row was rebuilt meanwhile, its successor does: see renderPeople).
async function runAction(button, name, fields) {
  const hadFocus = !!button && document.activeElement === button;
  if (hadFocus) page.refocus = button.dataset.key || '';
  if (button) setDisabled(button, true);
  try {
    await action(name, fields);
    clearError();
  } catch (err) {
    showError(err.message);
  } finally {
    if (button) setDisabled(button, false);
    if (hadFocus && button.isConnected) {
      if (focusIsLost()) button.focus();
      page.refocus = '';
    }
    poll();
  }
}

const focusIsLost = () => !document.activeElement || document.activeElement === document.body;

// ---------------------------------------------------------------------------------------------
// Raised hands.

function renderHands() {
  const raised = members().filter((m) => m.hand && m.status === 'approved' && m.id !== 'host');
  const count = $('hands-count');
  setText(count, raised.length ? raised.length + ' raised' : '');
  setHidden(count, !raised.length);
  const show = isHost() && raised.length > 0;
  setHidden($('hand-banner'), !show);
  if (show) setText($('hand-banner-text'), raised.length === 1 ? raised[0].name + ' raised a hand' : raised.length + ' people raised their hands');
}

$('hand-review').addEventListener('click', () => {
  leaveFullscreen();
  selectTab('people', true);
});

// ---------------------------------------------------------------------------------------------
// Sidebar tabs (arrow keys, Home and End move between them, as for any tab list).

const TABS = ['people', 'chat'];
function selectTab(name, focus) {
  page.tab = name;
  for (const t of TABS) {
    const tab = $('tab-' + t);
    const on = t === name;
    setAttr(tab, 'aria-selected', String(on));
    tab.tabIndex = on ? 0 : -1;
    setHidden($('panel-' + t), !on);
    if (on && focus) tab.focus();
  }
  if (name === 'chat') {
    setHidden($('chat-unread'), true);
    scrollMessagesToEnd();
  }
}
for (const t of TABS) {
  $('tab-' + t).addEventListener('click', () => selectTab(t, false));
  $('tab-' + t).addEventListener('keydown', (e) => {
    const i = TABS.indexOf(t);
    const next = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: TABS.length - 1 }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    selectTab(TABS[(next + TABS.length) % TABS.length], true);
  });
}

// ---------------------------------------------------------------------------------------------
// Chat.

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const LINK = /(https?:\/\/\S+)/;

function linkified(text) {
  const out = [];
  // With a capturing group, split keeps the links at the odd positions.
  text.split(LINK).forEach((part, i) => {
    if (!part) return;
    if (i % 2 === 0) {
      out.push(document.createTextNode(part));
      return;
    }
    const a = el('a', 'chat-link', part);
    a.href = part;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    out.push(a);
  });
  return out;
}

const formatMB = (size) => (size / 1048576).toFixed(1) + ' MB';

function messageElement(msg) {
  const li = el('li', 'message' + (msg.host ? ' from-host' : ''));
  li.dataset.id = String(msg.id);
  const head = el('p', 'message-head');
  const who = el('span', 'message-name', msg.name + (msg.host && msg.name !== 'Host' ? ' · Host' : ''));
  const when = el('time', 'message-time');
  const at = new Date(msg.time);
  if (!Number.isNaN(at.getTime())) {
    when.dateTime = msg.time;
    when.textContent = timeFormat.format(at);
  }
  head.append(who, when);
  li.append(head);
  if (msg.fileID) {
    const b = el('button', 'file-message');
    b.type = 'button';
    const icon = el('span');
    setIcon(icon, 'file');
    b.append(icon, el('span', 'file-label', msg.text + ' · ' + formatMB(msg.size || 0)));
    b.addEventListener('click', () => download(b, msg.fileID, msg.text));
    li.append(b);
  } else {
    li.append(el('p', 'message-text'));
    li.lastChild.append(...linkified(msg.text));
  }
  return li;
}

function nearEnd(list) {
  return list.scrollHeight - list.scrollTop - list.clientHeight <= SCROLL_SLACK;
}
function scrollMessagesToEnd() {
  const list = $('messages');
  list.scrollTop = list.scrollHeight;
}

function renderChat() {
  const fresh = (page.state.messages || []).filter((m) => m.id > page.lastRendered);
  if (!fresh.length) return;
  const list = $('messages');
  const stick = nearEnd(list);
  for (const msg of fresh) list.append(messageElement(msg));
  page.lastRendered = fresh[fresh.length - 1].id;
  while (list.children.length > MAX_MESSAGES) list.firstElementChild.remove();
  if (stick) scrollMessagesToEnd();
  if (page.tab !== 'chat') setHidden($('chat-unread'), false);
}

// Messages go out one after another, in the order they were written: two requests in flight at
// once could reach the room in either order, and the throttle would then refuse the first.
let chatQueue = Promise.resolve();
function sendChat() {
  const field = $('chat-text');
  const text = field.value;
  if (!text.trim()) {
    field.focus();
    return;
  }
  chatQueue = chatQueue.then(async () => {
    try {
      await action('chat', { text });
      // Only what was sent is cleared: text typed meanwhile stays for the next message.
      if (field.value === text) field.value = '';
      clearError();
    } catch (err) {
      showError(err.message);
    } finally {
      poll();
    }
  });
}

$('chat-form').addEventListener('submit', (e) => {
  e.preventDefault();
  sendChat();
});
$('chat-text').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    sendChat();
  }
});

// ---------------------------------------------------------------------------------------------
// Files: shared through "upload", fetched with the token and saved through an object URL.

async function download(button, id, name) {
  setDisabled(button, true);
  try {
    const res = await request('file/' + encodeURIComponent(id), { timeout: 0 });
    const blob = await res.blob();
    const url = URL.createObjectURL(blob);
    const a = el('a');
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), REVOKE_MS);
  } catch {
    showError('File no longer available');
  } finally {
    setDisabled(button, false);
  }
}

$('attach-button').addEventListener('click', () => $('file-input').click());
$('file-input').addEventListener('change', async () => {
  const input = $('file-input');
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  if (file.size > MAX_FILE) {
    showError('Choose a file of 20 MB or smaller.');
    return;
  }
  const status = $('upload-status');
  setDisabled($('attach-button'), true);
  setText(status, 'Sharing…');
  try {
    await request('upload', {
      method: 'POST',
      body: file,
      headers: { 'X-File-Name': encodeURIComponent(file.name), 'Content-Type': 'application/octet-stream' },
      timeout: UPLOAD_MS,
    });
    clearError();
  } catch (err) {
    showError(err.message);
  } finally {
    setText(status, 'Up to 20 MB per file');
    setDisabled($('attach-button'), false);
    poll();
  }
});

// ---------------------------------------------------------------------------------------------
// Approval dialog (a browser host; a host inside the application gets native alerts instead).

function renderApproval() {
  const dialog = $('approval');
  if (!isHost() || native) {
    if (dialog.open) dialog.close();
    return;
  }
  const pending = members().filter((m) => m.status === 'pending');
  if (dialog.open) {
    if (!pending.some((m) => m.id === page.approvalFor)) {
      page.approvalFor = '';
      dialog.close();
    } else {
      return;
    }
  }
  const next = sortedMembers().find((m) => m.status === 'pending' && !page.dismissed.has(m.id));
  if (!next) return;
  page.approvalFor = next.id;
  setText($('approval-text'), next.name + ' would like to join.');
  dialog.showModal();
  $('approval-admit').focus();
}

function decide(name) {
  const id = page.approvalFor;
  page.approvalFor = '';
  $('approval').close();
  if (id) runAction(null, name, { member: id });
}

$('approval-admit').addEventListener('click', () => decide('approve'));
$('approval-decline').addEventListener('click', () => decide('reject'));
$('approval-review').addEventListener('click', () => {
  page.dismissed.add(page.approvalFor);
  page.approvalFor = '';
  $('approval').close();
  selectTab('people', true);
});
$('approval').addEventListener('cancel', () => {
  page.dismissed.add(page.approvalFor);
  page.approvalFor = '';
});

// ---------------------------------------------------------------------------------------------
// Controls.

function renderControls() {
  const s = page.state;
  const self = s.self;
  const host = isHost();
  const mine = isPresenter();
  const presenter = members().find((m) => m.id === s.presenter);
  const live = !!presenter && presenter.presenting && !presenter.paused;

  for (const node of document.querySelectorAll('[data-media]')) setDisabled(node, !media.available);
  setHidden($('share-button'), !mine);
  setHidden($('pause-button'), !mine);
  setHidden($('stop-button'), !mine);
  setHidden($('capture-options'), !mine);

  const mic = self.muted ? 'Microphone muted by host' : 'Turn microphone on';
  setLabel($('mic-button'), mic);
  setText($('mic-text'), self.muted ? 'Microphone muted by host' : 'Microphone off');

  const hand = $('hand-button');
  setHidden(hand, host);
  setLabel(hand, self.hand ? 'Lower hand' : 'Raise hand');
  setAttr(hand, 'aria-pressed', String(!!self.hand));
  hand.classList.toggle('active', !!self.hand);

  setDisabled($('invite-button'), !s.invitation);

  const lock = $('lock-button');
  setHidden(lock, !host);
  setLabel(lock, s.locked ? 'Unlock session' : 'Lock session');
  setAttr(lock, 'aria-pressed', String(!!s.locked));
  setIcon(lock.firstElementChild, s.locked ? 'lock' : 'unlock');
  lock.classList.toggle('active', !!s.locked);

  setLabel($('leave-button'), host ? 'End session for everyone' : 'Leave session');

  // The stage: the placeholder stays until a presentation runs unpaused.
  setHidden($('placeholder'), live && (!mine || media.capturing || native));
  setText($('placeholder-title'), presenter?.paused ? 'Presentation paused' : mine ? 'Ready when you are' : 'Waiting for the presenter');
  setText($('placeholder-hint'), mine ? (native ? 'Choose a screen or window to share.' : 'Choose a screen, window or tab to share.') : 'The presentation will appear here.');
  const badge = $('presenter-badge');
  setHidden(badge, !(presenter && presenter.presenting));
  if (presenter && presenter.presenting) setText(badge, presenter.name + (mine ? ' · You are presenting' : ' · Presenting'));

  media.renderControls(s);
}

$('hand-button').addEventListener('click', (e) => runAction(e.currentTarget, 'hand', { enabled: !page.state?.self?.hand }));
$('lock-button').addEventListener('click', (e) => runAction(e.currentTarget, 'lock', { enabled: !page.state?.locked }));
$('leave-button').addEventListener('click', leaveSession);
$('invite-button').addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText(page.state.invitation);
    showNotice('Invitation link copied.');
  } catch {
    showError('Clipboard unavailable. Copy the invitation from Wayloft.');
  }
});
$('error-dismiss').addEventListener('click', clearError);

// ---------------------------------------------------------------------------------------------
// Full screen: the stage fills the screen (or the window, where the browser refuses), and the
// controls float over it, fading after a while without pointer or keyboard activity.

let idleTimer = 0;
const stage = $('stage');
const expanded = () => document.fullscreenElement === stage || stage.classList.contains('full-window');

function renderFullscreen() {
  const on = expanded();
  const b = $('fullscreen-button');
  setLabel(b, on ? 'Exit full screen' : 'Full screen');
  setIcon(b.firstElementChild, on ? 'shrink' : 'expand');
  stage.classList.toggle('expanded', on);
  if (on) wake();
  else stage.classList.remove('idle');
}

function wake() {
  stage.classList.remove('idle');
  clearTimeout(idleTimer);
  if (expanded()) idleTimer = setTimeout(() => stage.classList.add('idle'), CONTROLS_HIDE_MS);
}

async function enterFullscreen() {
  try {
    await stage.requestFullscreen();
  } catch {
    stage.classList.add('full-window');
  }
  renderFullscreen();
}

function leaveFullscreen() {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  stage.classList.remove('full-window');
  renderFullscreen();
}

$('fullscreen-button').addEventListener('click', () => (expanded() ? leaveFullscreen() : enterFullscreen()));
document.addEventListener('fullscreenchange', renderFullscreen);
for (const type of ['pointermove', 'pointerdown', 'keydown']) stage.addEventListener(type, wake);
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && stage.classList.contains('full-window')) leaveFullscreen();
});

// ---------------------------------------------------------------------------------------------
// Start-up.

for (const holder of document.querySelectorAll('[data-icon]')) setIcon(holder, holder.dataset.icon);
if (native) setText($('capture-hint'), 'System audio comes from your selected source.');
if (token) {
  showLobby('', false);
} else {
  showLobby('', true);
  $('join-name').focus();
}
poll();
setInterval(poll, POLL_MS);
