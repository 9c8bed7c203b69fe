// Converts a model file chosen for import into a "qmodel/1" primitives document that fits the
// engine budget. Meshes over budget are simplified (meshoptimizer; a vertex-clustering fallback
// when WebAssembly is not available) instead of being refused.
import * as THREE from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import type { GLTF } from "three/examples/jsm/loaders/GLTFLoader.js";
import { OBJLoader } from "three/examples/jsm/loaders/OBJLoader.js";
import { STLLoader } from "three/examples/jsm/loaders/STLLoader.js";
import { MeshoptSimplifier } from "meshoptimizer";
import { L } from "../shared/i18n";
import { docKind, isObject, Palette, resolveParts, RGB, shapeCost, shapes, unwrapCopy, vec3, defaultColor, isColor } from "../shared/model";
import { partObject } from "../shared/render3d";

export const budget = { triangles: 6000, vertices: 8192, parts: 64, nameLength: 48 };

type Vec3 = [number, number, number];
type ShapeName = Exclude<(typeof shapes)[number], "mesh">;
/** A primitive shape kept as it is. */
export type ShapePart = { shape: ShapeName; color: RGB; position: Vec3; size: Vec3; rotation_deg?: Vec3 };
export type MeshPart = { shape: "mesh"; color: RGB; position: Vec3; size: Vec3; vertices: number[][]; triangles: number[][] };
export type ConvertedPart = ShapePart | MeshPart;

export interface Converted {
  doc: { format: "qmodel/1"; kind: "primitives"; name: string; parts: ConvertedPart[] };
  stats: {
    parts: number;
    triangles: number;
    vertices: number;
    sourceTriangles: number;
    sourceParts: number;
    simplified: boolean;
    merged: boolean;
  };
}

interface RawMesh {
  color: RGB;
  positions: number[];
  indices: number[];
}

export class ConvertError extends Error {}

function fail(es: string, en: string): never {
  throw new ConvertError(L(es, en));
}

export function extensionOf(filename: string): string {
  const dot = filename.lastIndexOf(".");
  return dot < 0 ? "" : filename.slice(dot + 1).toLowerCase();
}

export function nameFromFile(filename: string): string {
  const base = filename
    .replace(/\.[^.]*$/, "")
    .replace(/[\u0000-\u001f\u007f]/g, " ")
    .trim();
  return [...(base || "Modelo")].slice(0, budget.nameLength).join("").trim();
}

/** `materials`: an OBJ's material libraries by name, as the program found them beside it. */
export async function convertModel(
  filename: string,
  bytes: Uint8Array,
  palette: Palette,
  materials: Record<string, string> = {},
): Promise<Converted> {
  try {
    return await convertFile(filename, bytes, palette, materials);
  } catch (err) {
    // Whatever a reader trips over is told as a sentence, never as a script error.
    if (err instanceof ConvertError) throw err;
    fail("No se pudo leer el modelo de este archivo.", "Could not read a model from this file.");
  }
}

/** The diffuse colour ("Kd") of each material ("newmtl") of MTL texts, 0…1 per channel. */
export function mtlColors(texts: string[]): Map<string, [number, number, number]> {
  const out = new Map<string, [number, number, number]>();
  for (const text of texts) {
    let current = "";
    for (const raw of text.split(/\r?\n/)) {
      const line = raw.trim();
      if (/^newmtl\s/.test(line)) current = line.slice(6).trim();
      else if (current && /^Kd\s/.test(line)) {
        const rgb = line.split(/\s+/).slice(1, 4).map(Number);
        if (rgb.length === 3 && rgb.every((c) => Number.isFinite(c)))
          out.set(current, rgb.map((c) => Math.min(1, Math.max(0, c))) as [number, number, number]);
      }
    }
  }
  return out;
}

