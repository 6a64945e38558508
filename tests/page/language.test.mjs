// Translations, the language switch and the saved preferences.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const PORTS = [port({ port: 8080, pid: 10 }), port({ port: 3000, pid: 11, process_name: 'vite' })];

const browser = usePageBrowser();

const open = (options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    responses: { get_port_info: { resolve: PORTS }, ...(options.responses ?? {}) },
  });

// Every translated label of the page, read in one go.
function readLabels(page) {
  return page.page.evaluate(() => {
    const text = (selector) => document.querySelector(selector).textContent;
    return {
      refresh: text('#refreshBtn'),
      help: text('#helpBtn'),
      autoRefresh: text('.auto-refresh-controls label'),
      placeholder: document.getElementById('searchInput').placeholder,
      allProtocols: text('#protocolFilter option[value=""]'),
      allStates: text('#stateFilter option[value=""]'),
      headers: Array.from(document.querySelectorAll('.port-table th'), (th) => th.textContent.trim()),
      scanning: text('#loadingSpinner'),
      emptyHeading: text('#emptyState h3'),
      emptyText: text('#emptyState p'),
      count: text('#portCount'),
      lastUpdate: text('#lastUpdate').replace(/: .*/, ': <time>'),
      status: text('#statusText'),
      confirmHeading: text('#confirmModal h3'),
      confirmQuestion: text('#confirmModal .modal-body p'),
      confirmLabels: Array.from(
        document.querySelectorAll('#confirmModal .process-info strong'),
        (strong) => strong.textContent,
      ),
      warning: text('#confirmModal .warning'),
      cancel: text('#cancelBtn'),
      confirm: text('#confirmKillBtn'),
      killButtons: Array.from(document.querySelectorAll('#portTableBody button'), (button) => button.textContent),
      unlistedToggle: text('.unlisted-toggle'),
    };
  });
}

const squash = (labels) =>
  Object.fromEntries(
    Object.entries(labels).map(([key, value]) => [
      key,
      typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : value,
    ]),
  );

const ENGLISH = {
  refresh: '🔄 Refresh Magic',
  help: '❓ Help',
  autoRefresh: 'Auto Refresh',
  placeholder: 'Hunt for ports, processes, or PIDs...',
  allProtocols: 'All Protocols',
  allStates: 'All States',
  headers: ['Port▲', 'Protocol', 'Process', 'PID', 'State', 'Address', 'Sent', 'Received', 'Command', 'Actions'],
  scanning: '🔍 Hunting for ports...',
  emptyHeading: '🕳️ No ports in sight!',
  emptyText: '🤷\u200d♂️ Looks like your filters are too picky!',
  count: '🎉 Found 2 busy ports!',
  lastUpdate: '⏰ Last hunt: <time>',
  status: 'Ready to Hunt',
  confirmHeading: '🚨 About to Terminate Process',
  confirmQuestion: '💀 Ready to send this process to digital heaven?',
  confirmLabels: ['Process', 'PID:', 'Port', 'What'],
  warning: '⚠️ This is a one-way ticket - no ctrl+z here!',
  cancel: '🙅\u200d♂️ Nope',
  confirm: '💀 Send to Heaven',
  killButtons: ['🗑️ Kill', '🗑️ Kill'],
  unlistedToggle: 'List them in the table',
};

const CHINESE = {
  refresh: '🔄 魔法刷新',
  help: '❓ 帮助',
  autoRefresh: '自动刷新',
  placeholder: '搜寻端口、进程或 PID...',
  allProtocols: '所有协议',
  allStates: '所有状态',
  headers: ['端口▲', '协议', '进程', 'PID', '状态', '地址', '发送', '接收', '命令', '操作'],
  scanning: '🔍 正在狩猎端口...',
  emptyHeading: '🕳️ 没有发现端口！',
  emptyText: '🤷\u200d♂️ 看起来你的筛选条件太挑剔了！',
  count: '🎉 发现 2 个忙碌的端口！',
  lastUpdate: '⏰ 最后狩猎: <time>',
  status: '准备狩猎',
  confirmHeading: '🚨 即将终止进程',
  confirmQuestion: '💀 准备送这个进程去数字天堂吗？',
  confirmLabels: ['进程', 'PID:', '端口', '类型'],
  warning: '⚠️ 这是单程票 - 没有后悔药！',
  cancel: '🙅\u200d♂️ 算了',
  confirm: '💀 送去天堂',
  killButtons: ['🗑️ 终止', '🗑️ 终止'],
  unlistedToggle: '在表格中列出',
};

describe('language switch', () => {
  it('starts in English', async () => {
    const page = await open();
    assert.deepEqual(squash(await readLabels(page)), ENGLISH);
  });

  it('relabels every label in place, both ways, without reloading the list', async () => {
    const page = await open();
    const documentLanguage = () => page.page.evaluate(() => document.documentElement.lang);
    assert.equal(await documentLanguage(), 'en');
    await page.chooseLanguage('zh');
    assert.deepEqual(squash(await readLabels(page)), CHINESE);
    assert.equal(await page.page.evaluate(() => currentLanguage), 'zh');
    assert.equal(await page.page.evaluate(() => localStorage.getItem('language')), 'zh');
    assert.equal(await documentLanguage(), 'zh-CN');
    await page.chooseLanguage('en');
    assert.deepEqual(squash(await readLabels(page)), ENGLISH);
    assert.equal(await documentLanguage(), 'en');
    assert.equal((await page.calls('get_port_info')).length, 1);
  });

  it('keeps the time of the last successful load', async () => {
    const page = await open();
    await page.setAutoRefresh(false);
    const time = (await page.text(SELECTORS.lastUpdate)).replace('⏰ Last hunt: ', '');
    await page.tick(3_600_000);
    await page.chooseLanguage('zh');
    assert.equal(await page.text(SELECTORS.lastUpdate), `⏰ 最后狩猎: ${time}`);
  });

  it('before any successful load shows the never-scanned text', async () => {
    const page = await open({ responses: { get_port_info: { reject: 'boom' } }, waitForLoad: false });
    await page.waitForMessages(1);
    assert.equal(await page.text(SELECTORS.lastUpdate), '😴 Never scanned');
    await page.chooseLanguage('zh');
    assert.equal(await page.text(SELECTORS.lastUpdate), '😴 从未扫描');
    assert.deepEqual(await page.status(), { text: '哎呀！', dot: 'status-dot status-error' });
  });

  it('during a load keeps the scanning status in the new language', async () => {
    const page = await open({ responses: { get_port_info: { pending: true } }, waitForLoad: false });
    await page.waitForCalls('get_port_info', 1);
    await page.chooseLanguage('zh');
    assert.deepEqual(await page.status(), { text: '狩猎中...', dot: 'status-dot status-scanning' });
  });
});

