// The page's compact map against the engine's Map: the same answers after
// any run of sets and deletes, with keys kept beside the values or read off them.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadPageScripts } from './load_page_scripts.mjs';

const page = loadPageScripts('compact_map.js');

// A small generator of its own, so that a failing run comes again.
function randomFrom(seed) {
  let state = seed >>> 0;
  return (below) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state % below;
  };
}

function sameAsMap(map, oracle) {
  assert.equal(map.size, oracle.size);
  for (const [key, value] of oracle) {
    assert.equal(map.has(key), true, `has ${key}`);
    assert.equal(map.get(key), value, `get ${key}`);
  }
  assert.deepEqual(new Set(map.keys()), new Set(oracle.keys()));
  assert.deepEqual(new Set(map.values()), new Set(oracle.values()));
}

const KINDS = [
  // Ids far apart in their high half as well as close ones.
  { name: 'whole-number keys kept beside the values', keyOf: null, keyFor: (n) => (n % 7 === 0 ? n * 2 ** 33 : n) },
  { name: 'cookie texts read off the values', keyOf: (value) => value.cookie, keyFor: (n) => `${18446744073709 + n}` },
];

describe('CompactMap', () => {
  for (const { name, keyOf, keyFor } of KINDS) {
    it(`answers as a Map does through growth, deletes and shrinking: ${name}`, () => {
      const random = randomFrom(7);
      const map = new page.CompactMap(keyOf);
      const oracle = new Map();
      // Growing to thousands, churning, then let go nearly whole and grown again.
      const phases = [
        { steps: 6000, keys: 4000, deleteOneIn: 5 },
        { steps: 6000, keys: 4000, deleteOneIn: 2 },
        { steps: 8000, keys: 4000, deleteOneIn: 1 },
        { steps: 3000, keys: 500, deleteOneIn: 4 },
      ];
      for (const phase of phases) {
        for (let step = 0; step < phase.steps; step++) {
          const key = keyFor(random(phase.keys));
          if (random(phase.deleteOneIn) === 0) {
            assert.equal(map.delete(key), oracle.delete(key));
          } else {
            const value = { cookie: key, step };
            map.set(key, value);
            oracle.set(key, value);
          }
          assert.equal(map.get(key), oracle.get(key));
        }
        sameAsMap(map, oracle);
      }
    });
  }

  it('tells a key from one of another type that reads alike', () => {
    const map = new page.CompactMap(null, 10);
    map.set(5, 'five');
    map.set('6', 'six');
    assert.equal(map.get('5'), undefined);
    assert.equal(map.get(6), undefined);
    assert.equal(map.has({}), false);
    assert.equal(map.has(null), false);
    assert.equal(map.get(5), 'five');
    assert.equal(map.get('6'), 'six');
  });

  it('refuses a value it could not tell from no entry, and one filed under another key', () => {
    assert.throws(() => new page.CompactMap().set(1, undefined), TypeError);
    const byCookie = new page.CompactMap((value) => value.cookie);
    assert.throws(() => byCookie.set('2', { cookie: '3' }), TypeError);
    assert.equal(byCookie.size, 0);
  });
});
