// The table's list kept between loads and keystrokes: the listed records in
// each sort order of late, and the records each search of late let through.
// A keystroke that narrows the search filters only what the last one let
// through, an order already made is not made again, and a refresh that
// changed a few records moves those few instead of filtering and sorting
// them all. Gives exactly what filterAndSort gives for the same records and
// criteria. Reads nothing but its arguments, so it also runs outside the page.
/* global recordFilter, sortKeyOf */
(() => {
  'use strict';

  // Enough for switching between a few columns, and for typing a word and
  // deleting it again, without holding a list's worth of arrays.
  const KEPT_ORDERS = 4;
  const KEPT_SELECTIONS = 12;

  class FilteredView {
    constructor() {
      this.ports = null; // the list the kept arrays are of
      this.extra = null; // the records listed after it (other users' sockets), or null
      this.orders = new Map(); // order key → every listed record, sorted
      this.selections = new Map(); // selection key → { orderKey, protocol, state, search, records }
      this.lastOrderKey = null;
      this.lastSelectionKey = null;
    }

    /**
     * The records of `ports` followed by those of `extra` (or none, for
     * null) that pass `criteria`, sorted: filterAndSort's answer, from what
     * the view kept where it can. `changes` ({base, added, removed, changed}
     * as applyPortChanges gives them) tells how `ports` differs from the
     * list of the last call; without it, or when `base` is not that list, a
     * new list is filtered and sorted whole. The array returned is shared
     * with the view: it is never to be changed.
     */
    select(ports, extra, criteria, changes = null) {
      if (ports !== this.ports || extra !== this.extra) this.follow(ports, extra, changes);
      const orderKey = `${criteria.sortColumn}\u0000${criteria.sortDirection === 'desc' ? 'desc' : 'asc'}`;
      const search = criteria.search.toLowerCase();
      const selectionKey = [orderKey, criteria.protocol, criteria.state, search].join('\u0000');
      this.lastOrderKey = orderKey;
      this.lastSelectionKey = selectionKey;
      const kept = this.selections.get(selectionKey);
      if (kept) {
        remember(this.selections, selectionKey, kept, KEPT_SELECTIONS);
        return kept.records;
      }
      const order = this.orderFor(orderKey, criteria);
      let records;
      if (!search && !criteria.protocol && !criteria.state) {
        records = order;
      } else {
        // Every record that passes a longer search passed the shorter one in it.
        let narrowest = order;
        let narrowestSearch = '';
        for (const selection of this.selections.values()) {
          if (
            selection.orderKey === orderKey &&
            selection.protocol === criteria.protocol &&
            selection.state === criteria.state &&
            selection.search.length >= narrowestSearch.length &&
            search.includes(selection.search)
          ) {
            narrowest = selection.records;
            narrowestSearch = selection.search;
          }
        }
        records = narrowest.filter(recordFilter(criteria));
      }
      remember(
        this.selections,
        selectionKey,
        { orderKey, protocol: criteria.protocol, state: criteria.state, search, records },
        KEPT_SELECTIONS,
      );
      return records;
    }

    /** Every listed record in the order `orderKey` names, kept or made. */
    orderFor(orderKey, criteria) {
      let order = this.orders.get(orderKey);
      if (!order) order = sortedRecords(this.listed(), criteria.sortColumn, criteria.sortDirection);
      remember(this.orders, orderKey, order, KEPT_ORDERS);
      return order;
    }

    listed() {
      return this.extra === null ? this.ports : this.ports.concat(this.extra);
    }

    // A new list: the last order and selection follow its changes, the
    // others are of a list no longer shown and go.
    follow(ports, extra, changes) {
      const order = this.orders.get(this.lastOrderKey);
      const selection = this.selections.get(this.lastSelectionKey);
      const incremental = changes !== null && changes.base === this.ports && extra === this.extra && !changes.reordered;
      const previousOrder = order;
      this.ports = ports;
      this.extra = extra;
      this.orders.clear();
      this.selections.clear();
      if (!incremental || !order) return;

      const [column, direction] = this.lastOrderKey.split('\u0000');
      const gone = new Set(changes.removed);
      const arrivals = changes.added.slice();
      for (const [before, after] of changes.changed) {
        gone.add(before);
        arrivals.push(after);
      }
      const compare = listOrder(this.listed(), column, direction, arrivals.length > 0);
      arrivals.sort(compare);
      const nextOrder = merged(order, gone, arrivals, compare);
      this.orders.set(this.lastOrderKey, nextOrder);
      if (!selection) return;
      const nextRecords =
        selection.records === previousOrder
          ? nextOrder
          : merged(selection.records, gone, arrivals.filter(recordFilter(selection)), compare);
      this.selections.set(this.lastSelectionKey, { ...selection, records: nextRecords });
    }
  }

  // Kept as the most recent entry; the least recent goes beyond `limit`.
  function remember(map, key, value, limit) {
    map.delete(key);
    map.set(key, value);
    if (map.size > limit) map.delete(map.keys().next().value);
  }

  /**
   * How two records of `records` compare in the table's order: by the sort
   * key, then by their places in `records`, which is how a stable sort of
   * that list leaves equal keys.
   */
  function listOrder(records, column, direction, needed) {
    const sign = direction === 'desc' ? -1 : 1;
    // Only arrivals are ever compared; a refresh that only closed sockets has none.
    const places = needed ? new Map(records.map((record, index) => [record, index])) : new Map();
    return (a, b) => {
      const keyA = sortKeyOf(a, column);
      const keyB = sortKeyOf(b, column);
      if (keyA < keyB) return -sign;
      if (keyA > keyB) return sign;
      return places.get(a) - places.get(b);
    };
  }

  /** `sorted` without the records of `gone`, and with `arrivals` (sorted by `compare`) each in its place. */
  function merged(sorted, gone, arrivals, compare) {
    const kept = gone.size === 0 ? sorted : sorted.filter((record) => !gone.has(record));
    if (arrivals.length === 0) return kept;
    const result = new Array(kept.length + arrivals.length);
    let from = 0;
    let to = 0;
    for (const arrival of arrivals) {
      // The first kept record that comes after the arrival.
      let low = from;
      let high = kept.length;
      while (low < high) {
        const middle = (low + high) >>> 1;
        if (compare(kept[middle], arrival) < 0) low = middle + 1;
        else high = middle;
      }
      while (from < low) result[to++] = kept[from++];
      result[to++] = arrival;
    }
    while (from < kept.length) result[to++] = kept[from++];
    return result;
  }

  /**
   * `records` sorted as filterAndSort sorts them. Each key is turned into
   * its rank among the keys, and rank and place packed into one number, so
   * that the engine's own sort of plain numbers does the work: far faster on
   * a long list than a sort that calls back for each comparison.
   */
  function sortedRecords(records, column, direction) {
    const count = records.length;
    const keys = new Array(count);
    for (let index = 0; index < count; index++) keys[index] = sortKeyOf(records[index], column);
    const ranks = rankOf(keys, direction === 'desc');
    const packed = new Float64Array(count);
    for (let index = 0; index < count; index++) packed[index] = ranks(keys[index]) * count + index;
    packed.sort();
    const sorted = new Array(count);
    for (let index = 0; index < count; index++) sorted[index] = records[packed[index] % count];
    return sorted;
  }

  // A function from each key to its rank: a whole number, smaller for a key
  // that comes first, equal for equal keys, below the list's length times
  // the list's length so that rank and place fit one number exactly.
  function rankOf(keys, descending) {
    // Small whole numbers (ports and pids; a missing one is -Infinity) are their own ranks.
    let low = Infinity;
    let high = -Infinity;
    let whole = true;
    for (const key of keys) {
      if (key === -Infinity) continue;
      if (!Number.isSafeInteger(key)) {
        whole = false;
        break;
      }
      if (key < low) low = key;
      if (key > high) high = key;
    }
    if (whole) {
      if (low > high) low = high = 0;
      const span = high - low + 2;
      if (span * keys.length < Number.MAX_SAFE_INTEGER) {
        if (descending) return (key) => (key === -Infinity ? span - 1 : high - key);
        return (key) => (key === -Infinity ? 0 : key - low + 1);
      }
    }
    const distinct = [...new Set(keys)];
    distinct.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const rankByKey = new Map();
    const last = distinct.length - 1;
    distinct.forEach((key, rank) => rankByKey.set(key, descending ? last - rank : rank));
    return (key) => rankByKey.get(key);
  }

  Object.assign(window, { FilteredView, sortedRecords });
})();
