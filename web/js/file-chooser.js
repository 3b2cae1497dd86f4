// The in-page file chooser, for computers without a desktop file chooser (a server without a
// desktop): it browses this computer's folders through the control API and stages the chosen
// paths exactly as a pick would. Keyboard use: the path bar takes a typed folder (Enter opens it),
// the filter narrows the list, Arrow Up and Down move through the list, Enter opens a folder and
// Space ticks a file, Backspace in the list goes up a folder, Escape closes.

import { $, el, setText, setDisabled, setHidden } from './dom.js';
import { formatSize } from './format.js';
import { api, q } from './api.js';

export const NO_PICKER = 'No desktop file chooser is available';

const state = { path: '', parent: null, entries: [], chosen: new Map(), video: false, resolve: null, generation: 0 };

function dialog() {
  return $('chooser');
}

async function browse(path) {
  const generation = ++state.generation;
  const status = $('chooser-status');
  setText(status, 'Loading…');
  status.dataset.tone = '';
  try {
    const hidden = $('chooser-hidden').checked ? '&hidden=1' : '';
    const listing = await api(`files/browse?path=${q(path || '')}${hidden}`);
    if (generation !== state.generation) return;
    state.path = listing.path;
    state.parent = listing.parent;
    state.entries = listing.entries || [];
    $('chooser-path').value = state.path;
    $('chooser-filter').value = '';
    setText(status, '');
    render();
  } catch (err) {
    if (generation !== state.generation) return;
    setText(status, err.message);
    status.dataset.tone = 'danger';
  }
}

function joinPath(folder, name) {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

function render() {
  const filter = $('chooser-filter').value.trim().toLowerCase();
  const shown = state.entries.filter((e) => !filter || e.name.toLowerCase().includes(filter));
  const rows = shown.map((entry) => {
    const li = el('li', `chooser-row ${entry.kind}`);
    const full = joinPath(state.path, entry.name);
    if (entry.kind === 'folder') {
      const open = el('button', 'chooser-item', `${entry.name}/`);
      open.type = 'button';
      open.dataset.path = full;
      open.setAttribute('aria-label', `Open folder ${entry.name}`);
      open.addEventListener('click', () => browse(full));
      li.append(open);
    } else {
      const label = el('label', 'chooser-item');
      const box = el('input');
      box.type = 'checkbox';
      box.checked = state.chosen.has(full);
      box.dataset.path = full;
      box.addEventListener('change', () => {
        if (box.checked) state.chosen.set(full, entry);
        else state.chosen.delete(full);
        renderCount();
      });
      label.append(box, el('span', 'chooser-name', entry.name), el('span', 'chooser-size', formatSize(entry.size)));
      li.append(label);
    }
    return li;
  });
  $('chooser-list').replaceChildren(...rows);
  setHidden($('chooser-empty'), rows.length > 0);
  setDisabled($('chooser-up'), state.parent === null);
  renderCount();
}

function renderCount() {
  const n = state.chosen.size;
  setText($('chooser-count'), n === 0 ? 'Nothing selected' : `${n} selected`);
  setDisabled($('chooser-select'), n === 0);
}

function focusables() {
  return [...$('chooser-list').querySelectorAll('button, input')];
}

function finish(result) {
  const resolve = state.resolve;
  state.resolve = null;
  if (dialog().open) dialog().close();
  if (resolve) resolve(result);
}

async function select() {
  const status = $('chooser-status');
  setDisabled($('chooser-select'), true);
  try {
    const draft = await api('files/stage', { paths: [...state.chosen.keys()], video: state.video });
    finish(draft);
  } catch (err) {
    setText(status, err.message);
    status.dataset.tone = 'danger';
    renderCount();
  }
}

let wired = false;
function wire() {
  if (wired) return;
  wired = true;
  $('chooser-path').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    browse($('chooser-path').value.trim());
  });
  $('chooser-go').addEventListener('click', () => browse($('chooser-path').value.trim()));
  $('chooser-up').addEventListener('click', () => state.parent !== null && browse(state.parent));
  $('chooser-filter').addEventListener('input', render);
  $('chooser-filter').addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' && focusables().length) {
      e.preventDefault();
      focusables()[0].focus();
    }
  });
  $('chooser-hidden').addEventListener('change', () => browse(state.path));
  $('chooser-list').addEventListener('keydown', (e) => {
    const items = focusables();
    const i = items.indexOf(document.activeElement);
    if (i < 0) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const next = e.key === 'ArrowDown' ? Math.min(i + 1, items.length - 1) : i - 1;
      if (next < 0) $('chooser-filter').focus();
      else items[next].focus();
    } else if (e.key === 'Backspace' && state.parent !== null) {
      e.preventDefault();
      browse(state.parent).then(() => $('chooser-filter').focus());
    }
  });
  $('chooser-select').addEventListener('click', select);
  $('chooser-cancel').addEventListener('click', () => finish(null));
  dialog().addEventListener('cancel', (e) => {
    e.preventDefault();
    finish(null);
  });
}

// Shows the chooser and resolves with the staged draft, or null when the user cancels.
export function chooseFiles(video) {
  wire();
  if (state.resolve) finish(null);
  state.video = video;
  state.chosen = new Map();
  setText($('chooser-title'), video ? 'Choose videos to stream' : 'Choose files to share');
  setText($('chooser-select'), video ? 'Select videos' : 'Select files');
  setText($('chooser-status'), '');
  dialog().showModal();
  $('chooser-filter').focus();
  return new Promise((resolve) => {
    state.resolve = resolve;
    browse(state.path);
  });
}
