// Wayloft session page: lobby, admission, people, chat, files, hands and moderation, for guests
// and the host alike. Plain ES module, no framework. The room's content-security policy allows
// only same-origin scripts and style sheets, so styles change through classes and the CSSOM.
//
// Every request goes to a route relative to the page's own path (the room's prefix). The media
// connection (screen, microphones, playback) lives behind `media` below, which the rest of the
// page calls at the points where media takes part.
//
// The build joins web/base.js in front of this script: `$`, `el`, the icon drawing and the setters
// that touch the document only when a value really changes (the page is re-rendered after every
// poll, once a second) come from there.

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

// ---------------------------------------------------------------------------------------------
// Icons (drawn by iconDrawing).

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

const { setIcon } = iconDrawing(ICONS, 'screen');

// An icon button's tooltip and accessible name are the same text.
function setLabel(button, label) {
  setAttr(button, 'title', label);
  setAttr(button, 'aria-label', label);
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
// Media: one WebRTC connection to the room, with the ten media sections the room expects (screen,
// microphone, source audio, seven receive-only audio), the captured display or native capture,
// the microphone, playback and statistics.

const MEDIA_TEXT = {
  connecting: 'Connecting media…',
  connected: 'Connected · encrypted media',
  blocked: 'Media blocked · reconnecting…',
  interrupted: 'Media interrupted · reconnecting…',
  gaveUp: 'Media could not connect. Check your network or create the session with a TURN relay.',
  turnHint: ' If media cannot connect, configure a TURN relay in the session settings.',
  degraded: 'Sharing paused because the session connection was lost. Reconnect, then choose your screen again.',
  noDisplay: 'Present from a desktop browser such as Chrome. This browser can still watch.',
  notConnected: 'Wait for the media connection before sharing.',
  denied: 'Screen sharing was cancelled or denied. Allow Screen Recording for your browser in macOS System Settings.',
  noAudio: 'This source has no shared audio. Choose an audio-capable source or turn on your microphone.',
  micMuted: 'The host has muted your microphone. Ask them to allow it.',
  playBlocked: 'Click the speaker button to hear the session.',
  playEnabled: 'Session audio enabled.',
  nativeCancelled: 'Sharing cancelled.',
};

const GATHER_MS = 10000;
const RETRY_AFTER_MS = 15000;
const MAX_RETRIES = 4;
const STATS_MS = 2000;
const PUMP_MS = 10;
const NATIVE_AUDIO_MS = 2500;
const NATIVE_RATE = 48000;

// Capture constraints and sender limits by the quality selector's value.
const QUALITY = {
  720: { width: 1280, height: 720, fps: 15, bitrate: 1500000 },
  1080: { width: 1920, height: 1080, fps: 30, bitrate: 3500000 },
  1440: { width: 2560, height: 1440, fps: 30, bitrate: 6000000 },
};
const quality = () => QUALITY[$('quality').value] || QUALITY[1080];

const rtc = {
  pc: null,
  videoSender: null,
  display: null,
  displayNodes: [],
  mic: null,
  micNode: null,
  graph: null,
  connecting: false,
  lastAttempt: 0,
  retries: 0,
  paused: false,
  players: new Map(),
  playout: 0,
  pumping: false,
  lastBytes: null,
};

const connected = () => rtc.pc?.connectionState === 'connected';
const nativeHost = () => native && isHost();
const nativeCapturing = () => nativeHost() && !!page.state?.nativeActive;

// The audio graph: both outgoing audio tracks always exist and carry silence (a silent
// oscillator) until a microphone or a source is connected into their mix.
function audioGraph() {
  if (rtc.graph) return rtc.graph;
  const ctx = new AudioContext();
  const mic = ctx.createMediaStreamDestination();
  const source = ctx.createMediaStreamDestination();
  const osc = ctx.createOscillator();
  const silence = ctx.createGain();
  silence.gain.value = 0;
  osc.connect(silence);
  silence.connect(mic);
  silence.connect(source);
  osc.start();
  rtc.graph = { ctx, mic, source };
  return rtc.graph;
}

function resumeAudio() {
  const g = audioGraph();
  if (g.ctx.state === 'suspended') return g.ctx.resume().catch(() => {});
  return Promise.resolve();
}

// Restricts a transceiver to one codec where the browser lets the page choose.
function preferCodec(transceiver, kind, mime) {
  if (!transceiver.setCodecPreferences || !window.RTCRtpReceiver?.getCapabilities) return;
  const codecs = RTCRtpReceiver.getCapabilities(kind)?.codecs || [];
  const wanted = codecs.filter((c) => c.mimeType.toLowerCase() === mime.toLowerCase());
  if (!wanted.length) return;
  try {
    transceiver.setCodecPreferences(wanted);
  } catch {
    // The browser keeps its own order; the room matches codecs by name.
  }
}

function iceGathered(pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    const timer = setTimeout(resolve, GATHER_MS);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') {
        clearTimeout(timer);
        resolve();
      }
    });
  });
}

