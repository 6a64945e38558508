// Tidewatch's port table: loads the open sockets from the back end, searches,
// filters, sorts and renders them, keeps them fresh on a timer, and drives the
// termination dialog. Values from the back end only ever reach the page as
// element text or attribute values.
//
// Reading order: texts, state, the pure filter and sort, the bridge, the busy
// counter and status, loading, what a refresh brought, other users' sockets,
// rendering, termination, local storage, preferences, wiring.
// Everything lives inside one function; only the names given to `window` at
// the bottom become globals that welcome.js, the page's inline script and the
// tests may use.
(() => {
  'use strict';

  // ---- texts ---------------------------------------------------------------

  // The main page's texts; the welcome system keeps its own.
  const translations = {
    en: {
      refresh: 'Refresh Magic',
      auto_refresh: 'Auto Refresh',
      ready: 'Ready to Hunt',
      search_placeholder: 'Hunt for ports, processes, or PIDs...',
      all_protocols: 'All Protocols',
      all_states: 'All States',
      port: 'Port',
      protocol: 'Protocol',
      process: 'Process',
      state: 'State',
      command: 'Command',
      address: 'Address',
      actions: 'Actions',
      scanning: '🔍 Hunting for ports...',
      no_ports_found: '🕳️ No ports in sight!',
      no_ports_description: '🤷♂️ Looks like your filters are too picky!',
      ports_found: '🎉 Found {count} busy ports!',
      ports_found_one: '🎉 Found {count} busy port!',
      never_updated: '😴 Never scanned',
      last_updated: '⏰ Last hunt: {time}',
      confirm_termination: '🚨 About to Terminate Process',
      confirm_message: '💀 Ready to send this process to digital heaven?',
      warning_message: '⚠️ This is a one-way ticket - no ctrl+z here!',
      cancel: '🙅♂️ Nope',
      kill_process: '💀 Send to Heaven',
      kill: 'Kill',
      scanning_status: 'Hunting...',
      error_status: 'Oops!',
      help: 'Help',
      language: 'Language',
      error_title: 'Error',
      scan_failed: 'Failed to scan ports: {reason}',
      lsof_missing:
        'Tidewatch lists sockets with the lsof tool, which is not installed. Install it (Debian or Ubuntu: sudo apt install lsof; Fedora: sudo dnf install lsof), then press Refresh.',
      kill_failed: 'Could not terminate "{name}" (PID {pid}): {reason}',
      kill_not_confirmed: 'the back end did not confirm the termination',
      confirm_gone: '"{name}" (PID {pid}) is no longer listed; the confirmation was closed and nothing was terminated.',
      close: 'Close',
      kind: 'What',
      kind_listener: 'Listening socket',
      kind_connection: 'Connection',
      kind_socket: 'Socket',
      connection_note:
        'This row is a connection: the process is one end of it, not necessarily the owner of port {port}.',
      details_title: 'Row details',
      details_name: 'Process name',
      details_command: 'Command line',
      details_local: 'Local address',
      details_remote: 'Remote address',
      details_loading: 'Reading the command line...',
      details_gone: 'The process has ended; this is the command line the last scan saw.',
      details_failed: 'Cannot read the command line: {reason}',
      unlisted_notice:
        "{count} more sockets belong to other users' processes ({owners}) — run Tidewatch as administrator to see and end them",
      unlisted_notice_one:
        "{count} more socket belongs to another user's process ({owners}) — run Tidewatch as administrator to see and end it",
      unlisted_notice_out_of_sight:
        '{count} more sockets belong to processes Tidewatch cannot see from here ({owners}), such as those in other containers',
      unlisted_notice_out_of_sight_one:
        '{count} more socket belongs to a process Tidewatch cannot see from here ({owners}), such as one in another container',
      unlisted_owner_count: '{owner} {count}',
      unlisted_owner_separator: ', ',
      unlisted_show: 'List them in the table',
      unlisted_owner: 'user {owner}',
      unlisted_row_title:
        "A socket of user {owner}'s process, which Tidewatch sees only when run as administrator; it cannot be ended from here",
      unlisted_row_title_out_of_sight:
        "A socket of user {owner}'s process, which Tidewatch cannot see from here (it may run in another container); it cannot be ended from here",
    },
    zh: {
      refresh: '魔法刷新',
      auto_refresh: '自动刷新',
      ready: '准备狩猎',
      search_placeholder: '搜寻端口、进程或 PID...',
      all_protocols: '所有协议',
      all_states: '所有状态',
      port: '端口',
      protocol: '协议',
      process: '进程',
      state: '状态',
      command: '命令',
      address: '地址',
      actions: '操作',
      scanning: '🔍 正在狩猎端口...',
      no_ports_found: '🕳️ 没有发现端口！',
      no_ports_description: '🤷♂️ 看起来你的筛选条件太挑剔了！',
      ports_found: '🎉 发现 {count} 个忙碌的端口！',
      ports_found_one: '🎉 发现 {count} 个忙碌的端口！',
      never_updated: '😴 从未扫描',
      last_updated: '⏰ 最后狩猎: {time}',
      confirm_termination: '🚨 即将终止进程',
      confirm_message: '💀 准备送这个进程去数字天堂吗？',
      warning_message: '⚠️ 这是单程票 - 没有后悔药！',
      cancel: '🙅♂️ 算了',
      kill_process: '💀 送去天堂',
      kill: '终止',
      scanning_status: '狩猎中...',
      error_status: '哎呀！',
      help: '帮助',
      language: '语言',
      error_title: '错误',
      scan_failed: '扫描端口失败：{reason}',
      lsof_missing:
        'Tidewatch 需要 lsof 工具来列出套接字，但系统中没有安装它。请先安装（Debian 或 Ubuntu：sudo apt install lsof；Fedora：sudo dnf install lsof），然后点击刷新。',
      kill_failed: '无法终止“{name}”（PID {pid}）：{reason}',
      kill_not_confirmed: '后端没有确认终止',
      confirm_gone: '“{name}”（PID {pid}）已不在列表中；确认对话框已关闭，没有终止任何进程。',
      close: '关闭',
      kind: '类型',
      kind_listener: '监听套接字',
      kind_connection: '连接',
      kind_socket: '套接字',
      connection_note: '这一行是一个连接：该进程只是连接的一端，不一定是端口 {port} 的占用者。',
      details_title: '详细信息',
      details_name: '进程名',
      details_command: '命令行',
      details_local: '本地地址',
      details_remote: '远程地址',
      details_loading: '正在读取命令行...',
      details_gone: '进程已经结束；这是上次扫描看到的命令行。',
      details_failed: '无法读取命令行：{reason}',
      // Chinese counts have one form, so each text reads right for one socket and for many.
      unlisted_notice:
        '另有 {count} 个套接字属于其他用户的进程（{owners}）——以管理员身份运行 Tidewatch 才能查看并终止相应的进程',
      unlisted_notice_one:
        '另有 {count} 个套接字属于其他用户的进程（{owners}）——以管理员身份运行 Tidewatch 才能查看并终止相应的进程',
      unlisted_notice_out_of_sight:
        '另有 {count} 个套接字属于 Tidewatch 在此看不到的进程（{owners}），例如其他容器中的进程',
      unlisted_notice_out_of_sight_one:
        '另有 {count} 个套接字属于 Tidewatch 在此看不到的进程（{owners}），例如其他容器中的进程',
      unlisted_owner_count: '{owner} {count} 个',
      unlisted_owner_separator: '、',
      unlisted_show: '在表格中列出',
      unlisted_owner: '用户 {owner}',
      unlisted_row_title: '属于用户 {owner} 的进程的套接字；以管理员身份运行 Tidewatch 才能看到该进程，这里无法终止它',
      unlisted_row_title_out_of_sight:
        '属于用户 {owner} 的进程的套接字；Tidewatch 在此看不到该进程（它可能运行在其他容器中），这里无法终止它',
    },
  };

  const SUCCESS_TEXTS = {
    en: {
      title: '🎉 Mission Accomplished!',
      button: '🚀 Awesome!',
      messages: [
        ['🎉 Process ', ' has been sent to digital heaven!'],
        ['💀 ', ' is now resting in peace!'],
        ['🚀 Mission accomplished! ', ' terminated successfully!'],
        ['⚡ Zap! ', ' has left the building!'],
        ['🎯 Bullseye! ', ' eliminated with precision!'],
      ],
      details: [
        ['🎊 Port ', ' is now free to party!'],
        ['🌟 Port ', ' is back on the market!'],
        ['🎈 Port ', ' can breathe again!'],
        ['🦋 Port ', ' is free as a bird!'],
        ['🎪 Port ', ' is ready for new adventures!'],
      ],
    },
    zh: {
      title: '🎉 任务完成！',
      button: '🚀 太棒了！',
      messages: [
        ['🎉 进程 ', ' 已被送往数字天堂！'],
        ['💀 ', ' 现在安息了！'],
        ['🚀 任务完成！', ' 成功终止！'],
        ['⚡ 嗖！', ' 已经离开了！'],
        ['🎯 正中靶心！', ' 被精准消除！'],
      ],
      details: [
        ['🎊 端口 ', ' 现在可以自由派对了！'],
        ['🌟 端口 ', ' 重新回到市场！'],
        ['🎈 端口 ', ' 可以重新呼吸了！'],
        ['🦋 端口 ', ' 自由如鸟！'],
        ['🎪 端口 ', ' 准备好新的冒险了！'],
      ],
    },
  };

  const BRIDGE_MISSING_NOTE = 'Tidewatch bridge not available';
  const DEFAULT_INTERVAL = '5000';
  const SUCCESS_CLOSE_DELAY_MS = 3000;
  const NUMERIC_SORT_FIELDS = new Set(['port', 'pid']);
  const SORT_FIELDS = new Set(['port', 'protocol', 'process_name', 'pid', 'state']);

  /**
   * Returns the text of `key` with `{name}` placeholders filled from `params`,
   * in `language` (the current language when not given).
   */
  function t(key, params, language = state.currentLanguage) {
    let text = lookupText(language, key) || lookupText('en', key) || key;
    if (params) {
      for (const [name, value] of Object.entries(params)) {
        // A replacer function keeps `$&` and friends in the value literal.
        text = text.replace(`{${name}}`, () => String(value));
      }
    }
    return text;
  }

  /**
   * The text of `key` for `count` things: the key's plural form of the
   * language (`key_one`, ...) when the table has one, else `key` itself.
   */
  function tn(key, count, params, language = state.currentLanguage) {
    let form = 'other';
    try {
      form = new Intl.PluralRules(language).select(count);
    } catch {
      // An unknown language tag: the plain key reads right for most counts.
    }
    const pluralKey = `${key}_${form}`;
    const chosen = lookupText(language, pluralKey) ? pluralKey : key;
    return t(chosen, { count, ...params }, language);
  }

  function lookupText(language, key) {
    if (!Object.hasOwn(translations, language)) return '';
    const table = translations[language];
    if (!Object.hasOwn(table, key)) return '';
    return typeof table[key] === 'string' ? table[key] : '';
  }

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
    // The identities of currentPorts, or null before the first successful
    // load, which has nothing to compare with and so marks nothing as new.
    currentIdentities: null,
    // The records a load brought new: identity → the time its mark ends.
    newMarks: new Map(),
  };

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

  // ---- filtering and sorting (pure) ---------------------------------------

  // Lower-cased and decimal forms of each record, computed once per record
  // object; a new load brings new objects.
  const recordKeys = new WeakMap();

  /**
   * The records that pass `criteria` ({search, protocol, state, sortColumn,
   * sortDirection}), sorted. Reads nothing but its arguments; `records` is
   * left as it is.
   */
  function filterAndSort(records, criteria) {
    const search = criteria.search.toLowerCase();
    const { protocol, state: wantedState, sortColumn } = criteria;
    const numeric = NUMERIC_SORT_FIELDS.has(sortColumn);
    const direction = criteria.sortDirection === 'desc' ? -1 : 1;

    const matches = [];
    for (const record of records) {
      if (protocol && record.protocol !== protocol) continue;
      if (wantedState && record.state !== wantedState) continue;
      const keys = keysOf(record);
      if (
        search &&
        !(
          keys.port.includes(search) ||
          keys.process_name.includes(search) ||
          keys.pid.includes(search) ||
          keys.address.includes(search) ||
          keys.command.includes(search)
        )
      )
        continue;
      matches.push({ record, key: numeric ? keys[`${sortColumn}Number`] : keys[sortColumn] });
    }

    // Plain code-unit order, not locale collation, so the order never depends
    // on the machine's locale.
    matches.sort((a, b) => (a.key < b.key ? -direction : a.key > b.key ? direction : 0));
    return matches.map((match) => match.record);
  }

  function keysOf(record) {
    let keys = recordKeys.get(record);
    if (!keys) {
      keys = {
        port: textOf(record.port),
        pid: textOf(record.pid),
        portNumber: numberOf(record.port),
        pidNumber: numberOf(record.pid),
        protocol: textOf(record.protocol).toLowerCase(),
        // Another user's socket has no process to name; its owner stands in.
        process_name: textOf(isUnlisted(record) ? record.owner : record.process_name).toLowerCase(),
        state: textOf(record.state).toLowerCase(),
        address: addressText(record).toLowerCase(),
        command: textOf(record.command).toLowerCase(),
      };
      recordKeys.set(record, keys);
    }
    return keys;
  }

  function textOf(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function numberOf(value) {
    const number = Number(value);
    return Number.isNaN(number) ? -Infinity : number;
  }

  // ---- what a record is ----------------------------------------------------

  // The fields that tell one table row from another across loads: the process
  // (pid and, where the back end gives it, its start time, so a reused pid is
  // another process) and the socket. The state is left out: a connection
  // moving from ESTABLISHED to CLOSE_WAIT is still the same row.
  const IDENTITY_FIELDS = ['pid', 'start_time', 'protocol', 'port', 'local_address', 'remote_address'];

  /**
   * True when `candidate` is the row `wanted` stands for. Fields `wanted`
   * lacks, or has as null (a start time the scan could not tell), are not
   * compared.
   */
  function sameRow(wanted, candidate) {
    return IDENTITY_FIELDS.every(
      (field) =>
        wanted[field] === undefined || wanted[field] === null || textOf(wanted[field]) === textOf(candidate[field]),
    );
  }

  /**
   * What a record's new-row mark is kept by: the process and the socket's two
   * ends. The port is only there for records without addresses; where they
   * are, it is one of their ports.
   */
  function identityOf(record) {
    return [record.pid, record.protocol, record.local_address, record.remote_address, record.port]
      .map(textOf)
      .join('\u0000');
  }

  /** "127.0.0.1:5432", or "10.0.0.2:51000 → 10.0.0.9:5432" for a connection; empty without addresses. */
  function addressText(record) {
    const local = textOf(record.local_address);
    const remote = textOf(record.remote_address);
    return remote ? `${local} → ${remote}` : local;
  }

  // The sockets of get_unlisted_sockets, as opposed to the scan's records:
  // they have no pid, so they are never offered for termination or details.
  const unlistedRecords = new WeakSet();

  function isUnlisted(record) {
    return unlistedRecords.has(record);
  }

  // States of a TCP socket with no peer; any other known state has one.
  const UNCONNECTED_STATES = new Set(['', 'LISTEN', 'UNKNOWN', 'CLOSED', 'BOUND', 'IDLE']);

  /**
   * Whether the row is a listening socket, a connection (its port is the far
   * end's, so its process is a client of that port, not its owner) or some
   * other socket. The addresses decide when the record has them; else the state.
   */
  function socketKind(record) {
    if (record.remote_address !== undefined) {
      if (textOf(record.remote_address) !== '') return 'connection';
    } else if (!UNCONNECTED_STATES.has(textOf(record.state))) {
      return 'connection';
    }
    return textOf(record.state) === 'LISTEN' ? 'listener' : 'socket';
  }

  /** "Connection 10.0.0.2:51000 → 10.0.0.9:5432 (ESTABLISHED)", "Listening socket *:22", in the current language. */
  function describeSocket(record) {
    const kind = socketKind(record);
    const local = textOf(record.local_address);
    const remote = textOf(record.remote_address);
    const parts = [t(`kind_${kind}`)];
    if (kind === 'connection' && local && remote) parts.push(`${local} → ${remote}`);
    else if (local) parts.push(local);
    const recordState = textOf(record.state);
    if (recordState && recordState !== 'UNKNOWN' && recordState !== 'LISTEN') parts.push(`(${recordState})`);
    return parts.join(' ');
  }

  // ---- the bridge ----------------------------------------------------------

  // Taken once, as the page starts; either is missing when the page runs
  // outside the app.
  const bridgeInvoke = bridgeOperation('invoke');
  const bridgeMessage = bridgeOperation('message');

  function bridgeOperation(name) {
    const bridge = window.tidewatch;
    return bridge && typeof bridge[name] === 'function' ? bridge[name].bind(bridge) : null;
  }

  /** Calls a back-end command; a missing bridge or a throwing call becomes a rejection. */
  function callBridge(command, args) {
    if (!bridgeInvoke) return Promise.reject('window.tidewatch.invoke is not available');
    try {
      return Promise.resolve(args === undefined ? bridgeInvoke(command) : bridgeInvoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  /** Shows a native error dialog (or `alert` without one); resolves when it is dismissed. */
  async function showErrorDialog(text) {
    try {
      if (bridgeMessage) await bridgeMessage(text, { title: t('error_title'), type: 'error' });
      else window.alert(text);
    } catch (error) {
      console.error('Cannot show the error dialog:', error);
    }
  }

  // The back end's scan failures already start with this.
  const SCAN_FAILURE_PREFIX = 'Failed to scan ports: ';
  // What the system says when the program to run does not exist.
  const MISSING_PROGRAM = /\(os error 2\)$/;

  /** The reason of a failed load, without the back end's prefix. */
  function scanFailureReason(error) {
    const text = errorText(error);
    return text.startsWith(SCAN_FAILURE_PREFIX) ? text.slice(SCAN_FAILURE_PREFIX.length) : text;
  }

  /** The failure dialog's text in the current language, with what to do when lsof is missing. */
  function scanFailureMessage(reason) {
    const message = t('scan_failed', { reason });
    return MISSING_PROGRAM.test(reason) ? `${message}\n\n${t('lsof_missing')}` : message;
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error instanceof Error) return error.message;
    return String(error);
  }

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
      'detailsCommand',
      'detailsNote',
      'detailsKillBtn',
      'detailsCloseBtn',
      'unlistedBar',
      'unlistedText',
      'unlistedToggle',
    ].map((id) => [id, document.getElementById(id)]),
  );
  const sortableHeaders = document.querySelectorAll('.port-table th.sortable');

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

  // "No ports" is an answer, so it waits until no load is running: before
  // that it would stand beside the spinner over a table not yet filled.
  function renderEmptyState() {
    elements.emptyState.classList.toggle('hidden', state.filteredPorts.length > 0 || state.busyCount > 0);
  }

  /** Shows `text` in the status line and gives the dot the class of `type` ("ready", "scanning" or "error"). */
  function updateStatus(text, type) {
    elements.statusText.textContent = text;
    elements.statusText.title = text;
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
    setText(elements.portCount, tn('ports_found', state.filteredPorts.length));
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
    // Asked together: the back end answers both from one run of lsof, where
    // asking once the list is in would run it a second time.
    const ports = callBridge('get_port_info');
    const unlisted = callBridge('get_unlisted_sockets');
    // Its failure is only ever read after a successful load, if at all.
    unlisted.catch(() => {});
    try {
      await loadPortList(await ports);
      showUnlistedWhenAnswered(unlisted, loadNumber);
    } catch (error) {
      console.error('Failed to load ports:', error);
      const reason = scanFailureReason(error);
      const repeated = automatic && reason === state.lastLoadFailure;
      state.lastLoadFailure = reason;
      updateStatus(t('error_status'), 'error');
      elements.statusText.title = t('scan_failed', { reason });
      if (!repeated) await showErrorDialog(scanFailureMessage(reason));
    } finally {
      endBusy();
    }
  }

  /** Shows the list a load brought, marking the records that are new since the previous one. */
  async function loadPortList(ports) {
    if (!isPortList(ports)) throw new Error('the reply was not a list of ports');
    // Logged by length: a whole list of thousands would cost more than the table.
    console.log(`Received ${ports.length} ports`);
    state.lastLoadFailure = null;
    // The reply was parsed in the task that delivered it; the filtering gets
    // a task of its own, so the two stalls do not add up.
    await nextTask();
    // The same records as before keep the objects the table already shows,
    // with their computed keys, and need no filtering, sorting or drawing.
    if (!sameRecords(ports, state.currentPorts)) {
      markNewRecords(ports);
      // Telling the new records from the old and filtering take about as
      // long each on a long list; one task apiece keeps either stall short.
      await nextTask();
      state.currentPorts = ports;
      applyFilters();
    } else if (state.currentIdentities === null) {
      state.currentIdentities = new Set(ports.map(identityOf));
    }
    closeConfirmationIfGone();
    // A termination still pending reports its own outcome.
    if (state.busyCount === 1) updateStatus(t('ready'), 'ready');
    state.lastUpdateTime = new Date();
    updateLastUpdate();
  }

  // ---- what a refresh brought ----------------------------------------------

  // How long a new record's row stays marked; styles.css fades it over the same time.
  const NEW_MARK_MS = 2000;

  /**
   * Marks for NEW_MARK_MS the records of `ports` that the previous load did
   * not have. A row drawn during that time, such as one scrolled into view,
   * shows the mark too, as far faded as the rows that showed it from the start.
   */
  function markNewRecords(ports) {
    const previous = state.currentIdentities;
    const identities = new Set();
    const until = performance.now() + NEW_MARK_MS;
    let marked = false;
    for (const record of ports) {
      const identity = identityOf(record);
      identities.add(identity);
      if (previous !== null && !previous.has(identity)) {
        state.newMarks.set(identity, until);
        marked = true;
      }
    }
    state.currentIdentities = identities;
    if (marked) setTimeout(endNewMarks, NEW_MARK_MS);
  }

  /** The time a drawn row of `record` has been marked as new, in ms, or -1 when it is not marked. */
  function newMarkAge(record) {
    if (state.newMarks.size === 0 || isUnlisted(record)) return -1;
    const until = state.newMarks.get(identityOf(record));
    if (until === undefined) return -1;
    const age = NEW_MARK_MS - (until - performance.now());
    return age < NEW_MARK_MS ? Math.max(0, age) : -1;
  }

  // Every mark of one load ends at once, so one timer per load serves them
  // all. A timer may fire a moment before the clock reads its end; the last
  // frame's worth of a mark is not worth a second timer.
  function endNewMarks() {
    const now = performance.now() + 16;
    for (const [identity, until] of state.newMarks) if (until <= now) state.newMarks.delete(identity);
    for (const row of view.rowsByKey.values()) {
      if (row.classList.contains('row-new') && !state.newMarks.has(identityOf(rowRecords.get(row)))) {
        row.classList.remove('row-new');
      }
    }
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
    for (const socket of sockets) unlistedRecords.add(socket);
    state.unlistedSockets = sockets;
    renderUnlisted();
    if (state.showUnlisted) applyFilters();
  }

  /** The line about other users' sockets, with their count by owner, most first; hidden when there are none. */
  function renderUnlisted() {
    const sockets = state.unlistedSockets;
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
    // Running as administrator already, or among the user's own: advice to
    // run as administrator would be wrong for these.
    const key = sockets.some(isOutOfSight) ? 'unlisted_notice_out_of_sight' : 'unlisted_notice';
    setText(elements.unlistedText, tn(key, sockets.length, { owners }));
  }

  /** The records the table lists: the scan's, and other users' sockets while the toggle asks for them. */
  function listedRecords() {
    if (!state.showUnlisted || state.unlistedSockets.length === 0) return state.currentPorts;
    return state.currentPorts.concat(state.unlistedSockets);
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

  /** An unlisted socket that running as administrator would not show either: its process is in another container, say. */
  function isOutOfSight(socket) {
    return socket.reason === 'out_of_sight';
  }

  function sameRecords(next, current) {
    if (next.length !== current.length) return false;
    for (let index = 0; index < next.length; index++) {
      const a = next[index];
      const b = current[index];
      for (const key in a) if (a[key] !== b[key]) return false;
      for (const key in b) if (!(key in a)) return false;
    }
    return true;
  }

  function isPortList(value) {
    return Array.isArray(value) && value.every((record) => record !== null && typeof record === 'object');
  }

  /** Searches, filters and sorts `currentPorts` into `filteredPorts`, then redraws the table and the count. */
  function applyFilters() {
    state.filteredPorts = filterAndSort(listedRecords(), currentCriteria());
    renderTable();
    updatePortCount();
  }

  // ---- rendering -----------------------------------------------------------

  // Only the rows in view plus a margin are drawn; the spacer bodies above and
  // below stand for the others, so the scrollbar stays true to the whole list.
  // Drawn rows are kept by the content they show: a redraw that brings a row
  // with the same content again keeps its element untouched, so an unchanged
  // refresh changes nothing on screen, and hover, focus and selection stay.
  const MARGIN_ROWS = 15;
  const ROW_FIELDS = ['port', 'protocol', 'process_name', 'pid', 'state', 'command', 'owner'];
  const ROW_KEY_FIELDS = [...new Set([...ROW_FIELDS, ...IDENTITY_FIELDS])];

  const view = {
    container: document.querySelector('.table-container'),
    spacerTop: document.querySelector('#tableSpacerTop td'),
    spacerBottom: document.querySelector('#tableSpacerBottom td'),
    rowHeight: 0, // px per drawn row, from the style sheet's --row-height
    headHeight: 0, // px of the sticky header above the first row
    viewportHeight: 0, // px of the container's visible height
    scrollTop: 0, // the container's, as of its last scroll event
    rowsByKey: new Map(), // the drawn rows, by rowKey
    killLabel: '',
  };

  // The record behind each drawn row, for the delegated Kill click.
  const rowRecords = new WeakMap();
  const rowTemplate = createRowTemplate();

  /** Draws the rows of `filteredPorts` near the view, or shows the empty state when there are none. */
  function renderTable() {
    const records = state.filteredPorts;
    // Rows whose record is still drawn keep their element and so their focus;
    // a focused row that had to go passes the focus to its record's new row.
    const focusedPlace = focusedRowPlace();
    renderSortHeaders();
    renderEmptyState();
    drawRows(records);
    if (focusedPlace && !elements.portTableBody.contains(document.activeElement)) focusRowPlace(focusedPlace);
  }

  /** The record and the part of its row (the row or its Kill button) that `element` is, or null. */
  function rowPlaceOf(element) {
    const row = element instanceof Element ? element.closest('tr') : null;
    const record = row ? rowRecords.get(row) : undefined;
    if (!record) return null;
    return { record, onKill: element !== row };
  }

  function focusedRowPlace() {
    const focused = document.activeElement;
    return focused && elements.portTableBody.contains(focused) ? rowPlaceOf(focused) : null;
  }

  /** Focuses the drawn row of the same record (or its Kill button); false when it is not drawn. */
  function focusRowPlace(place) {
    for (const row of elements.portTableBody.rows) {
      const record = rowRecords.get(row);
      if (record && sameRow(place.record, record)) {
        (place.onKill ? row.querySelector('button') : row).focus({ preventScroll: true });
        return true;
      }
    }
    return false;
  }

  /** Marks the sort column and its direction on the headers, for the eye and for assistive technology. */
  function renderSortHeaders() {
    for (const header of sortableHeaders) {
      const sorted = header.dataset.sort === state.sortColumn;
      const direction = state.sortDirection === 'desc' ? 'descending' : 'ascending';
      if (sorted) header.setAttribute('aria-sort', direction);
      else header.removeAttribute('aria-sort');
      header.classList.toggle('sorted', sorted);
      const mark = header.querySelector('.sort-mark');
      if (mark) mark.textContent = sorted ? (direction === 'ascending' ? '▲' : '▼') : '';
    }
  }

  // Sizes are read here, once, and then kept up to date by observers, so a
  // redraw never has to ask the engine for a fresh layout.
  function measureTable() {
    view.rowHeight =
      parseFloat(getComputedStyle(document.querySelector('.port-table')).getPropertyValue('--row-height')) || 45;
    view.viewportHeight = view.container.clientHeight;
    view.headHeight = document.querySelector('.port-table thead').offsetHeight;
    view.scrollTop = view.container.scrollTop;
    new ResizeObserver(() => {
      const height = view.container.clientHeight;
      if (height !== view.viewportHeight) {
        view.viewportHeight = height;
        drawRows(state.filteredPorts);
      }
    }).observe(view.container);
    new ResizeObserver((entries) => {
      view.headHeight = entries[0].borderBoxSize?.[0]?.blockSize ?? entries[0].contentRect.height;
    }).observe(document.querySelector('.port-table thead'));
    view.container.addEventListener(
      'scroll',
      () => {
        view.scrollTop = view.container.scrollTop;
        drawRows(state.filteredPorts);
      },
      { passive: true },
    );
  }

  /** The indexes [first, last) of the records to draw: those in view, and a margin either side. */
  function drawnRange(count) {
    const listHeight = count * view.rowHeight;
    // A shorter list than before is drawn where the engine will clamp the scroll to.
    const maxScroll = Math.max(0, view.headHeight + listHeight - view.viewportHeight);
    const top = Math.max(0, Math.min(view.scrollTop, maxScroll) - view.headHeight);
    const first = Math.max(0, Math.floor(top / view.rowHeight) - MARGIN_ROWS);
    const last = Math.min(count, Math.ceil((top + view.viewportHeight) / view.rowHeight) + MARGIN_ROWS);
    return { first, last: Math.max(first, last) };
  }

  function drawRows(records) {
    const { first, last } = drawnRange(records.length);
    const body = elements.portTableBody;
    const previous = view.rowsByKey;
    const drawn = new Map();
    const order = [];
    for (let index = first; index < last; index++) {
      const record = records[index];
      const key = rowKey(record, drawn);
      let row = previous.get(key);
      if (row) previous.delete(key);
      else row = createRow(record);
      rowRecords.set(row, record);
      drawn.set(key, row);
      order.push(row);
    }
    for (const row of previous.values()) row.remove();
    view.rowsByKey = drawn;

    // Rows already in place stay where they are; only new or moved ones are inserted.
    let next = body.firstChild;
    for (const row of order) {
      if (row === next) next = next.nextSibling;
      else body.insertBefore(row, next);
    }
    setHeight(view.spacerTop, first * view.rowHeight);
    setHeight(view.spacerBottom, (records.length - last) * view.rowHeight);
  }

  // The content a row shows and the record's identity: a row element (and a
  // Kill button that has focus) never passes to another process that shows
  // the same text, such as one that took the pid. Records alike in both are
  // told apart by their order among the drawn rows.
  function rowKey(record, drawn) {
    const kind = isUnlisted(record) ? 'unlisted' : 'listed';
    const base = [kind, ...ROW_KEY_FIELDS.map((field) => textOf(record[field]))].join('\u0000');
    let key = base;
    for (let copy = 1; drawn.has(key); copy++) key = `${base}\u0000${copy}`;
    return key;
  }

  function setHeight(cell, pixels) {
    const height = `${pixels}px`;
    if (cell.style.height !== height) cell.style.height = height;
  }

  /** Relabels the Kill buttons, and the owners of other users' sockets, of the drawn rows in the current language. */
  function relabelRows() {
    view.killLabel = `🗑️ ${t('kill')}`;
    for (const row of view.rowsByKey.values()) {
      const record = rowRecords.get(row);
      if (isUnlisted(record)) labelOwner(row.cells[2], record);
      else setText(row.lastChild.firstChild, view.killLabel);
    }
  }

  function labelOwner(cell, record) {
    const owner = textOf(record.owner);
    setText(cell, t('unlisted_owner', { owner }));
    const title = t(isOutOfSight(record) ? 'unlisted_row_title_out_of_sight' : 'unlisted_row_title', { owner });
    if (cell.title !== title) cell.title = title;
  }

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function createRowTemplate() {
    const row = document.createElement('tr');
    const cell = (className) => {
      const td = document.createElement('td');
      if (className) td.className = className;
      row.appendChild(td);
      return td;
    };
    // Focusable, so Enter opens the row's details as a click does.
    row.tabIndex = 0;
    cell().appendChild(document.createElement('strong'));
    cell();
    cell('process-name');
    cell();
    cell().appendChild(document.createElement('span'));
    // A connection's far end goes on a second line, so both fit a narrow column.
    const address = cell('address');
    address.appendChild(document.createElement('span'));
    address.appendChild(document.createElement('span'));
    cell().appendChild(document.createElement('span')).className = 'command-text';
    const kill = cell('actions-column').appendChild(document.createElement('button'));
    kill.type = 'button';
    kill.className = 'btn btn-danger btn-small';
    return row;
  }

  function createRow(record) {
    const row = rowTemplate.cloneNode(true);
    const portCell = row.firstChild;
    const protocolCell = portCell.nextSibling;
    const processCell = protocolCell.nextSibling;
    const pidCell = processCell.nextSibling;
    const stateCell = pidCell.nextSibling;
    const addressCell = stateCell.nextSibling;
    const commandCell = addressCell.nextSibling;
    const actionsCell = commandCell.nextSibling;

    const recordState = textOf(record.state);
    const command = textOf(record.command);
    const address = addressText(record);
    portCell.firstChild.textContent = textOf(record.port);
    protocolCell.textContent = textOf(record.protocol);
    stateCell.firstChild.className = `state-badge state-${recordState.toLowerCase().replace('_', '-')}`;
    stateCell.firstChild.textContent = recordState;
    const remote = textOf(record.remote_address);
    addressCell.firstChild.textContent = textOf(record.local_address);
    // The space collapses at the start of the line it begins, and keeps the cell's text readable as one.
    if (remote) addressCell.lastChild.textContent = ` → ${remote}`;
    addressCell.title = address;
    if (isUnlisted(record)) {
      // Nothing here may name or act on a process: there is none to tell.
      row.className = 'row-unlisted';
      row.removeAttribute('tabindex');
      labelOwner(processCell, record);
      actionsCell.firstChild.remove();
      return row;
    }
    processCell.textContent = textOf(record.process_name);
    pidCell.textContent = textOf(record.pid);
    commandCell.firstChild.textContent = command;
    commandCell.firstChild.title = command;
    actionsCell.firstChild.textContent = view.killLabel;
    const markAge = newMarkAge(record);
    if (markAge >= 0) {
      row.classList.add('row-new');
      // A row drawn after its record arrived picks the fade up where the others are.
      if (markAge > 0) row.style.setProperty('--new-mark-delay', `-${Math.round(markAge)}ms`);
    }
    return row;
  }

  /** Relabels the whole page in the current language without reloading the list. */
  function updateLanguage() {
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
    if (state.statusType) {
      const note = state.statusNote;
      updateStatus(statusTextFor(state.statusType, note), state.statusType);
      state.statusNote = note;
    }
    relabelRows();
    renderTable();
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
    // Bound to the values of this opening; nothing is read back from the dialog.
    elements.confirmKillBtn.onclick = () => killProcess(pid, processName, port, target.start_time);
    elements.confirmModal.classList.remove('hidden');
    openDialog(elements.confirmModal, { onEscape: hideConfirmModal, initialFocus: elements.cancelBtn });
  }

  /** Closes the confirmation dialog without terminating anything. */
  function hideConfirmModal() {
    elements.confirmModal.classList.add('hidden');
    elements.confirmKillBtn.onclick = null;
    state.pendingKill = null;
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
   * `startTime`, when given); on success shows the success dialog and reloads
   * the list, on failure says why.
   */
  async function killProcess(pid, processName, port, startTime) {
    hideConfirmModal();
    hideNotice();
    beginBusy();
    updateStatus(t('scanning_status'), 'scanning');
    const args = { pid };
    if (startTime !== undefined && startTime !== null) args.start_time = startTime;
    let result;
    try {
      result = await callBridge('kill_process_by_pid', args);
    } catch (error) {
      console.error('Failed to kill process:', error);
      reportKillFailure(pid, processName, errorText(error));
      endBusy();
      return;
    }
    if (result === true) {
      showSuccessModal(processName, port);
      if (state.busyCount > 1) state.reloadPending = true;
      endBusy();
      loadPorts();
    } else {
      console.error('Failed to terminate process');
      reportKillFailure(pid, processName, t('kill_not_confirmed'));
      endBusy();
    }
  }

  function reportKillFailure(pid, processName, reason) {
    updateStatus(t('error_status'), 'error');
    showNotice(t('kill_failed', { name: textOf(processName), pid: textOf(pid), reason }), 'error');
  }

  /** Opens the success dialog with randomly chosen texts; it closes itself after three seconds. */
  function showSuccessModal(processName, port) {
    const texts = state.currentLanguage === 'zh' ? SUCCESS_TEXTS.zh : SUCCESS_TEXTS.en;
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
    elements.detailsProtocol.textContent = textOf(record.protocol);
    elements.detailsState.textContent = describeSocket(record);
    elements.detailsPid.textContent = textOf(record.pid);
    elements.detailsName.textContent = textOf(record.process_name);
    elements.detailsLocal.textContent = textOf(record.local_address);
    elements.detailsLocalRow.classList.toggle('hidden', record.local_address === undefined);
    elements.detailsRemote.textContent = textOf(record.remote_address) || '—';
    elements.detailsRemoteRow.classList.toggle('hidden', record.remote_address === undefined);
    elements.detailsCommand.textContent = textOf(record.command);
    elements.detailsNote.textContent = t('details_loading');
    elements.detailsPanel.classList.remove('hidden');
    openDialog(elements.detailsPanel, { onEscape: hideDetails, initialFocus: elements.detailsCloseBtn });

    let details = null;
    let failure = null;
    try {
      details = await callBridge('get_process_details', { pid: record.pid });
    } catch (error) {
      failure = errorText(error);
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

  // ---- dialogs and the keyboard --------------------------------------------

  // Open dialogs, topmost last. Each keeps what had focus before it opened.
  const openDialogs = [];
  const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

  function focusableIn(container) {
    return Array.from(container.querySelectorAll(FOCUSABLE)).filter(
      (element) => !element.disabled && element.getClientRects().length > 0,
    );
  }

  /**
   * Makes `container` modal for the keyboard: focus moves into it (to
   * `initialFocus`, else its first control), Tab and Shift+Tab cycle inside,
   * Escape calls `onEscape`. `closeDialog` gives focus back.
   */
  function openDialog(container, { onEscape, initialFocus } = {}) {
    const earlier = openDialogs.findIndex((dialog) => dialog.container === container);
    const returnTo = earlier >= 0 ? openDialogs[earlier].returnTo : rememberFocus();
    if (earlier >= 0) openDialogs.splice(earlier, 1);
    openDialogs.push({ container, onEscape, returnTo });
    focusInto(container, initialFocus);
  }

  /** Ends the keyboard modality of `container`; focus goes back to where it was when it opened. */
  function closeDialog(container) {
    const index = openDialogs.findIndex((dialog) => dialog.container === container);
    if (index < 0) return;
    const [dialog] = openDialogs.splice(index, 1);
    // Only the topmost dialog owns the focus; closing one beneath leaves it.
    if (index === openDialogs.length) restoreFocus(dialog.returnTo);
  }

  function focusInto(container, preferred) {
    const target = preferred && preferred.getClientRects().length > 0 ? preferred : focusableIn(container)[0];
    if (target) {
      target.focus({ preventScroll: true });
    } else {
      if (!container.hasAttribute('tabindex')) container.tabIndex = -1;
      container.focus({ preventScroll: true });
    }
  }

  // A row's element does not outlive the next load, so a row is remembered by its record.
  function rememberFocus() {
    const focused = document.activeElement;
    if (!focused || focused === document.body) return null;
    return { element: focused, place: elements.portTableBody.contains(focused) ? rowPlaceOf(focused) : null };
  }

  function restoreFocus(returnTo) {
    if (!returnTo) return;
    const { element, place } = returnTo;
    if (element.isConnected && element.getClientRects().length > 0) element.focus({ preventScroll: true });
    else if (place) focusRowPlace(place);
  }

  function onDialogKeydown(event) {
    const dialog = openDialogs.at(-1);
    if (!dialog) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      dialog.onEscape?.();
    } else if (event.key === 'Tab') {
      event.preventDefault();
      const items = focusableIn(dialog.container);
      if (items.length === 0) return;
      const index = items.indexOf(document.activeElement);
      const step = event.shiftKey ? -1 : 1;
      const next = index < 0 ? (event.shiftKey ? items.length - 1 : 0) : (index + step + items.length) % items.length;
      items[next].focus();
    }
  }

  // A click beside the dialog's controls must not leave the focus behind it.
  function onFocusIn(event) {
    const dialog = openDialogs.at(-1);
    if (dialog && !dialog.container.contains(event.target)) focusInto(dialog.container);
  }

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

  function supportedLanguage(language) {
    return Object.hasOwn(translations, language) ? language : 'en';
  }

  function restorePreferences() {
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

    for (const header of sortableHeaders) {
      header.addEventListener('click', () => {
        toggleSort(header.dataset.sort);
        applyFilters();
      });
    }

    elements.portTableBody.addEventListener('click', (event) => {
      const row = event.target.closest('tr');
      const record = row ? rowRecords.get(row) : undefined;
      if (!record || isUnlisted(record)) return;
      if (event.target.closest('button')) {
        confirmKillProcess(record.pid, record.process_name, record.port, record);
      } else if (!window.getSelection()?.toString()) {
        // A drag that selected a cell's text is not a request for details.
        showDetails(record);
      }
    });
    elements.portTableBody.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.target.tagName !== 'TR') return;
      const record = rowRecords.get(event.target);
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
    document.addEventListener('keydown', onDialogKeydown, true);
    document.addEventListener('focusin', onFocusIn);

    window.addEventListener('beforeunload', stopAutoRefresh);
  }

  async function startApp() {
    console.log('DOM loaded, initializing app...');
    console.log(bridgeInvoke ? 'Tidewatch bridge is present' : 'Tidewatch bridge is missing');
    restorePreferences();
    setupEventListeners();
    measureTable();
    updateLanguage();
    if (!bridgeInvoke) {
      console.error('window.tidewatch.invoke is not available; the port list cannot be loaded');
      updateStatus(`${t('error_status')}: ${BRIDGE_MISSING_NOTE}`, 'error');
      state.statusNote = BRIDGE_MISSING_NOTE;
      return;
    }
    await loadPorts();
    if (elements.autoRefreshToggle.checked) startAutoRefresh();
  }

  // ---- the page's global names ---------------------------------------------

  // The operations other scripts and the tests call by name.
  Object.assign(window, {
    translations,
    t,
    updateLanguage,
    loadPorts,
    applyFilters,
    renderTable,
    setLoading,
    updateStatus,
    updatePortCount,
    updateLastUpdate,
    startAutoRefresh,
    stopAutoRefresh,
    setupEventListeners,
    tn,
    confirmKillProcess,
    hideConfirmModal,
    showDetails,
    hideDetails,
    // The welcome and the tour are dialogs too, and remember being seen.
    openDialog,
    closeDialog,
    readStored,
    writeStored,
    removeStored,
    killProcess,
    showSuccessModal,
    hideSuccessModal,
  });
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

  // Registered before the welcome system's own listener, so the saved
  // language is in place when the welcome starts.
  document.addEventListener('DOMContentLoaded', startApp);
})();
