// Shows that a change to the style sheets changes nothing on screen: opens the
// page from two directories in Chromium with the fake bridge, brings each into
// the same states (rows, hover, focus, dialogs, the details panel, empty and
// loading, a notice, the welcome and the tour) in both languages at the
// window's smallest and a large size, and compares
//   - every element's computed style (all properties, ::before and ::after
//     included), and its box, and
//   - the screenshots, pixel by pixel.
//
//   node bench/page/style_compare.mjs BEFORE_DIR AFTER_DIR [OUT_DIR]
//
// BEFORE_DIR and AFTER_DIR each hold a whole page (index.html, the scripts and
// the sheets), for instance `git archive <commit> src | tar -x -C /tmp/before`.
// OUT_DIR (default /tmp/style-compare) receives before/ and after/ screenshots
// and report.txt. Exits 1 when anything differs.
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, openPage, port, ORIGIN } from '../../tests/page/support/harness.mjs';

const [beforeDir, afterDir, outDir = '/tmp/style-compare'] = process.argv.slice(2);
if (!beforeDir || !afterDir) {
  console.error('usage: node bench/page/style_compare.mjs BEFORE_DIR AFTER_DIR [OUT_DIR]');
  process.exit(2);
}

const SEEN = { 'tidewatch-welcome-seen': 'true', 'tidewatch-guide-seen': 'true' };
// A fixed time, so the last-update label reads the same in both runs.
const NOW = new Date('2026-03-14T09:26:53Z').getTime();
const VIEWPORTS = [
  { width: 800, height: 600 },
  { width: 1600, height: 1000 },
];
const LANGUAGES = ['en', 'zh'];

const LONG = `/usr/lib/jvm/java-17/bin/java -Xmx4g -jar /opt/service/${'very-long-path/'.repeat(12)}server.jar`;
const PORTS = [
  port({ port: 8080, pid: 10, local_address: '*:8080' }),
  port({
    port: 5432,
    pid: 77,
    process_name: 'postgres',
    command: 'postgres -D /var/lib/postgresql/data',
    local_address: '127.0.0.1:5432',
  }),
  port({
    port: 443,
    pid: 91,
    process_name: 'firefox',
    state: 'ESTABLISHED',
    command: 'firefox',
    local_address: '10.0.0.2:51234',
    remote_address: '93.184.216.34:443',
  }),
  port({
    port: 51000,
    pid: 92,
    process_name: 'curl',
    state: 'TIME_WAIT',
    command: 'curl https://example.com',
    local_address: '10.0.0.2:51000',
    remote_address: '93.184.216.34:443',
  }),
  port({
    port: 6000,
    pid: 93,
    process_name: 'x',
    state: 'CLOSE_WAIT',
    command: 'x',
    local_address: '127.0.0.1:6000',
    remote_address: '127.0.0.1:6001',
  }),
  port({
    port: 53,
    protocol: 'UDP',
    pid: 94,
    process_name: 'dnsmasq',
    state: '',
    command: 'dnsmasq --keep-in-foreground',
    local_address: '127.0.0.1:53',
  }),
  port({ port: 9000, pid: 95, process_name: 'java', command: LONG, local_address: '*:9000' }),
  ...Array.from({ length: 8 }, (_, i) =>
    port({
      port: 20000 + i,
      pid: 200 + i,
      process_name: `worker-${i}`,
      command: `worker --id ${i}`,
      local_address: `127.0.0.1:${20000 + i}`,
    }),
  ),
];
const UNLISTED = [
  {
    port: 22,
    protocol: 'TCP',
    state: 'LISTEN',
    local_address: '*:22',
    remote_address: null,
    family: 'IPv4',
    owner: 'root',
  },
  {
    port: 631,
    protocol: 'TCP',
    state: 'LISTEN',
    local_address: '127.0.0.1:631',
    remote_address: null,
    family: 'IPv4',
    owner: 'root',
    reason: 'out_of_sight',
  },
];
const RESPONSES = {
  get_port_info: { resolve: PORTS },
  get_unlisted_sockets: { resolve: UNLISTED },
  get_process_details: { resolve: ['java', LONG] },
  kill_process_by_pid: { resolve: true },
};

