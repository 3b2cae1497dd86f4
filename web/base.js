// The helpers that every page script starts with. The build joins this file in front of each
// page's script (BASE and INTO in src/http/CMakeLists.txt): the share, player and session pages
// are each served with their own script alone under a policy of same-origin scripts only, and the
// dashboard's js/dom.js exports these to its modules. What is declared here is in scope in the
// script it is joined to. The DOM setters touch the document only when a value really changes,
// so a poll that brings nothing new costs almost nothing.
'use strict';

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
// An absent value (null, undefined or false) removes the attribute; true sets it empty.
function setAttr(node, name, value) {
  if (value === null || value === undefined || value === false) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== String(value)) {
    node.setAttribute(name, value === true ? '' : String(value));
  }
}
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}
function setDisabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Icons: 24-unit stroke drawings, created as SVG elements (no markup strings, no inline styles),
// from a page's own table of path data by name; an unknown name draws `fallback`. `setIcon`
// redraws a holder only when its icon changes.
function iconDrawing(icons, fallback) {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const makeIcon = (name) => {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    svg.classList.add('icon');
    for (const d of icons[name] || icons[fallback]) {
      const path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    return svg;
  };
  const setIcon = (holder, name) => {
    if (holder.dataset.drawn === name) return;
    holder.dataset.icon = name;
    holder.dataset.drawn = name;
    holder.replaceChildren(makeIcon(name));
  };
  return { makeIcon, setIcon };
}

// The JSON catalog beside a file share's or a video collection's page, which must hold the array
// `list`; `timeout` milliseconds, where given, bound the whole request.
async function fetchCatalog(list, timeout = 0) {
  const abort = new AbortController();
  const timer = timeout ? setTimeout(() => abort.abort(), timeout) : 0;
  try {
    const res = await fetch('catalog', { cache: 'no-store', signal: abort.signal });
    if (!res.ok) throw new Error(`catalog ${res.status}`);
    const catalog = await res.json();
    if (!catalog || !Array.isArray(catalog[list])) throw new Error(`no ${list}`);
    return catalog;
  } finally {
    clearTimeout(timer);
  }
}
