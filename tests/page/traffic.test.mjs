// What each connection moves: the Sent and Received columns (units, "—" where
// the kernel counts nothing, sorting), and the rate per second since the
// previous load in the cells' tooltips and the details panel, both languages.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const MiB = 1024 * 1024;
const SERVER = port({
  port: 5432,
  pid: 801,
  process_name: 'postgres',
  state: 'ESTABLISHED',
  local_address: '127.0.0.1:5432',
  remote_address: '127.0.0.1:40312',
  bytes_sent: 1.5 * MiB,
  bytes_received: 48_213,
  cookie: '4102',
});
const LISTENER = port({
  port: 5432,
  pid: 800,
  process_name: 'postgres',
  local_address: '127.0.0.1:5432',
  remote_address: null,
  bytes_sent: 0,
  bytes_received: 0,
  cookie: '4101',
});
const DNS = port({
  port: 5353,
  pid: 300,
  protocol: 'UDP',
  process_name: 'avahi-daemon',
  state: '',
  local_address: '*:5353',
  remote_address: null,
  bytes_sent: null,
  bytes_received: null,
  cookie: null,
});

const browser = usePageBrowser();

const open = (records, options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    viewport: options.viewport ?? { width: 1280, height: 700 },
    storage: { autoRefresh: 'false', ...options.storage },
    responses: { get_port_info: { resolve: records }, get_process_details: { resolve: null } },
  });

/** Loads `records` as a refresh does, `afterMs` of the page's clock after the previous load. */
async function reload(page, records, afterMs) {
  await page.tick(afterMs);
  await page.respond('get_port_info', { resolve: records });
  await page.page.evaluate(() => loadPorts());
  await page.waitForIdle();
}

/** Each row as "port pid: sent | received", with the two tooltips. */
function trafficCells(page) {
  return page.page.$$eval(SELECTORS.rows, (rows) =>
    rows.map((row) => {
      const [sent, received] = row.querySelectorAll('td.traffic');
      return {
        row: `${row.cells[0].textContent} ${row.cells[3].textContent}`,
        cells: `${sent.textContent} | ${received.textContent}`,
        titles: [sent.title, received.title],
      };
    }),
  );
}

describe('Sent and Received columns', () => {
  it('show counts in units, the exact count in the tooltip, and "—" where the kernel counts nothing', async () => {
    const page = await open([SERVER, DNS, LISTENER]);
    assert.deepEqual(await trafficCells(page), [
      {
        row: '5353 300',
        cells: '— | —',
        titles: [
          'No byte count: the kernel keeps one for TCP sockets only',
          'No byte count: the kernel keeps one for TCP sockets only',
        ],
      },
      {
        row: '5432 801',
        cells: '1.5 MiB | 47 KiB',
        titles: [
          '1,572,864 bytes · the rate shows after the next refresh',
          '48,213 bytes · the rate shows after the next refresh',
        ],
      },
      {
        row: '5432 800',
        cells: '0 B | 0 B',
        titles: ['0 bytes · the rate shows after the next refresh', '0 bytes · the rate shows after the next refresh'],
      },
    ]);

    await page.chooseLanguage('zh');
    const headers = await page.page.$$eval('th.traffic-column', (cells) =>
      cells.map((cell) => cell.textContent.trim()),
    );
    assert.deepEqual(headers, ['发送', '接收']);
    const [udp, connection] = await trafficCells(page);
    assert.deepEqual(udp.titles, ['没有字节计数：内核只为 TCP 套接字计数', '没有字节计数：内核只为 TCP 套接字计数']);
    assert.deepEqual(connection, {
      row: '5432 801',
      cells: '1.5 MiB | 47 KiB',
      titles: ['1,572,864 字节 · 下次刷新后显示速率', '48,213 字节 · 下次刷新后显示速率'],
    });
  });

  it('sort by count either way, "—" first ascending and last descending, as an empty text sorts', async () => {
    const big = { ...SERVER, port: 443, pid: 900, bytes_sent: 5 * 1024 * MiB, bytes_received: 1, cookie: '9' };
    const page = await open([SERVER, DNS, LISTENER, big]);
    const pids = () => page.column(3);

    await page.sortBy('bytes_sent');
    assert.deepEqual(await pids(), ['300', '800', '801', '900']);
    assert.equal(await page.page.getAttribute('th[data-sort="bytes_sent"]', 'aria-sort'), 'ascending');
    await page.sortBy('bytes_sent');
    assert.deepEqual(await pids(), ['900', '801', '800', '300']);

    await page.sortBy('bytes_received');
    assert.deepEqual(await pids(), ['300', '800', '900', '801']);
    await page.sortBy('bytes_received');
    assert.deepEqual(await pids(), ['801', '900', '800', '300']);
    // The sort holds across a refresh that brings new counts.
    await reload(page, [{ ...SERVER, bytes_received: 0 }, DNS, LISTENER, big], 1000);
    assert.deepEqual(await pids(), ['900', '801', '800', '300']);
  });
});

