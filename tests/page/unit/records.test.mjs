// What the page knows about records without a browser: search, filters and
// sort; a row's identity across loads; the kind of socket a row is; whether
// two lists hold the same records.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';
import { port } from '../support/records.mjs';

const page = loadPageScripts('compact_map.js', 'port_holders.js', 'records.js');

const PORTS = [
  port({ port: 8080, pid: 501, process_name: 'node', command: 'node server.js' }),
  port({ port: 443, pid: 1800, process_name: 'Safari', command: '/Applications/Safari.app', state: 'ESTABLISHED' }),
  port({
    port: 5353,
    protocol: 'UDP',
    pid: 210,
    process_name: 'mDNSResponder',
    command: '/usr/sbin/mDNSResponder',
    state: 'UNKNOWN',
  }),
  port({ port: 22, pid: 77, process_name: 'sshd', command: '/usr/sbin/sshd -D --tcp', state: 'TIME_WAIT' }),
  port({ port: 9000, pid: 42, process_name: 'php-fpm', command: 'php-fpm: master process (/etc/php80.conf)' }),
];

const CRITERIA = { search: '', protocol: '', state: '', sortColumn: 'port', sortDirection: 'asc' };

function run(records, criteria) {
  return page.filterAndSort(records, { ...CRITERIA, ...criteria });
}

describe('filterAndSort: search', () => {
  const cases = [
    { name: 'empty text keeps every record', text: '', ports: [22, 443, 5353, 8080, 9000] },
    { name: 'digits match port, pid, name and command text', text: '80', ports: [443, 8080, 9000] },
    { name: 'matches part of a pid', text: '21', ports: [5353] },
    { name: 'process name is case-insensitive', text: 'SAFARI', ports: [443] },
    { name: 'command is case-insensitive', text: 'MASTER PROCESS', ports: [9000] },
    { name: 'protocol is not searched', text: 'udp', ports: [] },
    { name: 'tcp matches only names and commands holding it', text: 'tcp', ports: [22] },
    { name: 'state is not searched', text: 'listen', ports: [] },
    { name: 'a leading blank is kept', text: ' -d', ports: [22] },
    { name: 'a leading blank matches only where the blank is', text: ' node', ports: [] },
  ];
  for (const { name, text, ports } of cases) {
    it(name, () => {
      assert.deepEqual(
        run(PORTS, { search: text }).map((record) => record.port),
        ports,
      );
    });
  }

  // A listener on IPv4 and IPv6, a loopback connection (its port is the far
  // end's), an IPv6 connection, and a listener on every IPv6 address, which
  // lsof writes "*:80" and the table shows as "[::]:80".
  const WITH_ADDRESSES = [
    port({ port: 5432, pid: 900, local_address: '127.0.0.1:5432', remote_address: null, family: 'IPv4' }),
    port({ port: 5432, pid: 900, local_address: '[::1]:5432', remote_address: null, family: 'IPv6' }),
    port({
      port: 5432,
      pid: 1200,
      local_address: '127.0.0.1:47801',
      remote_address: '127.0.0.1:5432',
      family: 'IPv4',
    }),
    port({
      port: 443,
      pid: 1300,
      local_address: '[2001:db8:85a3:8d3:1319:8a2e:370:7348]:51544',
      remote_address: '[2606:4700:4700:0:0:0:0:1111]:443',
      family: 'IPv6',
    }),
    port({ port: 80, pid: 1400, local_address: '*:80', remote_address: null, family: 'IPv6' }),
  ];
  const addressCases = [
    { text: '127.0.0.1', pids: [900, 1200], why: 'either end of a connection, and a listener' },
    { text: '[::1]', pids: [900], why: 'an IPv6 address as written' },
    { text: ':47801', pids: [1200], why: 'a local port that is not the record’s port' },
    { text: '0.0.0.0', pids: [], why: 'nothing where no address holds it' },
    { text: '8A2E:370', pids: [1300], why: 'IPv6 digits in either case' },
    { text: '47801 → 127.0.0.1:54', pids: [1200], why: 'both ends of a connection as shown' },
    { text: 'ipv6', pids: [900, 1300, 1400], why: 'the family' },
    { text: '[::]:80', pids: [1400], why: 'a listener on every IPv6 address as shown' },
    { text: '*:80', pids: [1400], why: 'a listener on every IPv6 address as lsof writes it' },
    { text: '5432ipv4', pids: [], why: 'no match that runs from one part into the next' },
  ];
  for (const { text, pids, why } of addressCases) {
    it(`"${text}" finds ${why}`, () => {
      const found = run(WITH_ADDRESSES, { search: text, sortColumn: 'pid' }).map((record) => record.pid);
      assert.deepEqual([...new Set(found)], pids);
    });
  }
});

