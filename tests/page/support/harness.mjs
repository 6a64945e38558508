// Opens the page from src/ in Debian's Chromium with a fake window.tidewatch
// bridge. Every test gets a fresh browser context, so local storage starts
// empty unless the test seeds it.
import { before, after, beforeEach, afterEach } from 'node:test';
import { chromium } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src');
// A fixed origin, answered by page.route, so local storage persists across reloads.
export const ORIGIN = 'http://tidewatch.test';

const CONTENT_TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Contexts opened and not yet closed: those of the test running now, closed
// when it ends even if it failed before its end, and those a suite's `before`
// hook opened for all its tests, closed with the browser.
const testContexts = new Set();
const suiteContexts = new Set();
let testRunning = false;

async function closeAll(contexts) {
  const closing = [...contexts];
  contexts.clear();
  await Promise.all(closing.map((context) => context.close()));
}

/**
 * The browser set-up of a test file: one browser for all its tests, and
 * every context a test opened closed once the test ends, whether it passed
 * or not. Returns what stands in for the browser where `openPage` takes one.
 */
export function usePageBrowser() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  beforeEach(() => {
    testRunning = true;
  });
  afterEach(async () => {
    testRunning = false;
    await closeAll(testContexts);
  });
  after(async () => {
    await closeAll(testContexts);
    await closeAll(suiteContexts);
    await browser?.close();
  });
  return { newContext: (options) => browser.newContext(options) };
}

/**
 * Opens a page of src/ with the fake bridge.
 * options.responses: command name → { resolve: value } | { reject: text } | { pending: true },
 *   or { byPid: { [pid]: one of those }, otherwise: one of those } for a command asked about several processes
 * options.storage: local-storage items to seed before the first load
 * options.bridge: false to load the page with no window.tidewatch at all
 * options.clock: true to install Playwright's clock before the page loads;
 *   'paused' to also stop its time before the page loads, so timers fire only
 *   when the test runs the clock (a slow machine then cannot fire them early)
 * options.viewport: { width, height }, 1000 × 700 by default like the window
 */
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1000, height: 700 } });
  const owner = testRunning ? testContexts : suiteContexts;
  owner.add(context);
  context.on('close', () => owner.delete(context));
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  await page.route(`${ORIGIN}/**`, async (route) => {
    let pathname = new URL(route.request().url()).pathname;
    if (pathname === '/') pathname = '/index.html';
    const file = path.join(PAGE_DIR, path.normalize(pathname));
    try {
      const body = await readFile(file);
      await route.fulfill({
        status: 200,
        body,
        contentType: CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
      });
    } catch {
      await route.fulfill({ status: 404, body: 'not found' });
    }
  });
  if (options.clock) await page.clock.install();
  if (options.clock === 'paused') await page.clock.pauseAt(Date.now() + 60_000);
  await page.addInitScript(installFakeBridge, {
    responses: options.responses ?? {},
    storage: options.storage ?? null,
    bridge: options.bridge !== false,
  });
  if (options.load !== false) await page.goto(`${ORIGIN}/`);
  return { context, page, consoleErrors };
}

// Runs in the page before its own scripts. window.__bridge is the test's
// handle: the calls made, the dialogs shown, and the way to answer both.
function installFakeBridge({ responses, storage, bridge }) {
  if (storage && !sessionStorage.getItem('__seeded')) {
    sessionStorage.setItem('__seeded', '1');
    localStorage.clear();
    for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
  }
  const state = {
    responses,
    calls: [],
    messages: [],
    pending: [],
    // Answers the oldest call still waiting on a { pending: true } response,
    // or the oldest one of `command` when it is given.
    settleNext(outcome, command) {
      const index = command === undefined ? 0 : state.pending.findIndex((call) => call.command === command);
      const call = index < 0 ? undefined : state.pending.splice(index, 1)[0];
      if (!call) throw new Error(`no pending call${command === undefined ? '' : ` of ${command}`}`);
      if ('reject' in outcome) call.reject(outcome.reject);
      else call.resolve(structuredClone(outcome.resolve));
    },
    // Closes every open message dialog, as the user's OK would.
    dismissMessages() {
      for (const message of state.messages)
        if (!message.dismissed) {
          message.dismissed = true;
          message.done();
        }
    },
  };
  window.__bridge = state;
  if (!bridge) return;
  window.tidewatch = {
    invoke(command, args) {
      state.calls.push({ command, args: args === undefined ? undefined : structuredClone(args) });
      let response = state.responses[command];
      if (response?.byPid) response = response.byPid[String(args?.pid)] ?? response.otherwise;
      if (!response) return Promise.reject(`command ${command} not found`);
      if (response.pending) return new Promise((resolve, reject) => state.pending.push({ command, resolve, reject }));
      if ('reject' in response) return Promise.reject(response.reject);
      return Promise.resolve(structuredClone(response.resolve));
    },
    message(text, options) {
      return new Promise((done) => state.messages.push({ text, options, dismissed: false, done }));
    },
    ask() {
      return Promise.resolve(true);
    },
    confirm() {
      return Promise.resolve(true);
    },
  };
}

export { port } from './records.mjs';
