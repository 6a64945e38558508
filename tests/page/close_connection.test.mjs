// Closing one connection without ending its process: the row's Close button
// beside Kill and the details panel's, the confirmation naming both ends, the
// request, and the result or each refusal in the page's language.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

// In port order: the client (443), the server's end (5432), the listener (5432), DNS (5353 sorts before).
const CLIENT = port({
  port: 443,
  pid: 900,
  process_name: 'curl',
  state: 'ESTABLISHED',
  local_address: '[2001:db8::12]:51544',
  remote_address: '[2001:db8::443]:443',
  bytes_sent: 100,
  bytes_received: 200,
  cookie: '18446744073709551615',
});
const SERVER = port({
  port: 5432,
  pid: 801,
  process_name: 'postgres <main> & "co"',
  state: 'ESTABLISHED',
  local_address: '127.0.0.1:5432',
  remote_address: '127.0.0.1:40312',
  bytes_sent: 0,
  bytes_received: 0,
  cookie: '4102',
});
const LISTENER = port({
  port: 5432,
  pid: 800,
  process_name: 'postgres',
  local_address: '127.0.0.1:5432',
  remote_address: null,
  bytes_sent: 0,
  bytes_received: 0,
  cookie: '4101',
});
// A connected UDP socket has a remote end, but nothing to close.
const DNS = port({
  port: 53,
  pid: 300,
  protocol: 'UDP',
  process_name: 'resolver',
  state: '',
  local_address: '127.0.0.1:41000',
  remote_address: '127.0.0.53:53',
  bytes_sent: null,
  bytes_received: null,
  cookie: '4200',
});
// A connection the kernel's list did not see: without a cookie it cannot be named.
const UNSEEN = { ...SERVER, port: 6000, pid: 802, cookie: null, local_address: '127.0.0.1:6000' };
const RECORDS = [CLIENT, SERVER, LISTENER, DNS, UNSEEN];

const browser = usePageBrowser();

const open = (options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    storage: { autoRefresh: 'false', ...options.storage },
    responses: {
      get_port_info: { resolve: RECORDS },
      get_process_details: { resolve: null },
      close_connection: { resolve: true },
      ...options.responses,
    },
  });

const rowOf = (page, pid) =>
  page.page.locator(SELECTORS.rows).filter({ has: page.page.locator(`td:nth-child(4):text-is("${pid}")`) });

/** Each row's pid and its action buttons' labels. */
function actions(page) {
  return page.page.$$eval(SELECTORS.rows, (rows) =>
    rows.map((row) => [
      row.cells[3].textContent,
      ...Array.from(row.querySelectorAll('td.actions-column button'), (button) => button.textContent),
    ]),
  );
}

function readDialog(page) {
  return page.page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      open: !document.getElementById('closeConnectionModal').classList.contains('hidden'),
      title: text('closeConnectionTitle'),
      process: text('closeConnectionProcess'),
      pid: text('closeConnectionPid'),
      local: text('closeConnectionLocal'),
      remote: text('closeConnectionRemote'),
      confirm: text('confirmCloseConnectionBtn'),
      focused: document.activeElement?.id,
    };
  });
}

const notice = (page) =>
  page.page.evaluate(() => ({
    shown: !document.getElementById('noticeBar').classList.contains('hidden'),
    type: document.getElementById('noticeBar').className,
    text: document.getElementById('noticeText').textContent,
  }));

describe('the Close button', () => {
  it('stands beside Kill only on TCP connections with a remote end and a cookie, in both languages', async () => {
    const page = await open();
    assert.deepEqual(await actions(page), [
      ['300', '🗑️ Kill'],
      ['900', '🗑️ Kill', '🔌 Close'],
      ['801', '🗑️ Kill', '🔌 Close'],
      ['800', '🗑️ Kill'],
      ['802', '🗑️ Kill'],
    ]);
    const button = rowOf(page, '900').locator('.close-connection-btn');
    assert.equal(await button.getAttribute('title'), 'Close connection');
    assert.equal(await button.getAttribute('aria-label'), 'Close connection');

    await page.chooseLanguage('zh');
    assert.deepEqual((await actions(page))[1], ['900', '🗑️ 终止', '🔌 断开']);
    assert.equal(await button.getAttribute('aria-label'), '关闭连接');
  });
});

