// The dashboard's DOM helpers: the small ones of every page come from web/base.js, which the build
// joins in front of this module.

export { $, el, setText, setAttr, setHidden, setDisabled, sleep };

// A control that is disabled while it has focus sends the focus to the page body; this gives it
// back to `control` once the work is done, unless the user has moved on to something else.
export function regainFocus(control) {
  const now = document.activeElement;
  if ((!now || now === document.body) && control.isConnected && !control.disabled && !control.hidden) control.focus();
}

// Tabs with roving focus: Arrow Left/Right wrap, Home and End jump.
export function setupTabs(tablist, onSelect, isLocked = () => false) {
  const tabs = () => [...tablist.querySelectorAll('[role="tab"]')];
  tablist.addEventListener('click', (e) => {
    const tab = e.target.closest('[role="tab"]');
    if (!tab || isLocked()) return;
    onSelect(tab);
  });
  tablist.addEventListener('keydown', (e) => {
    const list = tabs();
    const i = list.indexOf(document.activeElement);
    if (i < 0) return;
    let next = -1;
    if (e.key === 'ArrowRight') next = (i + 1) % list.length;
    else if (e.key === 'ArrowLeft') next = (i - 1 + list.length) % list.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = list.length - 1;
    if (next < 0) return;
    e.preventDefault();
    if (isLocked()) return;
    list[next].focus();
    onSelect(list[next]);
  });
}

export function markSelected(tablist, selected) {
  for (const tab of tablist.querySelectorAll('[role="tab"]')) {
    const on = tab === selected;
    setAttr(tab, 'aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Icons (drawn by iconDrawing).

const ICONS = {
  logo: ['M4 17c3.5-7 12.5-7 16 0', 'M7.5 17c2-3.6 7-3.6 9 0', 'M12 17v.01'],
  plus: ['M12 5v14', 'M5 12h14'],
  settings: ['M12 15.2a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4z', 'M19.4 13.5l1.6 1.2-2 3.4-1.9-.7a7.6 7.6 0 0 1-2 1.1L14.8 21h-3.9l-.3-2.5a7.6 7.6 0 0 1-2-1.1l-1.9.7-2-3.4 1.6-1.2a7.7 7.7 0 0 1 0-2.3L4.7 10l2-3.4 1.9.7a7.6 7.6 0 0 1 2-1.1L10.9 3h3.9l.3 2.5a7.6 7.6 0 0 1 2 1.1l1.9-.7 2 3.4-1.6 1.2a7.7 7.7 0 0 1 0 2.3z'],
  cloud: ['M7.5 18.5h9.8a4.2 4.2 0 0 0 .6-8.4 5.6 5.6 0 0 0-10.8 1.3A3.6 3.6 0 0 0 7.5 18.5z'],
  lock: ['M7.5 18.5h9.8a4.2 4.2 0 0 0 .6-8.4 5.6 5.6 0 0 0-10.8 1.3A3.6 3.6 0 0 0 7.5 18.5z', 'M10.3 14.6v-1.2a1.7 1.7 0 0 1 3.4 0v1.2', 'M9.8 14.6h4.4v2.4H9.8z'],
  close: ['M6 6l12 12', 'M18 6L6 18'],
  alert: ['M12 8v5', 'M12 16.5v.01', 'M10.3 3.9L2.6 17.3A2 2 0 0 0 4.3 20h15.4a2 2 0 0 0 1.7-2.7L13.7 3.9a2 2 0 0 0-3.4 0z'],
  check: ['M5 12.5l4.2 4.2L19 7'],
  laptop: ['M5 6.5A1.5 1.5 0 0 1 6.5 5h11A1.5 1.5 0 0 1 19 6.5V15H5z', 'M3 18h18'],
  globe: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M3.5 9h17', 'M3.5 15h17', 'M12 3c2.4 2.5 3.6 5.5 3.6 9s-1.2 6.5-3.6 9c-2.4-2.5-3.6-5.5-3.6-9S9.6 5.5 12 3z'],
  stop: ['M7 7h10v10H7z'],
  play: ['M8 5.5v13l10.5-6.5z'],
  trash: ['M4.5 7h15', 'M9.5 7V4.8h5V7', 'M6.5 7l.8 12.2h9.4L17.5 7', 'M10 10.5v5.5', 'M14 10.5v5.5'],
  copy: ['M9 9h10v10H9z', 'M5 15V5h10'],
  present: ['M3.5 5h17v11h-17z', 'M8.5 20h7', 'M12 16v4', 'M10 8.3v4.4l3.8-2.2z'],
  chevron: ['M9 6l6 6-6 6'],
  app: ['M4 5.5h16v13H4z', 'M4 9h16', 'M7 7.2v.01', 'M9.5 7.2v.01'],
  file: ['M6.5 3.5h7l4 4v13h-11z', 'M13.5 3.5v4h4', 'M9 12.5h6', 'M9 16h6'],
  files: ['M4 6.5A1.5 1.5 0 0 1 5.5 5H10l2 2h6.5A1.5 1.5 0 0 1 20 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 17.5z'],
  folder: ['M4 6.5A1.5 1.5 0 0 1 5.5 5H10l2 2h6.5A1.5 1.5 0 0 1 20 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 17.5z', 'M12 10.5v5', 'M9.5 13h5'],
  screen: ['M3.5 5h17v11h-17z', 'M8.5 20h7', 'M12 16v4', 'M17 9.5c1 .8 1 2.2 0 3', 'M7 9.5c-1 .8-1 2.2 0 3'],
  video: ['M4 6.5h11v11H4z', 'M15 10.5l5-3v9l-5-3', 'M8.3 9.6v4.8l3.6-2.4z'],
  refresh: ['M19 12a7 7 0 1 1-2.1-5', 'M19 4.5V9h-4.5'],
  download: ['M12 4v11', 'M7.5 10.5L12 15l4.5-4.5', 'M5 19.5h14'],
  eye: ['M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z', 'M12 14.8a2.8 2.8 0 1 0 0-5.6 2.8 2.8 0 0 0 0 5.6z'],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  key: ['M8 15.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7z', 'M11.5 12H20', 'M17 12v3', 'M20 12v2.5'],
  users: ['M9 11a3.2 3.2 0 1 0 0-6.4A3.2 3.2 0 0 0 9 11z', 'M3 19.5c.5-3.4 2.9-5.3 6-5.3s5.5 1.9 6 5.3', 'M15.5 5a3 3 0 0 1 0 5.8', 'M17.8 14.6c1.7.7 2.9 2.3 3.2 4.9'],
  box: ['M12 3.5l7.5 4v9L12 20.5l-7.5-4v-9z', 'M4.5 7.5L12 11.5l7.5-4', 'M12 11.5v9'],
  terminal: ['M4 5.5h16v13H4z', 'M7.5 9.5l3 2.5-3 2.5', 'M12.5 15h4'],
  search: ['M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13z', 'M15.5 15.5L20 20'],
};

export const { makeIcon, setIcon } = iconDrawing(ICONS, 'app');

export function drawIcons(root) {
  for (const el of root.querySelectorAll('[data-icon]')) setIcon(el, el.dataset.icon);
}

// ---------------------------------------------------------------------------------------------
// Notices above the overview.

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