async function convertFile(filename: string, bytes: Uint8Array, palette: Palette, materials: Record<string, string>): Promise<Converted> {
  const ext = extensionOf(filename);
  let meshes: RawMesh[] = [];
  let primitives: ShapePart[] = [];
  let name = nameFromFile(filename);
  const text = () => new TextDecoder().decode(bytes);
  const buffer = () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  switch (ext) {
    case "glb":
    case "gltf": {
      const version = gltfVersion(bytes);
      if (version !== null && !version.startsWith("2")) {
        fail(
          `Este glTF es de la versión ${version}, que no se admite. Exporta el modelo como glTF 2.0 o GLB 2.0.`,
          `This glTF file is version ${version}, which is not supported. Export the model as glTF 2.0 or GLB 2.0.`,
        );
      }
      let gltf: GLTF;
      try {
        gltf = await new GLTFLoader().parseAsync(ext === "glb" ? buffer() : text(), "");
      } catch {
        fail(
          "No se pudo leer el glTF. Usa GLB o glTF con los datos integrados y sin compresión Draco.",
          "Could not read this glTF. Use GLB or glTF with embedded data and without Draco compression.",
        );
      }
      meshes = meshesOf(await gltfRoot(gltf));
      break;
    }
    case "obj": {
      let group: THREE.Group;
      try {
        group = new OBJLoader().parse(prepareObj(text()));
      } catch {
        fail("No se pudo leer el OBJ.", "Could not read this OBJ file.");
      }
      // The loader names each material after its "usemtl"; the colours come from the libraries.
      const colors = mtlColors(Object.values(materials).filter((t) => typeof t === "string"));
      let colored = false;
      group.traverse((node) => {
        const m = (node as THREE.Mesh).material;
        for (const mat of Array.isArray(m) ? m : m ? [m] : []) {
          const kd = colors.get(mat.name);
          if (!("color" in mat) || !(mat.color instanceof THREE.Color)) continue;
          // A material the libraries do not define keeps the grey an OBJ without them gets.
          if (kd) colored = true;
          const [r, g, b] = kd ?? defaultColor.map((c) => c / 255);
          mat.color.setRGB(r, g, b, THREE.SRGBColorSpace);
        }
      });
      meshes = meshesOf(group, !colored);
      break;
    }
    case "stl": {
      let geometry: THREE.BufferGeometry;
      try {
        geometry = new STLLoader().parse(buffer());
      } catch {
        fail("No se pudo leer el STL.", "Could not read this STL file.");
      }
      const m = new THREE.Mesh(geometry, new THREE.MeshBasicMaterial());
      const color = (geometry as THREE.BufferGeometry & { hasColors?: boolean }).hasColors ? averageColor(geometry) : defaultColor;
      meshes = meshesOf(m, true, color);
      // STL files are usually Z-up.
      for (const r of meshes) zUpToYUp(r.positions);
      break;
    }
    case "qmodel":
    case "json": {
      let doc: unknown;
      try {
        doc = JSON.parse(text());
      } catch {
        fail("El archivo no es un JSON válido.", "The file is not valid JSON.");
      }
      if (isObject(doc) && typeof doc.name === "string" && doc.name.trim()) name = nameFromFile(doc.name + ".x");
      ({ meshes, primitives } = fromDocument(doc, palette));
      break;
    }
    case "qmb":
      fail(
        "Los archivos QMB aún no se pueden importar. Exporta el modelo como GLB, OBJ o QMODEL.",
        "QMB files cannot be imported yet. Export the model as GLB, OBJ or QMODEL.",
      );
    default:
      fail("Formato no admitido.", "Unsupported format.");
  }
  return fit(name, meshes, primitives);
}

