// Who runs a row's process and who holds its port, without a browser: the
// supervisor's label, the address by family, the network namespace, the
// sharers of a socket, what get_port_holders says after a kill, and a
// refusal for want of rights.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';
import { port, NAMESPACES, OWN_NAMESPACE } from '../support/records.mjs';

const page = loadPageScripts('texts.js', 'compact_map.js', 'port_holders.js', 'records.js');

const CRITERIA = { search: '', protocol: '', state: '', sortColumn: 'port', sortDirection: 'asc' };

describe('supervisorLabel and canStopSupervisor', () => {
  const cases = [
    { supervisor: null, label: '', stop: false },
    { supervisor: { kind: 'service', unit: 'nginx.service' }, label: 'nginx.service', stop: true },
    {
      supervisor: { kind: 'service', unit: 'cups.service', socket: 'cups.socket' },
      label: 'cups.service',
      stop: true,
    },
    {
      supervisor: { kind: 'user-service', unit: 'pipewire.service', uid: 1000 },
      label: 'pipewire.service',
      stop: true,
    },
    { supervisor: { kind: 'scope', unit: 'session-2.scope' }, label: 'session-2.scope', stop: false },
    { supervisor: { kind: 'socket', unit: 'ssh.socket' }, label: 'ssh.socket', stop: true },
    { supervisor: { kind: 'socket', unit: null }, label: '', stop: false },
    {
      supervisor: { kind: 'container', runtime: 'docker', id: '3f4e2b1a9c8d' },
      label: 'docker 3f4e2b1a9c8d',
      stop: true,
    },
    {
      supervisor: { kind: 'container', runtime: 'podman', id: 'aaaabbbbcccc', uid: 1000 },
      label: 'podman aaaabbbbcccc',
      stop: true,
    },
    {
      supervisor: { kind: 'container', runtime: 'kubernetes', id: '0123456789ab' },
      label: 'kubernetes 0123456789ab',
      stop: false,
    },
    {
      supervisor: { kind: 'container', runtime: 'containerd', id: '0123456789ab' },
      label: 'containerd 0123456789ab',
      stop: false,
    },
    { supervisor: { kind: 'something-new', unit: 'x.service' }, label: 'x.service', stop: false },
  ];
  for (const { supervisor, label, stop } of cases) {
    it(`${JSON.stringify(supervisor)}: "${label}", ${stop ? 'stoppable' : 'never stopped'}`, () => {
      assert.equal(page.supervisorLabel(supervisor), label);
      assert.equal(page.canStopSupervisor(supervisor), stop);
    });
  }
  it('a scope is not something that starts the process again; a service is', () => {
    assert.equal(page.restartsProcesses({ kind: 'scope', unit: 'session-2.scope' }), false);
    assert.equal(page.restartsProcesses({ kind: 'service', unit: 'nginx.service' }), true);
    assert.equal(page.restartsProcesses(null), false);
  });
});

describe('addresses by family, and the port a kill may free', () => {
  const cases = [
    { record: { local_address: '*:80', family: 'IPv6' }, shown: '[::]:80', local: 80 },
    { record: { local_address: '*:80', family: 'IPv4' }, shown: '*:80', local: 80 },
    { record: { local_address: '[::1]:5432', family: 'IPv6' }, shown: '[::1]:5432', local: 5432 },
    {
      record: { port: 443, local_address: '10.0.0.2:51000', remote_address: '10.0.0.9:443', family: 'IPv4' },
      shown: '10.0.0.2:51000',
      local: 51000,
    },
    { record: { port: 8080 }, shown: '', local: 8080 },
    { record: { port: 0, local_address: '*:*' }, shown: '*:*', local: null },
  ];
  for (const { record, shown, local } of cases) {
    it(`${JSON.stringify(record)} shows "${shown}", watches ${local}`, () => {
      assert.equal(page.localAddressText(record), shown);
      assert.equal(page.localPortOf(record), local);
    });
  }
});

