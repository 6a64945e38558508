// The port table at scale: only the rows near the view are drawn, and a
// refresh leaves alone what it does not change.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage } from './support/main_page.mjs';
import { FakeBackEnd } from './support/fake_back_end.mjs';

const COUNT = 3000;
// Distinct ports (listed here in a shuffled order) and pids, so every sort has one right answer.
const RECORDS = Array.from({ length: COUNT }, (_, index) => {
  const number = (index * 1237) % COUNT;
  return port({
    port: 1000 + number,
    pid: 50000 + ((number * 7) % COUNT),
    process_name: number % 2 ? 'postgres' : 'nginx',
    command: `/usr/bin/server --slot ${number}`,
  });
});
const BY_PORT = [...RECORDS].sort((a, b) => a.port - b.port);

const browser = usePageBrowser();

const open = (records = RECORDS, options = {}) =>
  openMainPage(browser, {
    ...options,
    storage: { autoRefresh: 'false', ...(options.storage ?? {}) },
    responses: { get_port_info: { resolve: records } },
  });

/** Scrolls the table to `top` px and waits for the drawn rows to follow. */
async function scrollTo(page, top) {
  await page.page.evaluate((y) => {
    document.querySelector('.table-container').scrollTop = y;
  }, top);
  await page.waitFor(
    () => {
      const container = document.querySelector('.table-container');
      const box = container.getBoundingClientRect();
      const head = document.querySelector('.port-table th').getBoundingClientRect();
      const row = document.elementFromPoint(box.left + 20, head.bottom + 2)?.closest('#portTableBody tr');
      return Boolean(row);
    },
    undefined,
    'a drawn row under the header',
  );
}

/** The ports of the rows the user can see, top to bottom, and the container's scroll position. */
function visibleRows(page) {
  return page.page.evaluate(() => {
    const container = document.querySelector('.table-container');
    const box = container.getBoundingClientRect();
    const headBottom = document.querySelector('.port-table th').getBoundingClientRect().bottom;
    const ports = [];
    for (const row of document.querySelectorAll('#portTableBody tr')) {
      const rect = row.getBoundingClientRect();
      if (rect.bottom > headBottom && rect.top < box.top + container.clientHeight) ports.push(row.cells[0].textContent);
    }
    const rowHeight = document.querySelector('#portTableBody tr').getBoundingClientRect().height;
    return {
      ports,
      scrollTop: container.scrollTop,
      rowHeight,
      maxScroll: container.scrollHeight - container.clientHeight,
    };
  });
}

const portsOf = (records) => records.map((record) => String(record.port));

