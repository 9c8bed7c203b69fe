// Filtering while the user types: a longer search text only narrows an earlier result, and the
// results of the texts typed a moment ago are kept for the way back (Backspace).
import { applyFilter, type Filter, type Inventory } from "./inventory";

const kept = 16;

export class Narrowing {
  private inv: Inventory | null = null;
  private index: string[] | null = null;
  private rest = "";
  /** Results by lower-case search text, the most recent last; shared, never changed. */
  private results = new Map<string, number[]>();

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
    let out = this.results.get(text);
    if (!out) {
      // Every token of a text that starts with an earlier text contains a token of that text,
      // so what it keeps is a part of the earlier result, in the same order.
      const base = this.longestPrefix(text);
      const tokens = text.split(/\s+/).filter(Boolean);
      out = base ? base.filter((i) => tokens.every((t) => index[i].includes(t))) : applyFilter(inv, index, f);
    }
    this.results.delete(text);
    this.results.set(text, out);
    if (this.results.size > kept) this.results.delete(this.results.keys().next().value as string);
    return out;
  }

  private longestPrefix(text: string): number[] | undefined {
    let best: string | undefined;
    for (const t of this.results.keys()) if (text.startsWith(t) && (best === undefined || t.length > best.length)) best = t;
    return best === undefined ? undefined : this.results.get(best);
  }
}
