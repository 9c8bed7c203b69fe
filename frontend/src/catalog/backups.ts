// The backups the program keeps of an asset's file each time an editor applies changes to it:
// listed newest first with their dates and sizes, and one written back over the file after a
// confirmation. The program checks the file is still what was listed and keeps what it replaces.
import { errorText } from "../shared/bridge";
import { byteSize, clear, h, toast } from "../shared/dom";
import { L, language } from "../shared/i18n";
import { showModal } from "../shared/modal";
import { isObject } from "../shared/model";
import { entryKey, findByKey, type Entry } from "./inventory";
import { library, reloadCatalog, state } from "./state";
import { sheet } from "./sheet";

export interface BackupItem {
  id: string;
  /** When it was made, in whole seconds since 1970. */
  time: number;
  size: number;
}

export interface BackupList {
  /** The file's content digest when it was listed; a restore is asked with it. */
  digest: string | null;
  backups: BackupItem[];
}

/** The program's list, or null when the reply does not have its shape. */
export function parseBackups(v: unknown): BackupList | null {
  if (!isObject(v) || !Array.isArray(v.backups) || !(typeof v.digest === "string" || v.digest === null)) return null;
  const backups: BackupItem[] = [];
  for (const b of v.backups as unknown[]) {
    if (!isObject(b) || typeof b.id !== "string" || typeof b.time !== "number" || typeof b.size !== "number") continue;
    backups.push({ id: b.id, time: b.time, size: b.size });
  }
  return { digest: v.digest, backups };
}

/** When a backup was made, to the second, in the app's language ("Dec 18, 2026, 10:40:05 AM"). */
export function backupDate(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString(language(), { dateStyle: "medium", timeStyle: "medium" });
}

function fileName(e: Entry): string {
  return e.path.split("/").pop() || e.path;
}

/** Asks before a restore; resolves true when the user chose to restore. */
function confirmRestore(e: Entry, b: BackupItem): Promise<boolean> {
  return new Promise((resolve) => {
    const file = fileName(e);
    const date = backupDate(b.time);
    let dismiss = () => {};
    const answer = (yes: boolean) => {
      dismiss();
      resolve(yes);
    };
    const restore = h("button", {
      class: "primary",
      id: "backup-confirm-restore",
      text: L("Restaurar", "Restore"),
      on: { click: () => answer(true) },
    });
    const overlay = h(
      "div",
      { class: "overlay", id: "backup-confirm" },
      h(
        "div",
        { class: "sheet" },
        h(
          "div",
          { class: "sheet-head" },
          h("h2", { text: L(`¿Restaurar ${file} al respaldo del ${date}?`, `Restore ${file} to its backup of ${date}?`) }),
        ),
        h(
          "div",
          { class: "sheet-body" },
          h("p", {
            text: L(
              `${e.path} volverá a tener el contenido de ese respaldo. Su contenido actual se guardará antes como un respaldo nuevo.`,
              `${e.path} gets the content of that backup back. Its current content is kept as a new backup first.`,
            ),
          }),
        ),
        h(
          "div",
          { class: "sheet-foot" },
          h("div", { class: "grow" }),
          h("button", { id: "backup-confirm-cancel", text: L("Cancelar", "Cancel"), on: { click: () => answer(false) } }),
          restore,
        ),
      ),
    );
    dismiss = showModal(overlay, () => answer(false), restore);
  });
}

/** Opens the sheet of the backups of the catalog entry at `index`. */
export function openBackups(e: Entry, index: number): void {
  const s = sheet("backups-sheet", L(`Respaldos de ${fileName(e)}`, `Backups of ${fileName(e)}`), L("Cerrar", "Close"));
  const status = h("div", { class: "backups-status", id: "backups-status", role: "status" });
  const listBox = h("div", { class: "backups-list", id: "backups-list" });
  s.body.append(status, listBox);
  s.foot.append(h("span", { class: "dim grow", text: e.path }));
  const key = entryKey(e);
  let entry = e;
  let at = index;
  let listed: BackupList | null = null;
  let busy = false;

  /** The entry's place in the catalog now: a rescan while the sheet is open may have moved it. */
  const locate = (): boolean => {
    const inv = state.inventory;
    if (!inv) return at >= 0;
    at = findByKey(inv, key, entry);
    if (at >= 0) entry = inv.items[at];
    return at >= 0;
  };

  let generation = 0;
  async function load() {
    const mine = ++generation;
    clear(listBox);
    status.replaceChildren(h("span", { class: "spinner" }), " ", L("Cargando…", "Loading…"));
    if (!locate()) {
      status.replaceChildren(
        h("span", { class: "error-text", text: L("Este recurso ya no está en el catálogo.", "This asset is no longer in the catalog.") }),
      );
      return;
    }
    try {
      const reply = await library.send<unknown>("backups", { index: at });
      if (mine !== generation) return;
      listed = parseBackups(reply);
      clear(status);
      if (!listed) {
        status.append(h("span", { class: "error-text", text: L("La lista recibida no es válida.", "The list received is not valid.") }));
        return;
      }
      if (!listed.backups.length)
        status.append(
          h("span", {
            class: "dim",
            text: L(
              "Aún no hay respaldos de este archivo. Se guarda uno cada vez que un editor aplica cambios al original.",
              "There are no backups of this file yet. One is kept each time an editor applies changes to the original.",
            ),
          }),
        );
      for (const b of listed.backups) listBox.append(row(b));
    } catch (err) {
      if (mine === generation) status.replaceChildren(h("span", { class: "error-text", text: errorText(err) }));
    }
  }

  function row(b: BackupItem): HTMLElement {
    const date = backupDate(b.time);
    return h(
      "div",
      { class: "shared-item backup-row", dataset: { id: b.id } },
      h(
        "div",
        { class: "grow" },
        h("div", { class: "name backup-date", text: date }),
        h("div", { class: "dim sub backup-size", text: byteSize(b.size) }),
      ),
      h("button", {
        class: "backup-restore",
        text: L("Restaurar", "Restore"),
        "aria-label": L(`Restaurar el respaldo del ${date}`, `Restore the backup of ${date}`),
        on: { click: () => void restore(b) },
      }),
    );
  }

  async function restore(b: BackupItem) {
    if (busy || !listed) return;
    busy = true;
    try {
      if (!(await confirmRestore(entry, b)) || !locate()) return;
      try {
        await library.send("restoreBackup", { index: at, backup: b.id, digest: listed.digest ?? "" });
        toast(
          L(
            `Se restauró ${fileName(entry)} con el respaldo del ${backupDate(b.time)}. El contenido que tenía se guardó como respaldo.`,
            `${fileName(entry)} was restored from its backup of ${backupDate(b.time)}. The content it replaced was kept as a backup.`,
          ),
        );
      } catch (err) {
        toast(errorText(err), "error");
      }
      // The file, its digest and its backups are what the program has now.
      await reloadCatalog(false);
      if (s.overlay.isConnected) await load();
    } finally {
      busy = false;
    }
  }

  void load();
}
