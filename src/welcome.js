// First-run welcome overlay and the four-step guided tour that follows it.
// The welcome plays in timed stages, the third of which cycles through three
// feature cards; the tour frames one part of the page per step.
// Both overlays are built once, from the texts of main.js's translation table;
// the page's language comes from main.js's global `currentLanguage`, and what
// was seen is kept through main.js's local-storage functions. Any of them may
// be missing if that script failed to load, so they are only ever reached
// through `isEnglish`, `WelcomeSystem.text` and the flag methods.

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
    this.currentStage = -1;
    this.currentFeatureCard = 0;
    this.featureTimer = null;
    // Pending stage timers of the showing on screen, so a new showing can
    // drop those of an earlier one instead of letting them move its stage.
    this.stageTimers = [];
    // Texts come from the page's translation table, by key; both languages
    // are built at once and `updateLanguageDisplay` shows one of them.
    this.features = [
      { icon: '🔍', key: 'feature_scan' },
      { icon: '🌐', key: 'feature_network' },
      { icon: '⚙️', key: 'feature_process' },
    ];
    this.guideSteps = [
      { target: '#refreshBtn', key: 'guide_refresh' },
      { target: '.port-table', key: 'guide_table' },
      { target: '.filter-controls', key: 'guide_filters' },
      // The header cell comes first in the page, before the rows' action cells.
      { target: '.actions-column', key: 'guide_actions' },
    ];
  }

  /** Builds both overlays and plays the welcome on a first run. */
  init() {
    if (!this.welcomeOverlay) this.createWelcomeHTML();
    if (!this.guideOverlay) this.createGuideHTML();
    this.updateLanguageDisplay();
    if (!this.isFlagSet(WelcomeSystem.WELCOME_SEEN_KEY)) this.showWelcomeAnimation();
  }

  // ---- language ----------------------------------------------------------

  isEnglish() {
    const language = typeof currentLanguage === 'undefined' ? undefined : currentLanguage;
    return language === 'en' || !language;
  }

  /** Shows the English or the Chinese element of every bilingual pair. */
  updateLanguageDisplay() {
    const english = this.isEnglish();
    for (const element of document.querySelectorAll('.zh-text')) element.style.display = english ? 'none' : 'block';
    for (const element of document.querySelectorAll('.en-text')) element.style.display = english ? 'block' : 'none';
  }

  // ---- local storage -----------------------------------------------------

  // Without main.js the welcome still works, only without being remembered.
  isFlagSet(key) {
    return typeof readStored === 'function' && readStored(key) !== '';
  }

  setFlag(key) {
    if (typeof writeStored === 'function') writeStored(key, 'true');
  }

  clearFlag(key) {
    if (typeof removeStored === 'function') removeStored(key);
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
    this.greetingBlock.append(...textPair('h1', 'welcome_title'), ...textPair('p', 'welcome_subtitle'));

    this.featureBlock = element('div', 'feature-cards');
    this.featureCards = this.features.map((feature, index) => {
      const card = element('div', 'feature-card');
      card.dataset.card = String(index);
      const content = element('div', 'feature-content');
      content.append(...textPair('h3', `${feature.key}_title`), ...textPair('p', `${feature.key}_description`));
      card.append(element('div', 'feature-icon', feature.icon), content);
      return card;
    });
    this.featureBlock.append(...this.featureCards);

    this.actionsBlock = element('div', 'welcome-actions');
    this.actionsBlock.append(
      labelledButton('btn-secondary', 'welcome_skip', () => this.skipWelcome()),
      labelledButton('btn-primary', 'welcome_continue', () => this.nextStage()),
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
    this.backButton = labelledButton('btn-back', 'guide_previous', () => this.previousGuideStep());
    const skipButton = labelledButton('btn-skip', 'guide_skip', () => this.skipGuide());
    this.nextButton = labelledButton('btn-next', 'guide_next', () => this.nextGuideStep());
    actions.append(this.backButton, skipButton, this.nextButton);
    this.guideTooltip.append(element('div', 'tooltip-arrow'), content, actions);

    const progress = element('div', 'guide-progress');
    const bar = element('div', 'progress-bar');
    this.progressFill = element('div', 'progress-fill');
    bar.append(this.progressFill);
    this.progressText = element('span', 'progress-text');
    this.progressText.append(...textPair('span', 'guide_progress', { step: `1/${this.guideSteps.length}` }));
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
        this.currentStage = stage;
        this.updateWelcomeStage();
        if (stage === WelcomeSystem.FEATURE_STAGE) this.startFeatureAnimation();
      }, delay),
    );
  }

  cancelStageTimers() {
    for (const timer of this.stageTimers) clearTimeout(timer);
    this.stageTimers = [];
  }

  // Classes are only ever added, so a replay starts from the final look.
  updateWelcomeStage() {
    if (!this.welcomeOverlay) return;
    this.dots.forEach((dot, index) => {
      if (index <= this.currentStage) dot.classList.add('active');
    });
    // The dots appear with the first stage, so the progress is visible from the start.
    if (this.currentStage >= 0) this.dotsRow.classList.add('show');
    const stageLooks = [
      [this.logoBlock, 'animate'],
      [this.greetingBlock, 'show'],
      [this.featureBlock, 'show'],
      [this.actionsBlock, 'show'],
    ];
    const look = stageLooks[this.currentStage];
    if (look) look[0].classList.add(look[1]);
  }

  startFeatureAnimation() {
    // An earlier cycle is stopped first: its handle would otherwise be lost
    // and two cycles would light the cards at once, forever.
    this.stopFeatureAnimation();
    this.featureTimer = setInterval(() => {
      for (const card of this.featureCards) card.classList.remove('active');
      this.featureCards[this.currentFeatureCard]?.classList.add('active');
      this.currentFeatureCard = (this.currentFeatureCard + 1) % this.featureCards.length;
    }, WelcomeSystem.FEATURE_CARD_PERIOD_MS);
  }

  stopFeatureAnimation() {
    if (this.featureTimer !== null) clearInterval(this.featureTimer);
  }

  /** Continue: advances one stage, or completes the welcome from the last stage. */
  nextStage() {
    if (this.currentStage < WelcomeSystem.LAST_STAGE) {
      this.currentStage += 1;
      this.updateWelcomeStage();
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
    this.currentStage = -1;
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
    const language = this.isEnglish() ? 'en' : 'zh';
    const { text } = WelcomeSystem;

    this.guideTitle.textContent = text(`${step.key}_title`, language);
    this.guideDescription.textContent = text(`${step.key}_description`, language);
    this.guideTipsText.textContent = text(`${step.key}_tips`, language);

    const counter = `${number}/${total}`;
    this.guideCounter.textContent = counter;
    this.progressFill.style.width = `${(number / total) * 100}%`;
    this.progressText.querySelector('.zh-text').textContent = text('guide_progress', 'zh', { step: counter });
    this.progressText.querySelector('.en-text').textContent = text('guide_progress', 'en', { step: counter });

    this.highlightElement(step.target);

    this.backButton.style.display = number > 1 ? 'block' : 'none';
    const last = number === total;
    const nextKey = last ? 'guide_finish' : 'guide_next';
    this.nextButton.querySelector('.zh-text').textContent = text(nextKey, 'zh');
    this.nextButton.querySelector('.en-text').textContent = text(nextKey, 'en');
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

  /** The text of `key` in `language` from main.js's table; the key itself if that script is missing. */
  static text(key, language, params) {
    return typeof t === 'function' ? t(key, params, language) : key;
  }

  static textPair(tag, key, params) {
    const { element, text } = WelcomeSystem;
    return [element(tag, 'zh-text', text(key, 'zh', params)), element(tag, 'en-text', text(key, 'en', params))];
  }

  static labelledButton(className, key, onClick) {
    const button = WelcomeSystem.element('button', className);
    button.type = 'button';
    button.append(...WelcomeSystem.textPair('span', key));
    button.addEventListener('click', onClick);
    return button;
  }

  // Both overlays are dialogs for the keyboard too (main.js's openDialog):
  // focus moves in, Tab stays inside, Escape does what Skip does.
  static holdKeyboard(container, onEscape, initialFocus) {
    if (container && typeof openDialog === 'function') openDialog(container, { onEscape, initialFocus });
  }

  static releaseKeyboard(container) {
    if (container && typeof closeDialog === 'function') closeDialog(container);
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
