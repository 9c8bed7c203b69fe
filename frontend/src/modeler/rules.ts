// What an editor may change in each kind of asset, checked in the page before "apply" so the
// user learns at once why a change cannot be written back.
import { isObject } from "../shared/model";

export type AssetKind = "sdk" | "qmodel";

export const partKeys = ["color", "rotation_deg", "position", "size", "pattern", "material", "reflectance", "night_emission", "vertex_colors"] as const;

/** JSON equality as the program compares: numbers by value, objects regardless of key order. */
export function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a === "number" && typeof b === "number") return a === b;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((x, i) => same(x, b[i]));
  }
  if (isObject(a) && isObject(b)) {
    const ka = Object.keys(a), kb = Object.keys(b);
    if (ka.length !== kb.length) return false;
    return ka.every((k) => k in b && same(a[k], b[k]));
  }
  return false;
}

function without(o: Record<string, any>, keys: readonly string[]): Record<string, any> {
  const c = { ...o };
  for (const k of keys) delete c[k];
  return c;
}

export type RuleProblem = { es: string; en: string } | null;

/** Null when `next` may replace `prev` for this kind of asset. */
export function checkChange(kind: AssetKind, prev: any, next: any): RuleProblem {
  if (!isObject(next)) return { es: "El documento debe ser un objeto JSON.", en: "The document must be a JSON object." };
  if (kind === "sdk") {
    const pv = prev.vertices, nv = next.vertices;
    if (!Array.isArray(nv) || !Array.isArray(pv) || nv.length !== pv.length) {
      return { es: "Una malla SDK debe conservar el mismo número de vértices.", en: "An SDK mesh must keep the same number of vertices." };
    }
    if (!nv.every((v: any) => Array.isArray(v) && v.length === 3 && v.every((x: any) => typeof x === "number" && Number.isFinite(x)))) {
      return { es: "Cada vértice debe tener tres números.", en: "Every vertex must have three numbers." };
    }
    if (!same(without(prev, ["vertices"]), without(next, ["vertices"]))) {
      return { es: "En una malla SDK solo pueden cambiar las posiciones de los vértices.", en: "Only vertex positions can change in an SDK mesh." };
    }
    return null;
  }
  if (kind === "qmodel") {
    const pp = prev.parts, np = next.parts;
    if (!Array.isArray(pp) || pp.length === 0) {
      if (typeof prev.base === "string") {
        return { es: "Este modelo no tiene piezas propias y no se puede escribir: edita cada pieza en su propio editor.", en: "This model has no parts of its own and cannot be written back: edit each piece in its own editor." };
      }
      return { es: "Este modelo no tiene piezas y no se puede escribir.", en: "This model has no parts and cannot be written back." };
    }
    if (!Array.isArray(np) || !Array.isArray(pp) || np.length !== pp.length || np.length < 1 || !np.every(isObject)) {
      return { es: "El modelo debe conservar sus piezas, en el mismo orden.", en: "The model must keep its parts, in the same order." };
    }
    if (!same(without(prev, ["parts", "name"]), without(next, ["parts", "name"]))) {
      return { es: "Fuera de las piezas solo puede cambiar el nombre.", en: "Outside the parts only the name can change." };
    }
    for (let i = 0; i < np.length; i++) {
      if (!same(without(pp[i], partKeys), without(np[i], partKeys))) {
        return { es: `La pieza ${i + 1} cambia algo que no se puede editar (forma, id u otros datos).`, en: `Part ${i + 1} changes something that cannot be edited (shape, id or other data).` };
      }
    }
    return null;
  }
  return null;
}

/** The proposal reduced to what may change: the rest stays as it is now. */
export function constrain(kind: AssetKind, current: any, proposal: any): { doc: any; ignored: number } {
  if (!isObject(proposal)) return { doc: current, ignored: 1 };
  const doc = JSON.parse(JSON.stringify(current));
  let ignored = 0;
  if (kind === "sdk") {
    const pv = proposal.vertices;
    if (checkChange("sdk", current, { ...current, vertices: pv }) === null) doc.vertices = pv;
    else ignored++;
    if (!same(without(current, ["vertices"]), without(proposal, ["vertices"]))) ignored++;
    return { doc, ignored };
  }
  if (typeof proposal.name === "string") doc.name = proposal.name;
  const parts = Array.isArray(proposal.parts) ? proposal.parts : [];
  if (parts.length !== (doc.parts?.length ?? 0)) ignored++;
  (doc.parts ?? []).forEach((part: any, i: number) => {
    const p = parts[i];
    if (!isObject(p)) return;
    for (const k of partKeys) {
      if (k in p) part[k] = p[k];
    }
    if (!same(without(part, partKeys), without(p, partKeys))) ignored++;
  });
  if (!same(without(current, ["parts", "name"]), without(proposal, ["parts", "name"]))) ignored++;
  return { doc, ignored };
}
