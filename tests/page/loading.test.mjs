// Loading the list: status line, spinner, failures, the busy guard and the
// auto-refresh timer. Timers run on Playwright's clock.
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

async function loadCount(page) {
  return (await page.calls('get_port_info')).length;
}

describe('status line', () => {
  it('reads ready with the ready dot after a load', async () => {
    const page = await open();
    assert.deepEqual(await page.status(), { text: 'Ready to Hunt', dot: 'status-dot status-ready' });
    assert.deepEqual(await page.calls('get_port_info'), [{ command: 'get_port_info', args: undefined }]);
  });

  it('reads scanning, shows the spinner and disables Refresh while a load runs', async () => {
    const page = await open({ responses: { get_port_info: { pending: true } }, waitForLoad: false });
    await page.waitForCalls('get_port_info', 1);
    assert.deepEqual(await page.status(), { text: 'Hunting...', dot: 'status-dot status-scanning' });
    assert.equal(await page.isHidden(SELECTORS.spinner), false);
    assert.equal(await page.isRefreshDisabled(), true);
    // "No ports" would be a claim before any answer came.
    assert.equal(await page.isHidden(SELECTORS.emptyState), true);
    await page.settleNext({ resolve: PORTS });
    await page.waitForIdle();
    assert.equal(await page.isHidden(SELECTORS.spinner), true);
    assert.equal(await page.isRefreshDisabled(), false);
    assert.equal((await page.status()).dot, 'status-dot status-ready');
  });

  // The pulse repaints the window for as long as it is open; under reduced
  // motion the dot's colour alone says the state.
  for (const [reducedMotion, animation] of [
    ['no-preference', 'pulse'],
    ['reduce', 'none'],
  ]) {
    it(`the dot ${animation === 'none' ? 'holds still' : 'pulses'} with reduced motion ${reducedMotion}`, async () => {
      const page = await open();
      await page.page.emulateMedia({ reducedMotion });
      assert.equal(await page.page.$eval('.status-dot', (dot) => getComputedStyle(dot).animationName), animation);
    });
  }

  it('shows the error status when no bridge is present, and loads nothing', async () => {
    const page = await open({ bridge: false });
    const dialogs = [];
    page.page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    const status = await page.status();
    assert.match(status.text, /^Oops!: \S/);
    assert.equal(status.dot, 'status-dot status-error');
    await page.tick(60000);
    assert.deepEqual(dialogs, [], 'no timer runs without the bridge');
    await page.chooseLanguage('zh');
    assert.match((await page.status()).text, /^哎呀！: \S/, 'the note survives a language switch');
    assert.deepEqual(page.ownPageErrors(), []);
  });

  it('without the bridge, Refresh fails with an alert and ends idle', async () => {
    const page = await open({ bridge: false });
    const dialogs = [];
    page.page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.accept();
    });
    await page.refresh();
    await page.waitForIdle();
    assert.equal(dialogs.length, 1);
    assert.match(dialogs[0], /^Failed to scan ports: /);
    assert.deepEqual(await page.status(), { text: 'Oops!', dot: 'status-dot status-error' });
  });
});

describe('failed load', () => {
  it('keeps the old rows and stays busy until the failure dialog is dismissed', async () => {
    const page = await open();
    const lastUpdate = await page.text(SELECTORS.lastUpdate);
    await page.respond('get_port_info', { reject: 'Failed to scan ports: No such file or directory (os error 2)' });
    await page.refresh();
    await page.waitForMessages(1);

    assert.deepEqual(await page.messages(), [
      {
        text:
          'Failed to scan ports: No such file or directory (os error 2)\n\n' +
          'Tidewatch lists sockets with the lsof tool, which is not installed. ' +
          'Install it (Debian or Ubuntu: sudo apt install lsof; Fedora: sudo dnf install lsof), then press Refresh.',
        options: { title: 'Error', type: 'error' },
        dismissed: false,
      },
    ]);
    assert.deepEqual(await page.status(), { text: 'Oops!', dot: 'status-dot status-error' });
    assert.deepEqual(await page.ports(), ['3000', '8080']);
    assert.equal(await page.text(SELECTORS.lastUpdate), lastUpdate);
    assert.equal(await page.isHidden(SELECTORS.spinner), false);
    assert.equal(await page.isRefreshDisabled(), true);

    await page.dismissMessages();
    await page.waitForIdle();
    assert.equal(await page.isRefreshDisabled(), false);
    assert.deepEqual(await page.ports(), ['3000', '8080']);
  });
});

