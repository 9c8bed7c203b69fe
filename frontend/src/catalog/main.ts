import "./style.css";
import { errorText } from "../shared/bridge";
import { byteSize, clear, h, setErrorToastTimeout, toast } from "../shared/dom";
import { bindText, L, language, onLanguageChange, refreshTexts } from "../shared/i18n";
import { languageSwitch } from "../shared/language";
import { parsePalette } from "../shared/model";
import { showModal } from "../shared/modal";
import { Entry, entryKey, Filter, findByKey, Inventory, Parts, searchIndex, setCollation, typeCounts, typeLabel, types } from "./inventory";
import { LeanCatalog, referenceCount } from "./lean";
import { Narrowing } from "./narrowing";
import { VirtualList } from "./list";
import { PreviewPane, PreviewReply } from "./preview";
import { Thumb, Thumbnails } from "./thumbs";
import { openShared } from "./sharing";
import { openBackups } from "./backups";
import { reorganise, showReorganiseNotices } from "./reorganise";
import { startImport } from "./importer";
import { showEngineCopy } from "./engine";
import { fieldLabel, roleName } from "./references";
import { library, setReloader, state } from "./state";
import { openGraph, unusedReason, UsageReport } from "./graph";
import { CopyOrigins, originFacts, originLine } from "./origins";
import { sharingUnavailable, showReach, unreachableText } from "./reach";

const lean = new LeanCatalog(<T>(action: string, args?: Record<string, unknown>) => library.send<T>(action, args));

const thumbCache = new Map<string, Thumb | null>();
const thumbnails = new Thumbnails();

/** How long an error toast stays, unless it describes a state or asks for a decision. */
const errorToastTime = 10000;

// ---------- layout ----------

const search = h("input", { id: "search", type: "search", autocomplete: "off", spellcheck: false });
bindText(search, "Busca nombre, id, ruta o proyecto", "Search by name, id, path or project", "placeholder");
const typeBar = h("div", { class: "types", role: "group" });
const sortSelect = h("select", { id: "sort" });
const scanStatus = h("span", { class: "scan-status", id: "scan-status", role: "status", "aria-live": "polite" });
const accountLabel = h("span", { class: "account", id: "account" });
const sharedButton = button("shared", "Compartidos", "Shared", () => openShared());
const sourceList = h("nav", { class: "sources", id: "sources" });
const listHead = h("div", { class: "list-head" });
const emptyNote = h("div", { class: "list-empty", id: "list-empty" });
const details = h("aside", { class: "details", id: "details" });
const issuesButton = h("button", { id: "issues-button", on: { click: () => showIssues() } });
const countLabel = h("span", { id: "count", class: "dim" });
const usage = new UsageReport(library, () => {
  refilter();
  renderDetails();
});
const origins = new CopyOrigins(library, () => {
  // The copies' names are searched too: only the downloads source's texts are made again.
  if (state.inventory) state.index = searchIndex(state.inventory, state.inventory.parts, origins.searchText, state.index);
  refilter();
  renderDetails();
});

const list = new VirtualList(44, (pos, row) => renderRow(pos, row));
list.element.id = "entries";
bindText(list.element, "Recursos", "Assets", "aria-label");

function button(id: string, es: string, en: string, onClick: () => void, cls = ""): HTMLButtonElement {
  const b = h("button", { id, class: cls, on: { click: onClick } });
  bindText(b, es, en);
  return b;
}

// A plain refresh reuses the snapshots of unchanged folders; Shift reads every file again.
function refreshButton(): HTMLButtonElement {
  const b = h("button", { id: "refresh", on: { click: (e: MouseEvent) => void reloadCatalog(e.shiftKey) } });
  bindText(b, "Actualizar", "Refresh");
  bindText(b, "Mayús+clic vuelve a leer todos los archivos", "Shift-click reads every file again", "title");
  return b;
}