/** The version a glTF file declares ("1.0", "2.0"), or null when it cannot be told. */
function gltfVersion(bytes: Uint8Array): string | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length >= 8 && view.getUint32(0, true) === 0x46546c67) return `${view.getUint32(4, true)}.0`;
  try {
    const doc: unknown = JSON.parse(new TextDecoder().decode(bytes));
    if (isObject(doc) && isObject(doc.asset) && typeof doc.asset.version === "string") return doc.asset.version;
    // glTF 1.0 files do not always name their version; their "meshes" is an object, not a list.
    if (isObject(doc) && isObject(doc.meshes) && !Array.isArray(doc.meshes)) return "1.0";
  } catch {
    // Not JSON: the loader says what is wrong.
  }
  return null;
}

/** The scene to import: the default one, else the first, else every mesh of a file without scenes. */
async function gltfRoot(gltf: GLTF): Promise<THREE.Object3D> {
  const scene = gltf.scene ?? gltf.scenes?.[0];
  if (scene) return scene;
  const group = new THREE.Group();
  const meshes = (await gltf.parser.getDependencies("mesh")) as THREE.Object3D[];
  for (const m of meshes) if (m) group.add(m);
  return group;
}

/**
 * OBJ text prepared for the loader, which fans every polygon from its first corner: faces of more
 * than three corners are cut by ear clipping on the face's plane, so concave faces keep their
 * shape, and loose edges and points ("l", "p") are left out of files with faces, since the loader
 * would otherwise turn the faces of their group into lines.
 */
export function prepareObj(source: string): string {
  const lines = source.replace(/\\\r?\n/g, " ").split(/\r?\n/);
  const hasFaces = lines.some((l) => /^\s*f\s/.test(l));
  const positions: THREE.Vector3[] = [];
  const out: string[] = [];
  const corner = (token: string): THREE.Vector3 | undefined => {
    const n = parseInt(token.split("/")[0], 10);
    return positions[n < 0 ? positions.length + n : n - 1];
  };
  for (const line of lines) {
    const t = line.trim();
    if (/^v\s/.test(t)) {
      const [x, y, z] = t.split(/\s+/).slice(1, 4).map(Number);
      positions.push(new THREE.Vector3(x, y, z));
    } else if (hasFaces && /^[lp]\s/.test(t)) {
      continue;
    } else if (/^f\s/.test(t)) {
      const tokens = t.split(/\s+/).slice(1);
      const points = tokens.map(corner);
      const tris = tokens.length > 3 && points.every((p) => p !== undefined) ? triangulatePolygon(points) : null;
      if (tris) {
        for (const [a, b, c] of tris) out.push(`f ${tokens[a]} ${tokens[b]} ${tokens[c]}`);
        continue;
      }
    }
    out.push(line);
  }
  return out.join("\n");
}

/** Ear clipping of a planar polygon, as corner triples with the polygon's winding; null when it has no area. */
export function triangulatePolygon(points: THREE.Vector3[]): number[][] | null {
  // Newell's normal holds for concave polygons too.
  const normal = new THREE.Vector3();
  for (let i = 0; i < points.length; i++) {
    const a = points[i],
      b = points[(i + 1) % points.length];
    normal.x += (a.y - b.y) * (a.z + b.z);
    normal.y += (a.z - b.z) * (a.x + b.x);
    normal.z += (a.x - b.x) * (a.y + b.y);
  }
  if (!(normal.lengthSq() > 0)) return null;
  normal.normalize();
  const helper = Math.abs(normal.x) < 0.9 ? new THREE.Vector3(1, 0, 0) : new THREE.Vector3(0, 1, 0);
  const u = new THREE.Vector3().crossVectors(helper, normal).normalize();
  const w = new THREE.Vector3().crossVectors(normal, u);
  const contour = points.map((p) => new THREE.Vector2(p.dot(u), p.dot(w)));
  const faces = THREE.ShapeUtils.triangulateShape(contour, []);
  if (faces.length === 0) return null;
  const e1 = new THREE.Vector3(),
    e2 = new THREE.Vector3();
  return faces.map(([a, b, c]) => {
    e1.subVectors(points[b], points[a]);
    e2.subVectors(points[c], points[a]);
    return e1.cross(e2).dot(normal) < 0 ? [a, c, b] : [a, b, c];
  });
}

