// Everything the main page knows, in one object, and the elements its
// scripts work on, looked up once: these scripts run at the end of the
// body, after them all. The well-known state names (`currentLanguage`,
// `refreshIntervalMs`, ...) are globals that read and write this object.
/* global noChanges */
(() => {
  'use strict';

  // ---- state ---------------------------------------------------------------

  // Everything the page knows. The render functions read it; only the
  // handlers below change it.
  const state = {
    currentPorts: [], // the last loaded list, in the back end's order
    filteredPorts: [], // currentPorts after search and filters, sorted
    sortColumn: 'port',
    sortDirection: 'asc',
    currentLanguage: 'en',
    refreshIntervalMs: 5000,
    autoRefreshInterval: null,
    // Loads and terminations under way. They may overlap; the page stays busy
    // until the last of them ends, so a finishing load cannot reopen the door
    // to timer ticks while a termination is still pending.
    busyCount: 0,
    // Set when a termination succeeded while something else was busy: the
    // list is reloaded as soon as the page is idle again.
    reloadPending: false,
    lastUpdateTime: null,
    statusType: null,
    statusNote: '',
    successCloseTimer: null,
    // The record the open confirmation is about; Kill acts on it alone.
    pendingKill: null,
    // The record the details panel shows.
    detailsRecord: null,
    // The reason of the last failed load, while loads keep failing: a timer's
    // load that fails the same way again shows no second dialog.
    lastLoadFailure: null,
    // Loads started so far: an answer about other users' sockets that comes
    // after a later load began is left to that load.
    loadNumber: 0,
    // The sockets of the last get_unlisted_sockets answer (none when it
    // failed), and whether the table lists them beside the records.
    unlistedSockets: [],
    showUnlisted: false,
    // The identities of currentPorts, each with how many records have it
    // (IdentityCounts), or null before the first successful load, which has
    // nothing to compare with and so marks nothing as new.
    currentIdentities: null,
    // The records a load brought new: identity → the time its mark ends.
    newMarks: new Map(),
    // The list get_port_changes last answered, by id, with its generation
    // and the computer it is of: the next load asks for the changes since.
    changes: { ...noChanges(), hostKey: null },
    // Set once the back end answered that it has no get_port_changes.
    changesUnsupported: false,
  };

  // ---- elements ------------------------------------------------------------

  // Looked up once: this script runs at the end of the body, after them all.
  const elements = Object.fromEntries(
    [
      'refreshBtn',
      'autoRefreshToggle',
      'refreshInterval',
      'languageSelect',
      'searchInput',
      'protocolFilter',
      'stateFilter',
      'portTableBody',
      'loadingSpinner',
      'emptyState',
      'statusText',
      'statusDot',
      'portCount',
      'lastUpdate',
      'confirmModal',
      'modalProcessName',
      'modalPid',
      'modalPort',
      'cancelBtn',
      'confirmKillBtn',
      'successModal',
      'successTitle',
      'successMessage',
      'successDetails',
      'successOkBtn',
      'modalKind',
      'modalConnectionNote',
      'modalNamespaceNote',
      'noticeBar',
      'noticeText',
      'noticeCloseBtn',
      'detailsPanel',
      'detailsPort',
      'detailsProtocol',
      'detailsState',
      'detailsPid',
      'detailsName',
      'detailsLocalRow',
      'detailsLocal',
      'detailsRemoteRow',
      'detailsRemote',
      'detailsNamespaceRow',
      'detailsNamespace',
      'detailsVerdictRow',
      'detailsVerdict',
      'detailsCommand',
      'detailsNote',
      'detailsKillBtn',
      'detailsCloseBtn',
      'unlistedBar',
      'unlistedText',
      'unlistedToggle',
      'emptyVerdict',
    ].map((id) => [id, document.getElementById(id)]),
  );
  elements.sortableHeaders = document.querySelectorAll('.port-table th.sortable');

  // The state's well-known names read and write the one state object.
  for (const name of [
    'currentPorts',
    'filteredPorts',
    'sortColumn',
    'sortDirection',
    'currentLanguage',
    'refreshIntervalMs',
    'autoRefreshInterval',
  ]) {
    Object.defineProperty(window, name, {
      configurable: true,
      enumerable: true,
      get: () => state[name],
      set: (value) => {
        state[name] = value;
      },
    });
  }
  Object.defineProperty(window, 'isLoading', {
    configurable: true,
    enumerable: true,
    get: () => state.busyCount > 0,
  });

  Object.assign(window, {
    pageState: state,
    pageElements: elements,
  });
})();