function buildLayout() {
  const thumbsToggle = h("input", {
    type: "checkbox",
    id: "thumbs",
    checked: true,
    on: {
      change: (e: Event) => {
        state.thumbs = (e.target as HTMLInputElement).checked;
        list.refresh();
      },
    },
  });
  // One row down to the window's minimum size in both languages, the search hint whole: the
  // filters sit over the list they narrow, the account and the language switch in the footer.
  const header = h(
    "header",
    { class: "top" },
    h("div", { class: "brand", text: "Morvo Library" }),
    search,
    scanStatus,
    h("div", { class: "grow" }),
    refreshButton(),
    button("add-folder", "Añadir carpeta", "Add folder", () => void addFolder()),
    button("import", "Importar modelo", "Import model", () => void startImport()),
    sharedButton,
    button("ai-keys", "Claves IA", "AI keys", () => void aiKeys()),
    button("logout", "Cerrar sesión", "Sign out", () => void logout()),
  );
  const thumbsLabel = h("label", { class: "thumbs-toggle" }, thumbsToggle, " ", bindText(h("span"), "Miniaturas", "Thumbnails"));
  const filters = h("div", { class: "filters" }, typeBar, h("div", { class: "grow" }), sortSelect);
  const center = h("section", { class: "center" }, filters, listHead, list.element, emptyNote);
  const footer = h(
    "footer",
    { class: "bottom" },
    countLabel,
    h("div", { class: "grow" }),
    thumbsLabel,
    usage.toggle,
    issuesButton,
    accountLabel,
    languageSwitch(library),
  );
  document.body.append(header, h("div", { class: "main" }, sourceList, center, details), footer);

  for (const [value, es, en] of [
    ["catalog", "Orden del catálogo", "Catalog order"],
    ["name", "Nombre", "Name"],
    ["type", "Tipo", "Type"],
    ["size", "Tamaño", "Size"],
  ]) {
    sortSelect.append(bindText(h("option", { value }), es, en));
  }
  bindText(sortSelect, "Ordenar", "Sort", "aria-label");
  sortSelect.addEventListener("change", () => {
    state.filter.sort = sortSelect.value as Filter["sort"];
    refilter();
  });
  search.addEventListener("input", () => {
    state.filter.text = search.value;
    refilter();
  });
  search.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      list.element.focus();
      moveSelection(1);
    } else if (e.key === "Escape" && search.value) {
      search.value = "";
      state.filter.text = "";
      refilter();
    }
  });
  // The keys move the selection as in a list box; left to the browser they would only scroll.
  const steps: Record<string, () => number> = {
    ArrowDown: () => 1,
    ArrowUp: () => -1,
    PageDown: () => list.pageRows(),
    PageUp: () => -list.pageRows(),
    Home: () => -state.visible.length,
    End: () => state.visible.length,
  };
  list.element.addEventListener("keydown", (e) => {
    const step = steps[e.key];
    if (step && !e.altKey && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      moveSelection(step());
    } else if (e.key === "Enter" && state.selected >= 0) {
      void edit();
    } else if (e.key === " " && state.selected >= 0) {
      e.preventDefault();
      void preview();
    }
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "/" && document.activeElement?.tagName !== "INPUT" && document.activeElement?.tagName !== "TEXTAREA") {
      e.preventDefault();
      search.focus();
      search.select();
    }
  });
  renderTypes();
  renderListHead();
}

// What the type bar and the folder list show, so that a rescan that changes neither (most saves)
// leaves them, and the layout they take, as they are.
let typesShown = "";
let sourcesShown = "";

function renderTypes() {
  const counts = state.inventory ? typeCounts(state.inventory) : new Map<string, number>();
  const shown = JSON.stringify([L("Todos", "All"), [...state.filter.types], [...counts]]);
  if (shown === typesShown) return;
  typesShown = shown;
  clear(typeBar);
  bindText(typeBar, "Tipos", "Types", "aria-label");
  const all = h("button", {
    class: "chip",
    "aria-pressed": String(state.filter.types.size === 0),
    dataset: { type: "" },
    text: L("Todos", "All"),
    on: {
      click: () => {
        state.filter.types.clear();
        renderTypes();
        refilter();
      },
    },
  });
  typeBar.append(all);
  for (const t of types) {
    const on = state.filter.types.has(t);
    typeBar.append(
      h(
        "button",
        {
          class: "chip",
          "aria-pressed": String(on),
          dataset: { type: t },
          title: L("Mayús+clic para combinar tipos", "Shift-click to combine types"),
          on: {
            click: (e: MouseEvent) => {
              if (!e.shiftKey) {
                const only = on && state.filter.types.size === 1;
                state.filter.types.clear();
                if (!only) state.filter.types.add(t);
              } else if (on) state.filter.types.delete(t);
              else state.filter.types.add(t);
              renderTypes();
              refilter();
            },
          },
        },
        typeLabel(t, L),
        h("span", { class: "chip-count", text: String(counts.get(t) ?? 0) }),
      ),
    );
  }
}

function renderListHead() {
  clear(listHead);
  listHead.append(
    h("span", { class: "c-thumb" }),
    h("span", { class: "c-name", text: L("Nombre", "Name") }),
    h("span", { class: "c-type", text: L("Tipo", "Type") }),
    h("span", { class: "c-source", text: L("Proyecto", "Project") }),
    h("span", { class: "c-refs", text: L("Refs.", "Refs") }),
    h("span", { class: "c-size", text: L("Tamaño", "Size") }),
  );
}

