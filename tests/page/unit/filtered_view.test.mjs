// The list the table keeps between loads and keystrokes is the one a fresh
// filter and sort gives: after a refresh's changes are applied record by
// record, after a search is narrowed or widened, after a sort is switched.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';
import { port } from '../support/records.mjs';
import { FakeBackEnd } from '../support/fake_back_end.mjs';

globalThis.localAddressText ??= (record) => String(record.local_address ?? '');
globalThis.supervisorLabel ??= () => '';
globalThis.namespaceSearchText ??= () => '';
const page = loadPageScripts(
  'compact_map.js',
  'records.js',
  'port_changes.js',
  'record_sorting.js',
  'filtered_view.js',
);

const CRITERIA = { search: '', protocol: '', state: '', sortColumn: 'port', sortDirection: 'asc' };

function socket(port_, pid, fields = {}) {
  return port({
    port: port_,
    pid,
    start_time: '100',
    local_address: `127.0.0.1:${port_}`,
    remote_address: null,
    family: 'IPv4',
    bytes_sent: null,
    bytes_received: null,
    cookie: null,
    supervisor: null,
    ...fields,
  });
}

// Equal keys in every column, so that ties keep the list's order or do not.
const nginx = (p, fields) => socket(p, 10, { process_name: 'nginx', command: 'nginx -g daemon', ...fields });
const postgres = (p, fields) => socket(p, 20, { process_name: 'postgres', command: 'postgres -D /data', ...fields });
const BEFORE = [
  nginx(80),
  nginx(443),
  postgres(5432),
  nginx(80, { local_address: '[::]:80', family: 'IPv6' }),
  socket(53, 30, { protocol: 'UDP', process_name: 'dnsmasq', state: 'UNKNOWN' }),
  postgres(5432, {
    local_address: '10.0.0.1:5432',
    remote_address: '10.0.0.9:40000',
    state: 'ESTABLISHED',
    bytes_sent: 10,
    bytes_received: 2 ** 60,
  }),
  postgres(5433),
];

const CHANGES = [
  { name: 'nothing changed', after: BEFORE },
  {
    name: 'sockets opened among equals',
    after: [
      nginx(80, { local_address: '10.0.0.1:80' }),
      ...BEFORE.slice(0, 3),
      postgres(5432, { local_address: '10.0.0.2:5432' }),
      ...BEFORE.slice(3),
    ],
  },
  { name: 'sockets closed', after: BEFORE.filter((_, index) => index % 3 !== 1) },
  {
    name: 'opened and closed at once',
    after: [...BEFORE.slice(2), nginx(8080), nginx(80, { local_address: '10.0.0.3:80' })],
  },
  {
    name: 'a state and the counts changed',
    after: BEFORE.map((r) => (r.remote_address ? { ...r, state: 'CLOSE_WAIT', bytes_sent: 99 } : r)),
  },
  {
    name: 'a pid reused by a new process',
    after: BEFORE.map((r) => (r.pid === 30 ? { ...r, start_time: '200', process_name: 'unbound' } : r)),
  },
  { name: 'the order turned', after: [...BEFORE].reverse() },
  { name: 'everything closed', after: [] },
];

const VIEWS = [
  { sortColumn: 'port' },
  { sortColumn: 'port', sortDirection: 'desc' },
  { sortColumn: 'process_name', sortDirection: 'desc' },
  { sortColumn: 'pid' },
  { sortColumn: 'bytes_received', sortDirection: 'desc' },
  { sortColumn: 'state', search: 'post' },
  { sortColumn: 'protocol', protocol: 'TCP', search: '80' },
];

