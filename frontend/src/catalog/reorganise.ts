// Renaming, moving and deleting an entry with every reference to it rewritten. The program lists
// every change first (files edited, each reference with its old and new text, the registry key,
// the files that move or go to the trash); nothing is written until the user applies it, and the
// toast that says what was done offers Undo.
import { errorText } from "../shared/bridge";
import { h, toast, type Toast } from "../shared/dom";
import { L } from "../shared/i18n";
import { isObject } from "../shared/model";
import type { Entry } from "./inventory";
import { fieldLabel } from "./references";
import { sheet } from "./sheet";
import { library } from "./state";

export type ReorganiseKind = "rename" | "move" | "delete";

export interface PlanChange {
  field: string;
  old: string;
  new: string;
}
export interface PlanFile {
  file: string;
  to?: string;
  trash?: boolean;
  changes: PlanChange[];
}
export interface PlanKey {
  file: string;
  oldKey: string;
  newKey: string;
  oldPath: string;
  newPath: string;
}
export interface Planned {
  planId: number;
  version: number;
  files: PlanFile[];
  registry: PlanKey[];
  references: number;
  editedFiles: number;
}
export interface Refused {
  refused: string;
  users: string[];
}

const str = (v: unknown): v is string => typeof v === "string";

/** The program's plan or refusal, or null when the reply does not have either shape. */
export function parsePlan(v: unknown): Planned | Refused | null {
  if (!isObject(v)) return null;
  if (str(v.refused))
    return { refused: v.refused, users: Array.isArray(v.users) ? v.users.filter(isObject).map((u) => (str(u.text) ? u.text : "")) : [] };
  const p = v.plan;
  if (typeof v.planId !== "number" || typeof v.version !== "number" || !isObject(p) || !Array.isArray(p.files)) return null;
  const files: PlanFile[] = [];
  for (const f of p.files as unknown[]) {
    if (!isObject(f) || !str(f.file) || !Array.isArray(f.changes)) return null;
    const changes = (f.changes as unknown[])
      .filter(isObject)
      .map((c) => ({ field: str(c.field) ? c.field : "", old: str(c.old) ? c.old : "", new: str(c.new) ? c.new : "" }));
    files.push({ file: f.file, to: str(f.to) ? f.to : undefined, trash: f.trash === true, changes });
  }
  const registry: PlanKey[] = [];
  for (const r of Array.isArray(p.registry) ? (p.registry as unknown[]) : [])
    if (isObject(r) && str(r.file) && str(r.oldKey) && str(r.newKey) && str(r.oldPath) && str(r.newPath))
      registry.push({ file: r.file, oldKey: r.oldKey, newKey: r.newKey, oldPath: r.oldPath, newPath: r.newPath });
  return {
    planId: v.planId,
    version: v.version,
    files,
    registry,
    references: typeof p.references === "number" ? p.references : 0,
    editedFiles: typeof p.editedFiles === "number" ? p.editedFiles : 0,
  };
}

function fileName(e: Entry): string {
  return e.path.split("/").pop() || e.path;
}

function folderOf(e: Entry): string {
  const at = e.path.lastIndexOf("/");
  return at < 0 ? "" : e.path.slice(0, at);
}