function averageColor(g: THREE.BufferGeometry): RGB {
  const c = g.getAttribute("color");
  if (!c || c.count === 0) return defaultColor;
  let r = 0,
    gg = 0,
    b = 0;
  for (let i = 0; i < c.count; i++) {
    r += c.getX(i);
    gg += c.getY(i);
    b += c.getZ(i);
  }
  const n = c.count;
  return [Math.round((r / n) * 255), Math.round((gg / n) * 255), Math.round((b / n) * 255)];
}

function zUpToYUp(p: number[]) {
  for (let i = 0; i < p.length; i += 3) {
    const y = p[i + 1];
    p[i + 1] = p[i + 2];
    p[i + 2] = -y;
  }
}

function colorOfMaterial(m: THREE.Material | THREE.Material[] | undefined, fallback: RGB): RGB {
  const mat = Array.isArray(m) ? m[0] : m;
  const color: unknown = mat && "color" in mat ? mat.color : undefined;
  if (!(color instanceof THREE.Color)) return fallback;
  const c = color.clone().convertLinearToSRGB();
  return [Math.round(c.r * 255), Math.round(c.g * 255), Math.round(c.b * 255)];
}

/** Triangle meshes of a three.js scene in world space, one per mesh and material colour. */
function meshesOf(root: THREE.Object3D, ignoreMaterial = false, color: RGB = defaultColor): RawMesh[] {
  root.updateMatrixWorld(true);
  const out: RawMesh[] = [];
  const v = new THREE.Vector3();
  root.traverse((node: THREE.Object3D) => {
    const o = node as THREE.Mesh;
    if (!o.isMesh || !o.geometry) return;
    const g: THREE.BufferGeometry = o.geometry;
    const pos = g.getAttribute("position");
    if (!pos) return;
    const positions: number[] = [];
    for (let i = 0; i < pos.count; i++) {
      v.fromBufferAttribute(pos, i).applyMatrix4(o.matrixWorld);
      positions.push(v.x, v.y, v.z);
    }
    const index = g.getIndex();
    const indices: number[] = [];
    if (index) for (let i = 0; i + 2 < index.count; i += 3) indices.push(index.getX(i), index.getX(i + 1), index.getX(i + 2));
    else for (let i = 0; i + 2 < pos.count; i += 3) indices.push(i, i + 1, i + 2);
    const groups = !ignoreMaterial && Array.isArray(o.material) && g.groups.length ? g.groups : null;
    if (groups) {
      for (const gr of groups) {
        const sub = indices.slice(gr.start, gr.start + gr.count);
        out.push({ color: colorOfMaterial((o.material as THREE.Material[])[gr.materialIndex ?? 0], color), positions, indices: sub });
      }
    } else {
      out.push({ color: ignoreMaterial ? color : colorOfMaterial(o.material, color), positions, indices });
    }
  });
  return out;
}

