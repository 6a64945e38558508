// The table's list kept between loads and keystrokes: the listed records in
// each sort order of late, and the records each search of late let through.
// A keystroke that narrows the search filters only what the last one let
// through, an order already made is not made again, and a refresh that
// changed a few records moves those few instead of filtering and sorting
// them all. Gives exactly what filterAndSort gives for the same records and
// criteria. Reads nothing but its arguments, so it also runs outside the page.
/* global portRangeOf, prepareSearch, recordFilter, sortKeyReader */
(() => {
  'use strict';

  // Enough for switching between a few columns, and for typing a word and
  // deleting it again, without holding a list's worth of arrays.
  const KEPT_ORDERS = 4;
  const KEPT_SELECTIONS = 12;
  // Records a long sort or filter goes through between two pauses.
  const STEP = 10000;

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

  /**
   * `records` sorted as filterAndSort sorts them, without a comparison
   * callback, which on a long list costs far more than the work itself:
   * each key is turned into its rank among the keys, and the records are
   * counted into place by rank (a stable counting sort), or, where ranks
   * are too many for that (pids spread wide), rank and place are packed
   * into one number for the engine's own sort of numbers.
   */
  function sortedRecords(records, column, direction) {
    return runToEnd(sortingSteps(records, column, direction));
  }

  /** What a generator of steps returns, its pauses run through at once. */
  function runToEnd(steps) {
    for (;;) {
      const step = steps.next();
      if (step.done) return step.value;
    }
  }

  function* sortingSteps(records, column, direction) {
    const count = records.length;
    const keys = new Array(count);
    const keyOf = sortKeyReader(column);
    for (let index = 0; index < count; index++) {
      keys[index] = keyOf(records[index]);
      // The search's texts are made here too, in the steps of a new list's
      // first sort: a sort by a column of numbers reads none of them.
      prepareSearch(records[index]);
      if ((index + 1) % STEP === 0) yield;
    }
    const { rank, size } = ranking(keys, direction === 'desc');
    if (count > STEP) yield;
    const sorted = new Array(count);
    if (size <= 4 * count + 1024) {
      const ranks = new Uint32Array(count);
      const starts = new Uint32Array(size + 1);
      for (let index = 0; index < count; index++) {
        const value = rank(keys[index]);
        ranks[index] = value;
        starts[value + 1] += 1;
        if ((index + 1) % STEP === 0) yield;
      }
      for (let value = 0; value < size; value++) starts[value + 1] += starts[value];
      // In steps too: the step that ends the sort is followed by the table's redraw in the same task.
      for (let index = 0; index < count; index++) {
        sorted[starts[ranks[index]]++] = records[index];
        if ((index + 1) % STEP === 0) yield;
      }
      return sorted;
    }
    const packed = new Float64Array(count);
    for (let index = 0; index < count; index++) packed[index] = rank(keys[index]) * count + index;
    packed.sort();
    if (count > STEP) yield;
    for (let index = 0; index < count; index++) sorted[index] = records[packed[index] % count];
    return sorted;
  }

  // The rank of each key: a whole number from 0 below `size`, smaller for a
  // key that comes first, equal for equal keys; `size` times the number of
  // keys stays exact in a double.
  function ranking(keys, descending) {
    // Whole numbers (ports and pids; a missing one is -Infinity) rank by their value.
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
      const size = high - low + 2;
      if (size * keys.length < Number.MAX_SAFE_INTEGER) {
        if (descending) return { size, rank: (key) => (key === -Infinity ? size - 1 : high - key) };
        return { size, rank: (key) => (key === -Infinity ? 0 : key - low + 1) };
      }
    }
    const distinct = [...new Set(keys)];
    distinct.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const rankByKey = new Map();
    const last = distinct.length - 1;
    distinct.forEach((key, rank) => rankByKey.set(key, descending ? last - rank : rank));
    return { size: distinct.length, rank: (key) => rankByKey.get(key) };
  }

  Object.assign(window, { FilteredView, sortedRecords });
})();
