// Terminating a row's process: the confirmation dialog, the request, and the
// success dialog or error status that follows.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

// Rows show in port order: vite (3000, pid 11) first, node (8080, pid 10) second.
const NODE = port({ port: 8080, pid: 10, process_name: 'node' });
const VITE = port({ port: 3000, pid: 11, process_name: 'vite', command: 'vite --port 3000' });
const PORTS = [NODE, VITE];

const browser = usePageBrowser();

const open = (options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    responses: {
      get_port_info: { resolve: PORTS },
      kill_process_by_pid: { resolve: true },
      get_port_holders: { resolve: [] },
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
  });

  it('sends only the pid, as a number', async () => {
    const page = await open();
    await page.clickKill(1);
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    assert.deepEqual(await page.calls('kill_process_by_pid'), [{ command: 'kill_process_by_pid', args: { pid: 10 } }]);
  });

  it('cancel on one row, then confirm on another, terminates only the second', async () => {
    const page = await open();
    await page.clickKill(0);
    await page.cancelKill();
    await page.clickKill(1);
    assert.deepEqual(await readDialog(page), { name: 'node', pid: '10', port: '8080' });
    await page.confirmKill();
    await page.watchPortOut();
    await page.waitForIdle();
    assert.deepEqual(
      (await page.calls('kill_process_by_pid')).map((call) => call.args),
      [{ pid: 10 }],
    );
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
    await page.watchPortOut();
    await page.waitForIdle();
    assert.deepEqual(
      (await page.calls('kill_process_by_pid')).map((call) => call.args),
      [{ pid: 4242 }],
    );
    assert.equal((await readSuccess(page)).message, `🎉 Process "${name}" has been sent to digital heaven!`);
    assert.equal(await page.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.page.locator('#successModal img, #confirmModal img').count(), 0);
  });
});

