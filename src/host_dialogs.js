// The two dialogs about hosts: the one that adds and forgets typed hosts, and
// the confirmation of an unknown host key. Kept apart from the host picker in
// hosts.js, which holds the chosen host and what is stored of it; these only
// ask it to show, remember or forget a host.
/* global callBridge, closeDialog, forgetTypedHost, hideNotice, hostElements, isValidHost, openDialog, pageState,
   hostErrorText, reloadForHost, showNotice, showTypedHost, t, typedHosts, unknownHostKey */
(() => {
  'use strict';

  // ---- the hosts dialog ----------------------------------------------------

  function openHostsDialog() {
    const dialog = hostElements();
    dialog.hostInput.value = '';
    showInputError('');
    renderTypedList();
    dialog.hostsModal.classList.remove('hidden');
    openDialog(dialog.hostsModal, { onEscape: closeHostsDialog, initialFocus: dialog.hostInput });
  }

  function closeHostsDialog() {
    const { hostsModal } = hostElements();
    hostsModal.classList.add('hidden');
    closeDialog(hostsModal);
  }

  function showInputError(text) {
    const { hostInput, hostInputError } = hostElements();
    hostInputError.textContent = text;
    hostInputError.classList.toggle('hidden', text === '');
    if (text === '') hostInput.removeAttribute('aria-invalid');
    else hostInput.setAttribute('aria-invalid', 'true');
  }

  /** Adds the typed host, remembers it and shows its sockets; a malformed one is refused with the rule. */
  function addTypedHost() {
    const { hostInput } = hostElements();
    const host = hostInput.value.trim();
    if (!isValidHost(host)) {
      showInputError(t('host_invalid_typed'));
      hostInput.focus();
      return;
    }
    closeHostsDialog();
    showTypedHost(host);
  }

  /** The typed hosts in the dialog, each with its Forget button. */
  function renderTypedList() {
    const { hostTypedList, hostTypedNone } = hostElements();
    const typed = typedHosts();
    hostTypedNone.classList.toggle('hidden', typed.length > 0);
    hostTypedList.replaceChildren(
      ...typed.map((host) => {
        const item = document.createElement('li');
        const name = document.createElement('span');
        name.className = 'host-name';
        name.textContent = host;
        const forget = document.createElement('button');
        forget.type = 'button';
        forget.className = 'btn btn-secondary btn-small';
        forget.textContent = t('hosts_forget');
        forget.setAttribute('aria-label', t('hosts_forget_label', { host }));
        forget.addEventListener('click', () => forgetTypedHost(host));
        item.append(name, forget);
        return item;
      }),
    );
  }

  // ---- an unknown host key -------------------------------------------------

  // The host and fingerprint the open confirmation is about.
  let pendingKey = null;

  /**
   * Opens the confirmation of an unknown host key when `error` is that
   * refusal; true when it did (or one is open already), so no other dialog
   * shows the same failure.
   */
  function offerHostKey(error) {
    const key = unknownHostKey(error);
    if (!key) return false;
    if (pendingKey) return true;
    pendingKey = key;
    const dialog = hostElements();
    dialog.hostKeyHost.textContent = key.host;
    dialog.hostKeyFingerprint.textContent = key.fingerprint;
    dialog.hostKeyMessage.textContent = t('host_key_message', { host: key.host });
    dialog.hostKeyModal.classList.remove('hidden');
    openDialog(dialog.hostKeyModal, { onEscape: declineHostKey, initialFocus: dialog.hostKeyDeclineBtn });
    return true;
  }

  function closeHostKeyDialog() {
    const { hostKeyModal } = hostElements();
    pendingKey = null;
    hostKeyModal.classList.add('hidden');
    closeDialog(hostKeyModal);
  }

  // The failure stays in view, so that why nothing is listed is still said.
  function declineHostKey() {
    const key = pendingKey;
    closeHostKeyDialog();
    if (key) showNotice(t('host_key_unknown', key), 'error');
  }

  /** Accepts the key the user saw, by its fingerprint, then loads the host's list. */
  async function acceptHostKey() {
    const key = pendingKey;
    if (!key) return;
    closeHostKeyDialog();
    try {
      const accepted = await callBridge('accept_host_key', { host: key.host, fingerprint: key.fingerprint });
      if (accepted !== true) throw new Error('the back end did not confirm it');
    } catch (error) {
      showNotice(t('host_key_accept_failed', { host: key.host, reason: hostErrorText(error) }), 'error');
      return;
    }
    hideNotice();
    pageState.lastLoadFailure = null;
    reloadForHost();
  }

  /** Relabels the open key confirmation in the current language. */
  function relabelHostKey() {
    const { hostKeyMessage } = hostElements();
    if (pendingKey) hostKeyMessage.textContent = t('host_key_message', { host: pendingKey.host });
  }

  /** Wires the dialogs' own controls. */
  function setupHostDialogs() {
    const dialog = hostElements();
    dialog.hostsBtn.addEventListener('click', openHostsDialog);
    dialog.hostsCloseBtn.addEventListener('click', closeHostsDialog);
    dialog.hostAddBtn.addEventListener('click', addTypedHost);
    dialog.hostInput.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      addTypedHost();
    });
    dialog.hostInput.addEventListener('input', () => showInputError(''));
    dialog.hostKeyDeclineBtn.addEventListener('click', declineHostKey);
    dialog.hostKeyAcceptBtn.addEventListener('click', acceptHostKey);
  }

  Object.assign(window, { renderTypedList, offerHostKey, relabelHostKey, setupHostDialogs });
})();
