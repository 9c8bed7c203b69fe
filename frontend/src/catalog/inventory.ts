// The inventory document the program sends for "index", and in-memory filtering of its entries.

export interface Source {
  name: string;
  root: string;
  pinned: boolean;
  downloads: boolean;
}
export interface Reference {
  file: string;
  field: string;
  label: string;
  role: string;
}
export interface Entry {
  source: number;
  path: string;
  id: string;
  name: string;
  type: string;
  hash: string;
  registered: boolean;
  bytes: number;
  refs: readonly Reference[];
  /** Lean entries: how many references there are before `refs` is fetched. */
  refCount?: number;
}
export interface Inventory {
  sources: Source[];
  items: Entry[];
  issues: string[];
  revisions: string[];
  /** How many references name no asset of their source, when the program said. */
  dangling?: number;
  /** The entries of each source, in order (their concatenation is `items`), when known. */
  parts?: Entry[][];
}

export const types = ["Personaje", "Equipo", "Objeto", "Malla SDK", "Sprite", "Revisar"] as const;

export function typeLabel(type: string, L: (es: string, en: string) => string): string {
  switch (type) {
    case "Personaje":
      return L("Personaje", "Character");
    case "Equipo":
      return L("Equipo", "Equipment");
    case "Objeto":
      return L("Objeto", "Object");
    case "Malla SDK":
      return L("Malla SDK", "SDK mesh");
    case "Sprite":
      return L("Sprite", "Sprite");
    case "Revisar":
      return L("Revisar", "Needs review");
    default:
      return type;
  }
}

export function parseInventory(text: string): Inventory {
  const v: unknown = JSON.parse(text);
  const doc: { sources?: unknown; items?: unknown; issues?: unknown; revisions?: unknown } = typeof v === "object" && v !== null ? v : {};
  if (!Array.isArray(doc.sources) || !Array.isArray(doc.items)) throw new Error("inventory");
  return {
    sources: doc.sources as Source[],
    items: (doc.items as Entry[]).map((e) => ({ ...e, refs: Array.isArray(e.refs) ? e.refs : [] })),
    issues: Array.isArray(doc.issues) ? doc.issues.map(String) : [],
    revisions: Array.isArray(doc.revisions) ? doc.revisions.map(String) : [],
  };
}

export function entryKey(e: Entry): string {
  return `${e.source}/${e.path}`;
}

/**
 * Lean catalogs: each source's entries as one array, kept across rescans while the source's
 * revision holds.
 */
export type Parts = Entry[][];

/** Text added to a downloaded copy's search text (its name and sharer), with a number that
 *  changes whenever what it gives changes. */
export interface ExtraText {
  version: number;
  of(e: Entry, inv: Inventory): string | undefined;
}

function searchText(e: Entry, source: string, extra: string | undefined): string {
  const text = `${e.name}\n${e.id}\n${e.path}\n${e.type}\n${source}`;
  return (extra === undefined ? text : `${text}\n${extra}`).toLowerCase();
}

// The search texts of a source's entries live as long as its entry array, so a rescan that
// changed nothing there makes none again.
const partTexts = new WeakMap<Entry[], { source: string; extra: number; texts: string[] }>();
// The pieces each array made by joinParts holds, in order.
const joinedParts = new WeakMap<unknown[], unknown[][]>();

/**
 * The pieces' elements in one array. From `was`, made by joinParts for earlier pieces, when few
 * elements changed: a native copy of it with the changed pieces put in (a rescan after a save),
 * instead of a copy of every piece.
 */
export function joinParts<T>(pieces: T[][], was?: T[]): T[] {
  const before = was ? (joinedParts.get(was) as T[][] | undefined) : undefined;
  let out: T[] | null = null;
  if (was && before && before.length === pieces.length) {
    let changed = 0;
    pieces.forEach((p, s) => {
      if (p !== before[s]) changed += p.length;
    });
    if (changed * 2 <= was.length && changed < 30000) {
      out = was.slice();
      let end = was.length;
      // From the last piece back, so that the places of the earlier ones hold.
      for (let s = pieces.length - 1; s >= 0; s--) {
        const p = pieces[s],
          start = end - before[s].length;
        if (p !== before[s]) {
          if (p.length === before[s].length) for (let i = 0; i < p.length; i++) out[start + i] = p[i];
          else out.splice(start, before[s].length, ...p);
        }
        end = start;
      }
    }
  }
  out ??= ([] as T[]).concat(...pieces);
  joinedParts.set(out, pieces);
  return out;
}

/**
 * Lower-cased text searched for each entry; built once per inventory, or per part with `parts`
 * (from the index `was` made before, see joinParts).
 */
export function searchIndex(inv: Inventory, parts?: Parts, extra?: ExtraText, was?: string[]): string[] {
  const more = (e: Entry) => extra?.of(e, inv);
  if (!parts) return inv.items.map((e) => searchText(e, inv.sources[e.source]?.name ?? "", more(e)));
  const pieces = parts.map((part, s) => {
    const source = inv.sources[s]?.name ?? "";
    // Only a downloads source's texts carry extra text.
    const version = inv.sources[s]?.downloads && extra ? extra.version : -1;
    let held = partTexts.get(part);
    if (!held || held.source !== source || held.extra !== version) {
      held = { source, extra: version, texts: part.map((e) => searchText(e, source, version < 0 ? undefined : more(e))) };
      partTexts.set(part, held);
    }
    return held.texts;
  });
  return joinParts(pieces, was);
}

