// What each connection moves, without a browser: byte counts in units, the
// rate per second between two loads, and the Sent and Received sort where
// UDP sockets have no count.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';
import { port } from '../support/records.mjs';

const page = loadPageScripts(
  'compact_map.js',
  'texts.js',
  'port_holders.js',
  'records.js',
  'traffic.js',
  'traffic_rates.js',
);

const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;

describe('formatBytes', () => {
  const cases = [
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    // One decimal up to 9.9, whole figures from 10: never more than four digits.
    [9.94 * KiB, '9.9 KiB'],
    [9.96 * KiB, '10 KiB'],
    [1023 * KiB, '1023 KiB'],
    // Rounds up into the next unit rather than showing "1024 KiB".
    [1023.6 * KiB, '1.0 MiB'],
    [MiB, '1.0 MiB'],
    [1_572_864, '1.5 MiB'],
    [5 * GiB, '5.0 GiB'],
    [987_654_321_000, '920 GiB'],
    [3 * 1024 * GiB, '3.0 TiB'],
    [2 ** 70, '1024 EiB'],
  ];
  for (const [bytes, text] of cases) {
    it(`${bytes} bytes read ${text}`, () => assert.equal(page.formatBytes(bytes), text));
  }

  it('shows "—" for anything but a count: null, a missing field, text, a negative or endless number', () => {
    for (const value of [null, undefined, '1024', -1, Number.NaN, Number.POSITIVE_INFINITY]) {
      assert.equal(page.formatBytes(value), '—', String(value));
    }
  });
});

describe('formatRate', () => {
  const cases = [
    [0, '0 B/s'],
    [0.2, '0.2 B/s'],
    [12, '12 B/s'],
    [1023.7, '1.0 KiB/s'],
    [12.3 * KiB, '12 KiB/s'],
    [2.25 * MiB, '2.3 MiB/s'],
  ];
  for (const [rate, text] of cases) {
    it(`${rate} bytes a second read ${text}`, () => assert.equal(page.formatRate(rate), text));
  }

  it('shows "—" where there is no rate', () => {
    assert.equal(page.formatRate(null), '—');
    assert.equal(page.formatRate(-5), '—');
  });
});

describe('groupDigits', () => {
  it('groups by thousands whatever the machine locale', () => {
    assert.equal(page.groupDigits(1_572_864), '1,572,864');
    assert.equal(page.groupDigits(999), '999');
  });
});

// The rates a tally has, cookie → {sent, received}, for every connection it has one for.
const ratesOf = (tally) =>
  Object.fromEntries(
    [...tally.samples.keys()].flatMap((cookie) => {
      const rate = page.rateIn(tally, cookie);
      return rate === null ? [] : [[cookie, rate]];
    }),
  );

describe('rateTally', () => {
  const connection = (cookie, sent, received, fields = {}) =>
    port({ cookie, bytes_sent: sent, bytes_received: received, ...fields });

  it('gives bytes per second since the previous load, for each connection by its cookie', () => {
    const first = page.rateTally(page.noTally(), [connection('7', 1000, 500), connection('8', 0, 0)], 10_000);
    assert.deepEqual(ratesOf(first), {}, 'the first load has nothing to compare with');
    const second = page.rateTally(first, [connection('8', 4096, 0), connection('7', 6000, 500)], 12_000);
    assert.deepEqual(ratesOf(second), {
      7: { sent: 2500, received: 0 },
      8: { sent: 2048, received: 0 },
    });
  });

  it('starts a new count for a new cookie, for counters that went backwards, and never gives a negative rate', () => {
    const first = page.rateTally(page.noTally(), [connection('1', 5000, 5000), connection('2', 5000, 5000)], 0);
    const second = page.rateTally(
      first,
      // 1 is a new connection's cookie now reading less; 3 was not there before.
      [connection('1', 100, 6000), connection('2', 5000, 4000), connection('3', 9000, 9000)],
      1000,
    );
    assert.deepEqual(ratesOf(second), {});
    // Each starts its count from this load.
    const third = page.rateTally(
      second,
      [connection('1', 300, 6000), connection('2', 5000, 4500), connection('3', 9000, 9000)],
      2000,
    );
    assert.deepEqual(ratesOf(third), {
      1: { sent: 200, received: 0 },
      2: { sent: 0, received: 500 },
      3: { sent: 0, received: 0 },
    });
  });

  it('counts nothing without a cookie or without both counts, and nothing when no time passed', () => {
    const records = [
      connection(null, 10, 10),
      connection('', 10, 10),
      connection('4', null, null, { protocol: 'UDP' }),
      connection('5', 10, null),
      port({ cookie: '6' }),
    ];
    const first = page.rateTally(page.noTally(), records, 0);
    assert.equal(first.samples.size, 0);
    const still = page.rateTally(
      page.rateTally(page.noTally(), [connection('9', 1, 1)], 500),
      [connection('9', 2, 2)],
      500,
    );
    assert.deepEqual(ratesOf(still), {});
  });

  it('takes a socket several processes hold once, whatever the order of its records', () => {
    const first = page.rateTally(
      page.noTally(),
      [connection('7', 0, 0, { pid: 1 }), connection('7', 0, 0, { pid: 2 })],
      0,
    );
    assert.equal(first.samples.size, 1);
    const second = page.rateTally(
      first,
      [connection('7', 800, 0, { pid: 2 }), connection('7', 800, 0, { pid: 1 })],
      2000,
    );
    assert.deepEqual(ratesOf(second), { 7: { sent: 400, received: 0 } });
  });
});

