// Where the page benchmarks of a long list start: the main page in Chromium,
// its timer off, once it has loaded `list` by get_port_changes from `backEnd`
// (a FakeBackEnd) and has gone idle.
import { ORIGIN } from '../../tests/page/support/harness.mjs';
import { openMainPage } from '../../tests/page/support/main_page.mjs';
import { loadavg } from 'node:os';

export async function openLoadedPage(browser, backEnd, list) {
  const page = await openMainPage(browser, {
    storage: { autoRefresh: 'false' },
    responses: {
      get_port_changes: { resolve: backEnd.answer(null, list, 'columns') },
      get_unlisted_sockets: { resolve: [] },
    },
    load: false,
  });
  await page.page.goto(`${ORIGIN}/`, { timeout: 900_000 });
  await page.waitForIdle(900_000);
  return page;
}

/** The benchmark's first line: how many records, and the machine's load. */
export function describeRun(size) {
  return `${size} records; load ${loadavg()
    .map((value) => value.toFixed(2))
    .join(' ')}`;
}
