// Host names and the back end's SSH refusals without a browser: which typed
// hosts are accepted, what a stored list keeps, and each refusal's text in
// both languages with its host, fingerprint and the other machine's words
// kept.
import { describe, it, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';

const page = loadPageScripts('texts.js', 'host_texts.js', 'hosts.js');

afterEach(() => {
  page.currentLanguage = 'en';
});

describe('isValidHost', () => {
  const CASES = [
    ['web1', true],
    ['deploy@web1.example.com', true],
    ['deploy@web1.example.com:2222', true],
    ['10.0.0.5:22', true],
    ['build_box-2', true],
    ['web1:1', true],
    ['web1:65535', true],
    ['web1:0', false],
    ['web1:65536', false],
    ['web1:', false],
    ['web1:22:22', false],
    ['web1:ssh', false],
    ['', false],
    ['-oProxyCommand=touch /tmp/x', false],
    ['-p', false],
    ['user@-oProxyCommand=x', false],
    ['-user@web1', false],
    ['web 1', false],
    [' web1', false],
    ['web1\n', false],
    ['web1\t', false],
    ['web1;reboot', false],
    ['$(reboot)', false],
    ['web1`id`', false],
    ["'web1'", false],
    ['"web1"', false],
    ['web1|cat', false],
    ['web1&', false],
    ['web1>x', false],
    ['a@b@c', false],
    ['@web1', false],
    ['[::1]:22', false],
    ['web1\\x', false],
    ['w'.repeat(255), true],
    ['w'.repeat(256), false],
    [42, false],
    [null, false],
  ];
  for (const [host, valid] of CASES) {
    it(`${valid ? 'accepts' : 'refuses'} ${JSON.stringify(host)}`, () => {
      assert.equal(page.isValidHost(host), valid);
    });
  }
});

describe('parseHostList', () => {
  const CASES = [
    ['["web1","db1"]', ['web1', 'db1']],
    ['["web1","web1","db1"]', ['web1', 'db1'], 'duplicates once'],
    ['["web1",7,null,"-oX","a b",{"host":"x"},"db1"]', ['web1', 'db1'], 'only valid names'],
    ['"web1"', [], 'not an array'],
    ['{"0":"web1"}', [], 'an object'],
    ['not json', []],
    ['', []],
  ];
  for (const [stored, expected, why = stored] of CASES) {
    it(`keeps ${JSON.stringify(expected)} of ${why}`, () => {
      assert.deepEqual(page.parseHostList(stored), expected);
    });
  }

  it('keeps at most a hundred hosts', () => {
    const many = JSON.stringify(Array.from({ length: 150 }, (_, index) => `h${index}`));
    assert.equal(page.parseHostList(many).length, 100);
  });
});

describe('the SSH refusals', () => {
  const FINGERPRINT = 'SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8';
  // The back end's text, then what must be in the Chinese text.
  const CASES = [
    [`Unknown host key for deploy@web1:2222: ${FINGERPRINT}`, ['deploy@web1:2222 的主机密钥未知', FINGERPRINT]],
    ['The host key of web1 has changed', ['web1 的主机密钥已改变']],
    ['Authentication to web1 was refused (Tidewatch uses your SSH keys and agent only)', ['web1 拒绝了登录']],
    ['Cannot reach web1: Connection refused', ['无法连接 web1：Connection refused']],
    ['web1:2222 did not answer within 10 seconds', ['web1:2222 在 10 秒内没有应答']],
    ['lsof is not installed on web1', ['web1 上没有安装 lsof']],
    [
      'sudo on web1 needs a password; allow it without one for lsof or turn off sudo for this host',
      ['web1 上的 sudo 需要密码'],
    ],
    [
      'Failed to scan ports on web1: the output was cut at 16 MiB',
      ['在 web1 上扫描端口失败：the output was cut at 16 MiB'],
    ],
    [
      'invalid args `host` for command `get_port_info`: not a valid host',
      ['主机对 get_port_info 无效：not a valid host'],
    ],
    ['This works only on this computer', ['这只能在本机上进行']],
  ];
  for (const [text, chinese] of CASES) {
    it(`knows "${text.slice(0, 40)}…" in both languages`, () => {
      // The English text is the back end's own; the changed key's adds what to do.
      assert.ok(page.hostFailureText(text).startsWith(text));
      page.currentLanguage = 'zh';
      const shown = page.hostFailureText(text);
      for (const part of chinese) assert.ok(shown.includes(part), `${JSON.stringify(shown)} lacks ${part}`);
    });
  }

  // The back end's text, then the whole of what the page shows for it in English and in Chinese.
  const SHOWN = [
    [
      'SSH to web1 failed: Connection closed by 10.0.0.5 port 22',
      'SSH to web1 failed: Connection closed by 10.0.0.5 port 22',
      '通过 SSH 连接 web1 失败：Connection closed by 10.0.0.5 port 22',
    ],
    [
      'SSH to deploy@web1:2222 ended without saying why',
      'SSH to deploy@web1:2222 ended without saying why',
      '到 deploy@web1:2222 的 SSH 连接结束了，没有说明原因',
    ],
    [
      'web1 refused another SSH session: Session open refused by peer',
      'web1 refused another SSH session: Session open refused by peer',
      'web1 拒绝再开一个 SSH 会话：Session open refused by peer',
    ],
    // ssh's reason has colons of its own; the host ends at the first.
    [
      'Cannot reach web1: Could not resolve hostname web1: Name or service not known',
      'Cannot reach web1: Could not resolve hostname web1: Name or service not known',
      '无法连接 web1：Could not resolve hostname web1: Name or service not known',
    ],
    [
      'Cannot reach deploy@web1:2222: ssh cannot read its configuration',
      'Cannot reach deploy@web1:2222: ssh cannot read its configuration',
      '无法连接 deploy@web1:2222：ssh cannot read its configuration',
    ],
    [
      'sudo on web1 needs a password; allow it without one for lsof or turn off sudo for this host',
      'sudo on web1 needs a password; allow it without one for lsof or turn off sudo for this host',
      'web1 上的 sudo 需要密码；请允许 lsof 无需密码运行，或为此主机关闭 sudo',
    ],
    [
      'sudo on web1 needs a password; allow it without one for kill or turn off sudo for this host',
      'sudo on web1 needs a password; allow it without one for kill or turn off sudo for this host',
      'web1 上的 sudo 需要密码；请允许 kill 无需密码运行，或为此主机关闭 sudo',
    ],
    // The line is the other machine's: a placeholder in it stays as it came.
    [
      "web1's lsof wrote output Tidewatch cannot read: BusyBox v1.36.1 {host} \\x1b]0;x\\x07",
      "web1's lsof wrote output Tidewatch cannot read: BusyBox v1.36.1 {host} \\x1b]0;x\\x07",
      'web1 上的 lsof 输出了 Tidewatch 无法读取的内容：BusyBox v1.36.1 {host} \\x1b]0;x\\x07',
    ],
    [
      'Cannot read the SSH configuration: /home/ana/.ssh/config includes itself (ssh refuses it too)',
      'Cannot read the SSH configuration: /home/ana/.ssh/config includes itself (ssh refuses it too)',
      '无法读取 SSH 配置：/home/ana/.ssh/config includes itself (ssh refuses it too)',
    ],
    [
      'The host key of web1 changed while you were deciding; nothing was stored',
      'The host key of web1 changed while you were deciding; nothing was stored',
      '在你决定期间，web1 的主机密钥改变了；没有保存任何内容',
    ],
    [
      'Cannot store the host key of web1: Permission denied (os error 13)',
      'Cannot store the host key of web1: Permission denied (os error 13)',
      '无法保存 web1 的主机密钥：Permission denied (os error 13)',
    ],
    [
      'Failed to kill process with PID: 4242 on deploy@web1:2222 (the process changed during the scan; scan again)',
      'Failed to kill process with PID: 4242 on deploy@web1:2222 (the process changed during the scan; scan again)',
      '终止 deploy@web1:2222 上 PID 为 4242 的进程失败（该进程在扫描期间发生了变化；请重新扫描）',
    ],
    [
      'Failed to kill process with PID: 4242 (the process changed during the scan; scan again)',
      'Failed to kill process with PID: 4242 (the process changed during the scan; scan again)',
      '终止 PID 为 4242 的进程失败（该进程在扫描期间发生了变化；请重新扫描）',
    ],
  ];
  for (const [text, english, chinese] of SHOWN) {
    it(`shows "${text.slice(0, 40)}…" whole in both languages`, () => {
      assert.equal(page.hostErrorText(text), english);
      page.currentLanguage = 'zh';
      assert.equal(page.hostErrorText(text), chinese);
      assert.equal(page.unknownHostKey(text), null);
    });
  }

  it('gives the changed key its own text, never the unknown key’s', () => {
    assert.equal(page.unknownHostKey('The host key of web1 has changed'), null);
    assert.deepEqual(page.unknownHostKey(`Unknown host key for web1: ${FINGERPRINT}`), {
      host: 'web1',
      fingerprint: FINGERPRINT,
    });
    assert.match(page.hostFailureText('The host key of web1 has changed'), /ssh-keygen -R/);
  });

  it('leaves every other failure to the caller, and hostErrorText as it came', () => {
    const OTHERS = [
      'Failed to scan ports: No such file (os error 2)',
      'Process 12 not found',
      '',
      // Kill reasons the page has no text of its own for.
      'Failed to kill process with PID: 10 (Operation not permitted)',
      'Failed to kill process with PID: 10 on web1 (it has ended and its PID now belongs to another process)',
      'Failed to kill process with PID: 10 (the process changed during the scan)',
      // sudo refusing a program the page has no text for is not told as lsof's or kill's.
      'sudo on web1 needs a password; allow it without one for ss or turn off sudo for this host',
      'SSH to web1 ended without saying why, twice',
    ];
    for (const text of OTHERS) {
      assert.equal(page.hostFailureText(text), null, text);
      assert.equal(page.hostErrorText(text), text);
      page.currentLanguage = 'zh';
      assert.equal(page.hostErrorText(text), text, 'in Chinese too');
      page.currentLanguage = 'en';
    }
    assert.equal(page.hostErrorText(new Error('boom')), 'boom');
  });
});