function renderSources() {
  const inv = state.inventory;
  const counts = new Array<number>(inv?.sources.length ?? 0).fill(0);
  if (inv?.parts)
    inv.parts.forEach((part, s) => {
      if (s < counts.length) counts[s] = part.length;
    });
  else for (const e of inv?.items ?? []) if (e.source >= 0 && e.source < counts.length) counts[e.source]++;
  const shown = JSON.stringify([L("Todo", "Everything"), state.filter.source, inv?.sources ?? null, inv?.items.length, counts]);
  if (shown === sourcesShown) return;
  sourcesShown = shown;
  clear(sourceList);
  sourceList.append(h("h3", { text: L("Proyectos y carpetas", "Projects and folders") }));
  if (!inv) return;
  const item = (index: number, name: string, count: number, title: string, removable: boolean) => {
    const row = h(
      "div",
      { class: "source" + (state.filter.source === index ? " active" : ""), dataset: { source: String(index) } },
      h(
        "button",
        {
          class: "source-name",
          title,
          on: {
            click: () => {
              state.filter.source = index;
              renderSources();
              refilter();
            },
          },
        },
        h("span", { class: "grow", text: name }),
        h("span", { class: "dim", text: String(count) }),
      ),
    );
    if (removable) {
      const rm = h("button", {
        class: "source-remove",
        text: "×",
        title: L("Quitar esta carpeta del catálogo", "Remove this folder from the catalog"),
        "aria-label": L("Quitar carpeta", "Remove folder"),
        on: { click: () => void removeFolder(index, name) },
      });
      row.append(rm);
    }
    return row;
  };
  sourceList.append(item(-1, L("Todo", "Everything"), inv.items.length, "", false));
  inv.sources.forEach((s, i) => {
    const name = s.downloads ? L("Descargas", "Downloads") : s.name;
    sourceList.append(item(i, name, counts[i], decodeRoot(s.root), !s.pinned));
  });
}

function decodeRoot(root: string): string {
  try {
    return decodeURIComponent(new URL(root).pathname);
  } catch {
    return root;
  }
}

function sourceName(e: Entry): string {
  const s = state.inventory?.sources[e.source];
  if (!s) return "";
  return s.downloads ? L("Descargas", "Downloads") : s.name;
}

// Under "Everything" a row names its project, so equal names in different projects tell apart; a
// downloaded copy reads as such instead of its storage folder.
function rowDetail(e: Entry): string {
  const s = state.inventory?.sources[e.source];
  const origin = origins.of(e, state.inventory);
  const path = origin ? originLine(origin) : s?.downloads ? L("copia descargada", "downloaded copy") : e.path;
  return state.filter.source === -1 && s ? `${sourceName(e)} · ${path}` : path;
}

interface RowCells {
  thumb: HTMLElement;
  hash: string | null; // whose picture the thumbnail cell is for
  name: HTMLElement;
  sub: HTMLElement;
  badge: HTMLElement;
  source: HTMLElement;
  refs: HTMLElement;
  size: HTMLElement;
}

const rowCells = new WeakMap<HTMLElement, RowCells>();

/** The cells of a row, made the first time it is drawn; later draws only change their texts. */
function cellsOf(row: HTMLElement): RowCells {
  const known = rowCells.get(row);
  if (known) return known;
  const cells: RowCells = {
    thumb: h("span", { class: "c-thumb" }),
    hash: null,
    name: h("span", { class: "name" }),
    sub: h("span", { class: "sub dim" }),
    badge: h("span", { class: "badge" }),
    source: h("span", { class: "c-source" }),
    refs: h("span", { class: "c-refs" }),
    size: h("span", { class: "c-size" }),
  };
  row.append(
    cells.thumb,
    h("span", { class: "c-name" }, cells.name, cells.sub),
    h("span", { class: "c-type" }, cells.badge),
    cells.source,
    cells.refs,
    cells.size,
  );
  rowCells.set(row, cells);
  return cells;
}

function setText(el: HTMLElement, text: string) {
  if (el.textContent !== text) el.textContent = text;
}

function renderRow(pos: number, row: HTMLElement) {
  const inv = state.inventory!;
  const i = state.visible[pos];
  const e = inv.items[i];
  if (row.dataset.index !== String(i)) row.dataset.index = String(i);
  row.classList.toggle("selected", i === state.selected);
  if (row.getAttribute("aria-selected") !== String(i === state.selected)) row.setAttribute("aria-selected", String(i === state.selected));
  const cells = cellsOf(row);
  const cached = thumbCache.get(e.hash);
  if (cells.hash !== e.hash || (cached && !cells.thumb.firstChild)) {
    cells.hash = e.hash;
    clear(cells.thumb);
    if (cached) cells.thumb.append(thumbImage(cached));
  }
  if (state.thumbs && cached === undefined && e.hash && e.type !== "Revisar") queueThumb(i);
  setText(cells.name, origins.of(e, inv)?.name || e.name);
  setText(cells.sub, rowDetail(e));
  const badge = "badge t-" + e.type.replace(/\s/g, "-");
  if (cells.badge.className !== badge) cells.badge.className = badge;
  setText(cells.badge, typeLabel(e.type, L));
  setText(cells.source, sourceName(e));
  setText(cells.refs, String(referenceCount(e)));
  setText(cells.size, byteSize(e.bytes));
  row.onclick = () => select(i);
  row.ondblclick = () => {
    select(i);
    void edit();
  };
}