function removePlayers() {
  for (const player of rtc.players.values()) {
    player.srcObject = null;
    player.remove();
  }
  rtc.players.clear();
}

function closePeer() {
  const pc = rtc.pc;
  rtc.pc = null;
  rtc.videoSender = null;
  rtc.lastBytes = null;
  if (pc) pc.close();
}

async function connectMedia() {
  const s = page.state;
  if (!token || page.ended || rtc.connecting || s?.self?.status !== 'approved') return;
  rtc.connecting = true;
  rtc.lastAttempt = Date.now();
  setConnection(MEDIA_TEXT.connecting, 'waiting');
  closePeer();
  removePlayers();
  $('remote-video').srcObject = null;
  const graph = audioGraph();
  const pc = new RTCPeerConnection({ iceServers: s.iceServers || [], bundlePolicy: 'max-bundle' });
  rtc.pc = pc;
  try {
    // The order of the sections is the room's contract: screen, microphone, source audio, then
    // seven receive-only audio sections for the other tracks.
    const video = pc.addTransceiver('video', { direction: 'sendrecv' });
    const micStream = graph.mic.stream;
    const sourceStream = graph.source.stream;
    const audio = [
      pc.addTransceiver(micStream.getAudioTracks()[0], { direction: 'sendrecv', streams: [micStream] }),
      pc.addTransceiver(sourceStream.getAudioTracks()[0], { direction: 'sendrecv', streams: [sourceStream] }),
    ];
    for (let i = 0; i < 7; i++) audio.push(pc.addTransceiver('audio', { direction: 'recvonly' }));
    preferCodec(video, 'video', s.videoCodec || 'video/H264');
    for (const t of audio) preferCodec(t, 'audio', 'audio/opus');
    rtc.videoSender = video.sender;
    const track = rtc.display?.getVideoTracks()[0];
    if (isPresenter() && track) await video.sender.replaceTrack(track);

    pc.addEventListener('track', (e) => {
      if (rtc.pc === pc) receiveTrack(e);
    });
    pc.addEventListener('connectionstatechange', () => {
      if (rtc.pc === pc) connectionChanged(pc.connectionState);
    });

    await pc.setLocalDescription(await pc.createOffer());
    await iceGathered(pc);
    const local = pc.localDescription;
    const answer = await requestJSON('offer', { method: 'POST', json: { type: local.type, sdp: local.sdp } });
    if (rtc.pc !== pc || page.ended) return;
    await pc.setRemoteDescription(answer);
    await applyQuality();
  } catch (err) {
    if (!page.ended) {
      showError((err.message || String(err)) + MEDIA_TEXT.turnHint);
      if (rtc.pc === pc) closePeer();
      else pc.close();
    }
  } finally {
    rtc.connecting = false;
    if (page.state) renderControls();
  }
}

function receiveTrack(e) {
  const stream = e.streams[0] || new MediaStream([e.track]);
  if (e.track.kind === 'video') {
    const v = $('remote-video');
    v.srcObject = stream;
    v.play().catch(() => {});
    return;
  }
  // One's own microphone never comes back; the presenter's own source audio is muted locally.
  if (stream.id === 'audio-' + page.state?.self?.slot) return;
  if (rtc.players.has(stream.id)) return;
  const player = document.createElement('audio');
  player.hidden = true;
  player.autoplay = true;
  player.dataset.stream = stream.id;
  player.srcObject = stream;
  player.muted = stream.id === 'source-audio' && isPresenter();
  document.body.append(player);
  rtc.players.set(stream.id, player);
  player.play().catch(() => {
    $('audio-button').classList.add('attention');
    showNotice(MEDIA_TEXT.playBlocked);
  });
}

function connectionChanged(state) {
  if (state === 'connected') {
    setConnection(MEDIA_TEXT.connected, 'good');
    rtc.retries = 0;
    rtc.lastBytes = null;
  } else if (state === 'failed') {
    setConnection(MEDIA_TEXT.blocked, 'warning');
  } else if (state === 'disconnected') {
    setConnection(MEDIA_TEXT.interrupted, 'warning');
  } else {
    setConnection(MEDIA_TEXT.connecting, 'waiting');
  }
  if (page.state) renderControls();
}

