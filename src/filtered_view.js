// The table's list kept between loads and keystrokes: the listed records in
// each sort order of late, and the records each search of late let through.
// A keystroke that narrows the search filters only what the last one let
// through, an order already made is not made again, and a refresh that
// changed a few records moves those few instead of filtering and sorting
// them all. Gives exactly what filterAndSort gives for the same records and
// criteria. Reads nothing but its arguments, so it also runs outside the page.
/* global portRangeOf, recordFilter, RECORDS_PER_STEP, runToEnd, sortingSteps, sortKeyReader */
(() => {
  'use strict';

  // Enough for switching between a few columns, and for typing a word and
  // deleting it again, without holding a list's worth of arrays.
  const KEPT_ORDERS = 4;
  const KEPT_SELECTIONS = 12;
  // The filter pauses as often as the sort does.
  const STEP = RECORDS_PER_STEP;

  class FilteredView {
    constructor() {
      this.ports = null; // the list the kept arrays are of
      this.extra = null; // the records listed after it (other users' sockets), or null
      this.orders = new Map(); // order key → every listed record, sorted
      this.selections = new Map(); // selection key → { orderKey, protocol, state, search, records }
      this.lastOrderKey = null;
      this.lastSelectionKey = null;
      // A number for each listed record that grows along the list: how equal
      // keys are ordered. Kept across refreshes so that one costs what changed.
      this.places = new RecordNumbers();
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
      const plan = this.prepare(ports, extra, criteria, changes);
      return plan.records ?? runToEnd(plan.steps);
    }

    /**
     * What `select` does, in steps that the caller may spread over several
     * tasks: either the `records` at once, or `steps`, a generator that
     * pauses every STEP records of a long sort or filter and at its end
     * keeps the answer and returns it. A generator is only to be run on
     * until the next call.
     */
    prepare(ports, extra, criteria, changes = null) {
      if (ports !== this.ports || extra !== this.extra) this.follow(ports, extra, changes);
      const orderKey = `${criteria.sortColumn}\u0000${criteria.sortDirection === 'desc' ? 'desc' : 'asc'}`;
      const search = criteria.search.toLowerCase();
      const selectionKey = [orderKey, criteria.protocol, criteria.state, search].join('\u0000');
      this.lastOrderKey = orderKey;
      this.lastSelectionKey = selectionKey;
      const kept = this.selections.get(selectionKey);
      if (kept) {
        remember(this.selections, selectionKey, kept, KEPT_SELECTIONS);
        return { records: kept.records };
      }
      return { steps: this.steps(orderKey, selectionKey, criteria, search) };
    }

    *steps(orderKey, selectionKey, criteria, search) {
      let order = this.orders.get(orderKey);
      if (!order) order = yield* sortingSteps(this.listed(), criteria.sortColumn, criteria.sortDirection);
      remember(this.orders, orderKey, order, KEPT_ORDERS);
      let records = order;
      if (search || criteria.protocol || criteria.state) {
        // Every record that passes a longer search passed the shorter one in
        // it; not so for a port range, which finds ports whose text holds
        // none of its own ("8500" for "8000-9000" after "80").
        let narrowest = order;
        let narrowestSearch = '';
        const narrows = portRangeOf(search) === null;
        for (const selection of narrows ? this.selections.values() : []) {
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
        // A search that lets every record through keeps no list of its own:
        // the first letters of a word typed often let a long list through.
        // So the list is only begun at the first record left out.
        const passes = recordFilter(criteria);
        let passing = null;
        for (let index = 0; index < narrowest.length; index++) {
          if (passes(narrowest[index])) {
            if (passing !== null) passing.push(narrowest[index]);
          } else if (passing === null) {
            passing = narrowest.slice(0, index);
          }
          if ((index + 1) % STEP === 0) yield;
        }
        records = passing ?? narrowest;
      }
      const selection = { orderKey, protocol: criteria.protocol, state: criteria.state, search, records };
      remember(this.selections, selectionKey, selection, KEPT_SELECTIONS);
      return records;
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
      if (!incremental) {
        this.places.number(this.listed());
        return;
      }
      this.followPlaces(changes);
      if (!order) return;

      const [column, direction] = this.lastOrderKey.split('\u0000');
      const gone = new Set(changes.removed);
      const arrivals = changes.added.slice();
      for (const [before, after] of changes.changed) {
        gone.add(before);
        arrivals.push(after);
      }
      const compare = listOrder(this.places, column, direction);
      arrivals.sort(compare);
      const nextOrder = merged(order, gone, arrivals, compare);
      this.orders.set(this.lastOrderKey, nextOrder);
      if (!selection) return;
      // A selection that shares the order's list goes on sharing it while every arrival passes.
      const passing = arrivals.filter(recordFilter(selection));
      const nextRecords =
        selection.records === previousOrder && passing.length === arrivals.length
          ? nextOrder
          : merged(selection.records, gone, passing, compare);
      this.selections.set(this.lastSelectionKey, { ...selection, records: nextRecords });
    }

    /**
     * Gives the records a refresh brought their numbers in `places`: a changed
     * one that of the record it replaces, each run of added ones numbers
     * evenly between its neighbours'. Numbers grown too close to part start
     * over from the places in the list.
     */
    followPlaces(changes) {
      const places = this.places;
      for (const [before, after] of changes.changed) {
        places.set(after, places.get(before));
      }
      const { added, addedAt } = changes;
      const ports = this.ports;
      let start = 0;
      while (start < added.length) {
        let end = start + 1;
        while (end < added.length && addedAt[end] === addedAt[end - 1] + 1) end++;
        const count = end - start;
        // The neighbours stayed, or changed: a run takes in every added record beside it.
        const before = addedAt[start] > 0 ? places.get(ports[addedAt[start] - 1]) : undefined;
        const afterRecord = addedAt[end - 1] + 1 < ports.length ? ports[addedAt[end - 1] + 1] : this.extra?.[0];
        const after = afterRecord === undefined ? undefined : places.get(afterRecord);
        const low = before ?? (after ?? 0) - count - 1;
        const high = after ?? low + count + 1;
        const step = (high - low) / (count + 1);
        let last = low;
        for (let index = start; index < end; index++) {
          const place = low + step * (index - start + 1);
          if (!(place > last)) {
            places.number(this.listed());
            return;
          }
          places.set(added[index], place);
          last = place;
        }
        if (!(last < high)) {
          places.number(this.listed());
          return;
        }
        start = end;
      }
    }
  }

  /**
   * A number for each of a list's records, kept on the record itself under
   * a symbol of its own that is not enumerable, so that it is never listed,
   * copied by a spread, compared or sent: a map of a long list's records
   * costs the memory of a second list. A record that left the list keeps
   * its last number, which nothing asks for again.
   */
  class RecordNumbers {
    constructor() {
      this.key = Symbol('place in the list');
    }

    get(record) {
      return record[this.key];
    }

    set(record, value) {
      if (Object.hasOwn(record, this.key)) record[this.key] = value;
      else Object.defineProperty(record, this.key, { value, writable: true });
    }

    /** Numbers `records` along the list, from 0. */
    number(records) {
      for (let index = 0; index < records.length; index++) this.set(records[index], index);
    }
  }

  // Kept as the most recent entry; the least recent goes beyond `limit`.
  function remember(map, key, value, limit) {
    map.delete(key);
    map.set(key, value);
    if (map.size > limit) map.delete(map.keys().next().value);
  }

  /**
   * How two listed records compare in the table's order: by the sort key,
   * then by their `places`, which is how a stable sort of the list leaves
   * equal keys.
   */
  function listOrder(places, column, direction) {
    const sign = direction === 'desc' ? -1 : 1;
    const keyOf = sortKeyReader(column);
    return (a, b) => {
      const keyA = keyOf(a);
      const keyB = keyOf(b);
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

  Object.assign(window, { FilteredView });
})();
