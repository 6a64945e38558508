// The rates of each connection between loads, by its socket cookie: from
// two whole lists, or from the changes between them. Reads nothing but its
// arguments, so it also runs outside the page.
/* global formatRate, isCount */
(() => {
  'use strict';

  // The rate of every connection whose counts stood still; never changed, so shared.
  const STILL = Object.freeze({ sent: 0, received: 0 });

  /**
   * The rates of this load's `records` against the previous load's `samples`
   * (cookie → {sent, received, time}), at `time` in milliseconds. Returns
   * this load's samples, for the next one, and the rates (cookie → {sent,
   * received}, bytes per second) of the connections both loads counted. A
   * cookie the previous load lacked, or counters that went backwards, start
   * a new count and have no rate yet; a rate is never negative.
   */
  function measureRates(samples, records, time) {
    const nextSamples = new Map();
    const rates = new Map();
    for (const record of records) {
      const { cookie, bytes_sent: sent, bytes_received: received } = record;
      if (typeof cookie !== 'string' || cookie === '' || !isCount(sent) || !isCount(received)) continue;
      // A socket several processes hold comes once per process, with the same counters.
      if (nextSamples.has(cookie)) continue;
      nextSamples.set(cookie, { sent, received, time });
      const before = samples.get(cookie);
      if (!before) continue;
      const seconds = (time - before.time) / 1000;
      if (!(seconds > 0) || sent < before.sent || received < before.received) continue;
      rates.set(cookie, rateBetween(before, sent, received, seconds));
    }
    return { samples: nextSamples, rates };
  }

  // Most connections of a long list stand still between two loads: they
  // share one rate rather than holding one each.
  function rateBetween(before, sent, received, seconds) {
    if (sent === before.sent && received === before.received) return STILL;
    return { sent: (sent - before.sent) / seconds, received: (received - before.received) / seconds };
  }

  // The cookie a record's counts are sampled by, or null for a record without counts.
  function countedCookie(record) {
    const { cookie, bytes_sent: sent, bytes_received: received } = record;
    return typeof cookie === 'string' && cookie !== '' && isCount(sent) && isCount(received) ? cookie : null;
  }

  function isStill(rate) {
    return rate !== undefined && rate.sent === 0 && rate.received === 0;
  }

  /**
   * What measuring one load's rates leaves for the next: `measureRates`'s
   * samples and rates, the time of that load, the cookies that more than one
   * of its records hold (`extraHolders`), and the cookies whose rate is not
   * yet a still 0 (a new count, or one that moved), which the next load must
   * look at even when their records did not change.
   */
  function rateTally(previous, records, time) {
    // A sample the changes left alone is as of the last load as much as one they brought.
    let samplesThen = previous.samples;
    if (previous.followed) {
      samplesThen = new Map();
      for (const [cookie, sample] of previous.samples) {
        samplesThen.set(cookie, sample.time === previous.time ? sample : { ...sample, time: previous.time });
      }
    }
    const { samples, rates } = measureRates(samplesThen, records, time);
    const unsettled = new Set();
    for (const cookie of samples.keys()) if (!isStill(rates.get(cookie))) unsettled.add(cookie);
    return { samples, rates, extraHolders: extraHoldersOf(records, samples.size), unsettled, time, followed: false };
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
   * rates `measureRates` would give for the whole list. Costs what changed:
   * a count that did not move has a rate of 0, whatever the time. True when
   * a rate shown may have changed.
   */
  function updateRates(tally, changes, time) {
    const { samples, rates, extraHolders, unsettled } = tally;
    const seconds = (time - tally.time) / 1000;
    const waiting = [...unsettled];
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

    let moved = false;
    const settle = (cookie, rate) => {
      const before = rates.get(cookie);
      if (rate === null) rates.delete(cookie);
      else rates.set(cookie, rate);
      if ((before === undefined) !== (rate === null) || (rate !== null && rateKey(before) !== rateKey(rate))) {
        moved = true;
      }
      if (rate !== null && isStill(rate)) unsettled.delete(cookie);
      else unsettled.add(cookie);
    };
    for (const [cookie, record] of arrived) {
      const { bytes_sent: sent, bytes_received: received } = record;
      // Only a cookie the last load held has a sample: the others are deleted below.
      const before = samples.get(cookie);
      samples.set(cookie, { sent, received, time });
      const counted = before !== undefined && seconds > 0 && sent >= before.sent && received >= before.received;
      settle(cookie, counted ? rateBetween(before, sent, received, seconds) : null);
    }
    for (const cookie of left) {
      if (holders.get(cookie) !== 0) continue;
      samples.delete(cookie);
      unsettled.delete(cookie);
      if (rates.delete(cookie)) moved = true;
    }
    for (const cookie of waiting) {
      if (arrived.has(cookie) || holderCount(cookie) === 0) continue;
      settle(cookie, seconds > 0 ? STILL : null);
    }
    tally.time = time;
    tally.followed = true;
    return moved;
  }

  /** The rate as a row shows it: two rates that show alike need no redraw. */
  function rateKey(rate) {
    return `${formatRate(rate.sent)}\u0000${formatRate(rate.received)}`;
  }

  Object.assign(window, { measureRates, rateTally, updateRates, rateKey });
})();
