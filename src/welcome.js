// First-run welcome overlay and the four-step guided tour that follows it.
// The welcome plays in timed stages, the third of which cycles through three
// feature cards; the tour frames one part of the page per step.
// "Step" means three things here, by the names the page's scripts and checks
// rely on: `currentStep` is the stage of the welcome sequence, `steps` and
// `currentFeatureStep` are the feature cards and the next one to light, and
// `guideSteps` / `currentGuideStep` are the tour's steps.
// Both overlays carry their own texts, in both languages at once;
// `updateLanguageDisplay` shows one of each pair. The page's language
// (`currentLanguage`), its local storage and its keyboard handling of dialogs
// come from the page's other scripts.

/* global welcomeTexts, closeDialog, currentLanguage, openDialog, readStored, removeStored, writeStored */
/* exported welcomeSystem */

/** Drives the welcome overlay and the guided tour; one instance, `welcomeSystem`. */
class WelcomeSystem {
  static WELCOME_SEEN_KEY = 'tidewatch-welcome-seen';
  static GUIDE_SEEN_KEY = 'tidewatch-guide-seen';

  // Delay of each stage of the welcome, counted from the moment it is shown.
  static STAGE_DELAYS_MS = [300, 1200, 2000, 4000];
  static FEATURE_STAGE = 2;
  static LAST_STAGE = 3;
  static FEATURE_CARD_PERIOD_MS = 1500;
  static GUIDE_START_DELAY_MS = 1000;

  // Gaps of the tour's frame and tooltip around their target, in px.
  static FRAME_MARGIN = 8;
  static TOOLTIP_GAP = 20;
  static WINDOW_MARGIN = 20;

  constructor() {
    // Stage of the welcome sequence applied last: -1 before the first, then 0 to 3.
    this.currentStep = -1;
    // Index of the feature card the next tick of the feature cycle lights.
    this.currentFeatureStep = 0;
    this.featureTimer = null;
    // Pending stage timers of the showing on screen, so a new showing can
    // drop those of an earlier one instead of letting them move its stage.
    this.stageTimers = [];
    // The feature cards and the tour's steps, each instance with its own copy.
    this.steps = welcomeTexts.steps.map((step) => ({ ...step }));
    this.guideSteps = welcomeTexts.guideSteps.map((step) => ({ ...step }));
  }

  /** Builds both overlays and plays the welcome on a first run. */
  init() {
    if (!this.welcomeOverlay) this.createWelcomeHTML();
    if (!this.guideOverlay) this.createGuideHTML();
    this.updateLanguageDisplay();
    if (!this.isFlagSet(WelcomeSystem.WELCOME_SEEN_KEY) && !this.startsOnPort()) this.showWelcomeAnimation();
  }

  /**
   * Whether the window was opened on one port (`tidewatch --show-port N`): the
   * user came for that port, so the welcome waits for another start, unseen.
   */
  startsOnPort() {
    const start = window.tidewatchStart;
    return start !== null && typeof start === 'object' && Number.isInteger(start.showPort);
  }

  // ---- language ----------------------------------------------------------

  isEnglish() {
    return currentLanguage === 'en' || !currentLanguage;
  }

  /** Shows the English or the Chinese element of every bilingual pair. */
  updateLanguageDisplay() {
    const english = this.isEnglish();
    for (const element of document.querySelectorAll('.zh-text')) element.style.display = english ? 'none' : 'block';
    for (const element of document.querySelectorAll('.en-text')) element.style.display = english ? 'block' : 'none';
  }

  // ---- local storage -----------------------------------------------------

  isFlagSet(key) {
    return readStored(key) !== '';
  }

  setFlag(key) {
    writeStored(key, 'true');
  }

  clearFlag(key) {
    removeStored(key);
  }

  // ---- markup ------------------------------------------------------------

