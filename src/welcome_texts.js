// The welcome's and the tour's texts, each in Chinese and in English: the
// feature cards, the tour's steps and the labels of both overlays.
/* exported welcomeTexts */
const welcomeTexts = Object.freeze({
  // The fixed texts of both overlays other than the cards and the tour's
  // steps: Chinese and English, always built as a pair.
  pairs: {
    welcome_title: { zh: '欢迎使用 Tidewatch', en: 'Welcome to Tidewatch' },
    welcome_subtitle: { zh: '专业的端口监控工具', en: 'Professional Port Monitoring Tool' },
    welcome_skip: { zh: '跳过引导', en: 'Skip' },
    welcome_continue: { zh: '继续', en: 'Continue' },
    guide_previous: { zh: '上一步', en: 'Previous' },
    guide_skip: { zh: '跳过', en: 'Skip' },
    guide_next: { zh: '下一步', en: 'Next' },
    guide_finish: { zh: '完成', en: 'Finish' },
    guide_progress: { zh: '引导进度 ', en: 'Guide Progress ' },
  },
  // The three feature cards; `title` and `description` are Chinese.
  steps: [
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
  ],
  // The tour's four steps; the plain fields are Chinese, the `En` ones English.
  guideSteps: [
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
  ],
});