describe('search finds the supervisor and the family', () => {
  const RECORDS = [
    port({ port: 80, pid: 10, process_name: 'nginx', local_address: '*:80', family: 'IPv4' }),
    port({
      port: 80,
      pid: 10,
      process_name: 'nginx',
      local_address: '*:80',
      family: 'IPv6',
      supervisor: { kind: 'service', unit: 'nginx.service' },
    }),
    port({ port: 5000, pid: 20, supervisor: { kind: 'container', runtime: 'docker', id: '3f4e2b1a9c8d' } }),
  ];
  const cases = [
    { text: 'nginx.service', found: ['IPv6'] },
    { text: 'NGINX.SERV', found: ['IPv6'] },
    { text: 'ipv6', found: ['IPv6'] },
    { text: 'ipv4', found: ['IPv4'] },
    { text: '[::]:80', found: ['IPv6'] },
    { text: '*:80', found: ['IPv4', 'IPv6'] },
    { text: 'docker 3f4e', found: [undefined] },
    { text: '3f4e2b1a9c8d', found: [undefined] },
    // The parts searched are kept apart: nothing matches across their seam.
    { text: 'service ipv6', found: [] },
    { text: '*:80 *:80', found: [] },
  ];
  for (const { text, found } of cases) {
    it(`"${text}"`, () => {
      const result = page.filterAndSort(RECORDS, { ...CRITERIA, search: text });
      assert.deepEqual(
        result.map((record) => record.family),
        found,
      );
    });
  }
});

describe('the network namespace of a socket', () => {
  const inside = (kind) => port(NAMESPACES[kind]);
  const cases = [
    {
      name: 'a container',
      record: inside('container'),
      label: { en: '📦 web-1', zh: '📦 web-1' },
      described: { en: 'container web-1 (3f2a9c1b7d4e)', zh: '容器 web-1（3f2a9c1b7d4e）' },
      args: { netns: '4026532301' },
    },
    {
      name: 'a pod, whose name is its id',
      record: inside('pod'),
      label: { en: 'pod 5c1e7f6a-2b3d-4e8f-9a0b-1c2d3e4f5a6b', zh: 'Pod 5c1e7f6a-2b3d-4e8f-9a0b-1c2d3e4f5a6b' },
      described: { en: 'pod 5c1e7f6a-2b3d-4e8f-9a0b-1c2d3e4f5a6b', zh: 'Pod 5c1e7f6a-2b3d-4e8f-9a0b-1c2d3e4f5a6b' },
      args: { netns: '4026532302' },
    },
    {
      name: 'a service',
      record: inside('service'),
      label: { en: 'service nginx.service', zh: '服务 nginx.service' },
      described: { en: 'service nginx.service (4026532303)', zh: '服务 nginx.service（4026532303）' },
      args: { netns: '4026532303' },
    },
    {
      name: 'a namespace of ip netns',
      record: inside('named'),
      label: { en: 'ip netns blue', zh: 'ip netns blue' },
      described: { en: 'ip netns blue (4026532304)', zh: 'ip netns blue（4026532304）' },
      args: { netns: '4026532304' },
    },
    {
      name: 'another namespace, named by its inode',
      record: inside('other'),
      label: { en: 'netns 4026532305', zh: 'netns 4026532305' },
      described: { en: 'netns 4026532305', zh: 'netns 4026532305' },
      args: { netns: '4026532305' },
    },
    {
      name: 'a kind not known yet, as another namespace',
      record: port({ netns: '4026532306', namespace: { kind: 'vm', name: 'guest', id: '' } }),
      label: { en: 'netns guest', zh: 'netns guest' },
      described: { en: 'netns guest', zh: 'netns guest' },
      args: { netns: '4026532306' },
    },
    { name: 'our own', record: port(OWN_NAMESPACE), args: {} },
    { name: 'another machine’s, never known', record: port({ netns: null, namespace: null }), args: {} },
    { name: 'a back end that predates namespaces', record: port(), args: {} },
    // Of the wrong shape: nothing to show; the command still goes where the socket is.
    ...[
      ['a text', 'web-1'],
      ['a list', ['container', 'web-1']],
      ['a kind that is no text', { kind: 7, name: 'web-1', id: 'x' }],
      ['no name and no id', { kind: 'container' }],
      ['a name and id that are no texts', { kind: 'container', name: 42, id: { id: 1 } }],
    ].map(([shape, namespace]) => ({
      name: `${shape}, as none`,
      record: port({ netns: '4026532307', namespace }),
      args: { netns: '4026532307' },
    })),
    {
      name: 'a namespace without its inode, whose commands go to our own',
      record: port({ netns: null, namespace: NAMESPACES.container.namespace }),
      label: { en: '📦 web-1', zh: '📦 web-1' },
      described: { en: 'container web-1 (3f2a9c1b7d4e)', zh: '容器 web-1（3f2a9c1b7d4e）' },
      args: {},
    },
  ];
  for (const { name, record, label = { en: '', zh: '' }, described = { en: '', zh: '' }, args } of cases) {
    it(`${name}: labelled "${label.en}", and the arguments that name it`, () => {
      try {
        for (const language of ['en', 'zh']) {
          page.currentLanguage = language;
          assert.equal(page.namespaceLabel(record), label[language], language);
          assert.equal(page.describeNamespace(record), described[language], language);
        }
      } finally {
        page.currentLanguage = 'en';
      }
      assert.deepEqual(page.namespaceArguments(record), args);
    });
  }
});

