// Other users' sockets: the line that counts them by owner, and the toggle
// that lists them in the table, greyed out and never offered for an action.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const PORTS = [
  port({ port: 8080, pid: 10, local_address: '*:8080', remote_address: null }),
  port({ port: 3000, pid: 11, process_name: 'vite', local_address: '127.0.0.1:3000', remote_address: null }),
];
const socket = (fields) => ({
  protocol: 'TCP',
  state: 'LISTEN',
  remote_address: null,
  family: 'IPv4',
  ...fields,
});
const POSTGRES = socket({ port: 5432, local_address: '127.0.0.1:5432', owner: 'postgres' });
const ROOT_SSH = socket({ port: 22, local_address: '*:22', owner: 'root' });
const ROOT_DNS = socket({ port: 53, protocol: 'UDP', state: 'UNKNOWN', local_address: '127.0.0.53:53', owner: 'root' });
const THREE = [POSTGRES, ROOT_SSH, ROOT_DNS];
// Seen by an administrator, or the user's own: its process is in another
// container, and running as administrator would not show it.
const CONTAINER = socket({ port: 2024, local_address: '*:2024', owner: 'root', reason: 'out_of_sight' });
// In another network namespace, one this user may not enter: its process cannot be named.
const POD = socket({ port: 8443, local_address: '10.244.0.7:8443', owner: 'root', reason: 'other_namespace' });
const netns = (sockets) => sockets.map((entry) => ({ ...entry, netns: entry === POD ? '4026532310' : null }));

const browser = usePageBrowser();

const open = (unlisted, options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    storage: { autoRefresh: 'false', ...(options.storage ?? {}) },
    responses: {
      get_port_info: { resolve: PORTS },
      get_process_details: { resolve: ['x', 'x'] },
      ...(unlisted === undefined ? {} : { get_unlisted_sockets: unlisted }),
    },
  });

// An answer already given may still be on its way to the line when the load
// is over; one task later it is there. A message task, as the paused clock
// holds every timer.
const afterATask = (page) =>
  page.page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      }),
  );

/** The line's text once its request has been answered, or null while it is hidden. */
async function readLine(page) {
  await page.waitFor(
    () => window.__bridge.calls.some((call) => call.command === 'get_unlisted_sockets'),
    undefined,
    'the unlisted sockets request',
  );
  await afterATask(page);
  return page.page.evaluate(() =>
    document.getElementById('unlistedBar').classList.contains('hidden')
      ? null
      : document.getElementById('unlistedText').textContent,
  );
}

const waitForLine = (page) =>
  page.waitFor(() => !document.getElementById('unlistedBar').classList.contains('hidden'), undefined, 'the line');

/** Each drawn row: its cells' texts, whether it is greyed out, has a button, and can take the focus. */
const readRows = (page) =>
  page.page.$$eval(SELECTORS.rows, (rows) =>
    rows.map((row) => ({
      cells: Array.from(row.cells, (cell) => cell.textContent),
      greyed: row.classList.contains('row-unlisted'),
      button: row.querySelector('button') !== null,
      focusable: row.tabIndex >= 0,
    })),
  );