describe('port ranges', () => {
  const parses = [
    { text: '8000-9000', range: { low: 8000, high: 9000 } },
    { text: ' 8000 - 9000 ', range: { low: 8000, high: 9000 }, why: 'blanks around the numbers' },
    { text: '9000-8000', range: { low: 8000, high: 9000 }, why: 'either way round' },
    { text: '0-65535', range: { low: 0, high: 65535 }, why: 'every port' },
    { text: '443-443', range: { low: 443, high: 443 }, why: 'one port' },
    { text: '8000-65536', range: null, why: 'no port above 65535' },
    { text: '8000-', range: null, why: 'one number' },
    { text: '-9000', range: null },
    { text: '8000-9000-10000', range: null },
    { text: '80a-90', range: null },
    { text: '8000–9000', range: null, why: 'an en dash is text' },
    { text: '', range: null },
  ];
  for (const { text, range, why } of parses) {
    it(`portRangeOf("${text}") is ${JSON.stringify(range)}${why ? `: ${why}` : ''}`, () => {
      assert.deepEqual(page.portRangeOf(text), range);
    });
  }

  const RANGED = [
    port({ port: 80, pid: 1, process_name: 'nginx', command: 'nginx' }),
    port({ port: 8000, pid: 2, process_name: 'uvicorn', command: 'uvicorn' }),
    port({ port: 8500, pid: 3, process_name: 'consul', command: 'consul' }),
    port({ port: 9000, pid: 4, process_name: 'php-fpm', command: 'php-fpm' }),
    port({ port: 9001, pid: 5, process_name: 'supervisord', command: 'supervisord' }),
    // A connection's Port is its far end's: its own port lies outside.
    port({
      port: 8443,
      pid: 6,
      process_name: 'curl',
      command: 'curl',
      state: 'ESTABLISHED',
      local_address: '127.0.0.1:51000',
      remote_address: '127.0.0.1:8443',
    }),
    // Outside the range, found by the text.
    port({ port: 22, pid: 7, process_name: 'worker', command: 'worker --ports 8000-9000' }),
  ];
  const searches = [
    { text: '8000-9000', ports: [22, 8000, 8443, 8500, 9000], why: 'the ports between, both ends in, and the text' },
    { text: '50000-52000', ports: [], why: 'not the local port of a connection' },
    { text: '80-80', ports: [80] },
  ];
  for (const { text, ports, why } of searches) {
    it(`"${text}" finds ${why ?? ports.join(', ')}`, () => {
      assert.deepEqual(
        run(RANGED, { search: text }).map((record) => record.port),
        ports,
      );
    });
  }
});