describe('windowed table', () => {
  it('reaches the first and the last record by scrolling, in sorted order', async () => {
    const page = await open();
    const top = await visibleRows(page);
    assert.ok(top.ports.length > 3, `only ${top.ports.length} rows visible`);
    assert.deepEqual(top.ports, portsOf(BY_PORT.slice(0, top.ports.length)));
    assert.ok((await page.rowTexts()).length < COUNT / 10, 'far fewer rows drawn than records');

    await scrollTo(page, 1e9);
    const bottom = await visibleRows(page);
    assert.deepEqual(bottom.ports, portsOf(BY_PORT.slice(COUNT - bottom.ports.length)));

    await page.sortBy('port');
    await scrollTo(page, 1e9);
    const descending = await visibleRows(page);
    assert.equal(descending.ports.at(-1), String(BY_PORT[0].port), 'the smallest port is last once descending');
  });

  it('shows, after a scroll to the middle, the records that belong at that height', async () => {
    const page = await open();
    for (const fraction of [0.5, 0.37]) {
      const { maxScroll } = await visibleRows(page);
      await scrollTo(page, Math.round(maxScroll * fraction));
      const { ports, scrollTop, rowHeight } = await visibleRows(page);
      // The body starts right under the sticky header, so the row at its
      // bottom edge is the one `scrollTop` px into the list.
      const first = Math.floor(scrollTop / rowHeight);
      assert.deepEqual(ports, portsOf(BY_PORT.slice(first, first + ports.length)), `at ${scrollTop}px`);
    }
  });

  it('counts every filtered record, not the rows drawn', async () => {
    const page = await open();
    assert.equal(await page.text('#portCount'), `🎉 Found ${COUNT} busy ports!`);
    await page.search('postgres');
    const postgres = RECORDS.filter((record) => record.process_name === 'postgres');
    assert.equal(await page.text('#portCount'), `🎉 Found ${postgres.length} busy ports!`);
    assert.ok((await page.rowTexts()).length < postgres.length);
  });

  it('draws the rows of a shorter list where the scroll ends up, not an empty view', async () => {
    const page = await open();
    await scrollTo(page, 1e9);
    await page.search('/usr/bin/server --slot 1');
    const matching = BY_PORT.filter((record) => record.command.includes('--slot 1'));
    const { ports } = await visibleRows(page);
    assert.ok(ports.length > 0);
    assert.deepEqual(ports, portsOf(matching.slice(matching.length - ports.length)));
  });

  it('terminates, from a row drawn after scrolling, that row’s own pid', async () => {
    const page = await open(RECORDS, {});
    await page.respond('kill_process_by_pid', { resolve: true });
    const { maxScroll } = await visibleRows(page);
    await scrollTo(page, Math.round(maxScroll * 0.8));
    const target = await page.page.evaluate(() => {
      const head = document.querySelector('.port-table th').getBoundingClientRect();
      const row = document.elementFromPoint(head.left + 20, head.bottom + 60).closest('tr');
      row.querySelector('button').click();
      return { port: row.cells[0].textContent, pid: row.cells[3].textContent };
    });
    const record = RECORDS.find((candidate) => String(candidate.port) === target.port);
    assert.equal(target.pid, String(record.pid));
    assert.equal(await page.text('#modalPid'), String(record.pid));
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    assert.deepEqual(
      (await page.calls('kill_process_by_pid')).map((call) => call.args),
      [{ pid: record.pid }],
    );
  });

  it('moves no more rows in a sort than the records both orders draw', async () => {
    // By port, the records numbered 0, 1, 2, … come first; by pid, four from
    // the end of the port order stand between each of them and the next. So
    // a few records are drawn in both orders, spread among others.
    const count = 400;
    const byPid = [];
    for (let low = 0, high = count - 1; byPid.length < count;) {
      byPid.push(low++);
      for (let far = 0; far < 4 && byPid.length < count; far++) byPid.push(high--);
    }
    const records = byPid.map((number, place) =>
      port({ port: 2000 + number, pid: 3000 + place, process_name: 'nginx', command: `worker ${number}` }),
    );
    const page = await open(records);
    await page.settleLayout();
    const before = await page.page.evaluate(() => {
      const rows = [...document.querySelectorAll('#portTableBody tr')];
      window.__taken = new Set();
      new MutationObserver((mutations) => {
        for (const mutation of mutations) for (const node of mutation.removedNodes) window.__taken.add(node);
      }).observe(document.getElementById('portTableBody'), { childList: true });
      return rows.map((row) => row.cells[0].textContent);
    });
    await page.sortBy('pid');
    await page.waitForIdle();
    await page.settleLayout();
    const after = await page.page.evaluate(() => {
      const rows = [...document.querySelectorAll('#portTableBody tr')];
      return {
        ports: rows.map((row) => row.cells[0].textContent),
        moved: rows.filter((row) => window.__taken.has(row)).length,
      };
    });
    const pidOrder = [...records].sort((a, b) => a.pid - b.pid).map((record) => String(record.port));
    assert.deepEqual(after.ports, pidOrder.slice(0, after.ports.length));
    const both = after.ports.filter((text) => before.includes(text)).length;
    assert.ok(both >= 3, `only ${both} records drawn in both orders`);
    assert.ok(after.moved <= both, `${after.moved} rows moved for ${both} records drawn in both orders`);
  });
});

