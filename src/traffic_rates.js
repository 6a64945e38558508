// The rates of each connection between loads, by its socket cookie: from
// two whole lists, or from the changes between them. Reads nothing but its
// arguments, so it also runs outside the page.
/* global CompactMap, formatRate, isCount */
(() => {
  'use strict';

  // The rate of every connection whose counts stood still; never changed, so shared.
  const STILL = Object.freeze({ sent: 0, received: 0 });

  /**
   * What one load's counts leave for the next. `samples`: cookie → the
   * record whose counts that load read (one per socket, however many
   * records hold it), at `time` in milliseconds. Of the cookies sampled,
   * those in `moving` have the rate given there; those `fresh` (every one,
   * when `allFresh`) began their count at that load and have no rate yet;
   * every other one stood still, which on a long list is nearly all of
   * them and so takes no entry. `extraHolders`: the cookies that more than
   * one record holds, each with how many beyond the first.
   */
  function noTally() {
    return {
      samples: samplesOf(0),
      moving: new Map(),
      fresh: new Set(),
      allFresh: false,
      extraHolders: new Map(),
      time: null,
    };
  }

  // A sample is filed under its record's own cookie, which the map then need not keep beside it.
  function samplesOf(expected) {
    return new CompactMap((record) => record.cookie, expected);
  }

  /** The rate `tally` has for the connection of `cookie`, {sent, received} in bytes per second, or null. */
  function rateIn(tally, cookie) {
    if (!tally.samples.has(cookie)) return null;
    const rate = tally.moving.get(cookie);
    if (rate !== undefined) return rate;
    return tally.allFresh || tally.fresh.has(cookie) ? null : STILL;
  }

  /**
   * The tally of a load of `records`, a whole list, at `time`, measured
   * against `previous` (as `noTally` or an earlier call gives it). A cookie
   * the previous load lacked, or counters that went backwards, start a new
   * count and have no rate yet; so has every connection when no time passed.
   * A rate is never negative.
   */
  function rateTally(previous, records, time) {
    const seconds = previous.time === null ? 0 : (time - previous.time) / 1000;
    const samples = samplesOf(records.length);
    const moving = new Map();
    const fresh = [];
    for (const record of records) {
      const cookie = countedCookie(record);
      // A socket several processes hold comes once per process, with the same counts.
      if (cookie === null || samples.has(cookie)) continue;
      samples.set(cookie, record);
      const before = previous.samples.get(cookie);
      const rate = rateBetween(before, record, seconds);
      if (rate === null) fresh.push(cookie);
      else if (rate !== STILL) moving.set(cookie, rate);
    }
    // The first load of a long list starts every count: a flag, not a set of them all.
    const allFresh = fresh.length > 0 && fresh.length === samples.size;
    return {
      samples,
      moving,
      fresh: allFresh ? new Set() : new Set(fresh),
      allFresh,
      extraHolders: extraHoldersOf(records, samples.size),
      time,
    };
  }

  // The rate of `record` since `before` (undefined for a socket not sampled)
  // was read, `seconds` earlier: null without a sample, without time between,
  // or for counts that went backwards (a new connection under an old cookie).
  // Most connections of a long list stand still between two loads: they
  // share one rate rather than holding one each.
  function rateBetween(before, record, seconds) {
    if (before === undefined || !(seconds > 0)) return null;
    const { bytes_sent: sent, bytes_received: received } = record;
    if (sent < before.bytes_sent || received < before.bytes_received) return null;
    if (sent === before.bytes_sent && received === before.bytes_received) return STILL;
    return { sent: (sent - before.bytes_sent) / seconds, received: (received - before.bytes_received) / seconds };
  }

  // The cookie a record's counts are sampled by, or null for a record without counts.
  function countedCookie(record) {
    const { cookie, bytes_sent: sent, bytes_received: received } = record;
    return typeof cookie === 'string' && cookie !== '' && isCount(sent) && isCount(received) ? cookie : null;
  }

  // The cookies that more than one of `records` hold, each with how many
  // beyond the first: a cookie with a sample and no entry here has one
  // holder, as nearly every cookie of a long list does, and costs no entry.
  function extraHoldersOf(records, cookies) {
    const extra = new Map();
    let counted = 0;
    for (const record of records) if (countedCookie(record) !== null) counted += 1;
    if (counted === cookies) return extra;
    const holders = new Map();
    for (const record of records) {
      const cookie = countedCookie(record);
      if (cookie !== null) holders.set(cookie, (holders.get(cookie) ?? 0) + 1);
    }
    for (const [cookie, count] of holders) if (count > 1) extra.set(cookie, count - 1);
    return extra;
  }

  /**
   * Brings `tally` (as `rateTally` or an earlier call left it) to the load
   * at `time` whose records differ from the last load's by `changes`
   * ({added, removed, changed} as applyPortChanges gives them), with the
   * rates `rateTally` would give for the whole list. Costs what changed: a
   * count that did not move has a rate of 0, whatever the time. True when
   * a rate shown may have changed.
   */
  function updateRates(tally, changes, time) {
    const { samples, moving, fresh, extraHolders } = tally;
    const seconds = (time - tally.time) / 1000;
    const arrived = new Map();
    const left = [];
    // How many records hold each cookie the changes touch, once they are made.
    const holders = new Map();
    const holderCount = (cookie) =>
      holders.get(cookie) ?? (samples.has(cookie) ? 1 + (extraHolders.get(cookie) ?? 0) : 0);
    const leave = (record) => {
      const cookie = countedCookie(record);
      if (cookie === null) return;
      holders.set(cookie, holderCount(cookie) - 1);
      left.push(cookie);
    };
    const arrive = (record) => {
      const cookie = countedCookie(record);
      if (cookie === null) return;
      holders.set(cookie, holderCount(cookie) + 1);
      if (!arrived.has(cookie)) arrived.set(cookie, record);
    };
    for (const record of changes.removed) leave(record);
    for (const [before, after] of changes.changed) {
      leave(before);
      arrive(after);
    }
    for (const record of changes.added) arrive(record);
    for (const [cookie, count] of holders) {
      if (count > 1) extraHolders.set(cookie, count - 1);
      else extraHolders.delete(cookie);
    }

    // What every cookie whose rate may change showed before: those the
    // changes touch, and those the last load left moving or without a rate.
    const shownBefore = new Map();
    const note = (cookie) => {
      if (!shownBefore.has(cookie)) shownBefore.set(cookie, rateIn(tally, cookie));
    };
    for (const cookie of arrived.keys()) note(cookie);
    for (const cookie of left) note(cookie);
    for (const cookie of moving.keys()) note(cookie);
    for (const cookie of fresh) note(cookie);
    // After a first load, every count that did not arrive again stood still since.
    let moved = tally.allFresh && seconds > 0 && anyStayed(samples, arrived, holderCount);

    if (seconds > 0) {
      moving.clear();
      fresh.clear();
      tally.allFresh = false;
    } else {
      // No time passed: a rate moving before has none now.
      for (const cookie of moving.keys()) fresh.add(cookie);
      moving.clear();
    }
    for (const [cookie, record] of arrived) {
      // Only a cookie the last load held has a sample: the others are deleted below.
      const before = samples.get(cookie);
      samples.set(cookie, record);
      const rate = rateBetween(before, record, seconds);
      // A rate comes only with time passed, when fresh was emptied above.
      if (rate === null) {
        if (!tally.allFresh) fresh.add(cookie);
      } else if (rate !== STILL) {
        moving.set(cookie, rate);
      }
    }
    for (const cookie of left) {
      if (holderCount(cookie) !== 0) continue;
      samples.delete(cookie);
      fresh.delete(cookie);
      moving.delete(cookie);
    }
    tally.time = time;
    for (const [cookie, before] of shownBefore) {
      if (!sameShown(before, rateIn(tally, cookie))) moved = true;
    }
    return moved;
  }

  // Whether a cookie sampled before is held still and did not arrive in the
  // changes: its rate then goes from none to a still 0.
  function anyStayed(samples, arrived, holderCount) {
    for (const cookie of samples.keys()) if (!arrived.has(cookie) && holderCount(cookie) > 0) return true;
    return false;
  }

  /** Whether two rates (or nulls) show alike: a row whose rates show alike needs no redraw. */
  function sameShown(a, b) {
    if (a === b) return true;
    return a !== null && b !== null && rateKey(a) === rateKey(b);
  }

  /** The rate as a row shows it: two rates that show alike need no redraw. */
  function rateKey(rate) {
    return `${formatRate(rate.sent)}\u0000${formatRate(rate.received)}`;
  }

  Object.assign(window, { noTally, rateIn, rateTally, updateRates, sameShown, rateKey });
})();