describe('filterAndSort: filters and sort', () => {
  it('filters by exact protocol and state, together with the search', () => {
    assert.deepEqual(
      run(PORTS, { protocol: 'UDP' }).map((record) => record.port),
      [5353],
    );
    assert.deepEqual(
      run(PORTS, { state: 'LISTEN' }).map((record) => record.port),
      [8080, 9000],
    );
    assert.deepEqual(
      run(PORTS, { state: 'LISTEN', protocol: 'TCP', search: 'php' }).map((record) => record.port),
      [9000],
    );
    assert.deepEqual(run(PORTS, { protocol: 'tcp' }), [], 'the filters match exactly');
  });

  it('sorts numbers as numbers, either way', () => {
    assert.deepEqual(
      run(PORTS, { sortColumn: 'pid' }).map((record) => record.pid),
      [42, 77, 210, 501, 1800],
    );
    assert.deepEqual(
      run(PORTS, { sortColumn: 'port', sortDirection: 'desc' }).map((record) => record.port),
      [9000, 8080, 5353, 443, 22],
    );
  });

  it('sorts text lower-cased by code unit, without locale collation', () => {
    const records = ['b', 'A', 'Z', 'é', 'aB', 'a_b'].map((name, index) =>
      port({ port: index + 1, process_name: name }),
    );
    // "_" (0x5f) comes before "b", "é" after "z".
    assert.deepEqual(
      run(records, { sortColumn: 'process_name' }).map((record) => record.process_name),
      ['A', 'a_b', 'aB', 'b', 'Z', 'é'],
    );
    assert.deepEqual(
      run(PORTS, { sortColumn: 'state' }).map((record) => record.state),
      ['ESTABLISHED', 'LISTEN', 'LISTEN', 'TIME_WAIT', 'UNKNOWN'],
    );
  });

  it('leaves the given list as it is', () => {
    const records = [...PORTS];
    run(records, { sortColumn: 'pid', sortDirection: 'desc', search: 'a' });
    assert.deepEqual(records, PORTS);
  });
});

describe('identity', () => {
  const record = port({ pid: 300, start_time: 5000, local_address: '127.0.0.1:8080', remote_address: null });

  it('sameRow: the same process and socket, whatever its state', () => {
    const { sameRow } = page;
    const cases = [
      { other: { ...record, state: 'CLOSE_WAIT', command: 'changed' }, same: true, why: 'state and command change' },
      { other: { ...record, start_time: 6000 }, same: false, why: 'a reused pid is another process' },
      { other: { ...record, local_address: '[::1]:8080' }, same: false, why: 'another socket of the process' },
      { other: { ...record, protocol: 'UDP' }, same: false, why: 'another protocol' },
    ];
    for (const { other, same, why } of cases) assert.equal(sameRow(record, other), same, why);
    // Fields the wanted record lacks or has as null are not compared.
    assert.equal(sameRow({ ...record, start_time: null }, { ...record, start_time: 6000 }), true);
    assert.equal(sameRow({ pid: 300, port: 8080 }, record), true);
    const own = { ...record, netns: '4026531840' };
    assert.equal(sameRow(own, { ...record, netns: '4026532301' }), false, 'the same ends in another network namespace');
  });

  it('identityOf tells records apart by process and both ends, not by state', () => {
    const { identityOf } = page;
    assert.equal(identityOf(record), identityOf({ ...record, state: 'ESTABLISHED', command: 'x' }));
    assert.notEqual(identityOf(record), identityOf({ ...record, remote_address: '10.0.0.1:1' }));
    assert.notEqual(identityOf(record), identityOf({ ...record, pid: 301 }));
  });

  it('IdentityCounts counts records by identity, whatever else they share', () => {
    const { IdentityCounts, identityOf } = page;
    const listener = port({ pid: 300, port: 8080, local_address: '0.0.0.0:8080', remote_address: null });
    const worker = { ...listener, pid: 301 };
    const unaddressed = port({ pid: 300, port: 53, protocol: 'UDP', local_address: null, remote_address: null });
    const counts = new IdentityCounts([listener, worker, { ...listener, state: 'CLOSE_WAIT' }, unaddressed]);
    const cases = [
      { record: { ...listener, command: 'other' }, has: true, why: 'the same identity in another object' },
      { record: { ...listener, pid: '300' }, has: true, why: 'a pid as text is the same pid, as identityOf has it' },
      { record: { ...listener, pid: 302 }, has: false, why: 'another process on the same address' },
      { record: { ...listener, remote_address: '10.0.0.1:1' }, has: false, why: 'another remote end' },
      { record: { ...listener, protocol: 'UDP' }, has: false, why: 'another protocol' },
      { record: { ...unaddressed, state: 'X' }, has: true, why: 'no address: the identity is the key' },
      { record: { ...unaddressed, port: 54 }, has: false, why: 'no address, another port' },
    ];
    for (const { record, has, why } of cases) {
      assert.equal(counts.has(record), has, why);
      assert.equal(
        identityOf(record) === identityOf(listener) ||
          identityOf(record) === identityOf(worker) ||
          identityOf(record) === identityOf(unaddressed),
        has,
        why,
      );
    }

    // Two records alike: the identity is counted until both have gone.
    counts.remove({ ...listener });
    assert.equal(counts.has(listener), true, 'one of two alike removed');
    counts.remove(listener);
    assert.equal(counts.has(listener), false, 'both removed');
    assert.equal(counts.has(worker), true, 'the other process on the address stays');
    counts.remove(worker);
    counts.remove(worker);
    assert.equal(counts.has(worker), false, 'removing what is not counted changes nothing');
    counts.add(worker);
    assert.equal(counts.has(worker), true);
    counts.remove(unaddressed);
    assert.equal(counts.has(unaddressed), false);
  });

  it('addressText joins a connection’s ends', () => {
    assert.equal(page.addressText(record), '127.0.0.1:8080');
    assert.equal(page.addressText({ local_address: 'a:1', remote_address: 'b:2' }), 'a:1 → b:2');
    assert.equal(page.addressText({}), '');
  });
});

