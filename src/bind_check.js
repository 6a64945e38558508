// Whether a server can bind a port now, as why_port finds it: shown in the
// empty state when a search for a port number matches nothing, and in the
// details panel of a listener. This computer's only: another machine's
// ports are not tried.
/* global callBridge, errorText, isRemoteHost, isUnlisted, localPortOf, pageElements, pageState, portVerdictText,
   socketKind, t */
(() => {
  'use strict';

  const state = pageState;
  const elements = pageElements;

  // The one check of each place: what it asked, and its answer or failure
  // once there (undefined while asked).
  let emptyCheck = null;
  let detailsCheck = null;

  /** The port a search names by its digits alone, or null. */
  function searchedPort() {
    const text = elements.searchInput.value.trim();
    if (!/^\d{1,5}$/.test(text)) return null;
    const port = Number(text);
    return port >= 1 && port <= 65535 ? port : null;
  }

  function checkText(check) {
    if (check.failure !== undefined) return t('verdict_failed', { port: check.port, reason: check.failure });
    if (check.answer === undefined) return t('verdict_checking', { port: check.port });
    return portVerdictText(check.answer) || t('verdict_failed', { port: check.port, reason: 'malformed answer' });
  }

  /** Asks why_port for `check`, then hands it to `show` if it is still the one wanted. */
  async function ask(check, args, isCurrent, show) {
    try {
      check.answer = await callBridge('why_port', args);
    } catch (error) {
      check.failure = errorText(error);
    }
    if (isCurrent()) show();
  }

  function renderEmpty() {
    const shown = emptyCheck !== null;
    elements.emptyVerdict.classList.toggle('hidden', !shown);
    elements.emptyVerdict.textContent = shown ? checkText(emptyCheck) : '';
  }

  /**
   * Shows the verdict under the empty state's two texts when a search for a
   * port number lets no row through; asks once per port and load.
   */
  function showEmptyVerdict() {
    const port = searchedPort();
    if (port === null || state.filteredPorts.length > 0 || isRemoteHost()) {
      emptyCheck = null;
      renderEmpty();
      return;
    }
    if (emptyCheck === null || emptyCheck.port !== port || emptyCheck.loadNumber !== state.loadNumber) {
      const check = { port, loadNumber: state.loadNumber };
      emptyCheck = check;
      ask(check, { port }, () => emptyCheck === check, renderEmpty);
    }
    renderEmpty();
  }

  function isListening(record) {
    const kind = socketKind(record);
    return kind === 'listener' || (record.protocol === 'UDP' && kind !== 'connection');
  }

  function renderDetails() {
    const shown = detailsCheck !== null;
    elements.detailsVerdictRow.classList.toggle('hidden', !shown);
    elements.detailsVerdict.textContent = shown ? checkText(detailsCheck) : '';
  }

  /**
   * Shows in the details panel whether a server could bind the port of
   * `record`, a listener of this computer's own network namespace; hides the
   * row for any other.
   */
  function showDetailsVerdict(record) {
    const port = localPortOf(record);
    const here =
      !isRemoteHost() && !isUnlisted(record) && (record.namespace === undefined || record.namespace === null);
    if (port === null || !here || !isListening(record)) {
      detailsCheck = null;
      renderDetails();
      return;
    }
    const check = { port, record };
    detailsCheck = check;
    const args =
      record.protocol === 'UDP' || record.protocol === 'TCP' ? { port, protocol: record.protocol } : { port };
    ask(check, args, () => detailsCheck === check && state.detailsRecord === record, renderDetails);
    renderDetails();
  }

  /** Writes both verdicts again in the current language. */
  function relabelVerdicts() {
    if (emptyCheck !== null) renderEmpty();
    if (detailsCheck !== null) renderDetails();
  }

  Object.assign(window, { showEmptyVerdict, showDetailsVerdict, relabelVerdicts, searchedPort });
})();
