// A refresh's changes applied to the list the page holds give exactly the list
// a whole load gives: the same records, in the same order.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';
import { port, NAMESPACES } from '../support/records.mjs';
import { FakeBackEnd } from '../support/fake_back_end.mjs';

const page = loadPageScripts('compact_map.js', 'port_changes.js');

/** A record as get_port_info sends it: every member, in its order. */
function record(fields) {
  return {
    ...port({ start_time: '1000', local_address: `*:${fields.port ?? 8080}`, ...fields }),
    remote_address: fields.remote_address ?? null,
    family: fields.family ?? 'IPv4',
    bytes_sent: fields.bytes_sent ?? null,
    bytes_received: fields.bytes_received ?? null,
    cookie: fields.cookie ?? null,
    supervisor: fields.supervisor ?? null,
    netns: fields.netns ?? '4026531840',
    namespace: fields.namespace ?? null,
  };
}

const listener = record({ port: 80, pid: 10, command: '/usr/sbin/nginx -g daemon off;' });
const connection = record({
  port: 5000,
  pid: 10,
  command: '/usr/sbin/nginx -g daemon off;',
  local_address: '10.0.0.1:80',
  remote_address: '10.0.0.2:5000',
  state: 'ESTABLISHED',
  bytes_sent: 10,
  bytes_received: 20,
  cookie: '77',
});
const database = record({ port: 5432, pid: 20, process_name: 'postgres', command: 'postgres -D /data' });
const clients = (count) =>
  Array.from({ length: count }, (_, n) => ({
    ...connection,
    port: 5001 + n,
    remote_address: `10.0.0.9:${5001 + n}`,
    cookie: String(100 + n),
  }));

