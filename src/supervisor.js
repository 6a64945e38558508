// Who runs a row's process, where the page tells it: the details panel's
// supervisor and parent chain, and the confirmation's warnings that a kill
// alone may not free the port (a service or a parent that starts the
// process again, other processes that hold the same socket).
/* global addTexts, callBridge, hostArguments, hostErrorText, localPortOf, pageState, processList, restartsProcesses,
   socketSharers, splitByDescent, supervisorLabel, t, textOf, tn */
(() => {
  'use strict';

  addTexts({
    en: {
      details_supervisor: 'Run by',
      details_chain: 'Parent chain',
      details_chain_loading: 'Reading...',
      details_chain_gone: 'The process has ended',
      details_chain_failed: 'Cannot read it: {reason}',
      supervisor_none: 'No service or container',
      supervisor_service: 'System service {unit}',
      supervisor_service_socket: 'System service {unit}, started on demand by {socket}',
      supervisor_user_service: "Service {unit} of user {uid}'s service manager",
      supervisor_scope: 'Scope {unit} (a login session or an application; never stopped from here)',
      supervisor_container: '{runtime} container {id}',
      supervisor_socket: 'The service manager, listening for {unit}',
      supervisor_socket_unknown: 'The service manager, listening for a service it starts on demand',
      warn_service: '{unit} may start it again; to free the port, stop the service.',
      warn_container: 'The {runtime} container {id} may start it again; to free the port, stop the container.',
      warn_socket: 'The service manager listens here for {unit}; to free the port, stop {unit}.',
      warn_parent: 'Its parent {name} ({pid}) is the same program and may start it again.',
      warn_shared: 'The same socket is also held by {processes}: ending this process alone does not free port {port}.',
      note_descendants_one: 'Its worker process {processes} holds the same socket; it usually ends with it.',
      note_descendants: 'Its {count} worker processes hold the same socket ({processes}); they usually end with it.',
    },
    zh: {
      details_supervisor: '运行者',
      details_chain: '父进程链',
      details_chain_loading: '正在读取...',
      details_chain_gone: '进程已经结束',
      details_chain_failed: '无法读取：{reason}',
      supervisor_none: '不属于任何服务或容器',
      supervisor_service: '系统服务 {unit}',
      supervisor_service_socket: '系统服务 {unit}，由 {socket} 按需启动',
      supervisor_user_service: '用户 {uid} 的服务管理器中的服务 {unit}',
      supervisor_scope: '作用域 {unit}（登录会话或应用程序；不会在这里停止）',
      supervisor_container: '{runtime} 容器 {id}',
      supervisor_socket: '服务管理器，代 {unit} 监听',
      supervisor_socket_unknown: '服务管理器，代它按需启动的服务监听',
      warn_service: '{unit} 可能会重新启动它；要释放端口，请停止该服务。',
      warn_container: '{runtime} 容器 {id} 可能会重新启动它；要释放端口，请停止该容器。',
      warn_socket: '服务管理器在这里代 {unit} 监听；要释放端口，请停止 {unit}。',
      warn_parent: '它的父进程 {name}（{pid}）是同一个程序，可能会重新启动它。',
      warn_shared: '同一个套接字还被 {processes} 持有：只终止这个进程不会释放端口 {port}。',
      note_descendants: '它的 {count} 个工作进程持有同一个套接字（{processes}），通常会随它一起结束。',
    },
  });

  const state = pageState;
  const elements = Object.fromEntries(
    ['detailsSupervisor', 'detailsChain', 'modalKillWarnings'].map((id) => [id, document.getElementById(id)]),
  );

  /** "System service nginx.service", "docker container 3f4e2b1a9c8d", ... in the current language; '' for none. */
  function describeSupervisor(supervisor) {
    if (!supervisor || typeof supervisor !== 'object') return '';
    const unit = textOf(supervisor.unit);
    switch (supervisor.kind) {
      case 'service':
        return supervisor.socket
          ? t('supervisor_service_socket', { unit, socket: textOf(supervisor.socket) })
          : t('supervisor_service', { unit });
      case 'user-service':
        return t('supervisor_user_service', { unit, uid: textOf(supervisor.uid) });
      case 'scope':
        return t('supervisor_scope', { unit });
      case 'container':
        return t('supervisor_container', { runtime: textOf(supervisor.runtime), id: textOf(supervisor.id) });
      case 'socket':
        return unit ? t('supervisor_socket', { unit }) : t('supervisor_socket_unknown');
      default:
        return supervisorLabel(supervisor);
    }
  }

  /** "systemd (1) → nginx (4242) → nginx (4301)": from pid 1 down to the process. */
  function chainText(chain) {
    return chain
      .slice()
      .reverse()
      .map((link) => `${textOf(link?.name)} (${textOf(link?.pid)})`)
      .join(' → ');
  }

  // ---- the details panel ---------------------------------------------------

  /** Fills the details panel's supervisor and asks for the parent chain of `record`'s process. */
  async function showRunBy(record) {
    elements.detailsSupervisor.textContent = describeSupervisor(record.supervisor) || t('supervisor_none');
    elements.detailsChain.textContent = t('details_chain_loading');
    let chain;
    try {
      chain = await callBridge('get_process_chain', { ...hostArguments(), pid: record.pid });
    } catch (error) {
      if (state.detailsRecord === record) {
        elements.detailsChain.textContent = t('details_chain_failed', { reason: hostErrorText(error) });
      }
      return;
    }
    // The panel may have been closed, or opened for another row, meanwhile.
    if (state.detailsRecord !== record) return;
    elements.detailsChain.textContent =
      Array.isArray(chain) && chain.length > 0 ? chainText(chain) : t('details_chain_gone');
  }

  // ---- the confirmation ----------------------------------------------------

  // The confirmation the warnings were last asked for; a later opening wins.
  let warnedTarget = null;

  // Enough for a server's workers; any beyond are not asked about and keep the warning.
  const CHAINS_ASKED = 64;

  /**
   * Warns in the open confirmation when ending `target`'s process alone
   * will likely not free its port: a service or container that starts it
   * again, other processes that hold the same socket, and (once the chain
   * has come) a parent that is the same program. Once their chains have
   * come, the holders that are the process's own descendants are told apart:
   * they usually end with it, and only the others keep the warning.
   */
  function showKillWarnings(target) {
    warnedTarget = target;
    const port = localPortOf(target) ?? textOf(target.port);
    const lines = { supervised: supervisedWarning(target.supervisor), sharing: [], parent: '' };
    const render = () => renderWarnings([lines.supervised, ...lines.sharing, lines.parent].filter(Boolean));
    const sharers = socketSharers(target, state.currentPorts);
    lines.sharing = sharingLines([], sharers, port);
    render();
    const update = (part) => (text) => {
      if (warnedTarget !== target) return;
      lines[part] = text;
      render();
    };
    if (sharers.length > 0) tellDescendants(target, sharers, port, update('sharing'));
    if (!lines.supervised) warnOfSameParent(target, update('parent'));
  }

  function sharingLines(descendants, independent, port) {
    const lines = [];
    if (descendants.length > 0) {
      lines.push(tn('note_descendants', descendants.length, { processes: processList(descendants) }));
    }
    if (independent.length > 0) lines.push(t('warn_shared', { processes: processList(independent), port }));
    return lines;
  }

  async function tellDescendants(target, sharers, port, show) {
    const asked = sharers.slice(0, CHAINS_ASKED);
    const chains = await Promise.all(
      asked.map((sharer) => callBridge('get_process_chain', { ...hostArguments(), pid: sharer.pid }).catch(() => null)),
    );
    const { descendants, independent } = splitByDescent(target.pid, asked, chains);
    show(sharingLines(descendants, [...independent, ...sharers.slice(CHAINS_ASKED)], port));
  }

  function supervisedWarning(supervisor) {
    if (!restartsProcesses(supervisor)) return '';
    const unit = textOf(supervisor.unit);
    if (supervisor.kind === 'container') {
      return t('warn_container', { runtime: textOf(supervisor.runtime), id: textOf(supervisor.id) });
    }
    if (supervisor.kind === 'socket') return unit ? t('warn_socket', { unit }) : '';
    return unit ? t('warn_service', { unit }) : '';
  }

  // A master process forks its workers and starts a new one when one ends:
  // the parent that is the same program is the sign of it.
  async function warnOfSameParent(target, show) {
    let chain;
    try {
      chain = await callBridge('get_process_chain', { ...hostArguments(), pid: target.pid });
    } catch {
      return; // only a warning: the confirmation stands without it
    }
    if (!Array.isArray(chain) || chain.length < 2) return;
    const [self, parent] = chain;
    if (textOf(parent?.pid) === '1' || textOf(self?.name) === '' || textOf(self?.name) !== textOf(parent?.name)) return;
    show(t('warn_parent', { name: textOf(parent.name), pid: textOf(parent.pid) }));
  }

  function renderWarnings(warnings) {
    const box = elements.modalKillWarnings;
    box.replaceChildren(
      ...warnings.map((text) => {
        const line = document.createElement('p');
        line.textContent = text;
        return line;
      }),
    );
    box.classList.toggle('hidden', warnings.length === 0);
  }

  /** Forgets the closed confirmation, so a late chain adds nothing to the next one. */
  function forgetKillWarnings() {
    warnedTarget = null;
  }

  Object.assign(window, {
    describeSupervisor,
    chainText,
    showRunBy,
    showKillWarnings,
    forgetKillWarnings,
  });
})();