/** Parts of a Morvo model, a shared copy, or an SDK mesh document. */
function fromDocument(input: unknown, palette: Palette): { meshes: RawMesh[]; primitives: ShapePart[] } {
  const doc: unknown = unwrapCopy(input);
  const kind = docKind(doc);
  if (kind === "mesh" && isObject(doc)) {
    const positions: number[] = [];
    for (const p of doc.vertices as unknown[]) positions.push(...vec3(p, [0, 0, 0]));
    const indices: number[] = [];
    for (const t of doc.triangles as unknown[]) if (Array.isArray(t) && t.length === 3) indices.push(t[0] | 0, t[1] | 0, t[2] | 0);
    return { meshes: [{ color: defaultColor, positions, indices }], primitives: [] };
  }
  if (kind !== "parts")
    fail('El JSON no es un modelo de Morvo (faltan "parts" o "vertices").', 'This JSON is not a Morvo model (no "parts" or "vertices").');
  const { parts, missing } = resolveParts(doc, undefined, palette);
  if (parts.length === 0) {
    if (missing.length)
      fail(
        "Esta figura se compone de otros modelos: impórtalos por separado.",
        "This figure is assembled from other models: import them one by one.",
      );
    fail("El modelo no tiene piezas.", "The model has no parts.");
  }
  const primitives: ShapePart[] = [];
  const meshes: RawMesh[] = [];
  for (const rp of parts) {
    const p = rp.part;
    if (p.shape === "mesh") {
      const obj = partObject(p, rp.color);
      if (obj) meshes.push(...meshesOf(obj, true, rp.color));
    } else if (typeof p.shape === "string" && p.shape in shapeCost) {
      const out: ShapePart = {
        shape: p.shape as ShapeName,
        color: rp.color,
        position: vec3(p.position, [0, 0, 0]),
        size: vec3(p.size, [1, 1, 1]).map((s) => (s > 0 ? s : 0.001)) as Vec3,
      };
      if (p.rotation_deg !== undefined) out.rotation_deg = vec3(p.rotation_deg, [0, 0, 0]);
      primitives.push(out);
    }
  }
  return { meshes, primitives };
}

/** Bakes primitive parts into triangle meshes (when there are too many to keep as shapes). */
function bake(primitives: ShapePart[]): RawMesh[] {
  const out: RawMesh[] = [];
  for (const p of primitives) {
    const obj = partObject(p, p.color);
    if (obj) out.push(...meshesOf(obj, true, p.color));
  }
  return out;
}

function weld(m: RawMesh): RawMesh {
  const map = new Map<string, number>();
  const positions: number[] = [];
  const remap: number[] = [];
  for (let i = 0; i < m.positions.length / 3; i++) {
    const x = m.positions[i * 3],
      y = m.positions[i * 3 + 1],
      z = m.positions[i * 3 + 2];
    const key = `${x.toPrecision(7)},${y.toPrecision(7)},${z.toPrecision(7)}`;
    let j = map.get(key);
    if (j === undefined) {
      j = positions.length / 3;
      positions.push(x, y, z);
      map.set(key, j);
    }
    remap.push(j);
  }
  const indices: number[] = [];
  for (let t = 0; t + 2 < m.indices.length; t += 3) {
    const a = remap[m.indices[t]],
      b = remap[m.indices[t + 1]],
      c = remap[m.indices[t + 2]];
    if (a === undefined || b === undefined || c === undefined) continue;
    indices.push(a, b, c);
  }
  return compact({ color: m.color, positions, indices });
}

/** Drops degenerate triangles and unused vertices. */
function compact(m: RawMesh): RawMesh {
  const p = m.positions;
  const used = new Map<number, number>();
  const positions: number[] = [];
  const indices: number[] = [];
  for (let t = 0; t + 2 < m.indices.length; t += 3) {
    const a = m.indices[t],
      b = m.indices[t + 1],
      c = m.indices[t + 2];
    if (a === b || b === c || a === c) continue;
    const ux = p[b * 3] - p[a * 3],
      uy = p[b * 3 + 1] - p[a * 3 + 1],
      uz = p[b * 3 + 2] - p[a * 3 + 2];
    const vx = p[c * 3] - p[a * 3],
      vy = p[c * 3 + 1] - p[a * 3 + 1],
      vz = p[c * 3 + 2] - p[a * 3 + 2];
    const cx = uy * vz - uz * vy,
      cy = uz * vx - ux * vz,
      cz = ux * vy - uy * vx;
    if (!(cx * cx + cy * cy + cz * cz > 0)) continue;
    for (const i of [a, b, c]) {
      let j = used.get(i);
      if (j === undefined) {
        j = positions.length / 3;
        positions.push(p[i * 3], p[i * 3 + 1], p[i * 3 + 2]);
        used.set(i, j);
      }
      indices.push(j);
    }
  }
  return { color: m.color, positions, indices };
}

