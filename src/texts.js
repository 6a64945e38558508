// The page's texts in English and Chinese, and the lookups `t` and `tn`
// that every other script of the main page takes its texts from, in the
// language `currentLanguage` names; also the texts of the success dialog and
// of a failed load. Reads no element, so it also runs outside the page.
/* global currentLanguage */
(() => {
  'use strict';

  // The main page's texts; the welcome system keeps its own.
  const translations = {
    en: {
      refresh: 'Refresh Magic',
      auto_refresh: 'Auto Refresh',
      ready: 'Ready to Hunt',
      search_placeholder: 'Hunt for ports, processes, or PIDs...',
      all_protocols: 'All Protocols',
      all_states: 'All States',
      port: 'Port',
      protocol: 'Protocol',
      process: 'Process',
      state: 'State',
      command: 'Command',
      address: 'Address',
      actions: 'Actions',
      scanning: '🔍 Hunting for ports...',
      no_ports_found: '🕳️ No ports in sight!',
      no_ports_description: '🤷‍♂️ Looks like your filters are too picky!',
      ports_found: '🎉 Found {count} busy ports!',
      ports_found_one: '🎉 Found {count} busy port!',
      never_updated: '😴 Never scanned',
      last_updated: '⏰ Last hunt: {time}',
      confirm_termination: '🚨 About to Terminate Process',
      confirm_message: '💀 Ready to send this process to digital heaven?',
      warning_message: '⚠️ This is a one-way ticket - no ctrl+z here!',
      cancel: '🙅‍♂️ Nope',
      kill_process: '💀 Send to Heaven',
      kill: 'Kill',
      scanning_status: 'Hunting...',
      error_status: 'Oops!',
      help: 'Help',
      language: 'Language',
      error_title: 'Error',
      scan_failed: 'Failed to scan ports: {reason}',
      lsof_missing:
        'Tidewatch lists sockets with the lsof tool, which is not installed. Install it (Debian or Ubuntu: sudo apt install lsof; Fedora: sudo dnf install lsof), then press Refresh.',
      kill_failed: 'Could not terminate "{name}" (PID {pid}): {reason}',
      kill_not_confirmed: 'the back end did not confirm the termination',
      confirm_gone: '"{name}" (PID {pid}) is no longer listed; the confirmation was closed and nothing was terminated.',
      // A dialog's dismiss; "Close" alone names closing a connection.
      done: 'Done',
      dismiss: 'Dismiss',
      kind: 'What',
      kind_listener: 'Listening socket',
      kind_connection: 'Connection',
      kind_socket: 'Socket',
      connection_note:
        'This row is a connection: the process is one end of it, not necessarily the owner of port {port}.',
      details_title: 'Row details',
      details_name: 'Process name',
      details_command: 'Command line',
      details_local: 'Local address',
      details_remote: 'Remote address',
      details_loading: 'Reading the command line...',
      details_gone: 'The process has ended; this is the command line the last scan saw.',
      details_failed: 'Cannot read the command line: {reason}',
      unlisted_notice:
        "{count} more sockets belong to other users' processes ({owners}) — run Tidewatch as administrator to see and end them",
      unlisted_notice_one:
        "{count} more socket belongs to another user's process ({owners}) — run Tidewatch as administrator to see and end it",
      unlisted_notice_out_of_sight:
        '{count} more sockets belong to processes Tidewatch cannot see from here ({owners}), such as those in other containers',
      unlisted_notice_out_of_sight_one:
        '{count} more socket belongs to a process Tidewatch cannot see from here ({owners}), such as one in another container',
      unlisted_owner_count: '{owner} {count}',
      unlisted_owner_separator: ', ',
      unlisted_show: 'List them in the table',
      unlisted_owner: 'user {owner}',
      unlisted_row_title:
        "A socket of user {owner}'s process, which Tidewatch sees only when run as administrator; it cannot be ended from here",
      unlisted_row_title_out_of_sight:
        "A socket of user {owner}'s process, which Tidewatch cannot see from here (it may run in another container); it cannot be ended from here",
      unlisted_notice_other_namespace:
        '{count} more sockets belong to processes Tidewatch cannot name from here ({owners}), such as those in network namespaces it may not enter — run Tidewatch as administrator to see them',
      unlisted_notice_other_namespace_one:
        '{count} more socket belongs to a process Tidewatch cannot name from here ({owners}), such as one in a network namespace it may not enter — run Tidewatch as administrator to see it',
      unlisted_row_title_other_namespace:
        "A socket of user {owner}'s process in another network namespace, which Tidewatch may enter only when run as administrator; it cannot be ended from here",
      // A socket outside Tidewatch's own network namespace: the kind's word,
      // the label beneath the process name, and where the dialogs say it is.
      namespace_word_container: 'container',
      namespace_word_pod: 'pod',
      namespace_word_service: 'service',
      namespace_word_named: 'ip netns',
      namespace_word_other: 'netns',
      namespace_label_container: '📦 {name}',
      namespace_label_pod: 'pod {name}',
      namespace_label_service: 'service {name}',
      namespace_label_named: 'ip netns {name}',
      namespace_label_other: 'netns {name}',
      namespace_description: '{kind} {name}',
      namespace_description_id: '{kind} {name} ({id})',
      namespace_title: 'Network namespace of {namespace}',
      namespace_note: 'In the network namespace of {namespace}.',
      details_namespace: 'Network namespace',
      verdict_free: '✅ A server can bind port {port} now',
      verdict_busy: '⛔ A server cannot bind port {port} now: {cause}',
      verdict_cause_holder: '{name} (PID {pid}) holds it',
      verdict_cause_holders: '{name} (PID {pid}) and {count} more hold it',
      verdict_cause_another_user:
        'a socket of user {owner} holds it — run Tidewatch as administrator to see its process',
      verdict_cause_no_process: 'a listening socket holds it that no process has open',
      verdict_cause_out_of_sight: 'a process out of sight here holds it (another PID namespace)',
      verdict_cause_closing: '{count} connections are still closing ({states}, up to {seconds} s left)',
      verdict_cause_closing_one: '{count} connection is still closing ({states}, up to {seconds} s left)',
      verdict_cause_privileged: 'ports below {start} need administrator rights',
      verdict_cause_bind_failed: 'the bind failed ({reason})',
      verdict_cause_unseen: 'it is in use, and nothing that holds it is in sight here',
      verdict_reuse_ok: 'with SO_REUSEADDR it binds',
      verdict_forward: 'a DNAT rule sends its traffic to {target}',
      verdict_reserved: 'kept out of automatic assignment',
      verdict_separator: ' · ',
      verdict_checking: 'Checking whether a server can bind port {port}…',
      verdict_failed: 'Could not check port {port}: {reason}',
      details_verdict: 'Bind check',
    },
    zh: {
      refresh: '魔法刷新',
      auto_refresh: '自动刷新',
      ready: '准备狩猎',
      search_placeholder: '搜寻端口、进程或 PID...',
      all_protocols: '所有协议',
      all_states: '所有状态',
      port: '端口',
      protocol: '协议',
      process: '进程',
      state: '状态',
      command: '命令',
      address: '地址',
      actions: '操作',
      scanning: '🔍 正在狩猎端口...',
      no_ports_found: '🕳️ 没有发现端口！',
      no_ports_description: '🤷‍♂️ 看起来你的筛选条件太挑剔了！',
      ports_found: '🎉 发现 {count} 个忙碌的端口！',
      ports_found_one: '🎉 发现 {count} 个忙碌的端口！',
      never_updated: '😴 从未扫描',
      last_updated: '⏰ 最后狩猎: {time}',
      confirm_termination: '🚨 即将终止进程',
      confirm_message: '💀 准备送这个进程去数字天堂吗？',
      warning_message: '⚠️ 这是单程票 - 没有后悔药！',
      cancel: '🙅‍♂️ 算了',
      kill_process: '💀 送去天堂',
      kill: '终止',
      scanning_status: '狩猎中...',
      error_status: '哎呀！',
      help: '帮助',
      language: '语言',
      error_title: '错误',
      scan_failed: '扫描端口失败：{reason}',
      lsof_missing:
        'Tidewatch 需要 lsof 工具来列出套接字，但系统中没有安装它。请先安装（Debian 或 Ubuntu：sudo apt install lsof；Fedora：sudo dnf install lsof），然后点击刷新。',
      kill_failed: '无法终止“{name}”（PID {pid}）：{reason}',
      kill_not_confirmed: '后端没有确认终止',
      confirm_gone: '“{name}”（PID {pid}）已不在列表中；确认对话框已关闭，没有终止任何进程。',
      done: '完成',
      dismiss: '知道了',
      kind: '类型',
      kind_listener: '监听套接字',
      kind_connection: '连接',
      kind_socket: '套接字',
      connection_note: '这一行是一个连接：该进程只是连接的一端，不一定是端口 {port} 的占用者。',
      details_title: '详细信息',
      details_name: '进程名',
      details_command: '命令行',
      details_local: '本地地址',
      details_remote: '远程地址',
      details_loading: '正在读取命令行...',
      details_gone: '进程已经结束；这是上次扫描看到的命令行。',
      details_failed: '无法读取命令行：{reason}',
      // Chinese counts have one form, so each text reads right for one socket and for many.
      unlisted_notice:
        '另有 {count} 个套接字属于其他用户的进程（{owners}）——以管理员身份运行 Tidewatch 才能查看并终止相应的进程',
      unlisted_notice_one:
        '另有 {count} 个套接字属于其他用户的进程（{owners}）——以管理员身份运行 Tidewatch 才能查看并终止相应的进程',
      unlisted_notice_out_of_sight:
        '另有 {count} 个套接字属于 Tidewatch 在此看不到的进程（{owners}），例如其他容器中的进程',
      unlisted_notice_out_of_sight_one:
        '另有 {count} 个套接字属于 Tidewatch 在此看不到的进程（{owners}），例如其他容器中的进程',
      unlisted_owner_count: '{owner} {count} 个',
      unlisted_owner_separator: '、',
      unlisted_show: '在表格中列出',
      unlisted_owner: '用户 {owner}',
      unlisted_row_title: '属于用户 {owner} 的进程的套接字；以管理员身份运行 Tidewatch 才能看到该进程，这里无法终止它',
      unlisted_row_title_out_of_sight:
        '属于用户 {owner} 的进程的套接字；Tidewatch 在此看不到该进程（它可能运行在其他容器中），这里无法终止它',
      unlisted_notice_other_namespace:
        '另有 {count} 个套接字属于 Tidewatch 在此无法识别的进程（{owners}），例如位于它无权进入的网络命名空间中的进程——以管理员身份运行 Tidewatch 才能查看',
      unlisted_notice_other_namespace_one:
        '另有 {count} 个套接字属于 Tidewatch 在此无法识别的进程（{owners}），例如位于它无权进入的网络命名空间中的进程——以管理员身份运行 Tidewatch 才能查看',
      unlisted_row_title_other_namespace:
        '属于用户 {owner} 的进程的套接字，位于另一个网络命名空间中；Tidewatch 只有以管理员身份运行才能进入，这里无法终止它',
      namespace_word_container: '容器',
      namespace_word_pod: 'Pod',
      namespace_word_service: '服务',
      namespace_word_named: 'ip netns',
      namespace_word_other: 'netns',
      namespace_label_container: '📦 {name}',
      namespace_label_pod: 'Pod {name}',
      namespace_label_service: '服务 {name}',
      namespace_label_named: 'ip netns {name}',
      namespace_label_other: 'netns {name}',
      namespace_description: '{kind} {name}',
      namespace_description_id: '{kind} {name}（{id}）',
      namespace_title: '{namespace}的网络命名空间',
      namespace_note: '在{namespace}的网络命名空间中。',
      details_namespace: '网络命名空间',
      verdict_free: '✅ 服务器现在可以绑定端口 {port}',
      verdict_busy: '⛔ 服务器现在无法绑定端口 {port}：{cause}',
      verdict_cause_holder: '{name}（PID {pid}）占用着它',
      verdict_cause_holders: '{name}（PID {pid}）等 {count} 个以上占用着它',
      verdict_cause_another_user: '用户 {owner} 的套接字占用着它——以管理员身份运行 Tidewatch 可查看其进程',
      verdict_cause_no_process: '一个没有任何进程打开的监听套接字占用着它',
      verdict_cause_out_of_sight: '一个在这里看不到的进程占用着它（在另一个 PID 命名空间中）',
      verdict_cause_closing: '{count} 个连接仍在关闭中（{states}，最多还剩 {seconds} 秒）',
      verdict_cause_closing_one: '{count} 个连接仍在关闭中（{states}，最多还剩 {seconds} 秒）',
      verdict_cause_privileged: '低于 {start} 的端口需要管理员权限',
      verdict_cause_bind_failed: '绑定失败（{reason}）',
      verdict_cause_unseen: '它正被使用，但这里看不到占用它的对象',
      verdict_reuse_ok: '设置 SO_REUSEADDR 后可以绑定',
      verdict_forward: '一条 DNAT 规则把它的流量转发到 {target}',
      verdict_reserved: '不参与自动分配',
      verdict_separator: ' · ',
      verdict_checking: '正在检查服务器能否绑定端口 {port}…',
      verdict_failed: '无法检查端口 {port}：{reason}',
      details_verdict: '绑定检查',
    },
  };

  const SUCCESS_TEXTS = {
    en: {
      title: '🎉 Mission Accomplished!',
      button: '🚀 Awesome!',
      messages: [
        ['🎉 Process ', ' has been sent to digital heaven!'],
        ['💀 ', ' is now resting in peace!'],
        ['🚀 Mission accomplished! ', ' terminated successfully!'],
        ['⚡ Zap! ', ' has left the building!'],
        ['🎯 Bullseye! ', ' eliminated with precision!'],
      ],
      details: [
        ['🎊 Port ', ' is now free to party!'],
        ['🌟 Port ', ' is back on the market!'],
        ['🎈 Port ', ' can breathe again!'],
        ['🦋 Port ', ' is free as a bird!'],
        ['🎪 Port ', ' is ready for new adventures!'],
      ],
    },
    zh: {
      title: '🎉 任务完成！',
      button: '🚀 太棒了！',
      messages: [
        ['🎉 进程 ', ' 已被送往数字天堂！'],
        ['💀 ', ' 现在安息了！'],
        ['🚀 任务完成！', ' 成功终止！'],
        ['⚡ 嗖！', ' 已经离开了！'],
        ['🎯 正中靶心！', ' 被精准消除！'],
      ],
      details: [
        ['🎊 端口 ', ' 现在可以自由派对了！'],
        ['🌟 端口 ', ' 重新回到市场！'],
        ['🎈 端口 ', ' 可以重新呼吸了！'],
        ['🦋 端口 ', ' 自由如鸟！'],
        ['🎪 端口 ', ' 准备好新的冒险了！'],
      ],
    },
  };

  /**
   * Returns the text of `key` with `{name}` placeholders filled from `params`,
   * in `language` (the current language when not given).
   */
  function t(key, params, language = currentLanguage) {
    let text = lookupText(language, key) || lookupText('en', key) || key;
    if (params) {
      for (const [name, value] of Object.entries(params)) {
        // A replacer function keeps `$&` and friends in the value literal.
        text = text.replace(`{${name}}`, () => String(value));
      }
    }
    return text;
  }

  /**
   * The text of `key` for `count` things: the key's plural form of the
   * language (`key_one`, ...) when the table has one, else `key` itself.
   */
  function tn(key, count, params, language = currentLanguage) {
    const rules = pluralRules(language);
    const form = rules ? rules.select(count) : 'other';
    const pluralKey = `${key}_${form}`;
    const chosen = lookupText(language, pluralKey) ? pluralKey : key;
    return t(chosen, { count, ...params }, language);
  }

  // Made once per language: a row's two traffic tooltips ask for a plural
  // form each, and making the rules costs more than the rest of a row.
  const pluralRulesByLanguage = new Map();

  function pluralRules(language) {
    if (!pluralRulesByLanguage.has(language)) {
      let rules = null;
      try {
        rules = new Intl.PluralRules(language);
      } catch {
        // An unknown language tag: the plain key reads right for most counts.
      }
      pluralRulesByLanguage.set(language, rules);
    }
    return pluralRulesByLanguage.get(language);
  }

  function lookupText(language, key) {
    if (!Object.hasOwn(translations, language)) return '';
    const table = translations[language];
    if (!Object.hasOwn(table, key)) return '';
    return typeof table[key] === 'string' ? table[key] : '';
  }

  /**
   * Adds a feature's texts, `{en: {...}, zh: {...}}`, so that each feature's
   * script keeps its own texts beside the code that shows them.
   */
  function addTexts(more) {
    for (const [language, table] of Object.entries(more)) {
      if (Object.hasOwn(translations, language)) Object.assign(translations[language], table);
    }
  }

  /** The languages the page speaks, for what a search finds whatever the language shown. */
  function pageLanguages() {
    return Object.keys(translations);
  }

  function supportedLanguage(language) {
    return Object.hasOwn(translations, language) ? language : 'en';
  }

  // ---- failure texts -------------------------------------------------------

  // The back end's scan failures already start with this.
  const SCAN_FAILURE_PREFIX = 'Failed to scan ports: ';
  // What the system says when the program to run does not exist.
  const MISSING_PROGRAM = /\(os error 2\)$/;

  /** The reason of a failed load, without the back end's prefix. */
  function scanFailureReason(error) {
    const text = errorText(error);
    return text.startsWith(SCAN_FAILURE_PREFIX) ? text.slice(SCAN_FAILURE_PREFIX.length) : text;
  }

  /** The failure dialog's text in the current language, with what to do when lsof is missing. */
  function scanFailureMessage(reason) {
    const message = t('scan_failed', { reason });
    return MISSING_PROGRAM.test(reason) ? `${message}\n\n${t('lsof_missing')}` : message;
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error instanceof Error) return error.message;
    return String(error);
  }

  Object.assign(window, {
    translations,
    successTexts: SUCCESS_TEXTS,
    t,
    tn,
    addTexts,
    pageLanguages,
    supportedLanguage,
    scanFailureReason,
    scanFailureMessage,
    errorText,
  });
})();
