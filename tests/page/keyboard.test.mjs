// The page with the keyboard alone: dialogs that hold the focus and close on
// Escape, a place in the table that survives a refresh, sorting from the
// header buttons.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS, WELCOME_SEEN } from './support/main_page.mjs';

const NODE = port({ port: 8080, pid: 10, process_name: 'node', start_time: '100' });
const VITE = port({ port: 3000, pid: 11, process_name: 'vite', start_time: '200' });
const SSHD = port({ port: 22, pid: 12, process_name: 'sshd', start_time: '300' });

const browser = usePageBrowser();

const open = (options = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    ...options,
    responses: {
      get_port_info: { resolve: [NODE, VITE, SSHD] },
      kill_process_by_pid: { resolve: true },
      get_process_details: { resolve: ['node', 'node server.js'] },
      ...(options.responses ?? {}),
    },
  });

// Where the focus is: the id of the focused element, or for a table row or
// a button in one, the row's pid and which of the two it is.
function focusedPlace(page) {
  return page.page.evaluate(() => {
    const focused = document.activeElement;
    const row = focused?.closest('#portTableBody tr');
    if (row) return `${focused === row ? 'row' : 'kill'} of pid ${row.cells[3].textContent}`;
    return focused?.id || focused?.className || focused?.tagName;
  });
}

// Presses Tab (or Shift+Tab) `count` times and reports after each press
// whether the focus is inside `container`.
async function tabInside(page, container, count, shift = false) {
  const inside = [];
  for (let press = 0; press < count; press += 1) {
    await page.page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    inside.push(await page.page.$eval(container, (node) => node.contains(document.activeElement)));
  }
  return inside;
}

describe('dialogs and the keyboard', () => {
  // Each dialog: how a keyboard user opens it, the element that holds the
  // focus, what Escape must leave behind, and where the focus goes back to.
  const dialogs = [
    {
      name: 'the confirmation',
      async openIt(page) {
        await page.page.locator(SELECTORS.rows).nth(2).locator('button').focus();
        await page.page.keyboard.press('Enter');
      },
      container: '#confirmModal',
      returnsTo: 'kill of pid 10',
      async afterEscape(page) {
        assert.deepEqual(await page.calls('kill_process_by_pid'), []);
      },
    },
    {
      name: 'the success dialog',
      async openIt(page) {
        await page.page.locator(SELECTORS.rows).nth(2).locator('button').focus();
        await page.page.keyboard.press('Enter');
        await page.page.click(SELECTORS.confirmKill);
        await page.waitForIdle();
      },
      container: '#successModal',
      // The confirm button that had the focus is gone; the row's own Kill takes it back.
      returnsTo: 'kill of pid 10',
    },
    {
      name: 'the welcome',
      async openIt(page) {
        await page.page.focus('#helpBtn');
        await page.page.keyboard.press('Enter');
      },
      container: '#welcomeOverlay .welcome-container',
      returnsTo: 'helpBtn',
      async afterEscape(page) {
        // As Skip: remembered, and no tour follows.
        assert.equal(await page.page.evaluate(() => localStorage.getItem('tidewatch-welcome-seen')), 'true');
        await page.tick(5000);
        assert.equal(await page.isHidden('#guideOverlay'), true);
      },
    },
    {
      name: 'the tour',
      options: { storage: { ...WELCOME_SEEN, 'tidewatch-guide-seen': '' } },
      async openIt(page) {
        await page.page.focus('#searchInput');
        await page.page.evaluate(() => welcomeSystem.startGuide());
      },
      container: '#guideOverlay .guide-tooltip',
      returnsTo: 'searchInput',
      async afterEscape(page) {
        assert.equal(await page.page.evaluate(() => localStorage.getItem('tidewatch-guide-seen')), 'true');
      },
    },
  ];

  for (const dialog of dialogs) {
    it(`${dialog.name} takes the focus, keeps Tab inside, closes on Escape and gives the focus back`, async () => {
      const page = await open(dialog.options);
      await dialog.openIt(page);
      const overlay = dialog.container.split(' ')[0];
      assert.equal(await page.isHidden(overlay), false);
      assert.equal(
        await page.page.$eval(dialog.container, (node) => node.contains(document.activeElement)),
        true,
        'focus moved into the dialog',
      );
      assert.deepEqual(await tabInside(page, dialog.container, 5), [true, true, true, true, true]);
      assert.deepEqual(await tabInside(page, dialog.container, 5, true), [true, true, true, true, true]);

      await page.page.keyboard.press('Escape');
      assert.equal(await page.isHidden(overlay), true);
      assert.equal(await focusedPlace(page), dialog.returnsTo);
      await dialog.afterEscape?.(page);
      assert.deepEqual(page.ownPageErrors(), []);
    });
  }

  it('a click on the page behind a dialog does not take the focus out of it', async () => {
    const page = await open();
    await page.clickKill(0);
    await page.page.evaluate(() => document.getElementById('searchInput').focus());
    assert.equal(await page.page.$eval('#confirmModal', (node) => node.contains(document.activeElement)), true);
  });
});

