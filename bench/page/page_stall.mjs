// The page's longest main-thread stall in Chromium with the fake bridge: the
// largest gap of a 4 ms heartbeat timer while a refresh lands, while a search
// is typed, and while a column is sorted; the same measure as
// build/bench/page_stall_benchmark takes in the real window. Also the page's
// JS heap and element count once the list is shown, at each size.
// Run: node bench/page/page_stall.mjs [N ...]   (default 1000 10000 100000)
import { launchBrowser, ORIGIN } from '../../tests/page/support/harness.mjs';
import { openMainPage } from '../../tests/page/support/main_page.mjs';
import { records } from './records.mjs';
import { loadavg } from 'node:os';

const sizes = process.argv
  .slice(2)
  .map(Number)
  .filter((n) => n > 0);
const SIZES = sizes.length ? sizes : [1000, 10000, 100000];
const ROUNDS = Number(process.env.ROUNDS || 5);

const SCENARIOS = {
  'repainting every drawn row (floor)': async () => {
    const body = document.getElementById('portTableBody');
    for (const colour of ['#333334', '#333333', '#333334', '']) {
      body.style.color = colour;
      await window.__stall.pause(150);
    }
  },
  'refresh lands (same records)': async () => {
    await loadPorts();
  },
  'refresh lands (every record new)': async () => {
    window.__bridge.responses.get_port_info.resolve.forEach((record) => {
      record.pid += 1;
    });
    await loadPorts();
  },
  'typing a search (4 keys, then 4 deletions)': async () => {
    const input = document.getElementById('searchInput');
    for (const text of ['n', 'no', 'nod', 'node', 'nod', 'no', 'n', '']) {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await window.__stall.pause(120);
    }
  },
  'sorting (process, pid, port twice)': async () => {
    for (const field of ['process_name', 'pid', 'port', 'port']) {
      document.querySelector(`th[data-sort="${field}"]`).click();
      await window.__stall.pause(150);
    }
  },
};

function installHeartbeat() {
  window.__stall = {
    pause: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    async measure(action) {
      let largest = 0;
      let last = performance.now();
      let running = true;
      const beat = () => {
        const now = performance.now();
        largest = Math.max(largest, now - last);
        last = now;
        if (running) setTimeout(beat, 4);
      };
      setTimeout(beat, 4);
      await this.pause(100);
      largest = 0;
      await action();
      await this.pause(300);
      running = false;
      return largest;
    },
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const browser = await launchBrowser();
try {
  for (const size of SIZES) {
    const page = await openMainPage(browser, {
      storage: { autoRefresh: 'false' },
      responses: { get_port_info: { resolve: records(size) }, get_unlisted_sockets: { resolve: [] } },
      load: false,
    });
    const session = await page.page.context().newCDPSession(page.page);
    await session.send('Performance.enable');
    const started = Date.now();
    await page.page.goto(`${ORIGIN}/`, { timeout: 900_000 });
    await page.waitForIdle(900_000);
    const firstRows = Date.now() - started;
    await page.page.evaluate(installHeartbeat);
    await session.send('HeapProfiler.collectGarbage');
    const metrics = Object.fromEntries(
      (await session.send('Performance.getMetrics')).metrics.map(({ name, value }) => [name, value]),
    );
    console.log(
      `\n${size} records: page loaded and rows shown in ${firstRows} ms; JS heap ${(metrics.JSHeapUsedSize / 2 ** 20).toFixed(1)} MiB, ` +
        `${metrics.Nodes} DOM nodes; load ${loadavg()
          .map((value) => value.toFixed(2))
          .join(' ')}`,
    );
    console.log(
      `  ${'largest heartbeat gap while ...'.padEnd(46)} ${'median ms'.padStart(10)} ${'worst ms'.padStart(10)}`,
    );
    for (const [name, action] of Object.entries(SCENARIOS)) {
      const gaps = [];
      for (let round = 0; round < ROUNDS; round++) {
        gaps.push(await page.page.evaluate(`window.__stall.measure(${action.toString()})`, undefined, { timeout: 0 }));
      }
      console.log(
        `  ${name.padEnd(46)} ${median(gaps).toFixed(1).padStart(10)} ${Math.max(...gaps)
          .toFixed(1)
          .padStart(10)}`,
      );
    }
    await page.page.context().close();
  }
} finally {
  await browser.close();
}
