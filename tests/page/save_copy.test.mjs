// Saving the list and copying from the details panel: what the page hands
// save_list and copy_text, and what it tells the user of each outcome.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const SAVE = '#saveListBtn';
const FORMAT = '#saveFormat';
const COPY_COMMAND = '#detailsCopyCommandBtn';
const COPY_ROW = '#detailsCopyRowBtn';
const COPY_NOTE = '#detailsCopyNote';

// Far more rows than the table draws at once, so a save that took only the
// drawn rows would show.
const MANY = Array.from({ length: 600 }, (_, index) =>
  port({ port: 10000 + index, pid: 5000 + index, process_name: index % 2 ? 'nginx' : 'node', start_time: '1' }),
);
const UDP = port({ port: 53, protocol: 'UDP', pid: 7, process_name: 'nginx', state: 'UNKNOWN' });

const HEADERS = {
  en: {
    port: 'Port',
    protocol: 'Protocol',
    pid: 'PID',
    process_name: 'Process',
    command: 'Command',
    state: 'State',
    local_address: 'Local address',
    remote_address: 'Remote address',
    bytes_sent: 'Sent',
    bytes_received: 'Received',
  },
  zh: {
    port: '端口',
    protocol: '协议',
    pid: 'PID',
    process_name: '进程',
    command: '命令',
    state: '状态',
    local_address: '本地地址',
    remote_address: '远程地址',
    bytes_sent: '发送',
    bytes_received: '接收',
  },
};

// What a record the scan read no traffic for is saved as.
const asSaved = (record) => ({ bytes_sent: null, bytes_received: null, ...record });

const browser = usePageBrowser();

const open = (responses, options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    responses: { get_port_info: { resolve: [...MANY, UDP] }, ...responses },
  });

async function notice(page) {
  return page.page.evaluate(() => ({
    hidden: document.getElementById('noticeBar').classList.contains('hidden'),
    type: document.getElementById('noticeBar').className,
    text: document.getElementById('noticeText').textContent,
  }));
}

const saveEnabled = (page) => page.waitFor(() => !document.getElementById('saveListBtn').disabled, null, 'Save');

describe('Save list…', () => {
  for (const language of ['en', 'zh']) {
    it(`sends every row the search, filters and sort let through, with ${language} headers`, async () => {
      const page = await open({ save_list: { resolve: '/home/me/tidewatch-ports.csv' } }, { storage: { language } });
      await page.search('nginx');
      await page.filterProtocol('TCP');
      await page.sortBy('pid');
      await page.sortBy('pid');
      const drawn = (await page.rowTexts()).length;
      await page.page.click(SAVE);
      await page.waitForCalls('save_list', 1);
      const [{ args }] = await page.calls('save_list');

      const wanted = MANY.filter((record) => record.process_name === 'nginx').reverse();
      assert.ok(drawn < wanted.length, `the table draws ${drawn} of ${wanted.length} rows`);
      assert.deepEqual(args, { format: 'csv', records: wanted.map(asSaved), headers: HEADERS[language] });
      const saved = { en: 'List saved to ', zh: '列表已保存到 ' }[language];
      assert.deepEqual(await notice(page), {
        hidden: false,
        type: 'notice notice-info',
        text: `${saved}/home/me/tidewatch-ports.csv`,
      });
    });
  }

  it('headers follow a language switched after loading', async () => {
    const page = await open({ save_list: { resolve: '/tmp/a.csv' } });
    await page.chooseLanguage('zh');
    await page.page.click(SAVE);
    await page.waitForCalls('save_list', 1);
    assert.deepEqual((await page.calls('save_list'))[0].args.headers, HEADERS.zh);
    assert.match(await page.text(SAVE), /保存列表…/);
  });

  it('JSON sends the records as the table lists them and no headers', async () => {
    const page = await open({ save_list: { resolve: '/tmp/ports.json' } });
    await page.filterProtocol('UDP');
    await page.page.selectOption(FORMAT, 'json');
    await page.page.click(SAVE);
    await page.waitForCalls('save_list', 1);
    assert.deepEqual((await page.calls('save_list'))[0].args, { format: 'json', records: [asSaved(UDP)] });
  });

  // nginx pads its processes' titles; the table shows them without the padding.
  const WORKER = port({
    port: 8080,
    pid: 7500,
    process_name: 'nginx',
    command: 'nginx: worker process\u0020\u0020\u0020\u0020\t',
    state: 'ESTABLISHED',
    local_address: '127.0.0.1:8080',
    remote_address: '127.0.0.1:41000',
    bytes_sent: 713216,
    bytes_received: 0,
  });
  const LEADING = port({ port: 9000, pid: 7600, command: '  php-fpm: pool www  ', bytes_sent: 5 });
  for (const format of ['csv', 'json'])
    for (const language of ['en', 'zh']) {
      it(`${format} holds Sent and Received and the commands without trailing blanks (${language})`, async () => {
        const page = await openMainPage(browser, {
          clock: 'paused',
          storage: { language },
          responses: { get_port_info: { resolve: [WORKER, LEADING] }, save_list: { resolve: '/tmp/list' } },
        });
        await page.page.selectOption(FORMAT, format);
        await page.page.click(SAVE);
        await page.waitForCalls('save_list', 1);
        const [{ args }] = await page.calls('save_list');
        assert.deepEqual(args.records, [
          { ...WORKER, command: 'nginx: worker process' },
          { ...LEADING, command: '  php-fpm: pool www', bytes_received: null },
        ]);
        assert.deepEqual(args.headers, format === 'csv' ? HEADERS[language] : undefined);
      });
    }

  it('an empty list is still saved, as headers alone', async () => {
    const page = await open({ save_list: { resolve: '/tmp/none.csv' } });
    await page.search('no such process');
    await page.page.click(SAVE);
    await page.waitForCalls('save_list', 1);
    assert.deepEqual((await page.calls('save_list'))[0].args.records, []);
  });

  it('a cancelled dialog says nothing and clears an older notice; Save is off while the dialog is open', async () => {
    const page = await open({ save_list: { pending: true } });
    await page.page.evaluate(() => window.showNotice('an older notice', 'info'));
    await page.page.click(SAVE);
    await page.waitForCalls('save_list', 1);
    assert.equal(await page.page.$eval(SAVE, (button) => button.disabled), true);
    await page.settleNext({ resolve: null }, 'save_list');
    await saveEnabled(page);
    assert.equal((await notice(page)).hidden, true);
    assert.deepEqual(page.ownPageErrors(), []);
  });

  const rejections = [
    { language: 'en', text: 'Could not save the list: Failed to save the list: Permission denied' },
    { language: 'zh', text: '无法保存列表：Failed to save the list: Permission denied' },
  ];
  for (const { language, text } of rejections) {
    it(`a rejection is shown as an error notice, in ${language}`, async () => {
      const page = await open(
        { save_list: { reject: 'Failed to save the list: Permission denied' } },
        { storage: { language } },
      );
      await page.page.click(SAVE);
      await page.waitForCalls('save_list', 1);
      await saveEnabled(page);
      assert.deepEqual(await notice(page), { hidden: false, type: 'notice notice-error', text });
    });
  }
});

