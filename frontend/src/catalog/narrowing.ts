// Filtering while the user types: a longer search text only narrows an earlier result, and the
// results of the texts typed a moment ago are kept for the way back (Backspace). After a rescan a
// result is carried over to the new catalog: the sources whose entries the page held keep their
// matches, and only the entries that came in are filtered.
import {
  applyFilter,
  currentCollation,
  type Entry,
  type Filter,
  type Inventory,
  indexPieces,
  matching,
  orderOf,
  sortFiltered,
  startsOf,
} from "./inventory";

const kept = 16;
const joint = "\u0001"; // between the joined search texts; a token holding it is searched text by text
const gone = -0x40000000; // the shift of a position whose entry is not in the new catalog
const check = gone - 1; // the shift of a position whose source changed

/** Positions into inv.items in display order, for the catalog and search texts they were made for. */
interface Result {
  inv: Inventory;
  index: string[];
  out: Int32Array;
}

/** One source's search texts joined by `joint`, with where each starts and the tokens found. */
interface Joined {
  text: string;
  starts: Int32Array;
  tokens: Map<string, Uint8Array>;
}

/** Whether the entry at old position `p` and the one at new position `q` have the same sort key. */
function sameOrder(now: Entry[], was: Entry[], f: Filter): (p: number, q: number) => boolean {
  if (f.sort === "name") return (p, q) => was[p].name === now[q].name;
  if (f.sort === "type") return (p, q) => was[p].type === now[q].type && was[p].name === now[q].name;
  if (f.sort === "size") return (p, q) => was[p].bytes === now[q].bytes;
  return () => true;
}

export class Narrowing {
  private rest = "";
  /** Results by lower-case search text, the most recent last; their arrays are never changed. */
  private results = new Map<string, Result>();
  /** By search texts of one source (or of a whole catalog without sources' parts). */
  private joined = new WeakMap<string[], Joined>();

  /** The same positions as applyFilter(inv, index, f). */
  apply(inv: Inventory, index: string[], f: Filter): Int32Array {
    // The language is part of it: names sort by the app's language.
    const rest = `${[...f.types].sort().join("\n")}\u0000${f.source}\u0000${f.sort}\u0000${currentCollation()}`;
    if (rest !== this.rest) {
      this.rest = rest;
      this.results.clear();
    }
    const text = f.text.toLowerCase();
    const tokens = text.split(/\s+/).filter(Boolean);
    let out = this.current(text, inv, index, f);
    if (!out) {
      // Every token of a text that starts with an earlier text contains a token of that text,
      // so what it keeps is a part of the earlier result, in the same order.
      const base = this.longestPrefix(text, inv, index, f);
      if (base) {
        const has = base.length * 8 >= index.length ? this.containing(index, tokens) : null;
        out = has ? base.filter((i) => has[i] === 1) : base.filter((i) => tokens.every((t) => index[i].includes(t)));
      } else {
        out = Int32Array.from(applyFilter(inv, index, f, this.containing(index, tokens)));
      }
    }
    this.results.delete(text);
    this.results.set(text, { inv, index, out });
    if (this.results.size > kept) this.results.delete(this.results.keys().next().value as string);
    return out;
  }

  /** The result kept for `text`, carried over to this catalog; null when there is none to use. */
  private current(text: string, inv: Inventory, index: string[], f: Filter): Int32Array | null {
    const r = this.results.get(text);
    if (!r) return null;
    if (r.inv === inv && r.index === index) return r.out;
    const out = this.rebase(r, inv, index, { ...f, text });
    if (!out) {
      this.results.delete(text);
      return null;
    }
    Object.assign(r, { inv, index, out });
    return out;
  }

