// References both ways: the graph view around the selected entry (only expanded nodes are drawn,
// so it stays light with 10,000+ entries), the unused filter and the dangling references.
import { Bridge, errorText } from "../shared/bridge";
import { clear, h, toast } from "../shared/dom";
import { L, onLanguageChange } from "../shared/i18n";
import { showModal } from "../shared/modal";
import { fieldLabel, roleName } from "./references";

/** A node as the program addresses it: `at` is the body "reveal", "copy" and "graph" take. */
export interface GraphNode {
  key: string;
  index: number;
  name: string;
  path: string;
  type: string;
  source: number;
  at: { index: number; ref?: number } | null;
}
export interface GraphLink {
  node: GraphNode;
  field: string;
  label: string;
  role: string;
}
export interface GraphReply {
  node: GraphNode;
  uses: GraphLink[];
  usedBy: GraphLink[];
}

export interface UnusedEntry {
  index: number;
  reason: "unreferenced" | "registeredOnly" | "onlyUnused";
  users: number[];
}
export interface DanglingRef {
  source: number;
  file: string;
  field: string;
  line: number;
  target: string;
  label: string;
  role: string;
}
export interface Usage {
  unused: UnusedEntry[];
  dangling: DanglingRef[];
}

/** Why an entry is listed as unused; `name` gives an entry's name by its index. */
export function unusedReason(u: UnusedEntry, name: (index: number) => string): string {
  if (u.reason === "registeredOnly") return L("Solo lo nombra el registro del proyecto", "Only the project's registry names it");
  if (u.reason === "onlyUnused") {
    const names = u.users.map(name).join(", ");
    return L(`Solo lo usan recursos sin uso: ${names}`, `Used only by unused assets: ${names}`);
  }
  return L("Ningún dato, script ni modelo lo usa", "No game data, script or model uses it");
}

export function danglingText(d: DanglingRef, sourceName: string): string {
  const at = d.line > 0 ? `${d.file}:${d.line}` : d.file;
  return (
    `${sourceName} · ${at} · ${d.field} · ` +
    L(`«${d.target}» no es ningún recurso del catálogo`, `“${d.target}” names no asset in the catalog`)
  );
}

/** The catalog's usage report, asked for once per inventory and only when something shows it. */
export class UsageReport {
  private pending: Promise<Usage | null> | null = null;
  private data: Usage | null = null;
  private unusedIndex = new Map<number, UnusedEntry>();
  active = false;
  readonly toggle: HTMLButtonElement;

  constructor(
    private bridge: Bridge,
    private changed: () => void,
  ) {
    this.toggle = h("button", { id: "unused-filter", class: "chip", "aria-pressed": "false", on: { click: () => void this.flip() } });
    this.label();
  }

  /** A new inventory: what was known belongs to the old one. */
  reset(): void {
    this.pending = null;
    this.data = null;
    this.unusedIndex.clear();
    this.label();
    if (this.active) void this.load().then(() => this.changed());
  }

  load(): Promise<Usage | null> {
    if (!this.pending) {
      const mine = (this.pending = this.bridge
        .send<Usage>("usage")
        .then((u) => {
          if (this.pending !== mine) return null;
          this.data = { unused: Array.isArray(u?.unused) ? u.unused : [], dangling: Array.isArray(u?.dangling) ? u.dangling : [] };
          this.unusedIndex = new Map(this.data.unused.map((e) => [e.index, e]));
          this.label();
          return this.data;
        })
        .catch((err: unknown) => {
          toast(errorText(err), "error");
          if (this.pending === mine) this.pending = null;
          return null;
        }));
    }
    return this.pending;
  }

  unused(index: number): UnusedEntry | undefined {
    return this.unusedIndex.get(index);
  }

  /** The visible positions the unused filter keeps. */
  narrow(visible: Int32Array): Int32Array {
    return this.active && this.data ? visible.filter((i) => this.unusedIndex.has(i)) : visible;
  }

