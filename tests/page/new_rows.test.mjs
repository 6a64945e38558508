// The mark on the rows a refresh brought: on records the previous load did
// not have, by (pid, protocol, local address, remote address), for two
// seconds of the page's clock, and on rows drawn during them too.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

const listener = (fields) => port({ state: 'LISTEN', remote_address: null, ...fields });
const NGINX_V4 = listener({ port: 80, pid: 700, process_name: 'nginx', local_address: '0.0.0.0:80' });
const NGINX_V6 = listener({ port: 80, pid: 700, process_name: 'nginx', local_address: '[::]:80' });
const CLIENT = port({
  port: 80,
  pid: 900,
  process_name: 'curl',
  state: 'ESTABLISHED',
  local_address: '127.0.0.1:40000',
  remote_address: '127.0.0.1:80',
});

const browser = usePageBrowser();

const open = (records, options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    storage: { autoRefresh: 'false' },
    responses: { get_port_info: { resolve: records } },
  });

/** Loads `records` as a refresh does. */
async function reload(page, records) {
  await page.respond('get_port_info', { resolve: records });
  await page.page.evaluate(() => loadPorts());
  await page.waitForIdle();
}

/** The drawn rows that carry the mark, as "pid local → remote". */
const marked = (page) =>
  page.page.$$eval(`${SELECTORS.rows}.row-new`, (rows) =>
    rows.map((row) => `${row.cells[3].textContent} ${row.cells[5].textContent}`),
  );

describe('new-row mark', () => {
  it('marks nothing on the first load, then only the records new since the previous load, for two seconds', async () => {
    const page = await open([NGINX_V4, CLIENT]);
    assert.deepEqual(await marked(page), []);

    await reload(page, [
      // Same identity, new state: not new.
      { ...NGINX_V4, state: 'CLOSE_WAIT' },
      // Same process and port, another local address: new.
      NGINX_V6,
      // Same socket, another process: new.
      { ...CLIENT, pid: 901 },
    ]);
    assert.deepEqual((await marked(page)).sort(), ['700 [::]:80', '901 127.0.0.1:40000 → 127.0.0.1:80']);

    await page.tick(1900);
    assert.equal((await marked(page)).length, 2, 'still marked before two seconds');
    await page.tick(100);
    assert.deepEqual(await marked(page), []);

    // The record that went away and came back is new again; the others are not.
    await reload(page, [NGINX_V4, NGINX_V6]);
    await reload(page, [NGINX_V4, NGINX_V6, { ...CLIENT, pid: 901 }]);
    assert.deepEqual(await marked(page), ['901 127.0.0.1:40000 → 127.0.0.1:80']);
  });

  it('shows on a row scrolled into view during its two seconds, as far faded as it would be, and not after', async () => {
    const many = Array.from({ length: 300 }, (_, index) =>
      listener({ port: 1000 + index, pid: 2000 + index, local_address: `*:${1000 + index}` }),
    );
    const page = await open(many);
    const late = listener({ port: 9999, pid: 4242, local_address: '127.0.0.1:9999' });
    await reload(page, [...many, late]);
    assert.deepEqual(await marked(page), [], 'the new record’s row is not drawn at the top');

    const scrollToBottom = () =>
      page.page.evaluate(() => {
        const container = document.querySelector('.table-container');
        container.scrollTop = container.scrollHeight;
        // The scroll event is what redraws; it needs no clock.
        container.dispatchEvent(new Event('scroll'));
      });
    const lateRow = () =>
      page.page.$$eval(SELECTORS.rows, (rows) => {
        const row = rows.find((candidate) => candidate.cells[3].textContent === '4242');
        return row
          ? { marked: row.classList.contains('row-new'), delay: row.style.getPropertyValue('--new-mark-delay') }
          : null;
      });

    await page.tick(1200);
    await scrollToBottom();
    assert.deepEqual(await lateRow(), { marked: true, delay: '-1200ms' });

    await page.tick(800);
    assert.equal((await lateRow()).marked, false);

    // Drawn again after the two seconds, it comes without the mark.
    await page.page.evaluate(() => {
      document.querySelector('.table-container').scrollTop = 0;
      document.querySelector('.table-container').dispatchEvent(new Event('scroll'));
    });
    assert.equal(await lateRow(), null);
    await scrollToBottom();
    assert.deepEqual(await lateRow(), { marked: false, delay: '' });
  });

  // The fade itself runs on the engine's own time, which the test's clock does
  // not hold, so only the animation's presence is checked; the still tint is.
  for (const [reducedMotion, expected] of [
    ['no-preference', { animation: 'row-new-fade' }],
    ['reduce', { animation: 'none', background: 'rgb(230, 255, 250)' }],
  ]) {
    it(`with reduced motion ${reducedMotion}: ${expected.background ? 'a still tint' : 'a fade'}`, async () => {
      const page = await open([NGINX_V4]);
      await page.page.emulateMedia({ reducedMotion });
      await reload(page, [NGINX_V4, NGINX_V6]);
      const look = await page.page.$eval(`${SELECTORS.rows}.row-new td`, (cell) => {
        const style = getComputedStyle(cell);
        return { animation: style.animationName, background: style.backgroundColor };
      });
      if (!expected.background) delete look.background;
      assert.deepEqual(look, expected);
    });
  }
});
