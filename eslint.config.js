// ESLint for the page's scripts and the page tests and benchmarks.
import js from '@eslint/js';
import globals from 'globals';

// The page's own globals that the tests and benchmarks reach inside it.
const PAGE_GLOBALS = Object.fromEntries(
  [
    'welcomeSystem',
    'currentLanguage',
    'currentPorts',
    'filteredPorts',
    'sortColumn',
    'sortDirection',
    'loadPorts',
    'applyFilters',
    'updateStatus',
    't',
  ].map((name) => [name, 'writable']),
);

export default [
  { ignores: ['build*/', 'node_modules/'] },
  js.configs.recommended,
  {
    // The page's classic scripts share one global scope; each one names the
    // globals it takes from the others in a `/* global */` comment.
    files: ['src/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
  },
  {
    files: ['tests/**/*.mjs', 'bench/**/*.mjs', 'eslint.config.js'],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'module',
      // Functions handed to page.evaluate run in the page, with its globals.
      globals: { ...globals.node, ...globals.browser, ...PAGE_GLOBALS },
    },
  },
];
