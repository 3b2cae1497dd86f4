// New-connection drawer: the tabs (one module per kind of connection), the public link, the
// creation password and the submission.

import { $, setText, setAttr, setHidden, setDisabled, el, setupTabs, markSelected, setIcon, showCreated } from './dom.js';
import { page, poll } from './page.js';
import { api } from './api.js';
import { openDrawer, setupDrawer } from './drawers.js';
import { scanApps, renderApps, appKind } from './create-app.js';
import { whenPicked, switchDraft, renderFilesBlock, pickFiles, filesKind, videoKind, installEncoder, stopTools } from './create-files.js';
import { screenKind } from './create-screen.js';

// A kind: { title, placeholder, route, notice, fill(body), check() -> error text or '', enter() }.
// Its tab is #kind-<key> in the page; its blocks carry data-kinds="<key> ...".
const KINDS = { app: appKind, files: filesKind, screen: screenKind, video: videoKind };

const createForm = $('create-form');
const createDrawer = $('create-drawer');
const kindTabs = $('kind-tabs');

export function renderCreateButton() {
  const button = $('create-submit');
  setDisabled(button, !page.installed || page.busy.creating);
  setText(button, page.busy.creating ? 'Creating…' : 'Create tunnel');
  setHidden($('create-needs-connector'), page.installed);
}

// A custom domain needs a linked account; the choice falls back to a quick link without one.
export function renderDomainChoice() {
  const linked = !!page.account;
  const domainRadio = $('mode-domain');
  setDisabled(domainRadio, !linked || page.busy.creating);
  if (!linked && domainRadio.checked) {
    createForm.querySelector('input[name="mode"][value="quick"]').checked = true;
    renderMode();
  }
}

function setKind(kind) {
  if (kind === page.kind) return;
  const from = page.kind;
  page.kind = kind;
  page.kindGeneration++;
  switchDraft(from, kind);
  renderKind();
  KINDS[kind].enter?.();
}

export function renderKind() {
  const kind = page.kind;
  const info = KINDS[kind];
  const tab = $(`kind-${kind}`);
  markSelected(kindTabs, tab);
  $('kind-panel').setAttribute('aria-labelledby', tab.id);
  setText($('create-kind-title'), info.title);
  for (const node of createDrawer.querySelectorAll('[data-kinds]')) {
    setHidden(node, !node.dataset.kinds.split(' ').includes(kind));
  }
  $('create-target').disabled = kind !== 'app';
  $('create-name').placeholder = info.placeholder;
  renderFilesBlock(kind);
  renderHint();
}

function renderHint() {
  const authOn = $('create-auth-switch').getAttribute('aria-checked') === 'true';
  let text = 'Link access';
  let icon = 'link';
  if (page.kind === 'screen') {
    text = 'Approval required';
    icon = 'users';
  } else if (authOn) {
    text = 'Password protected';
    icon = 'key';
  }
  setText($('create-hint-text'), text);
  setIcon($('create-hint').firstElementChild, icon);
}

function setTabsLocked(locked) {
  for (const tab of kindTabs.querySelectorAll('[role="tab"]')) setAttr(tab, 'aria-disabled', locked ? 'true' : null);
}

// Public link: quick or custom domain.

function mode() {
  return createForm.querySelector('input[name="mode"]:checked')?.value || 'quick';
}

export function renderMode() {
  const domain = mode() === 'domain';
  setHidden($('domain-fields'), !domain);
  $('create-zone').disabled = !domain;
  $('create-subdomain').disabled = !domain;
  renderPreview();
}

async function loadZones() {
  if (page.busy.zones) return;
  page.busy.zones = true;
  const status = $('zones-status');
  setText(status, 'Loading domains…');
  status.dataset.tone = '';
  try {
    page.zones = await api('account/zones');
    page.zonesLoaded = true;
    setText(status, page.zones.length ? '' : 'No active domains found. Check your zone permissions and nameservers.');
  } catch (err) {
    page.zones = [];
    setText(status, err.message);
    status.dataset.tone = 'danger';
  } finally {
    page.busy.zones = false;
  }
  const select = $('create-zone');
  const previous = select.value;
  select.replaceChildren(...page.zones.map((z) => {
    const option = el('option', '', z.name);
    option.value = z.id;
    return option;
  }));
  if (page.zones.some((z) => z.id === previous)) select.value = previous;
  renderPreview();
}

