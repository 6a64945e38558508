// Tidewatch's main page controller: loads the open sockets from the back end,
// keeps them fresh on a timer, reports in the status line and the footer, and
// wires every control to its action. Values from the back end only ever reach
// the page as element text or attribute values.
//
// The page's other scripts, loaded before this one, hold its parts by role:
// texts.js (texts, `t`), records.js (filter, sort and identity of records),
// page_state.js (the state and the elements), bridge.js, storage.js
// (storage and preferences), dialogs.js (keyboard in dialogs), table_view.js
// (the windowed table), table_rows.js (one row of it), new_rows.js (the rows a
// load brought), port_changes.js (a refresh's changes applied to the
// list held), termination.js (the dialogs of a termination and
// the details panel), save_copy.js (saving the list, copying from the
// details panel), traffic.js (byte counts and rates), close_connection.js
// and hosts.js (whose sockets the page shows).
// Only the names each gives to `window` are shared.
/* global callBridge, closeConfirmationIfGone, closeConnectionConfirmationIfGone, confirmCloseConnection,
   confirmKillProcess, FilteredView, hasBridge, hideConfirmModal, hideDetails, hideNotice, hideSuccessModal,
   applyPortChanges, heldAsShown, hostArguments, hostFailureText, hostStatusText, isInOtherNamespace, isOutOfSight,
   isPortList, isUnlisted, killFromDetails,
   listenForDialogKeys, markNewRecords, markUnlisted, measureTable, noChanges, noteTraffic, offerHostKey, pageElements, pageState,
   recordOfRow, refreshDetailsTraffic, relabelHosts, relabelRows, relabelVerdicts, showEmptyVerdict, renderEmptyState, renderTable, restorePreferences,
   sameRecords, scanFailureMessage, scanFailureReason, setText, setupCloseConnection, setupHosts, showDetails,
   showErrorDialog, supportedLanguage, t, textOf, tn, writeStored */
