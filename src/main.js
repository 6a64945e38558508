// Tidewatch's port table: loads the open sockets from the back end, searches,
// filters, sorts and renders them, keeps them fresh on a timer, and drives the
// termination dialog. Values from the back end only ever reach the page as
// element text or attribute values.

// `var` on purpose: welcome.js reads these two by name (and as window
// properties), so they must live on the global object.
var translations = {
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
    },
};
var currentLanguage = 'en';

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

// Taken once, as the page starts; either is missing when the page runs outside the app.
const bridgeInvoke = bridgeOperation('invoke');
const bridgeMessage = bridgeOperation('message');

const refreshBtn = document.getElementById('refreshBtn');
const autoRefreshToggle = document.getElementById('autoRefreshToggle');
const refreshIntervalSelect = document.getElementById('refreshInterval');
const languageSelect = document.getElementById('languageSelect');
const searchInput = document.getElementById('searchInput');
const protocolFilter = document.getElementById('protocolFilter');
const stateFilter = document.getElementById('stateFilter');
const portTableBody = document.getElementById('portTableBody');
const loadingSpinner = document.getElementById('loadingSpinner');
const emptyState = document.getElementById('emptyState');
const statusText = document.getElementById('statusText');
const statusDot = document.getElementById('statusDot');
const portCount = document.getElementById('portCount');
const lastUpdate = document.getElementById('lastUpdate');
const confirmModal = document.getElementById('confirmModal');
const modalProcessName = document.getElementById('modalProcessName');
const modalPid = document.getElementById('modalPid');
const modalPort = document.getElementById('modalPort');
const cancelBtn = document.getElementById('cancelBtn');
const confirmKillBtn = document.getElementById('confirmKillBtn');
const successModal = document.getElementById('successModal');
const successTitle = document.getElementById('successTitle');
const successMessage = document.getElementById('successMessage');
const successDetails = document.getElementById('successDetails');
const successOkBtn = document.getElementById('successOkBtn');
const sortableHeaders = document.querySelectorAll('.port-table th.sortable');

let currentPorts = [];
let filteredPorts = [];
let sortColumn = 'port';
let sortDirection = 'asc';
let isLoading = false;
let autoRefreshInterval = null;
let refreshIntervalMs = 5000;

// A load and a termination may run side by side; the page stays busy until
// the last of them ends, so a finishing load cannot reopen the door to timer
// ticks while a termination is still pending.
let busyOperations = 0;
// Set when a termination succeeded while something else was busy: the list
// is reloaded as soon as the page is idle again.
let reloadPending = false;
let lastUpdateTime = null;
let statusType = null;
let statusNote = '';
let successCloseTimer = null;

// Lower-cased and decimal forms of each record, computed once per load.
const recordKeys = new WeakMap();
// The record behind each rendered row, for the delegated Kill click.
const rowRecords = new WeakMap();
const rowTemplate = createRowTemplate();

/** Returns the text of `key` in the current language with `{name}` placeholders filled from `params`. */
function t(key, params) {
    let text = lookupText(currentLanguage, key) || lookupText('en', key) || key;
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

/** Relabels the whole page in `currentLanguage` without reloading the list. */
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
    if (statusType) {
        const note = statusNote;
        updateStatus(statusTextFor(statusType, note), statusType);
        statusNote = note;
    }
    renderTable();
}

function statusTextFor(type, note) {
    const key = { ready: 'ready', scanning: 'scanning_status', error: 'error_status' }[type];
    const text = key ? t(key) : statusText.textContent;
    return note ? `${text}: ${note}` : text;
}

/** Loads the port list once; returns when the load (and any failure dialog) is over. Never rejects. */
async function loadPorts() {
    if (isLoading) return;
    console.log('Loading ports...');
    setLoading(true);
    updateStatus(t('scanning_status'), 'scanning');
    try {
        console.log('Calling invoke get_port_info...');
        const ports = await callBridge('get_port_info');
        if (!isPortList(ports)) throw new Error('the reply was not a list of ports');
        console.log('Received ports:', ports);
        currentPorts = ports;
        applyFilters();
        // A termination still pending reports its own outcome.
        if (busyOperations === 1) updateStatus(t('ready'), 'ready');
        lastUpdateTime = new Date();
        updateLastUpdate();
    } catch (error) {
        console.error('Failed to load ports:', error);
        updateStatus(t('error_status'), 'error');
        await showErrorDialog(`Failed to scan ports: ${errorText(error)}`);
    } finally {
        setLoading(false);
    }
}

function bridgeOperation(name) {
    const bridge = window.tidewatch;
    return bridge && typeof bridge[name] === 'function' ? bridge[name].bind(bridge) : null;
}

