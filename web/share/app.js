// The share page: the catalog of a file share, browser downloads, and resumable downloads in
// 4 MiB byte ranges pinned to the file's entity tag. Every address is relative to the page, so it
// works under any share prefix and behind the authentication gateway. The build joins web/base.js
// in front of this script.

(() => {
  const PIECE = 4 * 1024 * 1024;
  const MEMORY_LIMIT = 32 * 1024 * 1024;
  const MAX_ACTIVE = 2;
  const PIECE_TIMEOUT = 60000;
  const FINAL_TIMEOUT = 30000;
  const TEMP_FOLDER = 'way-loft-downloads';
  const FATAL_PIECE = [401, 403, 404, 409, 410, 412, 416];
  const FATAL_CHECK = [401, 403, 404, 409, 410, 412];
  const MSG = {
    changed: 'The file changed. Ask the sender to share it again.',
    unavailable: 'File unavailable or access changed. Check the share link.',
    unconfirmed: 'The server could not confirm this file version. Use Browser download.',
    checkGone: 'File changed or became unavailable. Ask the sender to share it again.',
    versionChanged: 'File version changed. Download stopped.',
    storageFull: 'Browser storage is full. Use Browser download.',
    failed: 'Download failed. Try Browser download.',
    noQuota: 'Not enough browser storage. Use Browser download for this file.',
    tooLarge: 'This browser cannot store a resumable download this large. Use Browser download.',
    storage: 'Storage unavailable. Use Browser download.',
    noStart: 'Could not start downloads. Use Browser download.',
    unique: 'Could not choose a unique filename',
    offline: 'You’re offline. Downloads will resume when the connection returns.',
  };

  class Fatal extends Error {}

  const state = { files: [], selected: new Set(), jobs: [], starting: false };

  // ---- formatting ----

  function formatSize(bytes) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = Number(bytes) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    const digits = unit === 0 ? 0 : 1;
    return `${new Intl.NumberFormat(undefined, { maximumFractionDigits: digits }).format(value)} ${units[unit]}`;
  }

  function extensionOf(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1) : '';
  }

  function typeLabel(file) {
    const ext = extensionOf(file.name);
    if (ext && ext.length <= 12) return `${ext.toUpperCase()} file`;
    if (file.type === 'application/octet-stream') return 'File';
    return String(file.type || '').split(';')[0].trim();
  }

  function kindOf(type) {
    const t = String(type || '').toLowerCase();
    if (t.startsWith('image/')) return 'image';
    if (t.startsWith('video/')) return 'video';
    if (t.startsWith('audio/')) return 'audio';
    if (['zip', 'gzip', 'tar', '7z', 'rar'].some((k) => t.includes(k))) return 'archive';
    if (['pdf', 'text', 'document', 'sheet'].some((k) => t.includes(k))) return 'document';
    return 'file';
  }

  const fileURL = (f) => `file/${encodeURIComponent(f.id)}`;

  function notice(text) {
    const n = $('notice');
    n.textContent = text || '';
    n.hidden = !text;
  }

  // ---- catalog and cards ----

  async function load() {
    $('failure').hidden = true;
    try {
      const catalog = await fetchCatalog('files');
      state.files = catalog.files;
      const title = String(catalog.title || 'Shared files');
      $('title').textContent = title;
      document.title = `${title} · Wayloft`;
      const total = state.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
      const count = state.files.length;
      $('summary').textContent = `${count}${count === 1 ? ' file' : ' files'} · ${formatSize(total)}`;
      $('collection').hidden = false;
      $('selection').hidden = false;
      renderCards();
    } catch {
      $('failure').hidden = false;
      $('summary').textContent = 'Shared from a local device';
    }
  }

  function visibleFiles() {
    const query = $('search').value.trim().toLowerCase();
    const list = state.files.filter((f) => !query || String(f.name).toLowerCase().includes(query));
    const order = $('sort').value;
    if (order === 'newest') list.sort((a, b) => Date.parse(b.modified) - Date.parse(a.modified));
    else if (order === 'largest') list.sort((a, b) => b.size - a.size);
    else list.sort((a, b) => String(a.name).localeCompare(String(b.name)));
    return list;
  }

  function card(file) {
    const li = el('li', 'card');
    li.dataset.id = file.id;
    const preview = el('div', 'preview');
    const kind = kindOf(file.type);
    preview.dataset.kind = kind;
    preview.append(el('span', 'kind', kind));
    if (file.thumbnail) {
      const img = el('img');
      img.loading = 'lazy';
      img.alt = `Preview of ${file.name}`;
      img.addEventListener('error', () => img.remove());
      img.src = `thumb/${encodeURIComponent(file.id)}`;
      preview.append(img);
    }
    const pick = el('input', 'pick');
    pick.type = 'checkbox';
    pick.checked = state.selected.has(file.id);
    pick.setAttribute('aria-label', `Select ${file.name}`);
    pick.addEventListener('change', () => {
      if (pick.checked) state.selected.add(file.id);
      else state.selected.delete(file.id);
      renderSelection();
    });
    const body = el('div', 'card-body');
    body.append(el('div', 'card-name', file.name));
    body.append(el('div', 'card-meta', `${typeLabel(file)} · ${formatSize(file.size)}`));
    const date = new Date(file.modified);
    const modified = Number.isNaN(date.getTime()) ? '' : date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
    body.append(el('div', 'card-meta', `Modified ${modified}`));
    const actions = el('div', 'card-actions');
    const link = el('a', 'browser-download', 'Browser download');
    link.href = fileURL(file);
    link.download = file.name;
    link.title = 'Standard browser download; resume depends on your browser';
    const button = el('button', 'button download', 'Download');
    button.type = 'button';
    button.setAttribute('aria-label', `Download ${file.name}`);
    button.addEventListener('click', () => queueBatch([file]));
    actions.append(link, button);
    body.append(actions);
    li.append(pick, preview, body);
    return li;
  }

  function renderCards() {
    const list = visibleFiles();
    $('grid').replaceChildren(...list.map(card));
    $('empty').hidden = list.length > 0;
    renderSelection();
  }

  function renderSelection() {
    const known = new Set(state.files.map((f) => f.id));
    for (const id of state.selected) if (!known.has(id)) state.selected.delete(id);
    const count = state.selected.size;
    const all = $('select-all');
    all.checked = count > 0 && count === state.files.length;
    all.indeterminate = count > 0 && count < state.files.length;
    $('select-count').textContent = count === 0 ? 'Select all' : `${count} selected`;
    $('download-selected').disabled = count === 0 || state.starting;
    for (const box of document.querySelectorAll('.card .pick')) box.checked = state.selected.has(box.closest('.card').dataset.id);
  }

  // ---- sinks: where a resumable download's bytes go ----

  function fileSink(handle, kind, onRelease) {
    let writable = null;
    return {
      kind,
      async open() {
        writable = await handle.createWritable();
      },
      async write(chunk) {
        if (!writable) await this.open();
        await writable.write(chunk);
      },
      async complete() {
        if (!writable) await this.open();
        await writable.close();
        writable = null;
        if (kind !== 'temp') return null;
        return handle.getFile();
      },
      async abort() {
        if (writable) await writable.abort().catch(() => {});
        writable = null;
        if (onRelease) await onRelease();
      },
      release: onRelease || (async () => {}),
    };
  }

  function memorySink() {
    let parts = [];
    return {
      kind: 'memory',
      async write(chunk) {
        parts.push(chunk);
      },
      async complete() {
        const blob = new Blob(parts);
        parts = [];
        return blob;
      },
      async abort() {
        parts = [];
      },
      async release() {
        parts = [];
      },
    };
  }

  async function exists(dir, name) {
    try {
      await dir.getFileHandle(name);
      return true;
    } catch (err) {
      if (err && err.name === 'NotFoundError') return false;
      if (err && err.name === 'TypeMismatchError') return true;  // a folder of that name
      throw err;
    }
  }

  async function uniqueName(dir, name) {
    const dot = name.lastIndexOf('.');
    const stem = dot > 0 ? name.slice(0, dot) : name;
    const ext = dot > 0 ? name.slice(dot) : '';
    if (!(await exists(dir, name))) return name;
    for (let i = 1; i <= 999; i += 1) {
      const candidate = `${stem} (${i})${ext}`;
      if (!(await exists(dir, candidate))) return candidate;
    }
    throw new Error(MSG.unique);
  }

  async function tempSink(file) {
    const root = await navigator.storage.getDirectory();
    const estimate = navigator.storage.estimate ? await navigator.storage.estimate() : null;
    if (estimate && typeof estimate.quota === 'number' && estimate.quota - (estimate.usage || 0) < 1.1 * file.size) throw new Error(MSG.noQuota);
    const folder = await root.getDirectoryHandle(TEMP_FOLDER, { create: true });
    const name = `${Date.now()}-${crypto.randomUUID()}`;
    const handle = await folder.getFileHandle(name, { create: true });
    return fileSink(handle, 'temp', async () => {
      await folder.removeEntry(name).catch(() => {});
    });
  }

  async function sinkFor(file, target) {
    if (target && target.kind === 'file') return fileSink(target.handle, 'picked');
    if (target && target.kind === 'folder') {
      const name = await uniqueName(target.handle, file.name);
      const handle = await target.handle.getFileHandle(name, { create: true });
      return fileSink(handle, 'picked');
    }
    if (navigator.storage && navigator.storage.getDirectory) return tempSink(file);
    if (file.size > MEMORY_LIMIT) throw new Error(MSG.tooLarge);
    return memorySink();
  }

  // ---- jobs ----

  const ended = (job) => ['complete', 'error', 'cancelled'].includes(job.state);
  const active = (job) => !ended(job);

  async function queueBatch(files) {
    const fresh = files.filter((f) => !state.jobs.some((j) => j.file.id === f.id && active(j)));
    if (fresh.length === 0) return;
    state.starting = true;
    renderSelection();
    try {
      let target = null;
      try {
        if (fresh.length > 1 && window.showDirectoryPicker) {
          target = { kind: 'folder', handle: await window.showDirectoryPicker({ mode: 'readwrite' }) };
        } else if (fresh.length === 1 && window.showSaveFilePicker) {
          target = { kind: 'file', handle: await window.showSaveFilePicker({ suggestedName: fresh[0].name }) };
        }
      } catch (err) {
        if (err && err.name === 'AbortError') return;
        notice((err && err.message) || MSG.noStart);
        return;
      }
      for (const file of fresh) {
        const job = { file, sink: null, offset: 0, state: 'queued', paused: false, cancelled: false, retries: 0, rate: 0, error: '', controller: null, url: '' };
        state.jobs.push(job);
        try {
          job.sink = await sinkFor(file, target);
        } catch (err) {
          job.state = 'error';
          job.error = (err && err.message) || MSG.storage;
        }
      }
      renderJobs();
      schedule();
      const section = $('downloads');
      const reduce = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
      section.scrollIntoView({ behavior: reduce ? 'auto' : 'smooth', block: 'start' });
    } finally {
      state.starting = false;
      renderSelection();
    }
  }

  function schedule() {
    let running = state.jobs.filter((j) => ['downloading', 'retrying', 'offline'].includes(j.state)).length;
    for (const job of state.jobs) {
      if (running >= MAX_ACTIVE) break;
      if (job.state !== 'queued' || !job.sink) continue;
      running += 1;
      job.state = 'downloading';
      run(job);
    }
    renderJobs();
  }

  async function waitWhilePaused(job) {
    while (!job.cancelled && (job.paused || !navigator.onLine)) {
      if (!job.paused) job.state = 'offline';
      renderJob(job);
      await sleep(400);
    }
    if (!job.cancelled && job.state === 'offline') job.state = 'downloading';
  }

  async function backoff(job) {
    const wait = Math.min(30000, 1000 * 2 ** Math.min(job.retries - 1, 5));
    const until = Date.now() + wait;
    while (Date.now() < until && !job.cancelled && !job.paused) await sleep(200);
  }

  async function fetchPiece(job, start, end) {
    const controller = new AbortController();
    job.controller = controller;
    const timer = setTimeout(() => controller.abort(), PIECE_TIMEOUT);
    const began = performance.now();
    try {
      const res = await fetch(fileURL(job.file), {
        cache: 'no-store',
        headers: { Range: `bytes=${start}-${end}`, 'If-Match': job.file.etag },
        signal: controller.signal,
      });
      if (FATAL_PIECE.includes(res.status)) throw new Fatal(res.status === 409 || res.status === 412 ? MSG.changed : MSG.unavailable);
      if (res.status < 200 || res.status > 299) return null;  // an interruption
      const range = res.headers.get('Content-Range');
      if (res.status !== 206 || range !== `bytes ${start}-${end}/${job.file.size}` || res.headers.get('ETag') !== job.file.etag) throw new Fatal(MSG.unconfirmed);
      const bytes = new Uint8Array(await res.arrayBuffer());
      if (bytes.byteLength !== end - start + 1) return null;
      const seconds = Math.max((performance.now() - began) / 1000, 0.001);
      return { bytes, rate: bytes.byteLength / seconds };
    } catch (err) {
      if (err instanceof Fatal) throw err;
      return null;  // network error, time-out, or a pause or cancel that aborted the request
    } finally {
      clearTimeout(timer);
      job.controller = null;
    }
  }

  async function finalCheck(job) {
    for (;;) {
      if (job.cancelled) return false;
      const controller = new AbortController();
      job.controller = controller;
      const timer = setTimeout(() => controller.abort(), FINAL_TIMEOUT);
      try {
        const res = await fetch(fileURL(job.file), { method: 'HEAD', cache: 'no-store', headers: { 'If-Match': job.file.etag }, signal: controller.signal });
        if (FATAL_CHECK.includes(res.status)) throw new Fatal(MSG.checkGone);
        if (res.status >= 200 && res.status <= 299) {
          if (res.headers.get('ETag') !== job.file.etag) throw new Fatal(MSG.versionChanged);
          return true;
        }
      } catch (err) {
        if (err instanceof Fatal) throw err;
      } finally {
        clearTimeout(timer);
        job.controller = null;
      }
      if (job.cancelled) return false;
      job.state = 'retrying';
      renderJob(job);
      const until = Date.now() + 2000;
      while (Date.now() < until && !job.cancelled) await sleep(200);
    }
  }

  async function run(job) {
    try {
      while (job.offset < job.file.size) {
        await waitWhilePaused(job);
        if (job.cancelled) return;
        job.state = 'downloading';
        renderJob(job);
        const start = job.offset;
        const end = Math.min(job.file.size - 1, start + PIECE - 1);
        const piece = await fetchPiece(job, start, end);
        if (job.cancelled) return;
        if (!piece) {
          if (job.paused) continue;  // pausing aborted the piece; it is fetched again on resume
          job.state = navigator.onLine ? 'retrying' : 'offline';
          job.retries += 1;
          renderJob(job);
          await backoff(job);
          continue;
        }
        await job.sink.write(piece.bytes);
        job.offset += piece.bytes.byteLength;
        job.rate = piece.rate;
        job.retries = 0;
        renderJob(job);
      }
      if (!(await finalCheck(job))) return;
      const result = await job.sink.complete();
      job.state = 'complete';
      if (result) {
        job.url = URL.createObjectURL(result);
        renderJob(job);
        const save = document.querySelector(`.job[data-job="${job.index}"] .save`);
        if (save) save.click();
      }
    } catch (err) {
      if (job.cancelled) return;
      job.state = 'error';
      if (err instanceof Fatal) job.error = err.message;
      else if (err && err.name === 'QuotaExceededError') job.error = MSG.storageFull;
      else job.error = (err && err.message) || MSG.failed;
      if (job.sink) await job.sink.abort().catch(() => {});
    } finally {
      renderJob(job);
      if (ended(job)) schedule();
    }
  }

  function pause(job) {
    if (ended(job)) return;
    job.paused = !job.paused;
    if (job.paused && job.controller) job.controller.abort();
    if (!job.paused) job.retries = 0;
    renderJob(job);
  }

  async function cancel(job) {
    if (ended(job)) return;
    job.cancelled = true;
    const wasQueued = job.state === 'queued';
    job.state = 'cancelled';
    if (job.controller) job.controller.abort();
    renderJob(job);
    if (job.sink) await job.sink.abort().catch(() => {});
    if (wasQueued) schedule();
    else schedule();
  }

  // ---- job rows ----

  let jobCounter = 0;

  function label(job) {
    if (job.cancelled) return 'Cancelled';
    if (job.paused && !ended(job)) return 'Paused';
    switch (job.state) {
      case 'queued': return 'Queued';
      case 'downloading': return 'Downloading';
      case 'retrying': return 'Connection interrupted · retrying';
      case 'offline': return 'Offline · waiting for connection';
      case 'complete': return job.sink && job.sink.kind === 'picked' ? 'Saved to your chosen location' : 'Ready to save';
      case 'error': return job.error;
      default: return '';
    }
  }

  function detail(job) {
    let text = `${label(job)} · ${formatSize(job.offset)} / ${formatSize(job.file.size)}`;
    if (job.state === 'downloading' && !job.paused && job.rate > 0) text += ` · ${formatSize(job.rate)}/s`;
    return text;
  }

  function row(job) {
    if (job.index === undefined) job.index = jobCounter++;
    const li = el('li', 'job');
    li.dataset.job = String(job.index);
    li.append(el('div', 'job-name', job.file.name), el('div', 'job-detail'));
    const bar = el('progress');
    li.append(bar);
    const actions = el('div', 'job-actions');
    const toggle = el('button', 'icon pause');
    toggle.type = 'button';
    toggle.addEventListener('click', () => pause(job));
    const stop = el('button', 'icon cancel', 'Cancel');
    stop.type = 'button';
    stop.setAttribute('aria-label', `Cancel ${job.file.name}`);
    stop.addEventListener('click', () => cancel(job));
    const save = el('a', 'save', 'Save file');
    save.hidden = true;
    actions.append(toggle, stop, save);
    li.append(actions);
    job.row = li;
    return li;
  }

  function renderJob(job) {
    if (!job.row) return;
    job.row.dataset.state = job.state;
    job.row.querySelector('.job-detail').textContent = detail(job);
    const bar = job.row.querySelector('progress');
    bar.max = job.file.size > 0 ? job.file.size : 1;
    bar.value = job.file.size > 0 ? job.offset : job.state === 'complete' ? 1 : 0;
    const toggle = job.row.querySelector('.pause');
    toggle.textContent = job.paused ? 'Resume' : 'Pause';
    toggle.setAttribute('aria-label', `${job.paused ? 'Resume' : 'Pause'} ${job.file.name}`);
    toggle.hidden = ended(job);
    job.row.querySelector('.cancel').hidden = ended(job);
    const save = job.row.querySelector('.save');
    save.hidden = !job.url;
    if (job.url) {
      save.href = job.url;
      save.download = job.file.name;
    }
  }

  function renderJobs() {
    const list = $('jobs');
    for (const job of state.jobs) {
      if (!job.row) list.append(row(job));
      renderJob(job);
    }
    $('downloads').hidden = state.jobs.length === 0;
  }

  async function clearFinished() {
    const done = state.jobs.filter(ended);
    state.jobs = state.jobs.filter(active);
    for (const job of done) {
      if (job.url) URL.revokeObjectURL(job.url);
      if (job.sink) await job.sink.release().catch(() => {});
      if (job.row) job.row.remove();
    }
    $('downloads').hidden = state.jobs.length === 0;
  }

  // ---- page ----

  $('retry').addEventListener('click', load);
  $('search').addEventListener('input', renderCards);
  $('sort').addEventListener('change', renderCards);
  $('clear').addEventListener('click', clearFinished);
  $('select-all').addEventListener('change', () => {
    if (state.selected.size === state.files.length) state.selected.clear();
    else for (const f of state.files) state.selected.add(f.id);
    renderSelection();
  });
  $('download-selected').addEventListener('click', () => {
    queueBatch(state.files.filter((f) => state.selected.has(f.id)));
  });
  window.addEventListener('offline', () => notice(MSG.offline));
  window.addEventListener('online', () => notice(''));
  window.addEventListener('beforeunload', (event) => {
    if (state.jobs.some(active)) {
      event.preventDefault();
      event.returnValue = '';
    }
  });
  window.addEventListener('pagehide', (event) => {
    if (event.persisted) return;
    for (const job of state.jobs) {
      if (active(job)) cancel(job);
      else if (job.sink) job.sink.release().catch(() => {});
    }
  });

  load();
})();
