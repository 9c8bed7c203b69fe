// What an editor may change in each kind of asset, checked in the page before "apply" so the
// user learns at once why a change cannot be written back.
import { characterCount, utf8Length } from "../shared/dom";
import { isObject } from "../shared/model";

export type AssetKind = "sdk" | "qmodel";

export const partKeys = [
  "color",
  "rotation_deg",
  "position",
  "size",
  "pattern",
  "material",
  "reflectance",
  "night_emission",
  "vertex_colors",
] as const;

/** JSON equality as the program compares: numbers by value, objects regardless of key order. */
export function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a === "number" && typeof b === "number") return a === b;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((x, i) => same(x, b[i]));
  }
  if (isObject(a) && isObject(b)) {
    const ka = Object.keys(a),
      kb = Object.keys(b);
    if (ka.length !== kb.length) return false;
    return ka.every((k) => k in b && same(a[k], b[k]));
  }
  return false;
}

type Doc = Record<string, unknown>;
export type Text = { es: string; en: string };
export type RuleProblem = Text | null;

function without(o: Doc, keys: readonly string[]): Doc {
  const c = { ...o };
  for (const k of keys) delete c[k];
  return c;
}

// Largest absolute coordinate the engine takes.
const coordinateLimit = 65536;
const finite = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);
const triple = (v: unknown, positive: boolean) =>
  Array.isArray(v) && v.length === 3 && v.every((x) => finite(x) && Math.abs(x) <= coordinateLimit && (!positive || x > 0));
const channel = (x: unknown) => finite(x) && x >= 0 && x <= 255;

/** Longest name or pattern a change may write, in user-perceived characters (and at most 1024 UTF-8 bytes). */
export const textLimit = 80;
// Control characters, line and paragraph separators, and the embeddings, overrides and isolates that
// reorder what is shown around them.
const hiddenCharacter = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/;

export type TextField = "name" | "pattern" | "clip" | "view";
const fieldNames: Record<TextField, Text> = {
  name: { es: "el nombre", en: "the name" },
  pattern: { es: "el patrón", en: "the pattern" },
  clip: { es: "el nombre de la animación", en: "the animation's name" },
  view: { es: "el nombre de la vista", en: "the view's name" },
};

/** Why `value` cannot be written as a name or a pattern: the program refuses the same. Null when it can. */
export function textProblem(field: TextField, value: unknown): RuleProblem {
  const w = fieldNames[field];
  if (typeof value !== "string") return { es: `${w.es} debe ser un texto`, en: `${w.en} must be a text` };
  if (value.trim() === "" || value.length > 1024 || utf8Length(value) > 1024 || characterCount(value) > textLimit) {
    return { es: `${w.es} debe tener de 1 a ${textLimit} caracteres`, en: `${w.en} must have 1 to ${textLimit} characters` };
  }
  if (hiddenCharacter.test(value)) {
    return {
      es: `${w.es} no puede llevar caracteres de control ni de dirección del texto`,
      en: `${w.en} cannot hold control or text-direction characters`,
    };
  }
  return null;
}

/** A proposed text as it may be shown: itself when it is one the rules take, else nothing. */
export function shownText(value: unknown): string | null {
  return typeof value === "string" && textProblem("name", value) === null ? value : null;
}

/** The names a changed material or pattern must be one of; null: any name the text rules take. */
export interface Vocabulary {
  materials: ReadonlySet<string>;
  patterns: ReadonlySet<string> | null;
}

/** Why `value` cannot be the part's `key` in the model format and for the engine; null when it can. */
export function valueProblem(key: string, value: unknown, part: Doc, names?: Vocabulary): RuleProblem {
  switch (key) {
    case "color":
      return Array.isArray(value) && value.length === 3 && value.every((c) => Number.isInteger(c) && channel(c))
        ? null
        : { es: "el color debe ser [r, g, b] con enteros de 0 a 255", en: "the color must be [r, g, b] with integers from 0 to 255" };
    case "position":
      return triple(value, false)
        ? null
        : { es: "la posición debe tener tres números de −65536 a 65536", en: "the position must be three numbers from −65536 to 65536" };
    case "rotation_deg":
      return triple(value, false)
        ? null
        : { es: "la rotación debe tener tres números de −65536 a 65536", en: "the rotation must be three numbers from −65536 to 65536" };
    case "size":
      return triple(value, true)
        ? null
        : {
            es: "el tamaño debe tener tres números mayores que 0 y de hasta 65536",
            en: "the size must be three numbers greater than 0 and at most 65536",
          };
    case "material": {
      if (typeof value !== "string") return { es: "el material debe ser un nombre", en: "the material must be a name" };
      if (!names || names.materials.has(value)) return null;
      const m = shownText(value);
      return m === null
        ? { es: "el material propuesto no está en la paleta del proyecto", en: "the proposed material is not in the project's palette" }
        : { es: `el material «${m}» no está en la paleta del proyecto`, en: `the material “${m}” is not in the project's palette` };
    }
    case "pattern": {
      const problem = textProblem("pattern", value);
      if (problem || !names?.patterns || names.patterns.has(value as string)) return problem;
      return {
        es: `el patrón «${value as string}» no está en la paleta del proyecto`,
        en: `the pattern “${value as string}” is not in the project's palette`,
      };
    }
    case "reflectance":
      return finite(value) && value >= 0 && value <= 1
        ? null
        : { es: "el reflejo debe ser un número de 0 a 1", en: "the reflectance must be a number from 0 to 1" };
    case "night_emission":
      return finite(value) && value >= 0 && value <= coordinateLimit
        ? null
        : { es: "el brillo nocturno debe ser un número de 0 en adelante", en: "the night glow must be a number from 0 up" };
    case "vertex_colors": {
      const n = Array.isArray(part.vertices) ? part.vertices.length : -1;
      return Array.isArray(value) && value.length === n && value.every((c) => Array.isArray(c) && c.length === 3 && c.every(channel))
        ? null
        : {
            es: "los colores por vértice deben ser uno [r, g, b] de 0 a 255 por vértice",
            en: "the vertex colors must be one [r, g, b] from 0 to 255 per vertex",
          };
    }
    default:
      return { es: "esta clave no se puede editar", en: "this key cannot be edited" };
  }
}

