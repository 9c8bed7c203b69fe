// Three.js drawing of model documents: primitive parts, figures assembled from their members,
// SDK meshes with their texture. One renderer per interactive viewer; thumbnails share one context.
import * as THREE from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { docKind, isObject, JsonObject, Palette, resolveParts, RGB, unwrapCopy, vec3 } from "./model";

export interface BuildOptions {
  members?: Record<string, string>;
  palette: Palette;
  texture?: string;
  onTextureLoad?: () => void;
}

export interface PartRef {
  member: string | null;
  index: number;
}

const unitGeometry: Record<string, () => THREE.BufferGeometry> = {
  box: () => new THREE.BoxGeometry(1, 1, 1),
  sphere: () => new THREE.SphereGeometry(0.5, 16, 10),
  ellipsoid: () => new THREE.SphereGeometry(0.5, 16, 10),
  cylinder: () => new THREE.CylinderGeometry(0.5, 0.5, 1, 24),
  cone: () => new THREE.ConeGeometry(0.5, 1, 24),
  wedge: () => wedgeGeometry(),
};
const geometryCache = new Map<string, THREE.BufferGeometry>();

function shared(shape: string): THREE.BufferGeometry | null {
  const make = unitGeometry[shape];
  if (!make) return null;
  let g = geometryCache.get(shape);
  if (!g) {
    g = make();
    geometryCache.set(shape, g);
  }
  return g;
}

// A ramp in the unit cube: full height at the back (-z), zero at the front (+z).
function wedgeGeometry(): THREE.BufferGeometry {
  const p = [
    [-0.5, -0.5, -0.5],
    [0.5, -0.5, -0.5],
    [0.5, -0.5, 0.5],
    [-0.5, -0.5, 0.5],
    [-0.5, 0.5, -0.5],
    [0.5, 0.5, -0.5],
  ];
  const tris = [
    [0, 1, 2],
    [0, 2, 3], // bottom
    [0, 4, 5],
    [0, 5, 1], // back
    [3, 2, 5],
    [3, 5, 4], // slope
    [0, 3, 4],
    [1, 5, 2], // sides
  ];
  const pos: number[] = [];
  for (const t of tris) for (const i of t) pos.push(...p[i]);
  const g = new THREE.BufferGeometry();
  g.setAttribute("position", new THREE.Float32BufferAttribute(pos, 3));
  g.computeVertexNormals();
  return g;
}

function srgb(c: RGB): THREE.Color {
  return new THREE.Color().setRGB(c[0] / 255, c[1] / 255, c[2] / 255, THREE.SRGBColorSpace);
}

function material(color: RGB, part: JsonObject, vertexColors = false): THREE.MeshStandardMaterial {
  const reflectance = typeof part.reflectance === "number" ? Math.min(1, Math.max(0, part.reflectance)) : 0;
  const glow = typeof part.night_emission === "number" ? Math.min(1, Math.max(0, part.night_emission)) : 0;
  return new THREE.MeshStandardMaterial({
    color: vertexColors ? 0xffffff : srgb(color),
    roughness: 0.85 - reflectance * 0.6,
    metalness: reflectance * 0.5,
    emissive: glow > 0 ? srgb(color) : new THREE.Color(0),
    emissiveIntensity: glow * 0.6,
    vertexColors,
    flatShading: part.shape === "mesh" ? false : part.shape !== "sphere" && part.shape !== "ellipsoid",
  });
}

