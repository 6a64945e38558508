// Page object of the main page: its selectors and the actions a user takes,
// plus the fake bridge's handle (window.__bridge) for the test's side.
import { openPage } from './harness.mjs';

// Marks the welcome and the tour as seen, so their overlay does not cover
// the page in tests that are not about them.
export const WELCOME_SEEN = { 'tidewatch-welcome-seen': 'true', 'tidewatch-guide-seen': 'true' };

export const SELECTORS = {
  rows: '#portTableBody tr',
  refresh: '#refreshBtn',
  search: '#searchInput',
  protocolFilter: '#protocolFilter',
  stateFilter: '#stateFilter',
  autoRefresh: '#autoRefreshToggle',
  interval: '#refreshInterval',
  language: '#languageSelect',
  statusText: '#statusText',
  statusDot: '#statusDot',
  spinner: '#loadingSpinner',
  emptyState: '#emptyState',
  count: '#portCount',
  lastUpdate: '#lastUpdate',
  confirmModal: '#confirmModal',
  confirmKill: '#confirmKillBtn',
  cancel: '#cancelBtn',
  successModal: '#successModal',
  successOk: '#successOkBtn',
};

/**
 * Opens the main page with the welcome already seen.
 * Takes the harness's options; `storage` is merged over WELCOME_SEEN.
 * Waits for the start-up load unless options.waitForLoad is false.
 */
export async function openMainPage(browser, options = {}) {
  const opened = await openPage(browser, { ...options, storage: { ...WELCOME_SEEN, ...(options.storage ?? {}) } });
  const mainPage = new MainPage(opened.page, opened.consoleErrors);
  if (options.load !== false && options.waitForLoad !== false) await mainPage.waitForIdle();
  return mainPage;
}

export class MainPage {
  constructor(page, pageErrors = []) {
    this.page = page;
    this.pageErrors = pageErrors;
  }

  // Polls from Node rather than with page.waitForFunction, whose polling in
  // the page would stop while Playwright's fake clock is installed.
  async waitFor(predicate, arg, what = 'condition', timeout = 15000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      if (await this.page.evaluate(predicate, arg)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  /** Waits until no load or termination is running. */
  waitForIdle(timeout) {
    return this.waitFor(
      () =>
        document.readyState === 'complete' &&
        !document.getElementById('refreshBtn').disabled &&
        document.getElementById('loadingSpinner').classList.contains('hidden'),
      undefined,
      'the page to be idle',
      timeout,
    );
  }

  /**
   * Waits for two frames to be drawn. A load's end can change the table's
   * height, and the redraw that follows runs from a resize observer in the
   * next frame, after the page already looks idle.
   */
  settleLayout() {
    return this.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
    );
  }

  waitForCalls(command, count) {
    return this.waitFor(
      ([name, n]) => window.__bridge.calls.filter((call) => call.command === name).length >= n,
      [command, count],
      `${count} ${command} call(s)`,
    );
  }

  waitForMessages(count) {
    return this.waitFor((n) => window.__bridge.messages.length >= n, count, `${count} message dialog(s)`);
  }

  // --- reading the page ---

  /** Every body row as an array of its cell texts. */
  rowTexts() {
    return this.page.$$eval(SELECTORS.rows, (rows) =>
      rows.map((row) => Array.from(row.cells, (cell) => cell.textContent)),
    );
  }

  async column(index) {
    return (await this.rowTexts()).map((cells) => cells[index]);
  }

  ports() {
    return this.column(0);
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  isHidden(selector) {
    return this.page.$eval(selector, (element) => element.classList.contains('hidden'));
  }

  async status() {
    return this.page.evaluate(() => ({
      text: document.getElementById('statusText').textContent,
      dot: document.getElementById('statusDot').className,
    }));
  }

  isRefreshDisabled() {
    return this.page.$eval(SELECTORS.refresh, (button) => button.disabled);
  }

  // --- acting on the page ---

  search(text) {
    return this.page.fill(SELECTORS.search, text);
  }

  filterProtocol(value) {
    return this.page.selectOption(SELECTORS.protocolFilter, value);
  }

  filterState(value) {
    return this.page.selectOption(SELECTORS.stateFilter, value);
  }

  sortBy(field) {
    return this.page.click(`th[data-sort="${field}"]`);
  }

  refresh() {
    return this.page.click(SELECTORS.refresh);
  }

  chooseLanguage(language) {
    return this.page.selectOption(SELECTORS.language, language);
  }

  chooseInterval(milliseconds) {
    return this.page.selectOption(SELECTORS.interval, String(milliseconds));
  }

  setAutoRefresh(on) {
    return on ? this.page.check(SELECTORS.autoRefresh) : this.page.uncheck(SELECTORS.autoRefresh);
  }

  /** Clicks the Kill button of the row at `index` (0 is the top row). */
  clickKill(index) {
    return this.page.locator(SELECTORS.rows).nth(index).locator('button').first().click();
  }

  confirmKill() {
    return this.page.click(SELECTORS.confirmKill);
  }

  cancelKill() {
    return this.page.click(SELECTORS.cancel);
  }

  /**
   * Lets the watch of the port after a confirmed kill run its course (the
   * clock must be installed): the page asks who holds the port until three
   * seconds have passed.
   */
  async watchPortOut() {
    await this.waitFor(() => window.__bridge.calls.at(-1)?.command === 'get_port_holders', undefined, 'the watch');
    await this.tick(3000);
  }

  /** Advances Playwright's clock, firing the timers that fall due. */
  tick(milliseconds) {
    return this.page.clock.runFor(milliseconds);
  }

  // --- the fake bridge ---

  calls(command) {
    return this.page.evaluate((name) => window.__bridge.calls.filter((call) => call.command === name), command);
  }

  messages() {
    return this.page.evaluate(() =>
      window.__bridge.messages.map(({ text, options, dismissed }) => ({ text, options, dismissed })),
    );
  }

  /** Changes what the fake bridge answers to `command` from now on. */
  respond(command, response) {
    return this.page.evaluate(
      ([name, value]) => {
        window.__bridge.responses[name] = value;
      },
      [command, response],
    );
  }

  /** Answers the oldest pending call (of `command`, when given). */
  settleNext(outcome, command) {
    return this.page.evaluate(
      ([value, name]) => window.__bridge.settleNext(value, name ?? undefined),
      [outcome, command ?? null],
    );
  }

  dismissMessages() {
    return this.page.evaluate(() => window.__bridge.dismissMessages());
  }

  /** Page errors other than those of a missing welcome script, which another part owns. */
  ownPageErrors() {
    return this.pageErrors.filter((error) => !/welcomeSystem/.test(error));
  }
}
