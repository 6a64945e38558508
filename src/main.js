// Tidewatch's port table: loads the open sockets from the back end, searches,
// filters, sorts and renders them, keeps them fresh on a timer, and drives the
// termination dialog. Values from the back end only ever reach the page as
// element text or attribute values.
//
// Reading order: texts, state, the pure filter and sort, the bridge, the busy
// counter and status, loading, rendering, termination, preferences, wiring.
// Everything lives inside one function; only the names given to `window` at
// the bottom become globals that welcome.js, the page's inline script and the
// tests may use.
(() => {
  'use strict';

  // ---- texts ---------------------------------------------------------------

  // One table for the main page and the welcome system. The welcome shows both
  // languages at once as element pairs, so it reads both sub-tables.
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
      actions: 'Actions',
      scanning: '🔍 Hunting for ports...',
      no_ports_found: '🕳️ No ports in sight!',
      no_ports_description: '🤷♂️ Looks like your filters are too picky!',
      ports_found: '🎉 Found {count} busy ports!',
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

      welcome_title: 'Welcome to Tidewatch',
      welcome_subtitle: 'Professional Port Monitoring Tool',
      welcome_skip: 'Skip',
      welcome_continue: 'Continue',
      feature_scan_title: 'Quick Scan',
      feature_scan_description: 'Scan all active ports with one click to quickly understand system status',
      feature_network_title: 'Network Monitoring',
      feature_network_description: 'Monitor network connections in real-time and view port usage',
      feature_process_title: 'Process Management',
      feature_process_description: 'Identify processes using ports and easily manage system resources',
      guide_previous: 'Previous',
      guide_skip: 'Skip',
      guide_next: 'Next',
      guide_finish: 'Finish',
      guide_progress: 'Guide Progress {step}',
      guide_refresh_title: 'Start Scanning',
      guide_refresh_description:
        'Click this button to start scanning all active ports in the system. The scan usually takes only a few seconds.',
      guide_refresh_tips: 'Recommend doing a full scan first to understand the current system status',
      guide_table_title: 'Port List',
      guide_table_description:
        'This shows all scanned port information, including port numbers, protocol types, status, and occupying processes.',
      guide_table_tips: 'Click on list items to view detailed information',
      guide_filters_title: 'Filter Functions',
      guide_filters_description:
        'Use these filters to quickly find specific ports. Supports filtering by protocol, status, and port range.',
      guide_filters_tips: 'Enter port numbers to quickly locate specific ports',
      guide_actions_title: 'Process Actions',
      guide_actions_description:
        'Here you can perform operations on processes occupying ports, including terminating processes and other management functions.',
      guide_actions_tips: 'Use termination functions carefully as they may affect system stability',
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
      actions: '操作',
      scanning: '🔍 正在狩猎端口...',
      no_ports_found: '🕳️ 没有发现端口！',
      no_ports_description: '🤷♂️ 看起来你的筛选条件太挑剔了！',
      ports_found: '🎉 发现 {count} 个忙碌的端口！',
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

      welcome_title: '欢迎使用 Tidewatch',
      welcome_subtitle: '专业的端口监控工具',
      welcome_skip: '跳过引导',
      welcome_continue: '继续',
      feature_scan_title: '快速扫描',
      feature_scan_description: '一键扫描所有活跃端口，快速了解系统状态',
      feature_network_title: '网络监控',
      feature_network_description: '实时监控网络连接，查看端口使用情况',
      feature_process_title: '进程管理',
      feature_process_description: '识别占用端口的进程，轻松管理系统资源',
      guide_previous: '上一步',
      guide_skip: '跳过',
      guide_next: '下一步',
      guide_finish: '完成',
      guide_progress: '引导进度 {step}',
      guide_refresh_title: '开始扫描',
      guide_refresh_description: '点击这个按钮开始扫描系统中所有活跃的端口。扫描过程通常只需要几秒钟。',
      guide_refresh_tips: '建议先进行一次完整扫描，了解系统当前状态',
      guide_table_title: '端口列表',
      guide_table_description: '这里会显示所有扫描到的端口信息，包括端口号、协议类型、状态和占用的进程。',
      guide_table_tips: '可以点击列表项查看详细信息',
      guide_filters_title: '筛选功能',
      guide_filters_description: '使用这些筛选器可以快速找到特定的端口。支持按协议、状态、端口范围筛选。',
      guide_filters_tips: '输入端口号可以快速定位特定端口',
      guide_actions_title: '进程操作',
      guide_actions_description: '这里可以对占用端口的进程进行操作，包括终止进程等管理功能。',
      guide_actions_tips: '谨慎使用终止功能，可能影响系统稳定性',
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
        process_name: textOf(record.process_name).toLowerCase(),
        state: textOf(record.state).toLowerCase(),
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
      if (bridgeMessage) await bridgeMessage(text, { title: 'Error', type: 'error' });
      else window.alert(text);
    } catch (error) {
      console.error('Cannot show the error dialog:', error);
    }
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
  }

  /** Shows `text` in the status line and gives the dot the class of `type` ("ready", "scanning" or "error"). */
  function updateStatus(text, type) {
    elements.statusText.textContent = text;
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
    elements.portCount.textContent = t('ports_found', { count: state.filteredPorts.length });
  }

  /** Shows the time of the last successful load, or that there was none. */
  function updateLastUpdate() {
    elements.lastUpdate.textContent = state.lastUpdateTime
      ? t('last_updated', { time: state.lastUpdateTime.toLocaleTimeString() })
      : t('never_updated');
  }

  // ---- loading -------------------------------------------------------------

  /** Loads the port list once; returns when the load (and any failure dialog) is over. Never rejects. */
  async function loadPorts() {
    if (state.busyCount > 0) return;
    console.log('Loading ports...');
    beginBusy();
    updateStatus(t('scanning_status'), 'scanning');
    try {
      console.log('Calling invoke get_port_info...');
      const ports = await callBridge('get_port_info');
      if (!isPortList(ports)) throw new Error('the reply was not a list of ports');
      console.log('Received ports:', ports);
      state.currentPorts = ports;
      applyFilters();
      // A termination still pending reports its own outcome.
      if (state.busyCount === 1) updateStatus(t('ready'), 'ready');
      state.lastUpdateTime = new Date();
      updateLastUpdate();
    } catch (error) {
      console.error('Failed to load ports:', error);
      updateStatus(t('error_status'), 'error');
      await showErrorDialog(`Failed to scan ports: ${errorText(error)}`);
    } finally {
      endBusy();
    }
  }

  function isPortList(value) {
    return Array.isArray(value) && value.every((record) => record !== null && typeof record === 'object');
  }

  /** Searches, filters and sorts `currentPorts` into `filteredPorts`, then redraws the table and the count. */
  function applyFilters() {
    state.filteredPorts = filterAndSort(state.currentPorts, currentCriteria());
    renderTable();
    updatePortCount();
  }

  // ---- rendering -----------------------------------------------------------

  // The record behind each rendered row, for the delegated Kill click.
  const rowRecords = new WeakMap();
  const rowTemplate = createRowTemplate();

  /** Rebuilds the table body from `filteredPorts`, or shows the empty state when there are none. */
  function renderTable() {
    const records = state.filteredPorts;
    if (records.length === 0) {
      elements.portTableBody.replaceChildren();
      elements.emptyState.classList.remove('hidden');
      return;
    }
    elements.emptyState.classList.add('hidden');
    const killLabel = `🗑️ ${t('kill')}`;
    const fragment = document.createDocumentFragment();
    for (const record of records) fragment.appendChild(createRow(record, killLabel));
    elements.portTableBody.replaceChildren(fragment);
  }

  function createRowTemplate() {
    const row = document.createElement('tr');
    const cell = (className) => {
      const td = document.createElement('td');
      if (className) td.className = className;
      row.appendChild(td);
      return td;
    };
    cell().appendChild(document.createElement('strong'));
    cell();
    cell('process-name');
    cell();
    cell().appendChild(document.createElement('span'));
    cell().appendChild(document.createElement('span')).className = 'command-text';
    cell('actions-column').appendChild(document.createElement('button')).className = 'btn btn-danger btn-small';
    return row;
  }

  function createRow(record, killLabel) {
    const row = rowTemplate.cloneNode(true);
    const portCell = row.firstChild;
    const protocolCell = portCell.nextSibling;
    const processCell = protocolCell.nextSibling;
    const pidCell = processCell.nextSibling;
    const stateCell = pidCell.nextSibling;
    const commandCell = stateCell.nextSibling;
    const actionsCell = commandCell.nextSibling;

    const recordState = textOf(record.state);
    const command = textOf(record.command);
    portCell.firstChild.textContent = textOf(record.port);
    protocolCell.textContent = textOf(record.protocol);
    processCell.textContent = textOf(record.process_name);
    pidCell.textContent = textOf(record.pid);
    stateCell.firstChild.className = `state-badge state-${recordState.toLowerCase().replace('_', '-')}`;
    stateCell.firstChild.textContent = recordState;
    commandCell.firstChild.textContent = command;
    commandCell.firstChild.title = command;
    actionsCell.firstChild.textContent = killLabel;
    rowRecords.set(row, record);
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
    updatePortCount();
    updateLastUpdate();
    if (state.statusType) {
      const note = state.statusNote;
      updateStatus(statusTextFor(state.statusType, note), state.statusType);
      state.statusNote = note;
    }
    renderTable();
  }

  // ---- termination ---------------------------------------------------------

  /** Fills the confirmation dialog with one row's process and opens it; confirming terminates that pid. */
  function confirmKillProcess(pid, processName, port) {
    elements.modalProcessName.textContent = textOf(processName);
    elements.modalPid.textContent = textOf(pid);
    elements.modalPort.textContent = textOf(port);
    elements.confirmKillBtn.onclick = () => killProcess(pid, processName, port);
    elements.confirmModal.classList.remove('hidden');
  }

  /** Closes the confirmation dialog without terminating anything. */
  function hideConfirmModal() {
    elements.confirmModal.classList.add('hidden');
    elements.confirmKillBtn.onclick = null;
  }

  /** Asks the back end to terminate `pid`; on success shows the success dialog and reloads the list. */
  async function killProcess(pid, processName, port) {
    hideConfirmModal();
    beginBusy();
    updateStatus(t('scanning_status'), 'scanning');
    let result;
    try {
      result = await callBridge('kill_process_by_pid', { pid });
    } catch (error) {
      console.error('Failed to kill process:', error);
      updateStatus(t('error_status'), 'error');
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
      updateStatus(t('error_status'), 'error');
      endBusy();
    }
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
    // An earlier opening's close must not cut this one short.
    clearTimeout(state.successCloseTimer);
    state.successCloseTimer = setTimeout(hideSuccessModal, SUCCESS_CLOSE_DELAY_MS);
  }

  /** Closes the success dialog. */
  function hideSuccessModal() {
    elements.successModal.classList.add('hidden');
  }

  // ---- auto refresh and preferences ----------------------------------------

  /** (Re)starts the repeating load every `refreshIntervalMs` milliseconds. */
  function startAutoRefresh() {
    stopAutoRefresh();
    state.autoRefreshInterval = setInterval(() => loadPorts(), state.refreshIntervalMs);
  }

  /** Stops the repeating load, if it runs. */
  function stopAutoRefresh() {
    if (state.autoRefreshInterval !== null) clearInterval(state.autoRefreshInterval);
    state.autoRefreshInterval = null;
  }

  function supportedLanguage(language) {
    return Object.hasOwn(translations, language) ? language : 'en';
  }

  function readPreference(key) {
    try {
      return localStorage.getItem(key) || '';
    } catch {
      return '';
    }
  }

  function writePreference(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (error) {
      console.error(`Cannot save the preference ${key}:`, error);
    }
  }

  function restorePreferences() {
    state.currentLanguage = supportedLanguage(readPreference('language') || 'en');
    elements.languageSelect.value = state.currentLanguage;

    // Only the offered periods are accepted: anything else in storage would
    // give a timer that fires continuously or never.
    const offered = Array.from(elements.refreshInterval.options, (option) => option.value);
    const stored = readPreference('refreshInterval');
    const interval = offered.includes(stored) ? stored : DEFAULT_INTERVAL;
    state.refreshIntervalMs = Number.parseInt(interval, 10);
    elements.refreshInterval.value = interval;

    elements.autoRefreshToggle.checked = readPreference('autoRefresh') !== 'false';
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
      writePreference('language', state.currentLanguage);
      updateLanguage();
    });

    elements.autoRefreshToggle.addEventListener('change', () => {
      writePreference('autoRefresh', elements.autoRefreshToggle.checked ? 'true' : 'false');
      if (elements.autoRefreshToggle.checked) startAutoRefresh();
      else stopAutoRefresh();
    });

    elements.refreshInterval.addEventListener('change', () => {
      state.refreshIntervalMs = Number.parseInt(elements.refreshInterval.value, 10);
      writePreference('refreshInterval', String(state.refreshIntervalMs));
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
      const button = event.target.closest('button');
      if (!button || !elements.portTableBody.contains(button)) return;
      const record = rowRecords.get(button.closest('tr'));
      if (record) confirmKillProcess(record.pid, record.process_name, record.port);
    });

    window.addEventListener('beforeunload', stopAutoRefresh);
  }

  async function startApp() {
    console.log('DOM loaded, initializing app...');
    console.log(bridgeInvoke ? 'Tidewatch bridge is present' : 'Tidewatch bridge is missing');
    restorePreferences();
    setupEventListeners();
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
    confirmKillProcess,
    hideConfirmModal,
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
