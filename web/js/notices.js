// Notices above the overview.

import { $, setText, setHidden } from './dom.js';

export function showError(message) {
  setText($('error-text'), message);
  setHidden($('error-notice'), false);
}

let createdTimer = 0;
export function showCreated(message) {
  setText($('created-text'), message);
  setHidden($('created-notice'), false);
  clearTimeout(createdTimer);
  createdTimer = setTimeout(() => setHidden($('created-notice'), true), 4000);
}