describe('the line about other users’ sockets', () => {
  const cases = [
    {
      language: 'en',
      sockets: THREE,
      line: "3 more sockets belong to other users' processes (root 2, postgres 1) — run Tidewatch as administrator to see and end them",
    },
    {
      language: 'en',
      sockets: [ROOT_SSH],
      line: "1 more socket belongs to another user's process (root) — run Tidewatch as administrator to see and end it",
    },
    {
      language: 'zh',
      sockets: THREE,
      line: '另有 3 个套接字属于其他用户的进程（root 2 个、postgres 1 个）——以管理员身份运行 Tidewatch 才能查看并终止相应的进程',
    },
    {
      language: 'zh',
      sockets: [ROOT_SSH],
      line: '另有 1 个套接字属于其他用户的进程（root）——以管理员身份运行 Tidewatch 才能查看并终止相应的进程',
    },
    {
      language: 'en',
      sockets: [CONTAINER],
      line: '1 more socket belongs to a process Tidewatch cannot see from here (root), such as one in another container',
    },
    {
      language: 'en',
      sockets: [...THREE, CONTAINER],
      line: '4 more sockets belong to processes Tidewatch cannot see from here (root 3, postgres 1), such as those in other containers',
    },
    {
      language: 'zh',
      sockets: [CONTAINER],
      line: '另有 1 个套接字属于 Tidewatch 在此看不到的进程（root），例如其他容器中的进程',
    },
    {
      language: 'en',
      sockets: [POD],
      line: '1 more socket belongs to a process Tidewatch cannot name from here (root), such as one in a network namespace it may not enter — run Tidewatch as administrator to see it',
    },
    {
      language: 'en',
      sockets: [POSTGRES, POD, ROOT_SSH],
      line: '3 more sockets belong to processes Tidewatch cannot name from here (root 2, postgres 1), such as those in network namespaces it may not enter — run Tidewatch as administrator to see them',
    },
    {
      language: 'zh',
      sockets: [POD],
      line: '另有 1 个套接字属于 Tidewatch 在此无法识别的进程（root），例如位于它无权进入的网络命名空间中的进程——以管理员身份运行 Tidewatch 才能查看',
    },
    // The advice would not help the socket out of sight.
    {
      language: 'en',
      sockets: [POD, CONTAINER],
      line: '2 more sockets belong to processes Tidewatch cannot see from here (root 2), such as those in other containers',
    },
  ];
  for (const { language, sockets, line } of cases) {
    const outOfSight = sockets.includes(CONTAINER) ? ', without advice that cannot help,' : '';
    const elsewhere = sockets.includes(POD) ? ', some in another network namespace,' : '';
    it(`counts ${sockets.length} by owner, most first${elsewhere}${outOfSight} in ${language}`, async () => {
      const page = await open({ resolve: netns(sockets) }, { storage: { language } });
      assert.equal(await readLine(page), line);
    });
  }

  it('follows the language switch', async () => {
    const page = await open({ resolve: THREE });
    await waitForLine(page);
    await page.chooseLanguage('zh');
    assert.match(await page.text('#unlistedText'), /^另有 3 个套接字/);
  });

  const absent = [
    { name: 'none are unlisted', unlisted: { resolve: [] } },
    { name: 'the request fails', unlisted: { reject: 'Failed to list sockets: Permission denied (os error 13)' } },
    { name: 'the back end does not know the command', unlisted: undefined },
    { name: 'the answer is not a list', unlisted: { resolve: { sockets: 3 } } },
  ];
  for (const { name, unlisted } of absent) {
    it(`is absent, with the table whole and no error shown, when ${name}`, async () => {
      const page = await open(unlisted);
      assert.equal(await readLine(page), null);
      assert.deepEqual(await page.ports(), ['3000', '8080']);
      assert.equal((await page.status()).dot, 'status-dot status-ready');
      assert.deepEqual(await page.messages(), []);
      assert.deepEqual(page.ownPageErrors(), []);
    });
  }

  it('is asked with every load, and the table does not wait for its answer', async () => {
    const page = await open({ pending: true }, { waitForLoad: false });
    await page.waitForIdle();
    assert.deepEqual(await page.ports(), ['3000', '8080']);
    await page.settleNext({ resolve: THREE }, 'get_unlisted_sockets');
    await waitForLine(page);

    // A later load that finds none takes the line away; one whose request fails too.
    await page.refresh();
    await page.waitForIdle();
    await page.settleNext({ resolve: [] }, 'get_unlisted_sockets');
    await page.waitFor(() => document.getElementById('unlistedBar').classList.contains('hidden'));
    await page.refresh();
    await page.waitForIdle();
    await page.settleNext({ resolve: THREE }, 'get_unlisted_sockets');
    await waitForLine(page);
    await page.refresh();
    await page.waitForIdle();
    await page.settleNext({ reject: 'Failed to list sockets: boom' }, 'get_unlisted_sockets');
    await page.waitFor(() => document.getElementById('unlistedBar').classList.contains('hidden'));
    assert.deepEqual(
      [(await page.calls('get_port_info')).length, (await page.calls('get_unlisted_sockets')).length],
      [4, 4],
    );
  });

  it('keeps the line of the last load when a load fails', async () => {
    const page = await open({ resolve: THREE });
    await waitForLine(page);
    await page.respond('get_port_info', { reject: 'Failed to scan ports: lsof did not finish within 30 s' });
    await page.respond('get_unlisted_sockets', { reject: 'Failed to scan ports: lsof did not finish within 30 s' });
    await page.refresh();
    await page.waitForMessages(1);
    await page.dismissMessages();
    await page.waitForIdle();
    assert.equal(await page.isHidden('#unlistedBar'), false);
  });
});