/** The first changed value of a part that the format or the engine refuses; null when there is none. */
export function partProblem(prev: Doc, next: Doc, names?: Vocabulary): RuleProblem {
  for (const key of partKeys) {
    if (!(key in next)) {
      // The engine needs a position and a size on every part.
      if (key in prev && (key === "position" || key === "size")) return { es: `falta ${key}`, en: `${key} is missing` };
      continue;
    }
    if (key in prev && same(prev[key], next[key])) continue;
    const problem = valueProblem(key, next[key], next, names);
    if (problem) return problem;
  }
  return null;
}

const isDoc = (v: unknown): v is Doc => isObject(v);

/** Null when `next` may replace `prev` for this kind of asset. */
export function checkChange(kind: AssetKind, prev: Doc, next: unknown, names?: Vocabulary): RuleProblem {
  if (!isDoc(next)) return { es: "El documento debe ser un objeto JSON.", en: "The document must be a JSON object." };
  if (kind === "sdk") {
    const pv = prev.vertices,
      nv = next.vertices;
    if (!Array.isArray(nv) || !Array.isArray(pv) || nv.length !== pv.length) {
      return { es: "Una malla SDK debe conservar el mismo número de vértices.", en: "An SDK mesh must keep the same number of vertices." };
    }
    if (
      !nv.every((v: unknown) => Array.isArray(v) && v.length === 3 && v.every((x: unknown) => finite(x) && Math.abs(x) <= coordinateLimit))
    ) {
      return {
        es: "Cada vértice debe tener tres números de −65536 a 65536.",
        en: "Every vertex must have three numbers from −65536 to 65536.",
      };
    }
    if (!same(without(prev, ["vertices"]), without(next, ["vertices"]))) {
      return {
        es: "En una malla SDK solo pueden cambiar las posiciones de los vértices.",
        en: "Only vertex positions can change in an SDK mesh.",
      };
    }
    return null;
  }
  if (kind === "qmodel") {
    const pp = prev.parts,
      np = next.parts;
    if (!Array.isArray(pp) || pp.length === 0) {
      if (typeof prev.base === "string") {
        return {
          es: "Este modelo no tiene piezas propias y no se puede escribir: edita cada pieza en su propio editor.",
          en: "This model has no parts of its own and cannot be written back: edit each piece in its own editor.",
        };
      }
      return { es: "Este modelo no tiene piezas y no se puede escribir.", en: "This model has no parts and cannot be written back." };
    }
    if (!Array.isArray(np) || np.length !== pp.length || np.length < 1 || !np.every(isDoc) || !pp.every(isDoc)) {
      return { es: "El modelo debe conservar sus piezas, en el mismo orden.", en: "The model must keep its parts, in the same order." };
    }
    if (!same(without(prev, ["parts", "name"]), without(next, ["parts", "name"]))) {
      return { es: "Fuera de las piezas solo puede cambiar el nombre.", en: "Outside the parts only the name can change." };
    }
    if ("name" in next && typeof next.name !== "string") return { es: "El nombre debe ser un texto.", en: "The name must be a text." };
    const nameProblem = "name" in next && !same(prev.name, next.name) ? textProblem("name", next.name) : null;
    if (nameProblem) return { es: sentence(nameProblem.es), en: sentence(nameProblem.en) };
    for (let i = 0; i < np.length; i++) {
      if (!same(without(pp[i], partKeys), without(np[i], partKeys))) {
        return {
          es: `La pieza ${i + 1} cambia algo que no se puede editar (forma, id u otros datos).`,
          en: `Part ${i + 1} changes something that cannot be edited (shape, id or other data).`,
        };
      }
      const problem = partProblem(pp[i], np[i], names);
      if (problem) return { es: `Pieza ${i + 1}: ${problem.es}.`, en: `Part ${i + 1}: ${problem.en}.` };
    }
    return null;
  }
  return null;
}