// ---------- thumbnails ----------

const thumbQueue: number[] = [];
let thumbsRunning = 0;

let thumbsWaiting = false;

function queueThumb(i: number) {
  if (!thumbQueue.includes(i)) thumbQueue.push(i);
  if (thumbsWaiting) return;
  // Pictures are asked for once the rows they belong to have been on screen for a frame: drawing
  // the first one sets up the renderer, a long task that would otherwise hold back the new list.
  thumbsWaiting = true;
  requestAnimationFrame(() =>
    requestAnimationFrame(() =>
      setTimeout(() => {
        thumbsWaiting = false;
        pumpThumbs();
      }, 0),
    ),
  );
}

function pumpThumbs() {
  while (thumbsRunning < 2 && thumbQueue.length) {
    const i = thumbQueue.shift()!;
    const inv = state.inventory;
    const e = inv?.items[i];
    if (!e) continue;
    // Another row of the same content (the same file in two projects) already has its picture.
    if (thumbCache.has(e.hash)) {
      showThumb(e.hash);
      continue;
    }
    if (!inView(i)) continue;
    thumbsRunning++;
    const hash = e.hash;
    // The picture is drawn only if its row is still in view when its turn comes.
    const wanted = () => state.inventory === inv && inView(i);
    library
      .send<PreviewReply>("preview", { index: i, still: true })
      .then((reply) => (reply && typeof reply === "object" ? thumbnails.draw(reply, state.palette, wanted) : null))
      .then((thumb) => void (thumb !== undefined && thumbCache.set(hash, thumb)))
      .catch(() => thumbCache.set(hash, null))
      .finally(() => {
        thumbsRunning--;
        if (state.inventory === inv) showThumb(hash);
        pumpThumbs();
      });
  }
}

function inView(i: number): boolean {
  const [first, last] = list.visibleRange();
  const pos = state.visible.indexOf(i);
  return pos >= first && pos < last;
}

function thumbImage(thumb: Thumb): HTMLImageElement {
  return h("img", { src: thumb.src, alt: "", "data-by": thumb.by });
}

/** Puts the picture of `hash` into every drawn row of that content still without one. */
function showThumb(hash: string) {
  const src = thumbCache.get(hash);
  const inv = state.inventory;
  if (!src || !inv) return;
  list.element.querySelectorAll<HTMLElement>(".vrow").forEach((row) => {
    if (inv.items[Number(row.dataset.index)]?.hash !== hash) return;
    const cell = row.querySelector(".c-thumb");
    if (cell && !cell.firstChild) cell.append(thumbImage(src));
  });
}

// ---------- filtering and selection ----------

const narrowing = new Narrowing();

export function refilter() {
  const inv = state.inventory;
  state.visible = usage.narrow(inv ? narrowing.apply(inv, state.index, state.filter) : new Int32Array(0));
  list.setCount(state.visible.length);
  renderCount();
}

/** The count, the empty note and the issues button. Each is written only when it changes: each
 * change lays out the footer again on every keystroke, and a rescan that changes nothing must leave
 * no frame to draw while the program scans. */
function renderCount() {
  const inv = state.inventory;
  const total = inv?.items.length ?? 0;
  const n = state.visible.length;
  setText(countLabel, n === total ? L(`${total} recursos`, `${total} assets`) : L(`${n} de ${total} recursos`, `${n} of ${total} assets`));
  const scanning = state.scanning && !inv;
  const note = scanning
    ? L("Leyendo tus proyectos y carpetas…", "Reading your projects and folders…")
    : n > 0
      ? ""
      : inv && total > 0
        ? emptyFilterText()
        : L(
            "El catálogo está vacío. Añade la carpeta de un proyecto o de modelos.",
            "The catalog is empty. Add a project or model folder.",
          );
  if (note !== noteShown || emptyNote.hidden !== n > 0) {
    noteShown = note;
    clear(emptyNote);
    emptyNote.hidden = n > 0;
    if (scanning) emptyNote.append(h("span", { class: "spinner" }), " ", note);
    else if (note) emptyNote.append(note);
  }
  const issues = inv?.issues.length ?? 0;
  // Dangling references are listed in the same sheet; a count of scan issues alone hides them.
  const dangling = inv?.dangling ?? 0;
  setText(
    issuesButton,
    dangling
      ? L(`Incidencias (${issues}) · Referencias rotas (${dangling})`, `Issues (${issues}) · Dangling references (${dangling})`)
      : L(`Incidencias (${issues})`, `Issues (${issues})`),
  );
  issuesButton.classList.toggle("has-issues", issues + dangling > 0);
}
let noteShown: string | null = null;

