// Another machine's sockets: the host picker with the hosts of ~/.ssh/config
// and the typed ones, their memory across a reload, the host and sudo every
// call about ports and processes carries, the unknown and the changed host
// key, the kill confirmation naming the host, what only this computer can
// do, and the new-row marks across a change of host.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const FINGERPRINT = 'SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8';
const LOCAL = [port({ port: 631, pid: 400, process_name: 'cupsd', local_address: '127.0.0.1:631' })];
const REMOTE = [
  port({
    port: 5432,
    pid: 990,
    process_name: 'postgres',
    local_address: '10.0.0.5:5432',
    remote_address: null,
    start_time: 4242,
    bytes_sent: null,
    bytes_received: null,
    cookie: null,
  }),
  port({
    port: 5432,
    pid: 991,
    process_name: 'postgres',
    state: 'ESTABLISHED',
    local_address: '10.0.0.5:5432',
    remote_address: '10.0.0.9:51000',
    bytes_sent: null,
    bytes_received: null,
    cookie: null,
  }),
];

const browser = usePageBrowser();

/** Opens the page with auto refresh off; `storage` and `responses` go over the defaults. */
const open = ({ storage = {}, responses = {}, ...options } = {}) =>
  openMainPage(browser, {
    ...options,
    storage: { autoRefresh: 'false', ...storage },
    responses: {
      get_port_info: { resolve: LOCAL },
      get_unlisted_sockets: { resolve: [] },
      list_ssh_hosts: { resolve: ['web1', 'build-server'] },
      get_process_chain: { resolve: [] },
      get_process_details: { resolve: ['postgres', '/usr/lib/postgresql/15/bin/postgres'] },
      ...responses,
    },
  });

/** The picker's entries as "group: value=label", in order. */
const pickerEntries = (page) =>
  page.page.$$eval('#hostSelect option', (options) =>
    options.map((option) => `${option.parentElement.label ?? ''}: ${option.value}=${option.textContent}`),
  );

const chosenHost = (page) => page.page.$eval('#hostSelect', (select) => select.value);

async function chooseHost(page, host) {
  await page.page.selectOption('#hostSelect', host);
  await page.waitForIdle();
}

async function addHost(page, text) {
  await page.page.click('#hostsBtn');
  await page.page.fill('#hostInput', text);
  await page.page.press('#hostInput', 'Enter');
}

describe('the host picker', () => {
  it('lists this computer, the hosts of ~/.ssh/config and the typed ones, in both languages', async () => {
    const page = await open({ storage: { typedHosts: '["deploy@db1:2222","web1"]', language: 'zh' } });
    assert.deepEqual(await pickerEntries(page), [
      ': =本机',
      '来自 ~/.ssh/config: web1=web1',
      '来自 ~/.ssh/config: build-server=build-server',
      // A typed host the config also names is listed once, with the config's.
      '你添加的: deploy@db1:2222=deploy@db1:2222',
    ]);
    assert.equal(await chosenHost(page), '');
    await page.chooseLanguage('en');
    assert.deepEqual((await pickerEntries(page)).slice(0, 2), [': =This computer', 'From ~/.ssh/config: web1=web1']);
  });

  it('offers this computer and the typed hosts when ~/.ssh/config cannot be read', async () => {
    const page = await open({
      storage: { typedHosts: '["db1"]' },
      responses: {
        list_ssh_hosts: { reject: 'Cannot read the SSH configuration: /home/ana/.ssh/config is not a regular file' },
      },
    });
    assert.deepEqual(await pickerEntries(page), [': =This computer', 'Added by you: db1=db1']);
    assert.deepEqual(page.ownPageErrors(), []);
  });

  it('ignores stored values that are not hosts and shows this computer', async () => {
    const page = await open({
      storage: { host: '-oProxyCommand=x', typedHosts: '{"web1":true}', sudoHosts: 'not json' },
    });
    assert.equal(await chosenHost(page), '');
    assert.deepEqual(await page.calls('get_port_info'), [{ command: 'get_port_info', args: undefined }]);
    assert.deepEqual(page.ownPageErrors(), []);
  });

  it('refuses a malformed typed host with the rule, and stores and asks for nothing', async () => {
    const page = await open();
    for (const text of ['-oProxyCommand=touch /tmp/x', 'web1;reboot', '$(id)', 'web1:70000', 'a b']) {
      await addHost(page, text);
      assert.match(await page.text('#hostInputError'), /\[user@\]host\[:port\]/, text);
      assert.equal(await page.page.$eval('#hostInput', (input) => input.getAttribute('aria-invalid')), 'true');
      await page.page.keyboard.press('Escape');
    }
    assert.equal(await page.page.evaluate(() => localStorage.getItem('typedHosts')), null);
    assert.equal((await page.calls('get_port_info')).length, 1);
  });

  it('remembers a typed host and the choice across a reload, and forgets it back to this computer', async () => {
    const page = await open({ responses: { list_ssh_hosts: { resolve: [] } } });
    await page.respond('get_port_info', { resolve: REMOTE });
    await addHost(page, 'deploy@db1:2222');
    await page.waitForIdle();
    assert.equal(await chosenHost(page), 'deploy@db1:2222');
    assert.deepEqual((await page.calls('get_port_info')).at(-1).args, { host: 'deploy@db1:2222', sudo: false });

    await page.page.reload();
    await page.waitForIdle();
    assert.equal(await chosenHost(page), 'deploy@db1:2222');
    assert.deepEqual(await pickerEntries(page), [': =This computer', 'Added by you: deploy@db1:2222=deploy@db1:2222']);
    assert.deepEqual((await page.calls('get_port_info'))[0].args, { host: 'deploy@db1:2222', sudo: false });

    await page.respond('get_port_info', { resolve: LOCAL });
    await page.page.click('#hostsBtn');
    await page.page.click('#hostTypedList button');
    await page.waitForIdle();
    assert.equal(await chosenHost(page), '');
    assert.deepEqual(await pickerEntries(page), [': =This computer']);
    assert.deepEqual((await page.calls('get_port_info')).at(-1).args, undefined);
    assert.equal(await page.page.evaluate(() => localStorage.getItem('typedHosts')), '[]');
  });
});

