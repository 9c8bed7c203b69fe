// Where each downloaded or imported copy came from. The program keeps it beside the copy, out of
// the catalog's scan; the page asks for it when a catalog holds copies and shows it on their rows
// and in their details instead of the storage folder.
import { Bridge } from "../shared/bridge";
import { L, language } from "../shared/i18n";
import { isObject } from "../shared/model";
import type { Entry, ExtraText, Inventory } from "./inventory";

export interface CopyOrigin {
  name: string;
  saved: number;
  space?: "team" | "public";
  server?: string;
  author?: string;
  shared?: number;
  imported?: boolean;
  /** The file an imported copy was made from. */
  file?: string;
}

/** The members of a reply's origin that have their types; null without a name and a save time. */
function copyOrigin(o: unknown): CopyOrigin | null {
  if (!isObject(o) || typeof o.name !== "string" || typeof o.saved !== "number") return null;
  const origin: CopyOrigin = { name: o.name, saved: o.saved };
  if (o.space === "team" || o.space === "public") origin.space = o.space;
  if (typeof o.server === "string") origin.server = o.server;
  if (typeof o.author === "string") origin.author = o.author;
  if (typeof o.shared === "number") origin.shared = o.shared;
  if (o.imported === true) origin.imported = true;
  if (typeof o.file === "string" && o.file) origin.file = o.file;
  return origin;
}

function day(seconds: number): string {
  return new Date(seconds * 1000).toLocaleDateString(language(), { year: "numeric", month: "short", day: "numeric" });
}

function spaceName(space: "team" | "public"): string {
  return space === "team" ? L("Equipo", "Team") : L("Públicos", "Public");
}

/** "Shared by Bea · Team · library.example · Dec 18, 2026", or "Imported · …" for an import. */
export function originLine(o: CopyOrigin): string {
  if (o.imported)
    return `${o.file ? L(`Importada de ${o.file}`, `Imported from ${o.file}`) : L("Importada", "Imported")} · ${day(o.saved)}`;
  const by = o.author ? L(`Compartida por ${o.author}`, `Shared by ${o.author}`) : L("Copia compartida", "Shared copy");
  return [by, o.space ? spaceName(o.space) : "", o.server ?? "", day(o.shared ?? o.saved)].filter(Boolean).join(" · ");
}

/** Label and value pairs for the details of a copy. */
export function originFacts(o: CopyOrigin): Array<[string, string]> {
  if (o.imported)
    return [
      [
        L("Origen", "Origin"),
        o.file ? L(`Importada de ${o.file}`, `Imported from ${o.file}`) : L("Importada de un archivo", "Imported from a file"),
      ],
      [L("Guardada", "Saved"), day(o.saved)],
    ];
  const facts: Array<[string, string]> = [
    [L("Origen", "Origin"), [o.space ? spaceName(o.space) : "", o.server ?? ""].filter(Boolean).join(" · ")],
  ];
  if (o.author) facts.push([L("Compartida por", "Shared by"), o.author]);
  if (o.shared !== undefined) facts.push([L("Compartida", "Shared"), day(o.shared)]);
  facts.push([L("Descargada", "Downloaded"), day(o.saved)]);
  return facts;
}

export class CopyOrigins {
  private byFolder = new Map<string, CopyOrigin>();
  private reply = "";
  private generation = 0;

  /** Each copy's name and sharer, searched with its other texts, so a copy is found by what its row shows. */
  readonly searchText: ExtraText = {
    version: 0,
    of: (e, inv) => {
      const o = this.of(e, inv);
      return o ? `${o.name}\n${o.author ?? ""}` : undefined;
    },
  };

  constructor(
    private bridge: Bridge,
    private changed: () => void,
  ) {}

  /** A new catalog: the origins are asked for again when it holds copies. */
  reset(inv: Inventory): void {
    const mine = ++this.generation;
    // By source where the page holds its entries by source: a catalog has many entries, few sources.
    const any = inv.parts
      ? inv.parts.some((part, s) => part.length > 0 && inv.sources[s]?.downloads)
      : inv.items.some((e) => inv.sources[e.source]?.downloads);
    if (!any) {
      if (this.byFolder.size) this.searchText.version++;
      this.byFolder.clear();
      this.reply = "";
      return;
    }
    this.bridge.send<unknown>("copyOrigins").then(
      (reply) => {
        if (mine !== this.generation) return;
        // Most rescans bring the same origins: nothing to search or draw again.
        const text = JSON.stringify(reply) ?? "";
        if (text === this.reply) return;
        this.reply = text;
        this.byFolder = new Map();
        if (isObject(reply)) {
          for (const [folder, o] of Object.entries(reply)) {
            const origin = copyOrigin(o);
            if (origin) this.byFolder.set(folder, origin);
          }
        }
        this.searchText.version++;
        this.changed();
      },
      () => {
        // Without origins the rows still say they are downloaded copies.
      },
    );
  }

  /** The origin of a copy in the downloads source (its item folder is the first path component). */
  of(e: Entry, inv: Inventory | null): CopyOrigin | undefined {
    if (!inv?.sources[e.source]?.downloads) return undefined;
    return this.byFolder.get(e.path.split("/")[0]);
  }
}