/** Says which filter leaves the list empty. */
function emptyFilterText(): string {
  const f = state.filter;
  if (f.text.trim()) return L("Ningún recurso coincide con la búsqueda.", "No assets match your search.");
  const kinds = [...f.types].map((t) => typeLabel(t, L)).join(", ");
  const where = f.source >= 0 && state.inventory?.sources[f.source] ? state.inventory.sources[f.source] : null;
  const place = where ? (where.downloads ? L("Descargas", "Downloads") : where.name) : "";
  if (kinds && place) return L(`No hay recursos de tipo ${kinds} en ${place}.`, `No ${kinds} assets in ${place}.`);
  if (kinds) return L(`No hay recursos de tipo ${kinds}.`, `No ${kinds} assets.`);
  if (place) return L(`${place} no tiene recursos.`, `${place} has no assets.`);
  return L("Ningún recurso coincide con los filtros.", "No assets match the filters.");
}

function moveSelection(delta: number) {
  if (!state.visible.length) return;
  let pos = state.visible.indexOf(state.selected);
  // With nothing selected, Down starts at the first row and End lands on the last.
  if (pos < 0) pos = delta > 0 ? -1 : 1;
  pos = Math.min(state.visible.length - 1, Math.max(0, pos + delta));
  select(state.visible[pos]);
  list.scrollTo(pos);
}

let previewed = -1;
const pane = new PreviewPane();

export function select(i: number) {
  if (state.selected !== i) previewed = -1;
  state.selected = i;
  // Rows stay in place (a double click must land on the same row); only their mark changes.
  list.element.querySelectorAll<HTMLElement>(".vrow").forEach((r) => {
    const on = Number(r.dataset.index) === i;
    r.classList.toggle("selected", on);
    r.setAttribute("aria-selected", String(on));
  });
  renderDetails();
}

export function selectedEntry(): Entry | null {
  return state.inventory && state.selected >= 0 ? (state.inventory.items[state.selected] ?? null) : null;
}

// What the details pane was drawn from, so that a rescan that leaves all of it alone (most do)
// does not build the pane again.
let detailsDrawn: unknown[] = [];
function detailsFrom(): unknown[] {
  const e = selectedEntry();
  if (!e) return [null];
  const issues = (state.inventory?.issues ?? []).filter((l) => l.includes(e.path)).join("\n");
  // References still to come were asked for under a catalog version a rescan makes stale.
  return [
    e,
    state.selected,
    sourceName(e),
    usage.unused(state.selected),
    origins.of(e, state.inventory),
    issues,
    lean.needsReferences(e) ? lean.version : -1,
  ];
}

/** Draws the details pane again when what it shows may have changed with the catalog. */
function updateDetails() {
  const now = detailsFrom();
  if (now.length !== detailsDrawn.length || now.some((v, i) => v !== detailsDrawn[i])) renderDetails();
}

function renderDetails() {
  detailsDrawn = detailsFrom();
  clear(details);
  const e = selectedEntry();
  if (!e) {
    details.append(
      h("div", { class: "details-empty dim", text: L("Elige un recurso para ver sus detalles.", "Select an asset to see its details.") }),
    );
    return;
  }
  const model = e.type !== "Sprite" && e.type !== "Revisar";
  const actions = h(
    "div",
    { class: "actions" },
    actionButton("act-preview", L("Vista previa", "Preview"), () => void preview(), "primary"),
    actionButton("act-edit", L("Editar", "Edit"), () => void edit()),
    actionButton("act-reveal", L("Mostrar en carpeta", "Show in folder"), () => void locate("reveal")),
    actionButton("act-copy", L("Copiar ruta", "Copy path"), () => void locate("copy")),
    actionButton("act-graph", L("Dónde se usa", "Where used"), () => void openGraph(library, state.selected, (t) => typeLabel(t, L))),
    actionButton("act-backups", L("Respaldos…", "Backups…"), () => openBackups(e, state.selected)),
    actionButton("act-rename", L("Cambiar nombre…", "Rename…"), () => void reorganise(e, state.selected, "rename")),
    actionButton("act-move", L("Mover a…", "Move to…"), () => void reorganise(e, state.selected, "move")),
    actionButton("act-delete", L("Eliminar…", "Delete…"), () => void reorganise(e, state.selected, "delete")),
  );
  const engine = h(
    "div",
    { class: "actions" },
    actionButton("act-teskar", L("Copia para Teskar", "Teskar copy"), () => void showEngineCopy(e, state.selected), "", !model),
    actionButton("act-teskar-file", L("Guardar copia Teskar…", "Save Teskar copy…"), () => void saveEngineCopy(), "", !model),
  );
  // A reader's account cannot share, nor anyone while the team server is away: the actions show
  // as unavailable, with the reason.
  const reader = state.server?.role === "reader";
  const away = sharingUnavailable();
  const sharing = h(
    "div",
    { class: "actions" },
    actionButton("act-share-team", L("Compartir con el equipo", "Share with team"), () => void share("team"), "", reader || away),
    actionButton("act-share-public", L("Publicar", "Publish"), () => void share("public"), "", reader || away),
    away || reader
      ? h("p", {
          class: "dim small",
          id: "share-unavailable",
          text: away
            ? unreachableText()
            : L(
                "Tu cuenta es de lectura: puedes ver y descargar modelos compartidos, no compartir.",
                "Your account is a reader's: you can view and download shared models, not share them.",
              ),
        })
      : null,
  );
  const facts = h("dl", { class: "facts" });
  const fact = (k: string, v: string) => facts.append(h("dt", { text: k }), h("dd", { text: v, title: v }));
  fact(L("Tipo", "Type"), typeLabel(e.type, L));
  fact("ID", e.id);
  fact(L("Proyecto", "Project"), sourceName(e));
  fact(L("Ruta", "Path"), e.path);
  fact(L("Tamaño", "Size"), byteSize(e.bytes));
  fact(L("Registrado", "Registered"), e.registered ? L("Sí", "Yes") : L("No", "No"));
  fact(L("Huella", "Digest"), e.hash || L("(sin leer)", "(unread)"));
  const unused = usage.unused(state.selected);
  if (unused)
    fact(
      L("Sin uso", "Unused"),
      unusedReason(unused, (i) => state.inventory?.items[i]?.name ?? ""),
    );
  const origin = origins.of(e, state.inventory);
  if (origin) for (const [k, v] of originFacts(origin)) fact(k, v);

  details.append(
    h("h2", { class: "details-name", id: "details-name", text: origin?.name || e.name }),
    actions,
    pane.element,
    h("h3", { text: L("Copias", "Copies") }),
    engine,
    sharing,
    facts,
    referencesTable(e),
  );
  const issues = entryIssues(e);
  if (issues) details.append(issues);
  if (previewed !== state.selected)
    pane.message(L("Pulsa «Vista previa» (o Espacio) para verla.", "Press “Preview” (or Space) to see it."));
  else pane.redraw();
}