describe('rate per second', () => {
  it('shows each connection’s rate since the previous load; a new connection or counts that went backwards start again', async () => {
    const page = await open([SERVER, LISTENER]);
    // 4 s later: the server sent 40 KiB more and received 2,000 bytes more.
    await reload(
      page,
      [
        { ...SERVER, bytes_sent: SERVER.bytes_sent + 40 * 1024, bytes_received: SERVER.bytes_received + 2000 },
        LISTENER,
      ],
      4000,
    );
    const [connection, listener] = await trafficCells(page);
    assert.deepEqual(connection.titles, [
      '1,613,824 bytes · 10 KiB/s since the last refresh',
      '50,213 bytes · 500 B/s since the last refresh',
    ]);
    assert.deepEqual(listener.titles, [
      '0 bytes · 0 B/s since the last refresh',
      '0 bytes · 0 B/s since the last refresh',
    ]);

    // A new connection on the same addresses (another cookie), and the
    // listener's counts read lower: neither has a rate, never a negative one.
    await reload(
      page,
      [
        { ...SERVER, cookie: '5000', bytes_sent: 100, bytes_received: 100 },
        { ...LISTENER, bytes_sent: 0, bytes_received: 0 },
      ],
      2000,
    );
    const after = await trafficCells(page);
    assert.deepEqual(after[0].titles, [
      '100 bytes · the rate shows after the next refresh',
      '100 bytes · the rate shows after the next refresh',
    ]);
    assert.deepEqual(after[1].titles, [
      '0 bytes · 0 B/s since the last refresh',
      '0 bytes · 0 B/s since the last refresh',
    ]);
  });

  it('a list that did not change at all still shows its rates fall to nothing', async () => {
    const page = await open([SERVER]);
    const moved = { ...SERVER, bytes_sent: SERVER.bytes_sent + 1024 };
    await reload(page, [moved], 1000);
    assert.match((await trafficCells(page))[0].titles[0], /1\.0 KiB\/s/);
    await reload(page, [moved], 1000);
    assert.match((await trafficCells(page))[0].titles[0], / 0 B\/s/);
  });

  it('the details panel shows counts and rates, in both languages, and follows its connection at each load', async () => {
    const page = await open([SERVER], { storage: { language: 'zh' } });
    await page.page.locator(SELECTORS.rows).first().locator('td').nth(2).click();
    const panel = () =>
      page.page.evaluate(() => ({
        sent: document.getElementById('detailsSent').textContent,
        received: document.getElementById('detailsReceived').textContent,
      }));
    assert.deepEqual(await panel(), {
      sent: '1.5 MiB (1,572,864 字节 · 下次刷新后显示速率)',
      received: '47 KiB (48,213 字节 · 下次刷新后显示速率)',
    });

    await reload(page, [{ ...SERVER, bytes_sent: SERVER.bytes_sent + 3 * MiB }], 2000);
    assert.deepEqual(await panel(), {
      sent: '4.5 MiB (4,718,592 字节 · 自上次刷新以来 1.5 MiB/s)',
      received: '47 KiB (48,213 字节 · 自上次刷新以来 0 B/s)',
    });

    await page.page.keyboard.press('Escape');
    await page.chooseLanguage('en');
    await page.page.locator(SELECTORS.rows).first().locator('td').nth(2).click();
    assert.deepEqual(await panel(), {
      sent: '4.5 MiB (4,718,592 bytes · 1.5 MiB/s since the last refresh)',
      received: '47 KiB (48,213 bytes · 0 B/s since the last refresh)',
    });
  });

  it('fold away where the window is too narrow for them, so the table does not scroll sideways', async () => {
    for (const [width, shown] of [
      [1000, false],
      [1280, true],
    ]) {
      const page = await open([SERVER], { viewport: { width, height: 700 } });
      const layout = await page.page.evaluate(() => {
        const container = document.querySelector('.table-container');
        return {
          scrolls: container.scrollWidth > container.clientWidth,
          widths: [...document.querySelectorAll('th.traffic-column')].map((cell) => cell.offsetWidth),
          sortable: [...document.querySelectorAll('th.traffic-column .sort-button')].map(
            (button) => getComputedStyle(button).visibility === 'visible',
          ),
        };
      });
      assert.equal(layout.scrolls, false, `${width} px`);
      assert.deepEqual(
        layout.widths.map((w) => w > 0),
        [shown, shown],
        `${width} px`,
      );
      assert.deepEqual(layout.sortable, [shown, shown], `${width} px: a folded header is out of the Tab order`);
    }
    // Folded, the counts stay one click away.
    const page = await open([SERVER], { viewport: { width: 1000, height: 700 } });
    await page.page.locator(SELECTORS.rows).first().locator('td').nth(2).click();
    assert.match(await page.text('#detailsSent'), /^1\.5 MiB/);
  });

  it('the details panel of a UDP socket says why it has no count', async () => {
    const page = await open([DNS]);
    await page.page.locator(SELECTORS.rows).first().locator('td').nth(2).click();
    assert.equal(await page.text('#detailsSent'), '— (No byte count: the kernel keeps one for TCP sockets only)');
  });
});
