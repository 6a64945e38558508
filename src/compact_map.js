// A map for the page's tables of a whole list (records by id, by cookie, by
// local address) in a fraction of a Map's memory: the engine's Map takes 64
// bytes an entry, 8 MiB for 100,000 records, where this one takes a slot of
// 8 bytes in a plain array for each value, and one more for each key unless
// the key can be read off the value (`keyOf`), at most two thirds of the
// slots filled. Open addressing with linear probing; a deleted entry leaves a
// marker, swept out when the table is next rebuilt. Keys compare with `===`:
// whole numbers and strings, as ids, cookies and addresses are. Entries are
// visited in no particular order. Reads nothing but its arguments, so it
// also runs outside the page.
(() => {
  'use strict';

  // What a deleted entry leaves in its slot, so that a search for a key
  // beyond it goes on past it.
  const DELETED = Object.freeze({ deleted: true });
  const SMALLEST = 16;
  // Fibonacci hashing: the product's top bits pick the slot.
  const GOLDEN = 0x9e3779b1;

  function hashOf(key) {
    if (typeof key === 'number') {
      // The two halves of a whole number up to 2^53, so that ids far apart in either half part.
      return Math.imul((key | 0) ^ Math.imul((key / 4294967296) | 0, 0x85ebca6b), GOLDEN);
    }
    if (typeof key !== 'string') return 0;
    // FNV-1a over the text's code units.
    let hash = 0x811c9dc5;
    for (let index = 0; index < key.length; index++) {
      hash = Math.imul(hash ^ key.charCodeAt(index), 0x01000193);
    }
    return Math.imul(hash, GOLDEN);
  }

  // The fewest slots, a power of two, that hold `count` entries half filled.
  function capacityFor(count) {
    let capacity = SMALLEST;
    while (capacity < count * 2) capacity *= 2;
    return capacity;
  }

  class CompactMap {
    /**
     * `keyOf(value)`, when given, is the key a value is filed under, which
     * the map then does not keep beside it; `expected` is how many entries
     * are to come, so that filling the map rebuilds it no time.
     */
    constructor(keyOf = null, expected = 0) {
      this.keyOf = keyOf;
      this.count = 0;
      this.allocate(capacityFor(expected));
    }

    get size() {
      return this.count;
    }

    has(key) {
      return this.slotOf(key) >= 0;
    }

    get(key) {
      const slot = this.slotOf(key);
      return slot < 0 ? undefined : this.slots[slot];
    }

    set(key, value) {
      if (value === undefined) throw new TypeError('a CompactMap holds no undefined value');
      if (this.keyOf !== null && this.keyOf(value) !== key) throw new TypeError('the value is not of that key');
      const { slots } = this;
      const mask = slots.length - 1;
      let slot = hashOf(key) >>> this.shift;
      let free = -1;
      for (;;) {
        const held = slots[slot];
        if (held === undefined) break;
        if (held === DELETED) {
          if (free < 0) free = slot;
        } else if (this.keyAt(slot, held) === key) {
          slots[slot] = value;
          return this;
        }
        slot = (slot + 1) & mask;
      }
      this.count += 1;
      if (free >= 0) {
        this.fill(free, key, value);
        return this;
      }
      this.fill(slot, key, value);
      this.used += 1;
      if (this.used * 3 > slots.length * 2) this.rebuild();
      return this;
    }

    delete(key) {
      const slot = this.slotOf(key);
      if (slot < 0) return false;
      this.slots[slot] = DELETED;
      if (this.slotKeys !== null) this.slotKeys[slot] = undefined;
      this.count -= 1;
      // A long list let go leaves no long table behind.
      if (this.slots.length > SMALLEST && this.count * 8 < this.slots.length) this.rebuild();
      return true;
    }

    *keys() {
      const { slots } = this;
      for (let slot = 0; slot < slots.length; slot++) {
        const held = slots[slot];
        if (held !== undefined && held !== DELETED) yield this.keyAt(slot, held);
      }
    }

    *values() {
      for (const held of this.slots) if (held !== undefined && held !== DELETED) yield held;
    }

    // ---- the table -------------------------------------------------------

    allocate(capacity) {
      this.slots = new Array(capacity).fill(undefined);
      this.slotKeys = this.keyOf === null ? new Array(capacity).fill(undefined) : null;
      this.shift = 32 - Math.log2(capacity);
      // Slots that hold an entry or a deletion's marker: a search stops only at neither.
      this.used = 0;
    }

    keyAt(slot, value) {
      return this.slotKeys === null ? this.keyOf(value) : this.slotKeys[slot];
    }

    fill(slot, key, value) {
      this.slots[slot] = value;
      if (this.slotKeys !== null) this.slotKeys[slot] = key;
    }

    // The slot holding `key`, or -1.
    slotOf(key) {
      const { slots } = this;
      const mask = slots.length - 1;
      let slot = hashOf(key) >>> this.shift;
      for (;;) {
        const held = slots[slot];
        if (held === undefined) return -1;
        if (held !== DELETED && this.keyAt(slot, held) === key) return slot;
        slot = (slot + 1) & mask;
      }
    }

    // Files every entry again in a table sized for them, without markers.
    rebuild() {
      const { slots, slotKeys } = this;
      this.allocate(capacityFor(this.count));
      const mask = this.slots.length - 1;
      for (let from = 0; from < slots.length; from++) {
        const value = slots[from];
        if (value === undefined || value === DELETED) continue;
        const key = slotKeys === null ? this.keyOf(value) : slotKeys[from];
        let slot = hashOf(key) >>> this.shift;
        while (this.slots[slot] !== undefined) slot = (slot + 1) & mask;
        this.fill(slot, key, value);
        this.used += 1;
      }
    }
  }

  Object.assign(window, { CompactMap });
})();
