// Local storage: the page's three preferences and the welcome's two flags.
/* global pageElements, pageState, supportedLanguage */
(() => {
  'use strict';

  // ---- local storage -------------------------------------------------------

  // The page's preferences and the welcome's flags. Storage can refuse access
  // (private modes, a full quota); the page must then still work, only
  // without remembering.

  /** The text stored under `key`; empty when there is none or storage cannot be read. */
  function readStored(key) {
    try {
      return localStorage.getItem(key) || '';
    } catch (error) {
      console.warn(`cannot read ${key} from local storage:`, error);
      return '';
    }
  }

  /** Stores `value` under `key`, if storage lets it. */
  function writeStored(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (error) {
      console.warn(`cannot store ${key} in local storage:`, error);
    }
  }

  /** Forgets what is stored under `key`, if storage lets it. */
  function removeStored(key) {
    try {
      localStorage.removeItem(key);
    } catch (error) {
      console.warn(`cannot remove ${key} from local storage:`, error);
    }
  }

  // ---- preferences -------------------------------------------------------

  const DEFAULT_INTERVAL = '5000';

  /** Sets the language, the refresh interval and the auto-refresh box from what was stored. */
  function restorePreferences() {
    const state = pageState;
    const elements = pageElements;
    state.currentLanguage = supportedLanguage(readStored('language') || 'en');
    elements.languageSelect.value = state.currentLanguage;

    // Only the offered periods are accepted: anything else in storage would
    // give a timer that fires continuously or never.
    const offered = Array.from(elements.refreshInterval.options, (option) => option.value);
    const stored = readStored('refreshInterval');
    const interval = offered.includes(stored) ? stored : DEFAULT_INTERVAL;
    state.refreshIntervalMs = Number.parseInt(interval, 10);
    elements.refreshInterval.value = interval;

    elements.autoRefreshToggle.checked = readStored('autoRefresh') !== 'false';
  }

  Object.assign(window, {
    readStored,
    writeStored,
    removeStored,
    restorePreferences,
  });
})();