  label(): void {
    // Set only when they change: each rescan resets the report.
    const text = this.data ? L(`Sin uso (${this.data.unused.length})`, `Unused (${this.data.unused.length})`) : L("Sin uso", "Unused");
    const title = L("Recursos que ningún dato, script ni modelo alcanza", "Assets that no game data, script or model reaches");
    if (this.toggle.textContent !== text) this.toggle.textContent = text;
    if (this.toggle.title !== title) this.toggle.title = title;
    if (this.toggle.getAttribute("aria-pressed") !== String(this.active)) this.toggle.setAttribute("aria-pressed", String(this.active));
  }

  /** The dangling references for the issues sheet, filled in when they arrive. */
  danglingSection(sourceName: (source: number) => string): HTMLElement {
    const box = h(
      "section",
      { id: "dangling", class: "dangling" },
      h("h3", { text: L("Referencias rotas", "Dangling references") }),
      h("p", { class: "dim", text: L("Cargando…", "Loading…") }),
    );
    void this.load().then((u) => {
      clear(box);
      const list = u?.dangling ?? [];
      box.append(h("h3", { text: L(`Referencias rotas (${list.length})`, `Dangling references (${list.length})`) }));
      if (!list.length) box.append(h("p", { class: "dim", text: L("Ninguna.", "None.") }));
      for (const d of list) box.append(h("p", { class: "issue dangling-ref", text: danglingText(d, sourceName(d.source)) }));
    });
    return box;
  }

  private async flip(): Promise<void> {
    this.active = !this.active;
    this.label();
    if (this.active) await this.load();
    this.changed();
  }
}

// ---------- graph view ----------

const SVG = "http://www.w3.org/2000/svg";
const colWidth = 230,
  rowHeight = 46,
  boxWidth = 190,
  boxHeight = 34;
/** Links drawn per expansion; the rest are counted. */
const shownLinks = 40;

type Side = "center" | "uses" | "usedBy";
interface Shown {
  node: GraphNode;
  side: Side;
  depth: number;
  parent: string | null;
  via: GraphLink | null;
  expanded: boolean;
  children: string[];
  hidden: number;
  /** Set when opening the node found nothing to add, so the view says so instead of doing nothing. */
  nothing?: "uses" | "usedBy" | "end";
}

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>, text?: string): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (text !== undefined) el.textContent = text;
  return el;
}

/** Opens the graph view centred on entry `index`. */
export async function openGraph(bridge: Bridge, index: number, typeLabel: (type: string) => string): Promise<void> {
  let first: GraphReply;
  try {
    first = await bridge.send<GraphReply>("graph", { index });
  } catch (err) {
    toast(errorText(err), "error");
    return;
  }
  new GraphView(bridge, first, typeLabel);
}

class GraphView {
  private shown = new Map<string, Shown>();
  private selected: string;
  private readonly canvas: SVGSVGElement;
  private readonly bar: HTMLElement;
  private readonly overlay: HTMLElement;

  constructor(
    private bridge: Bridge,
    first: GraphReply,
    private typeLabel: (type: string) => string,
  ) {
    const center = first.node;
    this.selected = center.key;
    this.shown.set(center.key, {
      node: center,
      side: "center",
      depth: 0,
      parent: null,
      via: null,
      expanded: true,
      children: [],
      hidden: 0,
    });
    this.add(center.key, "uses", first.uses);
    this.add(center.key, "usedBy", first.usedBy);
    this.canvas = svg("svg", { id: "graph-canvas", role: "group" });
    this.bar = h("div", { class: "graph-bar", id: "graph-bar" });
    const title = h("h2"),
      hint = h("span", { class: "dim grow" });
    const closeButton = h("button", { on: { click: () => close() } });
    // The head and every node text follow a language change while the view is open.
    const label = () => {
      title.textContent = L(`Dónde se usa: ${center.name}`, `Where used: ${center.name}`);
      hint.textContent = L(
        "Izquierda: lo usan · derecha: usa. Clic en un nodo para abrirlo.",
        "Left: used by · right: uses. Click a node to expand it.",
      );
      closeButton.textContent = L("Cerrar", "Close");
    };
    label();
    const stopFollowing = onLanguageChange(() => {
      label();
      this.draw();
    });
    let dismiss = () => {};
    const close = () => {
      stopFollowing();
      dismiss();
    };
    this.overlay = h(
      "div",
      {
        class: "overlay",
        id: "graph-sheet",
        on: {
          click: (e: Event) => {
            if (e.target === this.overlay) close();
          },
        },
      },
      h(
        "div",
        { class: "sheet graph-sheet" },
        h("div", { class: "sheet-head" }, title, hint, closeButton),
        this.bar,
        h("div", { class: "sheet-body graph-body" }, this.canvas),
      ),
    );
    dismiss = showModal(this.overlay, close);
    this.draw();
  }

