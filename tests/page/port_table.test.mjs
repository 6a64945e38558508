// The port table: search, filters, sort, count and how rows are drawn.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const PORTS = [
  port({ port: 8080, protocol: 'TCP', pid: 501, process_name: 'node', command: 'node server.js', state: 'LISTEN' }),
  port({
    port: 443,
    protocol: 'TCP',
    pid: 1800,
    process_name: 'Safari',
    command: '/Applications/Safari.app',
    state: 'ESTABLISHED',
  }),
  port({
    port: 5353,
    protocol: 'UDP',
    pid: 210,
    process_name: 'mDNSResponder',
    command: '/usr/sbin/mDNSResponder',
    state: 'UNKNOWN',
  }),
  port({
    port: 22,
    protocol: 'TCP',
    pid: 77,
    process_name: 'sshd',
    command: '/usr/sbin/sshd -D --tcp',
    state: 'TIME_WAIT',
  }),
  port({
    port: 9000,
    protocol: 'TCP',
    pid: 42,
    process_name: 'php-fpm',
    command: 'php-fpm: master process (/etc/php80.conf)',
    state: 'LISTEN',
  }),
];

const browser = usePageBrowser();

const open = (ports = PORTS, options = {}) =>
  openMainPage(browser, { ...options, responses: { get_port_info: { resolve: ports }, ...(options.responses ?? {}) } });

describe('search', () => {
  // What the search matches is checked without a browser, in unit/records.test.mjs.
  it('keeps applying to the list a reload brings', async () => {
    const page = await open();
    await page.search('node');
    await page.respond('get_port_info', {
      resolve: [...PORTS, port({ port: 3000, pid: 9, process_name: 'node', command: 'vite' })],
    });
    await page.refresh();
    await page.waitForIdle();
    assert.deepEqual(await page.ports(), ['3000', '8080']);
  });
});

describe('port range search', () => {
  const SERVICES = [
    port({ port: 80, pid: 11, process_name: 'nginx', command: 'nginx' }),
    port({ port: 8080, pid: 12, process_name: 'node', command: 'node' }),
    port({ port: 8500, pid: 13, process_name: 'consul', command: 'consul' }),
    port({ port: 9000, pid: 14, process_name: 'minio', command: 'minio' }),
    port({ port: 9090, pid: 15, process_name: 'prometheus', command: 'prometheus' }),
  ];
  const COUNTS = { en: '🎉 Found 3 busy ports!', zh: '🎉 发现 3 个忙碌的端口！' };
  for (const [language, count] of Object.entries(COUNTS)) {
    it(`"8000-9000" typed after "80" lists the ports between, not only those "80" let through (${language})`, async () => {
      const page = await open(SERVICES, { storage: { language, autoRefresh: 'false' } });
      const shows = (ports) =>
        page.waitFor(
          (wanted) =>
            JSON.stringify(
              Array.from(document.querySelectorAll('#portTableBody tr'), (row) => row.cells[0].textContent),
            ) === wanted,
          JSON.stringify(ports),
          `the ports ${ports}`,
        );
      const search = page.page.locator(SELECTORS.search);
      await search.pressSequentially('80');
      await shows(['80', '8080']);
      await search.pressSequentially('00-9000');
      await shows(['8080', '8500', '9000']);
      assert.equal(await page.text(SELECTORS.count), count);
    });
  }
});