describe('repeated failures', () => {
  const NO_LSOF = 'Failed to scan ports: No such file or directory (os error 2)';

  it('shows the dialog once over three failing auto refreshes, again on Refresh and for a new reason', async () => {
    const page = await open();
    await page.respond('get_port_info', { reject: NO_LSOF });
    for (let tick = 1; tick <= 3; tick += 1) {
      await page.tick(5000);
      await page.waitForCalls('get_port_info', 1 + tick);
      if (tick === 1) await page.waitForMessages(1);
      await page.dismissMessages();
      await page.waitForIdle();
      assert.equal((await page.status()).dot, 'status-dot status-error', `tick ${tick}`);
    }
    assert.equal((await page.messages()).length, 1);

    await page.refresh();
    await page.waitForMessages(2);
    await page.dismissMessages();
    await page.waitForIdle();

    await page.respond('get_port_info', { reject: 'Failed to scan ports: lsof did not finish within 30 s' });
    await page.tick(5000);
    await page.waitForMessages(3);
    assert.equal((await page.messages())[2].text, 'Failed to scan ports: lsof did not finish within 30 s');
    await page.dismissMessages();
    await page.waitForIdle();

    // After a load that worked, the same failure is news again.
    await page.respond('get_port_info', { resolve: PORTS });
    await page.tick(5000);
    await page.waitForIdle();
    await page.respond('get_port_info', { reject: 'Failed to scan ports: lsof did not finish within 30 s' });
    await page.tick(5000);
    await page.waitForMessages(4);
  });

  it("speaks Chinese in the Chinese page, around the system's own text", async () => {
    const page = await open({ storage: { language: 'zh' } });
    await page.respond('get_port_info', { reject: NO_LSOF });
    await page.refresh();
    await page.waitForMessages(1);
    const [message] = await page.messages();
    assert.equal(message.options.title, '错误');
    assert.match(
      message.text,
      /^扫描端口失败：No such file or directory \(os error 2\)\n\n.*lsof.*sudo apt install lsof/s,
    );
  });
});

describe('busy guard', () => {
  // A Refresh whose load is still out, then a confirmed Kill whose request is still out.
  async function openWithLoadAndTerminationPending() {
    const page = await open({ responses: { kill_process_by_pid: { pending: true } } });
    await page.respond('get_port_info', { pending: true });
    await page.refresh();
    await page.waitForCalls('get_port_info', 2);
    await page.clickKill(0);
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    return page;
  }

  it('drops timer ticks while a load runs', async () => {
    const page = await open();
    await page.respond('get_port_info', { pending: true });
    await page.tick(5000);
    assert.equal(await loadCount(page), 2);
    await page.tick(5000);
    await page.tick(5000);
    assert.equal(await loadCount(page), 2, 'ticks during the load start nothing');
    await page.settleNext({ resolve: PORTS });
    await page.waitForIdle();
    await page.tick(5000);
    assert.equal(await loadCount(page), 3, 'and nothing was queued: the next tick loads once');
  });

  it('drops timer ticks while the failure dialog is open', async () => {
    const page = await open();
    await page.respond('get_port_info', { reject: 'boom' });
    await page.tick(5000);
    await page.waitForMessages(1);
    await page.tick(15000);
    assert.equal(await loadCount(page), 2);
    assert.equal((await page.messages()).length, 1);
    await page.dismissMessages();
    await page.waitForIdle();
    await page.respond('get_port_info', { resolve: PORTS });
    await page.tick(5000);
    assert.equal(await loadCount(page), 3);
  });

  it('drops timer ticks while a termination is pending', async () => {
    const page = await open({ responses: { kill_process_by_pid: { pending: true } } });
    await page.clickKill(0);
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    await page.tick(15000);
    assert.equal(await loadCount(page), 1);
  });

  it('a load that ends during a termination leaves the page busy until the termination ends', async () => {
    const page = await openWithLoadAndTerminationPending();
    await page.settleNext({ resolve: PORTS }, 'get_port_info');
    await page.tick(5000);
    assert.equal(await loadCount(page), 2, 'no load starts while the termination is pending');
    assert.equal(await page.isRefreshDisabled(), true);
    assert.equal((await page.status()).text, 'Hunting...');

    await page.respond('get_port_info', { resolve: [PORTS[1]] });
    await page.settleNext({ resolve: true }, 'kill_process_by_pid');
    await page.waitForCalls('get_port_info', 3);
    await page.waitForIdle();
    assert.deepEqual(await page.ports(), ['3000']);
  });

  it('a termination that succeeds during a load reloads once the load is over', async () => {
    const page = await openWithLoadAndTerminationPending();
    await page.settleNext({ resolve: true }, 'kill_process_by_pid');
    assert.equal(await loadCount(page), 2, 'two loads never overlap');
    await page.settleNext({ resolve: PORTS }, 'get_port_info');
    await page.waitForCalls('get_port_info', 3);
  });
});