describe('a remote host', () => {
  const openRemote = (options = {}) =>
    open({
      ...options,
      storage: { host: 'web1', ...options.storage },
      responses: { get_port_info: { resolve: REMOTE }, ...options.responses },
    });

  it('names the host in the status line and says whose sockets are listed until sudo is on', async () => {
    const page = await openRemote();
    assert.equal((await page.status()).text, 'web1 · Ready to Hunt');
    assert.match(await page.text('#hostBarText'), /^Showing web1: only the sockets of the user Tidewatch logs in as/);
    assert.equal(await page.calls('get_unlisted_sockets').then((calls) => calls.length), 0);

    await page.page.check('#hostSudoToggle');
    await page.waitForIdle();
    assert.deepEqual((await page.calls('get_port_info')).at(-1).args, { host: 'web1', sudo: true });
    assert.match(await page.text('#hostBarText'), /through sudo: every user’s sockets/);
    assert.equal(await page.page.evaluate(() => localStorage.getItem('sudoHosts')), '["web1"]');

    await page.chooseLanguage('zh');
    assert.equal((await page.status()).text, 'web1 · 准备狩猎');
    assert.match(await page.text('#hostBarText'), /通过 sudo 显示 web1/);

    await chooseHost(page, '');
    assert.equal(await page.isHidden('#hostBar'), true);
    assert.equal((await page.status()).text, '准备狩猎');
  });

  it('sends details, the parent chain, the kill and the port watch to that host, and names it in the confirmation', async () => {
    const page = await openRemote({
      clock: true,
      storage: { sudoHosts: '["web1"]' },
      responses: { kill_process_by_pid: { resolve: true }, get_port_holders: { resolve: [] } },
    });
    const HOST = { host: 'web1', sudo: true };
    await page.page.locator(SELECTORS.rows).first().locator('td').first().click();
    await page.waitForCalls('get_process_details', 1);
    assert.deepEqual((await page.calls('get_process_details'))[0].args, { ...HOST, pid: 990 });
    for (const call of await page.calls('get_process_chain')) assert.equal(call.args.host, 'web1');
    assert.equal(await page.isHidden('#detailsCloseConnectionBtn'), true);
    await page.page.click('#detailsKillBtn');

    assert.equal(await page.text('#modalHostNote'), 'On web1, over SSH.');
    await page.confirmKill();
    await page.watchPortOut();
    assert.deepEqual((await page.calls('kill_process_by_pid'))[0].args, { ...HOST, pid: 990, start_time: 4242 });
    assert.deepEqual((await page.calls('get_port_holders'))[0].args, { ...HOST, port: 5432 });
  });

  it('offers neither Close connection nor Stop service, which work only on this computer', async () => {
    const closable = { ...REMOTE[1], cookie: '4102' };
    const service = { kind: 'service', unit: 'postgresql.service', restarts: true };
    const holder = { ...REMOTE[0], pid: 995, supervisor: service };
    const responses = {
      get_port_info: { resolve: [{ ...REMOTE[0], supervisor: service }, closable] },
      kill_process_by_pid: { resolve: true },
      get_port_holders: { resolve: [holder] },
    };
    for (const [host, shown] of [
      ['', true],
      ['web1', false],
    ]) {
      const page = await open({ storage: { host }, responses });
      const closeButtons = await page.page.locator('#portTableBody .close-connection-btn').count();
      assert.equal(closeButtons, shown ? 1 : 0, `Close connection for host "${host}"`);
      await page.clickKill(0);
      await page.confirmKill();
      // Another process holds the port at once: the result shows without watching.
      await page.waitFor(() => !document.getElementById('outcomeModal').classList.contains('hidden'));
      assert.equal(await page.isHidden('#outcomeStopBtn'), !shown, `Stop service for host "${host}"`);
    }
  });

  it('clears the new-row marks with the host, so its first list marks nothing', async () => {
    const page = await open();
    await page.respond('get_port_info', { resolve: REMOTE });
    await chooseHost(page, 'web1');
    assert.equal(await page.page.locator(`${SELECTORS.rows}.row-new`).count(), 0);
    assert.deepEqual(await page.ports(), ['5432', '5432']);

    const later = port({ port: 8080, pid: 2000, local_address: '10.0.0.5:8080', cookie: null });
    await page.respond('get_port_info', { resolve: [...REMOTE, later] });
    await page.refresh();
    await page.waitForIdle();
    assert.equal(await page.page.locator(`${SELECTORS.rows}.row-new`).count(), 1, 'later loads mark as before');
  });

  it('drops the answer of the host before when the host changed while it was on its way', async () => {
    const page = await open({ responses: { get_port_info: { pending: true } }, waitForLoad: false });
    await page.waitForCalls('get_port_info', 1);
    await page.page.selectOption('#hostSelect', 'web1');
    await page.settleNext({ resolve: LOCAL }, 'get_port_info');
    await page.waitForCalls('get_port_info', 2);
    assert.deepEqual((await page.calls('get_port_info'))[1].args, { host: 'web1', sudo: false });
    assert.deepEqual(await page.ports(), [], 'this computer’s list is not shown as web1’s');
    await page.settleNext({ resolve: REMOTE }, 'get_port_info');
    await page.waitForIdle();
    assert.deepEqual(await page.ports(), ['5432', '5432']);
  });
});

