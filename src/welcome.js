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

  // The fixed texts of both overlays other than the cards and the tour's
  // steps: Chinese and English, always built as a pair.
  static TEXTS = {
    welcome_title: { zh: '欢迎使用 Tidewatch', en: 'Welcome to Tidewatch' },
    welcome_subtitle: { zh: '专业的端口监控工具', en: 'Professional Port Monitoring Tool' },
    welcome_skip: { zh: '跳过引导', en: 'Skip' },
    welcome_continue: { zh: '继续', en: 'Continue' },
    guide_previous: { zh: '上一步', en: 'Previous' },
    guide_skip: { zh: '跳过', en: 'Skip' },
    guide_next: { zh: '下一步', en: 'Next' },
    guide_finish: { zh: '完成', en: 'Finish' },
    guide_progress: { zh: '引导进度 ', en: 'Guide Progress ' },
  };

  constructor() {
    // Stage of the welcome sequence applied last: -1 before the first, then 0 to 3.
    this.currentStep = -1;
    // Index of the feature card the next tick of the feature cycle lights.
    this.currentFeatureStep = 0;
    this.featureTimer = null;
    // Pending stage timers of the showing on screen, so a new showing can
    // drop those of an earlier one instead of letting them move its stage.
    this.stageTimers = [];
    // The three feature cards; `title` and `description` are Chinese.
    this.steps = [
      {
        icon: '🔍',
        title: '快速扫描',
        titleEn: 'Quick Scan',
        description: '一键扫描所有活跃端口，快速了解系统状态',
        descriptionEn: 'Scan all active ports with one click to quickly understand system status',
      },
      {
        icon: '🌐',
        title: '网络监控',
        titleEn: 'Network Monitoring',
        description: '实时监控网络连接，查看端口使用情况',
        descriptionEn: 'Monitor network connections in real-time and view port usage',
      },
      {
        icon: '⚙️',
        title: '进程管理',
        titleEn: 'Process Management',
        description: '识别占用端口的进程，轻松管理系统资源',
        descriptionEn: 'Identify processes using ports and easily manage system resources',
      },
    ];
    // The tour's four steps; the plain fields are Chinese, the `En` ones English.
    this.guideSteps = [
      {
        target: '#refreshBtn',
        title: '开始扫描',
        titleEn: 'Start Scanning',
        description: '点击这个按钮开始扫描系统中所有活跃的端口。扫描过程通常只需要几秒钟。',
        descriptionEn:
          'Click this button to start scanning all active ports in the system. The scan usually takes only a few seconds.',
        tips: '建议先进行一次完整扫描，了解系统当前状态',
        tipsEn: 'Recommend doing a full scan first to understand the current system status',
      },
      {
        target: '.port-table',
        title: '端口列表',
        titleEn: 'Port List',
        description: '这里会显示所有扫描到的端口信息，包括端口号、协议类型、状态和占用的进程。',
        descriptionEn:
          'This shows all scanned port information, including port numbers, protocol types, status, and occupying processes.',
        // A row opens its details panel, so the tip says how.
        tips: '点击某一行（或在该行上按回车）可查看详细信息和完整命令行',
        tipsEn: 'Click a row, or press Enter on it, to see its details and whole command line',
      },
      {
        target: '.filter-controls',
        title: '筛选功能',
        titleEn: 'Filter Functions',
        description: '使用这些筛选器可以快速找到特定的端口。支持按协议、状态、端口范围筛选。',
        descriptionEn:
          'Use these filters to quickly find specific ports. Supports filtering by protocol, status, and port range.',
        tips: '输入端口号可以快速定位特定端口',
        tipsEn: 'Enter port numbers to quickly locate specific ports',
      },
      {
        // The header cell comes first in the page, before the rows' action cells.
        target: '.actions-column',
        title: '进程操作',
        titleEn: 'Process Actions',
        description: '这里可以对占用端口的进程进行操作，包括终止进程等管理功能。',
        descriptionEn:
          'Here you can perform operations on processes occupying ports, including terminating processes and other management functions.',
        tips: '谨慎使用终止功能，可能影响系统稳定性',
        tipsEn: 'Use termination functions carefully as they may affect system stability',
      },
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
      ...textPair('h1', WelcomeSystem.TEXTS.welcome_title),
      ...textPair('p', WelcomeSystem.TEXTS.welcome_subtitle),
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
      labelledButton('btn-secondary', WelcomeSystem.TEXTS.welcome_skip, () => this.skipWelcome()),
      labelledButton('btn-primary', WelcomeSystem.TEXTS.welcome_continue, () => this.nextStep()),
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
    const { TEXTS } = WelcomeSystem;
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
    WelcomeSystem.setPair(this.nextButton, last ? WelcomeSystem.TEXTS.guide_finish : WelcomeSystem.TEXTS.guide_next);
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
    const { guide_progress: progress } = WelcomeSystem.TEXTS;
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