// ---- copying ---------------------------------------------------------------

const WHOLE_COMMAND = 'java -cp /opt/lib/a.jar:/opt/lib/b.jar org.example.Server --port 9000';
const CONNECTION = port({
  port: 9000,
  pid: 42,
  process_name: 'java',
  command: 'java -cp …',
  state: 'ESTABLISHED',
  local_address: '10.0.0.2:9000',
  remote_address: '10.0.0.9:51000',
});

const openDetails = async (copy, language = 'en') => {
  const page = await openMainPage(browser, {
    clock: 'paused',
    storage: { language },
    responses: {
      get_port_info: { resolve: [CONNECTION] },
      get_process_details: { resolve: ['java', WHOLE_COMMAND] },
      get_process_chain: {
        resolve: [
          { pid: 42, name: 'java' },
          { pid: 1, name: 'systemd' },
        ],
      },
      copy_text: copy,
    },
  });
  await page.page.locator(SELECTORS.rows).first().locator('td').nth(2).click();
  await page.waitFor(() => document.getElementById('detailsNote').textContent === '', null, 'the command line');
  return page;
};

const copyNote = (page) => page.text(COPY_NOTE);
const waitForNote = (page, text) =>
  page.waitFor((wanted) => document.querySelector('#detailsCopyNote').textContent === wanted, text, 'the copy note');

describe('Copy in the details panel', () => {
  it('copies the whole command line, not the scan’s shortened one, and says so', async () => {
    const page = await openDetails({ resolve: true });
    await page.page.click(COPY_COMMAND);
    await waitForNote(page, 'Command line copied');
    assert.deepEqual(await page.calls('copy_text'), [{ command: 'copy_text', args: { text: WHOLE_COMMAND } }]);
  });

  const rows = [
    {
      language: 'en',
      done: 'Row copied',
      text: [
        'Port: 9000',
        'Protocol: TCP',
        'State: Connection 10.0.0.2:9000 → 10.0.0.9:51000 (ESTABLISHED)',
        'PID: 42',
        'Process name: java',
        'Local address: 10.0.0.2:9000',
        'Remote address: 10.0.0.9:51000',
        'Run by: No service or container',
        'Parent chain: systemd (1) → java (42)',
        `Command line: ${WHOLE_COMMAND}`,
      ],
    },
    {
      language: 'zh',
      done: '已复制此行',
      text: [
        '端口：9000',
        '协议：TCP',
        '状态：连接 10.0.0.2:9000 → 10.0.0.9:51000 (ESTABLISHED)',
        'PID：42',
        '进程名：java',
        '本地地址：10.0.0.2:9000',
        '远程地址：10.0.0.9:51000',
        '运行者：不属于任何服务或容器',
        '父进程链：systemd (1) → java (42)',
        `命令行：${WHOLE_COMMAND}`,
      ],
    },
  ];
  for (const { language, done, text } of rows) {
    it(`copies the row as labelled lines in ${language}`, async () => {
      const page = await openDetails({ resolve: true }, language);
      await page.page.click(COPY_ROW);
      await waitForNote(page, done);
      const [{ args }] = await page.calls('copy_text');
      assert.deepEqual(args.text.split('\n'), text);
    });
  }

  it('a rejection says why; closing the panel clears the note', async () => {
    const page = await openDetails({ reject: 'invalid args `text` for command `copy_text`: too long' });
    await page.page.click(COPY_ROW);
    await waitForNote(page, 'Could not copy: invalid args `text` for command `copy_text`: too long');
    assert.match(await page.page.$eval(COPY_NOTE, (note) => note.className), /copy-note-error/);
    await page.page.click('#detailsCloseBtn');
    await page.page.locator(SELECTORS.rows).first().locator('td').nth(2).click();
    assert.equal(await copyNote(page), '');
    assert.deepEqual(page.ownPageErrors(), []);
  });
});