describe('closing a connection', () => {
  it('asks first, naming both ends and the process; Cancel and Escape close nothing', async () => {
    const page = await open();
    await rowOf(page, '801').locator('.close-connection-btn').click();
    assert.deepEqual(await readDialog(page), {
      open: true,
      title: '🔌 Close this connection?',
      process: 'postgres <main> & "co"',
      pid: '801',
      local: '127.0.0.1:5432',
      remote: '127.0.0.1:40312',
      confirm: 'Close connection',
      focused: 'closeConnectionCancelBtn',
    });
    assert.equal(await page.isHidden('#detailsPanel'), true, 'the button is not a click on the row');
    await page.page.click('#closeConnectionCancelBtn');
    assert.equal((await readDialog(page)).open, false);

    await rowOf(page, '900').locator('.close-connection-btn').click();
    await page.page.keyboard.press('Escape');
    assert.equal((await readDialog(page)).open, false);
    assert.equal(
      await page.page.evaluate(() => document.activeElement?.classList.contains('close-connection-btn')),
      true,
      'the focus goes back to the button',
    );
    assert.deepEqual(await page.calls('close_connection'), []);
  });

  it('closes the connection the row shows, says so, and reloads the list without it', async () => {
    const page = await open();
    // Opened for one row, then for another: the second is the one closed.
    await rowOf(page, '900').locator('.close-connection-btn').click();
    await page.page.click('#closeConnectionCancelBtn');
    await rowOf(page, '801').locator('.close-connection-btn').click();
    await page.respond('get_port_info', { resolve: RECORDS.filter((record) => record !== SERVER) });
    await page.page.click('#confirmCloseConnectionBtn');
    await page.waitForCalls('get_port_info', 2);
    await page.waitForIdle();

    assert.deepEqual(await page.calls('close_connection'), [
      {
        command: 'close_connection',
        args: { protocol: 'TCP', local_address: '127.0.0.1:5432', remote_address: '127.0.0.1:40312', cookie: '4102' },
      },
    ]);
    assert.deepEqual(await page.calls('kill_process_by_pid'), []);
    assert.deepEqual(await notice(page), {
      shown: true,
      type: 'notice notice-info',
      text: 'Closed the connection 127.0.0.1:5432 → 127.0.0.1:40312 of "postgres <main> & "co"" (PID 801).',
    });
    // Whether the process lives on is the next load's to show: a pid alone cannot tell.
    assert.deepEqual(await page.calls('check_process_exists'), []);
    assert.deepEqual(
      (await actions(page)).map(([pid]) => pid),
      ['300', '900', '800', '802'],
    );
    assert.equal((await page.status()).dot, 'status-dot status-ready');
  });

  it('in Chinese, the dialog and the result are Chinese', async () => {
    const page = await open({ storage: { language: 'zh' } });
    await rowOf(page, '900').locator('.close-connection-btn').click();
    const dialog = await readDialog(page);
    assert.equal(dialog.title, '🔌 关闭这个连接？');
    assert.equal(dialog.confirm, '关闭连接');
    assert.equal(
      await page.text('#closeConnectionModal [data-i18n="close_connection_message"]'),
      '只有这个连接会结束：它的进程继续运行，另一端会看到连接被重置。',
    );
    await page.page.click('#confirmCloseConnectionBtn');
    await page.waitForCalls('get_port_info', 2);
    await page.waitForIdle();
    assert.equal(
      (await notice(page)).text,
      '已关闭“curl”（PID 900）的连接 [2001:db8::12]:51544 → [2001:db8::443]:443。',
    );
    assert.deepEqual(await page.calls('check_process_exists'), []);
  });

  const refusals = [
    {
      sent: 'Only a TCP connection with a remote end can be closed',
      en: 'Only a TCP connection with a remote end can be closed',
      zh: '只有带远端的 TCP 连接才能关闭',
    },
    { sent: 'The connection is gone', en: 'The connection is gone', zh: '该连接已不存在', reloads: true },
    {
      sent: 'Closing a connection needs administrator rights',
      en: 'Closing a connection needs administrator rights',
      zh: '关闭连接需要管理员权限',
    },
    {
      sent: "This system's kernel cannot close a single connection (it lacks socket destroy support)",
      en: "This system's kernel cannot close a single connection (it lacks socket destroy support)",
      zh: '此系统的内核无法单独关闭一个连接（缺少套接字销毁支持）',
    },
    {
      sent: 'Failed to close the connection: Too many open files (os error 24)',
      en: 'Failed to close the connection: Too many open files (os error 24)',
      zh: '关闭连接失败：Too many open files (os error 24)',
    },
    // A text the page does not know shows as it came.
    {
      sent: 'invalid args `cookie` for command `close_connection`: invalid type: integer `42`',
      en: 'invalid args `cookie` for command `close_connection`: invalid type: integer `42`',
      zh: 'invalid args `cookie` for command `close_connection`: invalid type: integer `42`',
    },
  ];
  for (const language of ['en', 'zh']) {
    it(`shows each refusal as its own text, in ${language}, with the error status`, async () => {
      const page = await open({ storage: { language } });
      let loads = 1;
      for (const refusal of refusals) {
        await page.respond('close_connection', { reject: refusal.sent });
        await rowOf(page, '801').locator('.close-connection-btn').click();
        await page.page.click('#confirmCloseConnectionBtn');
        await page.waitForCalls('close_connection', refusals.indexOf(refusal) + 1);
        if (refusal.reloads) await page.waitForCalls('get_port_info', ++loads);
        await page.waitForIdle();
        const shown = await notice(page);
        const before =
          language === 'en'
            ? 'Could not close the connection 127.0.0.1:5432 → 127.0.0.1:40312 of "postgres <main> & "co"" (PID 801): '
            : '无法关闭“postgres <main> & "co"”（PID 801）的连接 127.0.0.1:5432 → 127.0.0.1:40312：';
        assert.deepEqual(shown, { shown: true, type: 'notice notice-error', text: before + refusal[language] });
        // A reload after "gone" ends in ready; any other refusal leaves the error status.
        assert.equal(
          (await page.status()).dot,
          refusal.reloads ? 'status-dot status-ready' : 'status-dot status-error',
        );
      }
      assert.equal(await page.page.locator(SELECTORS.rows).count(), RECORDS.length, 'no row went');
    });
  }

  it('closes the confirmation, and nothing else, when a load no longer lists the connection', async () => {
    const page = await open();
    await rowOf(page, '801').locator('.close-connection-btn').click();
    // The same ends, another connection: the cookie tells them apart.
    await page.respond('get_port_info', { resolve: [{ ...SERVER, cookie: '9999' }, LISTENER] });
    await page.page.evaluate(() => loadPorts());
    await page.waitForIdle();
    assert.equal((await readDialog(page)).open, false);
    assert.deepEqual(await notice(page), {
      shown: true,
      type: 'notice notice-info',
      text: 'The connection 127.0.0.1:5432 → 127.0.0.1:40312 is no longer listed; the confirmation was closed.',
    });
    assert.deepEqual(await page.calls('close_connection'), []);
  });
});

describe('the details panel', () => {
  it('offers Close connection for a connection, not for a listener, through the same confirmation', async () => {
    const page = await open();
    const closeShown = () =>
      page.page.$eval('#detailsCloseConnectionBtn', (button) => !button.classList.contains('hidden'));

    await rowOf(page, '800').locator('td').nth(2).click();
    assert.equal(await closeShown(), false);
    await page.page.keyboard.press('Escape');

    await rowOf(page, '801').locator('td').nth(2).click();
    assert.equal(await closeShown(), true);
    assert.equal(await page.text('#detailsCloseConnectionBtn'), 'Close connection');
    await page.page.click('#detailsCloseConnectionBtn');
    assert.equal(await page.isHidden('#detailsPanel'), true);
    const dialog = await readDialog(page);
    assert.deepEqual([dialog.open, dialog.pid, dialog.remote], [true, '801', '127.0.0.1:40312']);
    await page.page.click('#confirmCloseConnectionBtn');
    await page.waitForCalls('close_connection', 1);
    assert.equal((await page.calls('close_connection'))[0].args.cookie, '4102');
  });
});