function actionButton(id: string, text: string, fn: () => void, cls = "", disabled = false) {
  return h("button", { id, class: cls, text, disabled, on: { click: fn } });
}

function referencesTable(e: Entry): HTMLElement {
  const count = referenceCount(e);
  const box = h("section", { class: "refs", id: "refs" }, h("h3", { text: L(`Referencias (${count})`, `References (${count})`) }));
  if (lean.needsReferences(e)) {
    box.append(h("p", { class: "dim", text: L("Cargando referencias…", "Loading references…") }));
    const at = state.selected;
    lean.references(e, at).then(
      (ok) => {
        if (ok && selectedEntry() === e) renderDetails();
      },
      () => {},
    );
    return box;
  }
  if (e.refs.length === 0) {
    box.append(
      h("p", {
        class: "dim",
        text: L("Ningún dato ni script del juego apunta a este recurso.", "No game data or script refers to this asset."),
      }),
    );
    return box;
  }
  const table = h(
    "table",
    {},
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", { text: L("Archivo", "File") }),
        h("th", { text: L("Campo", "Field") }),
        h("th", { text: L("Etiqueta", "Label") }),
        h("th", { text: L("Uso", "Role") }),
        h("th"),
      ),
    ),
  );
  const body = h("tbody");
  e.refs.forEach((r, i) => {
    body.append(
      h(
        "tr",
        { dataset: { ref: String(i) } },
        h("td", { text: r.file, title: r.file }),
        h("td", { text: fieldLabel(r.field) }),
        h("td", { text: r.label }),
        h("td", { text: roleName(r.role) }),
        h(
          "td",
          { class: "ref-actions" },
          h("button", {
            class: "ref-reveal",
            text: L("Mostrar", "Show"),
            title: L("Mostrar en carpeta", "Show in folder"),
            "aria-label": L(`Mostrar ${r.file} en la carpeta`, `Show ${r.file} in its folder`),
            on: { click: () => void locate("reveal", i) },
          }),
          h("button", {
            class: "ref-copy",
            text: L("Copiar", "Copy"),
            title: L("Copiar ruta", "Copy path"),
            "aria-label": L(`Copiar la ruta de ${r.file}`, `Copy the path of ${r.file}`),
            on: { click: () => void locate("copy", i) },
          }),
        ),
      ),
    );
  });
  table.append(body);
  box.append(table);
  return box;
}

/** Scan issue lines that name this entry's file. */
function entryIssues(e: Entry): HTMLElement | null {
  const lines = (state.inventory?.issues ?? []).filter((l) => l.includes(e.path));
  if (!lines.length) return null;
  return h(
    "section",
    { class: "entry-issues" },
    h("h3", { text: L("Incidencias", "Issues") }),
    ...lines.map((l) => h("p", { class: "issue", text: l })),
  );
}

// ---------- actions ----------