async function waitFor(page, predicate, what) {
  const deadline = Date.now() + 15000;
  while (!(await page.evaluate(predicate))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const idle = (page) =>
  waitFor(
    page,
    () =>
      document.readyState === 'complete' &&
      !document.getElementById('refreshBtn').disabled &&
      document.getElementById('loadingSpinner').classList.contains('hidden'),
    'the page to be idle',
  );

const shown = (id) => (page) =>
  waitFor(page, `!document.getElementById(${JSON.stringify(id)}).classList.contains('hidden')`, `#${id}`);

// Each state: the bridge's answers, the storage, and what to do after load.
const STATES = {
  rows: {},
  unlisted: {
    act: async (page) => {
      await waitFor(page, () => !document.getElementById('unlistedBar').classList.contains('hidden'), 'the line');
      await page.check('#unlistedToggle');
    },
  },
  sorted: { act: (page) => page.click('th[data-sort="pid"] button') },
  'hover-refresh': { act: (page) => page.hover('#refreshBtn') },
  'hover-help': { act: (page) => page.hover('#helpBtn') },
  'hover-row': { act: (page) => page.hover('#portTableBody tr:nth-child(2)') },
  'hover-header': { act: (page) => page.hover('th[data-sort="port"]') },
  'focus-search': {
    act: async (page) => {
      await page.click('#searchInput');
      await page.keyboard.type('postgres');
    },
  },
  'focus-row': {
    act: async (page) => {
      await page.focus('#portTableBody tr');
      await page.keyboard.press('ArrowDown');
    },
  },
  empty: { responses: { get_port_info: { resolve: [] } } },
  loading: { responses: { get_port_info: { pending: true } }, idle: false, act: shown('loadingSpinner') },
  confirm: {
    act: async (page) => {
      await page.locator('#portTableBody tr').nth(1).locator('button').click();
      await shown('confirmModal')(page);
    },
  },
  'confirm-hover-cancel': {
    act: async (page) => {
      await page.locator('#portTableBody tr').nth(1).locator('button').click();
      await shown('confirmModal')(page);
      await page.hover('#cancelBtn');
    },
  },
  success: {
    act: async (page) => {
      await page.locator('#portTableBody tr').nth(1).locator('button').click();
      await page.click('#confirmKillBtn');
      await shown('successModal')(page);
    },
  },
  'kill-failed': {
    responses: { kill_process_by_pid: { reject: 'Operation not permitted (os error 1)' } },
    act: async (page) => {
      await page.locator('#portTableBody tr').nth(1).locator('button').click();
      await page.click('#confirmKillBtn');
      await shown('noticeBar')(page);
      await page.evaluate(() => window.__bridge.dismissMessages());
    },
  },
  details: {
    act: async (page) => {
      await page.click('#portTableBody tr:nth-child(7) td:nth-child(3)');
      await waitFor(page, () => document.getElementById('detailsCommand').textContent !== '', 'the details');
    },
  },
  welcome: {
    storage: {},
    act: async (page) => {
      await page.clock.runFor(5000);
    },
  },
  'welcome-start': { storage: {}, act: (page) => page.clock.runFor(1300) },
  tour: {
    storage: {},
    act: async (page) => {
      await page.clock.runFor(4000);
      await settle(page);
      await page.click('#welcomeOverlay .welcome-actions .btn-primary', { force: true });
      // The tour follows the welcome after a short timer.
      await page.clock.runFor(1000);
      await shown('guideOverlay')(page);
    },
  },
  'tour-last': {
    storage: {},
    act: async (page) => {
      await page.clock.runFor(4000);
      await settle(page);
      await page.click('#welcomeOverlay .welcome-actions .btn-primary', { force: true });
      // The tour follows the welcome after a short timer.
      await page.clock.runFor(1000);
      await shown('guideOverlay')(page);
      for (let i = 0; i < 3; i++) {
        await settle(page);
        await page.click('#guideOverlay .btn-next', { force: true });
      }
      await page.hover('#guideOverlay .btn-next');
    },
  },
};

// Lets every animation and transition that ends run out, and holds the ones
// that never end at their start, so both runs are caught at the same frame.
async function settle(page) {
  // The table draws the rows near its view from sizes its observers report as
  // layout settles (fonts arriving among them); redraw once they are final.
  await page.evaluate(() => document.fonts.ready);
  await new Promise((resolve) => setTimeout(resolve, 100));
  await page.evaluate(() => document.querySelector('.table-container').dispatchEvent(new Event('scroll')));
  await page.evaluate(async () => {
    const endless = (a) => !Number.isFinite(a.effect?.getComputedTiming().endTime);
    await Promise.all(
      document
        .getAnimations()
        .filter((a) => !endless(a))
        .map((a) => a.finished.catch(() => {})),
    );
    for (const a of document.getAnimations()) {
      if (!endless(a)) continue;
      a.pause();
      a.currentTime = 0;
    }
  });
  // The fake clock holds requestAnimationFrame too; give the compositor real time.
  await new Promise((resolve) => setTimeout(resolve, 100));
}

// Each selector of the sheets (split at its commas) that matches an element
// in this state, with the states it waits for (hover, focus) set aside; the
// run lists those that matched in no state.
const matched = new Set();
const selectors = new Set();
function matchedSelectors() {
  const found = [];
  const walk = (rules) => {
    for (const rule of rules) {
      if (rule.cssRules && !(rule instanceof CSSStyleRule)) walk(rule.cssRules);
      if (!(rule instanceof CSSStyleRule)) continue;
      for (const part of rule.selectorText.split(/,(?![^(]*\))/)) {
        const bare = part
          .replace(/::?-webkit-[a-z-]+(\([^)]*\))?/g, '')
          .replace(/::?(before|after|placeholder|marker)\b/g, '')
          .replace(/:(hover|focus-visible|focus|active)\b/g, '')
          .trim();
        let hit;
        try {
          hit = bare === '' || document.querySelector(bare) !== null;
        } catch {
          hit = false;
        }
        found.push([part.trim(), hit]);
      }
    }
  };
  for (const sheet of document.styleSheets) walk(sheet.cssRules);
  return found;
}

// Every element's computed style and box, keyed by its place in the tree.
function dumpStyles() {
  const out = {};
  const describe = (element) => {
    const parts = [];
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      const index = node.parentElement ? Array.prototype.indexOf.call(node.parentElement.children, node) : 0;
      parts.unshift(
        `${node.tagName.toLowerCase()}${node.id ? `#${node.id}` : ''}${node.classList.length ? `.${[...node.classList].join('.')}` : ''}[${index}]`,
      );
    }
    return parts.join(' > ');
  };
  // One string per element keeps the transfer small; custom properties are
  // left out but for the one the script reads, as their values are resolved
  // into the properties that use them.
  const record = (key, style) => {
    const values = [];
    for (let i = 0; i < style.length; i++)
      if (!style[i].startsWith('--') || style[i] === '--row-height')
        values.push(`${style[i]}\u0001${style.getPropertyValue(style[i])}`);
    out[key] = values.join('\u0002');
  };
  for (const element of document.querySelectorAll('*')) {
    const key = describe(element);
    record(key, getComputedStyle(element));
    const box = element.getBoundingClientRect();
    out[key] +=
      `\u0002__box\u0001${[box.left, box.top, box.width, box.height].map((v) => Math.round(v * 100) / 100).join(',')}`;
    for (const pseudo of ['::before', '::after', '::placeholder', '::marker']) {
      const style = getComputedStyle(element, pseudo);
      if (pseudo === '::placeholder' && element.tagName !== 'INPUT') continue;
      if (pseudo === '::marker' && style.display !== 'list-item') continue;
      if ((pseudo === '::before' || pseudo === '::after') && style.content === 'none') continue;
      record(`${key}${pseudo}`, style);
    }
  }
  return out;
}

