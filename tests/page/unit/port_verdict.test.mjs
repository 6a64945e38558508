// The verdict of a why_port answer in the page's language, built from its
// members: the first cause of a failed bind, and what else matters.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';

const page = loadPageScripts('texts.js', 'port_verdict.js');

const bind = (result, reuse = false, protocol = 'TCP', address = '0.0.0.0') => ({
  protocol,
  address,
  reuse_address: reuse,
  result,
});
const IN_USE = 'Address already in use';

/** An answer as why_port gives it, every member present, with `fields` over it. */
function answer(fields = {}) {
  return {
    port: 8080,
    protocol: null,
    holders: [],
    elsewhere: [],
    closing: null,
    closing_error: null,
    unowned: [],
    forwards: [],
    forwards_unread: 0,
    forwards_error: null,
    privileged: false,
    unprivileged_port_start: 1024,
    reserved: false,
    bind: [bind('ok'), bind('ok', true)],
    verdict: 'free',
    summary: '',
    ...fields,
  };
}
const busy = (fields) => answer({ verdict: 'busy', bind: [bind(IN_USE), bind(IN_USE, true)], ...fields });

describe('portVerdictText', () => {
  const cases = [
    ['a free port', answer(), '✅ A server can bind port 8080 now'],
    [
      'a holder, first',
      busy({
        holders: [
          { process_name: 'nginx', pid: 42 },
          { process_name: 'nginx', pid: 43 },
        ],
        closing: { count: 1, states: { TIME_WAIT: 1 }, longest_ms: 1000 },
      }),
      '⛔ A server cannot bind port 8080 now: nginx (PID 42) and 1 more hold it',
    ],
    [
      "another user's socket",
      busy({ unowned: [{ protocol: 'TCP', state: 'LISTEN', owner: 'postgres', reason: 'another_user' }] }),
      '⛔ A server cannot bind port 8080 now: a socket of user postgres holds it — run Tidewatch as administrator to see its process',
    ],
    [
      'a socket no process holds',
      busy({ unowned: [{ protocol: 'TCP', state: 'LISTEN', owner: 'root', reason: 'no_process' }] }),
      '⛔ A server cannot bind port 8080 now: a listening socket holds it that no process has open',
    ],
    [
      'closing connections, and the bind with SO_REUSEADDR that worked',
      busy({
        closing: { count: 3, states: { TIME_WAIT: 2, FIN_WAIT2: 1 }, longest_ms: 41200 },
        bind: [bind(IN_USE), bind('ok', true)],
      }),
      '⛔ A server cannot bind port 8080 now: 3 connections are still closing (TIME_WAIT 2, FIN_WAIT2 1, up to 42 s left) · with SO_REUSEADDR it binds',
    ],
    [
      'a privileged port',
      busy({ port: 80, privileged: true, bind: [bind('Permission denied'), bind('Permission denied', true)] }),
      '⛔ A server cannot bind port 80 now: ports below 1024 need administrator rights',
    ],
    [
      'a forward and a reserved port beside a free one',
      answer({ forwards: [{ target_address: '10.0.0.2', target_port: 80 }], reserved: true }),
      '✅ A server can bind port 8080 now · a DNAT rule sends its traffic to 10.0.0.2:80 · kept out of automatic assignment',
    ],
    [
      'UDP only, decided by the UDP bind',
      busy({ protocol: 'UDP', bind: [bind(IN_USE, false, 'UDP')] }),
      '⛔ A server cannot bind port 8080 now: it is in use, and nothing that holds it is in sight here',
    ],
  ];
  for (const [name, given, text] of cases) {
    it(`tells ${name}`, () => {
      page.currentLanguage = 'en';
      assert.equal(page.portVerdictText(given), text);
    });
  }

  it('speaks Chinese', () => {
    page.currentLanguage = 'zh';
    try {
      assert.equal(
        page.portVerdictText(busy({ closing: { count: 1, states: { TIME_WAIT: 1 }, longest_ms: 500 } })),
        '⛔ 服务器现在无法绑定端口 8080：1 个连接仍在关闭中（TIME_WAIT，最多还剩 1 秒）',
      );
    } finally {
      page.currentLanguage = 'en';
    }
  });

  it('is empty for what is not an answer', () => {
    for (const given of [null, 'busy', {}, answer({ bind: null }), answer({ verdict: 'maybe' })]) {
      assert.equal(page.portVerdictText(given), '');
    }
  });
});
