// The rows a load brought new: the records of a list that the previous load
// did not have, marked for a moment, and how far each mark has faded.
/* global IdentityCounts, identityOf, isUnlisted, pageElements, pageState, recordOfRow */
(() => {
  'use strict';

  const state = pageState;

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
    const mark = (record) => {
      state.newMarks.set(identityOf(record), until);
      marked = true;
    };
    if (previous !== null && changes !== null && changes.base === identitiesOf) {
      const arrivals = changes.added.slice();
      const departures = changes.removed.slice();
      for (const [before, after] of changes.changed) {
        if (identityOf(before) === identityOf(after)) continue;
        departures.push(before);
        arrivals.push(after);
      }
      // All are asked before any is counted: two new records alike are both new.
      for (const record of arrivals) if (!previous.has(record)) mark(record);
      for (const record of departures) previous.remove(record);
      for (const record of arrivals) previous.add(record);
    } else {
      if (previous !== null) for (const record of ports) if (!previous.has(record)) mark(record);
      // How many records have each identity: a change can take one of two alike away.
      state.currentIdentities = new IdentityCounts(ports);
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
    for (const row of pageElements.portTableBody.rows) {
      if (row.classList.contains('row-new') && !state.newMarks.has(identityOf(recordOfRow(row)))) {
        row.classList.remove('row-new');
      }
    }
  }

  Object.assign(window, { markNewRecords, newMarkAge });
})();