describe('the row the confirmation is about', () => {
  const LISTENER = port({ port: 51281, pid: 20, process_name: 'server', start_time: '1000' });
  const CLIENT = port({ port: 51281, pid: 21, process_name: 'client', state: 'ESTABLISHED', start_time: '2000' });

  it('sends the start time of the row with its pid', async () => {
    const page = await open({ responses: { get_port_info: { resolve: [LISTENER] } } });
    await page.clickKill(0);
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    assert.deepEqual((await page.calls('kill_process_by_pid'))[0].args, { pid: 20, start_time: '1000' });
  });

  it('a start time the scan could not tell (null) is not sent, and a later scan that tells it keeps the dialog', async () => {
    const page = await open({ responses: { get_port_info: { resolve: [{ ...LISTENER, start_time: null }] } } });
    await page.clickKill(0);
    await page.respond('get_port_info', { resolve: [LISTENER] });
    await page.tick(5000);
    await page.waitForIdle();
    assert.equal(await page.isHidden(SELECTORS.confirmModal), false);
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    assert.deepEqual((await page.calls('kill_process_by_pid'))[0].args, { pid: 20 });
  });

  const refreshes = [
    { name: 'the process is gone', next: [CLIENT], closes: true },
    { name: 'another process took its pid', next: [{ ...LISTENER, start_time: '1001' }, CLIENT], closes: true },
    { name: 'the row moved and its objects are new', next: [CLIENT, { ...LISTENER }], closes: false },
  ];
  for (const { name, next, closes } of refreshes) {
    it(`after a refresh where ${name}, it ${closes ? 'closes itself with a note' : 'stays open'}`, async () => {
      const page = await open({ responses: { get_port_info: { resolve: [LISTENER, CLIENT] } } });
      await page.clickKill(0);
      assert.equal(await page.text('#modalPid'), '20');
      await page.respond('get_port_info', { resolve: next });
      await page.tick(5000);
      await page.waitForIdle();
      assert.equal(await page.isHidden(SELECTORS.confirmModal), closes);
      if (closes) {
        assert.equal(
          await page.text('#noticeText'),
          '"server" (PID 20) is no longer listed; the confirmation was closed and nothing was terminated.',
        );
        // Nothing is left that a late Enter or click could confirm.
        await page.page.keyboard.press('Enter');
        await page.page.evaluate(() => document.getElementById('confirmKillBtn').click());
        assert.deepEqual(await page.calls('kill_process_by_pid'), []);
      } else {
        await page.confirmKill();
        await page.waitForCalls('kill_process_by_pid', 1);
        assert.deepEqual((await page.calls('kill_process_by_pid'))[0].args, { pid: 20, start_time: '1000' });
      }
    });
  }

  // What the dialog says the row is, and whether it warns that the process is
  // not the port's owner.
  const kinds = [
    {
      name: 'a listener',
      record: port({ port: 8080, state: 'LISTEN' }),
      kind: 'Listening socket',
      note: null,
    },
    {
      name: 'a connection known by its state',
      record: port({ port: 51281, state: 'ESTABLISHED' }),
      kind: 'Connection (ESTABLISHED)',
      note: 'This row is a connection: the process is one end of it, not necessarily the owner of port 51281.',
    },
    {
      name: 'a connection with its addresses',
      record: port({
        port: 51281,
        state: 'ESTABLISHED',
        local_address: '127.0.0.1:40112',
        remote_address: '127.0.0.1:51281',
      }),
      kind: 'Connection 127.0.0.1:40112 → 127.0.0.1:51281 (ESTABLISHED)',
      note: 'This row is a connection: the process is one end of it, not necessarily the owner of port 51281.',
    },
    {
      name: 'a listener with its address',
      record: port({ port: 22, state: 'LISTEN', local_address: '*:22', remote_address: null }),
      kind: 'Listening socket *:22',
      note: null,
    },
    {
      name: 'an unconnected UDP socket',
      record: port({ port: 5353, protocol: 'UDP', state: 'UNKNOWN' }),
      kind: 'Socket',
      note: null,
    },
  ];
  for (const { name, record, kind, note } of kinds) {
    it(`names ${name} as such`, async () => {
      const page = await open({ responses: { get_port_info: { resolve: [record] } } });
      await page.clickKill(0);
      assert.equal(await page.text('#modalKind'), kind);
      assert.equal(await page.isHidden('#modalConnectionNote'), note === null);
      if (note) assert.equal(await page.text('#modalConnectionNote'), note);
    });
  }

  it('says "connection" in Chinese too', async () => {
    const page = await open({
      storage: { language: 'zh' },
      responses: { get_port_info: { resolve: [CLIENT] } },
    });
    await page.clickKill(0);
    assert.equal(await page.text('#modalKind'), '连接 (ESTABLISHED)');
    assert.equal(
      await page.text('#modalConnectionNote'),
      '这一行是一个连接：该进程只是连接的一端，不一定是端口 51281 的占用者。',
    );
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
      await page.watchPortOut();
      await page.waitForIdle();
      assert.equal(await page.isHidden(SELECTORS.successModal), false);
      assert.deepEqual(await readSuccess(page), texts);
    });
  }

  it('reloads the list at once, and the ended process disappears', async () => {
    const page = await open();
    await page.respond('get_port_info', { resolve: [VITE] });
    await page.clickKill(1);
    await page.confirmKill();
    await page.watchPortOut();
    await page.waitForCalls('get_port_info', 2);
    await page.waitForIdle();
    assert.deepEqual(await page.ports(), ['3000']);
    assert.deepEqual(await page.status(), { text: 'Ready to Hunt', dot: 'status-dot status-ready' });
  });

  it('closes the success dialog 3000 ms after opening', async () => {
    const page = await open();
    await page.setAutoRefresh(false);
    await page.clickKill(0);
    await page.confirmKill();
    await page.watchPortOut();
    await page.waitForIdle();
    await page.tick(2999);
    assert.equal(await page.isHidden(SELECTORS.successModal), false);
    await page.tick(1);
    assert.equal(await page.isHidden(SELECTORS.successModal), true);
  });

  it('the OK button closes it at once', async () => {
    const page = await open();
    await page.clickKill(0);
    await page.confirmKill();
    await page.watchPortOut();
    await page.waitForIdle();
    await page.page.click(SELECTORS.successOk);
    assert.equal(await page.isHidden(SELECTORS.successModal), true);
  });

  it('a second success gets its full 3000 ms', async () => {
    const page = await open();
    await page.setAutoRefresh(false);
    await page.clickKill(0);
    await page.confirmKill();
    await page.watchPortOut();
    await page.waitForIdle();
    await page.tick(2000);
    await page.page.click(SELECTORS.successOk);
    await page.clickKill(1);
    await page.confirmKill();
    await page.watchPortOut();
    await page.waitForIdle();
    await page.tick(1500);
    assert.equal(await page.isHidden(SELECTORS.successModal), false, 'the first opening must not close the second');
    await page.tick(1500);
    assert.equal(await page.isHidden(SELECTORS.successModal), true);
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
    await page.watchPortOut();
    await page.waitForCalls('get_port_info', 2);
    await page.waitForIdle();
  });
});

describe('failed termination', () => {
  const outcomes = [
    {
      name: 'a rejection',
      response: { reject: 'Failed to kill process with PID: 10 (Operation not permitted)' },
      reason: 'Failed to kill process with PID: 10 (Operation not permitted)',
    },
    { name: 'a false result', response: { resolve: false }, reason: 'the back end did not confirm the termination' },
    {
      name: 'a result that is not true',
      response: { resolve: 'yes' },
      reason: 'the back end did not confirm the termination',
    },
  ];
  for (const { name, response, reason } of outcomes) {
    it(`${name} shows the error status until the next load, and why in a notice`, async () => {
      const page = await open({ responses: { kill_process_by_pid: response } });
      await page.clickKill(1);
      await page.confirmKill();
      await page.waitForCalls('kill_process_by_pid', 1);
      await page.waitForIdle();
      assert.deepEqual(await page.status(), { text: 'Oops!', dot: 'status-dot status-error' });
      assert.equal(await page.isHidden('#noticeBar'), false);
      assert.equal(await page.text('#noticeText'), `Could not terminate "node" (PID 10): ${reason}`);
      assert.equal(await page.isHidden(SELECTORS.successModal), true);
      assert.deepEqual(await page.messages(), []);
      assert.equal((await page.calls('get_port_info')).length, 1, 'no reload');
      assert.deepEqual(await page.ports(), ['3000', '8080']);
      await page.chooseLanguage('zh');
      assert.equal((await page.status()).text, '哎呀！');
      await page.tick(5000);
      await page.waitForIdle();
      assert.deepEqual(await page.status(), { text: '准备狩猎', dot: 'status-dot status-ready' });
    });
  }
});