describe('the toggle that lists them', () => {
  it('lists them greyed out, with the owner for a process and no pid, command or Kill; and takes them away', async () => {
    const page = await open({ resolve: THREE });
    await waitForLine(page);
    assert.equal((await page.rowTexts()).length, 2, 'listed only on request');

    // Reached and pressed from the keyboard.
    await page.page.focus('#unlistedToggle');
    await page.page.keyboard.press('Space');
    assert.deepEqual(await readRows(page), [
      {
        cells: ['22', 'TCP', 'user root', '', 'LISTEN', '*:22', '—', '—', '', ''],
        greyed: true,
        button: false,
        focusable: false,
      },
      {
        cells: ['53', 'UDP', 'user root', '', 'UNKNOWN', '127.0.0.53:53', '—', '—', '', ''],
        greyed: true,
        button: false,
        focusable: false,
      },
      {
        cells: ['3000', 'TCP', 'vite', '11', 'LISTEN', '127.0.0.1:3000', '—', '—', 'node server.js', '🗑️ Kill'],
        greyed: false,
        button: true,
        focusable: true,
      },
      {
        cells: ['5432', 'TCP', 'user postgres', '', 'LISTEN', '127.0.0.1:5432', '—', '—', '', ''],
        greyed: true,
        button: false,
        focusable: false,
      },
      {
        cells: ['8080', 'TCP', 'node', '10', 'LISTEN', '*:8080', '—', '—', 'node server.js', '🗑️ Kill'],
        greyed: false,
        button: true,
        focusable: true,
      },
    ]);
    assert.equal(await page.text(SELECTORS.count), '🎉 Found 5 busy ports!');

    await page.chooseLanguage('zh');
    assert.deepEqual((await page.column(2)).slice(0, 2), ['用户 root', '用户 root']);
    await page.chooseLanguage('en');

    // Search and filters apply to them as to any row; the owner is searched as a name.
    await page.search('postgres');
    assert.deepEqual(await page.ports(), ['5432']);
    await page.search('');
    await page.filterProtocol('UDP');
    assert.deepEqual(await page.ports(), ['53']);
    await page.filterProtocol('');

    await page.page.click('#unlistedToggle');
    assert.deepEqual(await page.ports(), ['3000', '8080']);
  });

  it("says in each row's tooltip whether running as administrator would show its process", async () => {
    const page = await open({ resolve: netns([ROOT_SSH, CONTAINER, POD]) });
    await waitForLine(page);
    await page.page.check('#unlistedToggle');
    const titles = () =>
      page.page.$$eval(`${SELECTORS.rows}.row-unlisted`, (rows) => rows.map((row) => row.cells[2].title));
    assert.deepEqual(await titles(), [
      "A socket of user root's process, which Tidewatch sees only when run as administrator; it cannot be ended from here",
      "A socket of user root's process, which Tidewatch cannot see from here (it may run in another container); it cannot be ended from here",
      "A socket of user root's process in another network namespace, which Tidewatch may enter only when run as administrator; it cannot be ended from here",
    ]);
    await page.chooseLanguage('zh');
    assert.deepEqual(await titles(), [
      '属于用户 root 的进程的套接字；以管理员身份运行 Tidewatch 才能看到该进程，这里无法终止它',
      '属于用户 root 的进程的套接字；Tidewatch 在此看不到该进程（它可能运行在其他容器中），这里无法终止它',
      '属于用户 root 的进程的套接字，位于另一个网络命名空间中；Tidewatch 只有以管理员身份运行才能进入，这里无法终止它',
    ]);
  });

  it('opens no details and no confirmation for one of them, by click or Enter', async () => {
    const page = await open({ resolve: THREE });
    await waitForLine(page);
    await page.page.check('#unlistedToggle');
    const unlisted = page.page.locator(`${SELECTORS.rows}.row-unlisted`).first();
    await unlisted.locator('td').nth(2).click();
    await unlisted.locator('td').last().click();
    await unlisted.evaluate((row) =>
      row.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })),
    );
    assert.equal(await page.isHidden('#detailsPanel'), true);
    assert.equal(await page.isHidden(SELECTORS.confirmModal), true);
    assert.deepEqual(await page.calls('get_process_details'), []);

    // A listed row still opens its details.
    await page.page.locator(`${SELECTORS.rows}:not(.row-unlisted)`).first().locator('td').nth(2).click();
    assert.equal(await page.isHidden('#detailsPanel'), false);
  });

  it('keeps the rows it lists through a refresh that brings the same sockets, and follows one that changes them', async () => {
    const page = await open({ resolve: THREE });
    await waitForLine(page);
    await page.page.check('#unlistedToggle');
    await page.page.evaluate(() => {
      window.__rows = [...document.querySelectorAll('#portTableBody tr')];
    });
    await page.refresh();
    await page.waitForIdle();
    await page.waitForCalls('get_unlisted_sockets', 2);
    await afterATask(page);
    assert.equal(
      await page.page.evaluate(() =>
        [...document.querySelectorAll('#portTableBody tr')].every((row, index) => row === window.__rows[index]),
      ),
      true,
    );

    await page.respond('get_unlisted_sockets', { resolve: [POSTGRES] });
    await page.refresh();
    await page.waitForIdle();
    await page.waitFor(() => document.querySelectorAll('#portTableBody tr.row-unlisted').length === 1);
    assert.deepEqual(await page.ports(), ['3000', '5432', '8080']);
  });
});
