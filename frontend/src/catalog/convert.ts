// Converts a model file chosen for import into a "qmodel/1" primitives document that fits the
// engine budget. Meshes over budget are simplified (meshoptimizer; a vertex-clustering fallback
// when WebAssembly is not available) instead of being refused.
import * as THREE from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { OBJLoader } from "three/examples/jsm/loaders/OBJLoader.js";
import { STLLoader } from "three/examples/jsm/loaders/STLLoader.js";
import { MeshoptSimplifier } from "meshoptimizer";
import { L } from "../shared/i18n";
import { docKind, isObject, Palette, resolveParts, RGB, shapeCost, unwrapCopy, vec3, defaultColor, isColor } from "../shared/model";
import { partObject } from "../shared/render3d";

export const budget = { triangles: 6000, vertices: 8192, parts: 64, nameLength: 48 };

export interface Converted {
  doc: { format: "qmodel/1"; kind: "primitives"; name: string; parts: any[] };
  stats: { parts: number; triangles: number; vertices: number; sourceTriangles: number; sourceParts: number; simplified: boolean; merged: boolean };
}

interface RawMesh { color: RGB; positions: number[]; indices: number[] }

export class ConvertError extends Error {}

function fail(es: string, en: string): never {
  throw new ConvertError(L(es, en));
}

export function extensionOf(filename: string): string {
  const dot = filename.lastIndexOf(".");
  return dot < 0 ? "" : filename.slice(dot + 1).toLowerCase();
}

export function nameFromFile(filename: string): string {
  const base = filename.replace(/\.[^.]*$/, "").replace(/[\u0000-\u001f\u007f]/g, " ").trim();
  return [...(base || "Modelo")].slice(0, budget.nameLength).join("").trim();
}