function renderPreview() {
  const zone = page.zones.find((z) => z.id === $('create-zone').value);
  const preview = $('hostname-preview');
  if (mode() !== 'domain' || !zone) {
    setText(preview, '');
    return;
  }
  const sub = $('create-subdomain').value.trim().toLowerCase() || 'app';
  setText(preview, `${sub}.${zone.name}`);
}

// Creation authentication.

export function setCreateAuth(on) {
  const sw = $('create-auth-switch');
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
  sw.setAttribute('aria-label', on ? 'Disable Basic authentication' : 'Enable Basic authentication');
  setHidden($('create-auth-fields'), !on);
  $('create-username').required = on;
  $('create-password').required = on;
  $('create-username').disabled = !on;
  $('create-password').disabled = !on;
  if (!on) $('create-password').value = '';
  renderHint();
}

function toggleCreatePassword() {
  const input = $('create-password');
  const show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  $('create-password-toggle').title = show ? 'Hide creation password' : 'Show creation password';
  setIcon($('create-password-toggle').firstElementChild, 'eye');
}

function setCreateError(text) {
  setText($('create-error'), text);
}

// The message sits under the form, below the fold of a long drawer: it is scrolled into view and
// focused (a screen reader reads it, and the next Tab goes on from there).
function showCreateFailure(text) {
  setCreateError(text);
  const box = $('create-error');
  box.scrollIntoView({ block: 'nearest' });
  box.focus({ preventScroll: true });
}

function resetCreateForm() {
  createForm.reset();
  page.draft = null;
  page.chosen = new Set();
  page.selectedApp = '';
  page.appsQuery = '';
  $('create-password').type = 'password';
  $('create-password-toggle').title = 'Show creation password';
  setCreateAuth(false);
  renderMode();
  renderKind();
  renderApps();
}

async function submitCreate(e) {
  e.preventDefault();
  if (page.busy.creating || !page.installed) return;
  setCreateError('');
  const kind = page.kind;
  const info = KINDS[kind];
  const refused = info.check?.() || '';
  if (refused) {
    showCreateFailure(refused);
    return;
  }
  if (!createForm.reportValidity()) return;

  const authOn = $('create-auth-switch').getAttribute('aria-checked') === 'true';
  const linkMode = mode();
  const body = {};
  info.fill(body);
  body.name = $('create-name').value.trim();
  body.mode = linkMode;
  body.zoneID = linkMode === 'domain' ? $('create-zone').value : '';
  body.subdomain = linkMode === 'domain' ? $('create-subdomain').value.trim().toLowerCase() : '';
  body.auth = authOn ? { enabled: true, username: $('create-username').value, password: $('create-password').value } : { enabled: false };

  let failed = '';
  page.busy.creating = true;
  setTabsLocked(true);
  renderCreateButton();
  try {
    await api(info.route, body);
    resetCreateForm();
    createDrawer.close();
    showCreated(info.notice);
  } catch (err) {
    failed = err.message;
  } finally {
    page.busy.creating = false;
    setTabsLocked(false);
    renderCreateButton();
    renderDomainChoice();
  }
  // After the button is enabled again, so the focus stays in the drawer where the message is.
  if (failed) showCreateFailure(failed);
  poll();
}

export function openCreate(opener) {
  setCreateError('');
  openDrawer(createDrawer, opener);
  scanApps();
  if (page.kind === 'video') KINDS.video.enter();
  if (mode() === 'domain') loadZones();
}

export function wireCreate() {
  setupDrawer(createDrawer, () => {
    $('turn-password').value = '';
    $('create-password').value = '';
    stopTools();
  });
  setupTabs(kindTabs, (tab) => setKind(tab.dataset.kind), () => page.busy.creating);
  whenPicked(renderKind);
  $('apps-refresh').addEventListener('click', scanApps);
  $('apps-search').addEventListener('input', (e) => {
    page.appsQuery = e.target.value;
    renderApps();
  });
  $('files-choose').addEventListener('click', pickFiles);
  $('encoder-install').addEventListener('click', installEncoder);
  for (const radio of createForm.querySelectorAll('input[name="mode"]')) {
    radio.addEventListener('change', () => {
      renderMode();
      if (mode() === 'domain') loadZones();
    });
  }
  $('zones-refresh').addEventListener('click', loadZones);
  $('create-zone').addEventListener('change', renderPreview);
  $('create-subdomain').addEventListener('input', renderPreview);
  $('create-auth-switch').addEventListener('click', (e) => setCreateAuth(e.currentTarget.getAttribute('aria-checked') !== 'true'));
  $('create-password-toggle').addEventListener('click', toggleCreatePassword);
  createForm.addEventListener('submit', submitCreate);
}