describe('FilteredView after a refresh', () => {
  for (const { name, after } of CHANGES) {
    for (const view of VIEWS) {
      const criteria = { ...CRITERIA, ...view };
      it(`${name}, ${JSON.stringify(view)}: lists what a fresh filter and sort lists`, () => {
        const backEnd = new FakeBackEnd();
        const first = page.applyPortChanges(page.noChanges(), backEnd.answer(null, BEFORE));
        const filtered = new page.FilteredView();
        assert.deepEqual(filtered.select(first.ports, null, criteria), page.filterAndSort(first.ports, criteria));
        const next = page.applyPortChanges(first, backEnd.answer(first.generation, after));
        // The very records, not only equal ones: the table keeps its rows by them.
        const shown = filtered.select(next.ports, null, criteria, next.changes);
        const fresh = page.filterAndSort(next.ports, criteria);
        assert.equal(shown.length, fresh.length);
        shown.forEach((record, index) => assert.equal(record, fresh[index]));
      });
    }
  }

  it('follows refreshes in a row, sockets opening again and again between the same two', () => {
    const backEnd = new FakeBackEnd();
    let held = page.applyPortChanges(page.noChanges(), backEnd.answer(null, BEFORE));
    const criteria = { ...CRITERIA, sortColumn: 'process_name' };
    const filtered = new page.FilteredView();
    filtered.select(held.ports, null, criteria);
    const lists = [CHANGES[1].after, CHANGES[3].after, CHANGES[2].after, CHANGES[4].after];
    // Each one halves the room between its neighbours, until their numbers must start over.
    let squeezed = BEFORE;
    for (let round = 0; round < 80; round++) {
      squeezed = [...squeezed.slice(0, 1), nginx(9000 + round), ...squeezed.slice(1)];
      lists.push(squeezed);
    }
    for (const after of lists) {
      held = page.applyPortChanges(held, backEnd.answer(held.generation, after));
      const shown = filtered.select(held.ports, null, criteria, held.changes);
      assert.deepEqual(shown, page.filterAndSort(held.ports, criteria));
    }
  });

  it('lists other users\u2019 sockets after the scan\u2019s records, and follows a refresh beside them', () => {
    const others = [socket(80, null, { process_name: undefined, owner: 'www-data' })];
    const backEnd = new FakeBackEnd();
    const first = page.applyPortChanges(page.noChanges(), backEnd.answer(null, BEFORE));
    const filtered = new page.FilteredView();
    filtered.select(first.ports, others, CRITERIA);
    const next = page.applyPortChanges(first, backEnd.answer(first.generation, CHANGES[3].after));
    assert.deepEqual(
      filtered.select(next.ports, others, CRITERIA, next.changes),
      page.filterAndSort(next.ports.concat(others), CRITERIA),
    );
  });

  it('filters and sorts a list whose changes are of another list whole', () => {
    const backEnd = new FakeBackEnd();
    const first = page.applyPortChanges(page.noChanges(), backEnd.answer(null, BEFORE));
    const next = page.applyPortChanges(first, backEnd.answer(first.generation, CHANGES[1].after));
    const filtered = new page.FilteredView();
    filtered.select(CHANGES[2].after, null, CRITERIA);
    assert.deepEqual(
      filtered.select(next.ports, null, CRITERIA, next.changes),
      page.filterAndSort(next.ports, CRITERIA),
    );
  });
});

describe('FilteredView between keystrokes and sorts', () => {
  it('lists what a fresh filter and sort lists at each step', () => {
    const filtered = new page.FilteredView();
    const steps = [
      {},
      { search: 'p' },
      { search: 'po' },
      { search: 'POST' },
      { search: 'po' },
      { search: 'o' },
      { search: 'o', protocol: 'UDP' },
      { search: 'o', sortColumn: 'pid', sortDirection: 'desc' },
      { search: '' },
      { sortColumn: 'process_name' },
      { sortColumn: 'port', sortDirection: 'desc' },
      { state: 'LISTEN' },
    ];
    for (const step of steps) {
      const criteria = { ...CRITERIA, ...step };
      assert.deepEqual(
        filtered.select(BEFORE, null, criteria),
        page.filterAndSort(BEFORE, criteria),
        JSON.stringify(step),
      );
    }
  });

  it('filters a port range from the whole list, not from what a shorter search let through', () => {
    const records = [nginx(80), nginx(8080), postgres(8500), postgres(9000), nginx(9001)];
    const filtered = new page.FilteredView();
    for (const search of ['8', '80', '8000-9000', '8000-900', '8000-9000', '80']) {
      const criteria = { ...CRITERIA, search };
      assert.deepEqual(
        filtered.select(records, null, criteria).map((record) => record.port),
        page.filterAndSort(records, criteria).map((record) => record.port),
        search,
      );
    }
    assert.deepEqual(
      filtered.select(records, null, { ...CRITERIA, search: '8000-9000' }).map((record) => record.port),
      [8080, 8500, 9000],
    );
  });

  it('sorts and filters a list longer than one step as a short one', () => {
    const records = Array.from({ length: 45_000 }, (_, index) =>
      socket(1 + (index % 3000), 100 + ((index * 7919) % 50_000), { process_name: index % 2 ? 'nginx' : 'node' }),
    );
    const filtered = new page.FilteredView();
    for (const step of [
      { sortColumn: 'pid' },
      { sortColumn: 'pid', search: 'ng' },
      { sortColumn: 'port', sortDirection: 'desc', search: 'ng' },
    ]) {
      const criteria = { ...CRITERIA, ...step };
      assert.deepEqual(filtered.select(records, null, criteria), page.filterAndSort(records, criteria));
    }
  });

  const KEYS = [
    { name: 'small whole numbers and missing ones', column: 'pid', values: [7, null, 3, 7, undefined, 0, 3] },
    {
      name: 'whole numbers spread too wide to count into place',
      column: 'pid',
      values: [4_000_000, 5, null, 4_000_000, 17],
    },
    {
      name: 'counts too large to pack with their places',
      column: 'bytes_sent',
      values: [2 ** 60, 5, null, 2 ** 60, 0],
    },
    { name: 'text, missing text among it', column: 'process_name', values: ['b', 'a', '', 'B', 'a', null] },
  ];
  for (const { name, column, values } of KEYS) {
    for (const sortDirection of ['asc', 'desc']) {
      it(`sorts ${name} ${sortDirection}ending as filterAndSort does`, () => {
        const records = values.map((value, index) => socket(1000 + index, index, { [column]: value }));
        const criteria = { ...CRITERIA, sortColumn: column, sortDirection };
        assert.deepEqual(page.sortedRecords(records, column, sortDirection), page.filterAndSort(records, criteria));
      });
    }
  }
});