  createWelcomeHTML() {
    const { element, textPair, labelledButton } = WelcomeSystem;
    const overlay = element('div', 'welcome-overlay hidden');
    overlay.id = 'welcomeOverlay';
    overlay.append(element('div', 'welcome-backdrop'));

    const container = element('div', 'welcome-container');

    this.logoBlock = element('div', 'logo-animation');
    const circle = element('div', 'logo-circle');
    const nodes = element('div', 'network-nodes');
    nodes.append(
      element('div', 'node main-node'),
      element('div', 'node left-node'),
      element('div', 'node right-node'),
      element('div', 'connection left-line'),
      element('div', 'connection right-line'),
    );
    circle.append(nodes, element('div', 'port-indicator', '80'));
    this.logoBlock.append(circle);

    this.greetingBlock = element('div', 'welcome-text');
    this.greetingBlock.append(
      ...textPair('h1', welcomeTexts.pairs.welcome_title),
      ...textPair('p', welcomeTexts.pairs.welcome_subtitle),
    );

    this.featureBlock = element('div', 'feature-steps');
    this.featureCards = this.steps.map((step, index) => {
      const card = element('div', 'step');
      card.dataset.step = String(index);
      const content = element('div', 'step-content');
      content.append(
        ...textPair('h3', { zh: step.title, en: step.titleEn }),
        ...textPair('p', { zh: step.description, en: step.descriptionEn }),
      );
      card.append(element('div', 'step-icon', step.icon), content);
      return card;
    });
    this.featureBlock.append(...this.featureCards);

    this.actionsBlock = element('div', 'welcome-actions');
    this.actionsBlock.append(
      labelledButton('btn-secondary', welcomeTexts.pairs.welcome_skip, () => this.skipWelcome()),
      labelledButton('btn-primary', welcomeTexts.pairs.welcome_continue, () => this.nextStep()),
    );

    this.dotsRow = element('div', 'progress-dots');
    this.dots = WelcomeSystem.STAGE_DELAYS_MS.map(() => element('div', 'dot'));
    this.dotsRow.append(...this.dots);

    container.setAttribute('role', 'dialog');
    container.setAttribute('aria-modal', 'true');
    container.append(this.logoBlock, this.greetingBlock, this.featureBlock, this.actionsBlock, this.dotsRow);
    this.welcomeContainer = container;
    overlay.append(container);
    document.body.append(overlay);
    this.welcomeOverlay = overlay;
  }

  createGuideHTML() {
    const { element, textPair, labelledButton } = WelcomeSystem;
    const overlay = element('div', 'guide-overlay hidden');
    overlay.id = 'guideOverlay';

    this.highlightArea = element('div', 'highlight-area');

    this.guideTooltip = element('div', 'guide-tooltip');
    this.guideTooltip.setAttribute('role', 'dialog');
    this.guideTooltip.setAttribute('aria-modal', 'true');
    this.guideTooltip.setAttribute('aria-labelledby', 'guideTitle');
    const content = element('div', 'tooltip-content');
    const header = element('div', 'tooltip-header');
    this.guideTitle = element('h3');
    this.guideTitle.id = 'guideTitle';
    this.guideCounter = element('span', 'step-counter');
    this.guideCounter.id = 'guideCounter';
    header.append(this.guideTitle, this.guideCounter);
    this.guideDescription = element('p');
    this.guideDescription.id = 'guideDescription';
    const tips = element('div', 'tooltip-tips');
    tips.id = 'guideTips';
    this.guideTipsText = element('span');
    this.guideTipsText.id = 'guideTipsText';
    tips.append(element('div', 'tip-icon', '💡'), this.guideTipsText);
    content.append(header, this.guideDescription, tips);

    const actions = element('div', 'tooltip-actions');
    const TEXTS = welcomeTexts.pairs;
    this.backButton = labelledButton('btn-back', TEXTS.guide_previous, () => this.previousGuideStep());
    const skipButton = labelledButton('btn-skip', TEXTS.guide_skip, () => this.skipGuide());
    this.nextButton = labelledButton('btn-next', TEXTS.guide_next, () => this.nextGuideStep());
    actions.append(this.backButton, skipButton, this.nextButton);
    this.guideTooltip.append(element('div', 'tooltip-arrow'), content, actions);

    const progress = element('div', 'guide-progress');
    const bar = element('div', 'progress-bar');
    this.progressFill = element('div', 'progress-fill');
    bar.append(this.progressFill);
    this.progressText = element('span', 'progress-text');
    this.progressText.append(...textPair('span', WelcomeSystem.progressTexts(`1/${this.guideSteps.length}`)));
    progress.append(bar, this.progressText);

    overlay.append(element('div', 'guide-backdrop'), this.highlightArea, this.guideTooltip, progress);
    document.body.append(overlay);
    this.guideOverlay = overlay;
  }

  // ---- welcome -----------------------------------------------------------