describe('search finds the network namespace', () => {
  const RECORDS = [
    port({ port: 80, pid: 10, process_name: 'nginx', ...NAMESPACES.container }),
    port({ port: 81, pid: 11, process_name: 'nginx', ...NAMESPACES.named }),
    port({ port: 82, pid: 12, process_name: 'nginx', ...NAMESPACES.pod }),
    port({ port: 83, pid: 13, process_name: 'nginx', ...OWN_NAMESPACE }),
    port({ port: 84, pid: 14, process_name: 'nginx', netns: '4026532309', namespace: 'web-2' }),
  ];
  const cases = [
    { text: 'WEB-1', ports: [80], why: 'the name, in any case' },
    { text: '3f2a9c', ports: [80], why: 'the id' },
    { text: 'container', ports: [80], why: 'the kind in English' },
    { text: '容器', ports: [80], why: 'the kind in Chinese, whatever the language shown' },
    { text: 'blue', ports: [81], why: 'a namespace of ip netns by its name' },
    { text: 'ip netns', ports: [81], why: 'its kind' },
    { text: 'pod 5c1e', ports: [82], why: 'a pod as its label shows it' },
    { text: 'container web-1 (3f2a', ports: [80], why: 'a container as the details panel writes it' },
    { text: '5c1e7f6a', ports: [82], why: 'a pod by its id' },
    { text: '40265318', ports: [], why: 'not the inode of our own namespace, which every record would match' },
    { text: 'web-2', ports: [], why: 'not a namespace of the wrong shape' },
  ];
  for (const { text, ports, why } of cases) {
    it(`"${text}" finds ${why}`, () => {
      const found = page.filterAndSort(RECORDS, { ...CRITERIA, search: text }).map((record) => record.port);
      assert.deepEqual(found, ports);
    });
  }
});

describe('socketSharers', () => {
  const master = port({ port: 80, pid: 100, process_name: 'nginx', cookie: '5551' });
  const workers = [
    port({ port: 80, pid: 102, process_name: 'nginx', cookie: '5551' }),
    port({ port: 80, pid: 101, process_name: 'nginx', cookie: '5551' }),
    // The worker's IPv6 socket is another socket.
    port({ port: 80, pid: 101, process_name: 'nginx', cookie: '5552' }),
  ];
  const other = port({ port: 8080, pid: 200, cookie: '7777' });
  const all = [master, ...workers, other];

  it('names the other processes of the same socket once each, by pid', () => {
    assert.deepEqual(page.socketSharers(master, all), [
      { pid: 101, name: 'nginx' },
      { pid: 102, name: 'nginx' },
    ]);
    assert.equal(page.processList(page.socketSharers(master, all)), 'nginx (101), nginx (102)');
  });
  it('a socket no other process holds has none; nor has a record whose cookie is not known', () => {
    assert.deepEqual(page.socketSharers(other, all), []);
    const unknown = port({ pid: 100, cookie: null });
    assert.deepEqual(page.socketSharers(unknown, [unknown, port({ pid: 101, cookie: null }), port({ pid: 102 })]), []);
  });
});

