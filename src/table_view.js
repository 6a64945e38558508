// The windowed port table: only the rows near the view are drawn, kept by
// the content they show, and the rows a load brought new are marked for a
// moment. Draws `filteredPorts`; changes no other state.
/* global addCloseConnectionButton, addressText, describeSupervisor, fillTrafficCells, IDENTITY_FIELDS, identityOf,
   isOutOfSight, isUnlisted, labelCloseConnectionButton, localAddressText, pageElements, pageState, sameRow,
   supervisorLabel, t, textOf, updateTrafficCells */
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
    sentIndex: -1, // the Sent cell's place in a row; Received follows it
    killLabel: '',
  };

  // The record behind each drawn row, for the delegated Kill click.
  const rowRecords = new WeakMap();
  const rowTemplate = createRowTemplate();
  view.sentIndex = Array.from(rowTemplate.cells).findIndex((cell) => cell.classList.contains('traffic'));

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
    const drawn = new Map();
    const order = [];
    const unfilled = [];
    for (let index = first; index < last; index++) {
      const record = records[index];
      const key = rowKey(record, drawn);
      const row = previous.get(key);
      if (row) {
        previous.delete(key);
        // Counts move at every load; the row keeps its element, and so its hover and focus.
        updateTrafficCells(row.cells[view.sentIndex], row.cells[view.sentIndex + 1], record);
        rowRecords.set(row, record);
      } else {
        unfilled.push(order.length, record);
      }
      drawn.set(key, row ?? null);
      order.push(row ?? null);
    }
    // The rows that went are filled anew with the records that came, in the
    // order they stand in the table, so that a sort or a scroll changes the
    // text of rows in place instead of making the engine style new ones.
    const spare = spareRows(previous);
    let next = 0;
    for (let at = 0; at < unfilled.length; at += 2) {
      const record = unfilled[at + 1];
      const reusable = !isUnlisted(record) && next < spare.length;
      const row = reusable ? fillRow(spare[next++], record) : createRow(record);
      rowRecords.set(row, record);
      order[unfilled[at]] = row;
    }
    const refilled = new Set(spare.slice(0, next));
    for (const row of previous.values()) if (!refilled.has(row)) row.remove();
    let place = 0;
    for (const key of drawn.keys()) drawn.set(key, order[place++]);
    view.rowsByKey = drawn;

    // Rows already in place stay where they are; only new or moved ones are inserted.
    let following = body.firstChild;
    for (const row of order) {
      if (row === following) following = following.nextSibling;
      else body.insertBefore(row, following);
    }
    setHeight(view.spacerTop, first * view.rowHeight);
    setHeight(view.spacerBottom, (records.length - last) * view.rowHeight);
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
    const base = [kind, ...fields, supervisorLabel(record.supervisor)].join('\u0000');
    let key = base;
    for (let copy = 1; drawn.has(key); copy++) key = `${base}\u0000${copy}`;
    return key;
  }

  function setHeight(cell, pixels) {
    const height = `${pixels}px`;
    if (cell.style.height !== height) cell.style.height = height;
  }

  /** Relabels the drawn rows in the current language: Kill buttons, traffic tooltips, the owners of other users' sockets, supervisors. */
  function relabelRows() {
    view.killLabel = `🗑️ ${t('kill')}`;
    for (const row of view.rowsByKey.values()) {
      const record = rowRecords.get(row);
      if (isUnlisted(record)) labelOwner(row.cells[2], record);
      else {
        setText(row.lastChild.firstChild, view.killLabel);
        const close = row.lastChild.querySelector('.close-connection-btn');
        if (close) labelCloseConnectionButton(close);
        if (supervisorLabel(record.supervisor)) row.cells[2].title = describeSupervisor(record.supervisor);
      }
      fillTrafficCells(row.cells[view.sentIndex], row.cells[view.sentIndex + 1], record);
    }
  }

  function labelOwner(cell, record) {
    const owner = textOf(record.owner);
    setText(cell, t('unlisted_owner', { owner }));
    const title = t(isOutOfSight(record) ? 'unlisted_row_title_out_of_sight' : 'unlisted_row_title', { owner });
    if (cell.title !== title) cell.title = title;
  }

  // The unit or container beneath the name, in small type; its kind in the tooltip.
  function labelSupervisor(cell, supervisor) {
    const label = supervisorLabel(supervisor);
    if (!label) return;
    const span = cell.appendChild(document.createElement('span'));
    span.className = 'supervisor-label';
    span.textContent = label;
    cell.title = describeSupervisor(supervisor);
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
    cell('traffic');
    cell('traffic');
    cell('command').appendChild(document.createElement('span')).className = 'command-text';
    const kill = cell('actions-column').appendChild(document.createElement('button'));
    kill.type = 'button';
    kill.className = 'btn btn-danger btn-small';
    return row;
  }

  function createRow(record) {
    const row = rowTemplate.cloneNode(true);
    if (isUnlisted(record)) return fillUnlistedRow(row, record);
    return fillRow(row, record);
  }

  // The cells of a row, in the template's order.
  function cellsOf(row) {
    const portCell = row.firstChild;
    const protocolCell = portCell.nextSibling;
    const processCell = protocolCell.nextSibling;
    const pidCell = processCell.nextSibling;
    const stateCell = pidCell.nextSibling;
    const addressCell = stateCell.nextSibling;
    const sentCell = addressCell.nextSibling;
    const receivedCell = sentCell.nextSibling;
    const commandCell = receivedCell.nextSibling;
    const actionsCell = commandCell.nextSibling;
    return {
      portCell,
      protocolCell,
      processCell,
      pidCell,
      stateCell,
      addressCell,
      sentCell,
      receivedCell,
      commandCell,
      actionsCell,
    };
  }

  // What every row shows, whoever's socket it is.
  function fillSocketCells(cells, record) {
    const { portCell, protocolCell, stateCell, addressCell, sentCell, receivedCell } = cells;
    const recordState = textOf(record.state);
    setText(portCell.firstChild, textOf(record.port));
    setText(protocolCell, textOf(record.protocol));
    const badgeClass = `state-badge state-${recordState.toLowerCase().replace('_', '-')}`;
    if (stateCell.firstChild.className !== badgeClass) stateCell.firstChild.className = badgeClass;
    setText(stateCell.firstChild, recordState);
    const remote = textOf(record.remote_address);
    setText(addressCell.firstChild, localAddressText(record));
    // The space collapses at the start of the line it begins, and keeps the cell's text readable as one.
    setText(addressCell.lastChild, remote ? ` → ${remote}` : '');
    const address = addressText(record);
    if (addressCell.title !== address) addressCell.title = address;
    fillTrafficCells(sentCell, receivedCell, record);
  }

  function fillUnlistedRow(row, record) {
    const cells = cellsOf(row);
    fillSocketCells(cells, record);
    // Nothing here may name or act on a process: there is none to tell.
    row.className = 'row-unlisted';
    row.removeAttribute('tabindex');
    labelOwner(cells.processCell, record);
    cells.actionsCell.firstChild.remove();
    return row;
  }

  /**
   * Fills `row`, a row of the template or one that showed another listed
   * record, with a listed record: the same row createRow would make of it.
   * Text that is already right is left alone, which spares its layout.
   */
  function fillRow(row, record) {
    const cells = cellsOf(row);
    const { processCell, pidCell, commandCell, actionsCell } = cells;
    fillSocketCells(cells, record);
    fillProcessCell(processCell, record);
    setText(pidCell, textOf(record.pid));
    const command = textOf(record.command);
    setText(commandCell.firstChild, command);
    if (commandCell.firstChild.title !== command) commandCell.firstChild.title = command;
    setText(actionsCell.firstChild, view.killLabel);
    // The Close button is made for each record that has one: few rows do.
    while (actionsCell.childNodes.length > 1) actionsCell.lastChild.remove();
    addCloseConnectionButton(actionsCell, record);
    const markAge = newMarkAge(record);
    if (markAge >= 0) row.classList.add('row-new');
    // A row drawn after its record arrived picks the fade up where the others are.
    if (markAge > 0) row.style.setProperty('--new-mark-delay', `-${Math.round(markAge)}ms`);
    else if (row.hasAttribute('style')) row.style.removeProperty('--new-mark-delay');
    return row;
  }

  // The process's name, with the unit or container beneath it when there is one.
  function fillProcessCell(cell, record) {
    const name = textOf(record.process_name);
    const label = supervisorLabel(record.supervisor);
    const shown = cell.firstChild;
    const labelled = cell.childNodes.length === 2 ? cell.lastChild : null;
    const same =
      shown !== null &&
      shown.nodeType === Node.TEXT_NODE &&
      shown.data === name &&
      (labelled === null ? label === '' && cell.childNodes.length === 1 : labelled.textContent === label);
    if (same) {
      if (label && cell.title !== describeSupervisor(record.supervisor))
        cell.title = describeSupervisor(record.supervisor);
      return;
    }
    cell.textContent = name;
    cell.removeAttribute('title');
    labelSupervisor(cell, record.supervisor);
  }

  // ---- what a refresh brought ----------------------------------------------

  // How long a new record's row stays marked; styles.css fades it over the same time.
  const NEW_MARK_MS = 2000;

  // The list currentIdentities counts the identities of.
  let identitiesOf = null;

  /**
   * Marks for NEW_MARK_MS the records of `ports` that the previous load did
   * not have. A row drawn during that time, such as one scrolled into view,
   * shows the mark too, as far faded as the rows that showed it from the start.
   * `changes` (as applyPortChanges gives them), when they are of the list
   * marked last, spare looking at the records that stayed.
   */
  function markNewRecords(ports, changes = null) {
    const previous = state.currentIdentities;
    const until = performance.now() + NEW_MARK_MS;
    let marked = false;
    if (previous !== null && changes !== null && changes.base === identitiesOf) {
      const arrivals = changes.added.slice();
      const departures = changes.removed.slice();
      for (const [before, after] of changes.changed) {
        if (identityOf(before) === identityOf(after)) continue;
        departures.push(before);
        arrivals.push(after);
      }
      // All are asked before any is counted: two new records alike are both new.
      for (const record of arrivals) {
        const identity = identityOf(record);
        if (!previous.has(identity)) {
          state.newMarks.set(identity, until);
          marked = true;
        }
      }
      for (const record of departures) {
        const identity = identityOf(record);
        const count = previous.get(identity) - 1;
        if (count > 0) previous.set(identity, count);
        else previous.delete(identity);
      }
      for (const record of arrivals) {
        const identity = identityOf(record);
        previous.set(identity, (previous.get(identity) ?? 0) + 1);
      }
    } else {
      // How many records have each identity: a change can take one of two alike away.
      const identities = new Map();
      for (const record of ports) {
        const identity = identityOf(record);
        identities.set(identity, (identities.get(identity) ?? 0) + 1);
        if (previous !== null && !previous.has(identity)) {
          state.newMarks.set(identity, until);
          marked = true;
        }
      }
      state.currentIdentities = identities;
    }
    identitiesOf = ports;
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

  Object.assign(window, {
    renderTable,
    renderEmptyState,
    measureTable,
    relabelRows,
    labelOwner,
    setText,
    recordOfRow: (row) => rowRecords.get(row),
    rowPlaceOf,
    focusRowPlace,
    markNewRecords,
  });
})();