describe('socketKind', () => {
  const cases = [
    { record: { state: 'LISTEN', local_address: '*:22', remote_address: null }, kind: 'listener' },
    { record: { state: 'ESTABLISHED', local_address: 'a:1', remote_address: 'b:2' }, kind: 'connection' },
    { record: { state: 'UNKNOWN', local_address: '*:5353', remote_address: null }, kind: 'socket' },
    // Without addresses the state decides.
    { record: { state: 'LISTEN' }, kind: 'listener' },
    { record: { state: 'TIME_WAIT' }, kind: 'connection' },
    { record: { state: 'UNKNOWN' }, kind: 'socket' },
    { record: {}, kind: 'socket' },
    // With addresses, a state with a peer but no remote end is not a connection.
    { record: { state: 'ESTABLISHED', remote_address: '' }, kind: 'socket' },
  ];
  for (const { record, kind } of cases) {
    it(`${JSON.stringify(record)} is a ${kind}`, () => {
      assert.equal(page.socketKind(record), kind);
    });
  }
});

describe('sameRecords and isPortList', () => {
  it('compares lists field by field, in order', () => {
    const { sameRecords } = page;
    const a = [port(), port({ port: 22 })];
    assert.equal(sameRecords(a, structuredClone(a)), true);
    assert.equal(sameRecords(a, [a[1], a[0]]), false, 'order counts');
    assert.equal(sameRecords(a, [a[0]]), false, 'length counts');
    assert.equal(sameRecords(a, [a[0], { ...a[1], state: 'ESTABLISHED' }]), false, 'a changed field');
    assert.equal(sameRecords(a, [a[0], { ...a[1], owner: 'root' }]), false, 'a field more');
    assert.equal(sameRecords([], []), true);
  });

  it('takes only a list of objects as a port list', () => {
    const { isPortList } = page;
    assert.equal(isPortList([port()]), true);
    assert.equal(isPortList([]), true);
    for (const value of [null, {}, 'x', [null], [1], [port(), 'x']]) assert.equal(isPortList(value), false);
  });
});
