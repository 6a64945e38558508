// The page's side of get_port_changes: turns each answer into the list a
// whole load would have given, from the list the page already holds. Reads
// nothing but its arguments, so it also runs outside the page.
/* global CompactMap */
(() => {
  'use strict';

  /** What the page holds before its first answer: no generation, no records. */
  function noChanges() {
    return { generation: null, ids: [], byId: new CompactMap(), ports: [], changes: null };
  }

  class MalformedChanges extends Error {}

  function fail(what) {
    throw new MalformedChanges(`the list of changes was malformed: ${what}`);
  }

  // Members with few values (protocol, state, family), which the parse of an
  // answer makes a text of for every record that has them: one text each is
  // kept for all.
  const FEW_VALUES_KEPT = 1000;
  let fewValues = new Map();

  function sharedValue(value) {
    if (typeof value !== 'string') return value;
    const kept = fewValues.get(value);
    if (kept !== undefined) return kept;
    // Values beyond any state or protocol there is: start over rather than grow.
    if (fewValues.size >= FEW_VALUES_KEPT) fewValues = new Map();
    fewValues.set(value, value);
    return value;
  }

  /**
   * A record with each member as `valueOf` gives it, in the order
   * get_port_info writes them, so a built record reads like a parsed one
   * wherever its members are listed. Made as one literal rather than member
   * by member: the engine then keeps every member, and the two keys the
   * table adds later, in the object itself, where an object grown member by
   * member takes a second block for them (6 MiB more for 100,000 records).
   */
  function recordOf(valueOf) {
    return {
      port: valueOf('port'),
      protocol: sharedValue(valueOf('protocol')),
      pid: valueOf('pid'),
      process_name: valueOf('process_name'),
      command: valueOf('command'),
      state: sharedValue(valueOf('state')),
      start_time: valueOf('start_time'),
      local_address: valueOf('local_address'),
      remote_address: valueOf('remote_address'),
      family: sharedValue(valueOf('family')),
      bytes_sent: valueOf('bytes_sent'),
      bytes_received: valueOf('bytes_received'),
      cookie: valueOf('cookie'),
      supervisor: valueOf('supervisor'),
      netns: sharedValue(valueOf('netns')),
      namespace: sharedNamespace(valueOf('namespace')),
    };
  }

  // The network namespace of a container's sockets, which the parse of an
  // answer makes an object of for every one of them: one object is kept for
  // all that are alike, rather than a copy per socket for as long as the
  // list is held.
  let namespaces = new Map();

  function sharedNamespace(value) {
    if (value === null || typeof value !== 'object') return value;
    const { kind, name, id } = value;
    // Only the shape the back end sends is shared; any other is kept as it came.
    if (typeof kind !== 'string' || typeof name !== 'string' || typeof id !== 'string') return value;
    if (Object.keys(value).length !== 3) return value;
    const key = `${kind}\u0000${name}\u0000${id}`;
    const kept = namespaces.get(key);
    if (kept !== undefined) return kept;
    if (namespaces.size >= FEW_VALUES_KEPT) namespaces = new Map();
    namespaces.set(key, value);
    return value;
  }

  /** The entry of the answer's process table that a record names by `number`. */
  function processOf(processes, number) {
    const process = processes[number];
    if (process === null || typeof process !== 'object') fail('a record names no process');
    return process;
  }

  /** A record of the answer, whole: its own members over those of its process. */
  function wholeRecord(entry, processes) {
    if (entry === null || typeof entry !== 'object') fail('a record is not an object');
    const process = processOf(processes, entry.process);
    return recordOf((field) => (field in entry ? entry[field] : process[field]));
  }

  /** The ids and records of a whole answer whose records are objects. */
  function wholeList(answer, processes) {
    const entries = arrayOf(answer, 'records');
    const ids = new Array(entries.length);
    const ports = new Array(entries.length);
    for (let index = 0; index < entries.length; index++) {
      ports[index] = wholeRecord(entries[index], processes);
      ids[index] = idOf(entries[index].id);
    }
    return { ids, ports };
  }

  /**
   * The ids and records of a whole answer in columns: one list per member,
   * each as long as the list, and `overrides`, the members a record holds
   * over its process's, with `at`, its place. The parse of such an answer
   * makes a few long arrays rather than an object per record, and its text
   * names each member once rather than once per record.
   */
  function columnList(answer, processes) {
    const columns = answer.columns;
    if (columns === null || typeof columns !== 'object' || Array.isArray(columns))
      fail('the columns are not an object');
    const ids = columns.id;
    const owners = columns.process;
    if (!Array.isArray(ids) || !Array.isArray(owners)) fail('the columns name no ids or processes');
    const size = ids.length;
    const lists = Object.create(null);
    for (const [name, column] of Object.entries(columns)) {
      const list = Array.isArray(column) ? column : decoded(column);
      if (list === null || list.length !== size) fail(`the column ${name} is not one value per record`);
      lists[name] = list;
    }
    const own = new Map();
    for (const entry of arrayOf(answer, 'overrides')) {
      const at = entry?.at;
      if (!Number.isSafeInteger(at) || at < 0 || at >= size || own.has(at)) fail('an override has no place');
      own.set(at, entry);
    }
    // One reader for every record, rather than one made for each.
    let index = 0;
    let process = null;
    let entry;
    const valueOf = (field) => {
      if (entry !== undefined && field in entry) return entry[field];
      const column = lists[field];
      return column === undefined ? process[field] : column[index];
    };
    const ports = new Array(size);
    for (; index < size; index++) {
      idOf(ids[index]);
      process = processOf(processes, owners[index]);
      entry = own.get(index);
      ports[index] = recordOf(valueOf);
    }
    return { ids, ports };
  }

  /**
   * A column of few values, sent as the values and a code into them for
   * each record, as a list of one value per record: each record then holds
   * one of the few strings, not a string of its own. Null when it is not
   * such a column.
   */
  function decoded(column) {
    const values = column?.values;
    const codes = column?.codes;
    if (!Array.isArray(values) || !Array.isArray(codes)) return null;
    const list = new Array(codes.length);
    for (let index = 0; index < codes.length; index++) {
      const code = codes[index];
      if (!Number.isInteger(code) || code < 0 || code >= values.length) return null;
      list[index] = values[code];
    }
    return list;
  }

  function idOf(value) {
    if (!Number.isSafeInteger(value)) fail('an id is not a whole number');
    return value;
  }

  function arrayOf(answer, name) {
    const value = answer[name];
    if (!Array.isArray(value)) fail(`${name} is not a list`);
    return value;
  }

  /**
   * Applies one answer of get_port_changes to `held` (as `noChanges` or an
   * earlier call returns it) and returns what the page holds afterwards:
   * `ports` is the list, in the back end's order, that a whole load would
   * have brought. Records that did not change keep their objects (and, when
   * nothing changed at all, the list keeps its array); a changed record is a
   * new object. `changes` says what differs from `held.ports` (its `base`),
   * so that what the page computed of a long list is brought up to date
   * record by record: the records `added` (in the order of their places
   * `addedAt` in the new list) and `removed`, the pairs [before, after] of
   * the `changed` ones, and whether the records that stayed were
   * `reordered` (then `addedAt` is null); it is null after a whole list. `held.ports` is
   * left as it is, but `held.byId` becomes the new list's: `held` is not to
   * be applied to again. Throws, before changing anything, on an answer that
   * does not fit what is held.
   */
  function applyPortChanges(held, answer) {
    if (answer === null || typeof answer !== 'object') fail('the answer is not an object');
    const generation = answer.generation;
    if (!Number.isSafeInteger(generation)) fail('no generation');
    const processes = arrayOf(answer, 'processes');

    if (answer.full === true) {
      const { ids, ports } =
        answer.columns === undefined ? wholeList(answer, processes) : columnList(answer, processes);
      return { generation, ids, byId: recordsById(ids, ports), ports, changes: null };
    }
    if (answer.full !== false) fail('neither whole nor changes');
    if (held.generation === null) fail('changes to a list never held');

    const added = arrayOf(answer, 'added');
    const removed = arrayOf(answer, 'removed');
    const changed = arrayOf(answer, 'changed');
    const order = answer.order;
    if (added.length === 0 && removed.length === 0 && changed.length === 0 && order === undefined) {
      return { ...held, generation, changes: changesOf(held.ports, [], [], [], false) };
    }

    // Everything is checked before anything changes: an answer that does
    // not fit leaves what is held as it was.
    const byId = held.byId;
    const removedIds = new Set();
    for (const id of removed) {
      if (!byId.has(idOf(id)) || removedIds.has(id)) fail(`record ${id} to remove is not held`);
      removedIds.add(id);
    }
    const changes = [];
    for (const change of changed) {
      if (change === null || typeof change !== 'object') fail('a change is not an object');
      const id = idOf(change.id);
      const before = byId.get(id);
      if (before === undefined || removedIds.has(id)) fail(`record ${id} to change is not held`);
      changes.push([id, recordOf((field) => (field in change ? change[field] : before[field]))]);
    }
    const size = held.ids.length - removedIds.size + added.length;
    const addedRecords = new Map();
    const places = new Array(size);
    const arrivals = [];
    for (const entry of added) {
      const id = idOf(entry?.id);
      if (byId.has(id) || addedRecords.has(id)) fail(`record ${id} to add is held already`);
      const record = wholeRecord(entry, processes);
      addedRecords.set(id, record);
      arrivals.push([entry.at, record]);
      if (order !== undefined) continue;
      const at = entry.at;
      if (!Number.isSafeInteger(at) || at < 0 || at >= size || places[at] !== undefined) {
        fail(`record ${id} has no free place`);
      }
      places[at] = id;
    }
    let ids;
    let ports = null;
    if (order !== undefined) {
      if (!Array.isArray(order) || order.length !== size) fail('the order does not name every record');
      const named = new Set();
      for (const id of order) {
        const known = (byId.has(id) && !removedIds.has(id)) || addedRecords.has(id);
        if (!known || named.has(id)) fail(`record ${id} in the order is not held`);
        named.add(id);
      }
      ids = order;
    } else if (removedIds.size === 0 && added.length === 0) {
      ids = held.ids;
    } else {
      // The records that stayed keep their order; each added one goes to its
      // place. The records come with their ids: looking each one up by its id
      // would cost a lookup per record of the list.
      ids = places;
      ports = new Array(size);
      for (const [at, record] of arrivals) ports[at] = record;
      const afterById = new Map(changes);
      let next = 0;
      for (let index = 0; index < held.ids.length; index++) {
        const id = held.ids[index];
        if (removedIds.size > 0 && removedIds.has(id)) continue;
        while (ids[next] !== undefined) next++;
        ids[next] = id;
        ports[next] = (afterById.size > 0 && afterById.get(id)) || held.ports[index];
      }
    }

    // The map of records by id is the one held, brought up to date: copying
    // it for every refresh would cost as much as the list is long.
    const removedRecords = [];
    for (const id of removedIds) {
      removedRecords.push(byId.get(id));
      byId.delete(id);
    }
    const changedRecords = [];
    for (const [id, after] of changes) {
      changedRecords.push([byId.get(id), after]);
      byId.set(id, after);
    }
    for (const [id, record] of addedRecords) byId.set(id, record);
    if (ports === null) {
      ports = new Array(size);
      for (let index = 0; index < size; index++) ports[index] = byId.get(ids[index]);
    }
    return {
      generation,
      ids,
      byId,
      ports,
      changes: changesOf(held.ports, arrivals, removedRecords, changedRecords, order !== undefined),
    };
  }

  // `arrivals`: [place, record] of each added record; `addedAt` is their
  // places in the new list, in order, and `added` the records in that order.
  function changesOf(base, arrivals, removed, changed, reordered) {
    if (!reordered) arrivals.sort((a, b) => a[0] - b[0]);
    return {
      base,
      added: arrivals.map(([, record]) => record),
      addedAt: reordered ? null : arrivals.map(([at]) => at),
      removed,
      changed,
      reordered,
    };
  }

  /**
   * `held` with `records` in place of its own list, where `records` are the
   * same records in the same order: a whole answer that brought the list
   * the page already shows. The page goes on showing its own objects, and
   * the changes that follow are applied to those; otherwise it would hold
   * two lists, and every later answer would be of a list it does not show.
   */
  function heldAsShown(held, records) {
    return { ...held, byId: recordsById(held.ids, records), ports: records };
  }

  /** Each record of `ports` under its id, the one at the same place in `ids`. */
  function recordsById(ids, ports) {
    const byId = new CompactMap(null, ids.length);
    for (let index = 0; index < ids.length; index++) byId.set(ids[index], ports[index]);
    return byId;
  }

  Object.assign(window, { noChanges, applyPortChanges, heldAsShown, MalformedChanges });
})();