describe('Address column', () => {
  // A listener on IPv4 and IPv6, a loopback connection (its port is the far
  // end's) and an IPv6 connection whose addresses cannot fit the column.
  const LONG_LOCAL = '[2001:db8:85a3:8d3:1319:8a2e:370:7348]:51544';
  const LONG_REMOTE = '[2606:4700:4700:0:0:0:0:1111]:443';
  const RECORDS = [
    port({ port: 5432, pid: 900, process_name: 'postgres', local_address: '127.0.0.1:5432', remote_address: null }),
    port({ port: 5432, pid: 900, process_name: 'postgres', local_address: '[::1]:5432', remote_address: null }),
    port({
      port: 5432,
      pid: 1200,
      process_name: 'psql',
      state: 'ESTABLISHED',
      local_address: '127.0.0.1:47801',
      remote_address: '127.0.0.1:5432',
    }),
    port({
      port: 443,
      pid: 1300,
      process_name: 'curl',
      state: 'ESTABLISHED',
      local_address: LONG_LOCAL,
      remote_address: LONG_REMOTE,
    }),
  ];

  /** Each row's pid with its address cell: the text, its tooltip, and the lines it is drawn on. */
  const addressCells = (page) =>
    page.page.$$eval(`${SELECTORS.rows}`, (rows) =>
      rows.map((row) => {
        const cell = row.cells[5];
        const lines = [...cell.children].filter((line) => line.getClientRects().length > 0);
        return {
          pid: row.cells[3].textContent,
          text: cell.textContent,
          tooltip: cell.title,
          lines: lines.map((line) => line.textContent.trim()),
          cut: lines.some((line) => line.scrollWidth > line.clientWidth),
          rowHeight: row.getBoundingClientRect().height,
        };
      }),
    );

  it('shows a listener’s local address, and a connection’s far end beneath it, at the row height', async () => {
    const page = await open(RECORDS);
    await page.sortBy('pid');
    const cells = await addressCells(page);
    const heights = new Set(cells.map((cell) => cell.rowHeight));
    assert.equal(heights.size, 1, `rows of different heights: ${[...heights]}`);
    assert.deepEqual(
      cells.map(({ pid, text, tooltip, lines }) => ({ pid, text, tooltip, lines })),
      [
        { pid: '900', text: '127.0.0.1:5432', tooltip: '127.0.0.1:5432', lines: ['127.0.0.1:5432'] },
        { pid: '900', text: '[::1]:5432', tooltip: '[::1]:5432', lines: ['[::1]:5432'] },
        {
          pid: '1200',
          text: '127.0.0.1:47801 → 127.0.0.1:5432',
          tooltip: '127.0.0.1:47801 → 127.0.0.1:5432',
          lines: ['127.0.0.1:47801', '→ 127.0.0.1:5432'],
        },
        {
          pid: '1300',
          text: `${LONG_LOCAL} → ${LONG_REMOTE}`,
          tooltip: `${LONG_LOCAL} → ${LONG_REMOTE}`,
          lines: [LONG_LOCAL, `→ ${LONG_REMOTE}`],
        },
      ],
    );
    // Loopback fits whole; only the long IPv6 addresses are cut, with the tooltip holding them.
    assert.deepEqual(
      cells.map((cell) => cell.cut),
      [false, false, false, true],
    );
  });
});

describe('filters', () => {
  it('protocol filter keeps only that protocol', async () => {
    const page = await open();
    await page.filterProtocol('UDP');
    assert.deepEqual(await page.ports(), ['5353']);
    await page.filterProtocol('TCP');
    assert.deepEqual(await page.ports(), ['22', '443', '8080', '9000']);
  });

  it('state filter keeps only that state', async () => {
    const page = await open();
    for (const [state, expected] of [
      ['LISTEN', ['8080', '9000']],
      ['ESTABLISHED', ['443']],
      ['TIME_WAIT', ['22']],
      ['', ['22', '443', '5353', '8080', '9000']],
    ]) {
      await page.filterState(state);
      assert.deepEqual(await page.ports(), expected, state);
    }
  });

  it('search and both filters combine', async () => {
    const page = await open();
    await page.filterProtocol('TCP');
    await page.filterState('LISTEN');
    await page.search('php');
    assert.deepEqual(await page.ports(), ['9000']);
  });

  it('no match shows the empty state and a count of 0', async () => {
    const page = await open();
    assert.equal(await page.isHidden(SELECTORS.emptyState), true);
    await page.search('nothing-like-this');
    assert.equal((await page.rowTexts()).length, 0);
    assert.equal(await page.isHidden(SELECTORS.emptyState), false);
    assert.equal(await page.text(SELECTORS.count), '🎉 Found 0 busy ports!');
  });
});

describe('sorting', () => {
  it('starts at port ascending, numerically', async () => {
    const page = await open();
    assert.deepEqual(await page.ports(), ['22', '443', '5353', '8080', '9000']);
  });

  it('clicking the sort column flips the direction; another column starts ascending', async () => {
    const page = await open();
    await page.sortBy('port');
    assert.deepEqual(await page.ports(), ['9000', '8080', '5353', '443', '22']);
    await page.sortBy('process_name');
    assert.deepEqual(await page.column(2), ['mDNSResponder', 'node', 'php-fpm', 'Safari', 'sshd']);
    await page.sortBy('process_name');
    assert.deepEqual(await page.column(2), ['sshd', 'Safari', 'php-fpm', 'node', 'mDNSResponder']);
  });

  it('protocol and state sort as text', async () => {
    const page = await open();
    await page.sortBy('state');
    assert.deepEqual(await page.column(4), ['ESTABLISHED', 'LISTEN', 'LISTEN', 'TIME_WAIT', 'UNKNOWN']);
    await page.sortBy('protocol');
    assert.deepEqual((await page.column(1)).at(-1), 'UDP');
  });

  it('the Command column does not sort', async () => {
    const page = await open();
    await page.page.click('th.command-column');
    assert.deepEqual(await page.ports(), ['22', '443', '5353', '8080', '9000']);
  });

  it('the sort survives a reload and a filter change', async () => {
    const page = await open();
    await page.sortBy('port');
    await page.refresh();
    await page.waitForIdle();
    await page.filterProtocol('TCP');
    assert.deepEqual(await page.ports(), ['9000', '8080', '443', '22']);
  });
});

