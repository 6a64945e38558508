// Why a port is busy when no process of the user's holds it: a search lists
// the other users' sockets it matches, the empty state of a search for a
// port number tells why_port's verdict, and so does a listener's details
// panel.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const PORTS = [
  port({ port: 8080, pid: 10, process_name: 'node', local_address: '*:8080', remote_address: null }),
  port({
    port: 443,
    pid: 11,
    process_name: 'curl',
    state: 'ESTABLISHED',
    local_address: '10.0.0.5:51000',
    remote_address: '93.184.216.34:443',
  }),
];
const POSTGRES = {
  port: 5432,
  protocol: 'TCP',
  state: 'LISTEN',
  local_address: '127.0.0.1:5432',
  remote_address: null,
  family: 'IPv4',
  owner: 'postgres',
  reason: 'other_user',
  netns: null,
};
const ROOT_SSH = { ...POSTGRES, port: 22, local_address: '*:22', owner: 'root' };

const bind = (result, reuse = false) => ({ protocol: 'TCP', address: '0.0.0.0', reuse_address: reuse, result });
const CLOSING = {
  port: 9090,
  protocol: null,
  holders: [],
  elsewhere: [],
  closing: { count: 2, states: { TIME_WAIT: 2 }, longest_ms: 41500 },
  closing_error: null,
  unowned: [],
  forwards: null,
  forwards_unread: 0,
  forwards_error: 'reading the firewall\u2019s rules needs administrator rights',
  privileged: false,
  unprivileged_port_start: 1024,
  reserved: false,
  bind: [bind('Address already in use'), bind('Address already in use', true)],
  verdict: 'busy',
  summary: 'A server cannot bind 9090 now: 2 connections are closing (TIME_WAIT, up to 42 s left)',
};

const browser = usePageBrowser();

const open = (responses = {}, options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    storage: { autoRefresh: 'false', ...(options.storage ?? {}) },
    responses: {
      get_port_info: { resolve: PORTS },
      get_process_details: { resolve: ['x', 'x'] },
      get_unlisted_sockets: { resolve: [POSTGRES, ROOT_SSH] },
      ...responses,
    },
  });

const unlistedLine = (page) =>
  page.page.evaluate(() =>
    document.getElementById('unlistedBar').classList.contains('hidden')
      ? null
      : document.getElementById('unlistedText').textContent,
  );

const waitForUnlisted = (page) =>
  page.waitFor(() => window.__bridge.calls.some((call) => call.command === 'get_unlisted_sockets'), null, 'unlisted');

describe("a search lists the other users' sockets it matches", () => {
  for (const [how, searchFor] of [
    ['typed', (page) => page.search('5432')],
    ['asked by tidewatch --show-port', (page) => page.page.evaluate(() => window.showPort(5432))],
  ]) {
    it(`shows another user's listener for a port ${how}, without the toggle, and counts only it`, async () => {
      const page = await open({ save_list: { resolve: '/tmp/a.json' } });
      await waitForUnlisted(page);
      await searchFor(page);
      await page.waitFor(() => document.querySelectorAll('#portTableBody tr.row-unlisted').length === 1, null, 'row');
      assert.deepEqual(await page.ports(), ['5432']);
      assert.equal(await page.page.isChecked('#unlistedToggle'), false);
      assert.equal(await page.isHidden(SELECTORS.emptyState), true);
      assert.equal(
        await unlistedLine(page),
        "1 more socket belongs to another user's process (postgres) — run Tidewatch as administrator to see and end it",
      );
      // The count and Save list keep to the scan's records.
      assert.match(await page.text(SELECTORS.count), /\b0\b/);
      await page.page.selectOption('#saveFormat', 'json');
      await page.page.click('#saveListBtn');
      await page.waitForCalls('save_list', 1);
      assert.deepEqual((await page.calls('save_list'))[0].args.records, []);
    });
  }

  it('shows the line of all of them again, and no such row, once the search is cleared', async () => {
    const page = await open();
    await waitForUnlisted(page);
    await page.search('postgres');
    await page.waitFor(() => document.querySelectorAll('#portTableBody tr.row-unlisted').length === 1, null, 'row');
    await page.search('');
    await page.waitFor(() => document.querySelectorAll('#portTableBody tr.row-unlisted').length === 0, null, 'none');
    assert.match(await unlistedLine(page), /^2 more sockets/);
  });

  it('hides the line while the search matches none of them', async () => {
    const page = await open();
    await waitForUnlisted(page);
    await page.search('8080');
    await page.waitFor(() => document.getElementById('unlistedBar').classList.contains('hidden'), null, 'no line');
    assert.deepEqual(await page.ports(), ['8080']);
  });
});