export async function convertModel(filename: string, bytes: Uint8Array, palette: Palette): Promise<Converted> {
  const ext = extensionOf(filename);
  let meshes: RawMesh[] = [];
  let primitives: any[] = [];
  let name = nameFromFile(filename);
  const text = () => new TextDecoder().decode(bytes);
  const buffer = () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  switch (ext) {
    case "glb":
    case "gltf": {
      let gltf: any;
      try {
        gltf = await new GLTFLoader().parseAsync(ext === "glb" ? buffer() : text(), "");
      } catch {
        fail("No se pudo leer el glTF. Usa GLB o glTF con los datos integrados y sin compresión Draco.",
          "Could not read this glTF. Use GLB or glTF with embedded data and without Draco compression.");
      }
      meshes = meshesOf(gltf.scene);
      break;
    }
    case "obj": {
      let group: THREE.Group;
      try {
        group = new OBJLoader().parse(text());
      } catch {
        fail("No se pudo leer el OBJ.", "Could not read this OBJ file.");
      }
      meshes = meshesOf(group, true);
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
      const color = (geometry as any).hasColors ? averageColor(geometry) : defaultColor;
      meshes = meshesOf(m, true, color);
      // STL files are usually Z-up.
      for (const r of meshes) zUpToYUp(r.positions);
      break;
    }
    case "qmodel":
    case "json": {
      let doc: any;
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
      fail("Los archivos QMB aún no se pueden importar. Exporta el modelo como GLB, OBJ o QMODEL.",
        "QMB files cannot be imported yet. Export the model as GLB, OBJ or QMODEL.");
    default:
      fail("Formato no admitido.", "Unsupported format.");
  }
  return fit(name, meshes, primitives);
}

function averageColor(g: THREE.BufferGeometry): RGB {
  const c = g.getAttribute("color");
  if (!c || c.count === 0) return defaultColor;
  let r = 0, gg = 0, b = 0;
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

function colorOfMaterial(m: any, fallback: RGB): RGB {
  const mat = Array.isArray(m) ? m[0] : m;
  if (!mat?.color) return fallback;
  const c = (mat.color as THREE.Color).clone().convertLinearToSRGB();
  return [Math.round(c.r * 255), Math.round(c.g * 255), Math.round(c.b * 255)];
}

/** Triangle meshes of a three.js scene in world space, one per mesh and material colour. */
function meshesOf(root: THREE.Object3D, ignoreMaterial = false, color: RGB = defaultColor): RawMesh[] {
  root.updateMatrixWorld(true);
  const out: RawMesh[] = [];
  const v = new THREE.Vector3();
  root.traverse((o: any) => {
    if (!o.isMesh || !o.geometry) return;
    const g: THREE.BufferGeometry = o.geometry;
    const pos = g.getAttribute("position");
    if (!pos) return;
    const positions: number[] = [];
    for (let i = 0; i < pos.count; i++) {
      v.fromBufferAttribute(pos as THREE.BufferAttribute, i).applyMatrix4(o.matrixWorld);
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
        out.push({ color: colorOfMaterial(o.material[gr.materialIndex ?? 0], color), positions, indices: sub });
      }
    } else {
      out.push({ color: ignoreMaterial ? color : colorOfMaterial(o.material, color), positions, indices });
    }
  });
  return out;
}

/** Parts of a Morvo model, a shared copy, or an SDK mesh document. */
function fromDocument(input: any, palette: Palette): { meshes: RawMesh[]; primitives: any[] } {
  const doc = unwrapCopy(input);
  const kind = docKind(doc);
  if (kind === "mesh") {
    const positions: number[] = [];
    for (const p of doc.vertices) positions.push(...vec3(p, [0, 0, 0]));
    const indices: number[] = [];
    for (const t of doc.triangles) if (Array.isArray(t) && t.length === 3) indices.push(t[0] | 0, t[1] | 0, t[2] | 0);
    return { meshes: [{ color: defaultColor, positions, indices }], primitives: [] };
  }
  if (kind !== "parts") fail("El JSON no es un modelo de Morvo (faltan \"parts\" o \"vertices\").", "This JSON is not a Morvo model (no \"parts\" or \"vertices\").");
  const { parts, missing } = resolveParts(doc, undefined, palette);
  if (parts.length === 0) {
    if (missing.length) fail("Esta figura se compone de otros modelos: impórtalos por separado.", "This figure is assembled from other models: import them one by one.");
    fail("El modelo no tiene piezas.", "The model has no parts.");
  }
  const primitives: any[] = [];
  const meshes: RawMesh[] = [];
  for (const rp of parts) {
    const p = rp.part;
    if (p.shape === "mesh") {
      const obj = partObject(p, rp.color);
      if (obj) meshes.push(...meshesOf(obj, true, rp.color));
    } else if (typeof p.shape === "string" && p.shape in shapeCost) {
      const out: any = { shape: p.shape, color: rp.color, position: vec3(p.position, [0, 0, 0]), size: vec3(p.size, [1, 1, 1]).map((s) => (s > 0 ? s : 0.001)) };
      if (p.rotation_deg !== undefined) out.rotation_deg = vec3(p.rotation_deg, [0, 0, 0]);
      primitives.push(out);
    }
  }
  return { meshes, primitives };
}

/** Bakes primitive parts into triangle meshes (when there are too many to keep as shapes). */
function bake(primitives: any[]): RawMesh[] {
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
    const x = m.positions[i * 3], y = m.positions[i * 3 + 1], z = m.positions[i * 3 + 2];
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
    const a = remap[m.indices[t]], b = remap[m.indices[t + 1]], c = remap[m.indices[t + 2]];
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
    const a = m.indices[t], b = m.indices[t + 1], c = m.indices[t + 2];
    if (a === b || b === c || a === c) continue;
    const ux = p[b * 3] - p[a * 3], uy = p[b * 3 + 1] - p[a * 3 + 1], uz = p[b * 3 + 2] - p[a * 3 + 2];
    const vx = p[c * 3] - p[a * 3], vy = p[c * 3 + 1] - p[a * 3 + 1], vz = p[c * 3 + 2] - p[a * 3 + 2];
    const cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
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
  let out = indices && indices.length / 3 <= targetTriangles ? compact({ color: m.color, positions: m.positions, indices: Array.from(indices) }) : cluster(m, targetTriangles);
  if (out.indices.length / 3 > targetTriangles) out = cluster(out, targetTriangles);
  return out;
}

/** Vertex clustering on a grid made coarser until the mesh fits. */
function cluster(m: RawMesh, targetTriangles: number): RawMesh {
  const p = m.positions;
  let min = [Infinity, Infinity, Infinity], max = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i < p.length; i += 3) for (let k = 0; k < 3; k++) {
    min[k] = Math.min(min[k], p[i + k]);
    max[k] = Math.max(max[k], p[i + k]);
  }
  const extent = Math.max(max[0] - min[0], max[1] - min[1], max[2] - min[2], 1e-9);
  let cells = 256;
  let best: RawMesh = { color: m.color, positions: [], indices: [] };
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
    best = compact({ color: m.color, positions, indices });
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

async function fit(name: string, input: RawMesh[], primitivesIn: any[]): Promise<Converted> {
  let meshes = input.map(weld).filter((m) => m.indices.length > 0);
  let primitives = primitivesIn;
  const sourceTriangles = meshes.reduce((s, m) => s + m.indices.length / 3, 0) + primitives.reduce((s, p) => s + shapeCost[p.shape], 0);
  const sourceParts = meshes.length + primitives.length;
  if (sourceParts === 0) fail("El archivo no contiene triángulos.", "The file contains no triangles.");
  let merged = false;
  let simplified = false;

  // Shapes are kept as shapes while they fit; otherwise they become part of the meshes.
  const primitiveCost = primitives.reduce((s, p) => s + shapeCost[p.shape], 0);
  if (primitives.length > 0 && (primitives.length + meshes.length > budget.parts || primitiveCost > budget.triangles / 2 && meshes.length > 0 || primitiveCost > budget.triangles)) {
    meshes = meshes.concat(bake(primitives).map(weld));
    primitives = [];
    merged = true;
  }

  // Place the model on the ground at the origin; shrink it only when it leaves the engine's range.
  const all = meshes.flatMap((m) => m.positions);
  if (all.length && primitives.length === 0) {
    const min = [Infinity, Infinity, Infinity], max = [-Infinity, -Infinity, -Infinity];
    for (let i = 0; i < all.length; i += 3) for (let k = 0; k < 3; k++) {
      min[k] = Math.min(min[k], all[i + k]);
      max[k] = Math.max(max[k], all[i + k]);
    }
    const shift = [(min[0] + max[0]) / 2, min[1], (min[2] + max[2]) / 2];
    let reach = 0;
    for (let i = 0; i < all.length; i += 3) for (let k = 0; k < 3; k++) reach = Math.max(reach, Math.abs(all[i + k] - shift[k]));
    const scale = reach > 60000 ? 60000 / reach : 1;
    for (const m of meshes) for (let i = 0; i < m.positions.length; i += 3) for (let k = 0; k < 3; k++) {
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

  // Round coordinates to a precision that keeps the shape, then drop what rounding flattened.
  let extent = 0;
  for (const m of meshes) for (const x of m.positions) extent = Math.max(extent, Math.abs(x));
  const d = decimalsFor(extent);
  const f = 10 ** d;
  const parts: any[] = [...primitives];
  let vertices = 0;
  for (const m of meshes) {
    const rounded = compact({ color: m.color, positions: m.positions.map((x) => Math.round(x * f) / f), indices: m.indices });
    if (!rounded.indices.length) continue;
    const verts: number[][] = [];
    for (let i = 0; i < rounded.positions.length; i += 3) verts.push([rounded.positions[i], rounded.positions[i + 1], rounded.positions[i + 2]]);
    const tris: number[][] = [];
    for (let i = 0; i < rounded.indices.length; i += 3) tris.push([rounded.indices[i], rounded.indices[i + 1], rounded.indices[i + 2]]);
    vertices += verts.length;
    parts.push({ shape: "mesh", color: isColor(m.color) ? m.color : defaultColor, position: [0, 0, 0], size: [1, 1, 1], vertices: verts, triangles: tris });
  }
  if (parts.length === 0) fail("El archivo no contiene triángulos.", "The file contains no triangles.");
  const triangles = parts.reduce((s, p) => s + (p.shape === "mesh" ? p.triangles.length : shapeCost[p.shape]), 0);
  return {
    doc: { format: "qmodel/1", kind: "primitives", name, parts },
    stats: { parts: parts.length, triangles, vertices, sourceTriangles, sourceParts, simplified, merged },
  };
}