function withSelection(): { e: Entry; index: number } | null {
  const e = selectedEntry();
  return e ? { e, index: state.selected } : null;
}

async function preview() {
  const s = withSelection();
  if (!s) return;
  previewed = s.index;
  pane.message(L("Cargando vista previa…", "Loading preview…"));
  try {
    const reply = await library.send<PreviewReply>("preview", { index: s.index });
    if (state.selected !== s.index) return;
    pane.show(reply ?? {}, state.palette);
  } catch (err) {
    if (state.selected === s.index) pane.message(errorText(err), true);
  }
}

async function edit() {
  const s = withSelection();
  if (!s) return;
  try {
    await library.send("edit", { index: s.index });
  } catch (err) {
    toast(errorText(err), "error");
  }
}

async function locate(action: "reveal" | "copy", ref?: number) {
  const s = withSelection();
  if (!s) return;
  try {
    await library.send(action, ref === undefined ? { index: s.index } : { index: s.index, ref });
    if (action === "copy") toast(L("Ruta copiada.", "Path copied."));
  } catch (err) {
    toast(errorText(err), "error");
  }
}

async function saveEngineCopy() {
  const s = withSelection();
  if (!s) return;
  try {
    const ok = await library.send("teskarFile", { index: s.index, hash: s.e.hash });
    if (ok === true) toast(L("Copia de Teskar guardada.", "Teskar copy saved."));
  } catch (err) {
    toast(errorText(err), "error");
  }
}

async function share(scope: "team" | "public") {
  const s = withSelection();
  if (!s) return;
  try {
    const id = await library.send("share", { scope, index: s.index, hash: s.e.hash });
    if (typeof id === "string") {
      toast(scope === "team" ? L("Compartido con el equipo.", "Shared with your team.") : L("Publicado.", "Published."));
    }
  } catch (err) {
    toast(errorText(err), "error");
  }
}

async function addFolder() {
  try {
    await library.send("add");
  } catch (err) {
    toast(errorText(err), "error");
  }
}

async function removeFolder(index: number, name: string) {
  void name;
  try {
    await library.send("remove", { source: index });
    if (state.filter.source === index) state.filter.source = -1;
    await reloadCatalog(false);
  } catch (err) {
    // The program says why (a built-in folder, or a list that changed since): show it and the list as it is now.
    toast(errorText(err), "error");
    await reloadCatalog(false);
  }
}

async function aiKeys() {
  try {
    await library.send("credentials");
  } catch (err) {
    toast(errorText(err), "error");
  }
}

async function logout() {
  try {
    await library.send("logout");
  } catch (err) {
    // Open editors or a locked keyring: the user has to act before signing out, so it stays.
    toast(errorText(err), "error", { timeout: 0 });
  }
}

function showIssues() {
  const issues = state.inventory?.issues ?? [];
  const filter = h("input", { type: "search", class: "grow" });
  bindText(filter, "Filtrar incidencias", "Filter issues", "placeholder");
  const body = h("div", { class: "issues-list", id: "issues-list" });
  const draw = () => {
    clear(body);
    const q = filter.value.toLowerCase();
    const lines = issues.filter((l) => l.toLowerCase().includes(q));
    if (!lines.length) body.append(h("p", { class: "dim", text: L("Sin incidencias.", "No issues.") }));
    for (const l of lines) body.append(h("p", { class: "issue", text: l }));
  };
  filter.addEventListener("input", draw);
  draw();
  const close = () => dismiss();
  const overlay = h(
    "div",
    {
      class: "overlay",
      id: "issues-sheet",
      on: {
        click: (e: Event) => {
          if (e.target === overlay) close();
        },
      },
    },
    h(
      "div",
      { class: "sheet" },
      h(
        "div",
        { class: "sheet-head" },
        h("h2", { text: L(`Incidencias de la lectura (${issues.length})`, `Scan issues (${issues.length})`) }),
        filter,
        h("button", { text: L("Cerrar", "Close"), on: { click: close } }),
      ),
      h(
        "div",
        { class: "sheet-body" },
        body,
        usage.danglingSection((i) => state.inventory?.sources[i]?.name ?? ""),
      ),
    ),
  );
  const dismiss = showModal(overlay, close, filter);
}

// ---------- catalog loading ----------

let scanCounter = 0;
let scanStarted = 0;
let scanTimer = 0;
let scanShowTimer = 0;
/** A rescan after a save is over sooner than this and shows nothing: no flicker, and no repaint of
 * the whole list (dimmed while a scan shows) holds back the program's reply. */
const scanShownAfter = 300;

