// Who runs a process, and a stop that sticks: the supervisor's label and the
// family in the table and the details panel, the confirmation's warnings,
// and the honest result of a kill that left the port held, with the service
// stop it offers and the command to copy when rights are missing.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const NGINX = { kind: 'service', unit: 'nginx.service' };
const listener = (fields) =>
  port({ port: 80, process_name: 'nginx', local_address: '*:80', remote_address: null, family: 'IPv4', ...fields });
// A master and two workers sharing one IPv4 socket; the master's IPv6 socket is its own.
const MASTER = listener({ pid: 4242, supervisor: NGINX, cookie: '11', command: 'nginx: master process' });
const MASTER6 = listener({ pid: 4242, supervisor: NGINX, cookie: '12', family: 'IPv6', command: 'nginx: master' });
const WORKER = listener({ pid: 4371, supervisor: NGINX, cookie: '11', command: 'nginx: worker process' });
const WORKER2 = listener({ pid: 4374, supervisor: NGINX, cookie: '11', command: 'nginx: worker process' });
const DB = port({
  port: 5432,
  pid: 900,
  process_name: 'postgres',
  local_address: '127.0.0.1:5432',
  remote_address: null,
  family: 'IPv4',
  supervisor: { kind: 'container', runtime: 'docker', id: '3f4e2b1a9c8d' },
});
const LOOSE = port({ port: 3000, pid: 77, process_name: 'vite', local_address: '*:3000', family: 'IPv6' });

const browser = usePageBrowser();

const open = (options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    responses: {
      get_port_info: { resolve: [MASTER, MASTER6, WORKER, WORKER2, DB, LOOSE] },
      kill_process_by_pid: { resolve: true },
      get_process_chain: { resolve: null },
      get_port_holders: { resolve: [] },
      ...(options.responses ?? {}),
    },
  });

function processCells(page) {
  return page.page.$$eval(SELECTORS.rows, (rows) =>
    rows.map((row) => ({
      name: row.cells[2].firstChild.textContent,
      label: row.cells[2].querySelector('.supervisor-label')?.textContent ?? null,
      title: row.cells[2].title,
      address: row.cells[5].textContent,
    })),
  );
}

describe('the table: who runs it, and the family', () => {
  for (const language of ['en', 'zh']) {
    it(`labels the unit or container beneath the name, and writes IPv6's any-address as [::] (${language})`, async () => {
      const page = await open({ storage: { language } });
      const cells = await processCells(page);
      // Rows by port: 80 ×4 (pid order among equals is the back end's), 3000, 5432.
      assert.deepEqual(
        cells.map(({ name, label, address }) => [name, label, address]),
        [
          ['nginx', 'nginx.service', '*:80'],
          ['nginx', 'nginx.service', '[::]:80'],
          ['nginx', 'nginx.service', '*:80'],
          ['nginx', 'nginx.service', '*:80'],
          ['vite', null, '[::]:3000'],
          ['postgres', 'docker 3f4e2b1a9c8d', '127.0.0.1:5432'],
        ],
      );
      const titles = { en: 'System service nginx.service', zh: '系统服务 nginx.service' };
      assert.equal(cells[0].title, titles[language]);
      assert.equal(cells[5].title, language === 'en' ? 'docker container 3f4e2b1a9c8d' : 'docker 容器 3f4e2b1a9c8d');
    });
  }

  it('the tooltip follows a language switch', async () => {
    const page = await open();
    await page.page.selectOption(SELECTORS.language, 'zh');
    assert.equal((await processCells(page))[0].title, '系统服务 nginx.service');
  });

  const searches = [
    { text: 'nginx.service', ports: ['80', '80', '80', '80'] },
    { text: 'docker 3f4e', ports: ['5432'] },
    { text: 'ipv6', ports: ['80', '3000'] },
    { text: '[::]:80', ports: ['80'] },
  ];
  for (const { text, ports } of searches) {
    it(`search "${text}" finds ${ports.join(', ')}`, async () => {
      const page = await open();
      await page.page.fill(SELECTORS.search, text);
      assert.deepEqual(await page.ports(), ports);
    });
  }
});

