// Cloudflare's global status in the top bar.

import { $, setText, setAttr } from './dom.js';
import { afterFirstRender } from './format.js';
import { api } from './api.js';

export async function checkHealth() {
  const link = $('cf-status');
  try {
    const h = await api('health');
    setAttr(link, 'data-level', h.level || 'unknown');
    setText($('cf-status-text'), `Cloudflare ${h.label}`);
    const checked = new Date(h.checkedAt);
    afterFirstRender(() => {
      link.title = `Global Cloudflare status: ${h.description}\nChecked ${isNaN(checked) ? h.checkedAt : checked.toLocaleTimeString()}`;
    });
  } catch {
    setAttr(link, 'data-level', 'unknown');
    setText($('cf-status-text'), 'Unavailable');
    link.title = 'Could not fetch Cloudflare status';
  }
}
