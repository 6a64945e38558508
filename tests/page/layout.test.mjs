// The page at the window's smallest size and at a large one: every header
// control inside the window, the tour's frames too, and a Command column that
// grows with the window.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openMainPage } from './support/main_page.mjs';

const LONG_COMMAND =
  '/usr/bin/python3 /opt/services/metrics/bin/collect-and-forward-everything.py --listen 0.0.0.0:9100';
const PORTS = [
  port({ port: 9100, pid: 10, process_name: 'python3', command: LONG_COMMAND }),
  port({ port: 22, pid: 11 }),
];
const HEADER_CONTROLS = [
  '.header h1',
  '#hostSelect',
  '#hostsBtn',
  '#refreshBtn',
  '#helpBtn',
  '.auto-refresh-controls label',
  '#refreshInterval',
  '#languageSelect',
  '#statusText',
  '#statusDot',
];

const browser = usePageBrowser();

const open = (viewport, language, storage = {}) =>
  openMainPage(browser, {
    clock: 'paused',
    viewport,
    storage: { language, ...storage },
    responses: { get_port_info: { resolve: PORTS } },
  });

function boxes(page, selectors) {
  return page.page.evaluate(
    (list) =>
      list.map((selector) => {
        const node = document.querySelector(selector);
        const { left, top, right, bottom } = node.getBoundingClientRect();
        // Text cut by its own box (an ellipsis) counts as not fully shown.
        return { selector, left, top, right, bottom, cut: node.scrollWidth > node.clientWidth + 1 };
      }),
    selectors,
  );
}

const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe('the header at 800 × 600', () => {
  // This computer, and another machine, which the status line names.
  for (const [language, host] of [
    ['en', ''],
    ['zh', ''],
    ['en', 'web1'],
    ['zh', 'web1'],
  ]) {
    it(`shows every control and the whole status inside the window, apart, in ${language}${host ? ` on ${host}` : ''}`, async () => {
      const page = await open({ width: 800, height: 600 }, language, { host });
      // The error status is the one a user must not miss.
      await page.page.evaluate(() => updateStatus(t('error_status'), 'error'));
      const placed = await boxes(page, HEADER_CONTROLS);
      for (const box of placed) {
        assert.ok(
          box.left >= 0 && box.top >= 0 && box.right <= 800 && box.bottom <= 600,
          `${box.selector} outside the window: ${JSON.stringify(box)}`,
        );
        if (box.selector === '#statusText') assert.equal(box.cut, false, 'the status is cut');
      }
      for (let i = 0; i < placed.length; i += 1) {
        for (let j = i + 1; j < placed.length; j += 1) {
          assert.ok(!overlap(placed[i], placed[j]), `${placed[i].selector} overlaps ${placed[j].selector}`);
        }
      }
      // The title does not touch the Refresh button.
      const [title, , , refresh] = placed;
      assert.ok(refresh.top >= title.bottom + 4 || refresh.left >= title.right + 8, 'the title touches Refresh');
    });
  }
});

describe('the tour at 800 × 600', () => {
  for (const language of ['en', 'zh']) {
    it(`keeps every step's frame and tooltip inside the window in ${language}`, async () => {
      const page = await open({ width: 800, height: 600 }, language, { 'tidewatch-guide-seen': '' });
      await page.page.evaluate(() => welcomeSystem.startGuide());
      for (let step = 1; step <= 4; step += 1) {
        if (step > 1) await page.page.evaluate(() => welcomeSystem.nextGuideStep());
        const placed = await page.page.evaluate(() =>
          ['.highlight-area', '.guide-tooltip'].map((selector) => {
            const node = document.querySelector(`#guideOverlay ${selector}`);
            const left = parseFloat(node.style.left);
            const top = parseFloat(node.style.top);
            return {
              selector,
              left,
              top,
              right: left + (node.style.width ? parseFloat(node.style.width) : node.offsetWidth),
              bottom: top + (node.style.height ? parseFloat(node.style.height) : node.offsetHeight),
            };
          }),
        );
        for (const box of placed) {
          assert.ok(
            box.left >= 0 && box.top >= 0 && box.right <= 800 && box.bottom <= 600,
            `step ${step}: ${box.selector} outside the window: ${JSON.stringify(box)}`,
          );
        }
      }
    });
  }
});

describe('the Command column', () => {
  it('takes the width a larger window gives it and shows the whole command there', async () => {
    const widths = {};
    for (const width of [800, 1600]) {
      const page = await open({ width, height: width === 800 ? 600 : 1000 }, 'en');
      [widths[width]] = await page.page.$$eval('#portTableBody .command-text', (cells) =>
        cells.map((cell) => ({ shown: cell.clientWidth, needed: cell.scrollWidth })),
      );
    }
    assert.ok(widths[1600].shown > widths[800].shown + 400, JSON.stringify(widths));
    assert.ok(widths[1600].shown >= widths[1600].needed, `cut at 1600 px: ${JSON.stringify(widths)}`);
  });
});
