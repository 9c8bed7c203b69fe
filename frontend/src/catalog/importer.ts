// Import of a model file: the program reads the file, the page converts and shows it, and the
// program stores the converted document in Downloads.
import { errorText } from "../shared/bridge";
import { bytesFromBase64, characterCount, controlCharacter, h, toast } from "../shared/dom";
import { count, L } from "../shared/i18n";
import { budget, convertModel, Converted } from "./convert";
import { library, reloadCatalog, state } from "./state";
import { PreviewPane } from "./preview";
import { sheet } from "./sheet";

export async function startImport() {
  let chosen: unknown;
  try {
    chosen = await library.send("importModel");
  } catch (err) {
    toast(errorText(err), "error");
    return;
  }
  if (!chosen || typeof chosen !== "object") return; // cancelled
  const { filename, data, materials } = chosen as { filename?: unknown; data?: unknown; materials?: unknown };
  if (typeof filename !== "string" || typeof data !== "string") {
    toast(L("Respuesta inválida.", "Invalid response."), "error");
    return;
  }
  const pane = new PreviewPane();
  const s = sheet("import-sheet", L(`Importar ${filename}`, `Import ${filename}`), L("Cancelar", "Cancel"), () => pane.dispose());
  const info = h("div", { class: "import-info", id: "import-info" });
  // No maxLength: it counts UTF-16 units, while the limit is in characters as a reader sees them.
  const nameInput = h("input", { id: "import-name", type: "text", spellcheck: false });
  const error = h("div", { class: "error-text", id: "import-error" });
  const saveButton = h("button", {
    class: "primary",
    id: "import-save",
    text: L("Guardar en Descargas", "Save to Downloads"),
    disabled: true,
  });
  s.body.append(
    h(
      "div",
      { class: "import-grid" },
      pane.element,
      h("div", {}, h("label", { class: "field" }, h("span", { text: L("Nombre", "Name") }), nameInput), info, error),
    ),
  );
  s.foot.append(saveButton);
  pane.message(L("Convirtiendo…", "Converting…"));

  let result: Converted;
  // Let the sheet paint its "Converting…" state before the conversion takes the main thread.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  try {
    const libraries = materials && typeof materials === "object" ? (materials as Record<string, string>) : {};
    result = await convertModel(filename, bytesFromBase64(data), state.palette, libraries);
  } catch (err) {
    pane.message(errorText(err), true);
    return;
  }
  nameInput.value = result.doc.name;
  const st = result.stats;
  info.append(
    h("p", {
      id: "import-stats",
      text: [
        count(st.parts, ["pieza", "piezas"], ["part", "parts"]),
        count(st.triangles, ["triángulo", "triángulos"], ["triangle", "triangles"]),
        count(st.vertices, ["vértice", "vértices"], ["vertex", "vertices"]),
      ].join(" · "),
    }),
    h("p", {
      class: "dim",
      text: L(
        `Límites de Teskar: ${budget.triangles} triángulos, ${budget.vertices} vértices por malla, ${budget.parts} piezas.`,
        `Teskar limits: ${budget.triangles} triangles, ${budget.vertices} vertices per mesh, ${budget.parts} parts.`,
      ),
    }),
  );
  if (st.simplified)
    info.append(
      h("p", {
        class: "warn",
        id: "import-simplified",
        text: L(
          `Simplificado de ${st.sourceTriangles} a ${st.triangles} triángulos para caber en Teskar.`,
          `Simplified from ${st.sourceTriangles} to ${st.triangles} triangles to fit Teskar.`,
        ),
      }),
    );
  if (st.merged)
    info.append(
      h("p", {
        class: "warn",
        text: L(`${st.sourceParts} piezas originales agrupadas por color.`, `${st.sourceParts} original parts grouped by color.`),
      }),
    );
  pane.show({ model: JSON.stringify(result.doc) }, state.palette);
  // The same name rule as the program's, so a name it would refuse is explained before sending.
  const check = () => {
    const n = nameInput.value.trim();
    const bad = n.length === 0 || characterCount(n) > budget.nameLength || controlCharacter.test(n);
    saveButton.disabled = bad;
    return bad && n.length > 0;
  };
  check();
  nameInput.addEventListener("input", () => {
    error.textContent = check()
      ? L(
          `Usa un nombre de 1 a ${budget.nameLength} caracteres, sin caracteres de control.`,
          `Use a name of 1 to ${budget.nameLength} characters, without control characters.`,
        )
      : "";
  });
  const save = async () => {
    saveButton.disabled = true;
    error.textContent = "";
    const doc = { ...result.doc, name: nameInput.value.trim() };
    try {
      await library.send<string>("saveModel", { model: JSON.stringify(doc), filename });
      s.close();
      // The copy's folder is the program's own; the user knows it by its name.
      toast(L(`«${doc.name}» guardado en Descargas.`, `Saved “${doc.name}” to Downloads.`));
      void reloadCatalog(false);
    } catch (err) {
      error.textContent = errorText(err);
      check();
    }
  };
  saveButton.addEventListener("click", () => void save());
}