  private add(parent: string, side: "uses" | "usedBy", links: GraphLink[]): void {
    const p = this.shown.get(parent)!;
    p.hidden += Math.max(0, links.length - shownLinks);
    for (const link of links.slice(0, shownLinks)) {
      const key = link.node.key;
      // A file that names the entry twice is one node with one edge, not a second, empty slot.
      if (p.children.includes(key)) continue;
      // A node already drawn stays where it first appeared; only the edge is added.
      if (!this.shown.has(key))
        this.shown.set(key, { node: link.node, side, depth: p.depth + 1, parent, via: link, expanded: false, children: [], hidden: 0 });
      p.children.push(key);
    }
  }

  private collapse(key: string): void {
    const s = this.shown.get(key)!;
    for (const child of s.children) {
      const c = this.shown.get(child);
      if (c && c.parent === key) {
        this.collapse(child);
        this.shown.delete(child);
      }
    }
    s.children = [];
    s.hidden = 0;
    s.expanded = false;
    s.nothing = undefined;
  }

  private async click(key: string): Promise<void> {
    const s = this.shown.get(key);
    if (!s) return;
    this.selected = key;
    if (s.side !== "center") {
      if (s.expanded || s.nothing) this.collapse(key);
      else if (s.node.at) {
        try {
          const reply = await this.bridge.send<GraphReply>("graph", s.node.at);
          if (!this.shown.has(key)) return;
          const links = s.side === "uses" ? reply.uses : reply.usedBy;
          const before = s.children.length;
          this.add(key, s.side, links);
          if (s.children.length > before) s.expanded = true;
          else s.nothing = s.side;
        } catch (err) {
          toast(errorText(err), "error");
        }
      } else s.nothing = "end";
    }
    this.draw();
  }

  private async locate(action: "reveal" | "copy"): Promise<void> {
    const at = this.shown.get(this.selected)?.node.at;
    if (!at) return;
    try {
      await this.bridge.send(action, at);
      if (action === "copy") toast(L("Ruta copiada.", "Path copied."));
    } catch (err) {
      toast(errorText(err), "error");
    }
  }

  private drawBar(): void {
    clear(this.bar);
    const s = this.shown.get(this.selected);
    if (!s) return;
    const via = s.via ? ` · ${fieldLabel(s.via.field)} (${roleName(s.via.role)})` : "";
    this.bar.append(
      h("span", { class: "graph-selected", id: "graph-selected", text: `${s.node.name} — ${s.node.path}${via}` }),
      h("button", {
        id: "graph-reveal",
        text: L("Ver", "Show"),
        title: L("Mostrar en carpeta", "Show in folder"),
        on: { click: () => void this.locate("reveal") },
      }),
      h("button", {
        id: "graph-copy",
        text: L("Copiar", "Copy"),
        title: L("Copiar ruta", "Copy path"),
        on: { click: () => void this.locate("copy") },
      }),
    );
  }

  /** What a node with nothing drawn beside it says about that side. */
  private noteOf(s: Shown): string {
    if (s.side === "center") {
      if (!s.children.some((c) => this.shown.get(c)?.side === "usedBy")) return L("Nada lo usa", "Nothing uses this");
      return "";
    }
    if (s.nothing === "usedBy") return L("Nada más lo usa", "Nothing else uses it");
    if (s.nothing === "uses") return L("No usa nada más", "Uses nothing else");
    if (s.nothing === "end") return L("Nada más que mostrar", "Nothing more to show");
    return "";
  }

