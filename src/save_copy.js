// Keeping and sharing what the page shows: "Save list…" writes the rows as
// the table lists them (search, filters and sort; every row, not only those
// drawn) to a file the user picks in the window's save dialog, and the
// details panel copies its command line or its row as text. These are the
// only two ways the page reaches a file or the clipboard, both through the
// back end's save_list and copy_text.
/* global addTexts, callBridge, countedPorts, errorText, hideNotice, showNotice, t */
(() => {
  'use strict';

  addTexts({
    en: {
      save_list: 'Save list…',
      save_format: 'File format',
      save_done: 'List saved to {path}',
      save_failed: 'Could not save the list: {reason}',
      copy: 'Copy',
      copy_command: 'Copy the command line',
      copy_row: 'Copy row',
      copy_done_command: 'Command line copied',
      copy_done_row: 'Row copied',
      copy_failed: 'Could not copy: {reason}',
      copy_not_confirmed: 'the clipboard did not confirm it',
      copy_field: '{label}: {value}',
    },
    zh: {
      save_list: '保存列表…',
      save_format: '文件格式',
      save_done: '列表已保存到 {path}',
      save_failed: '无法保存列表：{reason}',
      copy: '复制',
      copy_command: '复制命令行',
      copy_row: '复制此行',
      copy_done_command: '已复制命令行',
      copy_done_row: '已复制此行',
      copy_failed: '无法复制：{reason}',
      copy_not_confirmed: '剪贴板没有确认',
      copy_field: '{label}：{value}',
    },
  });

  const saveButton = document.getElementById('saveListBtn');
  const formatSelect = document.getElementById('saveFormat');
  const detailsPanel = document.getElementById('detailsPanel');
  const detailsFields = detailsPanel.querySelector('.details-fields');
  const detailsCommand = document.getElementById('detailsCommand');
  const copyCommandButton = document.getElementById('detailsCopyCommandBtn');
  const copyRowButton = document.getElementById('detailsCopyRowBtn');
  const copyNote = document.getElementById('detailsCopyNote');

  // ---- saving the list -----------------------------------------------------

  /**
   * The CSV's column titles in the page's language, by the record field each
   * column holds; the back end writes the columns in its own fixed order.
   */
  function csvHeaders() {
    return {
      port: t('port'),
      protocol: t('protocol'),
      pid: 'PID',
      process_name: t('process'),
      command: t('command'),
      state: t('state'),
      local_address: t('details_local'),
      remote_address: t('details_remote'),
      bytes_sent: t('sent'),
      bytes_received: t('received'),
    };
  }

  /**
   * A record as the list saves it: every column the table shows, a count the
   * scan did not read as null, and the command without the blanks some
   * processes pad their titles with ("nginx: worker process   ").
   */
  function savedRecord(record) {
    const saved = { ...record, bytes_sent: record.bytes_sent ?? null, bytes_received: record.bytes_received ?? null };
    if (typeof record.command === 'string') saved.command = record.command.trimEnd();
    return saved;
  }

  /**
   * Saves the rows the table lists, in the format chosen beside the button.
   * Says where the file went, or why it could not be written; a cancelled
   * dialog says nothing.
   */
  async function saveList() {
    const format = formatSelect.value === 'json' ? 'json' : 'csv';
    // The scan's records only: not other users' sockets that only a search listed.
    const args = { format, records: countedPorts().map(savedRecord) };
    if (format === 'csv') args.headers = csvHeaders();
    saveButton.disabled = true;
    try {
      const path = await callBridge('save_list', args);
      if (typeof path === 'string' && path !== '') showNotice(t('save_done', { path }), 'info');
      else if (path !== null) console.error('save_list answered neither a path nor null:', path);
    } catch (error) {
      showNotice(t('save_failed', { reason: errorText(error) }), 'error');
    } finally {
      saveButton.disabled = false;
    }
  }

  // ---- copying from the details panel --------------------------------------

  /** The details panel's row as lines of "label: value", in the page's language, command line last. */
  function rowText() {
    const lines = [];
    for (const field of detailsFields.children) {
      const label = field.querySelector('dt');
      const value = field.querySelector('dd');
      if (field.classList.contains('hidden') || !label || !value) continue;
      lines.push(t('copy_field', { label: label.textContent.trim(), value: value.textContent.trim() }));
    }
    lines.push(t('copy_field', { label: t('details_command'), value: detailsCommand.textContent }));
    return lines.join('\n');
  }

  /** Puts `text` on the clipboard and says so under the panel's buttons. */
  async function copyText(text, doneKey) {
    copyNote.textContent = '';
    let copied = false;
    try {
      copied = (await callBridge('copy_text', { text })) === true;
      copyNote.textContent = copied ? t(doneKey) : t('copy_failed', { reason: t('copy_not_confirmed') });
    } catch (error) {
      copyNote.textContent = t('copy_failed', { reason: errorText(error) });
    }
    copyNote.classList.toggle('copy-note-error', !copied);
  }

  // A confirmation belongs to the row it was given for: closing the panel
  // clears it, so the next row opens without it.
  new MutationObserver(() => {
    if (detailsPanel.classList.contains('hidden')) copyNote.textContent = '';
  }).observe(detailsPanel, { attributes: true, attributeFilter: ['class'] });

  saveButton.addEventListener('click', () => {
    hideNotice();
    saveList();
  });
  copyCommandButton.addEventListener('click', () => copyText(detailsCommand.textContent, 'copy_done_command'));
  copyRowButton.addEventListener('click', () => copyText(rowText(), 'copy_done_row'));

  Object.assign(window, { saveList, csvHeaders, rowText });
})();
