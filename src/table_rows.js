// One row of the port table: the row template, a row filled with a listed
// record or with another user's socket, and a drawn row brought up to date
// with its record's counts or the page's language. Touches only the row it
// is given.
/* global addCloseConnectionButton, addressText, currentLanguage, describeNamespace, describeSupervisor, fillTrafficCells,
   isInOtherNamespace, isOutOfSight, isUnlisted, labelCloseConnectionButton, localAddressText, namespaceLabel,
   newMarkAge, supervisorLabel, t, textOf, updateTrafficCells */
(() => {
  'use strict';

  const rowTemplate = createRowTemplate();
  // The Sent cell's place in a row; Received follows it.
  const sentIndex = Array.from(rowTemplate.cells).findIndex((cell) => cell.classList.contains('traffic'));

  // The Kill button's text, made once per language rather than once per row.
  let kill = { language: null, label: '' };

  function killLabel() {
    if (kill.language !== currentLanguage) kill = { language: currentLanguage, label: `🗑️ ${t('kill')}` };
    return kill.label;
  }

  /** Refills a drawn row's Sent and Received cells where what they show of `record` has changed. */
  function updateRowTraffic(row, record) {
    updateTrafficCells(row.cells[sentIndex], row.cells[sentIndex + 1], record);
  }

  /**
   * Relabels a drawn row of `record` in the current language: its Kill
   * button, traffic tooltips, owner, or namespace and supervisor.
   */
  function relabelRow(row, record) {
    if (isUnlisted(record)) labelOwner(row.cells[2], record);
    else {
      setText(row.lastChild.firstChild, killLabel());
      const close = row.lastChild.querySelector('.close-connection-btn');
      if (close) labelCloseConnectionButton(close);
      fillProcessCell(row.cells[2], record);
    }
    fillTrafficCells(row.cells[sentIndex], row.cells[sentIndex + 1], record);
  }

  function ownerTitleKey(record) {
    if (isOutOfSight(record)) return 'unlisted_row_title_out_of_sight';
    if (isInOtherNamespace(record)) return 'unlisted_row_title_other_namespace';
    return 'unlisted_row_title';
  }

  function labelOwner(cell, record) {
    const owner = textOf(record.owner);
    setText(cell, t('unlisted_owner', { owner }));
    setTitle(cell, t(ownerTitleKey(record), { owner }));
  }

  function setTitle(element, title) {
    if (title === '') element.removeAttribute('title');
    else if (element.title !== title) element.title = title;
  }

  // A cell's one text node is given its new text rather than replaced by a
  // new one: a redraw of a sort changes the text of every drawn row. An
  // empty text still goes by textContent, which leaves no node behind.
  function setText(element, text) {
    const node = element.firstChild;
    if (text !== '' && node !== null && node === element.lastChild && node.nodeType === Node.TEXT_NODE) {
      if (node.data !== text) node.data = text;
    } else if (element.textContent !== text) {
      element.textContent = text;
    }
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
    setText(actionsCell.firstChild, killLabel());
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

  // What the small line beneath a process name shows, by its element.
  const shownLabels = new WeakMap();

  /**
   * The process's name, with the network namespace of its socket and the
   * unit or container that runs it on one line beneath, in small type, when
   * it has them: a third line would not fit the row. Each one's tooltip
   * says what it is.
   */
  function fillProcessCell(cell, record) {
    const name = textOf(record.process_name);
    const namespace = namespaceLabel(record);
    const supervisor = supervisorLabel(record.supervisor);
    const labels = namespace || supervisor ? `${namespace}\u0000${supervisor}` : null;
    const shown = cell.firstChild;
    const line = cell.childNodes.length === 2 ? cell.lastChild : null;
    const same =
      shown !== null &&
      shown.nodeType === Node.TEXT_NODE &&
      shown.data === name &&
      (line === null ? labels === null && cell.childNodes.length === 1 : shownLabels.get(line) === labels);
    if (!same) {
      cell.textContent = name;
      if (labels !== null) cell.appendChild(labelLine(namespace, supervisor, labels));
    }
    setTitle(cell, supervisor ? describeSupervisor(record.supervisor) : '');
    if (namespace) setTitle(cell.lastChild.firstChild, t('namespace_title', { namespace: describeNamespace(record) }));
  }

  function labelLine(namespace, supervisor, labels) {
    const line = document.createElement('span');
    line.className = 'process-labels';
    for (const [className, text] of [
      ['namespace-label', namespace],
      ['supervisor-label', supervisor],
    ]) {
      if (!text) continue;
      const span = line.appendChild(document.createElement('span'));
      span.className = className;
      span.textContent = text;
    }
    shownLabels.set(line, labels);
    return line;
  }

  Object.assign(window, { createRow, fillRow, updateRowTraffic, relabelRow, setText });
})();