function sameColor(a: RGB, b: RGB) {
  return a[0] === b[0] && a[1] === b[1] && a[2] === b[2];
}

function mergeInto(target: RawMesh, m: RawMesh) {
  const base = target.positions.length / 3;
  target.positions.push(...m.positions);
  for (const i of m.indices) target.indices.push(i + base);
}

let simplifierReady: Promise<boolean> | null = null;
function simplifier(): Promise<boolean> {
  simplifierReady ??= (MeshoptSimplifier.supported ? MeshoptSimplifier.ready.then(() => true) : Promise.resolve(false)).catch(() => false);
  return simplifierReady;
}

async function simplify(m: RawMesh, targetTriangles: number): Promise<RawMesh> {
  const tris = m.indices.length / 3;
  if (tris <= targetTriangles) return m;
  const pos = new Float32Array(m.positions);
  let indices: Uint32Array | null = null;
  if (await simplifier()) {
    try {
      const idx = new Uint32Array(m.indices);
      [indices] = MeshoptSimplifier.simplify(idx, pos, 3, targetTriangles * 3, 1, []);
      if (indices.length / 3 > targetTriangles) [indices] = MeshoptSimplifier.simplifySloppy(idx, pos, 3, null, targetTriangles * 3, 1);
    } catch {
      indices = null;
    }
  }
  let out =
    indices && indices.length / 3 <= targetTriangles
      ? compact({ color: m.color, positions: m.positions, indices: Array.from(indices) })
      : cluster(m, targetTriangles);
  if (out.indices.length / 3 > targetTriangles) out = cluster(out, targetTriangles);
  return out;
}

/** Vertex clustering on a grid made coarser until the mesh fits. */
function cluster(m: RawMesh, targetTriangles: number): RawMesh {
  const p = m.positions;
  const min = [Infinity, Infinity, Infinity],
    max = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i < p.length; i += 3)
    for (let k = 0; k < 3; k++) {
      min[k] = Math.min(min[k], p[i + k]);
      max[k] = Math.max(max[k], p[i + k]);
    }
  const extent = Math.max(max[0] - min[0], max[1] - min[1], max[2] - min[2], 1e-9);
  let cells = 256;
  while (cells >= 1) {
    const size = extent / cells;
    const map = new Map<string, number>();
    const sums: number[] = [];
    const counts: number[] = [];
    const remap: number[] = [];
    for (let i = 0; i < p.length / 3; i++) {
      const key = `${Math.floor((p[i * 3] - min[0]) / size)},${Math.floor((p[i * 3 + 1] - min[1]) / size)},${Math.floor((p[i * 3 + 2] - min[2]) / size)}`;
      let j = map.get(key);
      if (j === undefined) {
        j = counts.length;
        map.set(key, j);
        sums.push(0, 0, 0);
        counts.push(0);
      }
      sums[j * 3] += p[i * 3];
      sums[j * 3 + 1] += p[i * 3 + 1];
      sums[j * 3 + 2] += p[i * 3 + 2];
      counts[j]++;
      remap.push(j);
    }
    const positions = sums.map((s, i) => s / counts[Math.floor(i / 3)]);
    const seen = new Set<string>();
    const indices: number[] = [];
    for (let t = 0; t + 2 < m.indices.length; t += 3) {
      const tri = [remap[m.indices[t]], remap[m.indices[t + 1]], remap[m.indices[t + 2]]];
      const key = [...tri].sort((a, b) => a - b).join(",");
      if (seen.has(key)) continue;
      seen.add(key);
      indices.push(...tri);
    }
    const best = compact({ color: m.color, positions, indices });
    if (best.indices.length / 3 <= targetTriangles) return best;
    cells = Math.floor(cells * 0.75);
  }
  return { color: m.color, positions: [], indices: [] };
}

