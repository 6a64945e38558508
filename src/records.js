// What the page knows about a record without looking at the page: the
// search, filter and sort of the table, a row's identity across loads, the
// kind of socket it is, and whether two lists hold the same records. Reads
// nothing but its arguments, so it also runs outside the page.
/* global CompactMap, localAddressText, namespaceSearchText, supervisorLabel */
(() => {
  'use strict';

  const NUMERIC_SORT_FIELDS = new Set(['port', 'pid', 'bytes_sent', 'bytes_received']);

  // ---- filtering and sorting (pure) ---------------------------------------

  // Lower-cased forms of each record, computed once per record object; a
  // new load brings new objects. Kept on the record itself under a
  // symbol that is not enumerable, so that it is never listed, copied by a
  // spread, compared or sent: a lookup in a WeakMap cost as much as the
  // filtering itself on a long list.
  const KEYS = Symbol('search and sort keys');

  /**
   * The records that pass `criteria` ({search, protocol, state, sortColumn,
   * sortDirection}), sorted. Reads nothing but its arguments; `records` is
   * left as it is.
   */
  function filterAndSort(records, criteria) {
    const passes = recordFilter(criteria);
    const keyOf = sortKeyReader(criteria.sortColumn);
    const direction = criteria.sortDirection === 'desc' ? -1 : 1;
    const matches = [];
    for (const record of records) {
      if (passes(record)) matches.push({ record, key: keyOf(record) });
    }
    // Plain code-unit order, not locale collation, so the order never depends
    // on the machine's locale. The sort is stable: equal keys keep the list's order.
    matches.sort((a, b) => (a.key < b.key ? -direction : a.key > b.key ? direction : 0));
    return matches.map((match) => match.record);
  }

  /**
   * Whether a record passes the search, protocol and state of `criteria`, as
   * a function of the record. A search of two port numbers also lets through
   * the records whose Port lies between them.
   */
  function recordFilter(criteria) {
    const search = criteria.search.toLowerCase();
    const { protocol, state: wantedState } = criteria;
    const range = portRangeOf(search);
    return (record) => {
      if (protocol && record.protocol !== protocol) return false;
      if (wantedState && record.state !== wantedState) return false;
      if (!search) return true;
      if (range !== null) {
        const port = numberOf(record.port);
        if (port >= range.low && port <= range.high) return true;
      }
      const keys = keysOf(record);
      return keys.processText.includes(search) || keys.socketText.includes(search) || keys.familyText.includes(search);
    };
  }

  const PORT_RANGE = /^\s*(\d{1,5})\s*-\s*(\d{1,5})\s*$/;
  const HIGHEST_PORT = 65535;

  /**
   * The ports `{low, high}` a search of two port numbers "A-B" spans (either
   * way round, blanks around them allowed), or null for any other search.
   */
  function portRangeOf(search) {
    const match = PORT_RANGE.exec(search);
    if (match === null) return null;
    const first = Number(match[1]);
    const second = Number(match[2]);
    if (first > HIGHEST_PORT || second > HIGHEST_PORT) return null;
    return { low: Math.min(first, second), high: Math.max(first, second) };
  }

  /** What `record` sorts by in the column `sortColumn`: a number for the numeric columns, else lower-cased text. */
  function sortKeyOf(record, sortColumn) {
    return sortKeyReader(sortColumn)(record);
  }

  /**
   * The column's sort keys, as a function of the record: what sortKeyOf
   * gives, with the key's name found once for a whole list rather than once
   * per record.
   */
  function sortKeyReader(sortColumn) {
    // A number costs no more to read again than to keep: only texts are kept.
    if (NUMERIC_SORT_FIELDS.has(sortColumn)) return (record) => numberOf(record[sortColumn]);
    return (record) => keysOf(record)[sortColumn];
  }

  /** Makes what a search of `record` looks in, ahead of the search: a long list's first keystroke then finds it made. */
  function prepareSearch(record) {
    keysOf(record);
  }

  function keysOf(record) {
    let keys = record[KEYS];
    if (!keys) {
      keys = {
        protocol: sharedLowered(record.protocol),
        process_name: sharedLowered(processName(record)),
        state: sharedLowered(record.state),
        // What a search looks in, in three texts, so that no match runs from
        // one part into the next: a search costs a call per text, whatever
        // the parts. The process's part is one text for all its records, the
        // family one for all of its family.
        processText: processSearchText(record),
        socketText: socketSearchText(record),
        familyText: sharedLowered(record.family),
      };
      Object.defineProperty(record, KEYS, { value: keys });
    }
    return keys;
  }

  /**
   * The port and the socket's ends, as shown and as lsof writes them
   * ("[::]:80" and "*:80" both find an IPv6 listener), a line each, lower-cased.
   * Where the ends as shown are lsof's and end in the port, as they do, they
   * hold every part: then the text is them alone, which for a listener is its
   * own local address, no text of its own.
   */
  function socketSearchText(record) {
    const port = textOf(record.port);
    const local = textOf(record.local_address);
    const shownLocal = localAddressText(record);
    const address = addressText(record);
    if (local === shownLocal && (port === '' || address.endsWith(`:${port}`))) return lowered(address);
    return lowered(local === shownLocal ? `${port}\n${address}` : `${port}\n${address}\n${local}`);
  }

  // Another user's socket has no process to name; its owner stands in.
  function processName(record) {
    return isUnlisted(record) ? record.owner : record.process_name;
  }

  // The process's part of the search text by pid, with what it was made of.
  const PROCESSES_KEPT = 20000;
  let processTexts = new Map();

  /**
   * The name, pid, command line, the unit or container of the record's
   * process and the network namespace it holds the socket in, lower-cased, a
   * line each.
   */
  function processSearchText(record) {
    const name = processName(record);
    const { pid, command, supervisor, namespace } = record;
    const kept = processTexts.get(pid);
    if (
      kept !== undefined &&
      kept.name === name &&
      kept.command === command &&
      kept.supervisor === supervisor &&
      kept.namespace === namespace
    ) {
      return kept.text;
    }
    const parts = `${textOf(name)}\n${textOf(pid)}\n${textOf(command)}\n${supervisorLabel(supervisor)}`;
    const where = namespaceSearchText(record);
    const text = lowered(where === '' ? parts : `${parts}\n${where}`);
    if (processTexts.size >= PROCESSES_KEPT) processTexts = new Map();
    processTexts.set(pid, { name, command, supervisor, namespace, text });
    return text;
  }

  // The lower-cased form of a text, the text itself where it is already:
  // toLowerCase makes a copy even of a text it leaves as it was.
  function lowered(value) {
    const text = textOf(value);
    const lower = text.toLowerCase();
    return lower === text ? text : lower;
  }

  // The texts that every record of a process repeats (its command line and
  // name) or that few values make (states, protocols), lower-cased once for
  // all the records that have them instead of once per record. Started over
  // when it grows beyond what a machine's processes give, so that it never
  // holds more than a few lists' worth of texts no longer shown.
  const LOWERED_KEPT = 20000;
  let loweredTexts = new Map();

  function sharedLowered(value) {
    const text = textOf(value);
    let lower = loweredTexts.get(text);
    if (lower === undefined) {
      if (loweredTexts.size >= LOWERED_KEPT) loweredTexts = new Map();
      lower = lowered(text);
      loweredTexts.set(text, lower);
    }
    return lower;
  }

  function textOf(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  // A missing value (a UDP socket's byte count is null) sorts as the smallest,
  // as an empty text does among texts; Number() would make null a 0.
  function numberOf(value) {
    if (value === undefined || value === null || value === '') return -Infinity;
    const number = Number(value);
    return Number.isNaN(number) ? -Infinity : number;
  }

  // ---- what a record is ----------------------------------------------------

  // The fields that tell one table row from another across loads: the process
  // (pid and, where the back end gives it, its start time, so a reused pid is
  // another process) and the socket. The state is left out: a connection
  // moving from ESTABLISHED to CLOSE_WAIT is still the same row. The network
  // namespace tells apart the sockets of one process on the same addresses
  // in two namespaces.
  const IDENTITY_FIELDS = ['pid', 'start_time', 'protocol', 'port', 'local_address', 'remote_address', 'netns'];

  /**
   * True when `candidate` is the row `wanted` stands for. Fields `wanted`
   * lacks, or has as null (a start time the scan could not tell), are not
   * compared.
   */
  function sameRow(wanted, candidate) {
    return IDENTITY_FIELDS.every(
      (field) =>
        wanted[field] === undefined || wanted[field] === null || textOf(wanted[field]) === textOf(candidate[field]),
    );
  }

  /**
   * What a record's new-row mark is kept by: the process and the socket's two
   * ends. The port is only there for records without addresses; where they
   * are, it is one of their ports.
   */
  function identityOf(record) {
    // Made anew each time rather than kept per record: a refresh by changes
    // asks it only of the records that changed, and a table per record
    // would cost the memory and the collector's time of a list.
    const { pid, protocol, local_address: local, remote_address: remote, port } = record;
    return `${textOf(pid)}\u0000${textOf(protocol)}\u0000${textOf(local)}\u0000${textOf(remote)}\u0000${textOf(port)}`;
  }

  /** identityOf(a) === identityOf(b), without making either text: a load of a long list asks it of every record. */
  function sameIdentity(a, b) {
    const same = (x, y) => x === y || textOf(x) === textOf(y);
    return (
      same(a.local_address, b.local_address) &&
      same(a.pid, b.pid) &&
      same(a.remote_address, b.remote_address) &&
      same(a.port, b.port) &&
      same(a.protocol, b.protocol)
    );
  }

  /**
   * The records of a list by identity, as a count of each: whether the list
   * has a record of some identity, brought up to date record by record. The
   * records are filed by their local address, a text each record holds
   * already, and told apart within one address by identityOf: a table by
   * identity would make a text of its own for every record of the list
   * (17 MiB of 100,000 records, against 8 by address).
   */
  class IdentityCounts {
    constructor(records = []) {
      // Local address → the one record that has it, or an array of several.
      this.byAddress = new CompactMap(
        (filed) => IdentityCounts.keyOf(Array.isArray(filed) ? filed[0] : filed),
        records.length,
      );
      for (const record of records) this.add(record);
    }

    static keyOf(record) {
      const local = record.local_address;
      // An identity text holds NULs, which no address does.
      return typeof local === 'string' && local !== '' ? local : identityOf(record);
    }

    /** Whether a record of `record`'s identity is counted. */
    has(record) {
      const filed = this.byAddress.get(IdentityCounts.keyOf(record));
      if (filed === undefined) return false;
      if (!Array.isArray(filed)) return sameIdentity(filed, record);
      return filed.some((other) => sameIdentity(other, record));
    }

    add(record) {
      const key = IdentityCounts.keyOf(record);
      const filed = this.byAddress.get(key);
      if (filed === undefined) this.byAddress.set(key, record);
      else if (Array.isArray(filed)) filed.push(record);
      else this.byAddress.set(key, [filed, record]);
    }

    /** Counts one record of `record`'s identity less: `record` itself where it was counted. */
    remove(record) {
      const key = IdentityCounts.keyOf(record);
      const filed = this.byAddress.get(key);
      if (filed === undefined) return;
      if (!Array.isArray(filed)) {
        if (filed === record || sameIdentity(filed, record)) this.byAddress.delete(key);
        return;
      }
      let index = filed.indexOf(record);
      if (index < 0) index = filed.findIndex((other) => sameIdentity(other, record));
      if (index < 0) return;
      filed.splice(index, 1);
      if (filed.length === 1) this.byAddress.set(key, filed[0]);
    }
  }

  /** "127.0.0.1:5432", "[::]:80", or "10.0.0.2:51000 → 10.0.0.9:5432" for a connection; empty without addresses. */
  function addressText(record) {
    const local = localAddressText(record);
    const remote = textOf(record.remote_address);
    return remote ? `${local} → ${remote}` : local;
  }

  // The sockets of get_unlisted_sockets, as opposed to the scan's records:
  // they have no pid, so they are never offered for termination or details.
  const unlistedRecords = new WeakSet();

  function isUnlisted(record) {
    return unlistedRecords.has(record);
  }

  /** Marks a socket of get_unlisted_sockets as such. */
  function markUnlisted(record) {
    unlistedRecords.add(record);
  }

  // States of a TCP socket with no peer; any other known state has one.
  const UNCONNECTED_STATES = new Set(['', 'LISTEN', 'UNKNOWN', 'CLOSED', 'BOUND', 'IDLE']);

  /**
   * Whether the row is a listening socket, a connection (its port is the far
   * end's, so its process is a client of that port, not its owner) or some
   * other socket. The addresses decide when the record has them; else the state.
   */
  function socketKind(record) {
    if (record.remote_address !== undefined) {
      if (textOf(record.remote_address) !== '') return 'connection';
    } else if (!UNCONNECTED_STATES.has(textOf(record.state))) {
      return 'connection';
    }
    return textOf(record.state) === 'LISTEN' ? 'listener' : 'socket';
  }

  /** An unlisted socket that running as administrator would not show either: its process is in another container, say. */
  function isOutOfSight(socket) {
    return socket.reason === 'out_of_sight';
  }

  /** An unlisted socket in another network namespace, one this user may not enter to name its process. */
  function isInOtherNamespace(socket) {
    return socket.reason === 'other_namespace';
  }

  function sameRecords(next, current) {
    // A load whose changes were none gives back the very list it had.
    if (next === current) return true;
    if (next.length !== current.length) return false;
    for (let index = 0; index < next.length; index++) {
      const a = next[index];
      const b = current[index];
      for (const key in a) if (a[key] !== b[key]) return false;
      for (const key in b) if (!(key in a)) return false;
    }
    return true;
  }

  function isPortList(value) {
    return Array.isArray(value) && value.every((record) => record !== null && typeof record === 'object');
  }

  Object.assign(window, {
    filterAndSort,
    recordFilter,
    portRangeOf,
    sortKeyOf,
    sortKeyReader,
    prepareSearch,
    NUMERIC_SORT_FIELDS,
    textOf,
    IDENTITY_FIELDS,
    sameRow,
    identityOf,
    IdentityCounts,
    addressText,
    markUnlisted,
    isUnlisted,
    socketKind,
    isOutOfSight,
    isInOtherNamespace,
    sameRecords,
    isPortList,
  });
})();
