// The windowed port table: only the rows near the view are drawn, kept by
// the content they show. Draws `filteredPorts`; changes no other state.
// table_rows.js fills a row, new_rows.js marks the rows a load brought.
/* global createRow, fillRow, IDENTITY_FIELDS, isUnlisted, namespaceKey, pageElements, pageState, relabelRow,
   sameRow, supervisorLabel, textOf, updateRowTraffic */
(() => {
  'use strict';

  const state = pageState;
  const elements = pageElements;

  // ---- rendering -----------------------------------------------------------

  // Only the rows in view plus a margin are drawn; the spacer bodies above and
  // below stand for the others, so the scrollbar stays true to the whole list.
  // Drawn rows are kept by the content they show: a redraw that brings a row
  // with the same content again keeps its element untouched, so an unchanged
  // refresh changes nothing on screen, and hover, focus and selection stay.
  const MARGIN_ROWS = 15;
  const ROW_FIELDS = ['port', 'protocol', 'process_name', 'pid', 'state', 'command', 'owner', 'cookie', 'family'];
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
  };

  // The record behind each drawn row, for the delegated Kill click.
  const rowRecords = new WeakMap();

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

  // "No ports" is an answer, so it waits until no load is running: before
  // that it would stand beside the spinner over a table not yet filled.
  function renderEmptyState() {
    elements.emptyState.classList.toggle('hidden', state.filteredPorts.length > 0 || state.busyCount > 0);
  }

  /** Marks the sort column and its direction on the headers, for the eye and for assistive technology. */
  function renderSortHeaders() {
    for (const header of elements.sortableHeaders) {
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
    const standing = [...previous.values()];
    const drawn = new Map();
    const order = [];
    for (let index = first; index < last; index++) {
      const record = records[index];
      const key = rowKey(record, drawn);
      const row = previous.get(key);
      if (row) {
        previous.delete(key);
        // Counts move at every load; the row keeps its element, and so its hover and focus.
        updateRowTraffic(row, record);
        rowRecords.set(row, record);
      }
      drawn.set(key, row ?? null);
      order.push(row ?? record);
    }
    // The rows that went are filled anew with the records that came, so that
    // a sort or a scroll changes the text of rows in place instead of making
    // the engine style new ones. A row the engine has to take out and put
    // back costs about as much as a new one, so the spare rows go where
    // they leave the most rows standing where they are.
    const spare = spareRows(previous);
    const { rowAt, staying } = rowsLeftStanding(standing, order, new Set(spare));
    const unused = spare.filter((row) => !staying.has(row));
    for (let at = 0; at < order.length; at++) {
      const entry = order[at];
      if (!isRecord(entry)) continue;
      let row = rowAt.get(at);
      if (row === undefined) row = !isUnlisted(entry) && unused.length > 0 ? unused.shift() : null;
      row = row === null ? createRow(entry) : fillRow(row, entry);
      rowRecords.set(row, entry);
      order[at] = row;
    }
    for (const row of standing) if (!staying.has(row)) row.remove();
    let place = 0;
    for (const key of drawn.keys()) drawn.set(key, order[place++]);
    view.rowsByKey = drawn;

    // The rows left standing are in order; the others go in between them.
    let following = body.firstChild;
    for (const row of order) {
      if (row === following) following = following.nextSibling;
      else body.insertBefore(row, following);
    }
    setHeight(view.spacerTop, first * view.rowHeight);
    setHeight(view.spacerBottom, (records.length - last) * view.rowHeight);
  }

  const isRecord = (entry) => !(entry instanceof Element);

  /**
   * The most rows of `standing` (the drawn rows, in the order they stand)
   * that can keep their place in `order` (a row kept for each record still
   * drawn, or a record still to fill): a kept row stays in its own place, a
   * row of `spare` in the place of a listed record to fill. A longest common
   * subsequence, over the few dozen rows drawn. `rowAt` maps a place in
   * `order` to the row of `spare` that stays in it; `staying` holds every
   * row that stays.
   */
  function rowsLeftStanding(standing, order, spare) {
    const isSpare = standing.map((row) => spare.has(row));
    const fillable = order.map((entry) => isRecord(entry) && !isUnlisted(entry));
    const fits = (i, j) => standing[i] === order[j] || (isSpare[i] && fillable[j]);
    const width = order.length + 1;
    const longest = new Uint16Array((standing.length + 1) * width);
    for (let i = standing.length - 1; i >= 0; i--) {
      for (let j = order.length - 1; j >= 0; j--) {
        longest[i * width + j] = fits(i, j)
          ? longest[(i + 1) * width + j + 1] + 1
          : Math.max(longest[(i + 1) * width + j], longest[i * width + j + 1]);
      }
    }
    const rowAt = new Map();
    const staying = new Set();
    for (let i = 0, j = 0; i < standing.length && j < order.length;) {
      if (fits(i, j) && longest[i * width + j] === longest[(i + 1) * width + j + 1] + 1) {
        if (isRecord(order[j])) rowAt.set(j, standing[i]);
        staying.add(standing[i]);
        i++;
        j++;
      } else if (longest[(i + 1) * width + j] >= longest[i * width + j + 1]) i++;
      else j++;
    }
    return { rowAt, staying };
  }

  /**
   * The rows of `previous` that may show another record, in the order they
   * stand: a listed record's rows only, and none that the user is at (the
   * focus or a selection is in it) or whose new mark is still fading, which
   * belong to the record they show.
   */
  function spareRows(previous) {
    if (previous.size === 0) return [];
    const selection = window.getSelection();
    const selected = selection !== null && selection.rangeCount > 0 && !selection.isCollapsed;
    const focused = document.activeElement;
    const spare = [];
    for (const row of previous.values()) {
      if (row.classList.contains('row-unlisted') || row.classList.contains('row-new')) continue;
      if (row.contains(focused) || (selected && selection.containsNode(row, true))) continue;
      spare.push(row);
    }
    return spare;
  }

  // The content a row shows and the record's identity: a row element (and a
  // Kill button that has focus) never passes to another process that shows
  // the same text, such as one that took the pid. Records alike in both are
  // told apart by their order among the drawn rows.
  function rowKey(record, drawn) {
    const kind = isUnlisted(record) ? 'unlisted' : 'listed';
    const fields = ROW_KEY_FIELDS.map((field) => textOf(record[field]));
    const base = [kind, ...fields, supervisorLabel(record.supervisor), namespaceKey(record)].join('\u0000');
    let key = base;
    for (let copy = 1; drawn.has(key); copy++) key = `${base}\u0000${copy}`;
    return key;
  }

  function setHeight(cell, pixels) {
    const height = `${pixels}px`;
    if (cell.style.height !== height) cell.style.height = height;
  }

  /**
   * Relabels the drawn rows in the current language: Kill buttons, traffic
   * tooltips, the owners of other users' sockets, namespaces and supervisors.
   */
  function relabelRows() {
    for (const row of view.rowsByKey.values()) relabelRow(row, rowRecords.get(row));
  }

  Object.assign(window, {
    renderTable,
    renderEmptyState,
    measureTable,
    relabelRows,
    recordOfRow: (row) => rowRecords.get(row),
    rowPlaceOf,
    focusRowPlace,
  });
})();