/** The per-source pieces of a search index made with parts, in order; the whole index otherwise. */
export function indexPieces(index: string[]): string[][] {
  return (joinedParts.get(index) as string[][] | undefined) ?? [index];
}

/** Where each part starts in the catalog, and the end; made once per inventory. */
const partStarts = new WeakMap<Parts, Int32Array>();
export function startsOf(parts: Parts): Int32Array {
  let starts = partStarts.get(parts);
  if (!starts) {
    starts = new Int32Array(parts.length + 1);
    for (let s = 0; s < parts.length; s++) starts[s + 1] = starts[s] + parts[s].length;
    partStarts.set(parts, starts);
  }
  return starts;
}

/** The position of an entry with this key in a catalog, or -1; with parts, only its source's entries are looked at. */
export function findByKey(inv: Inventory, key: string, was?: Entry): number {
  if (!inv.parts) return inv.items.findIndex((e) => entryKey(e) === key);
  const s = was?.source ?? Number(key.slice(0, key.indexOf("/")));
  const part = inv.parts[s];
  if (!part) return -1;
  // The same entry object when its source's rows were held.
  let at = was ? part.indexOf(was) : -1;
  if (at < 0) at = part.findIndex((e) => entryKey(e) === key);
  return at < 0 ? -1 : startsOf(inv.parts)[s] + at;
}

/** The number of entries of each type, counted once per source's entries the page holds. */
const partTypes = new WeakMap<Entry[], Map<string, number>>();
export function typeCounts(inv: Inventory): Map<string, number> {
  const count = (entries: Entry[]) => {
    const counts = new Map<string, number>();
    for (const e of entries) counts.set(e.type, (counts.get(e.type) ?? 0) + 1);
    return counts;
  };
  if (!inv.parts) return count(inv.items);
  const of = (part: Entry[]) => {
    let held = partTypes.get(part);
    if (!held) partTypes.set(part, (held = count(part)));
    return held;
  };
  const add = (to: Map<string, number>, counts: Map<string, number>, sign: number) => {
    for (const [t, n] of counts) to.set(t, (to.get(t) ?? 0) + sign * n);
  };
  // From the last counts, the sources whose entries changed taken out and put in again.
  const last = lastCounts;
  const parts = inv.parts;
  let out: Map<string, number>;
  if (last && last.parts.length === parts.length) {
    out = new Map(last.counts);
    parts.forEach((part, s) => {
      if (part === last.parts[s]) return;
      add(out, of(last.parts[s]), -1);
      add(out, of(part), 1);
    });
    for (const [t, n] of out) if (n === 0) out.delete(t);
  } else {
    out = new Map();
    for (const part of parts) add(out, of(part), 1);
  }
  lastCounts = { parts, counts: out };
  return new Map(out);
}
let lastCounts: { parts: Parts; counts: Map<string, number> } | null = null;

export interface Filter {
  text: string;
  types: Set<string>; // empty: every type
  source: number; // -1: every source
  sort: "catalog" | "name" | "type" | "size";
}

/** Indexes into inv.items of the entries that pass the filter, in display order. */
export function applyFilter(inv: Inventory, index: string[], f: Filter, has?: Uint8Array | null): number[] {
  return sortFiltered(inv, matching(inv, index, f, 0, inv.items.length, has), f);
}

/** The positions from `first` up to `end` that pass the filter, in catalog order. */
export function matching(inv: Inventory, index: string[], f: Filter, first: number, end: number, has?: Uint8Array | null): number[] {
  const tokens = f.text.toLowerCase().split(/\s+/).filter(Boolean);
  const out: number[] = [];
  const items = inv.items;
  const anyType = f.types.size === 0;
  outer: for (let i = first; i < end; i++) {
    const e = items[i];
    if (f.source >= 0 && e.source !== f.source) continue;
    if (!anyType && !f.types.has(e.type)) continue;
    if (has) {
      if (!has[i]) continue;
    } else {
      const s = index[i];
      for (const t of tokens) if (!s.includes(t)) continue outer;
    }
    out.push(i);
  }
  return out;
}

/** The display order of a filter's sort as a comparison of positions; null for catalog order. */
export function orderOf(inv: Inventory, f: Filter): ((a: number, b: number) => number) | null {
  const items = inv.items;
  if (f.sort === "name") return (a, b) => compare(items[a].name, items[b].name) || a - b;
  if (f.sort === "type") return (a, b) => compare(items[a].type, items[b].type) || compare(items[a].name, items[b].name) || a - b;
  if (f.sort === "size") return (a, b) => items[b].bytes - items[a].bytes || a - b;
  return null;
}

/** Positions in catalog order put in the filter's display order (in place). */
export function sortFiltered<T extends number[] | Int32Array>(inv: Inventory, out: T, f: Filter): T {
  const order = orderOf(inv, f);
  if (order) out.sort(order);
  return out;
}

// Names sort as the app's language sorts them, not as the system's locale or code points do; the
// page sets it (this module also runs where there is no page).
let collation = "en";
let collator = new Intl.Collator(collation, { sensitivity: "base", numeric: true });
export function setCollation(language: string): void {
  if (language === collation) return;
  collation = language;
  collator = new Intl.Collator(language, { sensitivity: "base", numeric: true });
}
export function currentCollation(): string {
  return collation;
}
function compare(a: string, b: string): number {
  // Equal texts are common (a type, a name in many projects) and need no collation.
  return a === b ? 0 : collator.compare(a, b);
}