  /** Shows the welcome overlay and starts its timed stages. */
  showWelcomeAnimation() {
    if (!this.welcomeOverlay) return;
    this.cancelStageTimers();
    this.welcomeOverlay.classList.remove('hidden');
    this.updateLanguageDisplay();
    WelcomeSystem.holdKeyboard(this.welcomeContainer, () => this.skipWelcome());
    this.stageTimers = WelcomeSystem.STAGE_DELAYS_MS.map((delay, stage) =>
      setTimeout(() => {
        this.currentStep = stage;
        this.updateWelcomeStep();
        if (stage === WelcomeSystem.FEATURE_STAGE) this.startFeatureAnimation();
      }, delay),
    );
  }

  cancelStageTimers() {
    for (const timer of this.stageTimers) clearTimeout(timer);
    this.stageTimers = [];
  }

  /** Applies the stage held in `currentStep`. Classes are only ever added, so a replay starts from the final look. */
  updateWelcomeStep() {
    if (!this.welcomeOverlay) return;
    this.dots.forEach((dot, index) => {
      if (index <= this.currentStep) dot.classList.add('active');
    });
    // The dots appear with the first stage, so the progress is visible from the start.
    if (this.currentStep >= 0) this.dotsRow.classList.add('show');
    const stageLooks = [
      [this.logoBlock, 'animate'],
      [this.greetingBlock, 'show'],
      [this.featureBlock, 'show'],
      [this.actionsBlock, 'show'],
    ];
    const look = stageLooks[this.currentStep];
    if (look) look[0].classList.add(look[1]);
  }

  startFeatureAnimation() {
    // An earlier cycle is stopped first: its handle would otherwise be lost
    // and two cycles would light the cards at once, forever.
    this.stopFeatureAnimation();
    this.featureTimer = setInterval(() => {
      for (const card of this.featureCards) card.classList.remove('active');
      this.featureCards[this.currentFeatureStep]?.classList.add('active');
      this.currentFeatureStep = (this.currentFeatureStep + 1) % this.featureCards.length;
    }, WelcomeSystem.FEATURE_CARD_PERIOD_MS);
  }

  stopFeatureAnimation() {
    if (this.featureTimer !== null) clearInterval(this.featureTimer);
  }

  /** Continue: advances one stage, or completes the welcome from the last stage. */
  nextStep() {
    if (this.currentStep < WelcomeSystem.LAST_STAGE) {
      this.currentStep += 1;
      this.updateWelcomeStep();
    } else {
      this.completeWelcome();
    }
  }

  skipWelcome() {
    this.completeWelcome(true);
  }

  completeWelcome(isSkipped = false) {
    this.setFlag(WelcomeSystem.WELCOME_SEEN_KEY);
    this.welcomeOverlay?.classList.add('hidden');
    WelcomeSystem.releaseKeyboard(this.welcomeContainer);
    this.stopFeatureAnimation();
    if (!isSkipped) setTimeout(() => this.startGuide(), WelcomeSystem.GUIDE_START_DELAY_MS);
  }

  /** Forgets that the welcome and the tour were seen. */
  resetWelcome() {
    this.clearFlag(WelcomeSystem.WELCOME_SEEN_KEY);
    this.clearFlag(WelcomeSystem.GUIDE_SEEN_KEY);
    this.currentStep = -1;
    this.currentGuideStep = 0;
  }

  // ---- guided tour -------------------------------------------------------

  startGuide() {
    if (this.isFlagSet(WelcomeSystem.GUIDE_SEEN_KEY)) return;
    this.currentGuideStep = 0;
    this.showGuide();
  }

  showGuide() {
    if (!this.guideOverlay) return;
    this.guideOverlay.classList.remove('hidden');
    this.updateLanguageDisplay();
    this.updateGuideStep();
    WelcomeSystem.holdKeyboard(this.guideTooltip, () => this.skipGuide(), this.nextButton);
  }

  updateGuideStep() {
    const step = this.guideSteps[this.currentGuideStep];
    if (!step || !this.guideOverlay) return;
    const number = this.currentGuideStep + 1;
    const total = this.guideSteps.length;
    const english = this.isEnglish();

    this.guideTitle.textContent = english ? step.titleEn : step.title;
    this.guideDescription.textContent = english ? step.descriptionEn : step.description;
    this.guideTipsText.textContent = english ? step.tipsEn : step.tips;

    const counter = `${number}/${total}`;
    this.guideCounter.textContent = counter;
    this.progressFill.style.width = `${(number / total) * 100}%`;
    WelcomeSystem.setPair(this.progressText, WelcomeSystem.progressTexts(counter));

    this.highlightElement(step.target);

    this.backButton.style.display = number > 1 ? 'block' : 'none';
    const last = number === total;
    WelcomeSystem.setPair(this.nextButton, last ? welcomeTexts.pairs.guide_finish : welcomeTexts.pairs.guide_next);
  }

