// What holds the page's memory in Chromium once it shows N records loaded by
// get_port_changes from the fake back end, after a refresh that changed
// nothing, a search typed and cleared and a sort, as a user leaves it: the
// heap's size, and a heap snapshot's bytes summed by what holds them (the
// constructor's name for objects, the kind for strings, arrays and code).
// Run: node bench/page/heap_profile.mjs [N]   (default 100000)
import { launchBrowser } from '../../tests/page/support/harness.mjs';
import { FakeBackEnd } from '../../tests/page/support/fake_back_end.mjs';
import { listeners } from './records.mjs';
import { describeRun, openLoadedPage } from './loaded_page.mjs';

const SIZE = Number(process.argv[2] || 100000);
const SHOWN = 25;

const backEnd = new FakeBackEnd();
const list = listeners(SIZE, 0, SIZE);
const browser = await launchBrowser();
try {
  const page = await openLoadedPage(browser, backEnd, list);
  const answer = backEnd.answer(backEnd.generation, list);
  await page.page.evaluate(async (value) => {
    window.__bridge.responses.get_port_changes = { resolve: value };
    await loadPorts();
    const input = document.getElementById('searchInput');
    const pause = () => new Promise((resolve) => setTimeout(resolve, 200));
    for (const text of ['h', 'ho', '']) {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await pause();
    }
    for (const field of ['pid', 'port']) {
      document.querySelector(`th[data-sort="${field}"]`).click();
      await pause();
    }
  }, answer);
  const session = await page.page.context().newCDPSession(page.page);
  await session.send('HeapProfiler.enable');
  await session.send('HeapProfiler.collectGarbage');
  const { usedSize, totalSize } = await session.send('Runtime.getHeapUsage');
  console.log(describeRun(SIZE));
  console.log(
    `JS heap after GC: used ${(usedSize / 2 ** 20).toFixed(1)} MiB of ${(totalSize / 2 ** 20).toFixed(1)} MiB`,
  );

  const chunks = [];
  session.on('HeapProfiler.addHeapSnapshotChunk', ({ chunk }) => chunks.push(chunk));
  await session.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  const snapshot = JSON.parse(chunks.join(''));
  const { node_fields: fields, node_types: types } = snapshot.snapshot.meta;
  const typeNames = types[0];
  const width = fields.length;
  const at = Object.fromEntries(fields.map((name, index) => [name, index]));
  const byHolder = new Map();
  const { nodes, strings } = snapshot;
  for (let index = 0; index < nodes.length; index += width) {
    const type = typeNames[nodes[index + at.type]];
    const size = nodes[index + at.self_size];
    const name = strings[nodes[index + at.name]];
    const holder =
      type === 'object' || type === 'closure' || type === 'string' || type === 'array'
        ? `${type} ${name.replace(/\d+/g, '#').slice(0, 50)}`
        : type;
    const entry = byHolder.get(holder) ?? { count: 0, bytes: 0 };
    entry.count += 1;
    entry.bytes += size;
    byHolder.set(holder, entry);
  }
  console.log(`\nself size by holder (MiB, count):`);
  for (const [holder, { count, bytes }] of [...byHolder].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, SHOWN)) {
    console.log(`  ${(bytes / 2 ** 20).toFixed(1).padStart(7)} ${String(count).padStart(9)}  ${holder}`);
  }
} finally {
  await browser.close();
}
