// Where a refresh's time goes in Chromium: the page loads by get_port_changes
// from the fake back end's answers (as the real back end gives them) and the
// CDP profiler's samples are summed by function, for a refresh that changed
// nothing and for one after 1 % of the sockets opened, then closed again.
// The records are one process's listeners, as hold_sockets holds them for
// page_stall_benchmark in the real window.
// Run: node bench/page/refresh_profile.mjs [N]   (default 100000)
import { launchBrowser } from '../../tests/page/support/harness.mjs';
import { FakeBackEnd } from '../../tests/page/support/fake_back_end.mjs';
import { listeners } from './records.mjs';
import { describeRun, openLoadedPage } from './loaded_page.mjs';

const SIZE = Number(process.argv[2] || 100000);
const SHOWN = 12;

const backEnd = new FakeBackEnd();
const list = listeners(SIZE, 0, SIZE);
const browser = await launchBrowser();
try {
  const page = await openLoadedPage(browser, backEnd, list);
  const session = await page.page.context().newCDPSession(page.page);
  await session.send('Profiler.enable');
  console.log(describeRun(SIZE));

  const refresh = async (name, records) => {
    const answer = backEnd.answer(backEnd.generation, records);
    await page.page.evaluate((value) => {
      window.__bridge.responses.get_port_changes = { resolve: value };
    }, answer);
    await session.send('Profiler.start');
    const took = await page.page.evaluate(async () => {
      const start = performance.now();
      await loadPorts();
      return performance.now() - start;
    });
    const { profile } = await session.send('Profiler.stop');
    const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
    const byFunction = new Map();
    profile.samples.forEach((id, index) => {
      const { functionName, url, lineNumber } = nodes.get(id).callFrame;
      if (functionName === '(idle)' || functionName === '(program)') return;
      const where = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}`;
      byFunction.set(where, (byFunction.get(where) ?? 0) + (profile.timeDeltas[index] ?? 0) / 1000);
    });
    console.log(`\n${name}: loadPorts ${took.toFixed(1)} ms; self time by function (ms):`);
    for (const [where, ms] of [...byFunction].sort((a, b) => b[1] - a[1]).slice(0, SHOWN)) {
      console.log(`  ${ms.toFixed(1).padStart(8)} ${where}`);
    }
  };
  // The first refresh after a whole list also settles every new connection's rate.
  await refresh('first refresh after the whole list', list);
  await refresh('refresh, nothing changed', list);
  const opened = list.concat(listeners(SIZE / 100, SIZE, SIZE));
  await refresh('refresh, 1 % opened', opened);
  await refresh('refresh, the 1 % closed again', list);
} finally {
  await browser.close();
}