/** Consecutive triangles grouped into meshes of at most the engine's vertex count. */
function splitMesh(m: RawMesh): RawMesh[] {
  const out: RawMesh[] = [];
  let cur: RawMesh = { color: m.color, positions: [], indices: [] };
  let map = new Map<number, number>();
  for (let t = 0; t + 2 < m.indices.length; t += 3) {
    const tri = [m.indices[t], m.indices[t + 1], m.indices[t + 2]];
    const fresh = tri.filter((i) => !map.has(i)).length;
    if (map.size + fresh > budget.vertices) {
      out.push(cur);
      cur = { color: m.color, positions: [], indices: [] };
      map = new Map();
    }
    for (const i of tri) {
      let j = map.get(i);
      if (j === undefined) {
        j = map.size;
        map.set(i, j);
        cur.positions.push(m.positions[i * 3], m.positions[i * 3 + 1], m.positions[i * 3 + 2]);
      }
      cur.indices.push(j);
    }
  }
  if (cur.indices.length) out.push(cur);
  return out;
}

function decimalsFor(extent: number): number {
  return Math.min(8, Math.max(0, Math.ceil(5 - Math.log10(Math.max(extent, 1e-9)))));
}

/** The mesh with coordinates rounded to the fewest decimals from `decimals` on that keep all its triangles. */
function roundMesh(m: RawMesh, decimals: number): RawMesh {
  const triangles = m.indices.length / 3;
  for (let d = decimals; d <= 12; d++) {
    const f = 10 ** d;
    const rounded = compact({ color: m.color, positions: m.positions.map((x) => Math.round(x * f) / f), indices: m.indices });
    if (rounded.indices.length / 3 === triangles) return rounded;
  }
  return m;
}

