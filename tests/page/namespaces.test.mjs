// Sockets in other network namespaces (containers, pods, services, `ip
// netns`): the label beside the process and its tooltip, the search, the
// details panel, where the confirmations say the socket is, and the netns
// that the watch after a kill and the close of a connection send along. The
// list comes as the page loads it, get_port_changes in columns.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';
import { FakeBackEnd } from './support/fake_back_end.mjs';
import { NAMESPACES, OWN_NAMESPACE } from './support/records.mjs';

const DOCKER = { kind: 'container', runtime: 'docker', id: '3f2a9c1b7d4e' };
const record = (fields) =>
  port({
    start_time: '100',
    remote_address: null,
    family: 'IPv4',
    bytes_sent: null,
    bytes_received: null,
    cookie: null,
    supervisor: null,
    ...OWN_NAMESPACE,
    ...fields,
  });
// In port order: 53, 443, 5432, 8080 (the container's, then ours), 9000.
const BLUE = record({
  port: 53,
  protocol: 'UDP',
  pid: 700,
  process_name: 'dnsmasq',
  state: 'UNKNOWN',
  local_address: '10.200.0.1:53',
  ...NAMESPACES.named,
});
const HOST_CLIENT = record({
  port: 443,
  pid: 601,
  process_name: 'curl',
  state: 'ESTABLISHED',
  local_address: '192.168.1.5:50000',
  remote_address: '93.184.216.34:443',
  bytes_sent: 10,
  bytes_received: 20,
  cookie: '9002',
});
const WEB_CLIENT = record({
  port: 5432,
  pid: 500,
  state: 'ESTABLISHED',
  local_address: '172.17.0.2:40312',
  remote_address: '172.17.0.3:5432',
  bytes_sent: 10,
  bytes_received: 20,
  cookie: '9001',
  supervisor: DOCKER,
  ...NAMESPACES.container,
});
const WEB = record({ port: 8080, pid: 500, local_address: '*:8080', supervisor: DOCKER, ...NAMESPACES.container });
// Our own namespace holds port 8080 as well: the container's is another port 8080.
const HOST = record({ port: 8080, pid: 600, process_name: 'caddy', local_address: '*:8080' });
// A namespace of the wrong shape reads as none.
const ODD = record({ port: 9000, pid: 800, local_address: '*:9000', netns: '4026532309', namespace: 'web-2' });
const RECORDS = [BLUE, HOST_CLIENT, WEB_CLIENT, WEB, HOST, ODD];
const ROW = { blue: 0, hostClient: 1, webClient: 2, web: 3, host: 4, odd: 5 };

const browser = usePageBrowser();

const open = (options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    storage: { autoRefresh: 'false', ...options.storage },
    responses: {
      get_port_changes: { resolve: new FakeBackEnd().answer(null, RECORDS, 'columns') },
      get_unlisted_sockets: { resolve: [] },
      get_process_details: { resolve: null },
      get_process_chain: { resolve: null },
      kill_process_by_pid: { resolve: true },
      get_port_holders: { resolve: [] },
      close_connection: { resolve: true },
      ...options.responses,
    },
  });

/** Each row's process cell: the name, the namespace's label and tooltip, the supervisor's label. */
function processCells(page) {
  return page.page.$$eval(SELECTORS.rows, (rows) =>
    rows.map((row) => {
      const cell = row.cells[2];
      const namespace = cell.querySelector('.namespace-label');
      return {
        name: cell.firstChild.textContent,
        namespace: namespace?.textContent ?? null,
        title: namespace?.title ?? null,
        supervisor: cell.querySelector('.supervisor-label')?.textContent ?? null,
      };
    }),
  );
}