function stem(e: Entry): string {
  const name = fileName(e);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** Asks for the new name or the folder; resolves null when the user cancelled. */
function askTarget(e: Entry, kind: "rename" | "move"): Promise<string | null> {
  return new Promise((resolve) => {
    const rename = kind === "rename";
    let done = false;
    const finish = (value: string | null) => {
      if (done) return;
      done = true;
      s.close();
      resolve(value);
    };
    const s = sheet(
      "reorganise-ask",
      rename ? L(`Cambiar el nombre de ${fileName(e)}`, `Rename ${fileName(e)}`) : L(`Mover ${fileName(e)}`, `Move ${fileName(e)}`),
      L("Cancelar", "Cancel"),
      () => finish(null),
    );
    const input = h("input", { id: "reorganise-target", type: "text", value: rename ? stem(e) : folderOf(e), spellcheck: "false" });
    const form = h(
      "form",
      { on: { submit: (ev: Event) => (ev.preventDefault(), finish(input.value.trim())) } },
      h("label", {
        for: "reorganise-target",
        text: rename
          ? L("Nombre nuevo (se conserva la extensión):", "New name (the extension is kept):")
          : L(
              "Carpeta dentro de la misma fuente (vacía para su carpeta principal):",
              "Folder inside the same source (empty for its top folder):",
            ),
      }),
      input,
    );
    s.body.append(form);
    s.foot.append(
      h("div", { class: "grow" }),
      h("button", { id: "reorganise-ask-cancel", text: L("Cancelar", "Cancel"), on: { click: () => finish(null) } }),
      h("button", {
        class: "primary",
        id: "reorganise-ask-ok",
        text: L("Ver los cambios…", "Show the changes…"),
        on: { click: () => finish(input.value.trim()) },
      }),
    );
    input.focus();
    input.select();
  });
}

/** Each change on its own line, for the sheet and its tests. */
function planRows(plan: Planned): HTMLElement[] {
  const rows: HTMLElement[] = [];
  const row = (cls: string, text: string) => rows.push(h("li", { class: `reorganise-row ${cls}`, text }));
  for (const r of plan.registry) {
    if (r.oldKey !== r.newKey)
      row("registry", L(`${r.file} · clave ${r.oldKey} → ${r.newKey}`, `${r.file} · key ${r.oldKey} → ${r.newKey}`));
    if (r.oldPath !== r.newPath) row("registry", `${r.file} · assets.${r.newKey}: ${r.oldPath} → ${r.newPath}`);
  }
  for (const f of plan.files) {
    if (f.trash) row("trash", L(`${f.file} → papelera`, `${f.file} → trash`));
    else if (f.to && f.to !== f.file) row("move", L(`${f.file} se mueve a ${f.to}`, `${f.file} moves to ${f.to}`));
    for (const c of f.changes) row("change", `${f.file} · ${fieldLabel(c.field)}: ${c.old} → ${c.new}`);
  }
  return rows;
}

// The program undoes only its last operation, so only the newest toast offers Undo.
let lastDone: Toast | null = null;

/** The toast that says what was done, with Undo while the program can still undo it. */
function doneToast(summary: string): void {
  lastDone?.dismiss();
  const t = toast(summary, "info", { timeout: 0 });
  lastDone = t;
  const undo = h("button", {
    class: "toast-undo",
    text: L("Deshacer", "Undo"),
    on: {
      click: () => {
        undo.disabled = true;
        void library
          .send<unknown>("reorganiseUndo")
          .then((v) => {
            t.dismiss();
            toast(isObject(v) && str(v.summary) ? v.summary : L("Deshecho.", "Undone."));
          })
          .catch((err: unknown) => {
            t.dismiss();
            toast(errorText(err), "error");
          });
      },
    },
  });
  t.element.insertBefore(undo, t.element.querySelector(".toast-close"));
}

function showRefusal(e: Entry, refusal: Refused): void {
  const s = sheet("reorganise-sheet", L(`No se puede: ${fileName(e)}`, `Not possible: ${fileName(e)}`), L("Cerrar", "Close"));
  s.body.append(h("p", { class: "error-text", id: "reorganise-refused", text: refusal.refused }));
  if (refusal.users.length)
    s.body.append(
      h("p", { text: L("Lo usan:", "Used by:") }),
      h("ul", { class: "reorganise-users", id: "reorganise-users" }, ...refusal.users.map((u) => h("li", { text: u }))),
    );
}

function showPlan(e: Entry, kind: ReorganiseKind, plan: Planned): void {
  const title =
    kind === "delete"
      ? L(`Enviar ${fileName(e)} a la papelera`, `Move ${fileName(e)} to the trash`)
      : kind === "rename"
        ? L(`Cambiar el nombre de ${fileName(e)}`, `Rename ${fileName(e)}`)
        : L(`Mover ${fileName(e)}`, `Move ${fileName(e)}`);
  const s = sheet("reorganise-sheet", title, L("Cancelar", "Cancel"));
  const status = h("div", { id: "reorganise-status", role: "status" });
  s.body.append(
    h("p", {
      id: "reorganise-counts",
      text: L(
        `${plan.references} referencias en ${plan.editedFiles} archivos. No se escribe nada hasta que lo apliques.`,
        `${plan.references} references in ${plan.editedFiles} files. Nothing is written until you apply it.`,
      ),
    }),
    h("ul", { class: "reorganise-list", id: "reorganise-list" }, ...planRows(plan)),
    status,
  );
  const apply = h("button", {
    class: "primary",
    id: "reorganise-apply",
    text: kind === "delete" ? L("Enviar a la papelera", "Move to trash") : L("Aplicar", "Apply"),
    on: { click: () => void run() },
  });
  s.foot.append(
    h("div", { class: "grow" }),
    h("button", { id: "reorganise-cancel", text: L("Cancelar", "Cancel"), on: { click: () => s.close() } }),
    apply,
  );
  apply.focus();

  async function run() {
    apply.disabled = true;
    status.replaceChildren(h("span", { class: "spinner" }), " ", L("Aplicando…", "Applying…"));
    try {
      // The program reads the catalog again once it is written, and the list follows.
      const done = await library.send<unknown>("reorganiseApply", { planId: plan.planId, version: plan.version });
      s.close();
      doneToast(isObject(done) && str(done.summary) ? done.summary : L("Hecho.", "Done."));
    } catch (err) {
      apply.disabled = false;
      status.replaceChildren(h("span", { class: "error-text", text: errorText(err) }));
    }
  }
}

/** Rename…, Move to… or Delete… of the catalog entry at `index`: asks, lists the changes, applies. */
export async function reorganise(e: Entry, index: number, kind: ReorganiseKind): Promise<void> {
  let to: string | null = null;
  if (kind !== "delete") {
    to = await askTarget(e, kind);
    if (to === null) return;
  }
  try {
    const reply = await library.send<unknown>("reorganisePlan", to === null ? { index, kind } : { index, kind, to });
    const parsed = parsePlan(reply);
    if (!parsed) toast(L("La lista de cambios recibida no es válida.", "The list of changes received is not valid."), "error");
    else if ("refused" in parsed) showRefusal(e, parsed);
    else showPlan(e, kind, parsed);
  } catch (err) {
    toast(errorText(err), "error");
  }
}

/** What the program mended at start from an operation a crash interrupted, told once. */
export async function showReorganiseNotices(): Promise<void> {
  try {
    const notices = await library.send<unknown>("reorganiseNotices");
    if (Array.isArray(notices)) for (const n of notices) if (str(n)) toast(n, "info", { timeout: 0 });
  } catch {
    // Only news: a failed request leaves the page as it is.
  }
}
