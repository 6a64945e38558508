// What the page's list holds in JavaScriptCore, the engine of the real
// window, without the window: the page's own scripts (those that touch no
// element) take the fake back end's answers for N hold_sockets listeners as a
// load does (applyPortChanges, noteTraffic, the identities markNewRecords
// counts, the table's FilteredView), and the engine's heap is measured after
// each step, garbage collected. Then a refresh that changed nothing, and one
// each after 1 % of the sockets opened and closed again; the time of each step
// (one task's worth or more) is shown beside it. Last, each part is let go in
// turn, so the heap's fall at each step is what that part held.
// Builds bench/page/jsc_heap.c with cc and pkg-config (javascriptcoregtk-4.1)
// into a temporary directory unless JSC_HEAP names a built one.
// Run: node bench/page/jsc_heap.mjs [N] [SRC_DIR]   (default 100000, src/ of this tree)
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeBackEnd } from '../../tests/page/support/fake_back_end.mjs';
import { listeners } from './records.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SIZE = Number(process.argv[2] || 100000);
const SOURCE = path.resolve(process.argv[3] || path.join(HERE, '../../src'));
const SCRIPTS = [
  'compact_map.js',
  'texts.js',
  'port_holders.js',
  'records.js',
  'traffic.js',
  'traffic_rates.js',
  'port_changes.js',
  'record_sorting.js',
  'filtered_view.js',
];

// A page from before its compact map has no such file.
if (!existsSync(path.join(SOURCE, SCRIPTS[0]))) SCRIPTS.shift();
// Nor one from before the sort had a file of its own.
if (!existsSync(path.join(SOURCE, 'record_sorting.js'))) SCRIPTS.splice(SCRIPTS.indexOf('record_sorting.js'), 1);

// The page asks for a whole list in columns; a copy of it from before it could read them, in objects.
const FORM = readFileSync(path.join(SOURCE, 'port_changes.js'), 'utf8').includes('columns') ? 'columns' : 'objects';

const work = mkdtempSync(path.join(tmpdir(), 'jsc-heap-'));
try {
  let binary = process.env.JSC_HEAP;
  if (!binary) {
    binary = path.join(work, 'jsc_heap');
    const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'javascriptcoregtk-4.1'], { encoding: 'utf8' });
    execFileSync('cc', ['-O2', path.join(HERE, 'jsc_heap.c'), '-o', binary, ...flags.trim().split(/\s+/)]);
  }

  const backEnd = new FakeBackEnd();
  const list = listeners(SIZE, 0, SIZE);
  const answers = {
    whole: backEnd.answerText(null, list, FORM),
    same: backEnd.answerText(backEnd.generation, list),
    opened: backEnd.answerText(backEnd.generation, list.concat(listeners(SIZE / 100, SIZE, SIZE))),
    closed: backEnd.answerText(backEnd.generation, list),
  };
  const files = {
    prelude: path.join(work, 'prelude.js'),
    answers: path.join(work, 'answers.js'),
    steps: path.join(work, 'steps.js'),
  };
  writeFileSync(
    files.prelude,
    // Five seconds pass between two loads, as with auto refresh: the rates are measured.
    "var window = globalThis; var currentLanguage = 'en'; var clock = 0; var performance = { now: () => (clock += 5000) };",
  );
  writeFileSync(files.answers, `var ANSWERS = ${JSON.stringify(answers)};`);
  writeFileSync(files.steps, `(${steps.toString()})()`);

  console.log(
    `${SIZE} records, page of ${SOURCE}, a whole list in ${FORM}; load ${loadavg()
      .map((value) => value.toFixed(2))
      .join(' ')}`,
  );
  const output = execFileSync(
    binary,
    [files.prelude, ...SCRIPTS.map((name) => path.join(SOURCE, name)), files.answers, files.steps],
    { encoding: 'utf8', maxBuffer: 1 << 24 },
  );
  process.stdout.write(output);
} finally {
  rmSync(work, { recursive: true, force: true });
}