describe('count label', () => {
  it('counts the rows shown, not the rows loaded', async () => {
    const page = await open();
    assert.equal(await page.text(SELECTORS.count), '🎉 Found 5 busy ports!');
    await page.filterState('LISTEN');
    assert.equal(await page.text(SELECTORS.count), '🎉 Found 2 busy ports!');
  });

  it('says "port" for one record, in English; Chinese has one form', async () => {
    const page = await open();
    await page.search('sshd');
    assert.equal(await page.text(SELECTORS.count), '🎉 Found 1 busy port!');
    await page.chooseLanguage('zh');
    assert.equal(await page.text(SELECTORS.count), '🎉 发现 1 个忙碌的端口！');
  });

  it('an empty scan shows the empty state and 0', async () => {
    const page = await open([]);
    assert.equal(await page.isHidden(SELECTORS.emptyState), false);
    assert.equal(await page.text(SELECTORS.count), '🎉 Found 0 busy ports!');
  });
});

describe('rows', () => {
  it('draws each field in its cell, with badge class and tooltip', async () => {
    const page = await open([PORTS[3]]);
    const row = await page.page.$eval(SELECTORS.rows, (tr) => ({
      cells: Array.from(tr.cells, (cell) => cell.textContent),
      bold: tr.cells[0].querySelector('strong')?.textContent,
      processClass: tr.cells[2].className,
      badge: tr.cells[4].querySelector('span').className,
      commandClass: tr.cells[8].querySelector('span').className,
      tooltip: tr.cells[8].querySelector('span').title,
      actionsClass: tr.cells[9].className,
      buttonClass: tr.cells[9].querySelector('button').className,
    }));
    assert.deepEqual(row, {
      cells: ['22', 'TCP', 'sshd', '77', 'TIME_WAIT', '', '—', '—', '/usr/sbin/sshd -D --tcp', '🗑️ Kill'],
      bold: '22',
      processClass: 'process-name',
      badge: 'state-badge state-time-wait',
      commandClass: 'command-text',
      tooltip: '/usr/sbin/sshd -D --tcp',
      actionsClass: 'actions-column',
      buttonClass: 'btn btn-danger btn-small',
    });
  });

  it('badge classes follow the state name', async () => {
    const states = ['LISTEN', 'ESTABLISHED', 'TIME_WAIT', 'CLOSE_WAIT', 'FIN_WAIT_2', 'UNKNOWN'];
    const page = await open(states.map((state, index) => port({ port: index + 1, state })));
    const classes = await page.page.$$eval('.state-badge', (badges) => badges.map((badge) => badge.className));
    assert.deepEqual(
      classes,
      [
        'state-listen',
        'state-established',
        'state-time-wait',
        'state-close-wait',
        'state-fin-wait_2',
        'state-unknown',
      ].map((name) => `state-badge ${name}`),
    );
  });

  it('markup in names and commands shows literally', async () => {
    const name = '<img src=x onerror="window.__pwned=1">&amp;\'"';
    const command = '<script>window.__pwned=2</script> --flag="a&b"';
    const page = await open([port({ process_name: name, command })]);
    const cells = (await page.rowTexts())[0];
    assert.equal(cells[2], name);
    assert.equal(cells[8], command);
    assert.equal(await page.page.$eval('.command-text', (span) => span.title), command);
    assert.equal(await page.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.page.locator('#portTableBody img, #portTableBody script').count(), 0);
  });

  it('a reply that is not a list is a failed load, not a broken page', async () => {
    // The clock stands still: a timer's load failing first would hold Refresh behind its dialog.
    const page = await open(PORTS, { clock: 'paused' });
    await page.respond('get_port_info', { resolve: { not: 'a list' } });
    await page.refresh();
    await page.waitForMessages(1);
    assert.equal((await page.status()).dot, 'status-dot status-error');
    assert.equal((await page.rowTexts()).length, 5);
    await page.dismissMessages();
    await page.waitForIdle();
    assert.deepEqual(page.ownPageErrors(), []);
  });
});