describe('the label beside the process', () => {
  const cases = [
    {
      language: 'en',
      web: { namespace: '📦 web-1', title: 'Network namespace of container web-1 (3f2a9c1b7d4e)' },
      blue: { namespace: 'ip netns blue', title: 'Network namespace of ip netns blue (4026532304)' },
    },
    {
      language: 'zh',
      web: { namespace: '📦 web-1', title: '容器 web-1（3f2a9c1b7d4e）的网络命名空间' },
      blue: { namespace: 'ip netns blue', title: 'ip netns blue（4026532304）的网络命名空间' },
    },
  ];
  for (const { language, web, blue } of cases) {
    it(`names a container and a namespace of ip netns, with their kind and id in the tooltip (${language})`, async () => {
      const page = await open({ storage: { language } });
      const cells = await processCells(page);
      assert.deepEqual(cells[ROW.web], { name: 'node', ...web, supervisor: 'docker 3f2a9c1b7d4e' });
      assert.deepEqual(cells[ROW.blue], { name: 'dnsmasq', ...blue, supervisor: null });
      for (const row of [ROW.hostClient, ROW.host, ROW.odd]) {
        assert.equal(cells[row].namespace, null, `row ${row} is in our own namespace, or in none the page can tell`);
      }
      assert.deepEqual(page.ownPageErrors(), []);
    });
  }

  it('keeps the namespace and the supervisor on one line, the row its height', async () => {
    const page = await open();
    const sizes = await page.page.$$eval(SELECTORS.rows, (rows) =>
      rows.map((row) => ({
        row: row.getBoundingClientRect().height,
        lines: row.cells[2].querySelectorAll('.process-labels').length,
      })),
    );
    const height = await page.page.evaluate(() =>
      parseFloat(getComputedStyle(document.querySelector('.port-table')).getPropertyValue('--row-height')),
    );
    for (const size of sizes) assert.equal(Math.round(size.row), height);
    assert.equal(sizes[ROW.web].lines, 1);
  });

  it('follows a language switch where the kind has a word of its own', async () => {
    const page = await open({
      responses: {
        get_port_changes: {
          resolve: new FakeBackEnd().answer(null, [{ ...HOST, ...NAMESPACES.service }], 'columns'),
        },
      },
    });
    assert.equal((await processCells(page))[0].namespace, 'service nginx.service');
    await page.chooseLanguage('zh');
    assert.deepEqual((await processCells(page))[0], {
      name: 'caddy',
      namespace: '服务 nginx.service',
      title: '服务 nginx.service（4026532303）的网络命名空间',
      supervisor: null,
    });
  });

  it('follows a change of the namespace a refresh brings', async () => {
    const backEnd = new FakeBackEnd();
    const unnamed = { ...WEB, ...NAMESPACES.other, namespace: { ...NAMESPACES.other.namespace } };
    const page = await open({
      responses: { get_port_changes: { resolve: backEnd.answer(null, [unnamed], 'columns') } },
    });
    assert.equal((await processCells(page))[0].namespace, 'netns 4026532305');
    const named = { ...unnamed, namespace: NAMESPACES.container.namespace };
    const answer = backEnd.answer(backEnd.generation, [named], 'columns');
    // Only the namespace changed: the refresh brings it as a change of the record, not a new one.
    assert.deepEqual(Object.keys(answer.changed[0] ?? {}), ['id', 'namespace']);
    await page.respond('get_port_changes', { resolve: answer });
    await page.refresh();
    await page.waitForIdle();
    assert.equal((await processCells(page))[0].namespace, '📦 web-1');
  });
});

describe('search by namespace', () => {
  const cases = [
    { text: 'web-1', ports: ['5432', '8080'] },
    { text: '3f2a9c1b', ports: ['5432', '8080'] },
    { text: 'blue', ports: ['53'] },
    { text: '容器', ports: ['5432', '8080'] },
  ];
  for (const { text, ports } of cases) {
    it(`"${text}" finds ${ports.join(', ')}`, async () => {
      const page = await open();
      await page.search(text);
      assert.deepEqual(await page.ports(), ports);
    });
  }
});

const readDetails = (page) =>
  page.page.evaluate(() => {
    const row = document.getElementById('detailsNamespaceRow');
    return row.classList.contains('hidden') ? null : row.textContent.replace(/\s+/g, ' ').trim();
  });

describe('the details panel', () => {
  const cases = [
    { language: 'en', row: ROW.web, line: 'Network namespace container web-1 (3f2a9c1b7d4e)' },
    { language: 'zh', row: ROW.web, line: '网络命名空间 容器 web-1（3f2a9c1b7d4e）' },
    { language: 'en', row: ROW.blue, line: 'Network namespace ip netns blue (4026532304)' },
    { language: 'en', row: ROW.host, line: null },
  ];
  for (const { language, row, line } of cases) {
    it(`row ${row} (${language}): ${line ?? 'no line in our own namespace'}`, async () => {
      const page = await open({ storage: { language } });
      await page.page.locator(SELECTORS.rows).nth(row).locator('td').nth(2).click();
      assert.equal(await readDetails(page), line);
    });
  }

  it('copies the line with the row', async () => {
    const page = await open({ responses: { copy_text: { resolve: true } } });
    await page.page.locator(SELECTORS.rows).nth(ROW.web).locator('td').nth(2).click();
    await page.page.click('#detailsCopyRowBtn');
    await page.waitForCalls('copy_text', 1);
    const [{ args }] = await page.calls('copy_text');
    assert.ok(args.text.split('\n').includes('Network namespace: container web-1 (3f2a9c1b7d4e)'), args.text);
  });
});

