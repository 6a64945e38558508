// A row's details panel: opened by a click or by Enter on the row, it shows
// the record and the whole command line the back end reads for its pid.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage, SELECTORS } from './support/main_page.mjs';

// The table cuts a command at its cell's edge; the panel shows all of it.
const LONG_COMMAND = `java -cp ${'/opt/lib/part.jar:'.repeat(40)}/opt/app.jar org.example.Server --port 9000`;
const JAVA = port({ port: 9000, pid: 42, process_name: 'java', command: 'java -cp …', start_time: '555' });
const NODE = port({ port: 8080, pid: 10, process_name: 'node' });

const browser = usePageBrowser();

const open = (details = { resolve: ['java', LONG_COMMAND] }) =>
  openMainPage(browser, {
    clock: 'paused',
    responses: {
      get_port_info: { resolve: [NODE, JAVA] },
      get_process_details: details,
      kill_process_by_pid: { resolve: true },
    },
  });

function readPanel(page) {
  return page.page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      open: !document.getElementById('detailsPanel').classList.contains('hidden'),
      port: text('detailsPort'),
      protocol: text('detailsProtocol'),
      state: text('detailsState'),
      pid: text('detailsPid'),
      name: text('detailsName'),
      command: text('detailsCommand'),
      note: text('detailsNote'),
    };
  });
}

const waitForNote = (page, wanted) =>
  page.waitFor((note) => document.getElementById('detailsNote').textContent === note, wanted, 'the details note');

describe('row details', () => {
  it('a click on a row opens its details with the whole command line; Escape closes them', async () => {
    const page = await open();
    await page.page.locator(SELECTORS.rows).nth(1).locator('td').nth(2).click();
    await waitForNote(page, '');
    assert.deepEqual(await readPanel(page), {
      open: true,
      port: '9000',
      protocol: 'TCP',
      state: 'Listening socket',
      pid: '42',
      name: 'java',
      command: LONG_COMMAND,
      note: '',
    });
    assert.deepEqual(await page.calls('get_process_details'), [{ command: 'get_process_details', args: { pid: 42 } }]);

    // Selectable, so it can be copied.
    const selected = await page.page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById('detailsCommand'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return getSelection().toString();
    });
    assert.equal(selected, LONG_COMMAND);

    await page.page.keyboard.press('Escape');
    assert.equal((await readPanel(page)).open, false);
  });

  it('Enter on a focused row opens it; its Kill asks for confirmation and then ends that process', async () => {
    const page = await open();
    await page.page.locator(SELECTORS.rows).nth(1).focus();
    await page.page.keyboard.press('Enter');
    await waitForNote(page, '');
    assert.equal((await readPanel(page)).pid, '42');

    await page.page.click('#detailsKillBtn');
    assert.equal((await readPanel(page)).open, false);
    assert.equal(await page.isHidden(SELECTORS.confirmModal), false);
    assert.equal(await page.text('#modalPid'), '42');
    assert.deepEqual(await page.calls('kill_process_by_pid'), [], 'nothing ends before the confirmation');
    await page.confirmKill();
    await page.waitForCalls('kill_process_by_pid', 1);
    assert.deepEqual((await page.calls('kill_process_by_pid'))[0].args, { pid: 42, start_time: '555' });
  });

  it('the Kill button of a row opens the confirmation, not the details', async () => {
    const page = await open();
    await page.clickKill(1);
    assert.equal(await page.isHidden(SELECTORS.confirmModal), false);
    assert.equal((await readPanel(page)).open, false);
    assert.deepEqual(await page.calls('get_process_details'), []);
  });

  it('shows both ends of a connection whole, however long, at 800 × 600', async () => {
    const local = '[2001:db8:85a3:8d3:1319:8a2e:370:7348]:51544';
    const remote = '[2606:4700:4700:0:0:0:0:1111]:443';
    const connection = port({ port: 443, pid: 77, state: 'ESTABLISHED', local_address: local, remote_address: remote });
    const page = await openMainPage(browser, {
      clock: 'paused',
      viewport: { width: 800, height: 600 },
      responses: { get_port_info: { resolve: [connection] }, get_process_details: { resolve: null } },
    });
    await page.page.locator(SELECTORS.rows).first().locator('td').nth(2).click();
    const shown = await page.page.evaluate(() => {
      const panel = document.querySelector('#detailsPanel .modal-content').getBoundingClientRect();
      return ['detailsLocal', 'detailsRemote'].map((id) => {
        const field = document.getElementById(id);
        const box = field.getBoundingClientRect();
        return {
          text: field.textContent,
          whole: field.scrollWidth <= field.clientWidth && box.left >= panel.left && box.right <= panel.right,
        };
      });
    });
    assert.deepEqual(shown, [
      { text: local, whole: true },
      { text: remote, whole: true },
    ]);
  });

  const outcomes = [
    {
      name: 'a process that has ended (null)',
      details: { resolve: null },
      note: 'The process has ended; this is the command line the last scan saw.',
    },
    {
      name: 'a rejected request',
      details: { reject: 'command get_process_details not found' },
      note: 'Cannot read the command line: command get_process_details not found',
    },
  ];
  for (const { name, details, note } of outcomes) {
    it(`${name} keeps the scan's command line and says why`, async () => {
      const page = await open(details);
      await page.page.locator(SELECTORS.rows).nth(1).click();
      await waitForNote(page, note);
      const panel = await readPanel(page);
      assert.equal(panel.command, 'java -cp …');
      assert.equal(panel.name, 'java');
      assert.deepEqual(page.ownPageErrors(), []);
    });
  }
});