function readDetails(page) {
  return page.page.evaluate(() => ({
    protocol: document.getElementById('detailsProtocol').textContent,
    local: document.getElementById('detailsLocal').textContent,
    supervisor: document.getElementById('detailsSupervisor').textContent,
    chain: document.getElementById('detailsChain').textContent,
  }));
}

describe('the details panel: supervisor and parent chain', () => {
  const CHAIN = [
    { pid: 4371, name: 'nginx' },
    { pid: 4242, name: 'nginx' },
    { pid: 1, name: 'systemd' },
  ];
  const cases = [
    {
      name: 'a chain from pid 1 down (en)',
      language: 'en',
      row: 1,
      chain: { resolve: CHAIN },
      expected: {
        protocol: 'TCP (IPv6)',
        local: '[::]:80',
        supervisor: 'System service nginx.service',
        chain: 'systemd (1) → nginx (4242) → nginx (4371)',
      },
    },
    {
      name: 'a process gone meanwhile (zh)',
      language: 'zh',
      row: 4,
      chain: { resolve: null },
      expected: {
        protocol: 'TCP (IPv6)',
        local: '[::]:3000',
        supervisor: '不属于任何服务或容器',
        chain: '进程已经结束',
      },
    },
    {
      name: 'a failed call (en)',
      language: 'en',
      row: 5,
      chain: { reject: 'worker pool gone' },
      expected: {
        protocol: 'TCP (IPv4)',
        local: '127.0.0.1:5432',
        supervisor: 'docker container 3f4e2b1a9c8d',
        chain: 'Cannot read it: worker pool gone',
      },
    },
  ];
  for (const { name, language, row, chain, expected } of cases) {
    it(name, async () => {
      const page = await open({
        storage: { language },
        responses: { get_process_chain: chain, get_process_details: { resolve: null } },
      });
      await page.page.click(`#portTableBody tr:nth-child(${row + 1}) td:nth-child(3)`);
      await page.waitForCalls('get_process_chain', 1);
      await page.waitFor(
        () => !/^(Reading|正在读取)/.test(document.getElementById('detailsChain').textContent),
        undefined,
        'the chain',
      );
      assert.deepEqual(await readDetails(page), expected);
    });
  }
});

function warnings(page) {
  return page.page.$$eval('#modalKillWarnings:not(.hidden) p', (lines) => lines.map((line) => line.textContent));
}

describe('the confirmation warns before it happens', () => {
  const cases = [
    {
      name: 'a service worker sharing its socket (en)',
      language: 'en',
      row: 2,
      expected: [
        'nginx.service may start it again; to free the port, stop the service.',
        'The same socket is also held by nginx (4242), nginx (4374): ending this process alone does not free port 80.',
      ],
    },
    {
      name: 'a service worker sharing its socket (zh)',
      language: 'zh',
      row: 2,
      expected: [
        'nginx.service 可能会重新启动它；要释放端口，请停止该服务。',
        '同一个套接字还被 nginx (4242), nginx (4374) 持有：只终止这个进程不会释放端口 80。',
      ],
    },
    {
      name: 'a container (en)',
      language: 'en',
      row: 5,
      expected: ['The docker container 3f4e2b1a9c8d may start it again; to free the port, stop the container.'],
    },
    { name: 'a process nothing runs, alone on its socket', language: 'en', row: 4, expected: [] },
  ];
  for (const { name, language, row, expected } of cases) {
    it(name, async () => {
      const page = await open({ storage: { language } });
      await page.clickKill(row);
      assert.deepEqual(await warnings(page), expected);
    });
  }

  it('a parent that is the same program, once the chain has come (en and zh)', async () => {
    for (const language of ['en', 'zh']) {
      const page = await open({
        storage: { language },
        responses: {
          get_process_chain: {
            resolve: [
              { pid: 77, name: 'vite' },
              { pid: 70, name: 'vite' },
              { pid: 1, name: 'systemd' },
            ],
          },
        },
      });
      await page.clickKill(4);
      await page.waitForCalls('get_process_chain', 1);
      await page.waitFor(() => !document.getElementById('modalKillWarnings').classList.contains('hidden'));
      assert.deepEqual(await warnings(page), [
        language === 'en'
          ? 'Its parent vite (70) is the same program and may start it again.'
          : '它的父进程 vite（70）是同一个程序，可能会重新启动它。',
      ]);
    }
  });
});

