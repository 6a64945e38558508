// Terminating a row's process: the confirmation dialog, the request, and the
// success dialog or error status that follows.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

// Rows show in port order: vite (3000, pid 11) first, node (8080, pid 10) second.
const NODE = port({ port: 8080, pid: 10, process_name: 'node' });
const VITE = port({ port: 3000, pid: 11, process_name: 'vite', command: 'vite --port 3000' });
const PORTS = [NODE, VITE];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const open = (options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    responses: {
      get_port_info: { resolve: PORTS },
      kill_process_by_pid: { resolve: true },
      ...(options.responses ?? {}),
    },
  });

function readDialog(page) {
  return page.page.evaluate(() => ({
    name: document.getElementById('modalProcessName').textContent,
    pid: document.getElementById('modalPid').textContent,
    port: document.getElementById('modalPort').textContent,
  }));
}

function readSuccess(page) {
  return page.page.evaluate(() => ({
    title: document.getElementById('successTitle').textContent,
    message: document.getElementById('successMessage').textContent,
    details: document.getElementById('successDetails').textContent,
    button: document.getElementById('successOkBtn').textContent,
  }));
}

// Makes Math.random return these fractions in turn, so the texts are known.
function fixRandom(page, fractions) {
  return page.page.evaluate((values) => {
    let next = 0;
    Math.random = () => values[next++ % values.length];
  }, fractions);
}

describe('confirmation dialog', () => {
  it('names the row and closes on Cancel without a request', async () => {
    const page = await open();
    await page.clickKill(0);
    assert.equal(await page.isHidden(SELECTORS.confirmModal), false);
    assert.deepEqual(await readDialog(page), { name: 'vite', pid: '11', port: '3000' });
    await page.cancelKill();
    assert.equal(await page.isHidden(SELECTORS.confirmModal), true);
    assert.deepEqual(await page.calls('kill_process_by_pid'), []);
    await page.page.context().close();
  });

  it('does not close on a click on the overlay; Escape cancels it without a request', async () => {
    const page = await open();
    await page.clickKill(0);
    await page.page.mouse.click(5, 5);
    assert.equal(await page.isHidden(SELECTORS.confirmModal), false);
    await page.page.keyboard.press('Escape');
    assert.equal(await page.isHidden(SELECTORS.confirmModal), true);
    await page.page.keyboard.press('Enter');
    assert.deepEqual(await page.calls('kill_process_by_pid'), []);
    await page.page.context().close();
  });

  it('sends only the pid, as a number', async () => {
    const page = await open();
    await page.clickKill(1);
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    assert.deepEqual(await page.calls('kill_process_by_pid'), [{ command: 'kill_process_by_pid', args: { pid: 10 } }]);
    await page.page.context().close();
  });

  it('cancel on one row, then confirm on another, terminates only the second', async () => {
    const page = await open();
    await page.clickKill(0);
    await page.cancelKill();
    await page.clickKill(1);
    assert.deepEqual(await readDialog(page), { name: 'node', pid: '10', port: '8080' });
    await page.confirmKill();
    await page.waitForIdle();
    assert.deepEqual(
      (await page.calls('kill_process_by_pid')).map((call) => call.args),
      [{ pid: 10 }],
    );
    await page.page.context().close();
  });

  it('shows a name holding markup literally and terminates the right pid', async () => {
    const name = `<img src=x onerror="window.__pwned=1">'a'&b`;
    const page = await open({
      responses: { get_port_info: { resolve: [port({ port: 81, pid: 4242, process_name: name })] } },
    });
    await fixRandom(page, [0, 0]);
    await page.clickKill(0);
    assert.deepEqual(await readDialog(page), { name, pid: '4242', port: '81' });
    await page.confirmKill();
    await page.waitForIdle();
    assert.deepEqual(
      (await page.calls('kill_process_by_pid')).map((call) => call.args),
      [{ pid: 4242 }],
    );
    assert.equal((await readSuccess(page)).message, `🎉 Process "${name}" has been sent to digital heaven!`);
    assert.equal(await page.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.page.locator('#successModal img, #confirmModal img').count(), 0);
    await page.page.context().close();
  });
});