async function applyQuality() {
  const q = quality();
  const track = rtc.display?.getVideoTracks()[0];
  if (track) {
    await track.applyConstraints({ width: { ideal: q.width }, height: { ideal: q.height },
      frameRate: { ideal: q.fps, max: q.fps } }).catch(() => {});
  }
  const sender = rtc.videoSender;
  if (!sender) return;
  const params = sender.getParameters();
  if (!params.encodings || !params.encodings.length) params.encodings = [{}];
  params.encodings[0].maxBitrate = q.bitrate;
  params.encodings[0].maxFramerate = q.fps;
  params.degradationPreference = 'maintain-resolution';
  await sender.setParameters(params).catch(() => {});
}

// The session view's native capture ("loftCapture"); a refusal rejects with the native text.
function nativePost(message) {
  const handler = window.webkit?.messageHandlers?.loftCapture;
  if (!handler) return Promise.reject(new Error('Native capture is unavailable'));
  return Promise.resolve(handler.postMessage(message));
}

async function shareScreen() {
  if (nativeHost()) return shareNatively();
  if (!navigator.mediaDevices?.getDisplayMedia) return showError(MEDIA_TEXT.noDisplay);
  if (!connected()) return showError(MEDIA_TEXT.notConnected);
  const q = quality();
  const withAudio = $('source-audio').checked;
  const options = {
    video: { width: { ideal: q.width }, height: { ideal: q.height }, frameRate: { ideal: Math.min(q.fps, 30), max: 30 } },
    audio: withAudio ? { echoCancellation: false, suppressLocalAudioPlayback: false, restrictOwnAudio: true } : false,
    systemAudio: withAudio ? 'include' : 'exclude',
    windowAudio: withAudio ? 'window' : 'exclude',
    selfBrowserSurface: 'exclude',
    surfaceSwitching: 'include',
  };
  let stream;
  try {
    stream = await navigator.mediaDevices.getDisplayMedia(options);
  } catch (err) {
    stopCapture(false);
    showError(err && err.name === 'NotAllowedError' ? MEDIA_TEXT.denied : (err.message || String(err)));
    return;
  }
  stopCapture(false);
  rtc.display = stream;
  const graph = audioGraph();
  await resumeAudio();
  for (const t of stream.getAudioTracks()) {
    const node = graph.ctx.createMediaStreamSource(new MediaStream([t]));
    node.connect(graph.source);
    rtc.displayNodes.push(node);
  }
  const track = stream.getVideoTracks()[0];
  if (track) {
    track.contentHint = 'detail';
    track.addEventListener('ended', () => {
      if (rtc.display === stream) stopCapture(true);
    });
    if (rtc.videoSender) await rtc.videoSender.replaceTrack(track).catch(() => {});
  }
  await applyQuality();
  try {
    await action('capture', { enabled: true });
  } catch (err) {
    showError(err.message);
  }
  const preview = $('preview');
  preview.srcObject = stream;
  preview.play().catch(() => {});
  if (withAudio && stream.getAudioTracks().length === 0) showError(MEDIA_TEXT.noAudio);
  renderControls();
  poll();
}

async function shareNatively() {
  await resumeAudio();
  try {
    await nativePost({ action: 'start', quality: Number($('quality').value), audio: $('source-audio').checked });
  } catch (err) {
    const text = String(err?.message ?? err);
    if (/cancelled/i.test(text)) showNotice(MEDIA_TEXT.nativeCancelled);
    else showError(text);
  }
  poll();
  renderControls();
}

// Ends the display capture (or native capture); `announce` tells the room this page stopped.
function stopCapture(announce) {
  if (nativeHost()) nativePost({ action: 'stop' }).catch(() => {});
  const stream = rtc.display;
  rtc.display = null;
  if (stream) for (const t of stream.getTracks()) t.stop();
  for (const node of rtc.displayNodes) node.disconnect();
  rtc.displayNodes = [];
  if (rtc.videoSender) rtc.videoSender.replaceTrack(null).catch(() => {});
  const preview = $('preview');
  preview.srcObject = null;
  setHidden(preview, true);
  rtc.paused = false;
  if (announce && isPresenter()) action('capture', { enabled: false }).catch((err) => showError(err.message));
  if (page.state) renderControls();
}

function togglePause() {
  rtc.paused = !rtc.paused;
  if (rtc.display) for (const t of rtc.display.getTracks()) t.enabled = !rtc.paused;
  runAction($('pause-button'), 'pause', { enabled: rtc.paused });
}

