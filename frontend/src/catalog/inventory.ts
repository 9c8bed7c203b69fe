// The inventory document the program sends for "index", and in-memory filtering of its entries.

export interface Source { name: string; root: string; pinned: boolean; downloads: boolean }
export interface Reference { file: string; field: string; label: string; role: string }
export interface Entry {
  source: number; path: string; id: string; name: string; type: string; hash: string;
  registered: boolean; bytes: number; refs: Reference[];
}
export interface Inventory { sources: Source[]; items: Entry[]; issues: string[]; revisions: string[] }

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

/** Lower-cased text searched for each entry; built once per inventory. */
export function searchIndex(inv: Inventory): string[] {
  return inv.items.map((e) => {
    const src = inv.sources[e.source]?.name ?? "";
    return `${e.name}\n${e.id}\n${e.path}\n${e.type}\n${src}`.toLowerCase();
  });
}

export interface Filter {
  text: string;
  types: Set<string>; // empty: every type
  source: number; // -1: every source
  sort: "catalog" | "name" | "type" | "size";
}

/** Indexes into inv.items of the entries that pass the filter, in display order. */
export function applyFilter(inv: Inventory, index: string[], f: Filter): number[] {
  const tokens = f.text.toLowerCase().split(/\s+/).filter(Boolean);
  const out: number[] = [];
  const items = inv.items;
  const anyType = f.types.size === 0;
  outer: for (let i = 0; i < items.length; i++) {
    const e = items[i];
    if (f.source >= 0 && e.source !== f.source) continue;
    if (!anyType && !f.types.has(e.type)) continue;
    const s = index[i];
    for (const t of tokens) if (!s.includes(t)) continue outer;
    out.push(i);
  }
  if (f.sort === "name") out.sort((a, b) => compare(items[a].name, items[b].name) || a - b);
  else if (f.sort === "type") out.sort((a, b) => compare(items[a].type, items[b].type) || compare(items[a].name, items[b].name) || a - b);
  else if (f.sort === "size") out.sort((a, b) => items[b].bytes - items[a].bytes || a - b);
  return out;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
function compare(a: string, b: string): number {
  return collator.compare(a, b);
}
