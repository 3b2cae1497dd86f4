// New-connection drawer, Screen & audio tab: quality and an optional TURN relay.

import { $ } from './dom.js';

export const screenKind = {
  title: 'Screen & audio',
  placeholder: 'Live demonstration',
  route: 'screen/create',
  notice: 'Session created. Open the presenter controls from its tile.',
  fill(body) {
    const form = $('create-form');
    body.quality = form.querySelector('input[name="quality"]:checked')?.value || '1080';
    body.turnURL = $('turn-url').value.trim();
    body.turnUsername = $('turn-username').value;
    body.turnPassword = $('turn-password').value;
  },
};
