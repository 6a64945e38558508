// The first-run welcome overlay and the guided tour, driven through the real
// page in Chromium with Playwright's clock paused, so every stage timer fires
// exactly when the test moves time on.
import { describe, it, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { usePageBrowser, port } from './support/harness.mjs';
import { openWelcomePage, pageObject } from './support/welcome_page.mjs';

const WELCOME_SEEN = 'tidewatch-welcome-seen';
const GUIDE_SEEN = 'tidewatch-guide-seen';
const PORTS = [port(), port({ port: 5432, pid: 77, process_name: 'postgres', command: 'postgres -D /data' })];

// Inline styles keep only a few decimals of a fractional px value.
function assertNear(actual, expected, message) {
  assert.deepEqual(Object.keys(actual).sort(), Object.keys(expected).sort(), message);
  for (const key of Object.keys(expected)) {
    assert.ok(
      Math.abs(actual[key] - expected[key]) < 0.01,
      `${message ?? ''} ${key}: ${actual[key]} is not ${expected[key]}`,
    );
  }
}

const browser = usePageBrowser();

// Opens the page with the welcome's clock paused from before its first script.
const openPaused = (options) =>
  openWelcomePage(browser, { ...options, responses: { get_port_info: { resolve: PORTS } } });

// Scripts and checks outside the page reach the welcome and the tour by these
// names; a rename for clarity would break them while the page still works.
describe('the names the welcome and the tour are reached by', () => {
  let opened;

  it('keeps its members, the card and step fields and the card markup', async () => {
    opened = await openPaused();
    const { page, ui } = opened;
    const initial = await page.evaluate(() => ({
      currentStep: welcomeSystem.currentStep,
      currentFeatureStep: welcomeSystem.currentFeatureStep,
      featureTimer: welcomeSystem.featureTimer,
      cardFields: welcomeSystem.steps.map((step) => Object.keys(step).sort()),
      stepFields: welcomeSystem.guideSteps.map((step) => Object.keys(step).sort()),
      cardTitles: welcomeSystem.steps.map((step) => [step.title, step.titleEn]),
      targets: welcomeSystem.guideSteps.map((step) => step.target),
      methods: ['nextStep', 'updateWelcomeStep', 'startFeatureAnimation', 'skipWelcome', 'completeWelcome']
        .concat(['resetWelcome', 'startGuide', 'showGuide', 'updateGuideStep', 'highlightElement'])
        .concat(['nextGuideStep', 'previousGuideStep', 'skipGuide', 'completeGuide', 'updateLanguageDisplay'])
        .filter((name) => typeof welcomeSystem[name] !== 'function'),
      cards: [...document.querySelectorAll('#welcomeOverlay .feature-steps > div.step')].map((card) => ({
        step: card.dataset.step,
        icon: card.querySelector(':scope > div.step-icon')?.textContent,
        content: card.querySelectorAll(':scope > div.step-content > :is(h3, p):is(.zh-text, .en-text)').length,
      })),
    }));
    assert.deepEqual(initial, {
      currentStep: -1,
      currentFeatureStep: 0,
      featureTimer: null,
      cardFields: Array(3).fill(['description', 'descriptionEn', 'icon', 'title', 'titleEn']),
      stepFields: Array(4).fill(['description', 'descriptionEn', 'target', 'tips', 'tipsEn', 'title', 'titleEn']),
      cardTitles: [
        ['快速扫描', 'Quick Scan'],
        ['网络监控', 'Network Monitoring'],
        ['进程管理', 'Process Management'],
      ],
      targets: ['#refreshBtn', '.port-table', '.filter-controls', '.actions-column'],
      methods: [],
      cards: ['🔍', '🌐', '⚙️'].map((icon, index) => ({ step: String(index), icon, content: 4 })),
    });

    // The stage and the card cycle move the members and the markup together.
    await page.evaluate(() => welcomeSystem.nextStep());
    assert.equal(await ui.currentStep(), 0);
    await ui.tick(3500);
    assert.deepEqual(
      await page.evaluate(() => ({
        currentStep: welcomeSystem.currentStep,
        currentFeatureStep: welcomeSystem.currentFeatureStep,
        timer: welcomeSystem.featureTimer !== null,
        lit: [...document.querySelectorAll('.feature-steps .step.active')].map((card) => card.dataset.step),
      })),
      { currentStep: 2, currentFeatureStep: 1, timer: true, lit: ['0'] },
    );
    await page.evaluate(() => {
      welcomeSystem.currentStep = 3;
      welcomeSystem.updateWelcomeStep();
    });
    assert.equal(await ui.hasClass(ui.actions, 'show'), true);
  });
});

describe('welcome stages', () => {
  let opened;
  beforeEach(async () => {
    opened = await openPaused();
  });

  it('shows the overlay at once on a first run, before any stage', async () => {
    const { ui } = opened;
    assert.equal(await ui.isShown(ui.welcome), true);
    assert.equal(await ui.currentStep(), -1);
    assert.deepEqual(await ui.activeDots(), [false, false, false, false]);
    assert.equal(await ui.hasClass(ui.logo, 'animate'), false);
  });

  it('brings in logo, greeting, cards and buttons at 300, 1200, 2000 and 4000 ms', async () => {
    const { ui } = opened;
    const stages = [
      { at: 300, block: ui.logo, look: 'animate', dots: [true, false, false, false] },
      { at: 1200, block: ui.greeting, look: 'show', dots: [true, true, false, false] },
      { at: 2000, block: ui.features, look: 'show', dots: [true, true, true, false] },
      { at: 4000, block: ui.actions, look: 'show', dots: [true, true, true, true] },
    ];
    let now = 0;
    for (const [stage, { at, block, look, dots }] of stages.entries()) {
      await ui.tick(at - 1 - now);
      assert.equal(await ui.hasClass(block, look), false, `stage ${stage} early at ${at - 1} ms`);
      await ui.tick(1);
      now = at;
      assert.equal(await ui.hasClass(block, look), true, `stage ${stage} at ${at} ms`);
      assert.equal(await ui.currentStep(), stage);
      assert.deepEqual(await ui.activeDots(), dots, `dots at ${at} ms`);
    }
  });

  it('makes the row of dots visible with the first stage', async () => {
    const { ui } = opened;
    assert.equal(await ui.hasClass(ui.dotsRow, 'show'), false);
    await ui.tick(300);
    assert.equal(await ui.hasClass(ui.dotsRow, 'show'), true);
  });

  it('lights one card at a time: card 0 at 3500 ms, then 1, 2, 0 every 1500 ms', async () => {
    const { ui } = opened;
    await ui.tick(3499);
    assert.deepEqual(await ui.litCards(), []);
    const expected = [
      [1, '0'],
      [1500, '1'],
      [1500, '2'],
      [1500, '0'],
      [1500, '1'],
    ];
    for (const [step, card] of expected) {
      await ui.tick(step);
      assert.deepEqual(await ui.litCards(), [card]);
    }
  });
});

describe('welcome Continue and Skip', () => {
  let opened;

  it('advances one stage per Continue click before the last stage', async () => {
    opened = await openPaused();
    const { ui } = opened;
    await ui.press(ui.continueButton);
    assert.equal(await ui.currentStep(), 0);
    assert.equal(await ui.hasClass(ui.logo, 'animate'), true);
    await ui.press(ui.continueButton);
    assert.equal(await ui.currentStep(), 1);
    assert.equal(await ui.hasClass(ui.greeting, 'show'), true);
    assert.equal(await ui.hasClass(ui.features, 'show'), false);
    assert.equal(await ui.isShown(ui.welcome), true);
    assert.equal(await ui.stored(WELCOME_SEEN), null);
  });

  it('lets the timers move on from a stage reached by clicking', async () => {
    opened = await openPaused();
    const { ui } = opened;
    await ui.press(ui.continueButton);
    await ui.press(ui.continueButton);
    await ui.tick(2000);
    assert.equal(await ui.currentStep(), 2);
  });

  it('completes at the last stage, stores the key and starts the tour 1000 ms later', async () => {
    opened = await openPaused();
    const { ui } = opened;
    await ui.completeWithContinue();
    assert.equal(await ui.stored(WELCOME_SEEN), 'true');
    assert.equal(await ui.isShown(ui.welcome), false);
    await ui.tick(999);
    assert.equal(await ui.isShown(ui.guide), false);
    await ui.tick(1);
    assert.equal(await ui.isShown(ui.guide), true);
    assert.equal(await ui.counter.textContent(), '1/4');
  });

  for (const seen of ['true', 'yes']) {
    it(`does not start the tour when its key already holds "${seen}"`, async () => {
      opened = await openPaused({ storage: { [GUIDE_SEEN]: seen } });
      const { ui } = opened;
      await ui.completeWithContinue();
      await ui.tick(5000);
      assert.equal(await ui.isShown(ui.guide), false);
      assert.equal(await ui.stored(WELCOME_SEEN), 'true');
    });
  }

  it('starts the tour when its key is stored empty', async () => {
    opened = await openPaused({ storage: { [GUIDE_SEEN]: '' } });
    const { ui } = opened;
    await ui.completeWithContinue();
    await ui.tick(1000);
    assert.equal(await ui.isShown(ui.guide), true);
  });

  for (const at of [0, 2500, 4000]) {
    it(`Skip at ${at} ms stores the key, hides the overlay and starts no tour`, async () => {
      opened = await openPaused();
      const { ui } = opened;
      await ui.tick(at);
      await ui.press(ui.skipButton);
      assert.equal(await ui.stored(WELCOME_SEEN), 'true');
      assert.equal(await ui.isShown(ui.welcome), false);
      await ui.tick(6000);
      assert.equal(await ui.isShown(ui.guide), false);
      assert.equal(await ui.stored(GUIDE_SEEN), null);
    });
  }

  it('stops lighting cards once the welcome is closed', async () => {
    opened = await openPaused();
    const { ui } = opened;
    await ui.tick(5000);
    await ui.press(ui.skipButton);
    const lit = await ui.litCards();
    await ui.tick(4500);
    assert.deepEqual(await ui.litCards(), lit);
  });
});

describe('welcome layout', () => {
  let opened;

  // The smallest window the app allows, and its default size.
  for (const viewport of [
    { width: 800, height: 600 },
    { width: 1000, height: 700 },
  ]) {
    for (const language of ['en', 'zh']) {
      it(`keeps the buttons and dots on screen at ${viewport.width} × ${viewport.height} in ${language}`, async () => {
        opened = await openPaused({ viewport, storage: { language } });
        const { ui } = opened;
        await ui.tick(4000);
        for (const locator of [ui.skipButton, ui.continueButton, ui.dots.last()]) {
          const hit = await locator.evaluate((node) => {
            const { left, top, width, height } = node.getBoundingClientRect();
            return node.contains(document.elementFromPoint(left + width / 2, top + height / 2));
          });
          assert.ok(hit, await locator.evaluate((node) => node.outerHTML));
        }
      });
    }
  }
});

describe('later loads', () => {
  let opened;

  it('shows neither welcome nor tour once the welcome was skipped', async () => {
    opened = await openPaused();
    await opened.ui.press(opened.ui.skipButton);
    await opened.page.reload();
    const ui = pageObject(opened.page);
    await ui.tick(6000);
    assert.equal(await ui.isShown(ui.welcome), false);
    assert.equal(await ui.isShown(ui.guide), false);
  });

  it('shows the welcome again when its key is stored empty', async () => {
    opened = await openPaused({ storage: { [WELCOME_SEEN]: '' } });
    assert.equal(await opened.ui.isShown(opened.ui.welcome), true);
  });

  it('window.resetWelcome forgets both keys and reloads into a first run', async () => {
    opened = await openPaused({ storage: { [WELCOME_SEEN]: 'true', [GUIDE_SEEN]: 'true' } });
    assert.equal(await opened.ui.isShown(opened.ui.welcome), false);
    await Promise.all([opened.page.waitForEvent('load'), opened.page.evaluate(() => window.resetWelcome())]);
    const ui = pageObject(opened.page);
    assert.equal(await ui.stored(WELCOME_SEEN), null);
    assert.equal(await ui.stored(GUIDE_SEEN), null);
    assert.equal(await ui.isShown(ui.welcome), true);
  });
});

describe('Help replays the welcome', () => {
  let opened;

  it('shows the overlay at once in its final look and forgets both keys', async () => {
    opened = await openPaused({ storage: { [GUIDE_SEEN]: 'true' } });
    const { ui } = opened;
    await ui.tick(4000);
    await ui.press(ui.skipButton);
    await ui.press(ui.helpButton);
    assert.equal(await ui.isShown(ui.welcome), true);
    assert.equal(await ui.stored(WELCOME_SEEN), null);
    assert.equal(await ui.stored(GUIDE_SEEN), null);
    assert.equal(await ui.currentStep(), -1);
    assert.deepEqual(await ui.activeDots(), [true, true, true, true]);
    // No transition runs when a shown look is displayed again, so the computed values are final.
    for (const block of [ui.logo, ui.greeting, ui.features, ui.actions, ui.dotsRow]) {
      assert.equal(await block.evaluate((node) => getComputedStyle(node).opacity), '1');
    }
  });

  it('completes with Continue only once the stage is back at 3, then leads into the tour', async () => {
    opened = await openPaused();
    const { ui } = opened;
    await ui.tick(4000);
    await ui.press(ui.skipButton);
    await ui.press(ui.helpButton);
    for (const stage of [0, 1, 2, 3]) {
      await ui.press(ui.continueButton);
      assert.equal(await ui.currentStep(), stage);
      assert.equal(await ui.isShown(ui.welcome), true);
    }
    await ui.press(ui.continueButton);
    assert.equal(await ui.isShown(ui.welcome), false);
    await ui.tick(1000);
    assert.equal(await ui.isShown(ui.guide), true);
  });

  it('continues the card rotation where the last showing stopped', async () => {
    opened = await openPaused();
    const { ui } = opened;
    await ui.tick(5000); // cards 0 and 1 have been lit
    await ui.press(ui.skipButton);
    await ui.press(ui.helpButton);
    await ui.tick(3500);
    assert.deepEqual(await ui.litCards(), ['2']);
  });

  // Help soon after an early Skip: the first showing's timers are still pending.
  it('drops the stage timers of an earlier showing', async () => {
    opened = await openPaused();
    const { ui } = opened;
    await ui.press(ui.skipButton);
    await ui.tick(1000);
    await ui.press(ui.helpButton);
    // The first showing's 4000 ms timer would fall 3000 ms into this one.
    await ui.tick(3000);
    assert.equal(await ui.currentStep(), 2);
    await ui.press(ui.continueButton);
    assert.equal(await ui.isShown(ui.welcome), true);
  });

  // A cycle started after an early Skip must not keep running beside the replay's cycle.
  it('runs a single card cycle after a replay, stopped by the next close', async () => {
    opened = await openPaused();
    const { ui } = opened;
    await ui.tick(500);
    await ui.press(ui.skipButton);
    await ui.tick(2500); // the first showing's cycle starts, hidden, at 2000 ms
    await ui.press(ui.helpButton);
    await ui.tick(3500);
    const seen = [];
    for (let tick = 0; tick < 4; tick += 1) {
      seen.push(...(await ui.litCards()));
      await ui.tick(1500);
    }
    const order = seen.map(Number);
    for (let index = 1; index < order.length; index += 1) {
      assert.equal(order[index], (order[index - 1] + 1) % 3, `cards lit in order: ${order}`);
    }
    await ui.press(ui.skipButton);
    const lit = await ui.litCards();
    await ui.tick(4500);
    assert.deepEqual(await ui.litCards(), lit);
  });
});

describe('guided tour steps', () => {
  let opened;
  beforeEach(async () => {
    opened = await openPaused();
    await opened.ui.completeWithContinue();
    await opened.ui.tick(1000);
  });

  async function stepShown(ui) {
    return {
      counter: await ui.counter.textContent(),
      width: await ui.progressFill.evaluate((node) => node.style.width),
      progress: await ui.progressText.evaluate((node) => [...node.children].map((child) => child.textContent)),
      back: await ui.backButton.evaluate((node) => getComputedStyle(node).display),
      next: await ui.visibleText(ui.nextButton),
      title: await ui.guideTitle.textContent(),
    };
  }

  it('holds the logo and the frame still under reduced motion, and pulses them otherwise', async () => {
    const { page } = opened;
    const animations = () =>
      page.$$eval('.welcome-overlay .node, .welcome-overlay .connection, .guide-overlay .highlight-area', (nodes) => [
        ...new Set(nodes.map((node) => getComputedStyle(node).animationName)),
      ]);
    assert.deepEqual((await animations()).sort(), ['glow', 'highlight-pulse', 'pulse']);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await animations(), ['none']);
  });

  it('shows counter, bar, progress text and buttons for each step', async () => {
    const { ui } = opened;
    const expected = [
      { counter: '1/4', width: '25%', back: 'none', next: ['Next'], title: 'Start Scanning' },
      { counter: '2/4', width: '50%', back: 'block', next: ['Next'], title: 'Port List' },
      { counter: '3/4', width: '75%', back: 'block', next: ['Next'], title: 'Filter Functions' },
      { counter: '4/4', width: '100%', back: 'block', next: ['Finish'], title: 'Process Actions' },
    ];
    for (const [index, step] of expected.entries()) {
      if (index > 0) await ui.press(ui.nextButton);
      const n = index + 1;
      assert.deepEqual(await stepShown(ui), { ...step, progress: [`引导进度 ${n}/4`, `Guide Progress ${n}/4`] });
    }
  });

  it('fills the tooltip with the English texts of the step', async () => {
    const { ui } = opened;
    assert.equal(
      await ui.guideDescription.textContent(),
      'Click this button to start scanning all active ports in the system. The scan usually takes only a few seconds.',
    );
    assert.equal(
      await ui.guideTips.textContent(),
      'Recommend doing a full scan first to understand the current system status',
    );
  });

  // The table is wider than the 1000 px window (it scrolls sideways there),
  // so its frame ends at the window's edge.
  it('frames each target 8 px outside its box, within the window', async () => {
    const { ui, page } = opened;
    const view = page.viewportSize();
    for (const [index, selector] of ['#refreshBtn', '.port-table', '.filter-controls', '.actions-column'].entries()) {
      if (index > 0) await ui.press(ui.nextButton);
      const target = await ui.box(page.locator(selector).first());
      const frame = await ui.placed(ui.frame);
      const framed = await ui.frame.evaluate((node) => ({
        width: parseFloat(node.style.width),
        height: parseFloat(node.style.height),
      }));
      const left = Math.max(0, target.left - 8);
      const top = Math.max(0, target.top - 8);
      const right = Math.min(view.width, target.left + target.width + 8);
      const bottom = Math.min(view.height, target.top + target.height + 8);
      assertNear(
        { left: frame.left, top: frame.top, ...framed },
        { left, top, width: right - left, height: bottom - top },
        selector,
      );
    }
  });

  it("keeps every step's tooltip inside the 1000 × 700 window", async () => {
    const { ui } = opened;
    for (let step = 1; step <= 4; step += 1) {
      if (step > 1) await ui.press(ui.nextButton);
      const { left, top, width, height } = await ui.placed(ui.tooltip);
      assert.ok(
        left >= 0 && top >= 0 && left + width <= 1000 && top + height <= 700,
        `step ${step}: ${JSON.stringify({ left, top, width, height })}`,
      );
    }
  });

  it('goes back to step 1 with its texts, counter, bar and frame', async () => {
    const { ui } = opened;
    const first = { shown: await stepShown(ui), frame: await ui.placed(ui.frame) };
    await ui.press(ui.nextButton);
    await ui.press(ui.backButton);
    assert.deepEqual({ shown: await stepShown(ui), frame: await ui.placed(ui.frame) }, first);
  });

  it('Finish on step 4 ends the tour and stores its key', async () => {
    const { ui } = opened;
    for (let step = 1; step < 4; step += 1) await ui.press(ui.nextButton);
    assert.equal(await ui.stored(GUIDE_SEEN), null);
    await ui.press(ui.nextButton);
    assert.equal(await ui.isShown(ui.guide), false);
    assert.equal(await ui.stored(GUIDE_SEEN), 'true');
  });

  it('Skip on a middle step ends the tour and stores its key', async () => {
    const { ui } = opened;
    await ui.press(ui.nextButton);
    await ui.press(ui.guideSkipButton);
    assert.equal(await ui.isShown(ui.guide), false);
    assert.equal(await ui.stored(GUIDE_SEEN), 'true');
  });

  it('keeps the page underneath from taking clicks', async () => {
    const { ui, page } = opened;
    const callsBefore = await page.evaluate(() => window.__bridge.calls.length);
    await page.mouse.click(...(await centreOf(ui, page.locator('#refreshBtn'))));
    assert.equal(await page.evaluate(() => window.__bridge.calls.length), callsBefore);
  });

  it('leaves frame and tooltip in place when the target is missing, while the texts move on', async () => {
    const { ui, page } = opened;
    const before = { frame: await ui.placed(ui.frame), tooltip: await ui.placed(ui.tooltip) };
    await page.evaluate(() => document.querySelector('.port-table').remove());
    await ui.press(ui.nextButton);
    assert.equal(await ui.counter.textContent(), '2/4');
    assert.equal(await ui.guideTitle.textContent(), 'Port List');
    assert.equal(await ui.progressFill.evaluate((node) => node.style.width), '50%');
    assert.deepEqual({ frame: await ui.placed(ui.frame), tooltip: await ui.placed(ui.tooltip) }, before);
  });

  it('ignores a selector the browser cannot parse', async () => {
    const { ui, page } = opened;
    const before = await ui.placed(ui.frame);
    await page.evaluate(() => welcomeSystem.highlightElement('##not a selector'));
    assert.deepEqual(await ui.placed(ui.frame), before);
    assert.deepEqual(opened.consoleErrors, []);
  });
});

