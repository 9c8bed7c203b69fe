// What the catalog page's modules share: the bridge, the page state and the way to ask for a
// rescan. It imports no other module of the page, so each one can be loaded and tested alone.
import { Bridge } from "../shared/bridge";
import { parsePalette } from "../shared/model";
import type { Filter, Inventory } from "./inventory";

export const library = new Bridge("library");

export const state = {
  inventory: null as Inventory | null,
  index: [] as string[],
  visible: new Int32Array(0) as Int32Array, // positions into inventory.items, in display order
  selected: -1, // index into inventory.items
  palette: parsePalette(null),
  filter: { text: "", types: new Set<string>(), source: -1, sort: "catalog" } as Filter,
  scanning: false,
  scanError: null as string | null,
  // local: the team server is not reached, so nothing can be shared meanwhile.
  server: null as { label?: string; role?: string; local?: boolean } | null,
  thumbs: true,
};

let reloader: (force: boolean) => Promise<void> = async () => {};

/** The page's scan function, set once by the page when it is built. */
export function setReloader(fn: (force: boolean) => Promise<void>): void {
  reloader = fn;
}

/** Asks for a new scan (the lean action "catalogRows") and redraws the list with it. */
export function reloadCatalog(force = false): Promise<void> {
  return reloader(force === true);
}
