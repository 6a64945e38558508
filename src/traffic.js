// What each connection moves: a record's byte counts in human units, and the
// rate per second since the previous load, kept per connection by its socket
// cookie (measured in traffic_rates.js). The formatting reads nothing but its
// arguments, so it also runs outside the page; the Sent and Received cells
// and the details panel's figures are filled here too.
/* global addTexts, currentLanguage, noTally, pageState, rateIn, rateKey, rateTally, sameShown, setText, t, tn,
   updateRates */
(() => {
  'use strict';

  addTexts({
    en: {
      sent: 'Sent',
      received: 'Received',
      traffic_bytes: '{count} bytes',
      traffic_bytes_one: '{count} byte',
      traffic_rate: '{rate} since the last refresh',
      traffic_rate_pending: 'the rate shows after the next refresh',
      traffic_none: 'No byte count: the kernel keeps one for TCP sockets only',
    },
    zh: {
      sent: '发送',
      received: '接收',
      traffic_bytes: '{count} 字节',
      traffic_bytes_one: '{count} 字节',
      traffic_rate: '自上次刷新以来 {rate}',
      traffic_rate_pending: '下次刷新后显示速率',
      traffic_none: '没有字节计数：内核只为 TCP 套接字计数',
    },
  });

  // ---- units (pure) --------------------------------------------------------

  // Binary units with their IEC names, the same in both languages: a kibibyte
  // is what the kernel's page and buffer sizes count in, and the "i" leaves
  // no doubt which thousand is meant.
  const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
  const NO_COUNT = '—';
  const GROUPED = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

  /** True for a count the back end gives: a number, not negative. */
  function isCount(value) {
    return typeof value === 'number' && Number.isFinite(value) && value >= 0;
  }

  /**
   * `bytes` in the largest unit that keeps the figure at or above 1, with one
   * decimal below 10 and none above: "0 B", "512 B", "1.5 KiB", "15 KiB",
   * "1023 KiB", "1.0 MiB". At most four digits, so the cell's width is fixed.
   */
  function formatBytes(bytes) {
    if (!isCount(bytes)) return NO_COUNT;
    return scaled(bytes, (value) => String(Math.round(value)));
  }

  /** A rate in bytes per second, as `formatBytes` writes bytes, with "/s"; a fraction of a byte keeps one decimal. */
  function formatRate(bytesPerSecond) {
    if (!isCount(bytesPerSecond)) return NO_COUNT;
    const plain = (value) =>
      value > 0 && value < 9.95 && !Number.isInteger(value) ? value.toFixed(1) : String(Math.round(value));
    return `${scaled(bytesPerSecond, plain)}/s`;
  }

  function scaled(amount, plainBytes) {
    let unit = 0;
    let value = amount;
    while (value >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit += 1;
    }
    if (unit === 0) {
      const text = plainBytes(value);
      // 1023.6 bytes round to 1024, which is 1.0 KiB.
      return text === '1024' ? '1.0 KiB' : `${text} B`;
    }
    let text = value < 9.95 ? value.toFixed(1) : String(Math.round(value));
    if (text === '1024' && unit < UNITS.length - 1) {
      text = '1.0';
      unit += 1;
    }
    return `${text} ${UNITS[unit]}`;
  }

  /** "1,572,864": every digit of a count, grouped by thousands in both languages. */
  function groupDigits(count) {
    return GROUPED.format(count);
  }

  // ---- the page's figures --------------------------------------------------

  // What the last load measured (null before the first: traffic_rates.js,
  // which makes it, loads after this file), and the list it measured.
  let tally = null;
  let tallied = null;

  /**
   * Takes a load's records in and measures their rates against the previous
   * load; `changes`, when the list is the previous one's with changes,
   * spares looking at the records that did not change. True when a rate
   * shown may have changed, so an unchanged list still needs its rows redrawn.
   */
  function noteTraffic(records, changes = null) {
    const time = performance.now();
    if (changes !== null && changes.base === tallied && tally !== null) {
      const moved = updateRates(tally, changes, time);
      tallied = records;
      return moved;
    }
    const previous = tally ?? noTally();
    tally = rateTally(previous, records, time);
    tallied = records;
    if (previous.samples.size !== tally.samples.size) return true;
    for (const cookie of tally.samples.keys()) {
      if (!sameShown(rateIn(previous, cookie), rateIn(tally, cookie))) return true;
    }
    return false;
  }

  /** The record's rates since the previous load, {sent, received} in bytes per second, or null. */
  function rateOf(record) {
    return tally !== null && typeof record.cookie === 'string' ? rateIn(tally, record.cookie) : null;
  }

  /** What the Sent and Received cells of `record` show, their tooltips included, in the current language. */
  function trafficKey(record) {
    const rate = rateOf(record);
    return [currentLanguage, record.bytes_sent, record.bytes_received, rate ? rateKey(rate) : '']
      .map(String)
      .join('\u0000');
  }

  // The key of what each Sent cell was last filled with.
  const filledWith = new WeakMap();

  /** "1,572,864 bytes · 12.0 KiB/s since the last refresh", in the current language. */
  function describeCount(bytes, rate) {
    if (!isCount(bytes)) return t('traffic_none');
    const count = tn('traffic_bytes', bytes, { count: groupDigits(bytes) });
    const ratePart = isCount(rate) ? t('traffic_rate', { rate: formatRate(rate) }) : t('traffic_rate_pending');
    return `${count} · ${ratePart}`;
  }

  /** Fills a row's Sent and Received cells: the counts in units, the exact counts and the rates as tooltips. */
  function fillTrafficCells(sentCell, receivedCell, record) {
    const rate = rateOf(record);
    fillCount(sentCell, record.bytes_sent, rate?.sent);
    fillCount(receivedCell, record.bytes_received, rate?.received);
    filledWith.set(sentCell, trafficKey(record));
  }

  /** Refills a drawn row's Sent and Received cells when what they show of `record` has changed. */
  function updateTrafficCells(sentCell, receivedCell, record) {
    if (filledWith.get(sentCell) !== trafficKey(record)) fillTrafficCells(sentCell, receivedCell, record);
  }

  function fillCount(cell, bytes, rate) {
    setText(cell, formatBytes(bytes));
    // A record without the field at all (another user's socket) has nothing to explain.
    const title = bytes === undefined ? '' : describeCount(bytes, rate);
    if (cell.title !== title) cell.title = title;
  }

  // Looked up when first needed: this script also runs outside the page.
  let details = null;

  function detailsElements() {
    details ??= Object.fromEntries(
      ['detailsSentRow', 'detailsSent', 'detailsReceivedRow', 'detailsReceived'].map((id) => [
        id,
        document.getElementById(id),
      ]),
    );
    return details;
  }

  /** The details panel's Sent and Received lines for `record`; hidden for a record without counts. */
  function showDetailsTraffic(record) {
    const elements = detailsElements();
    const counted = 'bytes_sent' in record || 'bytes_received' in record;
    elements.detailsSentRow.classList.toggle('hidden', !counted);
    elements.detailsReceivedRow.classList.toggle('hidden', !counted);
    if (!counted) return;
    const rate = rateOf(record);
    setText(elements.detailsSent, detailsLine(record.bytes_sent, rate?.sent));
    setText(elements.detailsReceived, detailsLine(record.bytes_received, rate?.received));
  }

  function detailsLine(bytes, rate) {
    if (!isCount(bytes)) return `${NO_COUNT} (${t('traffic_none')})`;
    return `${formatBytes(bytes)} (${describeCount(bytes, rate)})`;
  }

  /** After a load: the open details panel follows its connection's new counts and rate. */
  function refreshDetailsTraffic(records) {
    const shown = pageState.detailsRecord;
    if (!shown || typeof shown.cookie !== 'string') return;
    const current = records.find((record) => record.cookie === shown.cookie && record.pid === shown.pid);
    if (current) showDetailsTraffic(current);
  }

  Object.assign(window, {
    formatBytes,
    formatRate,
    groupDigits,
    isCount,
    noteTraffic,
    rateOf,
    fillTrafficCells,
    updateTrafficCells,
    showDetailsTraffic,
    refreshDetailsTraffic,
  });
})();
