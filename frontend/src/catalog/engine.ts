// The engine copy of a model, shown in the page or saved to a file the user picks.
import { errorText } from "../shared/bridge";
import { byteSize, h, toast, utf8Length } from "../shared/dom";
import { count, L } from "../shared/i18n";
import { isObject, partTriangles, resolveParts, unwrapCopy } from "../shared/model";
import { Entry } from "./inventory";
import { PreviewPane, PreviewReply } from "./preview";
import { sheet } from "./sheet";
import { library, state } from "./state";

/** The model's own triangle count, as the engine counts them, from its preview; null when unknown. */
async function ownCount(index: number): Promise<number | null> {
  try {
    const reply = await library.send<PreviewReply>("preview", { index });
    if (!isObject(reply) || typeof reply.model !== "string") return null;
    const doc: unknown = unwrapCopy(JSON.parse(reply.model));
    if (isObject(doc) && Array.isArray(doc.triangles) && !Array.isArray(doc.parts)) return doc.triangles.length;
    const members = isObject(reply.members) ? (reply.members as Record<string, string>) : undefined;
    return resolveParts(doc, members, state.palette).parts.reduce((n, rp) => n + partTriangles(rp.part), 0);
  } catch {
    return null;
  }
}

export async function showEngineCopy(e: Entry, index: number) {
  const pane = new PreviewPane();
  const s = sheet("engine-sheet", L(`Copia para Teskar · ${e.name}`, `Teskar copy · ${e.name}`), L("Cerrar", "Close"), () =>
    pane.dispose(),
  );
  const info = h("div", { class: "engine-info", id: "engine-info" });
  const text = h("textarea", {
    class: "engine-text",
    id: "engine-text",
    readOnly: true,
    spellcheck: false,
    rows: 8,
    "aria-label": L("Copia para Teskar", "Teskar copy"),
  });
  s.body.append(h("div", { class: "engine-grid" }, pane.element, h("div", {}, info, text)));
  pane.message(L("Preparando la copia…", "Preparing the copy…"));
  const saveToFile = async () => {
    try {
      const ok = await library.send("teskarFile", { index, hash: e.hash });
      if (ok === true) toast(L("Copia de Teskar guardada.", "Teskar copy saved."));
    } catch (err) {
      toast(errorText(err), "error");
    }
  };
  const copyText = async () => {
    text.select();
    try {
      await navigator.clipboard.writeText(text.value);
    } catch {
      document.execCommand("copy");
    }
    toast(L("Texto copiado.", "Text copied."));
  };
  const save = h("button", {
    class: "primary",
    id: "engine-save",
    text: L("Guardar en archivo…", "Save to file…"),
    disabled: true,
    on: { click: () => void saveToFile() },
  });
  const copy = h("button", {
    id: "engine-copy",
    text: L("Copiar texto", "Copy text"),
    disabled: true,
    on: { click: () => void copyText() },
  });
  s.foot.append(copy, save);
  try {
    const json = await library.send<string>("teskar", { index, hash: e.hash });
    if (typeof json !== "string") throw new Error(L("Respuesta inválida.", "Invalid response."));
    text.value = json;
    const model: unknown = unwrapCopy(JSON.parse(json));
    const parts: unknown[] | null = isObject(model) && Array.isArray(model.parts) ? model.parts : null;
    const triangles = parts
      ? parts.reduce((n: number, p) => n + (isObject(p) ? partTriangles(p) : 0), 0)
      : isObject(model) && Array.isArray(model.triangles)
        ? model.triangles.length
        : 0;
    info.append(
      h("p", {
        text:
          (parts ? count(parts.length, ["pieza", "piezas"], ["part", "parts"]) : L("Malla", "Mesh")) +
          " · " +
          count(triangles, ["triángulo", "triángulos"], ["triangle", "triangles"]),
      }),
      h("p", { class: "dim", text: L(`${byteSize(utf8Length(json))} de 2 MiB`, `${byteSize(utf8Length(json))} of 2 MiB`) }),
    );
    pane.show({ model: JSON.stringify(model) }, state.palette);
    void ownCount(index).then((own) => {
      if (own !== null)
        info.append(
          h("p", {
            class: "dim",
            id: "engine-own",
            text: L(
              `El modelo: ${count(own, ["triángulo", "triángulos"], ["triangle", "triangles"])}`,
              `The model itself: ${count(own, ["triángulo", "triángulos"], ["triangle", "triangles"])}`,
            ),
          }),
        );
    });
    save.disabled = false;
    copy.disabled = false;
  } catch (err) {
    pane.message(errorText(err), true);
  }
}
