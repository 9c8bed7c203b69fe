// Shared copies on the team library server: the team's and the public lists, with preview,
// download into the Downloads folder and withdraw.
import { errorText } from "../shared/bridge";
import { byteSize, clear, h, toast } from "../shared/dom";
import { L, language } from "../shared/i18n";
import { isObject } from "../shared/model";
import { library, reloadCatalog, state } from "./state";
import { PreviewPane, PreviewReply } from "./preview";
import { sheet } from "./sheet";

export interface SharedItem {
  id: string;
  name: string;
  digest: string | null;
  author: string;
  kind: string;
  date: string;
  /** When it was shared, in whole seconds since 1970, when the server said. */
  time: number | null;
  size: number | null;
  mine: boolean | null;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

/** Reads the server's list text; the format is the server's, so several common shapes are accepted. */
export function parseSharedList(text: string): SharedItem[] | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  const arr: unknown = Array.isArray(v)
    ? v
    : isObject(v)
      ? [v.items, v.models, v.assets, v.copies, v.list, v.data].find(Array.isArray)
      : null;
  if (!Array.isArray(arr)) return null;
  const out: SharedItem[] = [];
  for (const it of arr as unknown[]) {
    if (!isObject(it) || typeof it.id !== "string") continue;
    const digest = [it.digest, it.sha256, it.hash].find((d) => typeof d === "string") ?? null;
    const when = it.time ?? it.created ?? it.updated ?? it.date ?? it.created_at;
    let date = "",
      time: number | null = null;
    if (typeof when === "number" && Number.isFinite(when) && when >= 0) {
      time = Math.floor(when < 1e12 ? when : when / 1000);
      date = sharedOn(time);
    } else if (typeof when === "string") date = when;
    const size = it.size ?? it.bytes;
    out.push({
      id: it.id,
      name: str(it.name) || str(it.title) || it.id,
      digest,
      author: str(it.author) || str(it.owner),
      kind: str(it.kind) || str(it.type),
      date,
      time,
      size: typeof size === "number" ? size : null,
      mine: typeof it.mine === "boolean" ? it.mine : null,
    });
  }
  return out;
}

/** When a copy was shared, in the app's language ("Dec 18, 2026, 10:40 AM", "18 dic 2026, 10:40"). */
export function sharedOn(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString(language(), { dateStyle: "medium", timeStyle: "short" });
}

function kindLabel(kind: string): string {
  switch (kind) {
    case "native":
      return L("Modelo", "Model");
    case "sdk":
      return L("Malla SDK", "SDK mesh");
    case "sprite":
      return L("Sprite", "Sprite");
    default:
      return kind;
  }
}

export function openShared(initial: "team" | "public" = "team") {
  let scope = initial;
  const pane = new PreviewPane();
  const s = sheet("shared-sheet", L("Modelos compartidos", "Shared models"), L("Cerrar", "Close"), () => pane.dispose());
  const tabs = h("div", { class: "tabs", role: "tablist" });
  const listBox = h("div", { class: "shared-list", id: "shared-list" });
  const status = h("div", { class: "shared-status", id: "shared-status" });
  s.head.insertBefore(tabs, s.head.lastChild);
  s.body.append(h("div", { class: "shared-grid" }, h("div", {}, status, listBox), pane.element));
  pane.message(L("Elige un modelo para verlo.", "Select a model to see it."));
  const refresh = h("button", { id: "shared-refresh", text: L("Actualizar", "Refresh"), on: { click: () => void load() } });
  s.foot.append(h("span", { class: "dim grow", text: state.server?.label ?? "" }), refresh);

  const drawTabs = () => {
    clear(tabs);
    for (const [id, es, en] of [
      ["team", "Equipo", "Team"],
      ["public", "Públicos", "Public"],
    ] as const) {
      tabs.append(
        h("button", {
          role: "tab",
          class: "tab",
          id: "tab-" + id,
          "aria-selected": String(scope === id),
          text: L(es, en),
          on: {
            click: () => {
              scope = id;
              drawTabs();
              void load();
            },
          },
        }),
      );
    }
  };

  let generation = 0;
  async function load() {
    const mine = ++generation;
    clear(listBox);
    status.replaceChildren(h("span", { class: "spinner" }), " ", L("Cargando…", "Loading…"));
    try {
      const text = await library.send<string>("listShared", { scope });
      if (mine !== generation) return;
      const items = parseSharedList(typeof text === "string" ? text : "");
      clear(status);
      if (!items) {
        status.append(
          h("span", {
            class: "error-text",
            text: L("El servidor envió una lista que no se puede leer.", "The server sent a list that cannot be read."),
          }),
        );
        return;
      }
      if (!items.length)
        status.append(
          h("span", {
            class: "dim",
            text:
              scope === "team"
                ? L("Tu equipo aún no ha compartido modelos.", "Your team has not shared any models yet.")
                : L("No hay modelos públicos.", "There are no public models."),
          }),
        );
      for (const it of items) listBox.append(row(it));
    } catch (err) {
      if (mine === generation) status.replaceChildren(h("span", { class: "error-text", text: errorText(err) }));
    }
  }

  function row(it: SharedItem): HTMLElement {
    const needsDigest = !it.digest;
    const el = h(
      "div",
      { class: "shared-item", dataset: { id: it.id } },
      h(
        "div",
        { class: "grow" },
        h("div", { class: "name", text: it.name }),
        h("div", {
          class: "dim sub",
          text: [kindLabel(it.kind), it.author, it.time !== null ? sharedOn(it.time) : it.date, it.size !== null ? byteSize(it.size) : ""]
            .filter(Boolean)
            .join(" · "),
        }),
      ),
      h("button", { class: "shared-preview", text: L("Ver", "View"), disabled: needsDigest, on: { click: () => void preview(it) } }),
      h("button", { class: "shared-save", text: L("Descargar", "Download"), disabled: needsDigest, on: { click: () => void save(it) } }),
      // Others' copies can only be withdrawn by editors; the server has the last word.
      it.mine === false && state.server?.role !== "editor"
        ? null
        : h("button", { class: "shared-withdraw danger", text: L("Retirar", "Unpublish"), on: { click: () => void withdraw(it) } }),
    );
    if (needsDigest) el.title = L("El servidor no indicó la huella de esta copia.", "The server did not give this copy's digest.");
    return el;
  }

  async function preview(it: SharedItem) {
    pane.message(L("Cargando vista previa…", "Loading preview…"));
    try {
      const reply = await library.send<PreviewReply>("previewShared", { scope, id: it.id, digest: it.digest });
      pane.show(reply ?? {}, state.palette);
    } catch (err) {
      pane.message(errorText(err), true);
    }
  }

  async function save(it: SharedItem) {
    try {
      // The sharer and the time of sharing are kept with the copy, so its row can say where it came from.
      const origin = { ...(it.author ? { author: it.author } : {}), ...(it.time !== null ? { time: it.time } : {}) };
      const path = await library.send<string>("saveShared", { scope, id: it.id, digest: it.digest, ...origin });
      toast(L(`Guardado en Descargas: ${path}`, `Saved to Downloads: ${path}`));
      void reloadCatalog(false);
    } catch (err) {
      toast(errorText(err), "error");
    }
  }

  async function withdraw(it: SharedItem) {
    try {
      const ok = await library.send("withdraw", { scope, id: it.id, name: it.name });
      if (ok === true) {
        toast(L("Retirado.", "Unpublished."));
        void load();
      }
    } catch (err) {
      toast(errorText(err), "error");
    }
  }

  drawTabs();
  void load();
}