describe('successful termination', () => {
  const cases = [
    {
      language: 'en',
      random: [0, 0.999],
      texts: {
        title: '🎉 Mission Accomplished!',
        message: '🎉 Process "node" has been sent to digital heaven!',
        details: '🎪 Port 8080 is ready for new adventures!',
        button: '🚀 Awesome!',
      },
    },
    {
      language: 'en',
      random: [0.5, 0.2],
      texts: {
        title: '🎉 Mission Accomplished!',
        message: '🚀 Mission accomplished! "node" terminated successfully!',
        details: '🌟 Port 8080 is back on the market!',
        button: '🚀 Awesome!',
      },
    },
    {
      language: 'zh',
      random: [0.999, 0],
      texts: {
        title: '🎉 任务完成！',
        message: '🎯 正中靶心！"node" 被精准消除！',
        details: '🎊 端口 8080 现在可以自由派对了！',
        button: '🚀 太棒了！',
      },
    },
    {
      language: 'zh',
      random: [0.2, 0.7],
      texts: {
        title: '🎉 任务完成！',
        message: '💀 "node" 现在安息了！',
        details: '🦋 端口 8080 自由如鸟！',
        button: '🚀 太棒了！',
      },
    },
  ];
  for (const { language, random, texts } of cases) {
    it(`shows the success dialog in ${language} (random ${random.join(', ')})`, async () => {
      const page = await open({ storage: { language } });
      await fixRandom(page, random);
      await page.clickKill(1);
      await page.confirmKill();
      await page.waitForIdle();
      assert.equal(await page.isHidden(SELECTORS.successModal), false);
      assert.deepEqual(await readSuccess(page), texts);
      await page.page.context().close();
    });
  }

  it('reloads the list at once, and the ended process disappears', async () => {
    const page = await open();
    await page.respond('get_port_info', { resolve: [VITE] });
    await page.clickKill(1);
    await page.confirmKill();
    await page.waitForCalls('get_port_info', 2);
    await page.waitForIdle();
    assert.deepEqual(await page.ports(), ['3000']);
    assert.deepEqual(await page.status(), { text: 'Ready to Hunt', dot: 'status-dot status-ready' });
    await page.page.context().close();
  });

  it('closes the success dialog 3000 ms after opening', async () => {
    const page = await open();
    await page.setAutoRefresh(false);
    await page.clickKill(0);
    await page.confirmKill();
    await page.waitForIdle();
    await page.tick(2999);
    assert.equal(await page.isHidden(SELECTORS.successModal), false);
    await page.tick(1);
    assert.equal(await page.isHidden(SELECTORS.successModal), true);
    await page.page.context().close();
  });

  it('the OK button closes it at once', async () => {
    const page = await open();
    await page.clickKill(0);
    await page.confirmKill();
    await page.waitForIdle();
    await page.page.click(SELECTORS.successOk);
    assert.equal(await page.isHidden(SELECTORS.successModal), true);
    await page.page.context().close();
  });

  it('a second success gets its full 3000 ms', async () => {
    const page = await open();
    await page.setAutoRefresh(false);
    await page.clickKill(0);
    await page.confirmKill();
    await page.waitForIdle();
    await page.tick(2000);
    await page.page.click(SELECTORS.successOk);
    await page.clickKill(1);
    await page.confirmKill();
    await page.waitForIdle();
    await page.tick(1500);
    assert.equal(await page.isHidden(SELECTORS.successModal), false, 'the first opening must not close the second');
    await page.tick(1500);
    assert.equal(await page.isHidden(SELECTORS.successModal), true);
    await page.page.context().close();
  });

  it('shows scanning, the spinner and a disabled Refresh while the request is pending', async () => {
    const page = await open({ responses: { kill_process_by_pid: { pending: true } } });
    await page.clickKill(0);
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    assert.equal(await page.isHidden(SELECTORS.confirmModal), true);
    assert.deepEqual(await page.status(), { text: 'Hunting...', dot: 'status-dot status-scanning' });
    assert.equal(await page.isHidden(SELECTORS.spinner), false);
    assert.equal(await page.isRefreshDisabled(), true);
    await page.settleNext({ resolve: true });
    await page.waitForCalls('get_port_info', 2);
    await page.waitForIdle();
    await page.page.context().close();
  });
});

describe('failed termination', () => {
  const outcomes = [
    { name: 'a rejection', response: { reject: 'Failed to kill process with PID: 10' } },
    { name: 'a false result', response: { resolve: false } },
    { name: 'a result that is not true', response: { resolve: 'yes' } },
  ];
  for (const { name, response } of outcomes) {
    it(`${name} shows only the error status, until the next load`, async () => {
      const page = await open({ responses: { kill_process_by_pid: response } });
      await page.clickKill(1);
      await page.confirmKill();
      await page.waitForCalls('kill_process_by_pid', 1);
      await page.waitForIdle();
      assert.deepEqual(await page.status(), { text: 'Oops!', dot: 'status-dot status-error' });
      assert.equal(await page.isHidden(SELECTORS.successModal), true);
      assert.deepEqual(await page.messages(), []);
      assert.equal((await page.calls('get_port_info')).length, 1, 'no reload');
      assert.deepEqual(await page.ports(), ['3000', '8080']);
      await page.chooseLanguage('zh');
      assert.equal((await page.status()).text, '哎呀！');
      await page.tick(5000);
      await page.waitForIdle();
      assert.deepEqual(await page.status(), { text: '准备狩猎', dot: 'status-dot status-ready' });
      await page.page.context().close();
    });
  }
});
