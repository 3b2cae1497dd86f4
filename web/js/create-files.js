// New-connection drawer, Files and Video streaming tabs: the files chosen through the server's
// picker. The two tabs keep separate selections: moving between them drops the draft.

import { $, setText, setHidden, setDisabled, el, setIcon } from './dom.js';
import { page } from './page.js';
import { fmt, formatSize } from './format.js';
import { api } from './api.js';
import { chooseFiles, NO_PICKER } from './file-chooser.js';

let onPicked = () => {};
// What to redraw once the picker has answered (the drawer's whole tab, which includes the list).
export function whenPicked(fn) {
  onPicked = fn;
}

// Called when the drawer moves from tab `from` to tab `to`.
export function switchDraft(from, to) {
  if ((from === 'video') !== (to === 'video')) {
    page.draft = null;
    page.chosen = new Set();
    setText($('files-status'), '');
  }
}

export function renderFilesBlock(kind) {
  const video = kind === 'video';
  setText($('files-heading'), video ? 'Selected videos' : 'Selected files');
  if (!page.busy.picking) setText($('files-choose-text'), video ? 'Choose videos' : 'Choose files');
  renderFiles();
}

export async function pickFiles() {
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
    let draft;
    try {
      draft = await api(video ? 'video/pick' : 'files/pick', {});
    } catch (err) {
      // No desktop chooser on this computer: the page's own chooser instead of a dead end.
      if (err.message !== NO_PICKER) throw err;
      draft = await chooseFiles(video);
    }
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
    onPicked();
  }
}

export function renderFiles() {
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

function checkChosen() {
  return !page.draft || page.chosen.size === 0 ? 'Choose at least one file.' : '';
}

function fillChosen(body) {
  body.draftID = page.draft.id;
  body.fileIDs = page.draft.files.filter((f) => page.chosen.has(f.id)).map((f) => f.id);
}

export const filesKind = {
  title: 'Files',
  placeholder: 'Shared files',
  route: 'files/create',
  notice: 'File share created.',
  check: checkChosen,
  fill: fillChosen,
};

export const videoKind = {
  title: 'Video streaming',
  placeholder: 'Video collection',
  route: 'video/create',
  notice: 'Video collection created. Preparing playback.',
  check: checkChosen,
  fill: fillChosen,
  enter: loadTools,
};

// ---------------------------------------------------------------------------------------------
// New-connection drawer, Video streaming tab: the encoder the server needs to prepare videos.

const TOOLS_MS = 1500;

let toolsTimer = 0;
export async function loadTools() {
  clearTimeout(toolsTimer);
  try {
    page.tools = await api('video/tools');
  } catch (err) {
    page.tools = { error: err.message, installed: false, installing: false };
  }
  renderEncoder();
  if (page.tools.installing && $('create-drawer').open && page.kind === 'video') toolsTimer = setTimeout(loadTools, TOOLS_MS);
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

export async function installEncoder() {
  try {
    await api('video/install', {});
  } catch (err) {
    setText($('encoder-status'), err.message);
    return;
  }
  loadTools();
}

export function stopTools() {
  clearTimeout(toolsTimer);
}