function stopMic() {
  const stream = rtc.mic;
  rtc.mic = null;
  if (stream) for (const t of stream.getTracks()) t.stop();
  if (rtc.micNode) rtc.micNode.disconnect();
  rtc.micNode = null;
}

async function toggleMic() {
  if (rtc.mic) {
    stopMic();
    renderControls();
    return;
  }
  if (page.state?.self?.muted) return showError(MEDIA_TEXT.micMuted);
  const graph = audioGraph();
  await resumeAudio();
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
  } catch (err) {
    showError(err.message || String(err));
    return;
  }
  // The session may have ended, or the host muted this member, while the browser asked.
  if (page.ended || page.state?.self?.muted || rtc.mic) {
    for (const t of stream.getTracks()) t.stop();
    return;
  }
  rtc.mic = stream;
  rtc.micNode = graph.ctx.createMediaStreamSource(stream);
  rtc.micNode.connect(graph.mic);
  renderControls();
}

async function enablePlayback() {
  await resumeAudio();
  for (const player of rtc.players.values()) player.play().catch(() => {});
  $('remote-video').play().catch(() => {});
  $('audio-button').classList.remove('attention');
  showNotice(MEDIA_TEXT.playEnabled);
}

// Native audio: chunks of interleaved stereo float32 at 48 kHz, played into the source mix.
async function pumpNativeAudio() {
  if (rtc.pumping || !nativeHost() || page.ended || !token || page.state?.self?.status !== 'approved') return;
  rtc.pumping = true;
  try {
    const res = await fetch('native/audio', { headers: { 'X-Session-Token': token }, cache: 'no-store', credentials: 'omit',
      signal: AbortSignal.timeout(NATIVE_AUDIO_MS) });
    if (res.status !== 200) return;
    const bytes = await res.arrayBuffer();
    const g = rtc.graph;
    if (!page.state?.nativeActive || rtc.paused || page.state?.self?.paused || !g || g.ctx.state !== 'running') return;
    if (bytes.byteLength === 0 || bytes.byteLength % 8 !== 0) return;
    playNativeChunk(g, bytes);
  } catch {
    // The next round asks again.
  } finally {
    rtc.pumping = false;
  }
}

function playNativeChunk(g, bytes) {
  const frames = bytes.byteLength / 8;
  const view = new DataView(bytes);
  const buffer = g.ctx.createBuffer(2, frames, NATIVE_RATE);
  const left = buffer.getChannelData(0);
  const right = buffer.getChannelData(1);
  for (let i = 0; i < frames; i++) {
    left[i] = view.getFloat32(i * 8, true);
    right[i] = view.getFloat32(i * 8 + 4, true);
  }
  const node = g.ctx.createBufferSource();
  node.buffer = buffer;
  node.connect(g.source);
  const now = g.ctx.currentTime;
  // Late or far ahead (a gap in delivery, a clock that drifted): start again just ahead of now.
  if (rtc.playout < now || rtc.playout > now + 0.25) rtc.playout = now + 0.04;
  node.start(rtc.playout);
  rtc.playout += frames / NATIVE_RATE;
}

async function collectStats() {
  const pc = rtc.pc;
  if (!pc || pc.connectionState !== 'connected') return;
  let report;
  try {
    report = await pc.getStats();
  } catch {
    return;
  }
  if (rtc.pc !== pc) return;
  const byId = new Map();
  report.forEach((r) => byId.set(r.id, r));
  const outbound = !nativeHost() && !!rtc.display;
  const inbound = !outbound && (!isPresenter() || nativeHost());
  let video = null;
  let relay = false;
  for (const r of byId.values()) {
    if (r.kind === 'video' && ((outbound && r.type === 'outbound-rtp') || (inbound && r.type === 'inbound-rtp'))) {
      if (!video || (r.bytesReceived ?? r.bytesSent ?? 0) > (video.bytesReceived ?? video.bytesSent ?? 0)) video = r;
    }
    if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') {
      const local = byId.get(r.localCandidateId);
      const remote = byId.get(r.remoteCandidateId);
      relay = local?.candidateType === 'relay' || remote?.candidateType === 'relay';
    }
  }
  const transport = relay ? 'Relay' : 'Direct';
  if (!video) {
    setText($('stream-text'), 'Encrypted media connected · ' + transport);
    return;
  }
  const bytes = video.bytesReceived ?? video.bytesSent ?? 0;
  let mbps = 0;
  if (rtc.lastBytes && rtc.lastBytes.id === video.id && video.timestamp > rtc.lastBytes.time) {
    mbps = ((bytes - rtc.lastBytes.bytes) * 8) / ((video.timestamp - rtc.lastBytes.time) / 1000) / 1e6;
  }
  rtc.lastBytes = { id: video.id, bytes, time: video.timestamp };
  const parts = [];
  if (video.frameWidth && video.frameHeight) parts.push(`${video.frameWidth} × ${video.frameHeight}`);
  parts.push(`${Math.round(video.framesPerSecond || 0)} fps`, `${Math.max(0, mbps).toFixed(1)} Mbps`, transport);
  setText($('stream-text'), parts.join(' · '));
}