  /** Columns by depth, "used by" to the left and "uses" to the right; rows in the order parents were opened. */
  private layout(): Map<string, { x: number; y: number }> {
    const columns = new Map<number, string[]>();
    const center = [...this.shown.values()].find((s) => s.side === "center")!;
    const visit = (key: string, column: number) => {
      const list = columns.get(column) ?? [];
      list.push(key);
      columns.set(column, list);
      const s = this.shown.get(key)!;
      for (const child of s.children) {
        const c = this.shown.get(child);
        if (c && c.parent === key && c.side !== "center") visit(child, c.side === "uses" ? column + 1 : column - 1);
      }
    };
    visit(center.node.key, 0);
    const at = new Map<string, { x: number; y: number }>();
    const tallest = Math.max(...[...columns.values()].map((c) => c.length));
    const left = Math.min(...columns.keys());
    for (const [column, keys] of columns) {
      const top = ((tallest - keys.length) * rowHeight) / 2;
      keys.forEach((key, row) => at.set(key, { x: (column - left) * colWidth + 10, y: top + row * rowHeight + 10 }));
    }
    return at;
  }

  private draw(): void {
    const at = this.layout();
    clear(this.canvas);
    let width = 0,
      height = 0;
    for (const p of at.values()) {
      width = Math.max(width, p.x + boxWidth + 10);
      height = Math.max(height, p.y + boxHeight + 24);
    }
    this.canvas.setAttribute("width", String(width));
    this.canvas.setAttribute("height", String(height));
    for (const [key, s] of this.shown) {
      const from = at.get(key);
      if (!from) continue;
      for (const child of s.children) {
        const to = at.get(child);
        if (!to) continue;
        const [a, b] = to.x > from.x ? [from, to] : [to, from];
        const x1 = a.x + boxWidth,
          y1 = a.y + boxHeight / 2,
          x2 = b.x,
          y2 = b.y + boxHeight / 2,
          mid = (x1 + x2) / 2;
        const edge = svg("path", { class: "graph-edge", d: `M${x1},${y1} C${mid},${y1} ${mid},${y2} ${x2},${y2}` });
        const link = this.shown.get(child)?.via;
        if (link) edge.append(svg("title", {}, `${fieldLabel(link.field)} · ${link.label} · ${roleName(link.role)}`));
        this.canvas.append(edge);
      }
    }
    for (const [key, s] of this.shown) {
      const p = at.get(key);
      if (!p) continue;
      const cls = [
        "graph-node",
        `g-${s.side}`,
        key === this.selected ? "selected" : "",
        s.expanded ? "expanded" : "",
        s.node.index < 0 ? "file" : "",
      ]
        .filter(Boolean)
        .join(" ");
      const g = svg("g", { class: cls, transform: `translate(${p.x},${p.y})`, tabindex: 0, role: "button", "data-key": key });
      const kind = s.node.index < 0 ? L("Archivo", "File") : this.typeLabel(s.node.type);
      g.append(
        svg("rect", { width: boxWidth, height: boxHeight, rx: 6 }),
        svg("text", { x: 8, y: 14, class: "graph-name" }, cut(s.node.name, 26)),
        svg("text", { x: 8, y: 28, class: "graph-kind" }, cut(kind + " · " + s.node.path, 32)),
        svg("title", {}, `${s.node.name}\n${s.node.path}`),
      );
      if (s.hidden) g.append(svg("text", { x: 8, y: boxHeight + 14, class: "graph-more" }, L(`+${s.hidden} más`, `+${s.hidden} more`)));
      const note = this.noteOf(s);
      if (note) g.append(svg("text", { x: 8, y: boxHeight + (s.hidden ? 28 : 14), class: "graph-more graph-nothing" }, note));
      g.addEventListener("click", () => void this.click(key));
      g.addEventListener("keydown", (e) => {
        if (e.key === "Enter") void this.click(key);
      });
      this.canvas.append(g);
    }
    this.drawBar();
  }
}

function cut(text: string, n: number): string {
  return text.length > n ? text.slice(0, n - 1) + "…" : text;
}