describe('auto refresh', () => {
  it('loads every 5000 ms by default', async () => {
    const page = await open();
    await page.tick(4999);
    assert.equal(await loadCount(page), 1);
    await page.tick(1);
    assert.equal(await loadCount(page), 2);
    await page.tick(5000);
    assert.equal(await loadCount(page), 3);
  });

  it('a manual refresh does not reset the timer', async () => {
    const page = await open();
    await page.tick(3000);
    await page.refresh();
    await page.waitForIdle();
    await page.tick(2000);
    assert.equal(await loadCount(page), 3);
  });

  it('an interval change while on restarts the timer with the new period and stores it', async () => {
    const page = await open();
    await page.tick(2000);
    await page.chooseInterval(3000);
    await page.tick(2999);
    assert.equal(await loadCount(page), 1);
    await page.tick(1);
    assert.equal(await loadCount(page), 2);
    assert.equal(await page.page.evaluate(() => localStorage.getItem('refreshInterval')), '3000');
  });

  it('an interval change while off starts no timer; ticking the box later uses it', async () => {
    const page = await open();
    await page.setAutoRefresh(false);
    await page.chooseInterval(10000);
    await page.tick(60000);
    assert.equal(await loadCount(page), 1);
    assert.equal(await page.page.evaluate(() => localStorage.getItem('autoRefresh')), 'false');
    await page.setAutoRefresh(true);
    assert.equal(await page.page.evaluate(() => localStorage.getItem('autoRefresh')), 'true');
    await page.tick(9999);
    assert.equal(await loadCount(page), 1);
    await page.tick(1);
    assert.equal(await loadCount(page), 2);
  });

  it('turning it off during the first load leaves the timer off', async () => {
    const page = await open({ responses: { get_port_info: { pending: true } }, waitForLoad: false });
    await page.waitForCalls('get_port_info', 1);
    await page.setAutoRefresh(false);
    await page.settleNext({ resolve: PORTS });
    await page.waitForIdle();
    await page.tick(60000);
    assert.equal(await loadCount(page), 1);
  });

  const storedCases = [
    { stored: undefined, on: true },
    { stored: 'true', on: true },
    { stored: 'yes', on: true },
    { stored: 'false', on: false },
  ];
  for (const { stored, on } of storedCases) {
    it(`a stored autoRefresh of ${JSON.stringify(stored)} starts ${on ? 'with' : 'without'} the timer`, async () => {
      const page = await open({ storage: stored === undefined ? {} : { autoRefresh: stored } });
      assert.equal(await page.page.isChecked(SELECTORS.autoRefresh), on);
      await page.tick(5000);
      assert.equal(await loadCount(page), on ? 2 : 1);
    });
  }
});
