// Appearance: light, dark or the system's, saved as a preference.

import { api } from './api.js';
import { redrawCharts } from './overview.js';
import { showError } from './notices.js';

export function applyTheme(theme) {
  // Setting the attribute, even to its old value, restyles the whole page.
  if (document.documentElement.dataset.theme === theme) return;
  document.documentElement.dataset.theme = theme;
  for (const radio of document.querySelectorAll('input[name="theme"]')) radio.checked = radio.value === theme;
  redrawCharts();
}

export async function chooseTheme(theme) {
  applyTheme(theme);
  try {
    await api('preferences', { theme });
  } catch (e) {
    showError(e.message);
  }
}

export async function loadPreferences() {
  try {
    const prefs = await api('preferences');
    applyTheme(prefs.theme || 'system');
  } catch {
    // Without preferences the page keeps following the system's appearance.
  }
}
