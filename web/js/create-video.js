// New-connection drawer, Video streaming tab: the encoder the server needs to prepare videos.

import { $, setText, setHidden, setDisabled } from './dom.js';
import { api } from './api.js';
import { page } from './page.js';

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
