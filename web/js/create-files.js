// New-connection drawer, Files and Video streaming tabs: the files chosen through the server's
// picker. The two tabs keep separate selections: moving between them drops the draft.

import { $, setText, setDisabled, el } from './dom.js';
import { setIcon } from './icons.js';
import { fmt, formatSize } from './format.js';
import { api } from './api.js';
import { page } from './page.js';
import { loadTools } from './create-video.js';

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
