// What the page says about hosts, in both languages, and the back end's SSH
// refusals read back into those words. Kept apart from the host picker: the
// refusals are read wherever a call fails, and the texts are a table, not
// behaviour. Reads nothing but its arguments, so it also runs outside the page.
/* global addTexts, errorText, t */
(() => {
  'use strict';

  addTexts({
    en: {
      host_label: 'Host',
      host_this_computer: 'This computer',
      host_configured_group: 'From ~/.ssh/config',
      host_typed_group: 'Added by you',
      hosts_manage: 'Hosts…',
      hosts_title: '🖥️ Hosts',
      hosts_add_label: 'Add a host reached over SSH',
      hosts_add_placeholder: 'user@server:22',
      hosts_add: 'Add and show',
      hosts_typed_none: 'No hosts added yet.',
      hosts_typed_heading: 'Hosts you added',
      hosts_forget: 'Forget',
      hosts_forget_label: 'Forget {host}',
      hosts_ssh_note:
        'Tidewatch logs in with your SSH keys and agent only, and needs lsof on the host. Hosts of your ~/.ssh/config are listed by themselves.',
      host_invalid_typed:
        'Type a host as [user@]host[:port]: letters, digits, dots, hyphens and underscores, not starting with a hyphen, and a port from 1 to 65535.',
      host_already_listed: '{host} is already in the list.',
      host_status: '{host} · {status}',
      host_line_own:
        'Showing {host}: only the sockets of the user Tidewatch logs in as. Turn on sudo to see every user’s.',
      host_line_sudo: 'Showing {host} through sudo: every user’s sockets.',
      host_use_sudo: 'Use sudo on this host',
      host_kill_note: 'On {host}, over SSH.',
      host_key_title: '🔑 Unknown host key',
      host_key_message:
        'Tidewatch has not connected to {host} before. Accept its key only if this fingerprint is the one the host’s administrator gives you:',
      host_key_accept: 'Trust and connect',
      host_key_decline: 'Do not connect',
      host_key_accept_failed: 'Could not accept the key of {host}: {reason}',
      host_key_changed_meanwhile: 'The host key of {host} changed while you were deciding; nothing was stored',
      host_key_store_failed: 'Cannot store the host key of {host}: {reason}',
      host_key_unknown: 'Unknown host key for {host}: {fingerprint}',
      host_key_changed:
        'The host key of {host} has changed. Someone may be listening in on the connection, or the host was set up again; Tidewatch does not connect to it. If the change is expected, remove the old key with ssh-keygen -R and try again.',
      host_auth_refused: 'Authentication to {host} was refused (Tidewatch uses your SSH keys and agent only)',
      host_unreachable: 'Cannot reach {host}: {reason}',
      host_ssh_failed: 'SSH to {host} failed: {reason}',
      host_ssh_silent: 'SSH to {host} ended without saying why',
      host_sessions_refused: '{host} refused another SSH session: {reason}',
      host_timeout: '{host} did not answer within {seconds} seconds',
      host_lsof_missing: 'lsof is not installed on {host}',
      host_sudo_password:
        'sudo on {host} needs a password; allow it without one for lsof or turn off sudo for this host',
      host_sudo_password_kill:
        'sudo on {host} needs a password; allow it without one for kill or turn off sudo for this host',
      host_scan_failed: 'Failed to scan ports on {host}: {reason}',
      host_lsof_unreadable: "{host}'s lsof wrote output Tidewatch cannot read: {line}",
      host_kill_changed_during_scan:
        'Failed to kill process with PID: {pid} on {host} (the process changed during the scan; scan again)',
      kill_changed_during_scan:
        'Failed to kill process with PID: {pid} (the process changed during the scan; scan again)',
      ssh_config_unreadable: 'Cannot read the SSH configuration: {reason}',
      host_argument_invalid: 'invalid args `host` for command `{command}`: {reason}',
      host_only_local: 'This works only on this computer',
    },
    zh: {
      host_label: '主机',
      host_this_computer: '本机',
      host_configured_group: '来自 ~/.ssh/config',
      host_typed_group: '你添加的',
      hosts_manage: '主机…',
      hosts_title: '🖥️ 主机',
      hosts_add_label: '添加一台通过 SSH 访问的主机',
      hosts_add_placeholder: 'user@server:22',
      hosts_add: '添加并显示',
      hosts_typed_none: '还没有添加主机。',
      hosts_typed_heading: '你添加的主机',
      hosts_forget: '移除',
      hosts_forget_label: '移除 {host}',
      hosts_ssh_note: 'Tidewatch 只用你的 SSH 密钥和代理登录，主机上需要装有 lsof。~/.ssh/config 中的主机会自动列出。',
      host_invalid_typed:
        '请按 [用户@]主机[:端口] 输入：只用字母、数字、点、连字符和下划线，不以连字符开头，端口为 1 到 65535。',
      host_already_listed: '{host} 已在列表中。',
      host_status: '{host} · {status}',
      host_line_own: '正在显示 {host}：只有 Tidewatch 登录所用用户自己的套接字。打开 sudo 可看到所有用户的。',
      host_line_sudo: '正在通过 sudo 显示 {host}：所有用户的套接字。',
      host_use_sudo: '在此主机上使用 sudo',
      host_kill_note: '在 {host} 上，通过 SSH。',
      host_key_title: '🔑 未知的主机密钥',
      host_key_message: 'Tidewatch 以前没有连接过 {host}。只有当这个指纹与主机管理员提供的一致时才接受它的密钥：',
      host_key_accept: '信任并连接',
      host_key_decline: '不连接',
      host_key_accept_failed: '无法接受 {host} 的密钥：{reason}',
      host_key_changed_meanwhile: '在你决定期间，{host} 的主机密钥改变了；没有保存任何内容',
      host_key_store_failed: '无法保存 {host} 的主机密钥：{reason}',
      host_key_unknown: '{host} 的主机密钥未知：{fingerprint}',
      host_key_changed:
        '{host} 的主机密钥已改变。可能有人在窃听连接，也可能主机被重新安装过；Tidewatch 不会连接它。如果这个改变是预期的，请用 ssh-keygen -R 删除旧密钥后再试。',
      host_auth_refused: '{host} 拒绝了登录（Tidewatch 只使用你的 SSH 密钥和代理）',
      host_unreachable: '无法连接 {host}：{reason}',
      host_ssh_failed: '通过 SSH 连接 {host} 失败：{reason}',
      host_ssh_silent: '到 {host} 的 SSH 连接结束了，没有说明原因',
      host_sessions_refused: '{host} 拒绝再开一个 SSH 会话：{reason}',
      host_timeout: '{host} 在 {seconds} 秒内没有应答',
      host_lsof_missing: '{host} 上没有安装 lsof',
      host_sudo_password: '{host} 上的 sudo 需要密码；请允许 lsof 无需密码运行，或为此主机关闭 sudo',
      host_sudo_password_kill: '{host} 上的 sudo 需要密码；请允许 kill 无需密码运行，或为此主机关闭 sudo',
      host_scan_failed: '在 {host} 上扫描端口失败：{reason}',
      host_lsof_unreadable: '{host} 上的 lsof 输出了 Tidewatch 无法读取的内容：{line}',
      host_kill_changed_during_scan: '终止 {host} 上 PID 为 {pid} 的进程失败（该进程在扫描期间发生了变化；请重新扫描）',
      kill_changed_during_scan: '终止 PID 为 {pid} 的进程失败（该进程在扫描期间发生了变化；请重新扫描）',
      ssh_config_unreadable: '无法读取 SSH 配置：{reason}',
      host_argument_invalid: '主机对 {command} 无效：{reason}',
      host_only_local: '这只能在本机上进行',
    },
  });

  // The back end's SSH refusals, each with its text here. The host and the
  // system's own words stay as they came. Every kill failure passes through
  // here too, so the refusal of a pid that changed during the scan is here in
  // both its forms, this computer's and another machine's.
  const FAILURES = [
    [/^Unknown host key for (\S+): (\S+)$/, 'host_key_unknown', ['host', 'fingerprint']],
    [/^The host key of (\S+) has changed/, 'host_key_changed', ['host']],
    [
      /^The host key of (\S+) changed while you were deciding; nothing was stored$/,
      'host_key_changed_meanwhile',
      ['host'],
    ],
    [/^Cannot store the host key of (\S+?): ([\s\S]*)$/, 'host_key_store_failed', ['host', 'reason']],
    [/^Authentication to (\S+) was refused/, 'host_auth_refused', ['host']],
    [/^Cannot reach (\S+?): ([\s\S]*)$/, 'host_unreachable', ['host', 'reason']],
    [/^SSH to (\S+?) failed: ([\s\S]*)$/, 'host_ssh_failed', ['host', 'reason']],
    [/^SSH to (\S+) ended without saying why$/, 'host_ssh_silent', ['host']],
    [/^(\S+?) refused another SSH session: ([\s\S]*)$/, 'host_sessions_refused', ['host', 'reason']],
    [/^(\S+) did not answer within (\d+) seconds/, 'host_timeout', ['host', 'seconds']],
    [/^lsof is not installed on (\S+)$/, 'host_lsof_missing', ['host']],
    // The two differ only in the program to allow; either text told of the other would mislead.
    [
      /^sudo on (\S+) needs a password; allow it without one for lsof or turn off sudo for this host$/,
      'host_sudo_password',
      ['host'],
    ],
    [
      /^sudo on (\S+) needs a password; allow it without one for kill or turn off sudo for this host$/,
      'host_sudo_password_kill',
      ['host'],
    ],
    [/^Failed to scan ports on (\S+?): ([\s\S]*)$/, 'host_scan_failed', ['host', 'reason']],
    [/^(\S+?)'s lsof wrote output Tidewatch cannot read: ([\s\S]*)$/, 'host_lsof_unreadable', ['host', 'line']],
    [
      /^Failed to kill process with PID: (\d+) on (\S+) \(the process changed during the scan; scan again\)$/,
      'host_kill_changed_during_scan',
      ['pid', 'host'],
    ],
    [
      /^Failed to kill process with PID: (\d+) \(the process changed during the scan; scan again\)$/,
      'kill_changed_during_scan',
      ['pid'],
    ],
    [/^Cannot read the SSH configuration: ([\s\S]*)$/, 'ssh_config_unreadable', ['reason']],
    [/^invalid args `host` for command `([^`]*)`: ([\s\S]*)$/, 'host_argument_invalid', ['command', 'reason']],
    [/^This works only on this computer$/, 'host_only_local', []],
  ];

  /** { key, params } of a known SSH refusal, or null. */
  function classifyHostFailure(error) {
    const text = errorText(error);
    for (const [pattern, key, names] of FAILURES) {
      const match = pattern.exec(text);
      if (match) return { key, params: Object.fromEntries(names.map((name, index) => [name, match[index + 1]])) };
    }
    return null;
  }

  /** A known SSH refusal in the current language, or null for any other failure. */
  function hostFailureText(error) {
    const failure = classifyHostFailure(error);
    return failure ? t(failure.key, failure.params) : null;
  }

  /** Any failure's text: a known SSH refusal in the current language, anything else as it came. */
  function hostErrorText(error) {
    return hostFailureText(error) ?? errorText(error);
  }

  /** { host, fingerprint } when `error` is the refusal of a host whose key is not yet known, else null. */
  function unknownHostKey(error) {
    const failure = classifyHostFailure(error);
    return failure?.key === 'host_key_unknown' ? failure.params : null;
  }

  Object.assign(window, { classifyHostFailure, hostFailureText, hostErrorText, unknownHostKey });
})();
