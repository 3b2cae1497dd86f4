// Small DOM helpers that touch the document only when a value really changes, so a poll that
// brings nothing new costs almost nothing.

export const $ = (id) => document.getElementById(id);

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
export function setAttr(el, name, value) {
  if (value === null || value === undefined || value === false) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== String(value)) {
    el.setAttribute(name, value === true ? '' : String(value));
  }
}
export function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}
export function setDisabled(el, disabled) {
  if (el.disabled !== disabled) el.disabled = disabled;
}
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
