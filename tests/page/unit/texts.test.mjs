// The page's texts without a browser: the lookup `t`, the plural forms of
// `tn`, and the texts of a failed load.
import { describe, it, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';

const page = loadPageScripts('texts.js');

afterEach(() => {
  page.currentLanguage = 'en';
});

describe('t', () => {
  it('looks texts up with fallbacks and fills placeholders', () => {
    const { t, translations } = page;
    assert.equal(t('no_such_key'), 'no_such_key');
    assert.equal(t('constructor'), 'constructor', 'inherited names are not keys');
    assert.equal(t('ports_found', { count: 3 }), '🎉 Found 3 busy ports!');
    assert.equal(t('last_updated', { time: '$& $1 $$' }), '⏰ Last hunt: $& $1 $$', 'values go in literally');
    assert.equal(t('ports_found'), '🎉 Found {count} busy ports!', 'a placeholder without a value stays');
    assert.equal(t('help', undefined, 'zh'), '帮助');

    page.currentLanguage = 'zh';
    assert.equal(t('ports_found', { count: 0 }), '🎉 发现 0 个忙碌的端口！');
    const help = translations.zh.help;
    translations.zh.twice = '{count} and {count}';
    delete translations.zh.help;
    try {
      assert.equal(t('help'), 'Help', 'a key the language lacks falls back to English');
      assert.equal(t('twice', { count: 7 }), '7 and {count}', 'only the first occurrence is filled');
    } finally {
      translations.zh.help = help;
      delete translations.zh.twice;
    }
  });

  // Texts the page writes into its own markup and status line.
  const PAGE_KEYS = [
    'refresh',
    'auto_refresh',
    'ready',
    'search_placeholder',
    'all_protocols',
    'all_states',
    'port',
    'protocol',
    'process',
    'state',
    'command',
    'actions',
    'scanning',
    'no_ports_found',
    'no_ports_description',
    'ports_found',
    'never_updated',
    'last_updated',
    'confirm_termination',
    'confirm_message',
    'warning_message',
    'cancel',
    'kill_process',
    'kill',
    'scanning_status',
    'error_status',
    'help',
  ];

  it("both languages hold the same keys, the main page's among them, none empty", () => {
    const { translations } = page;
    assert.deepEqual(Object.keys(translations.zh).sort(), Object.keys(translations.en).sort());
    for (const key of PAGE_KEYS) assert.ok(Object.hasOwn(translations.en, key), key);
    for (const table of [translations.en, translations.zh]) for (const text of Object.values(table)) assert.ok(text);
  });
});

describe('tn', () => {
  const cases = [
    { language: 'en', count: 0, text: '🎉 Found 0 busy ports!' },
    { language: 'en', count: 1, text: '🎉 Found 1 busy port!' },
    { language: 'en', count: 2, text: '🎉 Found 2 busy ports!' },
    { language: 'zh', count: 1, text: '🎉 发现 1 个忙碌的端口！' },
    { language: 'zh', count: 5, text: '🎉 发现 5 个忙碌的端口！' },
  ];
  for (const { language, count, text } of cases) {
    it(`counts ${count} in ${language}`, () => {
      page.currentLanguage = language;
      assert.equal(page.tn('ports_found', count), text);
    });
  }

  it('takes further placeholders and an explicit language', () => {
    assert.equal(
      page.tn('unlisted_notice', 1, { owners: 'root' }, 'en'),
      "1 more socket belongs to another user's process (root) — run Tidewatch as administrator to see and end it",
    );
  });

  it('falls back to the plain key for a language tag Intl does not know', () => {
    assert.equal(page.tn('ports_found', 1, {}, 'not a tag!'), '🎉 Found 1 busy ports!');
  });
});

describe('failure texts', () => {
  it('takes the reason of a failed load without the back end’s prefix, from any rejection', () => {
    const { scanFailureReason } = page;
    const cases = [
      ['Failed to scan ports: Permission denied (os error 13)', 'Permission denied (os error 13)'],
      ['the answer could not be read: boom', 'the answer could not be read: boom'],
      [new Error('window.tidewatch.invoke is not available'), 'window.tidewatch.invoke is not available'],
      [42, '42'],
      [null, 'null'],
    ];
    for (const [error, reason] of cases) assert.equal(scanFailureReason(error), reason, String(error));
  });

  it('adds what to do when lsof is missing, in the current language', () => {
    const { scanFailureMessage, t } = page;
    const missing = 'No such file or directory (os error 2)';
    assert.equal(
      scanFailureMessage('Permission denied (os error 13)'),
      'Failed to scan ports: Permission denied (os error 13)',
    );
    assert.equal(scanFailureMessage(missing), `Failed to scan ports: ${missing}\n\n${t('lsof_missing')}`);
    page.currentLanguage = 'zh';
    assert.equal(scanFailureMessage(missing), `扫描端口失败：${missing}\n\n${t('lsof_missing', undefined, 'zh')}`);
    // Only the system's word for a missing program counts, at the end.
    assert.doesNotMatch(scanFailureMessage('(os error 2) and more'), /lsof/);
  });
});