function callBridge(command, args) {
    if (!bridgeInvoke) return Promise.reject('window.tidewatch.invoke is not available');
    try {
        return Promise.resolve(args === undefined ? bridgeInvoke(command) : bridgeInvoke(command, args));
    } catch (error) {
        return Promise.reject(error);
    }
}

function isPortList(value) {
    return Array.isArray(value) && value.every((record) => record !== null && typeof record === 'object');
}

function errorText(error) {
    if (typeof error === 'string') return error;
    if (error instanceof Error) return error.message;
    return String(error);
}

async function showErrorDialog(text) {
    try {
        if (bridgeMessage) await bridgeMessage(text, { title: 'Error', type: 'error' });
        else window.alert(text);
    } catch (error) {
        console.error('Cannot show the error dialog:', error);
    }
}

/** Searches, filters and sorts `currentPorts` into `filteredPorts`, then redraws the table and the count. */
function applyFilters() {
    const search = searchInput.value.toLowerCase();
    const protocol = protocolFilter.value;
    const state = stateFilter.value;
    const numeric = NUMERIC_SORT_FIELDS.has(sortColumn);
    const direction = sortDirection === 'desc' ? -1 : 1;

    const matches = [];
    for (const record of currentPorts) {
        if (protocol && record.protocol !== protocol) continue;
        if (state && record.state !== state) continue;
        const keys = keysOf(record);
        if (search && !(keys.port.includes(search) || keys.process_name.includes(search)
            || keys.pid.includes(search) || keys.command.includes(search))) continue;
        matches.push({ record, key: numeric ? keys[`${sortColumn}Number`] : keys[sortColumn] });
    }

    // Plain code-unit order, not locale collation, so the order never depends
    // on the machine's locale.
    matches.sort((a, b) => (a.key < b.key ? -direction : a.key > b.key ? direction : 0));
    filteredPorts = matches.map((match) => match.record);
    renderTable();
    updatePortCount();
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

/** Rebuilds the table body from `filteredPorts`, or shows the empty state when there are none. */
function renderTable() {
    if (filteredPorts.length === 0) {
        portTableBody.replaceChildren();
        emptyState.classList.remove('hidden');
        return;
    }
    emptyState.classList.add('hidden');
    const killLabel = `🗑️ ${t('kill')}`;
    const fragment = document.createDocumentFragment();
    for (const record of filteredPorts) fragment.appendChild(createRow(record, killLabel));
    portTableBody.replaceChildren(fragment);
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

    const state = textOf(record.state);
    const command = textOf(record.command);
    portCell.firstChild.textContent = textOf(record.port);
    protocolCell.textContent = textOf(record.protocol);
    processCell.textContent = textOf(record.process_name);
    pidCell.textContent = textOf(record.pid);
    stateCell.firstChild.className = `state-badge state-${state.toLowerCase().replace('_', '-')}`;
    stateCell.firstChild.textContent = state;
    commandCell.firstChild.textContent = command;
    commandCell.firstChild.title = command;
    actionsCell.firstChild.textContent = killLabel;
    rowRecords.set(row, record);
    return row;
}

/** Sets or clears the busy state: Refresh disabled and spinner shown while any load or termination runs. */
function setLoading(loading) {
    busyOperations = loading ? busyOperations + 1 : Math.max(0, busyOperations - 1);
    isLoading = busyOperations > 0;
    refreshBtn.disabled = isLoading;
    loadingSpinner.classList.toggle('hidden', !isLoading);
    if (!isLoading && reloadPending) {
        reloadPending = false;
        loadPorts();
    }
}

/** Shows `text` in the status line and gives the dot the class of `type` ("ready", "scanning" or "error"). */
function updateStatus(text, type) {
    statusText.textContent = text;
    statusDot.className = `status-dot status-${type}`;
    statusType = type;
    statusNote = '';
}

/** Shows how many rows the filters let through. */
function updatePortCount() {
    portCount.textContent = t('ports_found', { count: filteredPorts.length });
}

/** Shows the time of the last successful load, or that there was none. */
function updateLastUpdate() {
    lastUpdate.textContent = lastUpdateTime
        ? t('last_updated', { time: lastUpdateTime.toLocaleTimeString() })
        : t('never_updated');
}

/** (Re)starts the repeating load every `refreshIntervalMs` milliseconds. */
function startAutoRefresh() {
    stopAutoRefresh();
    autoRefreshInterval = setInterval(() => loadPorts(), refreshIntervalMs);
}

/** Stops the repeating load, if it runs. */
function stopAutoRefresh() {
    if (autoRefreshInterval !== null) clearInterval(autoRefreshInterval);
    autoRefreshInterval = null;
}

/** Wires every control of the page to its action. */
function setupEventListeners() {
    refreshBtn.addEventListener('click', () => loadPorts());
    searchInput.addEventListener('input', applyFilters);
    protocolFilter.addEventListener('change', applyFilters);
    stateFilter.addEventListener('change', applyFilters);
    cancelBtn.addEventListener('click', hideConfirmModal);
    successOkBtn.addEventListener('click', hideSuccessModal);

    languageSelect.addEventListener('change', () => {
        currentLanguage = supportedLanguage(languageSelect.value);
        writePreference('language', currentLanguage);
        updateLanguage();
    });

    autoRefreshToggle.addEventListener('change', () => {
        writePreference('autoRefresh', autoRefreshToggle.checked ? 'true' : 'false');
        if (autoRefreshToggle.checked) startAutoRefresh();
        else stopAutoRefresh();
    });

    refreshIntervalSelect.addEventListener('change', () => {
        refreshIntervalMs = Number.parseInt(refreshIntervalSelect.value, 10);
        writePreference('refreshInterval', String(refreshIntervalMs));
        if (autoRefreshToggle.checked) {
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

    portTableBody.addEventListener('click', (event) => {
        const button = event.target.closest('button');
        if (!button || !portTableBody.contains(button)) return;
        const record = rowRecords.get(button.closest('tr'));
        if (record) confirmKillProcess(record.pid, record.process_name, record.port);
    });

    window.addEventListener('beforeunload', stopAutoRefresh);
}

function toggleSort(field) {
    if (!SORT_FIELDS.has(field)) return;
    if (field === sortColumn) {
        sortDirection = sortDirection === 'asc' ? 'desc' : 'asc';
    } else {
        sortColumn = field;
        sortDirection = 'asc';
    }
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
    currentLanguage = supportedLanguage(readPreference('language') || 'en');
    languageSelect.value = currentLanguage;

    // Only the offered periods are accepted: anything else in storage would
    // give a timer that fires continuously or never.
    const offered = Array.from(refreshIntervalSelect.options, (option) => option.value);
    const interval = offered.includes(readPreference('refreshInterval')) ? readPreference('refreshInterval') : DEFAULT_INTERVAL;
    refreshIntervalMs = Number.parseInt(interval, 10);
    refreshIntervalSelect.value = interval;

    autoRefreshToggle.checked = readPreference('autoRefresh') !== 'false';
}

/** Fills the confirmation dialog with one row's process and opens it; confirming terminates that pid. */
function confirmKillProcess(pid, processName, port) {
    modalProcessName.textContent = textOf(processName);
    modalPid.textContent = textOf(pid);
    modalPort.textContent = textOf(port);
    confirmKillBtn.onclick = () => killProcess(pid, processName, port);
    confirmModal.classList.remove('hidden');
}

/** Closes the confirmation dialog without terminating anything. */
function hideConfirmModal() {
    confirmModal.classList.add('hidden');
    confirmKillBtn.onclick = null;
}

/** Asks the back end to terminate `pid`; on success shows the success dialog and reloads the list. */
async function killProcess(pid, processName, port) {
    hideConfirmModal();
    setLoading(true);
    updateStatus(t('scanning_status'), 'scanning');
    let result;
    try {
        result = await callBridge('kill_process_by_pid', { pid });
    } catch (error) {
        console.error('Failed to kill process:', error);
        updateStatus(t('error_status'), 'error');
        setLoading(false);
        return;
    }
    if (result === true) {
        showSuccessModal(processName, port);
        if (busyOperations > 1) reloadPending = true;
        setLoading(false);
        loadPorts();
    } else {
        console.error('Failed to terminate process');
        updateStatus(t('error_status'), 'error');
        setLoading(false);
    }
}

/** Opens the success dialog with randomly chosen texts; it closes itself after three seconds. */
function showSuccessModal(processName, port) {
    const texts = currentLanguage === 'zh' ? SUCCESS_TEXTS.zh : SUCCESS_TEXTS.en;
    const [messageBefore, messageAfter] = texts.messages[Math.floor(Math.random() * texts.messages.length)];
    const [detailBefore, detailAfter] = texts.details[Math.floor(Math.random() * texts.details.length)];
    successTitle.textContent = texts.title;
    successMessage.textContent = `${messageBefore}"${textOf(processName)}"${messageAfter}`;
    successDetails.textContent = `${detailBefore}${textOf(port)}${detailAfter}`;
    successOkBtn.textContent = texts.button;
    successModal.classList.remove('hidden');
    // An earlier opening's close must not cut this one short.
    clearTimeout(successCloseTimer);
    successCloseTimer = setTimeout(hideSuccessModal, SUCCESS_CLOSE_DELAY_MS);
}

/** Closes the success dialog. */
function hideSuccessModal() {
    successModal.classList.add('hidden');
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
        statusNote = BRIDGE_MISSING_NOTE;
        return;
    }
    await loadPorts();
    if (autoRefreshToggle.checked) startAutoRefresh();
}

// Registered before the welcome system's own listener, so the saved language
// is in place when the welcome starts.
document.addEventListener('DOMContentLoaded', startApp);
