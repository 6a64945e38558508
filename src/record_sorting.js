// The table's sort without a comparison callback: each key turned into its
// rank, the records counted into place by rank. Kept apart from the view that
// keeps its answers, because it is the part that pauses: a long sort runs in
// steps that the caller may spread over several tasks. Reads nothing but its
// arguments, so it also runs outside the page.
/* global prepareSearch, sortKeyReader */
(() => {
  'use strict';

  // Records a long sort or filter goes through between two pauses.
  const STEP = 10000;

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

  Object.assign(window, { RECORDS_PER_STEP: STEP, sortedRecords, runToEnd, sortingSteps });
})();