describe('the place in the table', () => {
  it('a focused Kill button keeps the focus across a refresh that reorders the rows, and Tab goes on from it', async () => {
    const page = await open();
    await page.page.locator(SELECTORS.rows).nth(1).locator('button').focus();
    assert.equal(await focusedPlace(page), 'kill of pid 11');

    // A new row comes first: the focused record moves down a row, and its elements are new.
    const NEWCOMER = port({ port: 21, pid: 13, process_name: 'ftpd', start_time: '400' });
    await page.respond('get_port_info', { resolve: [NODE, VITE, SSHD, NEWCOMER] });
    await page.tick(5000);
    await page.waitForIdle();
    assert.deepEqual(await page.ports(), ['21', '22', '3000', '8080']);
    assert.equal(await focusedPlace(page), 'kill of pid 11');

    await page.page.keyboard.press('Tab');
    assert.equal(await focusedPlace(page), 'row of pid 10');
  });

  it('a focused row whose process restarted under the same pid does not pass the focus to the newcomer', async () => {
    const page = await open();
    await page.page.locator(SELECTORS.rows).nth(0).focus();
    assert.equal(await focusedPlace(page), 'row of pid 12');
    await page.respond('get_port_info', { resolve: [NODE, VITE, { ...SSHD, start_time: '999' }] });
    await page.tick(5000);
    await page.waitForIdle();
    assert.notEqual(await focusedPlace(page), 'row of pid 12');
  });
});

describe('sorting from the keyboard', () => {
  function headerStates(page) {
    return page.page.$$eval('.port-table th.sortable', (headers) =>
      headers.map((th) => [th.dataset.sort, th.getAttribute('aria-sort'), th.querySelector('.sort-mark').textContent]),
    );
  }

  it('Tab reaches the header buttons; Enter and Space sort, and aria-sort and the mark follow', async () => {
    const page = await open();
    assert.deepEqual(await headerStates(page), [
      ['port', 'ascending', '▲'],
      ['protocol', null, ''],
      ['process_name', null, ''],
      ['pid', null, ''],
      ['state', null, ''],
      ['bytes_sent', null, ''],
      ['bytes_received', null, ''],
    ]);

    // From the last control above the table, Save list…, Tab walks into the table's header.
    await page.page.focus('#saveListBtn');
    await page.page.keyboard.press('Tab');
    await page.page.keyboard.press('Enter');
    assert.deepEqual(await page.ports(), ['8080', '3000', '22']);
    assert.deepEqual((await headerStates(page))[0], ['port', 'descending', '▼']);

    await page.page.keyboard.press('Tab');
    await page.page.keyboard.press('Tab');
    await page.page.keyboard.press(' ');
    assert.deepEqual(await page.column(2), ['node', 'sshd', 'vite']);
    assert.deepEqual(await headerStates(page), [
      ['port', null, ''],
      ['protocol', null, ''],
      ['process_name', 'ascending', '▲'],
      ['pid', null, ''],
      ['state', null, ''],
      ['bytes_sent', null, ''],
      ['bytes_received', null, ''],
    ]);
  });
});