/** Geometry of a triangle list; vertices and triangles as in model and mesh documents. */
export function meshGeometry(vertices: unknown[], triangles: unknown[], uvs?: unknown, colors?: unknown): THREE.BufferGeometry | null {
  const n = vertices.length;
  const pos = new Float32Array(n * 3);
  for (let i = 0; i < n; i++) {
    const v = vertices[i];
    if (!Array.isArray(v)) return null;
    pos[i * 3] = +v[0] || 0;
    pos[i * 3 + 1] = +v[1] || 0;
    pos[i * 3 + 2] = +v[2] || 0;
  }
  const index: number[] = [];
  const isIndex = (i: unknown): i is number => typeof i === "number" && Number.isInteger(i) && i >= 0 && i < n;
  for (const t of triangles) {
    if (Array.isArray(t) && t.length === 3 && isIndex(t[0]) && isIndex(t[1]) && isIndex(t[2])) index.push(t[0], t[1], t[2]);
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute("position", new THREE.BufferAttribute(pos, 3));
  if (Array.isArray(uvs) && uvs.length === n) {
    const uv = new Float32Array(n * 2);
    uvs.forEach((u: unknown, i: number) => {
      uv[i * 2] = Array.isArray(u) ? +u[0] || 0 : 0;
      uv[i * 2 + 1] = Array.isArray(u) ? +u[1] || 0 : 0;
    });
    g.setAttribute("uv", new THREE.BufferAttribute(uv, 2));
  }
  if (Array.isArray(colors) && colors.length === n) {
    const scale = colors.some((c: unknown) => Array.isArray(c) && c.some((x: unknown) => typeof x === "number" && x > 1)) ? 1 / 255 : 1;
    const col = new Float32Array(n * 3);
    const tmp = new THREE.Color();
    colors.forEach((c: unknown, i: number) => {
      if (!Array.isArray(c)) return;
      tmp.setRGB((+c[0] || 0) * scale, (+c[1] || 0) * scale, (+c[2] || 0) * scale, THREE.SRGBColorSpace);
      col.set([tmp.r, tmp.g, tmp.b], i * 3);
    });
    g.setAttribute("color", new THREE.BufferAttribute(col, 3));
  }
  g.setIndex(index);
  g.computeVertexNormals();
  return g;
}

const hasVertexColors = (part: JsonObject) =>
  part.shape === "mesh" &&
  Array.isArray(part.vertex_colors) &&
  Array.isArray(part.vertices) &&
  part.vertex_colors.length === part.vertices.length;

/** The material `partObject` gives a part of this colour. */
export function partMaterial(part: JsonObject, color: RGB): THREE.MeshStandardMaterial {
  return material(color, part, hasVertexColors(part));
}

/** One part as a three.js mesh, placed by its position, size and rotation_deg. */
export function partObject(part: JsonObject, color: RGB): THREE.Mesh | null {
  let geometry: THREE.BufferGeometry | null;
  let owned = false;
  const vertexColors = hasVertexColors(part);
  if (part.shape === "mesh") {
    if (!Array.isArray(part.vertices) || !Array.isArray(part.triangles)) return null;
    geometry = meshGeometry(part.vertices, part.triangles, undefined, vertexColors ? part.vertex_colors : undefined);
    owned = true;
  } else {
    geometry = shared(String(part.shape));
  }
  if (!geometry) return null;
  const mesh = new THREE.Mesh(geometry, material(color, part, vertexColors));
  mesh.userData.ownsGeometry = owned;
  place(mesh, part);
  return mesh;
}

export function place(obj: THREE.Object3D, part: JsonObject): void {
  const [x, y, z] = vec3(part.position, [0, 0, 0]);
  const [sx, sy, sz] = vec3(part.size, [1, 1, 1]);
  const [rx, ry, rz] = vec3(part.rotation_deg, [0, 0, 0]);
  obj.position.set(x, y, z);
  obj.scale.set(sx || 1e-4, sy || 1e-4, sz || 1e-4);
  obj.rotation.set(THREE.MathUtils.degToRad(rx), THREE.MathUtils.degToRad(ry), THREE.MathUtils.degToRad(rz), "XYZ");
}

/** The whole model (or mesh) as one group; each part mesh carries its PartRef in userData.part. */
export function buildObject(input: unknown, opts: BuildOptions): THREE.Group {
  const doc = unwrapCopy(input);
  const group = new THREE.Group();
  const kind = docKind(doc);
  if (kind === "parts") {
    const { parts } = resolveParts(doc, opts.members, opts.palette);
    for (const rp of parts) {
      const obj = partObject(rp.part, rp.color);
      if (!obj) continue;
      const ref: PartRef = { member: rp.member, index: rp.index };
      obj.userData.part = ref;
      group.add(obj);
    }
  } else if (kind === "mesh" && isObject(doc) && Array.isArray(doc.vertices) && Array.isArray(doc.triangles)) {
    const g = meshGeometry(doc.vertices, doc.triangles, doc.uvs);
    if (g) {
      const mat = new THREE.MeshStandardMaterial({ color: 0xd8dce2, roughness: 0.8, side: THREE.DoubleSide });
      if (opts.texture && g.getAttribute("uv")) {
        mat.color.set(0xffffff);
        mat.map = new THREE.TextureLoader().load(opts.texture, () => opts.onTextureLoad?.());
        mat.map.colorSpace = THREE.SRGBColorSpace;
      }
      const mesh = new THREE.Mesh(g, mat);
      mesh.userData.ownsGeometry = true;
      mesh.userData.part = { member: null, index: -1 } as PartRef;
      group.add(mesh);
    }
  }
  return group;
}

// instanceof alone gives Mesh<any, any, any>; these keep three's default member types.
export const isMesh = (o: THREE.Object3D): o is THREE.Mesh => o instanceof THREE.Mesh;
const isDrawn = (o: THREE.Object3D): o is THREE.Mesh | THREE.LineSegments => o instanceof THREE.Mesh || o instanceof THREE.LineSegments;

/** Releases the object's geometry and materials; `keep` may hold on to a material instead. */
export function disposeObject(obj: THREE.Object3D, keep?: (m: THREE.Material) => boolean): void {
  obj.traverse((o: THREE.Object3D) => {
    if (isDrawn(o)) {
      if (o.userData.ownsGeometry || o instanceof THREE.LineSegments) o.geometry.dispose();
      const mats: THREE.Material[] = Array.isArray(o.material) ? o.material : [o.material];
      for (const m of mats) {
        if (keep?.(m)) continue;
        if (m instanceof THREE.MeshStandardMaterial) m.map?.dispose();
        m.dispose();
      }
    }
  });
}

function lights(scene: THREE.Scene) {
  scene.add(new THREE.HemisphereLight(0xffffff, 0x445566, 1.6));
  const key = new THREE.DirectionalLight(0xffffff, 1.8);
  key.position.set(3, 5, 4);
  scene.add(key);
  const rim = new THREE.DirectionalLight(0xaaccff, 0.6);
  rim.position.set(-4, 2, -3);
  scene.add(rim);
}

function frameCamera(camera: THREE.PerspectiveCamera, obj: THREE.Object3D, target?: THREE.Vector3): void {
  const box = new THREE.Box3().setFromObject(obj);
  if (box.isEmpty()) box.set(new THREE.Vector3(-1, -1, -1), new THREE.Vector3(1, 1, 1));
  const center = box.getCenter(new THREE.Vector3());
  const radius = Math.max(box.getSize(new THREE.Vector3()).length() / 2, 1e-3);
  const dist = (radius / Math.sin(THREE.MathUtils.degToRad(camera.fov / 2))) * 1.05;
  const dir = new THREE.Vector3(0.8, 0.55, 1).normalize();
  camera.position.copy(center).addScaledVector(dir, dist);
  camera.near = dist / 100;
  camera.far = dist * 100;
  camera.updateProjectionMatrix();
  camera.lookAt(center);
  target?.copy(center);
}

/** WebGL can be missing (no GPU, blocked): callers then show a text instead of a drawing. */
export function webglAvailable(): boolean {
  try {
    const c = document.createElement("canvas");
    return !!(c.getContext("webgl2") || c.getContext("webgl"));
  } catch {
    return false;
  }
}

/** An interactive view with orbit and zoom; part meshes can be picked with the mouse. */
export class Viewer {
  readonly renderer: THREE.WebGLRenderer;
  readonly scene = new THREE.Scene();
  readonly camera = new THREE.PerspectiveCamera(40, 1, 0.01, 1000);
  readonly controls: OrbitControls;
  object: THREE.Group | null = null;
  onPick: ((ref: PartRef | null, e: PointerEvent) => void) | null = null;
  private resize: ResizeObserver;
  private pending = false;
  private grid: THREE.GridHelper;

  constructor(readonly container: HTMLElement) {
    this.renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    this.renderer.outputColorSpace = THREE.SRGBColorSpace;
    this.renderer.setClearColor(0x1d2126);
    this.renderer.domElement.className = "viewer-canvas";
    container.appendChild(this.renderer.domElement);
    lights(this.scene);
    this.grid = new THREE.GridHelper(10, 20, 0x3c434c, 0x2b3138);
    this.scene.add(this.grid);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.enableDamping = false;
    this.controls.addEventListener("change", () => this.render());
    this.resize = new ResizeObserver(() => this.fit());
    this.resize.observe(container);
    let down: { x: number; y: number } | null = null;
    this.renderer.domElement.addEventListener("pointerdown", (e) => (down = { x: e.clientX, y: e.clientY }));
    this.renderer.domElement.addEventListener("pointerup", (e) => {
      if (down && Math.hypot(e.clientX - down.x, e.clientY - down.y) < 4) this.onPick?.(this.pick(e), e);
      down = null;
    });
    this.fit();
  }

  fit(): void {
    const w = Math.max(this.container.clientWidth, 1);
    const hgt = Math.max(this.container.clientHeight, 1);
    this.renderer.setSize(w, hgt, false);
    this.camera.aspect = w / hgt;
    this.camera.updateProjectionMatrix();
    this.render();
  }

  setObject(obj: THREE.Group | null, reframe = true): void {
    if (this.object) {
      this.scene.remove(this.object);
      disposeObject(this.object);
    }
    this.object = obj;
    if (obj) {
      this.scene.add(obj);
      if (reframe) this.frame();
    }
    this.render();
  }

  frame(): void {
    if (!this.object) return;
    frameCamera(this.camera, this.object, this.controls.target);
    const box = new THREE.Box3().setFromObject(this.object);
    if (!box.isEmpty()) this.grid.position.y = box.min.y;
    this.controls.update();
    this.render();
  }

  pick(e: PointerEvent): PartRef | null {
    if (!this.object) return null;
    const r = this.renderer.domElement.getBoundingClientRect();
    const p = new THREE.Vector2(((e.clientX - r.left) / r.width) * 2 - 1, -((e.clientY - r.top) / r.height) * 2 + 1);
    const ray = new THREE.Raycaster();
    ray.setFromCamera(p, this.camera);
    const hit = ray.intersectObject(this.object, true)[0];
    return (hit?.object.userData.part as PartRef) ?? null;
  }

  render(): void {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.renderer.render(this.scene, this.camera);
    });
  }

  renderNow(): void {
    this.renderer.render(this.scene, this.camera);
  }

  dispose(): void {
    this.resize.disconnect();
    this.setObject(null);
    this.controls.dispose();
    this.renderer.dispose();
    this.renderer.domElement.remove();
  }
}