async function capture(browser, dir, state, language, viewport) {
  const spec = STATES[state];
  const storage = { ...(spec.storage ?? SEEN), language, autoRefresh: 'false' };
  const opened = await openPage(browser, {
    viewport,
    load: false,
    storage,
    responses: { ...RESPONSES, ...(spec.responses ?? {}) },
  });
  const { page, context } = opened;
  try {
    // Routes registered later are asked first: serve this run's directory.
    await page.route(`${ORIGIN}/**`, async (route) => {
      let pathname = new URL(route.request().url()).pathname;
      if (pathname === '/') pathname = '/index.html';
      const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };
      try {
        const file = path.join(dir, path.normalize(pathname));
        await route.fulfill({ status: 200, body: await readFile(file), contentType: types[path.extname(file)] });
      } catch {
        await route.fulfill({ status: 404, body: 'not found' });
      }
    });
    // The success dialog picks its texts at random: the same pick on both sides.
    await page.addInitScript(() => {
      let seed = 42;
      Math.random = () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed / 2147483648;
      };
    });
    await page.clock.install({ time: NOW });
    await page.clock.pauseAt(NOW + 1000);
    const log = process.env.DEBUG
      ? (what) => console.error(`  ${state}: ${what} ${new Date().toISOString()}`)
      : () => {};
    await page.goto(`${ORIGIN}/`);
    log('loaded');
    if (spec.idle !== false) await idle(page);
    log('idle');
    if (spec.act) await spec.act(page);
    log('acted');
    await settle(page);
    log('settled');
    if (opened.consoleErrors.length) throw new Error(opened.consoleErrors.join('\n'));
    const styles = await page.evaluate(dumpStyles);
    for (const [selector, hit] of await page.evaluate(matchedSelectors)) {
      selectors.add(selector);
      if (hit) matched.add(selector);
    }
    const png = await page.screenshot({ caret: 'hide', animations: 'disabled' });
    return { styles, png };
  } finally {
    await context.close();
  }
}