async function centreOf(ui, locator) {
  const { left, top, width, height } = await ui.box(locator);
  return [left + width / 2, top + height / 2];
}

describe('tooltip placement at the window edges', () => {
  let opened;
  before(async () => {
    opened = await openPaused({ storage: { [WELCOME_SEEN]: 'true' } });
    await opened.page.evaluate(() => welcomeSystem.startGuide());
  });

  // A fixed box stands in for a control at each edge of the 1000 × 700 window.
  async function placeFor(box) {
    const { page, ui } = opened;
    await page.evaluate(
      (style) => {
        let target = document.getElementById('edgeTarget');
        if (!target) {
          target = document.createElement('div');
          target.id = 'edgeTarget';
          target.style.position = 'fixed';
          document.body.append(target);
        }
        Object.assign(target.style, style);
        welcomeSystem.highlightElement('#edgeTarget');
      },
      { left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px` },
    );
    return ui.placed(ui.tooltip);
  }

  const cases = [
    {
      name: 'centred below a target in the open',
      box: { left: 400, top: 100, width: 200, height: 40 },
      expect: (t) => ({ left: 500 - t.width / 2, top: 160 }),
    },
    {
      name: 'held 20 px from the left edge',
      box: { left: 0, top: 100, width: 40, height: 30 },
      expect: () => ({ left: 20, top: 150 }),
    },
    {
      name: 'ending 20 px before the right edge',
      box: { left: 960, top: 100, width: 40, height: 30 },
      expect: (t) => ({ left: 1000 - t.width - 20, top: 150 }),
    },
    {
      name: 'moved 20 px above a target near the bottom',
      box: { left: 400, top: 600, width: 200, height: 40 },
      expect: (t) => ({ left: 500 - t.width / 2, top: 600 - t.height - 20 }),
    },
    {
      name: 'held 20 px from the top when a tall target leaves no room above or below',
      box: { left: 30, top: 150, width: 940, height: 500 },
      expect: (t) => ({ left: 500 - t.width / 2, top: 20 }),
    },
    {
      name: 'above and clamped right in the bottom right corner',
      box: { left: 980, top: 660, width: 20, height: 20 },
      expect: (t) => ({ left: 1000 - t.width - 20, top: 660 - t.height - 20 }),
    },
  ];

  for (const { name, box, expect } of cases) {
    it(name, async () => {
      const placed = await placeFor(box);
      assertNear({ left: placed.left, top: placed.top }, expect(placed));
      const frame = await opened.ui.placed(opened.ui.frame);
      // 8 px outside the target, but never outside the window.
      assertNear(
        { left: frame.left, top: frame.top },
        { left: Math.max(0, box.left - 8), top: Math.max(0, box.top - 8) },
      );
    });
  }

  it('stays below when it just fits above the bottom margin', async () => {
    const { height } = await opened.ui.placed(opened.ui.tooltip);
    // Bottom of the tooltip lands exactly at innerHeight - 20.
    const top = 700 - 20 - height - 20 - 30;
    const placed = await placeFor({ left: 400, top, width: 200, height: 30 });
    assert.equal(placed.top, top + 30 + 20);
  });
});

describe('languages', () => {
  let opened;

  const cases = [
    {
      language: 'zh',
      welcome: [
        '欢迎使用 Tidewatch',
        '专业的端口监控工具',
        '快速扫描',
        '一键扫描所有活跃端口，快速了解系统状态',
        '网络监控',
        '实时监控网络连接，查看端口使用情况',
        '进程管理',
        '识别占用端口的进程，轻松管理系统资源',
        '跳过引导',
        '继续',
      ],
      step1: {
        title: '开始扫描',
        description: '点击这个按钮开始扫描系统中所有活跃的端口。扫描过程通常只需要几秒钟。',
        tips: '建议先进行一次完整扫描，了解系统当前状态',
      },
      buttons: ['跳过', '下一步'],
      lastNext: ['完成'],
      progress: ['引导进度 1/4'],
    },
    {
      language: 'en',
      welcome: [
        'Welcome to Tidewatch',
        'Professional Port Monitoring Tool',
        'Quick Scan',
        'Scan all active ports with one click to quickly understand system status',
        'Network Monitoring',
        'Monitor network connections in real-time and view port usage',
        'Process Management',
        'Identify processes using ports and easily manage system resources',
        'Skip',
        'Continue',
      ],
      step1: {
        title: 'Start Scanning',
        description:
          'Click this button to start scanning all active ports in the system. The scan usually takes only a few seconds.',
        tips: 'Recommend doing a full scan first to understand the current system status',
      },
      buttons: ['Skip', 'Next'],
      lastNext: ['Finish'],
      progress: ['Guide Progress 1/4'],
    },
  ];

  for (const { language, welcome, step1, buttons, lastNext, progress } of cases) {
    it(`shows only the ${language} texts of the welcome and the tour`, async () => {
      opened = await openPaused({ storage: { language } });
      const { ui } = opened;
      assert.deepEqual(await ui.visibleText(ui.welcome), welcome);
      await ui.completeWithContinue();
      await ui.tick(1000);
      assert.deepEqual(
        {
          title: await ui.guideTitle.textContent(),
          description: await ui.guideDescription.textContent(),
          tips: await ui.guideTips.textContent(),
        },
        step1,
      );
      // Previous is hidden on step 1, so only Skip and Next are read.
      assert.deepEqual(await ui.visibleText(ui.guide.locator('.tooltip-actions')), buttons);
      assert.deepEqual(await ui.visibleText(ui.progressText), progress);
      for (let step = 1; step < 4; step += 1) await ui.press(ui.nextButton);
      assert.deepEqual(await ui.visibleText(ui.nextButton), lastNext);
    });
  }

  it('falls back to English when the page has no language', async () => {
    opened = await openPaused({ storage: { [WELCOME_SEEN]: 'true' } });
    const { ui, page } = opened;
    await page.evaluate(() => {
      currentLanguage = undefined;
      welcomeSystem.resetWelcome();
      welcomeSystem.showWelcomeAnimation();
      welcomeSystem.startGuide();
    });
    assert.deepEqual((await ui.visibleText(ui.welcome)).slice(0, 2), [
      'Welcome to Tidewatch',
      'Professional Port Monitoring Tool',
    ]);
    assert.equal(await ui.guideTitle.textContent(), 'Start Scanning');
  });
});