  /**
   * `r` in the new catalog: positions move with their source, the matches of a source whose
   * entries and search texts are the ones `r` was made with are kept, and the entries of the other
   * sources are filtered and merged in display order. Null when no source's parts are known or
   * so much changed that filtering everything again costs less.
   */
  private rebase(r: Result, inv: Inventory, index: string[], f: Filter): Int32Array | null {
    const was = r.inv.parts,
      now = inv.parts;
    if (!was || !now) return null;
    const wasTexts = indexPieces(r.index),
      nowTexts = indexPieces(index);
    if (wasTexts.length !== was.length || nowTexts.length !== now.length) return null;
    const wasStarts = startsOf(was),
      nowStarts = startsOf(now);
    const held = (s: number) => s < was.length && was[s] === now[s] && wasTexts[s] === nowTexts[s];
    const added: number[][] = [];
    let fresh = 0;
    for (let s = 0; s < now.length; s++) {
      if (held(s)) continue;
      fresh += now[s].length;
      if (fresh * 2 > index.length) return null;
      added[s] = matching(inv, index, f, nowStarts[s], nowStarts[s + 1]);
    }
    const order = orderOf(inv, f);
    if (!order) {
      // Catalog order: each source's matches are one run, copied as a block.
      const lower = (v: number) => {
        let lo = 0,
          hi = r.out.length;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (r.out[mid] < v) lo = mid + 1;
          else hi = mid;
        }
        return lo;
      };
      const runs: (Int32Array | number[])[] = [];
      let n = 0;
      for (let s = 0; s < now.length; s++) {
        const run = added[s] ?? r.out.subarray(lower(wasStarts[s]), lower(wasStarts[s + 1]));
        runs.push(run);
        n += run.length;
      }
      const out = new Int32Array(n);
      let o = 0;
      runs.forEach((run, s) => {
        const d = added[s] ? 0 : nowStarts[s] - wasStarts[s];
        if (d === 0) out.set(run, o);
        else for (let i = 0; i < run.length; i++) out[o + i] = run[i] + d;
        o += run.length;
      });
      return out;
    }
    // Other orders: each kept position moves with its source. A new entry of a changed source that
    // sorts like the old one at the same place there (most of them: one file changed) takes that
    // one's place in the order; the others are inserted one by one.
    const same = sameOrder(inv.items, r.inv.items, f);
    const shift = new Int32Array(wasStarts[was.length]);
    for (let s = 0; s < was.length; s++)
      shift.fill(held(s) ? nowStarts[s] - wasStarts[s] : added[s] ? check : gone, wasStarts[s], wasStarts[s + 1]);
    const matched: Uint8Array[] = [];
    added.forEach((m, s) => {
      const flags = (matched[s] = new Uint8Array(now[s].length));
      for (const p of m) flags[p - nowStarts[s]] = 1;
    });
    const keep = new Int32Array(r.out.length);
    let n = 0;
    for (let i = 0; i < r.out.length; i++) {
      const p = r.out[i],
        d = shift[p];
      if (d > gone) keep[n++] = p + d;
      else if (d === check) {
        let s = 0;
        while (wasStarts[s + 1] <= p) s++;
        const at = p - wasStarts[s],
          flags = matched[s];
        if (at < flags.length && flags[at] === 1 && same(p, nowStarts[s] + at)) {
          keep[n++] = nowStarts[s] + at;
          flags[at] = 2;
        }
      }
    }
    const fromNew = sortFiltered(
      inv,
      ([] as number[]).concat(...added.filter(Boolean)).filter((q) => {
        let s = 0;
        while (nowStarts[s + 1] <= q) s++;
        return matched[s][q - nowStarts[s]] === 1;
      }),
      f,
    );
    // Each new match goes where the display order puts it among the kept ones.
    const out = new Int32Array(n + fromNew.length);
    let from = 0,
      o = 0;
    for (const a of fromNew) {
      let lo = from,
        hi = n;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (order(keep[mid], a) < 0) lo = mid + 1;
        else hi = mid;
      }
      out.set(keep.subarray(from, lo), o);
      o += lo - from;
      from = lo;
      out[o++] = a;
    }
    out.set(keep.subarray(from, n), o);
    return out;
  }

  /**
   * 1 for each entry whose search text holds every token, found with one scan per source of its
   * texts joined, per token, instead of a search in each text; null where that does not apply.
   * A source's scans are kept with its texts, so after a rescan only the new texts are scanned.
   */
  private containing(index: string[], tokens: string[]): Uint8Array | null {
    if (!tokens.length || tokens.some((t) => t.includes(joint))) return null;
    const has = new Uint8Array(index.length);
    let at = 0;
    for (const texts of indexPieces(index)) {
      const joined = this.joinedOf(texts);
      tokens.forEach((t, k) => {
        const found = this.found(joined, t);
        if (k === 0) has.set(found, at);
        else for (let i = 0; i < found.length; i++) has[at + i] &= found[i];
      });
      at += texts.length;
    }
    return has;
  }

  private joinedOf(texts: string[]): Joined {
    let joined = this.joined.get(texts);
    if (!joined) {
      const starts = new Int32Array(texts.length + 1);
      let at = 0;
      for (let i = 0; i < texts.length; i++) {
        starts[i] = at;
        at += texts[i].length + 1;
      }
      starts[texts.length] = at;
      joined = { text: texts.join(joint), starts, tokens: new Map() };
      this.joined.set(texts, joined);
    }
    return joined;
  }

  private found(joined: Joined, t: string): Uint8Array {
    const { text, starts, tokens } = joined;
    let found = tokens.get(t);
    if (!found) {
      found = new Uint8Array(starts.length - 1);
      let e = 0;
      for (let pos = text.indexOf(t); pos >= 0; pos = text.indexOf(t, starts[e + 1])) {
        while (starts[e + 1] <= pos) e++;
        found[e] = 1;
      }
    }
    // The tokens typed a moment ago come back with the next word and with Backspace.
    tokens.delete(t);
    tokens.set(t, found);
    if (tokens.size > kept) tokens.delete(tokens.keys().next().value as string);
    return found;
  }

  /** The result of the longest earlier text `text` starts with, in this catalog. */
  private longestPrefix(text: string, inv: Inventory, index: string[], f: Filter): Int32Array | undefined {
    const earlier = [...this.results.keys()].filter((t) => text.startsWith(t)).sort((a, b) => b.length - a.length);
    for (const t of earlier) {
      const out = this.current(t, inv, index, f);
      if (out) return out;
    }
    return undefined;
  }
}