describe('host keys and SSH failures', () => {
  const UNKNOWN = `Unknown host key for web1: ${FINGERPRINT}`;

  it('asks about an unknown host key with its fingerprint, accepts it and loads the host', async () => {
    const page = await open({
      storage: { host: 'web1' },
      responses: { get_port_info: { reject: UNKNOWN }, accept_host_key: { resolve: true } },
    });
    await page.waitFor(() => !document.getElementById('hostKeyModal').classList.contains('hidden'));
    assert.equal(await page.text('#hostKeyHost'), 'web1');
    assert.equal(await page.text('#hostKeyFingerprint'), FINGERPRINT);
    assert.deepEqual(await page.messages(), [], 'no second dialog about the same failure');
    assert.equal(
      await page.page.evaluate(() => document.activeElement.id),
      'hostKeyDeclineBtn',
      'the safe answer has the focus',
    );

    await page.respond('get_port_info', { resolve: REMOTE });
    await page.page.click('#hostKeyAcceptBtn');
    await page.waitForCalls('get_port_info', 2);
    await page.waitForIdle();
    assert.deepEqual((await page.calls('accept_host_key'))[0].args, { host: 'web1', fingerprint: FINGERPRINT });
    assert.deepEqual(await page.ports(), ['5432', '5432']);
    assert.equal(await page.isHidden('#hostKeyModal'), true);
  });

  it('leaves the unknown key shown when the user declines, and accepts nothing', async () => {
    const page = await open({
      storage: { host: 'web1', language: 'zh' },
      responses: { get_port_info: { reject: UNKNOWN } },
    });
    await page.waitFor(() => !document.getElementById('hostKeyModal').classList.contains('hidden'));
    await page.page.keyboard.press('Escape');
    assert.equal(await page.text('#noticeText'), `web1 的主机密钥未知：${FINGERPRINT}`);
    assert.deepEqual(await page.calls('accept_host_key'), []);
    assert.equal((await page.status()).dot, 'status-dot status-error');
  });

  // The back end's refusal, and what the failure dialog says of it in Chinese.
  const FAILURES = [
    ['The host key of web1 has changed', 'web1 的主机密钥已改变'],
    ['Authentication to web1 was refused (Tidewatch uses your SSH keys and agent only)', 'web1 拒绝了登录'],
    ['Cannot reach web1: No route to host', '无法连接 web1：No route to host'],
    ['web1 did not answer within 10 seconds', 'web1 在 10 秒内没有应答'],
    ['lsof is not installed on web1', 'web1 上没有安装 lsof'],
    ['sudo on web1 needs a password; allow it without one for lsof or turn off sudo for this host', '需要密码'],
    ['Failed to scan ports on web1: lsof ended with status 1', '在 web1 上扫描端口失败：lsof ended with status 1'],
  ];
  for (const [refusal, shown] of FAILURES) {
    it(`shows "${refusal.slice(0, 32)}…" in the page's language, offering no key to accept`, async () => {
      const page = await open({
        storage: { host: 'web1', language: 'zh' },
        responses: { get_port_info: { reject: refusal } },
        waitForLoad: false,
      });
      await page.waitForMessages(1);
      const [message] = await page.messages();
      assert.ok(message.text.includes(shown), message.text);
      assert.equal(await page.isHidden('#hostKeyModal'), true);
      assert.equal((await page.status()).text, 'web1 · 哎呀！');
    });
  }

  // Where each refusal shows: the failure dialog of a load, the notice of a
  // failed kill (which names the process), or that of a key not accepted.
  const SHOW = {
    async scan(page) {
      await page.waitForMessages(1);
      return (await page.messages())[0].text;
    },
    async kill(page, { record }) {
      await page.clickKill(0);
      await page.confirmKill();
      await page.waitForCalls('kill_process_by_pid', 1);
      await page.waitForIdle();
      // The record's start time goes back as it came, the mark of one that changed during the scan too.
      assert.equal((await page.calls('kill_process_by_pid'))[0].args.start_time, record.start_time);
      return page.text('#noticeText');
    },
    async accept(page) {
      await page.waitFor(() => !document.getElementById('hostKeyModal').classList.contains('hidden'));
      await page.page.click('#hostKeyAcceptBtn');
      await page.waitFor(() => !document.getElementById('noticeBar').classList.contains('hidden'));
      return page.text('#noticeText');
    },
  };
  const CHANGED = 'changed-during-scan';
  const KILLED_HERE = { ...LOCAL[0], start_time: CHANGED };
  const KILLED_THERE = REMOTE[0];
  const KEY_NOT_ACCEPTED = 'Could not accept the key of web1: ';
  const KEY_NOT_ACCEPTED_ZH = '无法接受 web1 的密钥：';
  const POSTGRES_NOT_ENDED = 'Could not terminate "postgres" (PID 990): ';
  const POSTGRES_NOT_ENDED_ZH = '无法终止“postgres”（PID 990）：';
  // What the back end refused with, and what the page shows for it in English and in Chinese.
  const SHOWN = [
    {
      where: 'scan',
      refusal: 'SSH to web1 failed: Connection closed by 10.0.0.5 port 22',
      en: 'SSH to web1 failed: Connection closed by 10.0.0.5 port 22',
      zh: '通过 SSH 连接 web1 失败：Connection closed by 10.0.0.5 port 22',
    },
    {
      where: 'scan',
      refusal: 'SSH to web1 ended without saying why',
      en: 'SSH to web1 ended without saying why',
      zh: '到 web1 的 SSH 连接结束了，没有说明原因',
    },
    {
      where: 'scan',
      refusal: 'web1 refused another SSH session: Session open refused by peer',
      en: 'web1 refused another SSH session: Session open refused by peer',
      zh: 'web1 拒绝再开一个 SSH 会话：Session open refused by peer',
    },
    {
      where: 'scan',
      refusal: 'Cannot reach web1: Could not resolve hostname web1: Name or service not known',
      en: 'Cannot reach web1: Could not resolve hostname web1: Name or service not known',
      zh: '无法连接 web1：Could not resolve hostname web1: Name or service not known',
    },
    {
      where: 'scan',
      refusal: "web1's lsof wrote output Tidewatch cannot read: usage: lsof [-nP]",
      en: "web1's lsof wrote output Tidewatch cannot read: usage: lsof [-nP]",
      zh: 'web1 上的 lsof 输出了 Tidewatch 无法读取的内容：usage: lsof [-nP]',
    },
    {
      where: 'kill',
      record: KILLED_THERE,
      refusal: 'sudo on web1 needs a password; allow it without one for kill or turn off sudo for this host',
      en: `${POSTGRES_NOT_ENDED}sudo on web1 needs a password; allow it without one for kill or turn off sudo for this host`,
      zh: `${POSTGRES_NOT_ENDED_ZH}web1 上的 sudo 需要密码；请允许 kill 无需密码运行，或为此主机关闭 sudo`,
    },
    {
      where: 'kill',
      record: KILLED_THERE,
      refusal: 'SSH to web1 failed: Connection reset by peer',
      en: `${POSTGRES_NOT_ENDED}SSH to web1 failed: Connection reset by peer`,
      zh: `${POSTGRES_NOT_ENDED_ZH}通过 SSH 连接 web1 失败：Connection reset by peer`,
    },
    {
      where: 'kill',
      record: { ...KILLED_THERE, start_time: CHANGED },
      refusal: 'Failed to kill process with PID: 990 on web1 (the process changed during the scan; scan again)',
      en: `${POSTGRES_NOT_ENDED}Failed to kill process with PID: 990 on web1 (the process changed during the scan; scan again)`,
      zh: `${POSTGRES_NOT_ENDED_ZH}终止 web1 上 PID 为 990 的进程失败（该进程在扫描期间发生了变化；请重新扫描）`,
    },
    {
      where: 'kill',
      host: '',
      record: KILLED_HERE,
      refusal: 'Failed to kill process with PID: 400 (the process changed during the scan; scan again)',
      en: 'Could not terminate "cupsd" (PID 400): Failed to kill process with PID: 400 (the process changed during the scan; scan again)',
      zh: '无法终止“cupsd”（PID 400）：终止 PID 为 400 的进程失败（该进程在扫描期间发生了变化；请重新扫描）',
    },
    {
      where: 'accept',
      refusal: 'Cannot reach web1: Connection refused',
      en: `${KEY_NOT_ACCEPTED}Cannot reach web1: Connection refused`,
      zh: `${KEY_NOT_ACCEPTED_ZH}无法连接 web1：Connection refused`,
    },
    {
      where: 'accept',
      refusal: 'The host key of web1 has changed',
      en:
        `${KEY_NOT_ACCEPTED}The host key of web1 has changed. Someone may be listening in on the connection, or the ` +
        'host was set up again; Tidewatch does not connect to it. If the change is expected, remove the old key ' +
        'with ssh-keygen -R and try again.',
      zh:
        `${KEY_NOT_ACCEPTED_ZH}web1 的主机密钥已改变。可能有人在窃听连接，也可能主机被重新安装过；Tidewatch 不会连接它。` +
        '如果这个改变是预期的，请用 ssh-keygen -R 删除旧密钥后再试。',
    },
    {
      where: 'accept',
      refusal: 'The host key of web1 changed while you were deciding; nothing was stored',
      en: `${KEY_NOT_ACCEPTED}The host key of web1 changed while you were deciding; nothing was stored`,
      zh: `${KEY_NOT_ACCEPTED_ZH}在你决定期间，web1 的主机密钥改变了；没有保存任何内容`,
    },
    {
      where: 'accept',
      refusal: 'Cannot store the host key of web1: Permission denied (os error 13)',
      en: `${KEY_NOT_ACCEPTED}Cannot store the host key of web1: Permission denied (os error 13)`,
      zh: `${KEY_NOT_ACCEPTED_ZH}无法保存 web1 的主机密钥：Permission denied (os error 13)`,
    },
  ];
  const RESPONSES = {
    scan: (refusal) => ({ get_port_info: { reject: refusal } }),
    kill: (refusal, { record }) => ({
      get_port_info: { resolve: [record] },
      kill_process_by_pid: { reject: refusal },
    }),
    accept: (refusal) => ({ get_port_info: { reject: UNKNOWN }, accept_host_key: { reject: refusal } }),
  };
  for (const shownCase of SHOWN) {
    const { where, host = 'web1', refusal } = shownCase;
    for (const language of ['en', 'zh']) {
      it(`shows "${refusal.slice(0, 40)}…" of a ${where} in ${language}`, async () => {
        const page = await open({
          storage: { host, language },
          responses: RESPONSES[where](refusal, shownCase),
          waitForLoad: where === 'kill',
        });
        assert.equal(await SHOW[where](page, shownCase), shownCase[language]);
        assert.deepEqual(page.ownPageErrors(), []);
      });
    }
  }
});