describe('the confirmation tells its own workers from other holders', () => {
  const chainOf = (...links) => ({ resolve: links.map(([pid, name]) => ({ pid, name })) });
  const UNDER_MASTER = {
    4242: chainOf([4242, 'nginx'], [1, 'systemd']),
    4371: chainOf([4371, 'nginx'], [4242, 'nginx'], [1, 'systemd']),
    4374: chainOf([4374, 'nginx'], [4242, 'nginx'], [1, 'systemd']),
  };
  const SERVICE = {
    en: 'nginx.service may start it again; to free the port, stop the service.',
    zh: 'nginx.service 可能会重新启动它；要释放端口，请停止该服务。',
  };
  const cases = [
    {
      name: 'the master, whose two workers hold its socket',
      row: 0,
      chains: UNDER_MASTER,
      expected: {
        en: 'Its 2 worker processes hold the same socket (nginx (4371), nginx (4374)); they usually end with it.',
        zh: '它的 2 个工作进程持有同一个套接字（nginx (4371), nginx (4374)），通常会随它一起结束。',
      },
    },
    {
      name: 'the master, when one worker’s chain cannot be read',
      row: 0,
      chains: { ...UNDER_MASTER, 4374: { reject: 'command get_process_chain not found' } },
      expected: {
        en: [
          'Its worker process nginx (4371) holds the same socket; it usually ends with it.',
          'The same socket is also held by nginx (4374): ending this process alone does not free port 80.',
        ],
        zh: [
          '它的 1 个工作进程持有同一个套接字（nginx (4371)），通常会随它一起结束。',
          '同一个套接字还被 nginx (4374) 持有：只终止这个进程不会释放端口 80。',
        ],
      },
    },
    {
      name: 'a worker, beside its master and a sibling that are not its own',
      row: 2,
      chains: UNDER_MASTER,
      expected: {
        en: 'The same socket is also held by nginx (4242), nginx (4374): ending this process alone does not free port 80.',
        zh: '同一个套接字还被 nginx (4242), nginx (4374) 持有：只终止这个进程不会释放端口 80。',
      },
    },
  ];
  for (const { name, row, chains, expected } of cases)
    for (const language of ['en', 'zh']) {
      it(`${name} (${language})`, async () => {
        const page = await open({
          storage: { language },
          responses: { get_process_chain: { byPid: chains, otherwise: { resolve: null } } },
        });
        await page.clickKill(row);
        const wanted = [SERVICE[language], ...[expected[language]].flat()];
        await page
          .waitFor((lines) => {
            const shown = Array.from(document.querySelectorAll('#modalKillWarnings p'), (line) => line.textContent);
            return JSON.stringify(shown) === lines;
          }, JSON.stringify(wanted))
          .catch(() => {});
        assert.deepEqual(await warnings(page), wanted);
        const asked = (await page.calls('get_process_chain')).map((call) => call.args.pid).sort();
        assert.deepEqual(asked, row === 0 ? [4371, 4374] : [4242, 4374]);
      });
    }
});

function readOutcome(page) {
  return page.page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    return {
      open: shown('outcomeModal'),
      title: document.getElementById('outcomeTitle').textContent,
      message: document.getElementById('outcomeMessage').textContent,
      hint: shown('outcomeHint') ? document.getElementById('outcomeHint').textContent : null,
      stop: shown('outcomeStopBtn') ? document.getElementById('outcomeStopBtn').textContent : null,
    };
  });
}

// Kills the row's process and lets the watch of its port run out.
async function killRow(page, row) {
  await page.clickKill(row);
  await page.confirmKill();
  await page.watchPortOut();
  await page.waitForIdle();
}

