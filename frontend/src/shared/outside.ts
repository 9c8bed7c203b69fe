// A file another program changed while its editor is open: the program tells the page
// (`fileChanged`), the page says so, keeps the edits and offers to load the file again.
import { errorText } from "./bridge";
import { h } from "./dom";
import { Initial, studio } from "./editor";
import { L } from "./i18n";

export interface OutsideChangeOptions {
  /** How this editor keeps edits the original can no longer take (export, or a copy in Downloads). */
  keep: () => string;
  hasEdits: () => boolean;
  /** The file as it is now, in the form of the initial document. */
  reloaded: (init: Initial) => void;
  /** The changed state began or ended: the editor redraws what depends on it. */
  changed: () => void;
}

export interface OutsideChange {
  banner: HTMLElement;
  /** True from the program's notice until a reload. */
  changedOnDisk: () => boolean;
}

export function installOutsideChange(o: OutsideChangeOptions): OutsideChange {
  let changed = false;
  const text = h("p", { class: "grow" });
  const error = h("p", { class: "error-text", id: "outside-error" });
  const reload = h("button", { id: "outside-reload", text: L("Volver a cargar el archivo", "Reload the file") });
  const banner = h("div", { class: "outside-change warn", id: "outside-change", role: "alert", hidden: true }, text, reload, error);
  reload.addEventListener("click", () => void again());
  async function again() {
    error.textContent = "";
    reload.disabled = true;
    try {
      const init = await studio.send<Initial | false>("reload", { edits: o.hasEdits() });
      if (!init || typeof init !== "object" || typeof init.model !== "string") return;
      changed = false;
      banner.hidden = true;
      o.reloaded(init);
      o.changed();
    } catch (e) {
      error.textContent = errorText(e);
    } finally {
      reload.disabled = false;
    }
  }
  window.fileChanged = () => {
    if (changed) return;
    changed = true;
    text.textContent =
      L(
        "Otro programa cambió este archivo en el disco. Tus cambios siguen aquí: ",
        "Another program changed this file on disk. Your edits are still here: ",
      ) + o.keep();
    error.textContent = "";
    banner.hidden = false;
    o.changed();
  };
  return { banner, changedOnDisk: () => changed };
}
