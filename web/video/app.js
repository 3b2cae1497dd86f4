// The player page of a video collection: the catalog with each video's preparation, adaptive HLS
// through hls.js (Media Source Extensions), the browser's own HLS where it has it, or the source
// MP4 while a directly playable video is still being prepared. Every address is relative to the
// page, so it works under any share prefix and behind the authentication gateway. The build joins
// web/base.js in front of this script.

(() => {
  const CATALOG_TIMEOUT = 15000;
  const FAST_POLL = 1000;
  const SLOW_POLL = 4000;
  const IDLE_MS = 2800;
  const SKIP = 10;
  const MAX_RETRIES = 3;
  const MSG = {
    unavailable: 'The sender is unavailable. Reconnecting…',
    loading: 'Loading video…',
    buffering: 'Buffering…',
    pressPlay: 'Press Play to start playback.',
    reconnecting: 'Connection interrupted · reconnecting…',
    interrupted: 'Playback interrupted. Check the connection and retry.',
    videoGone: 'Video unavailable. Keep the sender online and retry.',
    noHLS: 'This browser cannot play HLS video. Try a current Safari, Chrome, Edge or Firefox browser.',
    offline: 'Offline · playback resumes when connected',
    noPiP: 'Picture in picture is unavailable for this video.',
  };

  const video = $('video');
  const player = $('player');

  const state = {
    title: '',
    videos: [],
    selected: '', // id of the selected video
    drawn: '', // what the playlist shows, to redraw only on change
    pollTimer: 0,
    polling: false,
    closed: false,
    // The player of the selected video.
    generation: 0,
    hls: null,
    track: null,
    loadedQualities: 0,
    loadedReady: false,
    adaptive: false, // the source is HLS rather than the source MP4
    networkRetries: 0,
    mediaRetries: 0,
    retryTimer: 0,
    startAt: 0,
    failure: null, // {id, position, playing} while a failure is showing
    wantPlay: false,
    seeking: false,
    idleTimer: 0,
    pressed: false,
    filled: false, // full screen by filling the window, where the browser has no full-screen mode
  };

  // ---- formatting ----

  const pad = (n) => String(n).padStart(2, '0');
  // Minutes and seconds under an hour, hours, minutes and seconds from then on; unknown is 0:00.
  function formatTime(seconds) {
    if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
    const total = Math.floor(seconds);
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return h > 0 ? `${pad(h)}:${pad(m)}:${pad(s)}` : `${pad(m)}:${pad(s)}`;
  }

  const percent = (v) => `${Math.floor(Math.max(0, Math.min(100, Number(v) || 0)))}%`;
  const isPlayable = (v) => !!v && (v.playable === true || v.status === 'ready');
  const mediaURL = (v, file) => `media/${encodeURIComponent(v.id)}/${file}`;
  const byID = (id) => state.videos.find((v) => v.id === id);
  const selectedVideo = () => byID(state.selected);

  function setStatus(text) {
    $('player-status').textContent = text || '';
    $('player-status').hidden = !text;
  }

  function setAlert(text) {
    $('alert').textContent = text || '';
  }

  // ---- catalog ----

  async function poll() {
    clearTimeout(state.pollTimer);
    if (state.closed || state.polling) return;
    state.polling = true;
    let delay = SLOW_POLL;
    try {
      const catalog = await fetchCatalog('videos', CATALOG_TIMEOUT);
      if (state.closed) return;
      state.title = String(catalog.title || '');
      state.videos = catalog.videos;
      if ($('alert').textContent === MSG.unavailable) setAlert('');
      render();
      const busy = state.videos.some((v) => v.status === 'preparing' || v.status === 'queued');
      delay = busy ? FAST_POLL : SLOW_POLL;
    } catch {
      if (!state.selected) setAlert(MSG.unavailable);
    } finally {
      state.polling = false;
      if (!state.closed) state.pollTimer = setTimeout(poll, delay);
    }
  }

  function render() {
    const videos = state.videos;
    if (state.title) {
      $('title').textContent = state.title;
      document.title = `${state.title} · Wayloft`;
    }
    const playable = videos.filter(isPlayable).length;
    $('summary').textContent = `${playable} of ${videos.length} playable`;
    $('playlist-count').textContent = String(videos.length);

    if (!state.selected) {
      const first = videos.find(isPlayable);
      if (first) select(first.id, { position: 0, autoplay: false });
    }
    refresh();
    renderEmpty(playable);
  }

  // What depends on the catalog and the selection together.
  function refresh() {
    const drawn = JSON.stringify([state.selected, state.videos]);
    if (drawn !== state.drawn) {
      state.drawn = drawn;
      drawPlaylist();
    }
    $('empty').hidden = !!state.selected;
    renderSelected();
    renderNext();
  }

  function renderEmpty(playable) {
    const videos = state.videos;
    const preparing = videos.filter((v) => v.status === 'preparing');
    const shown = preparing.find((v) => v.id === state.selected) || preparing[0];
    $('prep').hidden = !shown;
    if (shown) {
      $('prep-label').textContent = shown.detail || 'Preparing playback';
      $('prep-percent').textContent = percent(shown.progress);
      $('prep-bar').value = Math.floor(Number(shown.progress) || 0);
    }
    if (playable > 0 || videos.length === 0) return;
    let title = 'Waiting for the encoder';
    let text = 'Another video is preparing. This playlist is in the queue.';
    if (videos.every((v) => v.status === 'failed')) {
      title = 'Couldn’t prepare these videos';
      text = 'Ask the sender to check the errors in the playlist.';
    } else if (preparing.length > 0) {
      title = 'Preparing playback';
      text = 'Playback opens as soon as the first part is ready.';
    }
    $('empty-title').textContent = title;
    $('empty-text').textContent = text;
  }

  function renderSelected() {
    const v = selectedVideo();
    const line = $('background-line');
    let text = '';
    if (v && v.status !== 'ready') text = v.status === 'preparing' ? `Preparing qualities · ${percent(v.progress)}` : String(v.detail || '');
    line.textContent = text;
    line.hidden = !text;
    const more = !!v && ((v.qualities || []).length > state.loadedQualities || (v.status === 'ready' && !state.loadedReady));
    $('load-qualities').hidden = !more;
  }

  function nextPlayable() {
    const videos = state.videos;
    const at = videos.findIndex((v) => v.id === state.selected);
    return videos.slice(at + 1).find(isPlayable) || null;
  }

  function renderNext() {
    $('next').disabled = !nextPlayable();
  }

  // ---- playlist ----

  function playIcon() {
    const span = el('span', 'entry-icon');
    span.setAttribute('aria-hidden', 'true');
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    path.setAttribute('d', 'M8 5.5v13l10.5-6.5z');
    svg.append(path);
    span.append(svg);
    return span;
  }

  function entryLine(v) {
    if (v.status === 'ready') {
      const qualities = v.qualities || [];
      const top = qualities.length ? ` · ${Math.max(...qualities)}p` : '';
      return `${formatTime(v.duration)}${top}`;
    }
    let line = String(v.detail || '');
    if (v.status === 'preparing') {
      line += ` · ${percent(v.progress)}`;
      if (isPlayable(v)) line += ' · Play now';
    }
    return line;
  }

  // Entries are kept and updated in place: a redraw every second while videos are preparing must
  // neither take the keyboard focus away nor fetch the posters again.
  const entries = new Map(); // id -> {item, button, thumb, poster, name, line, bar}

  function makeEntry(v) {
    const item = el('li', 'entry-item');
    const button = el('button', 'entry');
    button.type = 'button';
    const thumb = el('span', 'entry-thumb');
    const body = el('span', 'entry-body');
    const name = el('span', 'entry-name');
    const line = el('span', 'entry-line');
    const bar = el('progress', 'entry-bar');
    bar.max = 100;
    body.append(name, line, bar);
    button.append(thumb, body);
    button.addEventListener('click', () => select(v.id, { position: 0, autoplay: true }));
    item.append(button);
    return { item, button, thumb, poster: null, name, line, bar };
  }

  function updateEntry(e, v) {
    e.button.dataset.status = v.status;
    e.button.disabled = !isPlayable(v);
    if (v.id === state.selected) e.button.setAttribute('aria-current', 'true');
    else e.button.removeAttribute('aria-current');
    const poster = v.status === 'ready';
    if (e.poster !== poster) {
      e.poster = poster;
      if (poster) {
        const img = el('img');
        img.alt = '';
        img.decoding = 'async';
        img.addEventListener('error', () => img.replaceWith(playIcon()), { once: true });
        img.src = mediaURL(v, 'poster.jpg');
        e.thumb.replaceChildren(img);
      } else {
        e.thumb.replaceChildren(playIcon());
      }
    }
    e.name.textContent = String(v.name || '');
    e.line.textContent = entryLine(v);
    e.bar.hidden = v.status !== 'preparing';
    e.bar.value = Math.floor(Number(v.progress) || 0);
    e.bar.setAttribute('aria-label', `Preparing ${v.name}`);
  }

  function drawPlaylist() {
    const seen = new Set();
    const items = state.videos.map((v) => {
      seen.add(v.id);
      let e = entries.get(v.id);
      if (!e) {
        e = makeEntry(v);
        entries.set(v.id, e);
      }
      updateEntry(e, v);
      return e.item;
    });
    for (const id of [...entries.keys()]) if (!seen.has(id)) entries.delete(id);
    const list = $('playlist');
    const same = items.length === list.children.length && items.every((item, i) => list.children[i] === item);
    if (!same) list.replaceChildren(...items);
  }

  // ---- the player ----

  function discard() {
    state.generation += 1;
    clearTimeout(state.retryTimer);
    if (state.hls) {
      state.hls.destroy();
      state.hls = null;
    }
    for (const track of video.querySelectorAll('track')) track.remove();
    state.track = null;
    video.removeAttribute('src');
    video.removeAttribute('poster');
    video.load();
  }

  function resetChoices() {
    $('quality').replaceChildren(new Option('Auto', '-1'));
    $('captions').replaceChildren(new Option('Off', 'off'));
  }

  // Cues sit a few lines up from the bottom, clear of the controls.
  function placeCues(track) {
    for (const cue of Array.from((track && track.cues) || [])) {
      if (cue.line !== -5) {
        cue.snapToLines = true;
        cue.line = -5;
      }
    }
  }

  // Selects a video: `position` in seconds, `autoplay`, and `adaptive` to force HLS for a video
  // that could play from its source file.
  function select(id, { position = 0, autoplay = false, adaptive = false } = {}) {
    const v = byID(id);
    if (!isPlayable(v)) return;
    state.loadedQualities = (v.qualities || []).length;
    state.loadedReady = v.status === 'ready';
    discard();
    const generation = state.generation;
    state.selected = v.id;
    state.failure = null;
    state.networkRetries = 0;
    state.mediaRetries = 0;
    state.wantPlay = autoplay;
    state.startAt = Math.max(0, Number(position) || 0);
    player.dataset.state = 'loading';
    $('retry').hidden = true;
    setAlert('');
    $('now-title').textContent = String(v.name || '');
    setStatus(MSG.loading);
    resetChoices();
    if (v.status === 'ready') video.poster = mediaURL(v, 'poster.jpg');

    if (v.subtitles) {
      const track = el('track');
      track.kind = 'subtitles';
      track.label = 'Captions';
      track.srclang = 'und';
      track.src = mediaURL(v, 'captions.vtt');
      track.addEventListener('load', () => placeCues(track.track));
      video.append(track);
      track.track.mode = 'hidden';
      state.track = track.track;
      $('captions').append(new Option('On', 'on'));
    }

    const direct = v.direct && v.status !== 'ready' && !adaptive;
    const master = mediaURL(v, 'master.m3u8');
    state.adaptive = !direct;
    if (direct) {
      $('quality-line').textContent = 'Original · instant playback';
      video.src = mediaURL(v, 'original.mp4');
      whenMetadata(generation);
    } else if (window.Hls && window.Hls.isSupported()) {
      $('quality-line').textContent = 'Adaptive streaming';
      startHls(master, generation);
    } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
      $('quality-line').textContent = 'Auto · native HLS';
      video.src = master;
      whenMetadata(generation);
    } else {
      fail(MSG.noHLS);
    }
    refresh();
  }

  function whenMetadata(generation) {
    video.addEventListener('loadedmetadata', () => {
      if (generation !== state.generation) return;
      if (state.startAt > 0) video.currentTime = Math.min(state.startAt, video.duration || state.startAt);
      start();
    }, { once: true });
  }

  function start() {
    player.dataset.state = 'ready';
    if (!state.wantPlay) {
      if ($('player-status').textContent === MSG.loading) setStatus('');
      return;
    }
    const generation = state.generation;
    const played = video.play();
    if (played && played.catch) {
      played.catch((err) => {
        if (generation !== state.generation || (err && err.name === 'AbortError')) return;
        setStatus(MSG.pressPlay);
      });
    }
  }

  function startHls(master, generation) {
    const Hls = window.Hls;
    const hls = new Hls({
      startPosition: state.startAt,
      enableWorker: true,
      maxBufferLength: 30,
      maxMaxBufferLength: 60,
      capLevelToPlayerSize: false,
    });
    state.hls = hls;
    hls.on(Hls.Events.MANIFEST_PARSED, (_event, data) => {
      if (generation !== state.generation) return;
      const quality = $('quality');
      (data.levels || hls.levels).forEach((level, index) => quality.append(new Option(`${level.height}p`, String(index))));
      start();
    });
    hls.on(Hls.Events.LEVEL_SWITCHED, (_event, data) => {
      if (generation === state.generation) renderLevel(data.level);
    });
    hls.on(Hls.Events.ERROR, (_event, data) => {
      if (generation !== state.generation || !data.fatal) return;
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR && state.networkRetries < MAX_RETRIES) {
        state.networkRetries += 1;
        setStatus(MSG.reconnecting);
        const at = video.currentTime || state.startAt;
        state.retryTimer = setTimeout(() => {
          if (generation !== state.generation) return;
          // Without a parsed manifest there is nothing to resume: ask for the master again.
          if (hls.levels && hls.levels.length) hls.startLoad(at);
          else hls.loadSource(master);
        }, 2000 * state.networkRetries);
      } else if (data.type === Hls.ErrorTypes.MEDIA_ERROR && state.mediaRetries < MAX_RETRIES) {
        state.mediaRetries += 1;
        hls.recoverMediaError();
      } else {
        fail(MSG.interrupted);
      }
    });
    hls.loadSource(master);
    hls.attachMedia(video);
  }

  function renderLevel(index) {
    const hls = state.hls;
    const level = hls && hls.levels[index];
    if (level) $('quality-line').textContent = `${hls.autoLevelEnabled ? 'Auto · ' : ''}${level.height}p · H.264 / AAC`;
  }

  // Shows a failure with the way back: the same video again where it stopped.
  function fail(text) {
    const position = video.currentTime || state.startAt || 0;
    const playing = state.wantPlay || !video.paused;
    state.failure = { id: state.selected, position, playing };
    clearTimeout(state.retryTimer);
    if (state.hls) {
      state.hls.destroy();
      state.hls = null;
    }
    player.dataset.state = 'failed';
    setAlert(text);
    setStatus(text);
    $('retry').hidden = false;
  }

  function retry() {
    const failure = state.failure;
    if (!failure) return;
    select(failure.id, { position: failure.position, autoplay: true, adaptive: state.adaptive });
  }

  function loadQualities() {
    const v = selectedVideo();
    if (!v) return;
    select(v.id, { position: video.currentTime || 0, autoplay: !video.paused, adaptive: true });
  }

  // ---- controls ----

  function duration() {
    if (Number.isFinite(video.duration) && video.duration > 0) return video.duration;
    const v = selectedVideo();
    return v && v.duration > 0 ? v.duration : NaN;
  }

  function renderTime() {
    const d = duration();
    const t = video.currentTime || 0;
    const seek = $('seek');
    seek.max = Number.isFinite(d) ? String(d) : '0';
    if (!state.seeking) seek.value = String(t);
    const fill = Number.isFinite(d) && d > 0 ? (t / d) * 100 : 0;
    seek.style.setProperty('--fill', `${fill}%`);
    $('time').textContent = `${formatTime(t)} / ${formatTime(d)}`;
    seek.setAttribute('aria-valuetext', `${formatTime(t)} of ${formatTime(d)}`);
  }

  function setToggle(button, on, onLabel, offLabel, key) {
    button.dataset.on = String(on);
    const label = on ? onLabel : offLabel;
    button.setAttribute('aria-label', label);
    button.title = key ? `${label} (${key})` : label;
  }

  function togglePlay() {
    if (!state.selected) return;
    if (state.failure) {
      retry();
      return;
    }
    if (video.paused || video.ended) {
      state.wantPlay = true;
      start();
    } else {
      state.wantPlay = false;
      video.pause();
    }
  }

  function skip(seconds) {
    if (!state.selected) return;
    const d = duration();
    let to = (video.currentTime || 0) + seconds;
    if (Number.isFinite(d)) to = Math.min(to, d);
    video.currentTime = Math.max(0, to);
    renderTime();
  }

  function playNext() {
    const next = nextPlayable();
    if (next) select(next.id, { position: 0, autoplay: true });
  }

  function setVolume(value) {
    const v = Math.max(0, Math.min(1, Number(value)));
    video.volume = v;
    video.muted = v === 0;
  }

  function toggleMute() {
    if (video.muted || video.volume === 0) {
      if (video.volume === 0) video.volume = 1;
      video.muted = false;
    } else {
      video.muted = true;
    }
  }

  function renderVolume() {
    const muted = video.muted || video.volume === 0;
    setToggle($('mute'), muted, 'Unmute', 'Mute', 'm');
    const value = muted ? 0 : video.volume;
    for (const id of ['volume', 'settings-volume']) {
      $(id).value = String(value);
      $(id).style.setProperty('--fill', `${value * 100}%`);
    }
  }

  const fullscreenElement = () => document.fullscreenElement || document.webkitFullscreenElement || null;

  function isFull() {
    return fullscreenElement() === player || state.filled;
  }

  async function toggleFullscreen() {
    if (isFull()) {
      await leaveFullscreen();
      return;
    }
    const request = player.requestFullscreen || player.webkitRequestFullscreen;
    if (request && (document.fullscreenEnabled || document.webkitFullscreenEnabled)) {
      try {
        await request.call(player);
        return;
      } catch {
        // Refused (an embedding frame, a policy): fill the window instead.
      }
    }
    state.filled = true;
    renderFullscreen();
  }

  async function leaveFullscreen() {
    if (fullscreenElement()) {
      const exit = document.exitFullscreen || document.webkitExitFullscreen;
      try {
        await exit.call(document);
      } catch {
        // Already left.
      }
    }
    if (state.filled) {
      state.filled = false;
      renderFullscreen();
    }
  }

  function renderFullscreen() {
    const on = isFull();
    if (player.dataset.full === 'true' && !on) closeSettings();
    player.dataset.full = String(on);
    document.documentElement.classList.toggle('filled', state.filled);
    setToggle($('fullscreen'), on, 'Exit full screen', 'Full screen', 'f');
  }

  function openSettings(open) {
    $('settings').hidden = !open;
    $('settings-button').setAttribute('aria-expanded', String(open));
    wake();
  }

  function closeSettings() {
    const panel = $('settings');
    if (panel.hidden) return;
    const inside = panel.contains(document.activeElement);
    openSettings(false);
    if (inside) $('settings-button').focus();
  }

  async function pictureInPicture() {
    try {
      if (document.pictureInPictureElement) await document.exitPictureInPicture();
      else await video.requestPictureInPicture();
    } catch {
      setStatus(MSG.noPiP);
    }
  }

  // The controls and the pointer fade after a while without pointer activity during playback,
  // unless the settings are open, a pointer is held down or the keyboard is in the controls.
  function wake() {
    player.dataset.idle = 'false';
    clearTimeout(state.idleTimer);
    state.idleTimer = setTimeout(sleepControls, IDLE_MS);
  }

  function sleepControls() {
    const busy = video.paused || !$('settings').hidden || state.pressed || $('controls').matches(':focus-within');
    if (busy) {
      state.idleTimer = setTimeout(sleepControls, IDLE_MS);
      return;
    }
    player.dataset.idle = 'true';
  }

  const typing = (target) => !!target.closest && !!target.closest('input, select, textarea, button, [contenteditable="true"]');

  function onKey(event) {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key === 'Escape') {
      if (isFull() || !$('settings').hidden) {
        leaveFullscreen();
        closeSettings();
        event.preventDefault();
      }
      return;
    }
    if (typing(event.target)) return;
    const actions = {
      ' ': togglePlay,
      k: togglePlay,
      K: togglePlay,
      m: toggleMute,
      M: toggleMute,
      f: toggleFullscreen,
      F: toggleFullscreen,
      ArrowLeft: () => skip(-SKIP),
      ArrowRight: () => skip(SKIP),
    };
    const action = actions[event.key];
    if (!action) return;
    event.preventDefault();
    wake();
    action();
  }

  // ---- wiring ----

  function wire() {
    $('play').addEventListener('click', togglePlay);
    $('back').addEventListener('click', () => skip(-SKIP));
    $('next').addEventListener('click', playNext);
    $('mute').addEventListener('click', toggleMute);
    for (const id of ['volume', 'settings-volume']) $(id).addEventListener('input', (e) => setVolume(e.target.value));
    const seek = $('seek');
    seek.addEventListener('input', () => {
      state.seeking = true;
      const d = duration();
      if (Number.isFinite(d)) {
        video.currentTime = Math.min(Number(seek.value), d);
        $('time').textContent = `${formatTime(Number(seek.value))} / ${formatTime(d)}`;
      }
    });
    seek.addEventListener('change', () => {
      state.seeking = false;
      renderTime();
    });
    $('quality').addEventListener('change', (e) => {
      if (!state.hls) return;
      state.hls.nextLevel = Number(e.target.value);
      // Back to automatic on the level already playing switches nothing: say so at once.
      renderLevel(state.hls.currentLevel);
    });
    $('speed').addEventListener('change', (e) => {
      video.playbackRate = Number(e.target.value);
    });
    $('brightness').addEventListener('input', (e) => {
      const value = Number(e.target.value);
      video.style.filter = value === 100 ? '' : `brightness(${value}%)`;
      $('brightness-value').textContent = `${value}%`;
    });
    $('captions').addEventListener('change', (e) => {
      if (!state.track) return;
      state.track.mode = e.target.value === 'on' ? 'showing' : 'hidden';
      placeCues(state.track);
    });
    $('settings-button').addEventListener('click', () => openSettings($('settings').hidden));
    $('fullscreen').addEventListener('click', toggleFullscreen);
    $('pip').addEventListener('click', pictureInPicture);
    $('pip').hidden = !(document.pictureInPictureEnabled && video.requestPictureInPicture && !video.disablePictureInPicture);
    $('load-qualities').addEventListener('click', loadQualities);
    $('retry').addEventListener('click', retry);

    // Playback speed survives a change of source only if set again.
    video.addEventListener('loadedmetadata', () => {
      video.playbackRate = Number($('speed').value);
      renderTime();
    });
    video.addEventListener('timeupdate', renderTime);
    video.addEventListener('durationchange', renderTime);
    video.addEventListener('volumechange', renderVolume);
    video.addEventListener('play', () => {
      setToggle($('play'), true, 'Pause', 'Play', 'k');
      player.dataset.playing = 'true';
      wake();
    });
    video.addEventListener('pause', () => {
      setToggle($('play'), false, 'Pause', 'Play', 'k');
      player.dataset.playing = 'false';
      player.dataset.idle = 'false';
    });
    video.addEventListener('waiting', () => {
      if (!state.failure) setStatus(MSG.buffering);
    });
    video.addEventListener('playing', () => {
      setStatus('');
      setAlert('');
      $('retry').hidden = true;
      state.failure = null;
      state.networkRetries = 0;
      state.mediaRetries = 0;
      player.dataset.state = 'ready';
    });
    video.addEventListener('ended', () => {
      state.wantPlay = false;
      if ($('play-next').checked) playNext();
    });
    video.addEventListener('error', () => {
      // With hls.js the library reports (and recovers) media errors itself.
      if (state.hls || !state.selected || !video.getAttribute('src')) return;
      fail(MSG.videoGone);
    });
    // Clicking the picture plays and pauses with a mouse; a tap only brings the controls back.
    video.addEventListener('click', (e) => {
      if (e.pointerType && e.pointerType !== 'mouse') return;
      togglePlay();
    });
    video.addEventListener('dblclick', toggleFullscreen);

    player.addEventListener('keydown', onKey);
    player.addEventListener('pointermove', wake);
    player.addEventListener('pointerdown', () => {
      state.pressed = true;
      wake();
    });
    addEventListener('pointerup', () => {
      state.pressed = false;
    });
    addEventListener('pointercancel', () => {
      state.pressed = false;
    });
    player.addEventListener('focusin', wake);
    document.addEventListener('pointerdown', (e) => {
      if (!$('settings').hidden && !$('settings').contains(e.target) && !$('settings-button').contains(e.target)) openSettings(false);
    });
    for (const name of ['fullscreenchange', 'webkitfullscreenchange']) document.addEventListener(name, renderFullscreen);

    addEventListener('offline', () => setStatus(MSG.offline));
    addEventListener('online', () => {
      if ($('player-status').textContent === MSG.offline) setStatus('');
      if (state.failure) retry();
      poll();
    });
    addEventListener('pagehide', () => {
      state.closed = true;
      state.leftAt = video.currentTime || 0;
      clearTimeout(state.pollTimer);
      clearTimeout(state.idleTimer);
      discard();
    });
    // Back from the browser's page cache: the player was discarded on leaving, so start again.
    addEventListener('pageshow', (e) => {
      if (!e.persisted) return;
      state.closed = false;
      const v = selectedVideo();
      state.selected = '';
      if (v) select(v.id, { position: state.leftAt || 0, autoplay: false });
      poll();
    });
  }

  wire();
  setStatus('');
  renderVolume();
  poll();
})();
