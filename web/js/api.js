// Control API (the token lives only in this module's memory), and what the page takes from the
// program besides the state.

import { $, setText, setAttr } from './dom.js';

const token = location.hash.replace(/^#/, '');
// Whether the page was opened with a token at all (a reload drops it with the fragment).
export const hasToken = token !== '';
history.replaceState(null, '', location.pathname + location.search);

export async function api(path, body) {
  const init = {
    method: body === undefined ? 'GET' : 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    cache: 'no-store',
    credentials: 'omit',
  };
  if (body === undefined) init.signal = AbortSignal.timeout(15000);
  else init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch('/api/' + path, init);
  } catch {
    throw new Error('Wayloft is not reachable. Check that it is still running.');
  }
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    const err = new Error(text.replace(/\s+$/, '') || `Request failed (HTTP ${res.status})`);
    err.status = res.status;
    throw err;
  }
  return res.json();
}

export const q = (id) => encodeURIComponent(id);

// ---------------------------------------------------------------------------------------------
// What the page shows that comes from the program rather than from tunnel state: the links to
// Cloudflare's status and API-token pages (settings of the program) and the words that name the
// platform ("the keyring", "this computer", …), which the program keeps in one table.

const words = {};

// The platform's word for `key`, or '' before the program has answered.
export function word(key) {
  return words[key] || '';
}

function applyWords() {
  for (const node of document.querySelectorAll('[data-word]')) {
    const text = word(node.dataset.word);
    setText(node, node.hasAttribute('data-capital') ? text.charAt(0).toUpperCase() + text.slice(1) : text);
  }
}

async function load() {
  try {
    const info = await api('page');
    Object.assign(words, info.words || {});
    applyWords();
    setAttr($('cf-status'), 'href', info.statusPageURL || null);
    setAttr($('token-page-link'), 'href', info.tokenPageURL || null);
  } catch {
    // Without an answer (no access token, say) the page explains that elsewhere.
  }
}

// Settled once the program has answered or refused; the first state waits for it, so no text is
// ever written without its word.
export const pageReady = load();