const sentence = (t: string) => t.charAt(0).toUpperCase() + t.slice(1) + ".";

export interface Constrained {
  doc: Doc;
  /** What the proposal wanted and is not offered, with the reason. */
  left: Text[];
}

/** The patterns a proposal may set: the palette's own, if it lists any, and those the model already uses. */
export function proposalVocabulary(current: Doc, materials: readonly string[], palettePatterns: readonly string[] = []): Vocabulary {
  const patterns = new Set(palettePatterns);
  for (const part of Array.isArray(current.parts) ? current.parts : []) {
    if (isDoc(part) && typeof part.pattern === "string") patterns.add(part.pattern);
  }
  return { materials: new Set(materials), patterns };
}

/** The proposal reduced to what may change and what the format takes: the rest stays as it is now.
 * Without `names` a proposed material or pattern is checked only as a name. */
export function constrain(kind: AssetKind, current: Doc, proposal: unknown, names?: Vocabulary): Constrained {
  const left: Text[] = [];
  if (!isDoc(proposal))
    return { doc: current, left: [{ es: "La propuesta no es un objeto JSON.", en: "The proposal is not a JSON object." }] };
  const doc = JSON.parse(JSON.stringify(current)) as Doc;
  if (kind === "sdk") {
    const pv = proposal.vertices;
    const problem = checkChange("sdk", current, { ...current, vertices: pv });
    if (problem === null) doc.vertices = pv;
    else if (pv !== undefined) left.push(problem);
    if (!same(without(current, ["vertices"]), without(proposal, ["vertices"]))) {
      left.push({
        es: "En una malla SDK solo pueden cambiar las posiciones de los vértices; lo demás se queda como está.",
        en: "Only vertex positions can change in an SDK mesh; everything else stays as it is.",
      });
    }
    return { doc, left };
  }
  if (proposal.name !== undefined && !same(proposal.name, current.name)) {
    const problem = typeof proposal.name === "string" ? textProblem("name", proposal.name) : null;
    if (typeof proposal.name !== "string") left.push({ es: "El nombre propuesto no es un texto.", en: "The proposed name is not a text." });
    else if (problem)
      left.push({ es: `Nombre: ${problem.es}; se mantiene el actual.`, en: `Name: ${problem.en}; the current one is kept.` });
    else doc.name = proposal.name;
  }
  const parts: unknown[] = Array.isArray(proposal.parts) ? proposal.parts : [];
  const own: Doc[] = Array.isArray(doc.parts) ? doc.parts.filter(isDoc) : [];
  if (parts.length !== own.length) {
    left.push({
      es: `La propuesta tiene ${parts.length} piezas y el modelo ${own.length}: no se añaden ni se quitan piezas.`,
      en: `The proposal has ${parts.length} parts and the model ${own.length}: parts are not added or removed.`,
    });
  }
  own.forEach((part, i) => {
    const p = parts[i];
    if (!isDoc(p)) return;
    for (const k of partKeys) {
      if (!(k in p) || same(part[k], p[k])) continue;
      const problem = valueProblem(k, p[k], { ...part, ...p }, names);
      if (problem)
        left.push({
          es: `Pieza ${i + 1}: ${problem.es}; se mantiene el valor actual.`,
          en: `Part ${i + 1}: ${problem.en}; the current value is kept.`,
        });
      else part[k] = p[k];
    }
    if (!same(without(part, partKeys), without(p, partKeys))) {
      left.push({
        es: `Pieza ${i + 1}: solo cambia su aspecto y su colocación (forma, id y demás datos se quedan).`,
        en: `Part ${i + 1}: only its look and placement change (shape, id and other data stay).`,
      });
    }
  });
  if (!same(without(current, ["parts", "name"]), without(proposal, ["parts", "name"]))) {
    left.push({ es: "Fuera de las piezas solo puede cambiar el nombre.", en: "Outside the parts only the name can change." });
  }
  return { doc, left };
}

export interface TextChange {
  what: Text;
  /** Null where the value was absent. */
  before: string | null;
  after: string | null;
}

/** The name, material and pattern changes from `current` to `next`, which a 3D view does not show. */
export function textChanges(current: Doc, next: Doc): TextChange[] {
  const out: TextChange[] = [];
  const text = (v: unknown) => (typeof v === "string" ? v : null);
  if (!same(current.name, next.name)) out.push({ what: { es: "Nombre", en: "Name" }, before: text(current.name), after: text(next.name) });
  const before = Array.isArray(current.parts) ? current.parts : [];
  const after = Array.isArray(next.parts) ? next.parts : [];
  after.forEach((part, i) => {
    const old: unknown = before[i];
    if (!isDoc(part) || !isDoc(old)) return;
    for (const [key, es, en] of [
      ["material", "material", "material"],
      ["pattern", "patrón", "pattern"],
    ] as const) {
      if (same(old[key], part[key])) continue;
      out.push({ what: { es: `Pieza ${i + 1}, ${es}`, en: `Part ${i + 1}, ${en}` }, before: text(old[key]), after: text(part[key]) });
    }
  });
  return out;
}