describe('updateRates', () => {
  const connection = (cookie, sent, received, fields = {}) =>
    port({ cookie, bytes_sent: sent, bytes_received: received, ...fields });
  // Each load's list; the changes between two are told by object, as applyPortChanges keeps
  // the object of a record that did not change.
  const one = connection('1', 100, 100);
  const two = connection('2', 0, 0);
  const shared = connection('3', 50, 50, { pid: 1 });
  const udp = connection('4', null, null, { protocol: 'UDP' });
  // What each connection with a rate shows.
  const shown = (tally) => Object.entries(ratesOf(tally)).map(([cookie, rate]) => [cookie, page.rateKey(rate)]);
  const LOADS = [
    { time: 0, records: [one, two, shared, udp] },
    { name: 'nothing changed', time: 1000, records: [one, two, shared, udp] },
    { name: 'counts moved', time: 3000, records: [connection('1', 900, 100), two, shared, udp] },
    { name: 'then stood still', time: 4000, records: 2 },
    {
      name: 'a second holder of a socket came',
      time: 5000,
      records: [two, shared, connection('3', 50, 50, { pid: 2 })],
    },
    { name: 'the first holder went', time: 6000, records: [two, connection('3', 90, 50, { pid: 2 })] },
    {
      name: 'counts went backwards, a socket lost its counts',
      time: 7000,
      records: [connection('2', 0, 0, { cookie: null }), connection('3', 10, 50, { pid: 2 })],
    },
    { name: 'no time passed', time: 7000, records: 6 },
    { name: 'a socket came back', time: 9000, records: [two, connection('3', 10, 450, { pid: 2 })] },
  ];
  // A load with no time since the last gives no rate to a count that moved
  // or began (a still count stays still, which a whole list cannot tell).
  const UNTIMED_LOADS = [
    { time: 0, records: [one] },
    { name: 'no time passed after the first load', time: 0, records: 0 },
    { name: 'time passed', time: 1000, records: [connection('1', 300, 100)] },
    { name: 'no time passed with a rate moving', time: 1000, records: 2 },
    { name: 'then time passed', time: 2000, records: 2 },
  ];

  for (const [name, loads] of [
    ['arrivals, departures and holders', LOADS],
    ['loads with no time between', UNTIMED_LOADS],
  ]) {
    it(`gives at each load the rates rateTally gives for the whole list: ${name}`, () => checkLoads(loads));
  }

  function checkLoads(loads) {
    const lists = loads.map(({ records }) => records);
    for (const [index, records] of lists.entries()) if (typeof records === 'number') lists[index] = lists[records];
    let tally = page.rateTally(page.noTally(), lists[0], loads[0].time);
    let whole = page.rateTally(page.noTally(), lists[0], loads[0].time);
    for (let index = 1; index < loads.length; index++) {
      const [before, after] = [lists[index - 1], lists[index]];
      // A record of the same socket and process that is another object changed; the rest came or went.
      const sameSocket = (a, b) => a !== b && a.cookie === b.cookie && a.pid === b.pid;
      const changes = {
        added: after.filter((record) => !before.includes(record) && !before.some((old) => sameSocket(old, record))),
        removed: before.filter((record) => !after.includes(record) && !after.some((now) => sameSocket(record, now))),
        changed: before.flatMap((old) => after.filter((now) => sameSocket(old, now)).map((now) => [old, now])),
      };
      const shownBefore = shown(tally);
      const moved = page.updateRates(tally, changes, loads[index].time);
      whole = page.rateTally(whole, after, loads[index].time);
      assert.deepEqual(ratesOf(tally), ratesOf(whole), loads[index].name);
      const shownAfter = shown(tally);
      assert.equal(moved, JSON.stringify(shownBefore) !== JSON.stringify(shownAfter), loads[index].name);
    }
    return tally;
  }

  it('counts a whole list after changes from the samples the changes left', () => {
    const tally = page.rateTally(checkLoads(LOADS), [connection('3', 10, 850, { pid: 2 })], 10_000);
    assert.deepEqual(ratesOf(tally), { 3: { sent: 0, received: 400 } });
  });
});

describe('sorting by Sent and Received', () => {
  const records = [
    port({ port: 1, bytes_sent: 2048, bytes_received: 0 }),
    port({ port: 2, protocol: 'UDP', bytes_sent: null, bytes_received: null }),
    port({ port: 3, bytes_sent: 0, bytes_received: 10 * MiB }),
    port({ port: 4, bytes_sent: 5 * GiB, bytes_received: 1 }),
    // Another user's socket, or an older back end: no field at all.
    port({ port: 5 }),
  ];
  const sorted = (sortColumn, sortDirection) =>
    page
      .filterAndSort(records, { search: '', protocol: '', state: '', sortColumn, sortDirection })
      .map((record) => record.port);

  it('orders counts as numbers, and puts "—" before 0 ascending and after it descending, as missing text sorts', () => {
    // Missing first, in their list order, then 0 B, 2 KiB, 5 GiB.
    assert.deepEqual(sorted('bytes_sent', 'asc'), [2, 5, 3, 1, 4]);
    assert.deepEqual(sorted('bytes_sent', 'desc'), [4, 1, 3, 2, 5]);
    assert.deepEqual(sorted('bytes_received', 'asc'), [2, 5, 1, 4, 3]);
    assert.deepEqual(sorted('bytes_received', 'desc'), [3, 4, 1, 2, 5]);
  });
});
