// Runs page scripts of src/ in this Node process, as the page runs them: as
// classic scripts whose shared names land on `window`, here the global object.
// Only the scripts that touch no element can run here.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const PAGE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src');

export function loadPageScripts(...names) {
  globalThis.window ??= globalThis;
  // `t` reads the page's current language when not given one.
  globalThis.currentLanguage ??= 'en';
  for (const name of names) {
    const file = path.join(PAGE_DIR, name);
    vm.runInThisContext(readFileSync(file, 'utf8'), { filename: file });
  }
  return globalThis;
}