function diffStyles(a, b) {
  const lines = [];
  const parse = (text) => Object.fromEntries(text.split('\u0002').map((pair) => pair.split('\u0001')));
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (!(key in a) || !(key in b)) {
      lines.push(`${key}: only ${key in a ? 'before' : 'after'}`);
      continue;
    }
    if (a[key] === b[key]) continue;
    const [x, y] = [parse(a[key]), parse(b[key])];
    for (const property of new Set([...Object.keys(x), ...Object.keys(y)]))
      if (x[property] !== y[property]) lines.push(`${key} { ${property}: ${x[property]} → ${y[property]} }`);
  }
  return lines;
}

// Decodes both PNGs in the browser and counts the pixels that differ.
async function diffPixels(page, a, b) {
  if (a.equals(b)) return 0;
  return page.evaluate(
    async ([one, two]) => {
      const decode = async (base64) => {
        const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        return context.getImageData(0, 0, bitmap.width, bitmap.height);
      };
      const [x, y] = [await decode(one), await decode(two)];
      if (x.width !== y.width || x.height !== y.height) return -1;
      let count = 0;
      const box = [Infinity, Infinity, -1, -1];
      for (let i = 0; i < x.data.length; i += 4)
        if (
          x.data[i] !== y.data[i] ||
          x.data[i + 1] !== y.data[i + 1] ||
          x.data[i + 2] !== y.data[i + 2] ||
          x.data[i + 3] !== y.data[i + 3]
        ) {
          count++;
          const px = (i / 4) % x.width;
          const py = Math.floor(i / 4 / x.width);
          box[0] = Math.min(box[0], px);
          box[1] = Math.min(box[1], py);
          box[2] = Math.max(box[2], px);
          box[3] = Math.max(box[3], py);
        }
      return count ? `${count} (within x ${box[0]}-${box[2]}, y ${box[1]}-${box[3]})` : 0;
    },
    [a.toString('base64'), b.toString('base64')],
  );
}

const browser = await launchBrowser();
const report = [];
let failed = false;
try {
  await mkdir(path.join(outDir, 'before'), { recursive: true });
  await mkdir(path.join(outDir, 'after'), { recursive: true });
  const scratch = await (await browser.newContext()).newPage();
  const only = process.env.STATES?.split(',');
  for (const state of Object.keys(STATES).filter((name) => !only || only.includes(name)))
    for (const language of LANGUAGES)
      for (const viewport of VIEWPORTS) {
        const name = `${state}-${language}-${viewport.width}x${viewport.height}`;
        // REUSE_BEFORE=1 takes the before side from an earlier run's OUT_DIR.
        const cached = path.join(outDir, 'before', `${name}.json`);
        const before = process.env.REUSE_BEFORE
          ? {
              styles: JSON.parse(await readFile(cached, 'utf8')),
              png: await readFile(path.join(outDir, 'before', `${name}.png`)),
            }
          : await capture(browser, beforeDir, state, language, viewport);
        if (!process.env.REUSE_BEFORE) await writeFile(cached, JSON.stringify(before.styles));
        const after = await capture(browser, afterDir, state, language, viewport);
        await writeFile(path.join(outDir, 'before', `${name}.png`), before.png);
        await writeFile(path.join(outDir, 'after', `${name}.png`), after.png);
        const styleLines = diffStyles(before.styles, after.styles);
        const pixels = await diffPixels(scratch, before.png, after.png);
        const elements = Object.keys(after.styles).length;
        const line = `${name}: ${elements} elements, ${styleLines.length} style differences, ${pixels} pixels differ`;
        report.push(line, ...styleLines.slice(0, 40).map((l) => `    ${l}`));
        if (styleLines.length > 40) report.push(`    ... ${styleLines.length - 40} more`);
        if (styleLines.length || pixels) failed = true;
        console.log(line);
        if (process.env.DEBUG) for (const l of styleLines.slice(0, 10)) console.log(`    ${l}`);
      }
} finally {
  await browser.close();
}
const unmatched = [...selectors].filter((selector) => !matched.has(selector));
report.push(
  '',
  `selectors that matched no element in any state (${unmatched.length}):`,
  ...unmatched.map((s) => `    ${s}`),
);
console.log(`selectors that matched no element in any state: ${unmatched.join(' | ') || 'none'}`);
await writeFile(path.join(outDir, 'report.txt'), `${report.join('\n')}\n`);
console.log(failed ? `DIFFERENCES: see ${outDir}/report.txt` : 'identical: every state, language and size');
process.exit(failed ? 1 : 0);
