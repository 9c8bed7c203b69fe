// Reading model documents: palette colours, figures assembled from their members, part lists.
// Colours follow the packing rules of shared copies: a figure's tint wins, then the part's own
// colour, then the base colour of its material's surface, then the default grey.

export type RGB = [number, number, number];
/** A parsed JSON object whose members are checked where they are read. */
export type JsonObject = Record<string, unknown>;
export const defaultColor: RGB = [172, 179, 188];
export const shapes = ["box", "cone", "cylinder", "sphere", "ellipsoid", "wedge", "mesh"] as const;
export const shapeCost: Record<string, number> = { box: 12, cone: 24, cylinder: 48, sphere: 120, ellipsoid: 120, wedge: 8 };

export interface Palette {
  materials: Record<string, { surface?: string }>;
  surfaces: Record<string, { base_color?: number[] }>;
  /** Pattern names, when the palette lists them. */
  patterns?: string[];
}

export function parsePalette(text: string | null | undefined): Palette {
  const empty: Palette = { materials: {}, surfaces: {} };
  if (!text) return empty;
  try {
    const v: unknown = JSON.parse(text);
    if (!isObject(v)) return empty;
    return {
      // Entries are read defensively where they are used.
      materials: isObject(v.materials) ? (v.materials as Palette["materials"]) : {},
      surfaces: isObject(v.surfaces) ? (v.surfaces as Palette["surfaces"]) : {},
      patterns: Array.isArray(v.patterns)
        ? v.patterns.filter((x): x is string => typeof x === "string")
        : isObject(v.patterns)
          ? Object.keys(v.patterns)
          : [],
    };
  } catch {
    return empty;
  }
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function isColor(v: unknown): v is RGB {
  return Array.isArray(v) && v.length === 3 && v.every((c) => Number.isInteger(c) && c >= 0 && c <= 255);
}

export function materialNames(p: Palette): string[] {
  return Object.keys(p.materials).sort();
}

export function materialColor(p: Palette, material: unknown): RGB | null {
  const m = typeof material === "string" ? p.materials[material] : p.materials[""];
  const surfaceName = m && typeof m.surface === "string" ? m.surface : "";
  const s = p.surfaces[surfaceName];
  const base = s?.base_color;
  if (Array.isArray(base) && base.length >= 3 && base.every((c) => typeof c === "number" && Number.isFinite(c))) {
    return [round(base[0] * 255), round(base[1] * 255), round(base[2] * 255)];
  }
  return null;
}

// Halves away from zero, like the program's packing.
function round(x: number): number {
  return Math.sign(x) * Math.round(Math.abs(x));
}

export interface ResolvedPart {
  part: JsonObject;
  color: RGB;
  /** The member id the part comes from; null for the document's own parts. */
  member: string | null;
  /** Position of the part in its own document's "parts". */
  index: number;
}

export type DocKind = "parts" | "mesh" | "unknown";

/** Shared and engine copies wrap the model; editors and previews use the model itself. */
export function unwrapCopy<T>(doc: T): T {
  if (isObject(doc) && (doc.kind === "native" || doc.kind === "sdk") && isObject(doc.model)) return doc.model as T;
  return doc;
}

export function docKind(doc: unknown): DocKind {
  if (!isObject(doc)) return "unknown";
  if (Array.isArray(doc.parts) || doc.kind === "figure") return "parts";
  if (Array.isArray(doc.vertices) && Array.isArray(doc.triangles)) return "mesh";
  return "unknown";
}

function colorOf(part: JsonObject, table: Record<string, unknown>, palette: Palette): RGB {
  if (typeof part.tint === "string" && isColor(table[part.tint])) return table[part.tint] as RGB;
  if (isColor(part.color)) return part.color;
  return materialColor(palette, part.material) ?? defaultColor;
}

function partsOf(doc: unknown, member: string | null, table: Record<string, unknown>, palette: Palette, out: ResolvedPart[]) {
  if (!isObject(doc) || !Array.isArray(doc.parts)) return;
  doc.parts.forEach((part: unknown, index: number) => {
    if (!isObject(part)) return;
    out.push({ part, color: colorOf(part, table, palette), member, index });
  });
}

/** The colour of one of the document's own parts, as `resolveParts` gives it. */
export function ownPartColor(doc: JsonObject, part: JsonObject, palette: Palette): RGB {
  const figure = doc.kind === "figure" && typeof doc.base === "string";
  return colorOf(part, figure && isObject(doc.colors) ? doc.colors : {}, palette);
}

/** The parts to draw for a model document and the texts of the models it is built from. */
export function resolveParts(
  doc: unknown,
  members: Record<string, string> | undefined,
  palette: Palette,
): { parts: ResolvedPart[]; missing: string[] } {
  const out: ResolvedPart[] = [];
  const missing: string[] = [];
  if (!isObject(doc)) return { parts: out, missing };
  if (doc.kind === "figure" && typeof doc.base === "string") {
    const figureColors = isObject(doc.colors) ? doc.colors : {};
    const elements: unknown[] = [doc.base, ...(Array.isArray(doc.pieces) ? (doc.pieces as unknown[]) : [])];
    for (const el of elements) {
      const id = typeof el === "string" ? el : isObject(el) && typeof el.piece === "string" ? el.piece : null;
      if (id === null) continue;
      const text = members?.[id];
      if (typeof text !== "string") {
        missing.push(id);
        continue;
      }
      let member: unknown;
      try {
        member = JSON.parse(text);
      } catch {
        missing.push(id);
        continue;
      }
      const table = { ...figureColors, ...(isObject(el) && isObject(el.colors) ? el.colors : {}) };
      partsOf(member, id, table, palette, out);
    }
    // A figure may also carry parts of its own.
    partsOf(doc, null, figureColors, palette, out);
    return { parts: out, missing };
  }
  partsOf(doc, null, {}, palette, out);
  return { parts: out, missing };
}

export function vec3(v: unknown, fallback: [number, number, number]): [number, number, number] {
  if (Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === "number" && Number.isFinite(x)))
    return v as [number, number, number];
  return fallback;
}

/** Triangles of a part as the engine counts them. */
export function partTriangles(part: JsonObject): number {
  if (part.shape === "mesh") return Array.isArray(part.triangles) ? part.triangles.length : 0;
  return typeof part.shape === "string" ? (shapeCost[part.shape] ?? 0) : 0;
}