// Runs in JavaScriptCore, after the page's scripts.
function steps() {
  /* global ANSWERS, FilteredView, IdentityCounts, applyPortChanges, identityOf, measureHeap, noChanges, noteTraffic */
  const lines = [];
  const MiB = 2 ** 20;
  let before = measureHeap();
  const startBytes = before.heapSize + before.extraMemorySize;
  // The engine may still find what a call let go in the stack it left, until
  // another call of the same depth writes over it: the same call with
  // nothing to do does (`idle`), so what is let go counts in its own step.
  const step = (name, work, idle = null) => {
    const start = Date.now();
    const value = work();
    const took = Date.now() - start;
    if (idle !== null) idle();
    const after = measureHeap();
    const bytes = after.heapSize + after.extraMemorySize;
    const grew = bytes - (before.heapSize + before.extraMemorySize);
    lines.push(
      `${name.padEnd(44)} ${String(took).padStart(5)} ms  heap ${((bytes - startBytes) / MiB).toFixed(1).padStart(6)} MiB` +
        ` (${grew >= 0 ? '+' : ''}${(grew / MiB).toFixed(1)}), ${after.objectCount} cells, ${after.objectTypeCounts.string ?? 0} strings`,
    );
    before = after;
    return value;
  };
  const criteria = (search, sortColumn = 'port', sortDirection = 'asc') => ({
    search,
    protocol: '',
    state: '',
    sortColumn,
    sortDirection,
  });
  const view = new FilteredView();
  // The identities markNewRecords counts of a list, and brings up to date
  // from changes; as a map of identity texts in a page older than
  // IdentityCounts, so that such a copy still sets beside this one.
  const Counts =
    typeof IdentityCounts === 'function'
      ? IdentityCounts
      : class {
          constructor(records) {
            this.counts = new Map();
            for (const record of records) this.add(record);
          }
          add(record) {
            this.counts.set(identityOf(record), (this.counts.get(identityOf(record)) ?? 0) + 1);
          }
          remove(record) {
            this.counts.set(identityOf(record), this.counts.get(identityOf(record)) - 1);
          }
        };
  let identities = null;
  const countIdentities = (ports, changes) => {
    if (changes === null) {
      identities = new Counts(ports);
      return;
    }
    for (const record of changes.removed) identities.remove(record);
    for (const record of changes.added) identities.add(record);
  };
  let held = noChanges();
  const load = (name, text) => {
    const answer = step(`${name}: the answer parsed`, () => JSON.parse(text));
    held = step(`${name}: applyPortChanges`, () => applyPortChanges(held, answer));
    step(`${name}: noteTraffic`, () => noteTraffic(held.ports, held.changes));
    step(`${name}: identities counted`, () => countIdentities(held.ports, held.changes));
    step(`${name}: the table's list (by port)`, () => view.select(held.ports, null, criteria(''), held.changes));
  };
  load('whole list', ANSWERS.whole);
  load('nothing changed', ANSWERS.same);
  for (const text of ['h', 'ho', 'hol', 'hold', '2', '20', '']) {
    step(`search '${text}'`, () => view.select(held.ports, null, criteria(text)));
  }
  for (const column of ['process_name', 'pid', 'state']) {
    step(`sort by ${column}`, () => view.select(held.ports, null, criteria('', column)));
  }
  load('1 % opened', ANSWERS.opened);
  load('1 % closed', ANSWERS.closed);
  // What each part holds: the heap shrinks by it as it goes, one after the other.
  step('let go: the identities counted', () => (identities = null));
  step(
    'let go: the traffic tally',
    () => noteTraffic([], null),
    () => noteTraffic([], null),
  );
  step(
    "let go: the table's list",
    () => view.select([], null, criteria('')),
    () => view.select([], null, criteria('')),
  );
  step('let go: the records', () => (held = noChanges()));
  const end = measureHeap();
  lines.push(`resident memory of the process at the end: ${(end.residentKiB / 1024).toFixed(0)} MiB`);
  return lines.join('\n');
}