/** Renders small still pictures of models with a single WebGL context for the whole page, or
 *  for a worker on its OffscreenCanvas. */
export class Thumbnailer {
  private static instance: Thumbnailer | null | undefined;
  private renderer: THREE.WebGLRenderer;
  private scene = new THREE.Scene();
  private camera = new THREE.PerspectiveCamera(35, 1, 0.01, 1000);
  // One material of each kind drawn, kept: the shader program compiled for it lives as long as
  // a material uses it, and compiling it again for every picture was most of a picture's time.
  private kept = new Map<string, THREE.Material>();

  static shared(): Thumbnailer | null {
    if (Thumbnailer.instance === undefined) {
      try {
        Thumbnailer.instance = webglAvailable() ? new Thumbnailer(document.createElement("canvas")) : null;
      } catch {
        Thumbnailer.instance = null;
      }
    }
    return Thumbnailer.instance;
  }

  constructor(readonly canvas: HTMLCanvasElement | OffscreenCanvas) {
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: true, preserveDrawingBuffer: true });
    this.renderer.outputColorSpace = THREE.SRGBColorSpace;
    this.renderer.setClearColor(0x000000, 0);
    lights(this.scene);
  }

  /** Draws the object seen from the front-right onto the canvas; false when there is nothing to
   *  draw. The object's materials and meshes are released: the picture is all that is kept. */
  draw(obj: THREE.Object3D, size: number): boolean {
    if (obj.children.length === 0) return false;
    this.renderer.setSize(size, size, false);
    this.scene.add(obj);
    frameCamera(this.camera, obj);
    this.renderer.render(this.scene, this.camera);
    this.scene.remove(obj);
    disposeObject(obj, (m) => this.keep(m));
    return true;
  }

  private keep(m: THREE.Material): boolean {
    const standard = m instanceof THREE.MeshStandardMaterial;
    const key = [m.type, standard && m.flatShading, m.vertexColors, m.side, m.transparent].join(" ");
    if (this.kept.has(key) || (standard && m.map)) return false;
    this.kept.set(key, m);
    return true;
  }

  /** A PNG data URL of the object, or null when nothing was drawn (page canvas only). */
  render(obj: THREE.Object3D, size: number): string | null {
    if (!this.draw(obj, size) || !("toDataURL" in this.canvas)) return null;
    return this.canvas.toDataURL("image/png");
  }
}

export function isMeshDoc(doc: unknown): boolean {
  return isObject(doc) && docKind(unwrapCopy(doc)) === "mesh";
}
