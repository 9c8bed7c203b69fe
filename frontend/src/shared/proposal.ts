// The proposal pane's list of text changes: a view of the model cannot show a new name or material,
// so they are spelled out, old → new, before the user accepts.
import type { TextChange } from "../modeler/rules";
import { h } from "./dom";
import { L } from "./i18n";

export function textChangeList(changes: TextChange[]): HTMLElement | null {
  if (!changes.length) return null;
  const none = L("(ninguno)", "(none)");
  return h(
    "div",
    { class: "small", id: "proposal-changes" },
    h("p", { text: L("Cambios de texto:", "Text changes:") }),
    h(
      "ul",
      {},
      ...changes.map((c) =>
        h(
          "li",
          {},
          h("span", { text: L(c.what.es, c.what.en) + ": " }),
          h("del", { text: c.before ?? none }),
          h("span", { text: " → " }),
          h("ins", { text: c.after ?? none }),
        ),
      ),
    ),
  );
}
