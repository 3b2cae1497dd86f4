// Drawers: modal dialogs that give focus back to the control that opened them.

import { $ } from './dom.js';

const openers = new WeakMap();

export function openDrawer(dialog, opener) {
  if (dialog.open) return;
  openers.set(dialog, opener || document.activeElement);
  dialog.showModal();
}

export function setupDrawer(dialog, onClose) {
  dialog.querySelector('.drawer-close').addEventListener('click', () => dialog.close());
  // A press and a release both on the backdrop close it; a drag that starts inside the panel
  // (selecting text, say) and ends outside does not.
  let downOutside = false;
  const outside = (e) => {
    const r = dialog.getBoundingClientRect();
    return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
  };
  dialog.addEventListener('pointerdown', (e) => {
    downOutside = e.button === 0 && e.target === dialog && outside(e);
  });
  dialog.addEventListener('pointerup', (e) => {
    const close = downOutside && e.button === 0 && e.target === dialog && outside(e);
    downOutside = false;
    if (close) dialog.close();
  });
  dialog.addEventListener('close', () => {
    if (onClose) onClose();
    const opener = openers.get(dialog);
    openers.delete(dialog);
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    // The empty state's button is gone once the first tunnel exists; its place is the header's.
    if (opener && document.activeElement !== opener) $('add-button').focus();
  });
}
