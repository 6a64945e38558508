// Dialogs for the keyboard: the page's own and the welcome's overlays move
// the focus in, keep Tab inside, close on Escape and give the focus back.
/* global focusRowPlace, pageElements, rowPlaceOf */
(() => {
  'use strict';

  // ---- dialogs and the keyboard --------------------------------------------

  const elements = pageElements;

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
    // A row that went may have been filled with another record since: the
    // record decides where the focus goes back to, never the element.
    const sameRecord = place === null || rowPlaceOf(element)?.record === place.record;
    if (sameRecord && element.isConnected && element.getClientRects().length > 0)
      element.focus({ preventScroll: true });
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

  /** Holds the keyboard in the topmost open dialog from now on. */
  function listenForDialogKeys() {
    document.addEventListener('keydown', onDialogKeydown, true);
    document.addEventListener('focusin', onFocusIn);
  }

  Object.assign(window, {
    openDialog,
    closeDialog,
    listenForDialogKeys,
  });
})();
