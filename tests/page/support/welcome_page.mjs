// Page object of the welcome overlay and the guided tour: their parts by the
// names the page gives them, and the moves a user makes, on a page whose
// clock the test runs by hand.
import { openPage, ORIGIN } from './harness.mjs';

// Opens the page with time standing still from before the first script runs,
// so "t ms after the welcome was shown" is exactly `runFor(t)` after load.
export async function openWelcomePage(browser, { storage, viewport, responses } = {}) {
  const opened = await openPage(browser, { clock: true, load: false, storage, viewport, responses });
  await opened.page.clock.pauseAt(Date.now() + 60_000);
  await opened.page.goto(`${ORIGIN}/`);
  return { ...opened, ui: pageObject(opened.page) };
}

export function pageObject(page) {
  const welcome = page.locator('#welcomeOverlay');
  const guide = page.locator('#guideOverlay');
  return {
    page,
    welcome,
    logo: welcome.locator('.logo-animation'),
    greeting: welcome.locator('.welcome-text'),
    features: welcome.locator('.feature-steps'),
    actions: welcome.locator('.welcome-actions'),
    dotsRow: welcome.locator('.progress-dots'),
    dots: welcome.locator('.dot'),
    cards: welcome.locator('.feature-steps .step'),
    continueButton: welcome.locator('.welcome-actions .btn-primary'),
    skipButton: welcome.locator('.welcome-actions .btn-secondary'),
    helpButton: page.locator('#helpBtn'),
    guide,
    frame: guide.locator('.highlight-area'),
    tooltip: guide.locator('.guide-tooltip'),
    guideTitle: page.locator('#guideTitle'),
    guideDescription: page.locator('#guideDescription'),
    guideTips: page.locator('#guideTipsText'),
    counter: page.locator('#guideCounter'),
    progressFill: guide.locator('.progress-fill'),
    progressText: guide.locator('.progress-text'),
    backButton: guide.locator('.btn-back'),
    guideSkipButton: guide.locator('.btn-skip'),
    nextButton: guide.locator('.btn-next'),

    async tick(ms) {
      await page.clock.runFor(ms);
    },
    // The overlays' entrance animations run on real time while the clock stands
    // still, and Playwright's wait for a steady box would sit them out. A click
    // aimed while the card still slides up lands where the button was, so wait
    // for every animation that ends (the pulses and glows never do), then make
    // a real mouse click at the button's centre.
    async press(locator) {
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((animation) => Number.isFinite(animation.effect?.getComputedTiming().endTime))
            .map((animation) => animation.finished.catch(() => {})),
        ),
      );
      await locator.click({ force: true });
    },
    async hasClass(locator, name) {
      return locator.evaluate((node, cls) => node.classList.contains(cls), name);
    },
    async isShown(locator) {
      return !(await this.hasClass(locator, 'hidden'));
    },
    async stored(key) {
      return page.evaluate((k) => localStorage.getItem(k), key);
    },
    // The stage of the welcome sequence, which the welcome calls its step.
    async currentStep() {
      return page.evaluate(() => welcomeSystem.currentStep);
    },
    async litCards() {
      return this.cards.evaluateAll((cards) =>
        cards.filter((c) => c.classList.contains('active')).map((c) => c.dataset.step),
      );
    },
    async activeDots() {
      return this.dots.evaluateAll((dots) => dots.map((d) => d.classList.contains('active')));
    },
    async visibleText(locator) {
      // Only the half of each language pair that is displayed.
      return locator.evaluate((root) => {
        const shown = [...root.querySelectorAll('.zh-text, .en-text')].filter(
          (node) => node.getClientRects().length > 0,
        );
        return shown.map((node) => node.textContent.trim());
      });
    },
    async box(locator) {
      return locator.evaluate((node) => {
        const { left, top, width, height } = node.getBoundingClientRect();
        return { left, top, width, height };
      });
    },
    // Position as the script set it; the bounding box would include the entrance scale.
    async placed(locator) {
      // The size as set, where the script sets one: CSS transitions run on
      // real time, not the test's clock, so the laid-out size may still be moving.
      return locator.evaluate((node) => ({
        left: parseFloat(node.style.left),
        top: parseFloat(node.style.top),
        width: node.style.width ? parseFloat(node.style.width) : node.offsetWidth,
        height: node.style.height ? parseFloat(node.style.height) : node.offsetHeight,
      }));
    },
    // Walks a first-run welcome to its end with Continue, with the tour allowed to follow.
    async completeWithContinue() {
      await this.tick(4000);
      await this.press(this.continueButton);
    },
  };
}