describe('applyPortChanges', () => {
  const cases = [
    { name: 'nothing changed', before: [listener, database], after: [listener, database] },
    { name: 'a socket opened in the middle', before: [listener, database], after: [listener, connection, database] },
    { name: 'a socket closed', before: [listener, connection, database], after: [listener, database] },
    {
      name: 'a connection changed state',
      before: [listener, connection],
      after: [listener, { ...connection, state: 'CLOSE_WAIT' }],
    },
    {
      name: 'only the counters moved',
      before: [connection, database],
      after: [{ ...connection, bytes_sent: 4000 }, database],
    },
    {
      name: 'a pid reused by a new process',
      before: [listener, database],
      after: [{ ...listener, start_time: '2000', process_name: 'other', command: 'other' }, database],
    },
    {
      name: 'duplicates that differ only by place',
      before: [database, listener, database],
      after: [listener, database, database],
    },
    {
      name: 'one of two duplicates closed',
      before: [database, listener, database],
      after: [database, listener],
    },
    {
      name: 'a record whose name lsof wrote otherwise',
      before: [database, database],
      after: [database, { ...database, process_name: 'postmaste' }],
    },
    {
      // In columns, an address and a state of few values go coded.
      name: "a server's connections on its one address, one closed and one closing",
      before: [listener, ...clients(7)],
      after: [listener, ...clients(6).map((r, n) => (n === 2 ? { ...r, state: 'CLOSE_WAIT' } : r))],
    },
    {
      name: 'listeners opened, each with no remote end',
      before: [listener],
      after: Array.from({ length: 8 }, (_, n) => ({ ...listener, port: 80 + n, local_address: `*:${80 + n}` })),
    },
    {
      name: 'the order turned',
      before: [listener, connection, database],
      after: [database, connection, listener],
    },
    {
      name: 'a socket opened and another closed while the counts of a connection moved',
      before: [listener, connection],
      after: [{ ...connection, bytes_received: 900 }, database],
    },
    {
      // In columns, the namespace's inode goes coded; its object goes as a list.
      name: 'the sockets of a container, its namespace named once it was known',
      before: [listener, ...clients(8).map((r) => ({ ...r, ...NAMESPACES.other }))],
      after: [
        listener,
        ...clients(8).map((r) => ({ ...r, ...NAMESPACES.other, namespace: NAMESPACES.container.namespace })),
      ],
    },
    {
      name: 'the same ends in two network namespaces, one closed',
      before: [listener, { ...listener, ...NAMESPACES.named }],
      after: [{ ...listener, ...NAMESPACES.named }],
    },
    { name: 'everything closed', before: [listener, database], after: [] },
    { name: 'everything opened', before: [], after: [listener, connection, database] },
  ];
  for (const { name, before, after } of cases) {
    it(`${name}: gives the list a whole load gives`, () => {
      const backEnd = new FakeBackEnd();
      const first = page.applyPortChanges(page.noChanges(), backEnd.answer(null, before));
      assert.deepEqual(first.ports, before);
      const answer = backEnd.answer(first.generation, after);
      assert.equal(answer.full, false);
      const next = page.applyPortChanges(first, answer);
      assert.deepEqual(next.ports, after);
      // What was held stays as it was: the table may still be drawing it.
      assert.deepEqual(first.ports, before);
      // Members in get_port_info's order, for whatever lists them.
      for (const r of next.ports) assert.deepEqual(Object.keys(r), Object.keys(listener));
      // A record that did not change keeps its object, with what the page computed of it.
      const heldById = new Map(first.ids.map((id, index) => [id, first.ports[index]]));
      for (const [index, r] of next.ports.entries()) {
        const held = heldById.get(next.ids[index]);
        if (held !== undefined && JSON.stringify(held) === JSON.stringify(r)) assert.equal(r, held);
      }
    });

    it(`${name}: a whole list in columns gives what one in objects gives`, () => {
      for (const list of [before, after]) {
        const objects = page.applyPortChanges(page.noChanges(), new FakeBackEnd().answer(null, list));
        const columns = page.applyPortChanges(page.noChanges(), new FakeBackEnd().answer(null, list, 'columns'));
        assert.deepEqual(columns, objects);
        for (const r of columns.ports) assert.deepEqual(Object.keys(r), Object.keys(listener));
      }
    });
  }

  it('keeps one namespace object for the sockets alike, and one of another shape as it came', () => {
    const odd = { kind: 'container', name: 'web-1', id: '3f2a9c1b7d4e', runtime: 'docker' };
    const list = [
      ...clients(3).map((r) => ({ ...r, ...NAMESPACES.container })),
      { ...database, netns: '4026532308', namespace: 'web-2' },
      { ...database, port: 5433, netns: '4026532309', namespace: odd },
    ];
    for (const form of ['objects', 'columns']) {
      const { ports } = page.applyPortChanges(page.noChanges(), new FakeBackEnd().answer(null, list, form));
      assert.deepEqual(ports, list, form);
      assert.equal(ports[0].namespace, ports[2].namespace, form);
    }
  });

  it('gives back the very list when nothing changed', () => {
    const backEnd = new FakeBackEnd();
    const first = page.applyPortChanges(page.noChanges(), backEnd.answer(null, [listener, database]));
    const next = page.applyPortChanges(first, backEnd.answer(first.generation, [listener, database]));
    assert.equal(next.ports, first.ports);
    assert.notEqual(next.generation, first.generation);
  });

  it('takes a whole list over whatever it held', () => {
    const backEnd = new FakeBackEnd();
    const first = page.applyPortChanges(page.noChanges(), backEnd.answer(null, [listener, database]));
    // The page asked with a generation the back end no longer knows.
    const next = page.applyPortChanges(first, backEnd.answer(first.generation + 100, [connection]));
    assert.deepEqual(next.ports, [connection]);
  });

  const held = page.applyPortChanges(page.noChanges(), new FakeBackEnd().answer(null, [listener, database]));
  const changes = { generation: 9, full: false, processes: [], added: [], removed: [], changed: [] };
  const malformed = [
    { name: 'not an object', answer: 'oops' },
    { name: 'no generation', answer: { ...changes, generation: undefined } },
    { name: 'neither whole nor changes', answer: { ...changes, full: 'yes' } },
    { name: 'removing a record not held', answer: { ...changes, removed: [999] } },
    { name: 'changing a record not held', answer: { ...changes, changed: [{ id: 999, state: 'LISTEN' }] } },
    { name: 'adding a record with no process', answer: { ...changes, added: [{ id: 50, at: 0, process: 3 }] } },
    { name: 'adding a record where none fits', answer: { ...changes, added: [{ id: 50, at: 7, process: 0 }] } },
    { name: 'an order that leaves a record out', answer: { ...changes, order: [held.ids[0]] } },
    { name: 'an order that names a record twice', answer: { ...changes, order: [held.ids[0], held.ids[0]] } },
    {
      name: 'a change beside a record not held',
      answer: { ...changes, changed: [{ id: held.ids[0], state: 'CLOSED' }], removed: [999] },
    },
  ];
  for (const { name, answer } of malformed) {
    it(`refuses an answer with ${name}, and leaves what it held`, () => {
      const before = structuredClone(held.ports);
      assert.throws(() => page.applyPortChanges(held, answer), page.MalformedChanges);
      assert.deepEqual(held.ports, before);
      assert.deepEqual(
        held.ids.map((id) => held.byId.get(id)),
        before,
      );
    });
  }
  const whole = new FakeBackEnd().answer(
    null,
    [listener, database, { ...database, process_name: 'postmaste' }],
    'columns',
  );
  const malformedColumns = [
    { name: 'columns that are a list', answer: { ...whole, columns: [] } },
    { name: 'columns without ids', answer: { ...whole, columns: { ...whole.columns, id: undefined } } },
    { name: 'a column shorter than the ids', answer: { ...whole, columns: { ...whole.columns, port: [80] } } },
    {
      name: 'an id that is no number',
      answer: { ...whole, columns: { ...whole.columns, id: whole.columns.id.map(String) } },
    },
    { name: 'a record of no process', answer: { ...whole, columns: { ...whole.columns, process: [0, 1, 9] } } },
    { name: 'no overrides', answer: { ...whole, overrides: undefined } },
    { name: 'an override past the list', answer: { ...whole, overrides: [{ at: 3, process_name: 'x' }] } },
    { name: 'two overrides of one record', answer: { ...whole, overrides: [whole.overrides[0], whole.overrides[0]] } },
    ...[
      ['codes fewer than the ids', { values: ['TCP'], codes: [0, 0] }],
      ['a code past its values', { values: ['TCP'], codes: [0, 1, 0] }],
      ['a code that is no number', { values: ['TCP'], codes: [0, 'length', 0] }],
      ['no values', { codes: [0, 0, 0] }],
    ].map(([name, protocol]) => ({
      name: `a coded column with ${name}`,
      answer: { ...whole, columns: { ...whole.columns, protocol } },
    })),
  ];
  it('reads the override of a whole list in columns', () => {
    assert.equal(whole.overrides.length, 1);
    const read = page.applyPortChanges(page.noChanges(), whole);
    assert.deepEqual(
      read.ports.map((r) => r.process_name),
      [listener.process_name, database.process_name, 'postmaste'],
    );
  });
  for (const { name, answer } of malformedColumns) {
    it(`refuses a whole list in columns with ${name}`, () => {
      assert.throws(() => page.applyPortChanges(held, answer), page.MalformedChanges);
    });
  }

  it('refuses changes to a list it never held', () => {
    assert.throws(() => page.applyPortChanges(page.noChanges(), changes), page.MalformedChanges);
  });
});
