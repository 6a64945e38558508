// What a kill really did to the port: after the process ended, the port is
// watched for a few seconds. Free, the success dialog says so; still held
// (a restarted process, other holders of the socket), the honest result
// names who holds it and offers to stop the service or container behind
// it, after a confirmation of its own.
/* global addTexts, callBridge, canStopSupervisor, closeDialog, errorText, hostArguments, hostErrorText, isRemoteHost,
   loadPorts, localPortOf, namespaceArguments, openDialog, pageElements, pageState, portOutcome, processList, setLoading,
   showSuccessModal, stopFailure, supervisorLabel, t, textOf, updateStatus */
(() => {
  'use strict';

  addTexts({
    en: {
      watching_status: 'Watching port {port}...',
      port_unchecked: 'Could not check whether port {port} is free: {reason}',
      outcome_title: '⚠️ Port {port} is still busy',
      outcome_restarted: 'Process {pid} ended, but {starter} started it again as {pids}; port {port} is still busy.',
      outcome_restarted_unknown: 'Process {pid} ended, but it was started again as {pids}; port {port} is still busy.',
      outcome_held: 'Process {pid} ended, but port {port} is still held by {processes}.',
      outcome_stopped_held: '{supervisor} stopped, but port {port} is still held by {processes}.',
      outcome_hint_stop: 'To free the port, stop {supervisor}.',
      outcome_hint_parent: 'To free the port, end what starts it again: {parent}.',
      outcome_stopping: 'Stopping {supervisor}...',
      stop_failed: 'Could not stop {supervisor}: {reason}',
      stop_needs_admin: 'Tidewatch may not stop it. Run this as administrator:',
      outcome_copy: 'Copy',
      outcome_copied: 'Copied',
      outcome_copy_failed: 'Could not copy: {reason}',
      stop_service: '🛑 Stop service',
      stop_container: '🛑 Stop container',
      stop_title: '🛑 Stop {supervisor}?',
      stop_message_service:
        'The service manager stops {unit} and every process in it, and starts none again until the service is started.',
      stop_message_socket:
        'The service manager stops {socket} and {unit}, so no new connection starts the service again.',
      stop_message_container: '{runtime} stops the container {id} and every process in it.',
    },
    zh: {
      watching_status: '正在观察端口 {port}...',
      port_unchecked: '无法确认端口 {port} 是否已释放：{reason}',
      outcome_title: '⚠️ 端口 {port} 仍被占用',
      outcome_restarted: '进程 {pid} 已结束，但 {starter} 又以 {pids} 重新启动了它；端口 {port} 仍被占用。',
      outcome_restarted_unknown: '进程 {pid} 已结束，但它又以 {pids} 重新启动了；端口 {port} 仍被占用。',
      outcome_held: '进程 {pid} 已结束，但端口 {port} 仍被 {processes} 占用。',
      outcome_stopped_held: '{supervisor} 已停止，但端口 {port} 仍被 {processes} 占用。',
      outcome_hint_stop: '要释放端口，请停止 {supervisor}。',
      outcome_hint_parent: '要释放端口，请结束重新启动它的进程：{parent}。',
      outcome_stopping: '正在停止 {supervisor}...',
      stop_failed: '无法停止 {supervisor}：{reason}',
      stop_needs_admin: 'Tidewatch 无权停止它。请以管理员身份运行：',
      outcome_copy: '复制',
      outcome_copied: '已复制',
      outcome_copy_failed: '无法复制：{reason}',
      stop_service: '🛑 停止服务',
      stop_container: '🛑 停止容器',
      stop_title: '🛑 停止 {supervisor}？',
      stop_message_service: '服务管理器会停止 {unit} 及其中的所有进程，在该服务再次启动之前不会重新启动它们。',
      stop_message_socket: '服务管理器会停止 {socket} 和 {unit}，这样新的连接不会再次启动该服务。',
      stop_message_container: '{runtime} 会停止容器 {id} 及其中的所有进程。',
    },
  });

  const state = pageState;
  const elements = Object.fromEntries(
    [
      'outcomeModal',
      'outcomeTitle',
      'outcomeMessage',
      'outcomeHint',
      'outcomeAdmin',
      'outcomeCommand',
      'outcomeCopyBtn',
      'outcomeCopyNote',
      'outcomeCloseBtn',
      'outcomeStopBtn',
      'stopModal',
      'stopTitle',
      'stopMessage',
      'stopCancelBtn',
      'stopConfirmBtn',
    ].map((id) => [id, document.getElementById(id)]),
  );

  // A restarting supervisor takes a moment to start the process again, so a
  // port free at once is asked about again until this much time has passed.
  const WATCH_MS = 3000;
  const WATCH_STEP_MS = 500;

  // ---- watching the port ---------------------------------------------------

  const sleep = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

  /**
   * Asks get_port_holders about `port` at once and again until WATCH_MS
   * have passed or something holds it: { outcome } (see portOutcome, which
   * `killed` is passed to), or { error } when a question failed. `where`
   * names the network namespace the port was freed in (namespaceArguments):
   * the same port of another namespace, a container's, does not hold it.
   */
  async function watchPort(port, before, killed, where) {
    const start = Date.now();
    for (;;) {
      let holders;
      try {
        holders = await callBridge('get_port_holders', { ...hostArguments(), port, ...where });
      } catch (error) {
        return { error: hostErrorText(error) };
      }
      const outcome = portOutcome(holders, port, before, killed);
      if (!outcome.free || Date.now() - start >= WATCH_MS) return { outcome };
      await sleep(WATCH_STEP_MS);
    }
  }

  /**
   * After `record`'s process ended: the success dialog once its port stayed
   * free, or the honest result naming who holds it now. `before` is the list
   * as the kill found it, to tell processes started since.
   */
  async function reportKillOutcome(record, before) {
    const name = textOf(record.process_name);
    const port = localPortOf(record);
    if (port === null) {
      showSuccessModal(name, record.port);
      return;
    }
    updateStatus(t('watching_status', { port }), 'scanning');
    const where = namespaceArguments(record);
    const watched = await watchPort(port, before, record, where);
    if (watched.error !== undefined) {
      showSuccessModal(name, port);
      pageElements.successDetails.textContent = t('port_unchecked', { port, reason: watched.error });
    } else if (watched.outcome.free) {
      showSuccessModal(name, port);
    } else {
      await showHeldOutcome(record, port, watched.outcome, where);
    }
  }

  // ---- the honest result ---------------------------------------------------

  // The supervisor the result offers to stop, the port it is about and that port's namespace.
  let offered = null;

  async function showHeldOutcome(record, port, outcome, where) {
    const pid = textOf(record.pid);
    const ownLabel = supervisorLabel(record.supervisor);
    let message;
    let hint = '';
    if (outcome.started.length > 0) {
      const pids = outcome.started.map((process) => process.pid).join(', ');
      const starter = ownLabel || (await parentOf(outcome.started[0].pid));
      message = starter
        ? t('outcome_restarted', { pid, starter, pids, port })
        : t('outcome_restarted_unknown', { pid, pids, port });
      if (!ownLabel && starter) hint = t('outcome_hint_parent', { parent: starter });
    } else {
      message = t('outcome_held', { pid, port, processes: processList(outcome.holders) });
    }
    const supervisor = stoppableSupervisor(record, outcome);
    if (supervisor) hint = t('outcome_hint_stop', { supervisor: supervisorLabel(supervisor) });
    openOutcome(port, message, hint, supervisor, where);
  }

  // Who started the new process: its parent, unless that is pid 1 (which
  // starts orphans' children too and so names nobody in particular).
  async function parentOf(pid) {
    try {
      const chain = await callBridge('get_process_chain', { ...hostArguments(), pid });
      const parent = Array.isArray(chain) ? chain[1] : undefined;
      if (!parent || textOf(parent.pid) === '1') return '';
      return `${textOf(parent.name)} (${textOf(parent.pid)})`;
    } catch {
      return '';
    }
  }

  // The killed process's own service or container first; else one that runs a holder now.
  function stoppableSupervisor(record, outcome) {
    // Services and containers are stopped only on this computer.
    if (isRemoteHost()) return null;
    if (canStopSupervisor(record.supervisor)) return record.supervisor;
    return outcome.records.map((holder) => holder.supervisor).find(canStopSupervisor) ?? null;
  }

  function openOutcome(port, message, hint, supervisor, where) {
    offered = supervisor ? { supervisor, port, where } : null;
    elements.outcomeTitle.textContent = t('outcome_title', { port });
    elements.outcomeMessage.textContent = message;
    elements.outcomeHint.textContent = hint;
    elements.outcomeHint.classList.toggle('hidden', hint === '');
    elements.outcomeAdmin.classList.add('hidden');
    elements.outcomeStopBtn.classList.toggle('hidden', !supervisor);
    elements.outcomeStopBtn.disabled = false;
    if (supervisor) {
      elements.outcomeStopBtn.textContent = t(supervisor.kind === 'container' ? 'stop_container' : 'stop_service');
    }
    if (elements.outcomeModal.classList.contains('hidden')) {
      elements.outcomeModal.classList.remove('hidden');
      openDialog(elements.outcomeModal, { onEscape: hideOutcome, initialFocus: elements.outcomeCloseBtn });
    }
  }

  /** Closes the honest result. */
  function hideOutcome() {
    offered = null;
    elements.outcomeModal.classList.add('hidden');
    closeDialog(elements.outcomeModal);
  }

  // ---- stopping the supervisor ---------------------------------------------

  function confirmStop() {
    if (!offered) return;
    const { supervisor } = offered;
    const label = supervisorLabel(supervisor);
    elements.stopTitle.textContent = t('stop_title', { supervisor: label });
    elements.stopMessage.textContent = stopMessage(supervisor);
    elements.stopConfirmBtn.textContent = elements.outcomeStopBtn.textContent;
    const chosen = offered;
    elements.stopConfirmBtn.onclick = () => stopSupervisor(chosen);
    elements.stopModal.classList.remove('hidden');
    openDialog(elements.stopModal, { onEscape: hideStopConfirm, initialFocus: elements.stopCancelBtn });
  }

  function stopMessage(supervisor) {
    const unit = textOf(supervisor.unit);
    if (supervisor.kind === 'container') {
      return t('stop_message_container', { runtime: textOf(supervisor.runtime), id: textOf(supervisor.id) });
    }
    if (supervisor.socket) return t('stop_message_socket', { unit, socket: textOf(supervisor.socket) });
    return t('stop_message_service', { unit });
  }

  function hideStopConfirm() {
    elements.stopModal.classList.add('hidden');
    elements.stopConfirmBtn.onclick = null;
    closeDialog(elements.stopModal);
  }

  /** Stops the offered supervisor, then watches the port again and says what came of it. */
  async function stopSupervisor({ supervisor, port, where }) {
    hideStopConfirm();
    const label = supervisorLabel(supervisor);
    elements.outcomeStopBtn.disabled = true;
    elements.outcomeMessage.textContent = t('outcome_stopping', { supervisor: label });
    elements.outcomeHint.classList.add('hidden');
    setLoading(true);
    updateStatus(t('scanning_status'), 'scanning');
    try {
      await callBridge('stop_supervisor', supervisor);
    } catch (error) {
      showStopFailure(label, stopFailure(errorText(error)));
      setLoading(false);
      loadPorts();
      return;
    }
    updateStatus(t('watching_status', { port }), 'scanning');
    const watched = await watchPort(port, state.currentPorts, { supervisor }, where);
    if (watched.error === undefined && !watched.outcome.free) {
      const processes = processList(watched.outcome.holders);
      openOutcome(port, t('outcome_stopped_held', { supervisor: label, port, processes }), '', null, where);
    } else {
      hideOutcome();
      showSuccessModal(label, port);
      if (watched.error !== undefined) {
        pageElements.successDetails.textContent = t('port_unchecked', { port, reason: watched.error });
      }
    }
    setLoading(false);
    loadPorts();
  }

  function showStopFailure(label, { reason, command }) {
    updateStatus(t('error_status'), 'error');
    elements.outcomeMessage.textContent = t('stop_failed', { supervisor: label, reason });
    elements.outcomeStopBtn.disabled = false;
    elements.outcomeAdmin.classList.toggle('hidden', command === '');
    elements.outcomeCommand.textContent = command;
    elements.outcomeCopyNote.textContent = '';
    elements.outcomeCopyBtn.textContent = t('outcome_copy');
  }

  async function copyCommand() {
    const text = elements.outcomeCommand.textContent;
    try {
      await callBridge('copy_text', { text });
      elements.outcomeCopyBtn.textContent = t('outcome_copied');
      elements.outcomeCopyNote.textContent = '';
    } catch (error) {
      // The command stays selectable, for a copy by hand.
      elements.outcomeCopyNote.textContent = t('outcome_copy_failed', { reason: errorText(error) });
      window.getSelection()?.selectAllChildren(elements.outcomeCommand);
    }
  }

  elements.outcomeCloseBtn.addEventListener('click', hideOutcome);
  elements.outcomeStopBtn.addEventListener('click', confirmStop);
  elements.outcomeCopyBtn.addEventListener('click', copyCommand);
  elements.stopCancelBtn.addEventListener('click', hideStopConfirm);

  Object.assign(window, {
    reportKillOutcome,
    hideOutcome,
  });
})();