// "Close" names ending a connection only; a dialog's dismiss reads otherwise.
describe('one meaning per label', () => {
  const CONNECTION = port({
    port: 5432,
    pid: 801,
    process_name: 'postgres',
    state: 'ESTABLISHED',
    local_address: '127.0.0.1:5432',
    remote_address: '127.0.0.1:40312',
    cookie: '4102',
  });
  const LABELS = {
    en: {
      closeWord: 'Close',
      dismiss: ['Dismiss', 'Done', 'Done', 'Done'],
      closeConnection: ['Close connection', 'Close connection', '🔌 Close'],
    },
    zh: {
      closeWord: '关闭',
      dismiss: ['知道了', '完成', '完成', '完成'],
      closeConnection: ['关闭连接', '关闭连接', '🔌 断开'],
    },
  };
  for (const [language, wanted] of Object.entries(LABELS)) {
    it(`dismissing a dialog and closing a connection are told apart (${language})`, async () => {
      const page = await open({ responses: { get_port_info: { resolve: [CONNECTION] } } });
      await page.chooseLanguage(language);
      await page.page.locator(SELECTORS.rows).first().locator('td').nth(2).click();
      const labels = await page.page.evaluate(() => {
        const text = (id) => document.getElementById(id).textContent.trim();
        return {
          dismiss: [
            document.getElementById('noticeCloseBtn').getAttribute('aria-label'),
            text('detailsCloseBtn'),
            text('outcomeCloseBtn'),
            text('hostsCloseBtn'),
          ],
          closeConnection: [
            text('detailsCloseConnectionBtn'),
            text('confirmCloseConnectionBtn'),
            document.querySelector('#portTableBody .close-connection-btn').textContent.trim(),
          ],
        };
      });
      const { closeWord, ...shown } = wanted;
      assert.deepEqual(labels, shown);
      for (const label of labels.dismiss) assert.ok(!label.includes(closeWord), label);
    });
  }
});

describe('saved preferences', () => {
  it('language, interval and auto refresh come back after a reload; search, filters and sort do not', async () => {
    const page = await open({ clock: false });
    await page.chooseLanguage('zh');
    await page.chooseInterval(10000);
    await page.setAutoRefresh(false);
    await page.search('vite');
    await page.filterProtocol('TCP');
    await page.sortBy('port');
    await page.page.reload();
    await page.waitForIdle();

    const restored = await page.page.evaluate(() => ({
      language: document.getElementById('languageSelect').value,
      interval: document.getElementById('refreshInterval').value,
      autoRefresh: document.getElementById('autoRefreshToggle').checked,
      search: document.getElementById('searchInput').value,
      protocol: document.getElementById('protocolFilter').value,
      currentLanguage,
    }));
    assert.deepEqual(restored, {
      language: 'zh',
      interval: '10000',
      autoRefresh: false,
      search: '',
      protocol: '',
      currentLanguage: 'zh',
    });
    assert.equal(await page.text('#refreshBtn [data-i18n]'), '魔法刷新');
    assert.deepEqual(await page.ports(), ['3000', '8080']);
  });

  it('the timer runs at the stored interval', async () => {
    const page = await open({ storage: { refreshInterval: '30000' } });
    assert.equal(await page.page.inputValue(SELECTORS.interval), '30000');
    await page.tick(29999);
    assert.equal((await page.calls('get_port_info')).length, 1);
    await page.tick(1);
    assert.equal((await page.calls('get_port_info')).length, 2);
  });

  const unusable = [
    {
      name: 'an unknown language falls back to English',
      storage: { language: 'fr' },
      language: 'en',
      interval: '5000',
    },
    {
      name: 'a language named like an object member falls back to English',
      storage: { language: 'constructor' },
      language: 'en',
      interval: '5000',
    },
    {
      name: 'an interval that is not a number falls back to 5000',
      storage: { refreshInterval: 'soon' },
      language: 'en',
      interval: '5000',
    },
    {
      name: 'an interval of 0 falls back to 5000',
      storage: { refreshInterval: '0' },
      language: 'en',
      interval: '5000',
    },
  ];
  for (const { name, storage, language, interval } of unusable) {
    it(name, async () => {
      const page = await open({ storage });
      assert.equal(await page.page.inputValue(SELECTORS.language), language);
      assert.equal(await page.page.inputValue(SELECTORS.interval), interval);
      assert.equal(await page.text(SELECTORS.statusText), 'Ready to Hunt');
      await page.tick(4999);
      assert.equal((await page.calls('get_port_info')).length, 1);
      await page.tick(1);
      assert.equal((await page.calls('get_port_info')).length, 2);
    });
  }
});