const note = (page, id) =>
  page.page.evaluate((element) => {
    const shown = document.getElementById(element);
    return shown.classList.contains('hidden') ? null : shown.textContent;
  }, id);

describe('the kill confirmation, and the watch of the port after it', () => {
  const cases = [
    {
      name: 'a container (en)',
      language: 'en',
      row: ROW.web,
      note: 'In the network namespace of container web-1 (3f2a9c1b7d4e).',
      holders: { port: 8080, netns: '4026532301' },
    },
    {
      name: 'a container (zh)',
      language: 'zh',
      row: ROW.web,
      note: '在容器 web-1（3f2a9c1b7d4e）的网络命名空间中。',
      holders: { port: 8080, netns: '4026532301' },
    },
    {
      name: 'a namespace of ip netns',
      language: 'en',
      row: ROW.blue,
      note: 'In the network namespace of ip netns blue (4026532304).',
      holders: { port: 53, netns: '4026532304' },
    },
    { name: 'our own namespace', language: 'en', row: ROW.host, note: null, holders: { port: 8080 } },
    // The page cannot say where, but the back end said it is not our own.
    {
      name: 'a namespace of the wrong shape',
      language: 'en',
      row: ROW.odd,
      note: null,
      holders: { port: 9000, netns: '4026532309' },
    },
  ];
  for (const { name, language, row, note: text, holders } of cases) {
    it(`${name}: says where, and asks who holds the port there`, async () => {
      const page = await open({ storage: { language } });
      await page.clickKill(row);
      assert.equal(await note(page, 'modalNamespaceNote'), text);
      await page.confirmKill();
      await page.watchPortOut();
      await page.waitForIdle();
      const asked = await page.calls('get_port_holders');
      assert.ok(asked.length >= 2, `asked ${asked.length} time(s)`);
      for (const call of asked) assert.deepEqual(call.args, holders);
      assert.deepEqual((await page.calls('kill_process_by_pid'))[0].args, {
        pid: RECORDS[row].pid,
        start_time: '100',
      });
    });
  }

  it('a port held in the container gets the honest result, and the stop it offers watches the container again', async () => {
    const page = await open({
      responses: {
        get_port_holders: { resolve: [{ ...WEB, pid: 501 }] },
        stop_supervisor: { resolve: true },
      },
    });
    await page.clickKill(ROW.web);
    await page.confirmKill();
    await page.waitFor(() => !document.getElementById('outcomeModal').classList.contains('hidden'));
    await page.waitForIdle();
    await page.respond('get_port_holders', { resolve: [] });
    await page.page.click('#outcomeStopBtn');
    await page.page.click('#stopConfirmBtn');
    await page.watchPortOut();
    await page.waitForIdle();
    const asked = await page.calls('get_port_holders');
    assert.ok(asked.length >= 2, `asked ${asked.length} time(s)`);
    for (const call of asked) assert.deepEqual(call.args, { port: 8080, netns: '4026532301' });
  });
});

describe('closing a connection', () => {
  const cases = [
    {
      name: 'in a container (en)',
      language: 'en',
      row: ROW.webClient,
      note: 'In the network namespace of container web-1 (3f2a9c1b7d4e).',
      args: {
        protocol: 'TCP',
        local_address: '172.17.0.2:40312',
        remote_address: '172.17.0.3:5432',
        cookie: '9001',
        netns: '4026532301',
      },
    },
    {
      name: 'in a container (zh)',
      language: 'zh',
      row: ROW.webClient,
      note: '在容器 web-1（3f2a9c1b7d4e）的网络命名空间中。',
      args: {
        protocol: 'TCP',
        local_address: '172.17.0.2:40312',
        remote_address: '172.17.0.3:5432',
        cookie: '9001',
        netns: '4026532301',
      },
    },
    {
      name: 'in our own namespace',
      language: 'en',
      row: ROW.hostClient,
      note: null,
      args: {
        protocol: 'TCP',
        local_address: '192.168.1.5:50000',
        remote_address: '93.184.216.34:443',
        cookie: '9002',
      },
    },
  ];
  for (const { name, language, row, note: text, args } of cases) {
    it(`${name}: says where, and closes it there`, async () => {
      const page = await open({ storage: { language } });
      await page.page.locator(SELECTORS.rows).nth(row).locator('.close-connection-btn').click();
      assert.equal(await note(page, 'closeConnectionNamespaceNote'), text);
      await page.page.click('#confirmCloseConnectionBtn');
      await page.waitForCalls('close_connection', 1);
      assert.deepEqual((await page.calls('close_connection'))[0].args, args);
    });
  }
});
