// The page's only way to the back end: the window's script bridge, taken
// once as the page starts. Without it (the page opened outside the app),
// every call fails as a rejection, the way a failing command does.
/* global t */
(() => {
  'use strict';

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

  Object.assign(window, {
    hasBridge: () => bridgeInvoke !== null,
    callBridge,
    showErrorDialog,
  });
})();
