// The back end's side of get_port_changes, as the README describes its
// answers: each socket of a process keeps its id (by pid, start time,
// protocol, family, addresses, network namespace and its place among exact
// equals); process text once per process; a namespace's inode goes coded
// like the texts, its object in a plain list. Shared by the unit tests, the browser tests and the
// page benchmarks, which feed its answers to the page.

const PROCESS_FIELDS = ['process_name', 'command', 'start_time', 'supervisor'];

// The members that may go coded, and the rule: no more values than a quarter of the records.
const TEXT_FIELDS = ['protocol', 'state', 'local_address', 'remote_address', 'family', 'netns'];

// A member that is an object (a supervisor, a network namespace) is the same when it says the same.
function same(a, b) {
  return a === b || (typeof a === 'object' && typeof b === 'object' && JSON.stringify(a) === JSON.stringify(b));
}

function column(records, field) {
  const values = records.map((r) => r[field]);
  const codes = new Map();
  for (const value of values) if (!codes.has(value)) codes.set(value, codes.size);
  if (!TEXT_FIELDS.includes(field) || codes.size > Math.floor(values.length / 4)) return values;
  return { values: [...codes.keys()], codes: values.map((value) => codes.get(value)) };
}

function socketKey(r) {
  return JSON.stringify([r.pid, r.start_time, r.protocol, r.family, r.local_address, r.remote_address, r.netns]);
}

export class FakeBackEnd {
  generation = 0;
  lastId = 0;
  kept = null; // { generation, records, ids, byKey }

  /**
   * The answer to `get_port_changes {since, form}` when the scan finds
   * `records`, as the bridge delivers it.
   */
  answer(since, records, form = 'objects') {
    return JSON.parse(this.answerText(since, records, form));
  }

  /** The same answer as JSON text. */
  answerText(since, records, form = 'objects') {
    const old = this.kept;
    const asChanges = old !== null && since === old.generation;
    const byKey = new Map();
    const ids = [];
    const oldIndex = [];
    for (const [index, r] of records.entries()) {
      const key = socketKey(r);
      const equals = byKey.get(key) ?? [];
      byKey.set(key, equals);
      const before = old?.byKey.get(key)?.[equals.length];
      equals.push(index);
      oldIndex.push(before);
      ids.push(before === undefined ? ++this.lastId : old.ids[before]);
    }
    this.generation += 1;
    const processes = [];
    const processNumbers = new Map();
    const entry = (index, at) => {
      const r = records[index];
      const key = `${r.pid}:${r.start_time}`;
      if (!processNumbers.has(key)) {
        processNumbers.set(key, processes.length);
        processes.push(Object.fromEntries(PROCESS_FIELDS.map((field) => [field, r[field]])));
      }
      const number = processNumbers.get(key);
      const out = { id: ids[index], ...(at === undefined ? {} : { at }), process: number };
      for (const [field, value] of Object.entries(r)) {
        if (!PROCESS_FIELDS.includes(field) || !same(processes[number][field], value)) out[field] = value;
      }
      return out;
    };
    let answer;
    if (!asChanges && form === 'columns') {
      const entries = records.map((_, i) => entry(i));
      const columns = { id: entries.map((e) => e.id), process: entries.map((e) => e.process) };
      for (const field of Object.keys(records[0] ?? {})) {
        if (!PROCESS_FIELDS.includes(field)) columns[field] = column(records, field);
      }
      const overrides = entries.flatMap((e, at) => {
        const own = Object.entries(e).filter(([field]) => PROCESS_FIELDS.includes(field));
        return own.length === 0 ? [] : [{ at, ...Object.fromEntries(own) }];
      });
      answer = { generation: this.generation, full: true, processes, columns, overrides };
    } else if (!asChanges) {
      answer = { generation: this.generation, full: true, processes, records: records.map((_, i) => entry(i)) };
    } else {
      const kept = new Set(oldIndex.filter((i) => i !== undefined));
      const stayed = oldIndex.filter((i) => i !== undefined);
      answer = {
        generation: this.generation,
        full: false,
        processes,
        added: records.flatMap((_, i) => (oldIndex[i] === undefined ? [entry(i, i)] : [])),
        removed: old.ids.filter((_, i) => !kept.has(i)),
        changed: records.flatMap((r, i) => {
          if (oldIndex[i] === undefined) return [];
          const then = old.records[oldIndex[i]];
          const moved = Object.entries(r).filter(([field, value]) => !same(then[field], value));
          return moved.length === 0 ? [] : [{ id: ids[i], ...Object.fromEntries(moved) }];
        }),
      };
      if (stayed.some((i, n) => n > 0 && i < stayed[n - 1])) answer.order = ids;
    }
    this.kept = { generation: this.generation, records, ids, byKey };
    return JSON.stringify(answer);
  }
}