async function fit(name: string, input: RawMesh[], primitivesIn: ShapePart[]): Promise<Converted> {
  let meshes = input.map(weld).filter((m) => m.indices.length > 0);
  let primitives = primitivesIn;
  const sourceTriangles = meshes.reduce((s, m) => s + m.indices.length / 3, 0) + primitives.reduce((s, p) => s + shapeCost[p.shape], 0);
  const sourceParts = meshes.length + primitives.length;
  if (sourceParts === 0) fail("El archivo no contiene triángulos.", "The file contains no triangles.");
  let merged = false;
  let simplified = false;

  // Shapes are kept as shapes while they fit; otherwise they become part of the meshes.
  const primitiveCost = primitives.reduce((s, p) => s + shapeCost[p.shape], 0);
  if (
    primitives.length > 0 &&
    (primitives.length + meshes.length > budget.parts ||
      (primitiveCost > budget.triangles / 2 && meshes.length > 0) ||
      primitiveCost > budget.triangles)
  ) {
    meshes = meshes.concat(bake(primitives).map(weld));
    primitives = [];
    merged = true;
  }

  // Place the model on the ground at the origin; shrink it only when it leaves the engine's range.
  const all = meshes.flatMap((m) => m.positions);
  if (all.length && primitives.length === 0) {
    const min = [Infinity, Infinity, Infinity],
      max = [-Infinity, -Infinity, -Infinity];
    for (let i = 0; i < all.length; i += 3)
      for (let k = 0; k < 3; k++) {
        min[k] = Math.min(min[k], all[i + k]);
        max[k] = Math.max(max[k], all[i + k]);
      }
    const shift = [(min[0] + max[0]) / 2, min[1], (min[2] + max[2]) / 2];
    let reach = 0;
    for (let i = 0; i < all.length; i += 3) for (let k = 0; k < 3; k++) reach = Math.max(reach, Math.abs(all[i + k] - shift[k]));
    const scale = reach > 60000 ? 60000 / reach : 1;
    for (const m of meshes)
      for (let i = 0; i < m.positions.length; i += 3)
        for (let k = 0; k < 3; k++) {
          m.positions[i + k] = (m.positions[i + k] - shift[k]) * scale;
        }
  }

  // One part per colour, then at most the engine's part count.
  const byColor: RawMesh[] = [];
  for (const m of meshes) {
    const same = byColor.find((b) => sameColor(b.color, m.color));
    if (same) {
      mergeInto(same, m);
      merged = true;
    } else byColor.push({ color: m.color, positions: [...m.positions], indices: [...m.indices] });
  }
  meshes = byColor;
  const room = budget.parts - primitives.length;
  if (meshes.length > room) {
    meshes.sort((a, b) => b.indices.length - a.indices.length);
    const rest = meshes.splice(room - 1);
    const last = { color: rest[0].color, positions: [] as number[], indices: [] as number[] };
    for (const m of rest) mergeInto(last, m);
    meshes.push(last);
    merged = true;
  }

  // Triangle budget shared by all parts, vertex limit per mesh.
  const available = budget.triangles - primitives.reduce((s, p) => s + shapeCost[p.shape], 0);
  const total = meshes.reduce((s, m) => s + m.indices.length / 3, 0);
  if (total > available) {
    simplified = true;
    let share = available;
    const out: RawMesh[] = [];
    const sorted = [...meshes].sort((a, b) => a.indices.length - b.indices.length);
    let remaining = total;
    for (const m of sorted) {
      const tris = m.indices.length / 3;
      const target = Math.max(1, Math.floor((share * tris) / remaining));
      const s = await simplify(m, target);
      share -= s.indices.length / 3;
      remaining -= tris;
      if (s.indices.length) out.push(s);
    }
    meshes = out;
  }
  // Too many vertices in one mesh: split it into several parts while the part count allows,
  // which keeps every triangle; simplify only what still does not fit.
  const split: RawMesh[] = [];
  for (const m of meshes) split.push(...(m.positions.length / 3 > budget.vertices ? splitMesh(m) : [m]));
  if (split.length + primitives.length <= budget.parts) {
    if (split.length > meshes.length) merged = true;
    meshes = split;
  }
  for (let i = 0; i < meshes.length; i++) {
    let guard = 0;
    while (meshes[i].positions.length / 3 > budget.vertices && guard++ < 8) {
      simplified = true;
      const m = meshes[i];
      const ratio = (budget.vertices * 0.9) / (m.positions.length / 3);
      meshes[i] = await simplify(m, Math.max(1, Math.floor((m.indices.length / 3) * ratio)));
    }
  }

  // Round coordinates to a precision that keeps the shape: finer where rounding would flatten a
  // triangle, so every triangle that reached this point is kept.
  let extent = 0;
  for (const m of meshes) for (const x of m.positions) extent = Math.max(extent, Math.abs(x));
  const parts: ConvertedPart[] = [...primitives];
  let vertices = 0;
  for (const m of meshes) {
    const rounded = roundMesh(compact(m), decimalsFor(extent));
    if (!rounded.indices.length) continue;
    const verts: number[][] = [];
    for (let i = 0; i < rounded.positions.length; i += 3)
      verts.push([rounded.positions[i], rounded.positions[i + 1], rounded.positions[i + 2]]);
    const tris: number[][] = [];
    for (let i = 0; i < rounded.indices.length; i += 3) tris.push([rounded.indices[i], rounded.indices[i + 1], rounded.indices[i + 2]]);
    vertices += verts.length;
    parts.push({
      shape: "mesh",
      color: isColor(m.color) ? m.color : defaultColor,
      position: [0, 0, 0],
      size: [1, 1, 1],
      vertices: verts,
      triangles: tris,
    });
  }
  if (parts.length === 0) fail("El archivo no contiene triángulos.", "The file contains no triangles.");
  const triangles = parts.reduce((s, p) => s + (p.shape === "mesh" ? p.triangles.length : shapeCost[p.shape]), 0);
  return {
    doc: { format: "qmodel/1", kind: "primitives", name, parts },
    stats: { parts: parts.length, triangles, vertices, sourceTriangles, sourceParts, simplified, merged },
  };
}
