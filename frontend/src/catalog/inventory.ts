// The inventory document the program sends for "index", and in-memory filtering of its entries.

export interface Source { name: string; root: string; pinned: boolean; downloads: boolean }
export interface Reference { file: string; field: string; label: string; role: string }
export interface Entry {
  source: number; path: string; id: string; name: string; type: string; hash: string;
  registered: boolean; bytes: number; refs: Reference[];
  /** Lean entries: how many references there are before `refs` is fetched. */
  refCount?: number;
}
export interface Inventory {
  sources: Source[];
  items: Entry[];
  issues: string[];
  revisions: string[];
  /** The entries of each source, in order (their concatenation is `items`), when known. */
  parts?: Entry[][];
}

export const types = ["Personaje", "Equipo", "Objeto", "Malla SDK", "Sprite", "Revisar"] as const;

export function typeLabel(type: string, L: (es: string, en: string) => string): string {
  switch (type) {
    case "Personaje": return L("Personaje", "Character");
    case "Equipo": return L("Equipo", "Equipment");
    case "Objeto": return L("Objeto", "Object");
    case "Malla SDK": return L("Malla SDK", "SDK mesh");
    case "Sprite": return L("Sprite", "Sprite");
    case "Revisar": return L("Revisar", "Needs review");
    default: return type;
  }
}

export function parseInventory(text: string): Inventory {
  const v = JSON.parse(text);
  if (typeof v !== "object" || v === null || !Array.isArray(v.sources) || !Array.isArray(v.items)) {
    throw new Error("inventory");
  }
  return {
    sources: v.sources,
    items: v.items.map((e: Entry) => ({ ...e, refs: Array.isArray(e.refs) ? e.refs : [] })),
    issues: Array.isArray(v.issues) ? v.issues.map(String) : [],
    revisions: Array.isArray(v.revisions) ? v.revisions.map(String) : [],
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

function searchText(e: Entry, source: string): string {
  return `${e.name}\n${e.id}\n${e.path}\n${e.type}\n${source}`.toLowerCase();
}

// The search texts of a source's entries live as long as its entry array, so a rescan that
// changed nothing there makes none again.
const partTexts = new WeakMap<Entry[], { source: string; texts: string[] }>();

/** Lower-cased text searched for each entry; built once per inventory, or per part with `parts`. */
export function searchIndex(inv: Inventory, parts?: Parts): string[] {
  if (!parts) return inv.items.map((e) => searchText(e, inv.sources[e.source]?.name ?? ""));
  const out: string[] = [];
  parts.forEach((part, s) => {
    const source = inv.sources[s]?.name ?? "";
    let held = partTexts.get(part);
    if (!held || held.source !== source) {
      held = { source, texts: part.map((e) => searchText(e, source)) };
      partTexts.set(part, held);
    }
    for (const t of held.texts) out.push(t);
  });
  return out;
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
  const out = new Map<string, number>();
  for (const part of inv.parts) {
    let held = partTypes.get(part);
    if (!held) partTypes.set(part, (held = count(part)));
    for (const [t, n] of held) out.set(t, (out.get(t) ?? 0) + n);
  }
  return out;
}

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

/** Positions in catalog order put in the filter's display order (in place). */
export function sortFiltered(inv: Inventory, out: number[], f: Filter): number[] {
  const items = inv.items;
  if (f.sort === "name") out.sort((a, b) => compare(items[a].name, items[b].name) || a - b);
  else if (f.sort === "type") out.sort((a, b) => compare(items[a].type, items[b].type) || compare(items[a].name, items[b].name) || a - b);
  else if (f.sort === "size") out.sort((a, b) => items[b].bytes - items[a].bytes || a - b);
  return out;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
function compare(a: string, b: string): number {
  return collator.compare(a, b);
}
