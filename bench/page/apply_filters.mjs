// Times applyFilters() (search, filters, sort and the table rebuild) in
// Chromium with 1,000 and 10,000 records from the fake bridge.
// Run: node bench/page/apply_filters.mjs
import { launchBrowser, ORIGIN } from '../../tests/page/support/harness.mjs';
import { openMainPage } from '../../tests/page/support/main_page.mjs';
import { records } from './records.mjs';

const SIZES = [1000, 10000];
// Fewer runs at 10,000 rows: each one also lays the table out, which takes long.
const RUNS = { 1000: 15, 10000: 7 };
const TARGET_MS = { 1000: 16, 10000: 150 };

// Each scenario sets the controls, then times applyFilters() RUNS times.
// "cold" hands the page fresh record objects before every run, as a new load does.
const SCENARIOS = [
  { name: 'all rows, port ascending', setup: {} },
  { name: 'all rows, fresh records (first filter after a load)', setup: {}, cold: true },
  { name: 'search "node"', setup: { search: 'node' } },
  { name: 'search "80", TCP only', setup: { search: '80', protocol: 'TCP' } },
  { name: 'all rows, sorted by process name', setup: { sort: 'process_name' } },
];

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
    await page.page.goto(`${ORIGIN}/`, { timeout: 300_000 });
    await page.waitForIdle(300_000);
    console.log(`\n${size} records (target: median under ${TARGET_MS[size]} ms)`);
    // How fast this machine builds DOM at all: the same number of elements as
    // the table's rows hold, as bare divs, never attached.
    const floor = await page.page.evaluate(
      ({ elements, runs }) => {
        const times = [];
        for (let run = 0; run < runs; run++) {
          const start = performance.now();
          const fragment = document.createDocumentFragment();
          for (let index = 0; index < elements; index++) {
            const div = document.createElement('div');
            div.textContent = String(index);
            fragment.appendChild(div);
          }
          times.push(performance.now() - start);
        }
        return times;
      },
      { elements: size * 12, runs: RUNS[size] },
    );
    console.log(
      `  ${'reference: as many bare divs as the rows hold'.padEnd(52)} ${String(size * 12).padStart(6)} divs  ` +
        `             ${median(floor).toFixed(2).padStart(7)} ms`,
    );
    for (const scenario of SCENARIOS) {
      const result = await page.page.evaluate(
        ({ setup, cold, runs }) => {
          document.getElementById('searchInput').value = setup.search ?? '';
          document.getElementById('protocolFilter').value = setup.protocol ?? '';
          document.getElementById('stateFilter').value = '';
          sortColumn = setup.sort ?? 'port';
          sortDirection = 'asc';
          const loaded = currentPorts;
          const script = [];
          const withLayout = [];
          for (let run = 0; run < runs + 2; run++) {
            if (cold) currentPorts = loaded.map((record) => ({ ...record }));
            const start = performance.now();
            applyFilters();
            const scripted = performance.now();
            void document.body.offsetHeight; // style and layout of the new rows
            const laidOut = performance.now();
            if (run >= 2) {
              script.push(scripted - start);
              withLayout.push(laidOut - start);
            }
          }
          currentPorts = loaded;
          return { script, withLayout, rows: filteredPorts.length };
        },
        { setup: scenario.setup, cold: Boolean(scenario.cold), runs: RUNS[size] },
      );
      const scriptMedian = median(result.script);
      const verdict = scriptMedian < TARGET_MS[size] ? 'ok' : 'OVER TARGET';
      console.log(
        `  ${scenario.name.padEnd(52)} ${String(result.rows).padStart(6)} rows  ` +
          `applyFilters ${scriptMedian.toFixed(2).padStart(7)} ms (${verdict})  ` +
          `with layout ${median(result.withLayout).toFixed(2).padStart(7)} ms`,
      );
    }
    await page.page.context().close();
  }
} finally {
  await browser.close();
}