// The media side of the page, as the rest of it calls it.
const media = {
  available: typeof window.RTCPeerConnection === 'function',
  get connected() {
    return connected();
  },
  get capturing() {
    return !!rtc.display || nativeCapturing();
  },
  onApprovedState(state) {
    const self = state.self;
    if (self.muted && rtc.mic) stopMic();
    // Someone else presents now: this page's capture ends without telling the room.
    if (state.presenter !== self.id && (rtc.display || nativeCapturing())) stopCapture(false);
    if (!this.available) return;
    if (!rtc.pc && !rtc.connecting) {
      connectMedia();
    } else if (rtc.pc && !rtc.connecting && ['failed', 'disconnected', 'closed', 'connecting'].includes(rtc.pc.connectionState) &&
               Date.now() - rtc.lastAttempt > RETRY_AFTER_MS && rtc.retries < MAX_RETRIES) {
      rtc.retries++;
      connectMedia();
    }
    if (rtc.retries >= MAX_RETRIES && !connected()) showError(MEDIA_TEXT.gaveUp);
  },
  // The session's connection was lost for a while: nothing captured is left running.
  tearDown() {
    const sharing = !!rtc.display || nativeCapturing();
    if (sharing) stopCapture(false);
    stopMic();
    closePeer();
    removePlayers();
    $('remote-video').srcObject = null;
    if (sharing) showError(MEDIA_TEXT.degraded);
  },
  close() {
    stopCapture(false);
    stopMic();
    closePeer();
    removePlayers();
    $('remote-video').srcObject = null;
    if (rtc.graph) rtc.graph.ctx.close().catch(() => {});
    rtc.graph = null;
  },
  renderControls(s) {
    const self = s.self;
    const mine = isPresenter();
    const live = connected();
    const capturing = this.capturing;
    setDisabled($('share-button'), !(mine && live));
    setDisabled($('pause-button'), !(mine && capturing));
    setDisabled($('stop-button'), !(mine && capturing));
    setLabel($('pause-button'), rtc.paused ? 'Resume presentation' : 'Pause presentation');
    setIcon($('pause-button').firstElementChild, rtc.paused ? 'play' : 'pause');
    const micLabel = self.muted ? 'Microphone muted by host' : rtc.mic ? 'Turn microphone off' : 'Turn microphone on';
    setLabel($('mic-button'), micLabel);
    setDisabled($('mic-button'), !!self.muted);
    setIcon($('mic-button').firstElementChild, rtc.mic ? 'mic' : 'mic-off');
    $('mic-button').classList.toggle('active', !!rtc.mic);
    setText($('mic-text'), self.muted ? 'Microphone muted by host' : rtc.mic ? 'Microphone on' : 'Microphone off');
    setDisabled($('quality'), !mine);
    setDisabled($('source-audio'), !mine);
    const source = rtc.players.get('source-audio');
    if (source) source.muted = mine;
    setHidden($('preview'), !(mine && rtc.display));
    const presenter = members().find((m) => m.id === s.presenter);
    const showing = !!presenter && presenter.presenting && !presenter.paused;
    setHidden($('remote-video'), (mine && !native) || !showing);
    if (!live) setText($('stream-text'), rtc.pc ? MEDIA_TEXT.connecting : 'Waiting for media');
  },
};

$('share-button').addEventListener('click', shareScreen);
$('stop-button').addEventListener('click', () => stopCapture(true));
$('pause-button').addEventListener('click', togglePause);
$('mic-button').addEventListener('click', toggleMic);
$('audio-button').addEventListener('click', enablePlayback);
$('reconnect-button').addEventListener('click', () => {
  rtc.retries = 0;
  connectMedia();
});
$('quality').addEventListener('change', () => {
  if (nativeHost()) nativePost({ action: 'quality', quality: Number($('quality').value) }).catch((err) => showError(String(err?.message ?? err)));
  else applyQuality();
});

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
setInterval(collectStats, STATS_MS);
if (native) setInterval(pumpNativeAudio, PUMP_MS);
if (token) {
  showLobby('', false);
} else {
  showLobby('', true);
  $('join-name').focus();
}
poll();
setInterval(poll, POLL_MS);
