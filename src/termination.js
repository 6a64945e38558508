// Ending a row's process: the confirmation dialog, the request, the success
// dialog or the notice of a failure; and the details panel, whose Kill goes
// through the same confirmation.
/* global callBridge, closeDialog, describeNamespace, forgetKillWarnings, hostArguments, hostErrorText, loadPorts,
   localAddressText, openDialog, pageElements, pageState, reportKillOutcome, sameRow, setLoading,
   showDetailsCloseConnection, showDetailsTraffic, showDetailsVerdict, showKillHost, showKillWarnings, showRunBy, socketKind, successTexts,
   t, textOf, updateStatus */
(() => {
  'use strict';

  const state = pageState;
  const elements = pageElements;
  const SUCCESS_CLOSE_DELAY_MS = 3000;

  /** "Connection 10.0.0.2:51000 → 10.0.0.9:5432 (ESTABLISHED)", "Listening socket *:22", in the current language. */
  function describeSocket(record) {
    const kind = socketKind(record);
    const local = localAddressText(record);
    const remote = textOf(record.remote_address);
    const parts = [t(`kind_${kind}`)];
    if (kind === 'connection' && local && remote) parts.push(`${local} → ${remote}`);
    else if (local) parts.push(local);
    const recordState = textOf(record.state);
    if (recordState && recordState !== 'UNKNOWN' && recordState !== 'LISTEN') parts.push(`(${recordState})`);
    return parts.join(' ');
  }

  /** Shows `element` with the sentence that says which network namespace `record`'s socket is in; hides it in our own. */
  function showNamespaceNote(element, record) {
    const namespace = describeNamespace(record);
    element.textContent = namespace ? t('namespace_note', { namespace }) : '';
    element.classList.toggle('hidden', namespace === '');
  }

  // ---- termination ---------------------------------------------------------

  /**
   * Fills the confirmation dialog with one row's process and opens it;
   * confirming terminates that process. `record`, when given, is the row's
   * whole record: its start time then goes with the request, and the dialog
   * closes itself once a load no longer lists the row.
   */
  function confirmKillProcess(pid, processName, port, record) {
    const target = { ...(record ?? {}), pid, process_name: processName, port };
    state.pendingKill = target;
    elements.modalProcessName.textContent = textOf(processName);
    elements.modalPid.textContent = textOf(pid);
    elements.modalPort.textContent = textOf(port);
    elements.modalKind.textContent = describeSocket(target);
    const connection = socketKind(target) === 'connection';
    elements.modalConnectionNote.textContent = connection ? t('connection_note', { port: textOf(port) }) : '';
    elements.modalConnectionNote.classList.toggle('hidden', !connection);
    showKillWarnings(target);
    showKillHost();
    showNamespaceNote(elements.modalNamespaceNote, target);
    // Bound to the values of this opening; nothing is read back from the dialog.
    elements.confirmKillBtn.onclick = () => killProcess(pid, processName, port, target.start_time, target);
    elements.confirmModal.classList.remove('hidden');
    openDialog(elements.confirmModal, { onEscape: hideConfirmModal, initialFocus: elements.cancelBtn });
  }

  /** Closes the confirmation dialog without terminating anything. */
  function hideConfirmModal() {
    elements.confirmModal.classList.add('hidden');
    elements.confirmKillBtn.onclick = null;
    state.pendingKill = null;
    forgetKillWarnings();
    closeDialog(elements.confirmModal);
  }

  // The process may have ended, and its pid gone to another, while the
  // confirmation stood open: confirming then would end a process nobody chose.
  function closeConfirmationIfGone() {
    const target = state.pendingKill;
    if (!target || elements.confirmModal.classList.contains('hidden')) return;
    if (state.currentPorts.some((record) => sameRow(target, record))) return;
    hideConfirmModal();
    showNotice(t('confirm_gone', { name: textOf(target.process_name), pid: textOf(target.pid) }), 'info');
  }

  /**
   * Asks the back end to terminate `pid` (only the process that started at
   * `startTime`, when given); on success watches the port of `record` (the
   * row) and shows the success dialog or who holds the port now, then
   * reloads the list; on failure says why.
   */
  async function killProcess(pid, processName, port, startTime, record) {
    hideConfirmModal();
    hideNotice();
    setLoading(true);
    updateStatus(t('scanning_status'), 'scanning');
    // The host of the list the row came from: choosing another one closes this confirmation.
    const args = { ...hostArguments(), pid };
    if (startTime !== undefined && startTime !== null) args.start_time = startTime;
    let result;
    try {
      result = await callBridge('kill_process_by_pid', args);
    } catch (error) {
      console.error('Failed to kill process:', error);
      reportKillFailure(pid, processName, hostErrorText(error));
      setLoading(false);
      return;
    }
    if (result === true) {
      await reportKillOutcome({ ...(record ?? {}), pid, process_name: processName, port }, state.currentPorts);
      if (state.busyCount > 1) state.reloadPending = true;
      setLoading(false);
      loadPorts();
    } else {
      console.error('Failed to terminate process');
      reportKillFailure(pid, processName, t('kill_not_confirmed'));
      setLoading(false);
    }
  }

  function reportKillFailure(pid, processName, reason) {
    updateStatus(t('error_status'), 'error');
    showNotice(t('kill_failed', { name: textOf(processName), pid: textOf(pid), reason }), 'error');
  }

  /** Opens the success dialog with randomly chosen texts; it closes itself after three seconds. */
  function showSuccessModal(processName, port) {
    const texts = state.currentLanguage === 'zh' ? successTexts.zh : successTexts.en;
    const [messageBefore, messageAfter] = texts.messages[Math.floor(Math.random() * texts.messages.length)];
    const [detailBefore, detailAfter] = texts.details[Math.floor(Math.random() * texts.details.length)];
    elements.successTitle.textContent = texts.title;
    elements.successMessage.textContent = `${messageBefore}"${textOf(processName)}"${messageAfter}`;
    elements.successDetails.textContent = `${detailBefore}${textOf(port)}${detailAfter}`;
    elements.successOkBtn.textContent = texts.button;
    elements.successModal.classList.remove('hidden');
    openDialog(elements.successModal, { onEscape: hideSuccessModal, initialFocus: elements.successOkBtn });
    // An earlier opening's close must not cut this one short.
    clearTimeout(state.successCloseTimer);
    state.successCloseTimer = setTimeout(hideSuccessModal, SUCCESS_CLOSE_DELAY_MS);
  }

  /** Closes the success dialog. */
  function hideSuccessModal() {
    elements.successModal.classList.add('hidden');
    closeDialog(elements.successModal);
  }

  // ---- notices -------------------------------------------------------------

  /** Shows a line above the table until it is closed or replaced; `type` is "info" or "error". */
  function showNotice(text, type) {
    elements.noticeText.textContent = text;
    elements.noticeBar.className = `notice notice-${type}`;
  }

  function hideNotice() {
    elements.noticeBar.classList.add('hidden');
  }

  // ---- row details ---------------------------------------------------------

  /** Opens the details panel for `record` and asks the back end for its whole command line. */
  async function showDetails(record) {
    state.detailsRecord = record;
    elements.detailsPort.textContent = textOf(record.port);
    elements.detailsProtocol.textContent = record.family
      ? `${textOf(record.protocol)} (${textOf(record.family)})`
      : textOf(record.protocol);
    elements.detailsState.textContent = describeSocket(record);
    elements.detailsPid.textContent = textOf(record.pid);
    elements.detailsName.textContent = textOf(record.process_name);
    elements.detailsLocal.textContent = localAddressText(record);
    elements.detailsLocalRow.classList.toggle('hidden', record.local_address === undefined);
    elements.detailsRemote.textContent = textOf(record.remote_address) || '—';
    elements.detailsRemoteRow.classList.toggle('hidden', record.remote_address === undefined);
    const namespace = describeNamespace(record);
    elements.detailsNamespace.textContent = namespace;
    elements.detailsNamespaceRow.classList.toggle('hidden', namespace === '');
    elements.detailsCommand.textContent = textOf(record.command);
    showDetailsTraffic(record);
    showDetailsCloseConnection(record);
    elements.detailsNote.textContent = t('details_loading');
    elements.detailsPanel.classList.remove('hidden');
    openDialog(elements.detailsPanel, { onEscape: hideDetails, initialFocus: elements.detailsCloseBtn });
    showRunBy(record);
    showDetailsVerdict(record);

    let details = null;
    let failure = null;
    try {
      details = await callBridge('get_process_details', { ...hostArguments(), pid: record.pid });
    } catch (error) {
      failure = hostErrorText(error);
    }
    // The panel may have been closed, or opened for another row, meanwhile.
    if (state.detailsRecord !== record) return;
    if (failure !== null) {
      elements.detailsNote.textContent = t('details_failed', { reason: failure });
    } else if (Array.isArray(details) && details.length >= 2) {
      elements.detailsName.textContent = textOf(details[0]) || textOf(record.process_name);
      elements.detailsCommand.textContent = textOf(details[1]) || textOf(record.command);
      elements.detailsNote.textContent = '';
    } else {
      elements.detailsNote.textContent = t('details_gone');
    }
  }

  /** Closes the details panel. */
  function hideDetails() {
    state.detailsRecord = null;
    elements.detailsPanel.classList.add('hidden');
    closeDialog(elements.detailsPanel);
  }

  // The panel's Kill goes through the same confirmation as the row's.
  function killFromDetails() {
    const record = state.detailsRecord;
    if (!record) return;
    hideDetails();
    confirmKillProcess(record.pid, record.process_name, record.port, record);
  }

  Object.assign(window, {
    confirmKillProcess,
    hideConfirmModal,
    closeConfirmationIfGone,
    killProcess,
    showSuccessModal,
    hideSuccessModal,
    showNotice,
    hideNotice,
    showDetails,
    hideDetails,
    killFromDetails,
    showNamespaceNote,
  });
})();