const verdictText = (page) =>
  page.page.evaluate(() => {
    const line = document.getElementById('emptyVerdict');
    return line.classList.contains('hidden') ? null : line.textContent;
  });

describe("the empty state's verdict", () => {
  const cases = [
    ['en', '⛔ A server cannot bind port 9090 now: 2 connections are still closing (TIME_WAIT, up to 42 s left)'],
    ['zh', '⛔ 服务器现在无法绑定端口 9090：2 个连接仍在关闭中（TIME_WAIT，最多还剩 42 秒）'],
  ];
  for (const [language, text] of cases) {
    it(`tells why a port nothing here holds is busy, in ${language}, under the two texts`, async () => {
      const page = await open({ why_port: { resolve: CLOSING } }, { storage: { language } });
      await page.search('9090');
      await page.waitForCalls('why_port', 1);
      await page.waitFor(() => !/…$/.test(document.getElementById('emptyVerdict').textContent), null, 'verdict');
      assert.equal(await verdictText(page), text);
      assert.equal(await page.isHidden(SELECTORS.emptyState), false);
      assert.deepEqual((await page.calls('why_port'))[0].args, { port: 9090 });
    });
  }

  it('follows the language switch without asking again', async () => {
    const page = await open({ why_port: { resolve: CLOSING } });
    await page.search('9090');
    await page.waitFor(() => /closing/.test(document.getElementById('emptyVerdict').textContent), null, 'verdict');
    await page.chooseLanguage('zh');
    assert.match(await verdictText(page), /^⛔ 服务器现在无法绑定端口 9090/);
    assert.equal((await page.calls('why_port')).length, 1);
  });

  it('asks nothing for a search that is not a port number, or that lets a row through', async () => {
    const page = await open({ why_port: { resolve: CLOSING } });
    for (const text of ['nothing-here', '70000', '8080']) {
      await page.search(text);
      assert.equal(await verdictText(page), null, text);
    }
    assert.equal((await page.calls('why_port')).length, 0);
  });

  it('says when the check failed', async () => {
    const page = await open({ why_port: { reject: 'Failed to scan ports: boom' } });
    await page.search('9090');
    await page.waitFor(() => /Could not/.test(document.getElementById('emptyVerdict').textContent), null, 'failure');
    assert.equal(await verdictText(page), 'Could not check port 9090: Failed to scan ports: boom');
  });
});

describe("a listener's details panel", () => {
  const FREE_ONCE_ENDED = {
    ...CLOSING,
    port: 8080,
    closing: null,
    holders: [PORTS[0]],
    summary: 'A server cannot bind 8080 now: node (pid 10) holds it',
  };

  it('shows the verdict for its port and protocol', async () => {
    const page = await open({ why_port: { resolve: FREE_ONCE_ENDED } });
    await page.page.locator(SELECTORS.rows).filter({ hasText: '*:8080' }).locator('td').nth(2).click();
    await page.waitForCalls('why_port', 1);
    await page.waitFor(() => /holds it/.test(document.getElementById('detailsVerdict').textContent), null, 'verdict');
    assert.equal(await page.isHidden('#detailsVerdictRow'), false);
    assert.equal(await page.text('#detailsVerdict'), '⛔ A server cannot bind port 8080 now: node (PID 10) holds it');
    assert.deepEqual((await page.calls('why_port'))[0].args, { port: 8080, protocol: 'TCP' });
  });

  it("has no verdict for a connection, whose port is the far end's", async () => {
    const page = await open({ why_port: { resolve: FREE_ONCE_ENDED } });
    await page.page.locator(SELECTORS.rows).filter({ hasText: 'curl' }).locator('td').nth(2).click();
    await page.waitFor(() => !document.getElementById('detailsPanel').classList.contains('hidden'), null, 'panel');
    assert.equal(await page.isHidden('#detailsVerdictRow'), true);
    assert.equal((await page.calls('why_port')).length, 0);
  });
});