describe('after a kill: the honest result', () => {
  const RESTARTED = { ...WORKER, pid: 4401 };
  it('a port free for the whole watch gets the success dialog, after asking again until 3 s passed', async () => {
    const page = await open();
    await killRow(page, 4);
    assert.equal(await page.isHidden(SELECTORS.successModal), false);
    assert.equal((await readOutcome(page)).open, false);
    const asked = await page.calls('get_port_holders');
    assert.ok(asked.length >= 2, `asked ${asked.length} time(s)`);
    assert.deepEqual(asked[0].args, { port: 3000 });
  });

  it('a port taken during the watch (a supervisor restarting late) is not reported free', async () => {
    const page = await open();
    await page.clickKill(4);
    await page.confirmKill();
    await page.waitFor(() => window.__bridge.calls.at(-1)?.command === 'get_port_holders');
    await page.respond('get_port_holders', { resolve: [{ ...LOOSE, pid: 78 }] });
    await page.tick(3000);
    await page.waitForIdle();
    assert.equal(await page.isHidden(SELECTORS.successModal), true);
    assert.equal(
      (await readOutcome(page)).message,
      'Process 77 ended, but it was started again as 78; port 3000 is still busy.',
    );
  });

  const cases = [
    {
      name: 'a service started it again (en)',
      language: 'en',
      row: 2,
      holders: [MASTER, MASTER6, WORKER2, RESTARTED],
      expected: {
        open: true,
        title: '⚠️ Port 80 is still busy',
        message: 'Process 4371 ended, but nginx.service started it again as 4401; port 80 is still busy.',
        hint: 'To free the port, stop nginx.service.',
        stop: '🛑 Stop service',
      },
    },
    {
      name: 'a service started it again (zh)',
      language: 'zh',
      row: 2,
      holders: [MASTER, RESTARTED],
      expected: {
        open: true,
        title: '⚠️ 端口 80 仍被占用',
        message: '进程 4371 已结束，但 nginx.service 又以 4401 重新启动了它；端口 80 仍被占用。',
        hint: '要释放端口，请停止 nginx.service。',
        stop: '🛑 停止服务',
      },
    },
    {
      name: 'the other holders of the socket (en)',
      language: 'en',
      row: 2,
      holders: [MASTER, WORKER2],
      expected: {
        open: true,
        title: '⚠️ Port 80 is still busy',
        message: 'Process 4371 ended, but port 80 is still held by nginx (4242), nginx (4374).',
        hint: 'To free the port, stop nginx.service.',
        stop: '🛑 Stop service',
      },
    },
    {
      name: 'a process nothing runs, held by another (zh): no stop offered',
      language: 'zh',
      row: 4,
      holders: [{ ...LOOSE, pid: 70, process_name: 'node' }],
      expected: {
        open: true,
        title: '⚠️ 端口 3000 仍被占用',
        message: '进程 77 已结束，但端口 3000 仍被 node (70) 占用。',
        hint: null,
        stop: null,
      },
    },
    {
      name: 'a container (en): stop offered as such',
      language: 'en',
      row: 5,
      holders: [{ ...DB, pid: 950 }],
      expected: {
        open: true,
        title: '⚠️ Port 5432 is still busy',
        message: 'Process 900 ended, but docker 3f4e2b1a9c8d started it again as 950; port 5432 is still busy.',
        hint: 'To free the port, stop docker 3f4e2b1a9c8d.',
        stop: '🛑 Stop container',
      },
    },
  ];
  for (const { name, language, row, holders, expected } of cases) {
    it(name, async () => {
      const page = await open({ storage: { language }, responses: { get_port_holders: { resolve: holders } } });
      await page.clickKill(row);
      await page.confirmKill();
      await page.waitForCalls('get_port_holders', 1);
      await page.waitFor(() => !document.getElementById('outcomeModal').classList.contains('hidden'));
      await page.waitForIdle();
      assert.deepEqual(await readOutcome(page), expected);
      assert.equal(await page.isHidden(SELECTORS.successModal), true, 'no success while the port is held');
      assert.equal((await page.calls('get_port_holders')).length, 1, 'a held port needs no second look');
    });
  }

  it('a restart by a parent process names the parent (en)', async () => {
    const page = await open({
      responses: {
        get_port_holders: { resolve: [{ ...LOOSE, pid: 78 }] },
        get_process_chain: {
          resolve: [
            { pid: 78, name: 'vite' },
            { pid: 60, name: 'sh' },
            { pid: 1, name: 'systemd' },
          ],
        },
      },
    });
    await page.clickKill(4);
    await page.confirmKill();
    await page.waitFor(() => !document.getElementById('outcomeModal').classList.contains('hidden'));
    const outcome = await readOutcome(page);
    assert.equal(outcome.message, 'Process 77 ended, but sh (60) started it again as 78; port 3000 is still busy.');
    assert.equal(outcome.hint, 'To free the port, end what starts it again: sh (60).');
  });

  it('a check that fails does not claim the port is free', async () => {
    const page = await open({ responses: { get_port_holders: { reject: 'lsof timed out' } } });
    await page.clickKill(4);
    await page.confirmKill();
    await page.waitForIdle();
    assert.equal(await page.text('#successDetails'), 'Could not check whether port 3000 is free: lsof timed out');
  });
});