function renderScanStatus() {
  const shown = state.scanning && Date.now() - scanStarted >= scanShownAfter;
  clear(scanStatus);
  if (shown) {
    const secs = Math.floor((Date.now() - scanStarted) / 1000);
    scanStatus.append(
      h("span", { class: "spinner" }),
      " ",
      L("Leyendo el catálogo…", "Scanning the catalog…"),
      secs >= 2 ? ` ${secs} s` : "",
    );
  } else if (state.scanError) {
    scanStatus.append(h("span", { class: "error-text", text: state.scanError }));
  }
  document.body.classList.toggle("scanning", state.scanning);
  document.body.classList.toggle("scan-shown", shown);
}

/** Asks the program for a new scan and redraws; called by the program after refresh and saves. */
async function reloadCatalog(force = false): Promise<void> {
  const mine = ++scanCounter;
  state.scanning = true;
  state.scanError = null;
  scanStarted = Date.now();
  clearInterval(scanTimer);
  clearTimeout(scanShowTimer);
  scanTimer = window.setInterval(renderScanStatus, 1000);
  scanShowTimer = window.setTimeout(renderScanStatus, scanShownAfter);
  renderScanStatus();
  renderCount();
  try {
    const inv = await lean.load(force === true);
    if (mine !== scanCounter || !inv) return;
    // The same inventory when the scan changed nothing: the list and details are only redrawn.
    if (inv !== state.inventory) install(inv, inv.parts);
    else {
      refilter();
      updateDetails();
    }
    performance.mark("rows installed");
  } catch (err) {
    // A scan overtaken by our own newer request says so; only the latest one counts.
    if (mine !== scanCounter) return;
    state.scanError =
      err instanceof SyntaxError || (err as Error).message === "inventory"
        ? L("El catálogo recibido no es válido.", "The catalog received is not valid.")
        : errorText(err);
  } finally {
    if (mine === scanCounter) {
      state.scanning = false;
      clearInterval(scanTimer);
      clearTimeout(scanShowTimer);
      renderScanStatus();
      renderCount();
    }
  }
}

function install(inv: Inventory, parts: Parts) {
  const old = selectedEntry();
  const oldKey = old ? entryKey(old) : null;
  state.inventory = inv;
  state.index = searchIndex(inv, parts, origins.searchText, state.index);
  usage.reset();
  origins.reset(inv);
  if (state.filter.source >= inv.sources.length) state.filter.source = -1;
  state.selected = old && oldKey ? findByKey(inv, oldKey, old) : -1;
  if (state.selected < 0 || inv.items[state.selected].hash !== old?.hash) previewed = -1;
  renderSources();
  renderTypes();
  refilter();
  updateDetails();
}

async function loadPalette() {
  try {
    const text = await library.send<string>("palette");
    state.palette = parsePalette(typeof text === "string" ? text : "");
  } catch (err) {
    toast(errorText(err), "error");
  }
}

async function loadServerInfo() {
  try {
    const info = await library.send<{ label?: string; role?: string }>("serverInfo");
    state.server = info && typeof info === "object" ? info : null;
  } catch {
    state.server = null;
  }
  sharedButton.disabled = sharingUnavailable();
  showReach();
  renderAccount();
  renderDetails(); // what the role may do shows on the entry's actions
}

function roleLabel(role: string | undefined): string {
  switch (role) {
    case "reader":
      return L("lectura", "reader");
    case "publisher":
      return L("publicación", "publisher");
    case "editor":
      return L("edición", "editor");
    default:
      return role ?? "";
  }
}

function renderAccount() {
  clear(accountLabel);
  const s = state.server;
  if (!s) return;
  const label = typeof s.label === "string" ? s.label : "";
  accountLabel.append(h("span", { text: label }));
  if (s.role) accountLabel.append(" ", h("span", { class: "badge role", text: roleLabel(s.role) }));
  // Cut to fit the footer at narrow sizes; the whole text stays one hover away.
  accountLabel.title = s.role ? `${label} · ${roleLabel(s.role)}` : label;
}

/** Builds the page and loads the catalog; run once by the page's entry script. */
export function start() {
  document.title = "Morvo Library";
  setReloader(reloadCatalog);
  // An error toast goes after a while; one that describes a state goes when the state ends.
  setErrorToastTimeout(errorToastTime);
  buildLayout();
  setCollation(language());
  onLanguageChange(() => {
    // A sort by name follows the language's collation.
    setCollation(language());
    if (state.filter.sort === "name" || state.filter.sort === "type") refilter();
    renderTypes();
    renderListHead();
    renderSources();
    renderCount();
    renderScanStatus();
    renderAccount();
    usage.label();
    list.refresh();
    renderDetails();
  });
  refreshTexts();
  // The program asks for a reload after saves, refreshes and folder changes: sources whose
  // fingerprint held come from the catalog in memory, so only what changed is read again.
  window.reloadCatalog = () => {
    void reloadCatalog(false);
  };
  window.sharingChanged = () => {
    void loadServerInfo();
  };
  search.focus();
  void loadPalette().then(() => {
    if (previewed >= 0) void preview();
  });
  void loadServerInfo();
  void reloadCatalog(false);
  void showReorganiseNotices();
}