(() => {
  'use strict';

  const state = pageState;
  const elements = pageElements;
  const BRIDGE_MISSING_NOTE = 'Tidewatch bridge not available';
  // The fields the headers sort by, as the markup names them.
  const SORT_FIELDS = new Set(Array.from(elements.sortableHeaders, (header) => header.dataset.sort));

  /** What the search field and the filters ask for, and the sort order. */
  function currentCriteria() {
    return {
      search: elements.searchInput.value,
      protocol: elements.protocolFilter.value,
      state: elements.stateFilter.value,
      sortColumn: state.sortColumn,
      sortDirection: state.sortDirection,
    };
  }

  // ---- busy counter and status ---------------------------------------------

  /** A load or a termination starts: Refresh is disabled and the spinner shows. */
  function beginBusy() {
    state.busyCount += 1;
    renderBusy();
  }

  /** A load or a termination ends; the page is idle once every one has ended. */
  function endBusy() {
    state.busyCount = Math.max(0, state.busyCount - 1);
    renderBusy();
    if (state.busyCount === 0 && state.reloadPending) {
      state.reloadPending = false;
      loadPorts();
    }
  }

  /** The older interface of the busy counter: true begins, false ends one operation. */
  function setLoading(loading) {
    if (loading) beginBusy();
    else endBusy();
  }

  function renderBusy() {
    const busy = state.busyCount > 0;
    elements.refreshBtn.disabled = busy;
    elements.loadingSpinner.classList.toggle('hidden', !busy);
    renderEmptyState();
  }

  /** Shows `text` in the status line and gives the dot the class of `type` ("ready", "scanning" or "error"). */
  function updateStatus(text, type) {
    const shown = hostStatusText(text);
    elements.statusText.textContent = shown;
    elements.statusText.title = shown;
    elements.statusDot.className = `status-dot status-${type}`;
    state.statusType = type;
    state.statusNote = '';
  }

  function statusTextFor(type, note) {
    const key = { ready: 'ready', scanning: 'scanning_status', error: 'error_status' }[type];
    const text = key ? t(key) : elements.statusText.textContent;
    return note ? `${text}: ${note}` : text;
  }

  /** Shows how many records the filters let through. */
  function updatePortCount() {
    setText(elements.portCount, tn('ports_found', countedPorts().length));
  }

  /** Whether the search asks for anything: then the other users' sockets it matches are listed too. */
  function isSearching() {
    return elements.searchInput.value.trim() !== '';
  }

  /**
   * The rows listed that are the scan's records: those the count counts and
   * Save list saves. Other users' sockets that only a search brought in are
   * not among them; listed by the toggle, they are.
   */
  function countedPorts() {
    if (state.showUnlisted || state.unlistedSockets.length === 0 || !isSearching()) return state.filteredPorts;
    return state.filteredPorts.filter((record) => !isUnlisted(record));
  }

  /** Shows the time of the last successful load, or that there was none. */
  function updateLastUpdate() {
    elements.lastUpdate.textContent = state.lastUpdateTime
      ? t('last_updated', { time: state.lastUpdateTime.toLocaleTimeString() })
      : t('never_updated');
  }

  // ---- loading -------------------------------------------------------------

  /**
   * Loads the port list once; returns when the load (and any failure dialog)
   * is over. Never rejects. `automatic` marks the timer's loads: while they
   * keep failing for the same reason, the dialog is not shown again.
   */
  async function loadPorts({ automatic = false } = {}) {
    if (state.busyCount > 0) return;
    beginBusy();
    updateStatus(t('scanning_status'), 'scanning');
    state.loadNumber += 1;
    const loadNumber = state.loadNumber;
    // This computer's list is asked for with no argument at all.
    const host = hostArguments();
    const remote = host.host !== undefined;
    // Asked together: the back end answers both from one run of lsof, where
    // asking once the list is in would run it a second time. Another
    // machine's list has no such sockets.
    const request = requestPorts(host);
    const unlisted = remote ? Promise.resolve([]) : callBridge('get_unlisted_sockets');
    // Its failure is only ever read after a successful load, if at all.
    unlisted.catch(() => {});
    try {
      const { ports, changes } = await request;
      // The host changed while this load ran; the list of the one chosen now follows.
      if (loadNumber !== state.loadNumber) return;
      await loadPortList(ports, loadNumber, changes);
      showUnlistedWhenAnswered(unlisted, loadNumber);
    } catch (error) {
      if (loadNumber !== state.loadNumber) return;
      console.error('Failed to load ports:', error);
      const hostFailure = hostFailureText(error);
      const reason = hostFailure ?? scanFailureReason(error);
      const repeated = automatic && reason === state.lastLoadFailure;
      state.lastLoadFailure = reason;
      updateStatus(t('error_status'), 'error');
      elements.statusText.title = hostFailure ?? t('scan_failed', { reason });
      // An unknown host key asks whether to trust it instead.
      if (!repeated && !offerHostKey(error)) await showErrorDialog(hostFailure ?? scanFailureMessage(reason));
    } finally {
      endBusy();
    }
  }

  // What a back end without get_port_changes answers when asked for it.
  const NO_CHANGES_COMMAND = 'command get_port_changes not found';

  /**
   * The whole port list as the back end sees it now (`ports`): the changes
   * since the list the page holds, applied to it, so that only what changed
   * crosses the bridge; and those `changes`, as applyPortChanges gives them,
   * or null. A back end that predates the changes is asked for the whole
   * list. `host` is the arguments that name the computer, as every port call
   * carries them.
   */
  async function requestPorts(host) {
    // This computer's list is asked for with no argument at all.
    const wholeList = async () => ({
      ports: await callBridge('get_port_info', host.host === undefined ? undefined : host),
      changes: null,
    });
    if (state.changesUnsupported) return wholeList();
    const hostKey = JSON.stringify(host);
    // Another computer's list has nothing to do with the one held.
    if (state.changes.hostKey !== hostKey) state.changes = { ...noChanges(), hostKey };
    const since = state.changes.generation;
    let answer;
    try {
      // A whole list comes in columns: a third of the text, and far less for the engine to parse.
      const form = 'columns';
      answer = await callBridge('get_port_changes', since === null ? { ...host, form } : { since, ...host, form });
    } catch (error) {
      if (error !== NO_CHANGES_COMMAND) throw error;
      state.changesUnsupported = true;
      return wholeList();
    }
    try {
      state.changes = { ...applyPortChanges(state.changes, answer), hostKey };
    } catch (error) {
      // The next load starts again from the whole list.
      state.changes = { ...noChanges(), hostKey };
      throw error;
    }
    return { ports: state.changes.ports, changes: state.changes.changes };
  }

  /**
   * Shows the list a load brought, marking the records that are new since
   * the previous one. `changes` (as applyPortChanges gives them, or null)
   * let a long list that changed little cost what changed.
   */
  async function loadPortList(ports, loadNumber, changes) {
    // A list built from changes is one of records already.
    if (changes === null && !isPortList(ports)) throw new Error('the reply was not a list of ports');
    // Logged by length: a whole list of thousands would cost more than the table.
    console.log(`Received ${ports.length} ports`);
    state.lastLoadFailure = null;
    // The reply was parsed in the task that delivered it; the filtering gets
    // a task of its own, so the two stalls do not add up.
    await nextTask();
    // A host chosen meanwhile drops this list, and with it the new-row baseline.
    if (loadNumber !== state.loadNumber) return;
    // Changes of the list shown differ from it; comparing them record by
    // record would cost as much as a whole list.
    const same =
      changes !== null && changes.base === state.currentPorts
        ? ports === state.currentPorts
        : sameRecords(ports, state.currentPorts);
    // A whole answer of the list shown: the page goes on with the records it
    // shows, and so do the changes and the rates that follow.
    const shownAgain = same && ports !== state.currentPorts;
    if (shownAgain && state.changes.ports === ports) state.changes = heldAsShown(state.changes, state.currentPorts);
    // Rates are measured against the previous load even when the list is the
    // same: unchanged counts mean a rate of nothing since then.
    const ratesChanged = shownAgain ? noteTraffic(state.currentPorts) : noteTraffic(ports, changes);
    // The same records as before keep the objects the table already shows,
    // with their computed keys, and need no filtering, sorting or drawing.
    if (!same) {
      markNewRecords(ports, changes);
      // Telling the new records from the old and filtering take about as
      // long each on a long list; one task apiece keeps either stall short.
      await nextTask();
      if (loadNumber !== state.loadNumber) return;
      state.currentPorts = ports;
      showList(changes);
    } else {
      if (state.currentIdentities === null) markNewRecords(ports);
      if (ratesChanged) renderTable();
    }
    closeConfirmationIfGone();
    closeConnectionConfirmationIfGone(state.currentPorts);
    refreshDetailsTraffic(state.currentPorts);
    // A termination still pending reports its own outcome.
    if (state.busyCount === 1) updateStatus(t('ready'), 'ready');
    state.lastUpdateTime = new Date();
    updateLastUpdate();
  }

  // ---- other users' sockets ------------------------------------------------

  /**
   * Shows the line about the sockets the scan could not attribute once their
   * request answers; a failed request shows no line. The table does not wait
   * for it.
   */
  async function showUnlistedWhenAnswered(request, loadNumber) {
    let sockets = [];
    try {
      const reply = await request;
      if (isPortList(reply)) sockets = reply;
      else console.error('The unlisted sockets were not a list');
    } catch (error) {
      console.error('Failed to list the unlisted sockets:', error);
    }
    if (loadNumber !== state.loadNumber) return;
    if (sameRecords(sockets, state.unlistedSockets)) return;
    for (const socket of sockets) markUnlisted(socket);
    state.unlistedSockets = sockets;
    renderUnlisted();
    if (state.showUnlisted || isSearching()) applyFilters();
  }

  /**
   * The line about other users' sockets, with their count by owner, most
   * first; while a search lists them, of those it matched. Hidden when there
   * are none.
   */
  function renderUnlisted() {
    const sockets =
      isSearching() && !state.showUnlisted ? state.filteredPorts.filter(isUnlisted) : state.unlistedSockets;
    elements.unlistedBar.classList.toggle('hidden', sockets.length === 0);
    if (sockets.length === 0) return;
    const counts = new Map();
    for (const socket of sockets) {
      const owner = textOf(socket.owner);
      counts.set(owner, (counts.get(owner) ?? 0) + 1);
    }
    const owners = [...counts]
      .sort(([a, countA], [b, countB]) => countB - countA || (a < b ? -1 : a > b ? 1 : 0))
      // A single socket needs no count beside its owner.
      .map(([owner, count]) => (sockets.length === 1 ? owner : t('unlisted_owner_count', { owner, count })))
      .join(t('unlisted_owner_separator'));
    setText(elements.unlistedText, tn(unlistedNoticeKey(sockets), sockets.length, { owners }));
  }

  function unlistedNoticeKey(sockets) {
    // Running as administrator already, or among the user's own: advice to
    // run as administrator would be wrong for these.
    if (sockets.some(isOutOfSight)) return 'unlisted_notice_out_of_sight';
    // Its text covers other users' sockets beside them too.
    if (sockets.some(isInOtherNamespace)) return 'unlisted_notice_other_namespace';
    return 'unlisted_notice';
  }

  // A message to ourselves rather than a zero timeout: timers may be clamped
  // or held back, a message task runs as soon as the thread is free.
  function nextTask() {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    });
  }

  // What was searched, filtered and sorted of late, kept for the next time.
  const view = new FilteredView();

  /** Searches, filters and sorts `currentPorts` into `filteredPorts`, then redraws the table and the count. */
  function applyFilters() {
    showList(null);
  }

  // Counts the lists asked for; the steps of one that a later one replaced stop.
  let filterNumber = 0;

  // `changes`: how currentPorts differs from the list shown before, or null.
  function showList(changes) {
    filterNumber += 1;
    // A search lists the other users' sockets it matches as the toggle lists
    // them: a port that another user's process holds is never shown as free.
    const listed = state.showUnlisted || isSearching();
    const extra = listed && state.unlistedSockets.length > 0 ? state.unlistedSockets : null;
    const plan = view.prepare(state.currentPorts, extra, currentCriteria(), changes);
    if (plan.records) showFiltered(plan.records);
    else runSteps(plan.steps, filterNumber);
  }

  // A long sort or filter goes a slice at a time, a task apiece, the table
  // showing the last answer until the whole one is ready: a keystroke or a
  // click never holds the page for the length of the list. A short one ends
  // in its first step, before this returns.
  async function runSteps(steps, number) {
    for (;;) {
      const step = steps.next();
      if (step.done) {
        showFiltered(step.value);
        return;
      }
      await nextTask();
      if (number !== filterNumber) return;
    }
  }

  function showFiltered(records) {
    state.filteredPorts = records;
    renderTable();
    updatePortCount();
    renderUnlisted();
    showEmptyVerdict();
  }

  /** Relabels the whole page in the current language without reloading the list. */
  function updateLanguage() {
    // So assistive technology reads each language as itself.
    document.documentElement.lang = state.currentLanguage === 'zh' ? 'zh-CN' : 'en';
    // Queried on each switch rather than once: these are few, and it keeps
    // any element added to the page later in the language pass.
    for (const element of document.querySelectorAll('[data-i18n]')) {
      element.textContent = t(element.dataset.i18n);
    }
    for (const element of document.querySelectorAll('[data-i18n-placeholder]')) {
      element.placeholder = t(element.dataset.i18nPlaceholder);
    }
    for (const element of document.querySelectorAll('[data-i18n-label]')) {
      element.setAttribute('aria-label', t(element.dataset.i18nLabel));
    }
    updatePortCount();
    updateLastUpdate();
    renderUnlisted();
    relabelVerdicts();
    relabelHosts();
    if (state.statusType) {
      const note = state.statusNote;
      updateStatus(statusTextFor(state.statusType, note), state.statusType);
      state.statusNote = note;
    }
    relabelRows();
    renderTable();
  }

  // ---- auto refresh and preferences ----------------------------------------

  /** (Re)starts the repeating load every `refreshIntervalMs` milliseconds. */
  function startAutoRefresh() {
    stopAutoRefresh();
    state.autoRefreshInterval = setInterval(() => loadPorts({ automatic: true }), state.refreshIntervalMs);
  }

  /** Stops the repeating load, if it runs. */
  function stopAutoRefresh() {
    if (state.autoRefreshInterval !== null) clearInterval(state.autoRefreshInterval);
    state.autoRefreshInterval = null;
  }

  function toggleSort(field) {
    if (!SORT_FIELDS.has(field)) return;
    if (field === state.sortColumn) {
      state.sortDirection = state.sortDirection === 'asc' ? 'desc' : 'asc';
    } else {
      state.sortColumn = field;
      state.sortDirection = 'asc';
    }
  }

  // ---- wiring and start-up -------------------------------------------------

  /** Wires every control of the page to its action. */
  function setupEventListeners() {
    elements.refreshBtn.addEventListener('click', () => loadPorts());
    elements.searchInput.addEventListener('input', applyFilters);
    elements.protocolFilter.addEventListener('change', applyFilters);
    elements.stateFilter.addEventListener('change', applyFilters);
    elements.cancelBtn.addEventListener('click', hideConfirmModal);
    elements.successOkBtn.addEventListener('click', hideSuccessModal);

    elements.languageSelect.addEventListener('change', () => {
      state.currentLanguage = supportedLanguage(elements.languageSelect.value);
      writeStored('language', state.currentLanguage);
      updateLanguage();
    });

    elements.autoRefreshToggle.addEventListener('change', () => {
      writeStored('autoRefresh', elements.autoRefreshToggle.checked ? 'true' : 'false');
      if (elements.autoRefreshToggle.checked) startAutoRefresh();
      else stopAutoRefresh();
    });

    elements.refreshInterval.addEventListener('change', () => {
      state.refreshIntervalMs = Number.parseInt(elements.refreshInterval.value, 10);
      writeStored('refreshInterval', String(state.refreshIntervalMs));
      if (elements.autoRefreshToggle.checked) {
        stopAutoRefresh();
        startAutoRefresh();
      }
    });

    for (const header of elements.sortableHeaders) {
      header.addEventListener('click', () => {
        toggleSort(header.dataset.sort);
        applyFilters();
      });
    }

    elements.portTableBody.addEventListener('click', (event) => {
      const row = event.target.closest('tr');
      const record = row ? recordOfRow(row) : undefined;
      if (!record || isUnlisted(record)) return;
      const button = event.target.closest('button');
      if (button?.classList.contains('close-connection-btn')) {
        confirmCloseConnection(record);
      } else if (button) {
        confirmKillProcess(record.pid, record.process_name, record.port, record);
      } else if (!window.getSelection()?.toString()) {
        // A drag that selected a cell's text is not a request for details.
        showDetails(record);
      }
    });
    elements.portTableBody.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.target.tagName !== 'TR') return;
      const record = recordOfRow(event.target);
      if (!record || isUnlisted(record)) return;
      event.preventDefault();
      showDetails(record);
    });

    elements.unlistedToggle.addEventListener('change', () => {
      state.showUnlisted = elements.unlistedToggle.checked;
      applyFilters();
    });
    elements.noticeCloseBtn.addEventListener('click', hideNotice);
    elements.detailsCloseBtn.addEventListener('click', hideDetails);
    elements.detailsKillBtn.addEventListener('click', killFromDetails);
    setupCloseConnection();
    listenForDialogKeys();

    window.addEventListener('beforeunload', stopAutoRefresh);
  }

  // ---- a port asked for from outside --------------------------------------

  function isPortNumber(port) {
    return Number.isInteger(port) && port >= 1 && port <= 65535;
  }

  /** The port `tidewatch --show-port N` opened this window on, or null. */
  function startPort() {
    const start = window.tidewatchStart;
    const port = start !== null && typeof start === 'object' ? start.showPort : undefined;
    return isPortNumber(port) ? port : null;
  }

  /** Searches the list for one port, as a later `tidewatch --show-port N` asks the open window. */
  function showPort(port) {
    if (!isPortNumber(port)) return;
    elements.searchInput.value = String(port);
    applyFilters();
  }

  async function startApp() {
    console.log('DOM loaded, initializing app...');
    console.log(hasBridge() ? 'Tidewatch bridge is present' : 'Tidewatch bridge is missing');
    restorePreferences();
    setupEventListeners();
    setupHosts();
    const port = startPort();
    if (port !== null) elements.searchInput.value = String(port);
    measureTable();
    updateLanguage();
    if (!hasBridge()) {
      console.error('window.tidewatch.invoke is not available; the port list cannot be loaded');
      updateStatus(`${t('error_status')}: ${BRIDGE_MISSING_NOTE}`, 'error');
      state.statusNote = BRIDGE_MISSING_NOTE;
      return;
    }
    await loadPorts();
    if (elements.autoRefreshToggle.checked) startAutoRefresh();
  }

  // ---- the page's global names ---------------------------------------------

  // The controller's operations that other scripts and the tests call by name.
  Object.assign(window, {
    updateLanguage,
    loadPorts,
    applyFilters,
    setLoading,
    updateStatus,
    updatePortCount,
    updateLastUpdate,
    startAutoRefresh,
    stopAutoRefresh,
    setupEventListeners,
    showPort,
    countedPorts,
  });

  // Registered before the welcome system's own listener, so the saved
  // language is in place when the welcome starts.
  document.addEventListener('DOMContentLoaded', startApp);
})();