describe('stopping the service', () => {
  const REFUSED =
    'Failed to stop nginx.service: Access denied\nrun as administrator: sudo systemctl stop nginx.service';

  async function openHeld(options = {}) {
    const page = await open({
      ...options,
      responses: { get_port_holders: { resolve: [MASTER, WORKER2] }, ...(options.responses ?? {}) },
    });
    await page.clickKill(2);
    await page.confirmKill();
    await page.waitFor(() => !document.getElementById('outcomeModal').classList.contains('hidden'));
    await page.waitForIdle();
    return page;
  }

  it('asks first; Cancel stops nothing', async () => {
    const page = await openHeld();
    await page.page.click('#outcomeStopBtn');
    assert.equal(await page.text('#stopTitle'), '🛑 Stop nginx.service?');
    await page.page.click('#stopCancelBtn');
    assert.equal(await page.isHidden('#stopModal'), true);
    assert.deepEqual(await page.calls('stop_supervisor'), []);
  });

  it('stopped, and the port free: the success dialog', async () => {
    const page = await openHeld({ responses: { stop_supervisor: { resolve: true } } });
    await page.page.click('#outcomeStopBtn');
    await page.respond('get_port_holders', { resolve: [] });
    await page.page.click('#stopConfirmBtn');
    await page.waitForCalls('stop_supervisor', 1);
    assert.deepEqual((await page.calls('stop_supervisor'))[0].args, NGINX);
    await page.watchPortOut();
    await page.waitForIdle();
    assert.equal(await page.isHidden(SELECTORS.successModal), false);
    assert.equal(await page.isHidden('#outcomeModal'), true);
  });

  for (const language of ['en', 'zh']) {
    it(`refused for want of rights: the command to run, copyable (${language})`, async () => {
      const page = await openHeld({
        storage: { language },
        responses: { stop_supervisor: { reject: REFUSED }, copy_text: { resolve: true } },
      });
      await page.page.click('#outcomeStopBtn');
      await page.page.click('#stopConfirmBtn');
      await page.waitFor(() => !document.getElementById('outcomeAdmin').classList.contains('hidden'));
      await page.waitForIdle();
      assert.equal(await page.text('#outcomeCommand'), 'sudo systemctl stop nginx.service');
      assert.equal(
        await page.text('#outcomeMessage'),
        language === 'en'
          ? 'Could not stop nginx.service: Failed to stop nginx.service: Access denied'
          : '无法停止 nginx.service：Failed to stop nginx.service: Access denied',
      );
      await page.page.click('#outcomeCopyBtn');
      await page.waitForCalls('copy_text', 1);
      assert.deepEqual((await page.calls('copy_text'))[0].args, { text: 'sudo systemctl stop nginx.service' });
      await page.waitFor(
        (text) => document.getElementById('outcomeCopyBtn').textContent.trim() === text,
        language === 'en' ? 'Copied' : '已复制',
      );
    });
  }

  it('another refusal shows its reason and no command', async () => {
    const page = await openHeld({
      responses: { stop_supervisor: { reject: 'systemctl is not installed (No such file or directory (os error 2))' } },
    });
    await page.page.click('#outcomeStopBtn');
    await page.page.click('#stopConfirmBtn');
    await page.waitForCalls('stop_supervisor', 1);
    await page.waitForIdle();
    assert.equal(
      await page.text('#outcomeMessage'),
      'Could not stop nginx.service: systemctl is not installed (No such file or directory (os error 2))',
    );
    assert.equal(await page.isHidden('#outcomeAdmin'), true);
  });
});
