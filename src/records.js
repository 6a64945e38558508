// What the page knows about a record without looking at the page: the
// search, filter and sort of the table, a row's identity across loads, the
// kind of socket it is, and whether two lists hold the same records. Reads
// nothing but its arguments, so it also runs outside the page.
/* global localAddressText, supervisorLabel */
(() => {
  'use strict';

  const NUMERIC_SORT_FIELDS = new Set(['port', 'pid', 'bytes_sent', 'bytes_received']);

  // ---- filtering and sorting (pure) ---------------------------------------

  // Lower-cased and decimal forms of each record, computed once per record
  // object; a new load brings new objects. Kept on the record itself under a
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
    const direction = criteria.sortDirection === 'desc' ? -1 : 1;
    const matches = [];
    for (const record of records) {
      if (passes(record)) matches.push({ record, key: sortKeyOf(record, criteria.sortColumn) });
    }
    // Plain code-unit order, not locale collation, so the order never depends
    // on the machine's locale. The sort is stable: equal keys keep the list's order.
    matches.sort((a, b) => (a.key < b.key ? -direction : a.key > b.key ? direction : 0));
    return matches.map((match) => match.record);
  }

  /** Whether a record passes the search, protocol and state of `criteria`, as a function of the record. */
  function recordFilter(criteria) {
    const search = criteria.search.toLowerCase();
    const { protocol, state: wantedState } = criteria;
    return (record) => {
      if (protocol && record.protocol !== protocol) return false;
      if (wantedState && record.state !== wantedState) return false;
      if (!search) return true;
      const keys = keysOf(record);
      return (
        keys.port.includes(search) ||
        keys.process_name.includes(search) ||
        keys.pid.includes(search) ||
        keys.address.includes(search) ||
        keys.command.includes(search) ||
        keys.runBy.includes(search)
      );
    };
  }

  /** What `record` sorts by in the column `sortColumn`: a number for the numeric columns, else lower-cased text. */
  function sortKeyOf(record, sortColumn) {
    return keysOf(record)[NUMERIC_SORT_FIELDS.has(sortColumn) ? `${sortColumn}Number` : sortColumn];
  }

  function keysOf(record) {
    let keys = record[KEYS];
    if (!keys) {
      keys = {
        port: textOf(record.port),
        pid: textOf(record.pid),
        portNumber: numberOf(record.port),
        pidNumber: numberOf(record.pid),
        bytes_sentNumber: numberOf(record.bytes_sent),
        bytes_receivedNumber: numberOf(record.bytes_received),
        protocol: textOf(record.protocol).toLowerCase(),
        // Another user's socket has no process to name; its owner stands in.
        process_name: textOf(isUnlisted(record) ? record.owner : record.process_name).toLowerCase(),
        state: textOf(record.state).toLowerCase(),
        // As shown, and as lsof writes it: "[::]:80" and "*:80" both find an IPv6 listener.
        // A line break, which no search text holds, keeps the parts from matching across.
        address: `${addressText(record)}\n${textOf(record.local_address)}`.toLowerCase(),
        command: textOf(record.command).toLowerCase(),
        // The unit or container that runs the process, and the family ("ipv6").
        runBy: `${supervisorLabel(record.supervisor)}\n${textOf(record.family)}`.toLowerCase(),
      };
      Object.defineProperty(record, KEYS, { value: keys });
    }
    return keys;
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
  // moving from ESTABLISHED to CLOSE_WAIT is still the same row.
  const IDENTITY_FIELDS = ['pid', 'start_time', 'protocol', 'port', 'local_address', 'remote_address'];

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
    // Kept per record object: a refresh's unchanged records keep their objects,
    // so telling a long list's new records from the old costs no joining.
    let identity = identities.get(record);
    if (identity === undefined) {
      identity = [record.pid, record.protocol, record.local_address, record.remote_address, record.port]
        .map(textOf)
        .join('\u0000');
      identities.set(record, identity);
    }
    return identity;
  }

  const identities = new WeakMap();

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
    sortKeyOf,
    NUMERIC_SORT_FIELDS,
    textOf,
    IDENTITY_FIELDS,
    sameRow,
    identityOf,
    addressText,
    markUnlisted,
    isUnlisted,
    socketKind,
    isOutOfSight,
    sameRecords,
    isPortList,
  });
})();