describe('refresh', () => {
  /** Starts recording every change under the table; returns a reader of what was recorded. */
  async function watchTable(page) {
    await page.page.evaluate(() => {
      window.__changes = [];
      new MutationObserver((records) => {
        for (const record of records) window.__changes.push(record.type);
      }).observe(document.querySelector('.port-table'), {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
    return () => page.page.evaluate(() => window.__changes.length);
  }

  it('with the same records touches no row, in the middle of the list too', async () => {
    const page = await open();
    const { maxScroll } = await visibleRows(page);
    await scrollTo(page, Math.round(maxScroll / 2));
    const changes = await watchTable(page);
    await page.respond('get_port_info', { resolve: RECORDS });
    await page.refresh();
    await page.waitForIdle();
    assert.equal(await changes(), 0);
  });

  it('with one record changed in view changes that row only', async () => {
    const page = await open();
    await page.settleLayout();
    const rowsBefore = await page.page.evaluate(() => {
      window.__rows = [...document.querySelectorAll('#portTableBody tr')];
      return window.__rows.length;
    });
    const changed = RECORDS.map((record) =>
      record.port === BY_PORT[2].port ? { ...record, state: 'ESTABLISHED' } : record,
    );
    await page.respond('get_port_info', { resolve: changed });
    await page.refresh();
    await page.waitForIdle();
    await page.settleLayout();
    // The changed row may be the same element refilled; every other row is untouched.
    const kept = await page.page.evaluate(() => {
      const now = [...document.querySelectorAll('#portTableBody tr')];
      return {
        count: now.length,
        others: now.every((row, index) => index === 2 || row === window.__rows[index]),
        third: now[2].cells[4].textContent,
      };
    });
    assert.deepEqual(kept, { count: rowsBefore, others: true, third: 'ESTABLISHED' });
  });

  it('keeps the scroll position, the focused button, the search text and an open confirmation', async () => {
    const page = await open();
    await page.search('nginx');
    const { maxScroll } = await visibleRows(page);
    await scrollTo(page, Math.round(maxScroll / 3));
    const before = await page.page.evaluate(() => {
      const head = document.querySelector('.port-table th').getBoundingClientRect();
      const button = document
        .elementFromPoint(head.right - 50, head.bottom + 70)
        .closest('tr')
        .querySelector('button');
      button.focus();
      return {
        scrollTop: document.querySelector('.table-container').scrollTop,
        pid: button.closest('tr').cells[3].textContent,
      };
    });
    const seen = () =>
      page.page.evaluate(() => ({
        scrollTop: document.querySelector('.table-container').scrollTop,
        focused: document.activeElement?.closest('tr')?.cells[3].textContent,
        search: document.getElementById('searchInput').value,
        confirmOpen: !document.getElementById('confirmModal').classList.contains('hidden'),
        confirmPid: document.getElementById('modalPid').textContent,
      }));
    // Every record a new object, and a new record elsewhere in the list, as a busy machine gives.
    const next = RECORDS.map((record) => ({ ...record }));
    next.push(port({ port: 65000, pid: 1, process_name: 'nginx', command: 'late' }));
    await page.respond('get_port_info', { resolve: next });
    // As the timer does it: a click on Refresh would take the focus itself.
    await page.page.evaluate(() => loadPorts());
    await page.waitForIdle();
    assert.deepEqual(await seen(), {
      scrollTop: before.scrollTop,
      focused: before.pid,
      search: 'nginx',
      confirmOpen: false,
      confirmPid: '',
    });

    // The confirmation covers the Refresh button; the timer's load is what runs then.
    await page.page.evaluate(() => document.activeElement.click());
    await page.respond('get_port_info', { resolve: RECORDS });
    await page.page.evaluate(() => loadPorts());
    await page.waitForIdle();
    const withDialog = await seen();
    assert.deepEqual(
      { scrollTop: withDialog.scrollTop, confirmOpen: withDialog.confirmOpen, confirmPid: withDialog.confirmPid },
      { scrollTop: before.scrollTop, confirmOpen: true, confirmPid: before.pid },
    );
  });

  const SIZES = [
    { width: 800, height: 600 },
    { width: 1000, height: 700 },
  ];
  for (const language of ['en', 'zh'])
    for (const viewport of SIZES) {
      const size = `${viewport.width}x${viewport.height}`;
      it(`covers no row, control or footer text while it runs (${language}, ${size})`, async () => {
        const page = await open(RECORDS, { storage: { language }, viewport });
        await page.respond('get_port_info', { pending: true });
        await page.page.evaluate(() => {
          loadPorts();
        });
        await page.waitFor(() => !document.getElementById('loadingSpinner').classList.contains('hidden'));
        const covered = await page.page.evaluate(() => {
          const spinner = document.getElementById('loadingSpinner').getBoundingClientRect();
          const overlaps = (box) =>
            box.width > 0 &&
            box.left < spinner.right &&
            spinner.left < box.right &&
            box.top < spinner.bottom &&
            spinner.top < box.bottom;
          const container = document.querySelector('.table-container');
          const view = container.getBoundingClientRect();
          // Rows drawn past the container's edge are clipped by it, not seen.
          const seenBox = (element) => {
            const box = element.getBoundingClientRect();
            if (!container.contains(element)) return box;
            const top = Math.max(box.top, view.top);
            const bottom = Math.min(box.bottom, view.bottom);
            return { left: box.left, right: box.right, top, bottom, width: bottom > top ? box.width : 0 };
          };
          const footerText = document.createRange();
          footerText.selectNodeContents(document.querySelector('.footer-info'));
          const targets = [
            ['.table-container', view],
            ['footer text', footerText.getBoundingClientRect()],
            ...Array.from(document.querySelectorAll('#portTableBody tr, button, input, select'), (element) => [
              element.id || element.textContent.trim() || element.tagName,
              seenBox(element),
            ]),
          ];
          return {
            shown: spinner.width > 0 && spinner.bottom <= innerHeight && spinner.right <= innerWidth,
            covered: targets.filter(([, box]) => overlaps(box)).map(([name]) => name),
          };
        });
        assert.deepEqual(covered, { shown: true, covered: [] });
        await page.settleNext({ resolve: RECORDS });
        await page.waitForIdle();
      });
    }

  for (const language of ['en', 'zh']) {
    it(`moves nothing on screen while it runs (${language})`, async () => {
      const page = await open(RECORDS, { storage: { language } });
      const boxes = () =>
        page.page.evaluate(() =>
          [
            '.table-container',
            '#portTableBody tr',
            '#refreshBtn',
            '#languageSelect',
            '#statusText',
            '#searchInput',
          ].map((selector) => {
            const { left, top, width, height } = document.querySelector(selector).getBoundingClientRect();
            return { selector, left, top, width, height };
          }),
        );
      const idle = await boxes();
      await page.respond('get_port_info', { pending: true });
      // Started as the timer starts it; the pointer over Refresh would lift the button.
      await page.page.evaluate(() => {
        loadPorts();
      });
      await page.waitFor(() => !document.getElementById('loadingSpinner').classList.contains('hidden'));
      assert.deepEqual(await boxes(), idle);
      await page.settleNext({ resolve: RECORDS });
      await page.waitForIdle();
      assert.deepEqual(await boxes(), idle);
    });
  }
});

describe('refresh by changes', () => {
  it('after a whole answer of the list shown, applies the next changes to the records shown', async () => {
    const backEnd = new FakeBackEnd();
    const page = await openMainPage(browser, {
      storage: { autoRefresh: 'false' },
      responses: {
        get_port_changes: { resolve: backEnd.answer(null, RECORDS, 'columns') },
        get_unlisted_sockets: { resolve: [] },
      },
    });
    const load = async (answer) => {
      await page.respond('get_port_changes', { resolve: answer });
      await page.page.evaluate(() => loadPorts());
      await page.waitForIdle();
    };
    const held = () =>
      page.page.evaluate(() => ({
        oneList: window.pageState.changes.ports === window.pageState.currentPorts,
        ports: window.pageState.currentPorts.map((record) => record.port),
      }));
    // As when the back end no longer knows the page's generation: the same records, whole.
    await load(backEnd.answer(null, RECORDS, 'columns'));
    assert.deepEqual(await held(), { oneList: true, ports: RECORDS.map((record) => record.port) });

    // Each id still names its own record: the one removed and the one changed are the right ones.
    const next = RECORDS.filter((_, index) => index !== 1000).map((record, index) =>
      index === 5 ? { ...record, state: 'CLOSE_WAIT' } : record,
    );
    await load(backEnd.answer(backEnd.generation, next));
    const after = await held();
    assert.equal(after.oneList, true);
    assert.deepEqual(
      after.ports,
      next.map((record) => record.port),
    );
    const states = await page.page.evaluate(() =>
      window.pageState.currentPorts.slice(4, 7).map((record) => record.state),
    );
    assert.deepEqual(states, ['LISTEN', 'CLOSE_WAIT', 'LISTEN']);
  });
});

describe('rows refilled with other records', () => {
  // Rows that scroll out are filled with the records that scroll in; each
  // kind of row must come out as the row a first draw makes of its record.
  const KINDS = [
    { process_name: 'nginx', supervisor: { kind: 'service', unit: 'nginx.service' } },
    {
      state: 'ESTABLISHED',
      local_address: '10.0.0.2:51000',
      remote_address: '10.0.0.9:5432',
      cookie: '77',
      bytes_sent: 2048,
      bytes_received: 10,
    },
    { protocol: 'UDP', state: 'UNKNOWN', bytes_sent: null, bytes_received: null },
    { family: 'IPv6', local_address: '*:443', process_name: 'caddy', command: 'caddy run' },
    { process_name: 'redis-server', supervisor: { kind: 'container', runtime: 'docker', id: '3f4e2b1a9c8d' } },
  ];
  // The kinds in turn along the top of the list, and each once at its end, in
  // another order, so that a row refilled at the end showed another kind.
  const TOP = Array.from({ length: 60 }, (_, index) => port({ ...KINDS[index % KINDS.length], port: 1 + index }));
  const END = [3, 0, 4, 1, 2].map((kind, index) => port({ ...KINDS[kind], port: 9001 + index, pid: 7001 + index }));

  const endRows = (page) =>
    page.page.evaluate(() =>
      [...document.querySelectorAll('#portTableBody tr')]
        .filter((row) => Number(row.cells[0].textContent) > 9000)
        .map((row) => ({
          refilled: window.__rows?.includes(row) ?? false,
          // An attribute left empty by an earlier record shows nothing.
          html: row.outerHTML.replace(/ (class|style|title)=""/g, ''),
        })),
    );

  it('shows each record as a first draw does', async () => {
    const fresh = await endRows(await open(END));
    assert.equal(fresh.length, END.length);

    const page = await open([...TOP, ...END]);
    await page.page.evaluate(() => {
      window.__rows = [...document.querySelectorAll('#portTableBody tr')];
    });
    const { maxScroll } = await visibleRows(page);
    await scrollTo(page, maxScroll);
    const refilled = await endRows(page);
    // How many rows the first draw had to spare depends on the view's height.
    assert.ok(
      refilled.some((row) => row.refilled),
      'rows at the end are rows drawn at the top',
    );
    assert.deepEqual(
      refilled.map((row) => row.html),
      fresh.map((row) => row.html),
    );
  });
});
