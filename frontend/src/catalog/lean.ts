// The catalog page's lean path: the entries come as short rows, only for the sources whose
// revision the page does not hold already, and an entry's references come when it is shown.
import { type Entry, type Inventory, joinParts, type Parts, type Reference, type Source } from "./inventory";

export type Send = <T>(action: string, args?: Record<string, unknown>) => Promise<T>;

/** [path, id, name, type, hash, registered, bytes, number of references] */
type Row = [string, string, string, string, string, boolean, number, number];

interface RowsReply {
  version: number;
  sources: Source[];
  issues: string[];
  revisions: string[];
  dangling?: number;
  parts: (number | Row[])[];
}

const noReferences: readonly Reference[] = Object.freeze([]);

function entryOf(source: number, r: Row): Entry {
  return {
    source,
    path: r[0],
    id: r[1],
    name: r[2],
    type: r[3],
    hash: r[4],
    registered: r[5],
    bytes: r[6],
    refs: noReferences,
    refCount: r[7],
  };
}

function isRow(r: unknown): r is Row {
  return Array.isArray(r) && r.length === 8 && typeof r[0] === "string" && typeof r[6] === "number" && typeof r[7] === "number";
}

function parseRows(text: string): RowsReply {
  const v = JSON.parse(text) as RowsReply;
  if (
    typeof v !== "object" ||
    v === null ||
    typeof v.version !== "number" ||
    !Array.isArray(v.sources) ||
    !Array.isArray(v.parts) ||
    !Array.isArray(v.revisions) ||
    v.parts.length !== v.sources.length
  ) {
    throw new Error("inventory");
  }
  return v;
}

export class LeanCatalog {
  /** The entries of the current catalog by source revision, for the next request to name. */
  private held = new Map<string, Entry[]>();
  private requests = 0;
  private loaded = new WeakSet<Entry>();
  private last: (Inventory & { parts: Parts }) | null = null;
  /** The catalog version the current entries belong to; -1 before the first. */
  version = -1;

  constructor(private readonly send: Send) {}

  /**
   * A new scan; null when a newer request started before this one was answered. A scan that
   * changed nothing gives the inventory it gave before.
   */
  async load(force: boolean): Promise<(Inventory & { parts: Parts }) | null> {
    const mine = ++this.requests;
    const known = [...this.held.keys()];
    const heldThen = this.held;
    // Marks for the app benchmark's account of the time to the first rows.
    performance.mark("catalogRows sent");
    const text = await this.send<string>("catalogRows", { force, known });
    if (mine !== this.requests) return null;
    performance.mark("catalogRows answered");
    const reply = parseRows(typeof text === "string" ? text : "");
    performance.mark("catalogRows parsed");
    const issues = Array.isArray(reply.issues) ? reply.issues.map(String) : [];
    const dangling = typeof reply.dangling === "number" && reply.dangling >= 0 ? reply.dangling : 0;
    // Nothing changed (every source held, in the same place): the page keeps what it has, and a
    // rescan after a save elsewhere leaves nothing behind for the collector.
    const last = this.last;
    if (
      last &&
      heldThen === this.held &&
      reply.parts.length === last.parts.length &&
      reply.parts.every((p, s) => p === s && known[s] === String(reply.revisions[s])) &&
      JSON.stringify(reply.sources) === JSON.stringify(last.sources) &&
      JSON.stringify(issues) === JSON.stringify(last.issues) &&
      dangling === last.dangling
    ) {
      this.version = reply.version;
      return last;
    }
    const held = new Map<string, Entry[]>();
    const parts: Parts = [];
    reply.parts.forEach((part, s) => {
      let entries: Entry[];
      if (typeof part === "number") {
        const before = heldThen.get(known[part]);
        if (!before) throw new Error("inventory");
        entries = before[0]?.source === s ? before : before.map((e) => ({ ...e, source: s }));
      } else {
        if (!Array.isArray(part) || !part.every(isRow)) throw new Error("inventory");
        entries = part.map((r) => entryOf(s, r));
      }
      held.set(String(reply.revisions[s]), entries);
      parts.push(entries);
    });
    // A native copy of the last entries with the new ones put in, not an element-by-element build.
    const items = joinParts(parts, this.last?.items);
    // Only what the new catalog holds is kept, so replaced rows can be collected.
    this.held = held;
    this.version = reply.version;
    this.last = { sources: reply.sources, items, issues, dangling, revisions: reply.revisions.map(String), parts };
    return this.last;
  }

  /** True while the entry's references have not been fetched. */
  needsReferences(e: Entry): boolean {
    return (e.refCount ?? 0) > 0 && !this.loaded.has(e);
  }

  /**
   * Fetches the references of entry `index` of the current catalog into `e`; false when a newer
   * scan replaced that catalog before the answer came (the answer is then dropped).
   */
  async references(e: Entry, index: number): Promise<boolean> {
    const version = this.version;
    const text = await this.send<string>("catalogEntry", { version, index });
    if (version !== this.version) return false;
    const v = JSON.parse(typeof text === "string" ? text : "") as { version: number; entry: Entry };
    if (v?.version !== version || !Array.isArray(v.entry?.refs)) return false;
    e.refs = v.entry.refs;
    this.loaded.add(e);
    return true;
  }
}

/** The number of references of an entry, known before they are fetched. */
export function referenceCount(e: Entry): number {
  return e.refCount ?? e.refs.length;
}