describe('splitByDescent', () => {
  const link = (pid, name = 'nginx') => ({ pid, name });
  const sharers = [
    { pid: 101, name: 'nginx' },
    { pid: 102, name: 'nginx' },
  ];
  const cases = [
    {
      name: 'workers forked by the process descend from it',
      chains: [
        [link(101), link(100), link(1, 'systemd')],
        [link(102), link(100), link(1, 'systemd')],
      ],
      descendants: [101, 102],
    },
    {
      name: 'a grandchild descends from it too',
      chains: [
        [link(101), link(150, 'sh'), link(100), link(1, 'systemd')],
        [link(102), link(1, 'systemd')],
      ],
      descendants: [101],
    },
    {
      name: 'an unread chain (null, a failure) leaves a sharer independent',
      chains: [null, undefined],
      descendants: [],
    },
    {
      name: 'only an ancestor counts, not the sharer itself',
      chains: [[link(100)], [link(102), link(1, 'systemd')]],
      descendants: [],
    },
    {
      name: 'a chain of another process (the pid ended and was taken) proves nothing',
      chains: [
        [link(999), link(100)],
        [link(102), link(100)],
      ],
      descendants: [102],
    },
  ];
  for (const { name, chains, descendants } of cases) {
    it(name, () => {
      const split = page.splitByDescent(100, sharers, chains);
      assert.deepEqual(
        split.descendants.map((sharer) => sharer.pid),
        descendants,
      );
      assert.deepEqual(
        split.independent.map((sharer) => sharer.pid),
        [101, 102].filter((pid) => !descendants.includes(pid)),
      );
    });
  }
});

describe('portOutcome', () => {
  const before = [port({ pid: 100 }), port({ pid: 101 }), port({ pid: 102 })];
  const killed = port({ pid: 102, process_name: 'nginx', supervisor: { kind: 'service', unit: 'nginx.service' } });
  const holder = (pid, local = '*:80', fields = {}) =>
    port({ port: 80, pid, process_name: 'nginx', local_address: local, ...fields });

  it('free when no record has the port at its own end', () => {
    const outcome = page.portOutcome([], 80, before, killed);
    assert.equal(outcome.free, true);
    assert.deepEqual(outcome.holders, []);
  });
  it('a record with the port at another end, or of another port, does not hold it', () => {
    const client = port({ port: 80, pid: 300, local_address: '127.0.0.1:40000', remote_address: '127.0.0.1:80' });
    assert.equal(page.portOutcome([client, holder(5, '*:8080')], 80, before, killed).free, true);
  });
  it('the processes still holding it, once each; new ones of the same program or supervisor were started again', () => {
    const other = { process_name: 'caddy' };
    const sameUnit = { process_name: 'nginx-debug', supervisor: { kind: 'service', unit: 'nginx.service' } };
    const outcome = page.portOutcome(
      [holder(101), holder(101, '[::]:80'), holder(4301), holder(4400, '*:80', other), holder(4500, '*:80', sameUnit)],
      80,
      before,
      killed,
    );
    assert.equal(outcome.free, false);
    assert.deepEqual(outcome.holders, [
      { pid: 101, name: 'nginx' },
      { pid: 4301, name: 'nginx' },
      { pid: 4400, name: 'caddy' },
      { pid: 4500, name: 'nginx-debug' },
    ]);
    assert.deepEqual(outcome.started, [
      { pid: 4301, name: 'nginx' },
      { pid: 4500, name: 'nginx-debug' },
    ]);
  });
  it('an answer that is not a list says nothing holds the port', () => {
    assert.equal(page.portOutcome(null, 80, before, killed).free, true);
  });
});

describe('stopFailure', () => {
  it('splits off the command to run as administrator', () => {
    assert.deepEqual(
      page.stopFailure(
        'Failed to stop nginx.service: Access denied\nrun as administrator: sudo systemctl stop nginx.service',
      ),
      { reason: 'Failed to stop nginx.service: Access denied', command: 'sudo systemctl stop nginx.service' },
    );
  });
  it('any other refusal is its reason alone', () => {
    assert.deepEqual(page.stopFailure('podman is not installed (No such file or directory (os error 2))'), {
      reason: 'podman is not installed (No such file or directory (os error 2))',
      command: '',
    });
  });
});
