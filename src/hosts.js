// Whose sockets the page shows: this computer's, or another machine's that
// the back end reaches over SSH. The header's host picker, the line under the
// controls that says whose sockets a remote list holds (with its sudo
// setting), and the typed hosts and sudo settings kept in storage. Its texts
// and the back end's SSH refusals are in host_texts.js, its dialogs in
// host_dialogs.js. Every other script asks `hostArguments()` for what its
// calls about ports and processes must carry.
/* global applyFilters, callBridge, hideConfirmModal, hideDetails, hideNotice, loadPorts, pageElements, pageState,
   readStored, relabelHostKey, renderTypedList, setText, setupHostDialogs, t, updateStatus, writeStored */
(() => {
  'use strict';

  // ---- host names (pure) ---------------------------------------------------

  // A user and a host name of letters, digits, dots, hyphens and underscores,
  // neither starting with a hyphen (ssh would read it as an option), and an
  // optional port. Nothing a shell or ssh's own parsing could take apart.
  const HOST_FORM = /^(?:[A-Za-z0-9_][A-Za-z0-9._-]*@)?[A-Za-z0-9_][A-Za-z0-9._-]*(?::([0-9]{1,5}))?$/;
  const MAX_HOST_LENGTH = 255;
  // More typed hosts than anyone types; a stored list beyond it is cut.
  const MAX_TYPED_HOSTS = 100;

  /** True for `[user@]host[:port]` with a port from 1 to 65535 and nothing else. */
  function isValidHost(text) {
    if (typeof text !== 'string' || text.length === 0 || text.length > MAX_HOST_LENGTH) return false;
    const match = HOST_FORM.exec(text);
    if (!match) return false;
    if (match[1] === undefined) return true;
    const port = Number.parseInt(match[1], 10);
    return port >= 1 && port <= 65535;
  }

  /** The valid, distinct host names of a stored JSON array; anything else in it is left out. */
  function parseHostList(text) {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return [];
    }
    if (!Array.isArray(value)) return [];
    return [...new Set(value.filter(isValidHost))].slice(0, MAX_TYPED_HOSTS);
  }

  // ---- the chosen host -----------------------------------------------------

  const hosts = {
    // '' for this computer.
    chosen: '',
    // From list_ssh_hosts; empty until it answers, and when it fails.
    configured: [],
    typed: [],
    // The hosts whose scan and kill run through sudo.
    sudo: new Set(),
  };

  /** What every call about ports or processes carries: `{}` here, `{host, sudo}` for another machine. */
  function hostArguments() {
    return hosts.chosen === '' ? {} : { host: hosts.chosen, sudo: hosts.sudo.has(hosts.chosen) };
  }

  /** True while the page shows another machine's sockets. */
  function isRemoteHost() {
    return hosts.chosen !== '';
  }

  /** The status line's text, naming the host when it is another machine. */
  function hostStatusText(status) {
    return hosts.chosen === '' ? status : t('host_status', { host: hosts.chosen, status });
  }

  // ---- the page ------------------------------------------------------------

  // Looked up when first needed: this script also runs outside the page.
  let elements = null;

  function hostElements() {
    elements ??= Object.fromEntries(
      [
        'hostSelect',
        'hostsBtn',
        'hostBar',
        'hostBarText',
        'hostSudoToggle',
        'hostsModal',
        'hostInput',
        'hostAddBtn',
        'hostInputError',
        'hostTypedList',
        'hostTypedNone',
        'hostsCloseBtn',
        'hostKeyModal',
        'hostKeyHost',
        'hostKeyFingerprint',
        'hostKeyMessage',
        'hostKeyDeclineBtn',
        'hostKeyAcceptBtn',
        'modalHostNote',
      ].map((id) => [id, document.getElementById(id)]),
    );
    return elements;
  }

  /** Reads the chosen host, the typed hosts and the sudo settings from storage; bad values count as none. */
  function restoreHosts() {
    hosts.typed = parseHostList(readStored('typedHosts'));
    hosts.sudo = new Set(parseHostList(readStored('sudoHosts')));
    const chosen = readStored('host');
    hosts.chosen = isValidHost(chosen) ? chosen : '';
  }

  function storeHosts() {
    writeStored('host', hosts.chosen);
    writeStored('typedHosts', JSON.stringify(hosts.typed));
    writeStored('sudoHosts', JSON.stringify([...hosts.sudo]));
  }

  function option(value, label) {
    const element = document.createElement('option');
    element.value = value;
    element.textContent = label;
    return element;
  }

  function optionGroup(label, names) {
    const group = document.createElement('optgroup');
    group.label = label;
    group.append(...names.map((name) => option(name, name)));
    return group;
  }

  /** Rebuilds the picker: this computer, the configured hosts, the typed ones; the chosen one selected. */
  function renderPicker() {
    const { hostSelect } = hostElements();
    const typed = hosts.typed.filter((name) => !hosts.configured.includes(name));
    // A remembered host that neither list holds (any more) still shows as chosen.
    if (hosts.chosen !== '' && !hosts.configured.includes(hosts.chosen) && !typed.includes(hosts.chosen)) {
      typed.push(hosts.chosen);
    }
    const parts = [option('', t('host_this_computer'))];
    if (hosts.configured.length > 0) parts.push(optionGroup(t('host_configured_group'), hosts.configured));
    if (typed.length > 0) parts.push(optionGroup(t('host_typed_group'), typed));
    hostSelect.replaceChildren(...parts);
    hostSelect.value = hosts.chosen;
    hostSelect.title = hosts.chosen === '' ? t('host_this_computer') : hosts.chosen;
  }

  /** The line that says whose sockets a remote list holds, with the host's sudo setting; hidden here. */
  function renderHostBar() {
    const { hostBar, hostBarText, hostSudoToggle } = hostElements();
    hostBar.classList.toggle('hidden', hosts.chosen === '');
    if (hosts.chosen === '') return;
    const sudo = hosts.sudo.has(hosts.chosen);
    hostSudoToggle.checked = sudo;
    setText(hostBarText, t(sudo ? 'host_line_sudo' : 'host_line_own', { host: hosts.chosen }));
  }

  /** Relabels the picker, the host line and the open dialogs in the current language. */
  function relabelHosts() {
    renderPicker();
    renderHostBar();
    renderTypedList();
    const { hostsBtn } = hostElements();
    hostsBtn.title = t('hosts_manage');
    relabelHostKey();
  }

  /**
   * Shows another host's sockets (or this computer's, for ''): the list of
   * the host before goes at once, with its new-row baseline, so the first
   * list of the new host marks nothing as new.
   */
  function chooseHost(host) {
    if (host === hosts.chosen || (host !== '' && !isValidHost(host))) {
      renderPicker();
      return;
    }
    hosts.chosen = host;
    storeHosts();
    hideConfirmModal();
    hideDetails();
    hideNotice();
    const state = pageState;
    // An answer still on its way belongs to the host before; a newer load number leaves it unread.
    state.loadNumber += 1;
    state.currentPorts = [];
    state.currentIdentities = null;
    state.newMarks.clear();
    state.unlistedSockets = [];
    state.lastLoadFailure = null;
    pageElements.unlistedBar.classList.add('hidden');
    applyFilters();
    renderPicker();
    renderHostBar();
    reloadForHost();
  }

  function reloadForHost() {
    if (pageState.busyCount > 0) {
      pageState.reloadPending = true;
    } else {
      updateStatus(t('scanning_status'), 'scanning');
      loadPorts();
    }
  }

  function setSudo(on) {
    if (hosts.chosen === '') return;
    if (on) hosts.sudo.add(hosts.chosen);
    else hosts.sudo.delete(hosts.chosen);
    storeHosts();
    renderHostBar();
    // Through sudo the list is another one: it is not compared with the one before.
    pageState.currentIdentities = null;
    reloadForHost();
  }

  /** Asks the back end for the hosts of ~/.ssh/config; a failure leaves this computer and the typed hosts. */
  async function loadConfiguredHosts() {
    try {
      const names = await callBridge('list_ssh_hosts');
      hosts.configured = Array.isArray(names) ? [...new Set(names.filter(isValidHost))] : [];
    } catch (error) {
      console.warn('Cannot list the hosts of ~/.ssh/config:', error);
      hosts.configured = [];
    }
    renderPicker();
    renderTypedList();
  }

  // ---- the typed hosts -----------------------------------------------------

  /** The hosts typed in the hosts dialog, in the order they were added. */
  function typedHosts() {
    return hosts.typed;
  }

  /** Remembers a typed host, unless a list holds it already, and shows its sockets. */
  function showTypedHost(host) {
    if (!hosts.typed.includes(host) && !hosts.configured.includes(host)) {
      hosts.typed = [...hosts.typed, host].slice(-MAX_TYPED_HOSTS);
      storeHosts();
    }
    chooseHost(host);
    renderPicker();
  }

  function forgetTypedHost(host) {
    hosts.typed = hosts.typed.filter((name) => name !== host);
    hosts.sudo.delete(host);
    storeHosts();
    renderTypedList();
    if (hosts.chosen === host) chooseHost('');
    else renderPicker();
    // The button that had the focus is gone; the field keeps the keyboard in the dialog.
    hostElements().hostInput.focus();
  }

  // ---- the kill confirmation -----------------------------------------------

  /** Names the host in the kill confirmation when the process runs on another machine. */
  function showKillHost() {
    const { modalHostNote } = hostElements();
    modalHostNote.textContent = hosts.chosen === '' ? '' : t('host_kill_note', { host: hosts.chosen });
    modalHostNote.classList.toggle('hidden', hosts.chosen === '');
  }

  // ---- wiring --------------------------------------------------------------

  /** Restores the hosts, fills the picker, wires its controls and asks for the configured hosts. */
  function setupHosts() {
    restoreHosts();
    const dialog = hostElements();
    renderPicker();
    renderHostBar();
    dialog.hostSelect.addEventListener('change', () => chooseHost(dialog.hostSelect.value));
    dialog.hostSudoToggle.addEventListener('change', () => setSudo(dialog.hostSudoToggle.checked));
    setupHostDialogs();
    loadConfiguredHosts();
  }

  Object.assign(window, {
    isValidHost,
    parseHostList,
    hostArguments,
    isRemoteHost,
    hostStatusText,
    hostElements,
    reloadForHost,
    typedHosts,
    showTypedHost,
    forgetTypedHost,
    setupHosts,
    relabelHosts,
    showKillHost,
  });
})();
