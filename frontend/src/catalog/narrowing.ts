// Filtering while the user types: a longer search text only narrows an earlier result, and the
// results of the texts typed a moment ago are kept for the way back (Backspace).
import { applyFilter, type Entry, type Filter, type Inventory, matching, sortFiltered } from "./inventory";

const kept = 16;
const joint = "\u0001"; // between the joined search texts; a token holding it is searched text by text

export class Narrowing {
  private inv: Inventory | null = null;
  private index: string[] | null = null;
  private rest = "";
  /** Results by lower-case search text, the most recent last; shared, never changed. */
  private results = new Map<string, number[]>();
  /** A source's matches (positions within its entries) under the filter named by `key`. */
  private parts = new WeakMap<Entry[], { key: string; matches: number[] }>();
  /** The last result given, with its filter and inventory. */
  private shown: { key: string; inv: Inventory; out: number[] } | null = null;
  /** The search texts joined by `joint`, with where each starts; made at the first search. */
  private joined: { text: string; starts: Int32Array; tokens: Map<string, Uint8Array> } | null = null;
  private joinedFor: string[] | null = null;

  /** The same positions as applyFilter(inv, index, f). */
  apply(inv: Inventory, index: string[], f: Filter): number[] {
    const rest = `${[...f.types].sort().join("\n")}\u0000${f.source}\u0000${f.sort}`;
    if (inv !== this.inv || index !== this.index || rest !== this.rest) {
      this.inv = inv;
      this.index = index;
      this.rest = rest;
      this.results.clear();
    }
    const text = f.text.toLowerCase();
    const key = text + "\u0000" + rest;
    let out = this.results.get(text);
    if (!out) {
      // Every token of a text that starts with an earlier text contains a token of that text,
      // so what it keeps is a part of the earlier result, in the same order.
      const base = this.longestPrefix(text);
      const tokens = text.split(/\s+/).filter(Boolean);
      if (base) {
        const has = base.length * 8 >= index.length ? this.containing(index, tokens) : null;
        out = [];
        if (has) {
          for (const i of base) if (has[i]) out.push(i);
        } else {
          for (const i of base) if (tokens.every((t) => index[i].includes(t))) out.push(i);
        }
      } else {
        out = this.whole(inv, index, f, key, tokens);
      }
    }
    this.results.delete(text);
    this.results.set(text, out);
    if (this.results.size > kept) this.results.delete(this.results.keys().next().value as string);
    this.shown = { key, inv, out };
    return out;
  }

  /**
   * applyFilter's result; after a rescan, a source whose entries the page held already keeps
   * the matches it had under the same filter.
   */
  private whole(inv: Inventory, index: string[], f: Filter, key: string, tokens: string[]): number[] {
    if (!inv.parts) return applyFilter(inv, index, f, this.containing(index, tokens));
    const before = this.earlier(inv, key);
    const out: number[] = [];
    const keys = inv.parts.map((_, s) => `${key}\u0000${s}\u0000${inv.sources[s]?.name ?? ""}`);
    // The joined texts pay off when many entries are searched; after a rescan that changed a few
    // sources, their texts are searched one by one.
    let searched = 0;
    inv.parts.forEach((part, s) => {
      if (this.parts.get(part)?.key === keys[s]) return;
      const was = before?.(part, s);
      if (was) this.parts.set(part, { key: keys[s], matches: was });
      else searched += part.length;
    });
    const has = searched * 8 >= index.length ? this.containing(index, tokens) : null;
    let at = 0;
    inv.parts.forEach((part, s) => {
      let held = this.parts.get(part);
      if (!held || held.key !== keys[s]) {
        held = { key: keys[s], matches: matching(inv, index, f, at, at + part.length, has).map((i) => i - at) };
        this.parts.set(part, held);
      }
      for (const i of held.matches) out.push(i + at);
      at += part.length;
    });
    return sortFiltered(inv, out, f);
  }

  /**
   * The matches of a source's entries in the last result given, when that result had the same
   * filter and held those entries at the same source position with the same source name.
   */
  private earlier(inv: Inventory, key: string): ((part: Entry[], s: number) => number[] | undefined) | undefined {
    const shown = this.shown;
    if (!shown || shown.key !== key || shown.inv === inv || !shown.inv.parts) return undefined;
    const from = new Map<Entry[], number>();
    let at = 0;
    for (const part of shown.inv.parts) {
      from.set(part, at);
      at += part.length;
    }
    const sorted = Int32Array.from(shown.out).sort();
    const first = (v: number) => {
      let lo = 0, hi = sorted.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (sorted[mid] < v) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };
    return (part, s) => {
      const o = from.get(part);
      if (o === undefined || shown.inv.sources[s]?.name !== inv.sources[s]?.name || shown.inv.parts?.[s] !== part) return undefined;
      return Array.from(sorted.subarray(first(o), first(o + part.length)), (i) => i - o);
    };
  }

  /**
   * 1 for each entry whose search text holds every token, found with one scan of all the texts
   * joined per token instead of a search in each text; null where that does not apply.
   */
  private containing(index: string[], tokens: string[]): Uint8Array | null {
    if (!tokens.length || tokens.some((t) => t.includes(joint))) return null;
    if (this.joinedFor !== index) {
      this.joinedFor = index;
      this.joined = null;
    }
    if (!this.joined) {
      const starts = new Int32Array(index.length + 1);
      let at = 0;
      for (let i = 0; i < index.length; i++) {
        starts[i] = at;
        at += index[i].length + 1;
      }
      starts[index.length] = at;
      this.joined = { text: index.join(joint), starts, tokens: new Map() };
    }
    const { text, starts, tokens: byToken } = this.joined;
    let has: Uint8Array | null = null;
    for (const t of tokens) {
      let found = byToken.get(t);
      if (!found) {
        found = new Uint8Array(index.length);
        let e = 0;
        for (let pos = text.indexOf(t); pos >= 0; pos = text.indexOf(t, starts[e + 1])) {
          while (starts[e + 1] <= pos) e++;
          found[e] = 1;
        }
      }
      // The tokens typed a moment ago come back with the next word and with Backspace.
      byToken.delete(t);
      byToken.set(t, found);
      if (byToken.size > kept) byToken.delete(byToken.keys().next().value as string);
      if (has) for (let i = 0; i < has.length; i++) has[i] &= found[i];
      else has = found.slice();
    }
    return has;
  }

  private longestPrefix(text: string): number[] | undefined {
    let best: string | undefined;
    for (const t of this.results.keys()) if (text.startsWith(t) && (best === undefined || t.length > best.length)) best = t;
    return best === undefined ? undefined : this.results.get(best);
  }
}