  /** Frames the first element matching `selector` and places the tooltip beside it. */
  highlightElement(selector) {
    const target = WelcomeSystem.firstMatch(selector);
    if (!target) return;
    const box = target.getBoundingClientRect();
    const { FRAME_MARGIN, TOOLTIP_GAP, WINDOW_MARGIN } = WelcomeSystem;

    // The frame stays inside the window: a target at the window's edge (or
    // wider than it) would otherwise have its frame cut off there.
    const frameLeft = Math.max(0, box.left - FRAME_MARGIN);
    const frameTop = Math.max(0, box.top - FRAME_MARGIN);
    const frameRight = Math.min(window.innerWidth, box.right + FRAME_MARGIN);
    const frameBottom = Math.min(window.innerHeight, box.bottom + FRAME_MARGIN);
    Object.assign(this.highlightArea.style, {
      left: `${frameLeft}px`,
      top: `${frameTop}px`,
      width: `${Math.max(0, frameRight - frameLeft)}px`,
      height: `${Math.max(0, frameBottom - frameTop)}px`,
    });

    // offsetWidth/Height ignore the tooltip's entrance scale, unlike the bounding box.
    const tooltipWidth = this.guideTooltip.offsetWidth;
    const tooltipHeight = this.guideTooltip.offsetHeight;
    let left = box.left + box.width / 2 - tooltipWidth / 2;
    let top = box.bottom + TOOLTIP_GAP;

    if (left < WINDOW_MARGIN) left = WINDOW_MARGIN;
    if (left + tooltipWidth > window.innerWidth - WINDOW_MARGIN)
      left = window.innerWidth - tooltipWidth - WINDOW_MARGIN;
    if (top + tooltipHeight > window.innerHeight - WINDOW_MARGIN) {
      top = box.top - tooltipHeight - TOOLTIP_GAP;
      // A target taller than the room left around it (the port table) would
      // push the tooltip's title and counter off the top of the window; it
      // then overlaps the target instead.
      if (top < WINDOW_MARGIN) top = WINDOW_MARGIN;
    }

    this.guideTooltip.style.left = `${left}px`;
    this.guideTooltip.style.top = `${top}px`;
  }

  nextGuideStep() {
    if (this.currentGuideStep < this.guideSteps.length - 1) {
      this.currentGuideStep += 1;
      this.updateGuideStep();
    } else {
      this.completeGuide();
    }
  }

  previousGuideStep() {
    if (this.currentGuideStep > 0) {
      this.currentGuideStep -= 1;
      this.updateGuideStep();
    }
  }

  skipGuide() {
    this.completeGuide();
  }

  completeGuide() {
    this.setFlag(WelcomeSystem.GUIDE_SEEN_KEY);
    this.guideOverlay?.classList.add('hidden');
    WelcomeSystem.releaseKeyboard(this.guideTooltip);
  }

  // ---- DOM helpers -------------------------------------------------------
  // Kept on the class so this file adds only two names to the page's globals.

  static element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  /** The Chinese and the English element of one bilingual text `{ zh, en }`. */
  static textPair(tag, texts) {
    const { element } = WelcomeSystem;
    return [element(tag, 'zh-text', texts.zh), element(tag, 'en-text', texts.en)];
  }

  /** Rewrites the pair of texts inside `parent`. */
  static setPair(parent, texts) {
    parent.querySelector('.zh-text').textContent = texts.zh;
    parent.querySelector('.en-text').textContent = texts.en;
  }

  static progressTexts(counter) {
    const { guide_progress: progress } = welcomeTexts.pairs;
    return { zh: progress.zh + counter, en: progress.en + counter };
  }

  static labelledButton(className, texts, onClick) {
    const button = WelcomeSystem.element('button', className);
    button.type = 'button';
    button.append(...WelcomeSystem.textPair('span', texts));
    button.addEventListener('click', onClick);
    return button;
  }

  // Both overlays are dialogs for the keyboard too (dialogs.js's openDialog):
  // focus moves in, Tab stays inside, Escape does what Skip does.
  static holdKeyboard(container, onEscape, initialFocus) {
    if (container) openDialog(container, { onEscape, initialFocus });
  }

  static releaseKeyboard(container) {
    if (container) closeDialog(container);
  }

  static firstMatch(selector) {
    try {
      return document.querySelector(selector);
    } catch (error) {
      console.warn(`cannot frame ${selector}:`, error);
      return null;
    }
  }
}

const welcomeSystem = new WelcomeSystem();
