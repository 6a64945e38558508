// Host names and the back end's SSH refusals without a browser: which typed
// hosts are accepted, what a stored list keeps, and each refusal's text in
// both languages with its host and fingerprint kept.
import { describe, it, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';

const page = loadPageScripts('texts.js', 'hosts.js');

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

  it('gives the changed key its own text, never the unknown key’s', () => {
    assert.equal(page.unknownHostKey('The host key of web1 has changed'), null);
    assert.deepEqual(page.unknownHostKey(`Unknown host key for web1: ${FINGERPRINT}`), {
      host: 'web1',
      fingerprint: FINGERPRINT,
    });
    assert.match(page.hostFailureText('The host key of web1 has changed'), /ssh-keygen -R/);
  });

  it('leaves every other failure to the caller, and hostErrorText as it came', () => {
    for (const text of ['Failed to scan ports: No such file (os error 2)', 'Process 12 not found', '']) {
      assert.equal(page.hostFailureText(text), null);
      assert.equal(page.hostErrorText(text), text);
    }
    assert.equal(page.hostErrorText(new Error('boom')), 'boom');
  });
});
