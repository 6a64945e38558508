// Closing one connection without ending its process: the row's Close button
// and the details panel's, the confirmation that names both ends, the
// request, and the result or the back end's refusal in the page's language.
/* global addTexts, callBridge, closeDialog, errorText, hideDetails, hideNotice, isRemoteHost, isUnlisted, loadPorts,
   namespaceArguments, openDialog, pageState, setLoading, setText, showNamespaceNote, showNotice, t, textOf,
   updateStatus */
(() => {
  'use strict';

  addTexts({
    en: {
      close_connection: 'Close connection',
      close_connection_short: 'Close',
      close_connection_title: '🔌 Close this connection?',
      close_connection_message:
        'Only this connection ends: its process keeps running, and the other end sees the connection reset.',
      close_connection_done: 'Closed the connection {local} → {remote} of "{name}" (PID {pid}).',
      close_connection_failed: 'Could not close the connection {local} → {remote} of "{name}" (PID {pid}): {reason}',
      close_connection_not_confirmed: 'the back end did not confirm the close',
      close_connection_left: 'The connection {local} → {remote} is no longer listed; the confirmation was closed.',
      close_refused_not_connection: 'Only a TCP connection with a remote end can be closed',
      close_refused_gone: 'The connection is gone',
      close_refused_rights: 'Closing a connection needs administrator rights',
      close_refused_unsupported:
        "This system's kernel cannot close a single connection (it lacks socket destroy support)",
      close_refused_system: 'Failed to close the connection: {reason}',
    },
    zh: {
      close_connection: '关闭连接',
      close_connection_short: '断开',
      close_connection_title: '🔌 关闭这个连接？',
      close_connection_message: '只有这个连接会结束：它的进程继续运行，另一端会看到连接被重置。',
      close_connection_done: '已关闭“{name}”（PID {pid}）的连接 {local} → {remote}。',
      close_connection_failed: '无法关闭“{name}”（PID {pid}）的连接 {local} → {remote}：{reason}',
      close_connection_not_confirmed: '后端没有确认关闭',
      close_connection_left: '连接 {local} → {remote} 已不在列表中；确认对话框已关闭。',
      close_refused_not_connection: '只有带远端的 TCP 连接才能关闭',
      close_refused_gone: '该连接已不存在',
      close_refused_rights: '关闭连接需要管理员权限',
      close_refused_unsupported: '此系统的内核无法单独关闭一个连接（缺少套接字销毁支持）',
      close_refused_system: '关闭连接失败：{reason}',
    },
  });

  // ---- what can be closed, and why not (pure) ------------------------------

  /** True for a row the back end can close: a TCP connection with a remote end and a socket cookie. */
  function canCloseConnection(record) {
    return (
      !isUnlisted(record) &&
      record.protocol === 'TCP' &&
      typeof record.remote_address === 'string' &&
      record.remote_address !== '' &&
      typeof record.local_address === 'string' &&
      typeof record.cookie === 'string' &&
      record.cookie !== ''
    );
  }

  // The back end's refusals of close_connection, each with its text here.
  const REFUSALS = new Map([
    ['Only a TCP connection with a remote end can be closed', 'close_refused_not_connection'],
    ['The connection is gone', 'close_refused_gone'],
    ['Closing a connection needs administrator rights', 'close_refused_rights'],
    [
      "This system's kernel cannot close a single connection (it lacks socket destroy support)",
      'close_refused_unsupported',
    ],
  ]);
  const SYSTEM_FAILURE_PREFIX = 'Failed to close the connection: ';

  /** The back end's refusal in the current language; a text it does not know stays as it came. */
  function closeRefusalText(error) {
    const text = errorText(error);
    const key = REFUSALS.get(text);
    if (key) return t(key);
    // The system's own description stays as the system wrote it.
    if (text.startsWith(SYSTEM_FAILURE_PREFIX)) {
      return t('close_refused_system', { reason: text.slice(SYSTEM_FAILURE_PREFIX.length) });
    }
    return text;
  }

  // ---- the page ------------------------------------------------------------

  // Looked up when first needed: this script also runs outside the page.
  let dialog = null;

  function dialogElements() {
    dialog ??= Object.fromEntries(
      [
        'closeConnectionModal',
        'closeConnectionProcess',
        'closeConnectionPid',
        'closeConnectionLocal',
        'closeConnectionRemote',
        'closeConnectionNamespaceNote',
        'closeConnectionCancelBtn',
        'confirmCloseConnectionBtn',
        'detailsCloseConnectionBtn',
      ].map((id) => [id, document.getElementById(id)]),
    );
    return dialog;
  }

  // The connection the open confirmation is about; its confirm button acts on it alone.
  let pendingClose = null;

  /** Adds the row's Close button after its Kill button when the row is a connection that can be closed. */
  function addCloseConnectionButton(actionsCell, record) {
    // Connections are closed only on this computer.
    if (isRemoteHost() || !canCloseConnection(record)) return;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-caution btn-small close-connection-btn';
    labelCloseConnectionButton(button);
    actionsCell.appendChild(button);
  }

  /** Labels a row's Close button in the current language; its full name is its tooltip and accessible name. */
  function labelCloseConnectionButton(button) {
    setText(button, `🔌 ${t('close_connection_short')}`);
    const name = t('close_connection');
    if (button.title !== name) button.title = name;
    button.setAttribute('aria-label', name);
  }

  /** Fills the close confirmation with the connection's two ends and its process, and opens it. */
  function confirmCloseConnection(record) {
    if (!canCloseConnection(record)) return;
    const elements = dialogElements();
    pendingClose = record;
    elements.closeConnectionProcess.textContent = textOf(record.process_name);
    elements.closeConnectionPid.textContent = textOf(record.pid);
    elements.closeConnectionLocal.textContent = textOf(record.local_address);
    elements.closeConnectionRemote.textContent = textOf(record.remote_address);
    showNamespaceNote(elements.closeConnectionNamespaceNote, record);
    elements.closeConnectionModal.classList.remove('hidden');
    openDialog(elements.closeConnectionModal, {
      onEscape: hideCloseConnectionModal,
      initialFocus: elements.closeConnectionCancelBtn,
    });
  }

  /** Closes the close confirmation without closing anything. */
  function hideCloseConnectionModal() {
    const elements = dialogElements();
    pendingClose = null;
    elements.closeConnectionModal.classList.add('hidden');
    closeDialog(elements.closeConnectionModal);
  }

  function confirmPendingClose() {
    const record = pendingClose;
    if (!record) return;
    hideCloseConnectionModal();
    closeConnection(record);
  }

  /**
   * Asks the back end to close the connection `record` stands for, by its
   * cookie and both ends, in its network namespace; on success says so and
   * reloads the list, where the connection no longer shows.
   */
  async function closeConnection(record) {
    hideNotice();
    setLoading(true);
    updateStatus(t('scanning_status'), 'scanning');
    const ends = {
      local: textOf(record.local_address),
      remote: textOf(record.remote_address),
      name: textOf(record.process_name),
      pid: textOf(record.pid),
    };
    let result;
    let refusal = null;
    try {
      result = await callBridge('close_connection', {
        protocol: record.protocol,
        local_address: record.local_address,
        remote_address: record.remote_address,
        cookie: record.cookie,
        ...namespaceArguments(record),
      });
    } catch (error) {
      console.error('Failed to close the connection:', error);
      refusal = error;
    }
    if (refusal === null && result === true) {
      showNotice(t('close_connection_done', ends), 'info');
      reloadAfterClose();
      return;
    }
    const reason = refusal === null ? t('close_connection_not_confirmed') : closeRefusalText(refusal);
    updateStatus(t('error_status'), 'error');
    showNotice(t('close_connection_failed', { ...ends, reason }), 'error');
    // A connection that is gone leaves the list at the next load; that load need not wait.
    if (refusal !== null && errorText(refusal) === 'The connection is gone') reloadAfterClose();
    else setLoading(false);
  }

  function reloadAfterClose() {
    if (pageState.busyCount > 1) pageState.reloadPending = true;
    setLoading(false);
    loadPorts();
  }

  // The connection may have ended while the confirmation stood open; its
  // cookie then names nothing, and confirming could only be refused.
  function closeConnectionConfirmationIfGone(records) {
    const record = pendingClose;
    if (!record) return;
    if (records.some((candidate) => candidate.cookie === record.cookie && candidate.pid === record.pid)) return;
    hideCloseConnectionModal();
    showNotice(
      t('close_connection_left', { local: textOf(record.local_address), remote: textOf(record.remote_address) }),
      'info',
    );
  }

  /** Shows the details panel's Close connection button when its row can be closed. */
  function showDetailsCloseConnection(record) {
    dialogElements().detailsCloseConnectionBtn.classList.toggle(
      'hidden',
      isRemoteHost() || !canCloseConnection(record),
    );
  }

  // The panel's Close connection goes through the same confirmation as the row's.
  function closeConnectionFromDetails() {
    const record = pageState.detailsRecord;
    if (!record) return;
    hideDetails();
    confirmCloseConnection(record);
  }

  /** Wires the confirmation's buttons and the details panel's Close connection. */
  function setupCloseConnection() {
    const elements = dialogElements();
    elements.closeConnectionCancelBtn.addEventListener('click', hideCloseConnectionModal);
    elements.confirmCloseConnectionBtn.addEventListener('click', confirmPendingClose);
    elements.detailsCloseConnectionBtn.addEventListener('click', closeConnectionFromDetails);
  }

  Object.assign(window, {
    canCloseConnection,
    closeRefusalText,
    addCloseConnectionButton,
    labelCloseConnectionButton,
    confirmCloseConnection,
    hideCloseConnectionModal,
    closeConnection,
    closeConnectionConfirmationIfGone,
    showDetailsCloseConnection,
    setupCloseConnection,
  });
})();
