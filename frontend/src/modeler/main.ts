import "./style.css";
import * as THREE from "three";
import { TransformControls } from "three/examples/jsm/controls/TransformControls.js";
import { errorText } from "../shared/bridge";
import { append, base64FromBytes, base64FromText, clear, h, toast } from "../shared/dom";
import {
  aiPanel,
  History,
  Initial,
  installEditorKeys,
  installHasEdits,
  loadInitial,
  opened,
  openingFailed,
  Shortcut,
  showShortcuts,
  sketchPad,
  studio,
} from "../shared/editor";
import { colorButton } from "../shared/color";
import { L } from "../shared/i18n";
import { showModal } from "../shared/modal";
import { installOutsideChange } from "../shared/outside";
import { isColor, isObject, materialNames, Palette, parsePalette, partTriangles, resolveParts } from "../shared/model";
import { buildObject, meshGeometry, PartRef, Thumbnailer, Viewer, webglAvailable } from "../shared/render3d";
import { zip } from "../shared/zip";
import { textChangeList } from "../shared/proposal";
import { AssetKind, checkChange, constrain, Constrained, proposalVocabulary, textChanges } from "./rules";
import { PartsView } from "./scene";

let initial: Initial;
let palette: Palette;
let kind: AssetKind = "qmodel";
type Vec3 = [number, number, number];
/** A part as the editor handles it: the members it edits typed, everything else kept as read. */
interface EditPart {
  shape?: string;
  id?: string;
  position?: Vec3;
  size?: Vec3;
  rotation_deg?: Vec3;
  color?: unknown;
  material?: string;
  pattern?: string;
  reflectance?: number;
  night_emission?: number;
  vertices?: Vec3[];
  triangles?: number[][];
  vertex_colors?: number[][];
  [key: string]: unknown;
}
/** The edited document: a model with parts or an SDK mesh, checked against the asset's rules before it is used. */
interface EditDoc {
  name?: unknown;
  parts?: EditPart[];
  vertices?: Vec3[];
  triangles?: number[][];
  uvs?: number[][];
  [key: string]: unknown;
}

// Documents are never changed in place: an edit makes a new one that shares all it leaves as it
// was, so the history holds documents, not copies, and the view redraws only what differs.
let doc: EditDoc = {};
let loaded = false; // the initial document was read
let saved: EditDoc = {};
let history: History<EditDoc>;
let indent: number | null = null;
let trailingNewline = false;
let members: Record<string, string> = {};
let viewer: Viewer | null = null;
let gizmo: TransformControls | null = null;
let selectedPart = -1; // own part index
let selectedVertices = new Set<number>();
let proposal: Constrained | null = null;
let proposalViewer: Viewer | null = null;

const toolbar = h("header", { class: "toolbar" });
const sidebar = h("aside", { class: "outline", id: "outline" });
const viewport = h("div", { class: "viewer", id: "viewport" });
const proposalBox = h("section", { class: "proposal", id: "proposal", hidden: true });
const inspector = h("aside", { class: "inspector", id: "inspector" });
const statusLine = h("div", { class: "status", id: "status", role: "status" });
const outside = installOutsideChange({
  keep: () => L("expórtalos a otro archivo con «Exportar…».", "export them to another file with “Export…”."),
  hasEdits: () => hasEdits(),
  reloaded: (init) => {
    discardProposal();
    if (!readInitial(init)) return;
    selectedPart = -1;
    selectedVertices = new Set<number>();
    setStatus(L("Se volvió a cargar el archivo del disco.", "The file was loaded again from disk."));
    refresh(true);
  },
  changed: () => {
    // "Changes applied to the original" no longer holds once another program wrote it.
    if (outside.changedOnDisk()) setStatus("");
    renderToolbar();
  },
});

const round = (x: number, d = 4) => Math.round(x * 10 ** d) / 10 ** d;

function serialize(d: unknown): string {
  return indent === null ? JSON.stringify(d) : JSON.stringify(d, null, indent) + (trailingNewline ? "\n" : "");
}

export function hasEdits(): boolean {
  return loaded && !sameText(doc, saved);
}

/** Whether two documents serialize to the same text; what they share is not walked. */
function sameText(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameText(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a),
    kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  const x = a as Record<string, unknown>,
    y = b as Record<string, unknown>;
  return ka.every((k, i) => k === kb[i] && sameText(x[k], y[k]));
}

/** A document that replaces the whole one (typed JSON, a proposal), sharing what it leaves as it was. */
function adopt(next: EditDoc): EditDoc {
  // Built from entries, so that a member of any name stays a member.
  const keep = (now: Record<string, unknown>, was: Record<string, unknown>) =>
    Object.fromEntries(Object.entries(now).map(([k, v]) => [k, Object.hasOwn(was, k) && sameText(was[k], v) ? was[k] : v]));
  const out: EditDoc = keep(next, doc);
  const before = doc.parts;
  if (Array.isArray(out.parts) && out.parts !== before && Array.isArray(before)) {
    out.parts = out.parts.map((p: unknown, i): unknown => {
      const q: unknown = before[i];
      if (!isObject(p) || !isObject(q)) return p;
      return sameText(p, q) ? q : keep(p, q);
    }) as EditPart[];
  }
  return out;
}

function setStatus(text: string, error = false) {
  statusLine.className = "status" + (error ? " error-text" : "");
  statusLine.textContent = text;
  if (error) openingFailed(text);
}

// ---------- document changes ----------

function commit(next: EditDoc) {
  doc = next;
  history.push(doc);
  refresh();
}

function undo() {
  const s = history.undo();
  if (s !== null) {
    doc = s;
    refresh();
  }
}

function redo() {
  const s = history.redo();
  if (s !== null) {
    doc = s;
    refresh();
  }
}

function refresh(reframe = false) {
  drawModel(reframe);
  renderOutline();
  renderInspector();
  renderToolbar();
}

function ownParts(): EditPart[] {
  return Array.isArray(doc?.parts) ? doc.parts : [];
}

// ---------- 3D view ----------

let meshObject: THREE.Mesh | null = null;
let points: THREE.Points | null = null;
const pivot = new THREE.Object3D();
let partsView: PartsView | null = null;

function drawModel(reframe = false) {
  if (!viewer) return;
  if (kind === "sdk") {
    gizmo?.detach();
    if (moveVertices()) {
      drawnMesh = doc;
      if (reframe) viewer.frame();
      attachVertexGizmo();
      viewer.render();
      return;
    }
    const g = meshGeometry(doc.vertices ?? [], doc.triangles ?? [], doc.uvs);
    drawnMesh = g ? doc : null;
    const group = new THREE.Group();
    if (g) {
      const mat = new THREE.MeshStandardMaterial({ color: 0xd8dce2, roughness: 0.8, side: THREE.DoubleSide });
      const tex = initial.texture ?? (initial.png ? "data:image/png;base64," + initial.png : undefined);
      if (tex && g.getAttribute("uv")) {
        mat.color.set(0xffffff);
        mat.map = new THREE.TextureLoader().load(tex, () => viewer?.render());
        mat.map.colorSpace = THREE.SRGBColorSpace;
      }
      meshObject = new THREE.Mesh(g, mat);
      meshObject.userData.ownsGeometry = true;
      group.add(meshObject);
      const colors = new Float32Array(g.getAttribute("position").count * 3);
      const pg = new THREE.BufferGeometry();
      pg.setAttribute("position", g.getAttribute("position"));
      pg.setAttribute("color", new THREE.BufferAttribute(colors, 3));
      points = new THREE.Points(pg, new THREE.PointsMaterial({ size: 6, sizeAttenuation: false, vertexColors: true, depthTest: false }));
      points.renderOrder = 2;
      group.add(points);
      paintSelection();
    }
    group.add(pivot);
    viewer.setObject(group, reframe);
    attachVertexGizmo();
  } else {
    partsView ??= new PartsView();
    if (partsView.update(doc, members, palette)) {
      gizmo?.detach(); // from an object of the group that goes
      viewer.setObject(partsView.group, reframe);
    } else if (reframe) viewer.frame();
    // The picked part gets an outline, so its own colour stays as it is.
    const picked = partsView.pick(selectedPart);
    if (picked) gizmo?.attach(picked);
    else gizmo?.detach();
    viewport.dataset.outlined = picked ? "1" : "0";
    viewport.dataset.meshes = String(partsView.group?.children.length ?? 0);
  }
  viewer.render();
}

let drawnMesh: EditDoc | null = null; // the SDK mesh the view shows

/** Moves the drawn mesh's vertices that changed; false when it has to be built again. */
function moveVertices(): boolean {
  const before = drawnMesh;
  if (!meshObject || !points || !before || before.triangles !== doc.triangles || before.uvs !== doc.uvs) return false;
  const vs = doc.vertices ?? [],
    old = before.vertices ?? [];
  const pos = meshObject.geometry.getAttribute("position") as THREE.BufferAttribute;
  if (vs.length !== old.length || vs.length !== pos.count || !vs.every((v) => Array.isArray(v))) return false;
  let moved = false;
  for (let i = 0; i < vs.length; i++) {
    if (vs[i] === old[i]) continue;
    pos.setXYZ(i, +vs[i][0] || 0, +vs[i][1] || 0, +vs[i][2] || 0);
    moved = true;
  }
  if (!moved) return true;
  pos.needsUpdate = true;
  meshObject.geometry.computeVertexNormals();
  for (const g of [meshObject.geometry, points.geometry]) {
    g.boundingBox = null;
    g.boundingSphere = null;
  }
  return true;
}

function paintSelection() {
  if (!points) return;
  const c = points.geometry.getAttribute("color") as THREE.BufferAttribute;
  for (let i = 0; i < c.count; i++) {
    const on = selectedVertices.has(i);
    c.setXYZ(i, on ? 1 : 0.45, on ? 0.75 : 0.55, on ? 0.1 : 0.65);
  }
  c.needsUpdate = true;
}

function selectionCenter(): THREE.Vector3 {
  const c = new THREE.Vector3();
  const vs = doc.vertices ?? [];
  for (const i of selectedVertices) if (vs[i]) c.add(new THREE.Vector3(vs[i][0], vs[i][1], vs[i][2]));
  return selectedVertices.size ? c.divideScalar(selectedVertices.size) : c;
}

function attachVertexGizmo() {
  if (!gizmo) return;
  if (selectedVertices.size === 0) {
    gizmo.detach();
    return;
  }
  pivot.position.copy(selectionCenter());
  pivot.rotation.set(0, 0, 0);
  pivot.scale.set(1, 1, 1);
  pivot.updateMatrixWorld();
  gizmo.attach(pivot);
}

let dragStart: { matrix: THREE.Matrix4; vertices: Map<number, THREE.Vector3> } | null = null;

function setupGizmo() {
  if (!viewer) return;
  gizmo = new TransformControls(viewer.camera, viewer.renderer.domElement);
  viewer.scene.add(gizmo.getHelper());
  gizmo.addEventListener("change", () => viewer?.render());
  gizmo.addEventListener("dragging-changed", (e: { value: unknown }) => {
    viewer!.controls.enabled = !e.value;
    if (e.value) startDrag();
    else endDrag();
  });
  gizmo.addEventListener("objectChange", () => {
    if (kind === "sdk" && dragStart && meshObject) {
      pivot.updateMatrixWorld();
      const delta = pivot.matrixWorld.clone().multiply(dragStart.matrix.clone().invert());
      const pos = meshObject.geometry.getAttribute("position") as THREE.BufferAttribute;
      for (const [i, v] of dragStart.vertices) {
        const p = v.clone().applyMatrix4(delta);
        pos.setXYZ(i, p.x, p.y, p.z);
      }
      pos.needsUpdate = true;
      meshObject.geometry.computeVertexNormals();
    }
  });
}

function startDrag() {
  if (kind === "sdk") {
    pivot.updateMatrixWorld();
    const vertices = new Map<number, THREE.Vector3>();
    for (const i of selectedVertices) vertices.set(i, new THREE.Vector3(...(doc.vertices?.[i] ?? [0, 0, 0])));
    dragStart = { matrix: pivot.matrixWorld.clone(), vertices };
  }
}

function endDrag() {
  if (kind === "sdk") {
    if (!dragStart || !meshObject) return;
    const pos = meshObject.geometry.getAttribute("position");
    const next = withVertices();
    const vertices = next.vertices ?? [];
    for (const i of dragStart.vertices.keys()) vertices[i] = [round(pos.getX(i), 5), round(pos.getY(i), 5), round(pos.getZ(i), 5)];
    dragStart = null;
    commit(next);
    return;
  }
  const obj = gizmo?.object;
  if (!obj || selectedPart < 0) return;
  const next = withPart(selectedPart);
  const part = next?.parts?.[selectedPart];
  if (!next || !part) return;
  part.position = [round(obj.position.x), round(obj.position.y), round(obj.position.z)];
  const size = (s: number) => Math.max(1e-4, round(Math.abs(s)));
  part.size = [size(obj.scale.x), size(obj.scale.y), size(obj.scale.z)];
  const deg = (r: number) => round(THREE.MathUtils.radToDeg(r), 3);
  const rotation: Vec3 = [deg(obj.rotation.x), deg(obj.rotation.y), deg(obj.rotation.z)];
  if (part.rotation_deg !== undefined || rotation.some((d) => d !== 0)) part.rotation_deg = rotation;
  commit(next);
}

function onPick(ref: PartRef | null, e: PointerEvent) {
  if (gizmo?.axis) return;
  if (kind === "sdk") {
    const v = pickVertex(e);
    if (v === null) {
      if (!e.shiftKey) selectedVertices.clear();
    } else if (e.shiftKey) {
      if (selectedVertices.has(v)) selectedVertices.delete(v);
      else selectedVertices.add(v);
    } else selectedVertices = new Set([v]);
    paintSelection();
    attachVertexGizmo();
    renderInspector();
    viewer?.render();
    return;
  }
  selectPart(ref && ref.member === null ? ref.index : -1);
}

function pickVertex(e: PointerEvent): number | null {
  if (!viewer || !meshObject) return null;
  const r = viewer.renderer.domElement.getBoundingClientRect();
  const p = new THREE.Vector2(((e.clientX - r.left) / r.width) * 2 - 1, -((e.clientY - r.top) / r.height) * 2 + 1);
  const ray = new THREE.Raycaster();
  ray.setFromCamera(p, viewer.camera);
  const hit = ray.intersectObject(meshObject, false)[0];
  if (!hit || !hit.face) return null;
  const pos = meshObject.geometry.getAttribute("position");
  let best = -1,
    dist = Infinity;
  for (const i of [hit.face.a, hit.face.b, hit.face.c]) {
    const d = new THREE.Vector3(pos.getX(i), pos.getY(i), pos.getZ(i)).distanceTo(hit.point);
    if (d < dist) {
      dist = d;
      best = i;
    }
  }
  return best;
}

function selectPart(i: number) {
  selectedPart = i;
  drawModel();
  renderOutline();
  renderInspector();
}

// ---------- outline and inspector ----------

function renderOutline() {
  clear(sidebar);
  if (kind === "sdk") {
    const n = doc.vertices?.length ?? 0,
      t = doc.triangles?.length ?? 0;
    sidebar.append(
      h("h3", { text: L("Malla SDK", "SDK mesh") }),
      h("p", { class: "dim", text: L(`${n} vértices · ${t} triángulos`, `${n} vertices · ${t} triangles`) }),
    );
    return;
  }
  sidebar.append(h("h3", { text: L("Piezas", "Parts") }));
  const own = ownParts();
  own.forEach((p: EditPart, i: number) => {
    sidebar.append(
      h(
        "button",
        { class: "part" + (i === selectedPart ? " selected" : ""), dataset: { part: String(i) }, on: { click: () => selectPart(i) } },
        h("span", { class: "swatch", on: {} }),
        h("span", { class: "grow", text: `${i + 1}. ${typeof p.id === "string" ? p.id : (p.shape ?? "?")}` }),
        h("span", { class: "dim", text: String(p.shape ?? "") }),
      ),
    );
  });
  sidebar.querySelectorAll<HTMLElement>(".part .swatch").forEach((s, i) => {
    const { parts } = resolveParts({ parts: [own[i]] }, undefined, palette);
    const c = parts[0]?.color ?? [172, 179, 188];
    s.style.background = `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
  });
  if (own.length === 0)
    sidebar.append(h("p", { class: "dim", text: L("Este documento no tiene piezas propias.", "This document has no parts of its own.") }));
  const memberIds = Object.keys(members);
  if (memberIds.length) {
    sidebar.append(h("h3", { text: L("Modelos que usa (solo lectura)", "Models it uses (read-only)") }));
    for (const id of memberIds) sidebar.append(h("div", { class: "member dim", text: id }));
  }
  const tris = triangleCount();
  const over = tris > 6000;
  sidebar.append(
    h("p", {
      class: over ? "error-text small" : "dim small",
      id: "triangles",
      "data-over": String(over),
      text: over
        ? L(`${tris} triángulos en total: Teskar admite 6000`, `${tris} triangles in total: over the 6000 Teskar allows`)
        : L(`${tris} triángulos en total (Teskar admite 6000)`, `${tris} triangles in total (Teskar allows 6000)`),
    }),
  );
}

// The members' triangles, counted again only when the figure names other members.
let memberTriangles: { key: unknown[]; count: number } | null = null;

function triangleCount(): number {
  const key = [doc.kind, doc.base, doc.pieces, members];
  if (!memberTriangles || key.some((k, i) => k !== memberTriangles!.key[i])) {
    const { parts } = resolveParts({ ...doc, parts: [] }, members, palette);
    memberTriangles = { key, count: parts.reduce((n, rp) => n + partTriangles(rp.part), 0) };
  }
  return ownParts().reduce((n: number, p: unknown) => n + (isObject(p) ? partTriangles(p) : 0), memberTriangles.count);
}

function numberRow(label: string, values: number[], onChange: (v: number[]) => void, opts: { min?: number; step?: number } = {}) {
  const inputs = values.map((v, k) =>
    h("input", { type: "number", step: String(opts.step ?? 0.1), value: String(v), class: "num", dataset: { axis: "xyz"[k] } }),
  );
  for (const inp of inputs) {
    inp.addEventListener("change", () => {
      const vals = inputs.map((x) => Number(x.value));
      if (vals.some((x) => !Number.isFinite(x)) || (opts.min !== undefined && vals.some((x) => x <= opts.min!))) {
        setStatus(L("Revisa los valores.", "Check the values."), true);
        return;
      }
      onChange(vals);
    });
  }
  return h("label", { class: "field" }, h("span", { text: label }), h("div", { class: "row" }, ...inputs));
}

/** The document with a copy of part `i` to change; null when there is no such part. */
function withPart(i: number): EditDoc | null {
  const part: unknown = doc.parts?.[i];
  if (!Array.isArray(doc.parts) || !isObject(part)) return null;
  const parts = doc.parts.slice();
  parts[i] = { ...part };
  return { ...doc, parts };
}

/** The document with a copy of its vertex list to change. */
function withVertices(): EditDoc {
  return Array.isArray(doc.vertices) ? { ...doc, vertices: doc.vertices.slice() } : { ...doc };
}

function editPart(i: number, change: (p: EditPart) => void) {
  const next = withPart(i);
  const part = next?.parts?.[i];
  if (!next || !part) return;
  change(part);
  commit(next);
}

function hex(c: number[]) {
  return "#" + c.map((x) => x.toString(16).padStart(2, "0")).join("");
}

function renderInspector() {
  clear(inspector);
  if (!loaded) return;
  const tabs = h("div", { class: "tabs", role: "tablist" });
  const body = h("div", { class: "tab-body" });
  const tab = (id: string, text: string, draw: () => void) => {
    const b = h("button", {
      class: "tab",
      role: "tab",
      id: "tab-" + id,
      text,
      "aria-selected": String(currentTab === id),
      on: {
        click: () => {
          currentTab = id;
          renderInspector();
        },
      },
    });
    tabs.append(b);
    if (currentTab === id) draw();
  };
  tab("properties", L("Propiedades", "Properties"), () => body.append(kind === "sdk" ? vertexTools() : partProperties()));
  tab("json", "JSON", () => body.append(jsonEditor()));
  tab("ai", L("IA", "AI"), () => body.append(aiBox));
  inspector.append(tabs, body);
}
let currentTab = "properties";

function partProperties(): HTMLElement {
  const box = h("div", { class: "props" });
  if (typeof doc.name === "string" || kind !== "sdk") {
    const name = h("input", { id: "model-name", type: "text", value: typeof doc.name === "string" ? doc.name : "", spellcheck: false });
    name.addEventListener("change", () => commit({ ...doc, name: name.value }));
    box.append(h("label", { class: "field" }, h("span", { text: L("Nombre del modelo", "Model name") }), name));
  }
  const parts = ownParts();
  const i = selectedPart;
  if (parts.length === 0 && Object.keys(members).length) {
    box.append(
      h("p", {
        class: "dim",
        id: "figure-note",
        text: L(
          "Esta figura se arma con los modelos de la lista. Para cambiar sus piezas, ábrelas con «Abrir otro recurso…».",
          "This figure is assembled from the models in the list. To change its parts, open them with “Open another asset…”.",
        ),
      }),
    );
    return box;
  }
  if (i < 0 || i >= parts.length) {
    box.append(h("p", { class: "dim", text: L("Elige una pieza en la vista o en la lista.", "Pick a part in the view or in the list.") }));
    return box;
  }
  const p = parts[i];
  box.append(h("h3", { text: L(`Pieza ${i + 1} · ${p.shape ?? "?"}`, `Part ${i + 1} · ${p.shape ?? "?"}`) }));
  const { parts: resolved } = resolveParts({ parts: [p] }, undefined, palette);
  const shown = resolved[0]?.color ?? [172, 179, 188];
  const color = h("input", { type: "color", id: "part-color", value: hex(shown), "aria-label": L("Color de la pieza", "Part color") });
  // Some engines draw the colour input as an empty box: the chip shows the colour itself, and
  // it is what Tab reaches.
  const chip = colorButton(color, "part-color-chip", L("Color de la pieza", "Part color"));
  color.addEventListener("change", () => {
    const v = color.value;
    editPart(i, (q) => (q.color = [1, 3, 5].map((k) => parseInt(v.slice(k, k + 2), 16))));
  });
  const own = h("span", {
    class: "dim small",
    text: isColor(p.color) ? `RGB ${p.color.join(", ")}` : L("(del material)", "(from the material)"),
  });
  box.append(
    h(
      "label",
      { class: "field" },
      h("span", { text: L("Color", "Color") }),
      h(
        "div",
        { class: "row" },
        chip,
        color,
        own,
        isColor(p.color)
          ? h("button", {
              id: "part-color-clear",
              text: L("Usar el del material", "Use material color"),
              on: { click: () => editPart(i, (q) => delete q.color) },
            })
          : null,
      ),
    ),
  );
  const material = h("select", { id: "part-material" });
  material.append(h("option", { value: "", text: L("(ninguno)", "(none)") }));
  for (const m of materialNames(palette)) material.append(h("option", { value: m, text: m }));
  if (typeof p.material === "string" && !materialNames(palette).includes(p.material))
    material.append(h("option", { value: p.material, text: p.material }));
  material.value = typeof p.material === "string" ? p.material : "";
  material.addEventListener("change", () =>
    editPart(i, (q) => {
      if (material.value) q.material = material.value;
      else delete q.material;
    }),
  );
  box.append(h("label", { class: "field" }, h("span", { text: L("Material", "Material") }), material));
  const v3 = (v: unknown, d: Vec3): Vec3 => (Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === "number") ? (v as Vec3) : d);
  box.append(numberRow(L("Posición", "Position"), v3(p.position, [0, 0, 0]), (v) => editPart(i, (q) => (q.position = v as Vec3))));
  box.append(numberRow(L("Tamaño", "Size"), v3(p.size, [1, 1, 1]), (v) => editPart(i, (q) => (q.size = v as Vec3)), { min: 0 }));
  box.append(
    numberRow(
      L("Rotación (grados)", "Rotation (degrees)"),
      v3(p.rotation_deg, [0, 0, 0]),
      (v) => editPart(i, (q) => (q.rotation_deg = v as Vec3)),
      { step: 5 },
    ),
  );
  const scalar = (key: string, label: string) => {
    const inp = h("input", {
      type: "number",
      min: "0",
      step: "0.1",
      id: "part-" + key,
      value: typeof p[key] === "number" ? String(p[key]) : "",
    });
    inp.addEventListener("change", () => {
      const v = Number(inp.value);
      if (inp.value !== "" && !(Number.isFinite(v) && v >= 0)) return setStatus(L("Revisa los valores.", "Check the values."), true);
      editPart(i, (q) => {
        if (inp.value === "") delete q[key];
        else q[key] = v;
      });
    });
    box.append(h("label", { class: "field" }, h("span", { text: label }), inp));
  };
  scalar("reflectance", L("Reflejo", "Reflectance"));
  scalar("night_emission", L("Brillo nocturno", "Night glow"));
  const pattern = h("input", {
    type: "text",
    id: "part-pattern",
    value: typeof p.pattern === "string" ? p.pattern : "",
    spellcheck: false,
  });
  pattern.addEventListener("change", () =>
    editPart(i, (q) => {
      if (pattern.value) q.pattern = pattern.value;
      else delete q.pattern;
    }),
  );
  box.append(h("label", { class: "field" }, h("span", { text: L("Patrón", "Pattern") }), pattern));
  if (p.shape === "mesh") {
    const n = Array.isArray(p.vertices) ? p.vertices.length : 0;
    const has = Array.isArray(p.vertex_colors);
    box.append(
      h(
        "div",
        { class: "row wrap" },
        h("span", {
          class: "dim small",
          text: has ? L("Tiene colores por vértice.", "Has vertex colors.") : L("Sin colores por vértice.", "No vertex colors."),
        }),
        h("button", {
          id: "vc-fill",
          text: L("Pintar vértices con el color", "Paint vertices with the color"),
          on: { click: () => editPart(i, (q) => (q.vertex_colors = Array.from({ length: n }, () => [...shown]))) },
        }),
        has
          ? h("button", {
              id: "vc-clear",
              text: L("Quitar colores por vértice", "Remove vertex colors"),
              on: { click: () => editPart(i, (q) => delete q.vertex_colors) },
            })
          : null,
      ),
    );
  }
  box.append(
    h("p", { class: "dim small", text: L("W mover · E rotar · R escalar en la vista.", "W move · E rotate · R scale in the view.") }),
  );
  return box;
}

function transformSelection(m: THREE.Matrix4) {
  if (!selectedVertices.size) {
    setStatus(L("Elige vértices primero (clic, Mayús+clic o «Todos»).", "Select vertices first (click, Shift-click or “All”)."), true);
    return;
  }
  const c = selectionCenter();
  const full = new THREE.Matrix4()
    .makeTranslation(c.x, c.y, c.z)
    .multiply(m)
    .multiply(new THREE.Matrix4().makeTranslation(-c.x, -c.y, -c.z));
  const next = withVertices();
  const vertices = next.vertices ?? [];
  for (const i of selectedVertices) {
    const p = new THREE.Vector3(...vertices[i]).applyMatrix4(full);
    vertices[i] = [round(p.x, 5), round(p.y, 5), round(p.z, 5)];
  }
  commit(next);
}

function vertexTools(): HTMLElement {
  const n = doc.vertices?.length ?? 0;
  const box = h("div", { class: "props" });
  box.append(
    h("p", {
      id: "vertex-count",
      text: L(`${selectedVertices.size} de ${n} vértices elegidos`, `${selectedVertices.size} of ${n} vertices selected`),
    }),
    h(
      "div",
      { class: "row wrap" },
      h("button", {
        id: "select-all",
        text: L("Todos", "All"),
        on: {
          click: () => {
            selectedVertices = new Set(Array.from({ length: n }, (_, i) => i));
            afterSelect();
          },
        },
      }),
      h("button", {
        id: "select-none",
        text: L("Ninguno", "None"),
        on: {
          click: () => {
            selectedVertices.clear();
            afterSelect();
          },
        },
      }),
      h("button", {
        id: "select-grow",
        text: L("Ampliar", "Grow"),
        on: {
          click: () => {
            grow();
            afterSelect();
          },
        },
      }),
    ),
  );
  const move = [0, 0, 0];
  box.append(
    numberRow(L("Mover", "Move"), move, (v) => move.splice(0, 3, ...v)),
    h("button", {
      id: "apply-move",
      text: L("Mover selección", "Move selection"),
      on: { click: () => transformSelection(new THREE.Matrix4().makeTranslation(move[0], move[1], move[2])) },
    }),
  );
  const factor = h("input", { type: "number", id: "scale-factor", value: "1.1", step: "0.05" });
  box.append(
    h(
      "label",
      { class: "field" },
      h("span", { text: L("Escalar", "Scale") }),
      h(
        "div",
        { class: "row" },
        factor,
        h("button", {
          id: "apply-scale",
          text: L("Escalar selección", "Scale selection"),
          on: {
            click: () => {
              const f = Number(factor.value);
              if (!(f > 0) || !Number.isFinite(f)) return setStatus(L("Revisa los valores.", "Check the values."), true);
              transformSelection(new THREE.Matrix4().makeScale(f, f, f));
            },
          },
        }),
      ),
    ),
  );
  const axis = h(
    "select",
    { id: "rotate-axis" },
    h("option", { value: "x", text: "X" }),
    h("option", { value: "y", text: "Y" }),
    h("option", { value: "z", text: "Z" }),
  );
  axis.value = "y";
  const degrees = h("input", { type: "number", id: "rotate-degrees", value: "15", step: "5" });
  box.append(
    h(
      "label",
      { class: "field" },
      h("span", { text: L("Rotar (grados)", "Rotate (degrees)") }),
      h(
        "div",
        { class: "row" },
        axis,
        degrees,
        h("button", {
          id: "apply-rotate",
          text: L("Rotar selección", "Rotate selection"),
          on: {
            click: () => {
              const d = THREE.MathUtils.degToRad(Number(degrees.value) || 0);
              const m =
                axis.value === "x"
                  ? new THREE.Matrix4().makeRotationX(d)
                  : axis.value === "y"
                    ? new THREE.Matrix4().makeRotationY(d)
                    : new THREE.Matrix4().makeRotationZ(d);
              transformSelection(m);
            },
          },
        }),
      ),
    ),
  );
  box.append(
    h("p", {
      class: "dim small",
      text: L(
        "Clic elige un vértice, Mayús+clic añade. W/E/R: mover, rotar, escalar con el control de la vista.",
        "Click picks a vertex, Shift-click adds. W/E/R: move, rotate, scale with the handle in the view.",
      ),
    }),
  );
  return box;
}

function afterSelect() {
  paintSelection();
  attachVertexGizmo();
  renderInspector();
  viewer?.render();
}

function grow() {
  const add = new Set(selectedVertices);
  for (const t of doc.triangles ?? []) {
    if (Array.isArray(t) && t.some((i: number) => selectedVertices.has(i))) for (const i of t) add.add(i);
  }
  selectedVertices = add;
}

function jsonEditor(): HTMLElement {
  const area = h("textarea", { id: "json-text", spellcheck: false, rows: 24 });
  area.value = JSON.stringify(doc, null, 2);
  const msg = h("div", { class: "error-text", id: "json-error" });
  const use = h("button", {
    class: "primary",
    id: "json-use",
    text: L("Comprobar y usar", "Check and use"),
    on: {
      click: () => {
        let next: unknown;
        try {
          next = JSON.parse(area.value);
        } catch (e) {
          msg.textContent = L("JSON no válido: ", "Invalid JSON: ") + errorText(e);
          return;
        }
        const problem = checkChange(kind, saved, next, editVocabulary());
        if (problem) {
          msg.textContent = L(problem.es, problem.en);
          return;
        }
        msg.textContent = "";
        commit(adopt(next as EditDoc)); // checked just above
      },
    },
  });
  return h("div", { class: "json-box" }, area, h("div", { class: "row" }, use), msg);
}

// ---------- toolbar actions ----------

function renderToolbar() {
  clear(toolbar);
  const title = typeof doc?.name === "string" ? doc.name : (initial?.name ?? initial?.id ?? "");
  const mode = (m: "translate" | "rotate" | "scale", text: string, key: string) =>
    h("button", {
      class: "mode",
      id: "mode-" + m,
      "aria-pressed": String(gizmo?.mode === m),
      title: key,
      text,
      on: { click: () => setMode(m) },
    });
  append(
    toolbar,
    h(
      "div",
      { class: "title" },
      h("strong", { text: title }),
      h("span", {
        class: "dim",
        text: initial?.downloads ? L(" · Descargas", " · Downloads") : initial?.project ? " · " + initial.project : "",
      }),
    ),
    h("button", { id: "undo", text: L("Deshacer", "Undo"), title: "Ctrl+Z", disabled: !history?.canUndo(), on: { click: undo } }),
    h("button", { id: "redo", text: L("Rehacer", "Redo"), title: "Ctrl+Shift+Z", disabled: !history?.canRedo(), on: { click: redo } }),
    mode("translate", L("Mover", "Move"), "W"),
    mode("rotate", L("Rotar", "Rotate"), "E"),
    mode("scale", L("Escalar", "Scale"), "R"),
    h("button", { id: "frame", text: L("Encuadrar", "Frame"), title: "F", on: { click: () => viewer?.frame() } }),
    h("button", {
      id: "shortcuts-button",
      text: "?",
      title: L("Atajos de teclado", "Keyboard shortcuts"),
      on: { click: () => showShortcuts(shortcuts) },
    }),
    h("div", { class: "grow" }),
    h("button", { id: "browse", text: L("Abrir otro recurso…", "Open another asset…"), on: { click: () => void openChooser() } }),
    h("button", { id: "download", text: L("Exportar…", "Export…"), on: { click: () => void download(false) } }),
    canZip()
      ? h("button", {
          id: "download-zip",
          text: L("Exportar con sus piezas (zip)…", "Export with its parts (zip)…"),
          on: { click: () => void download(true) },
        })
      : null,
    h("button", {
      class: "primary",
      id: "apply",
      text: L("Aplicar al original", "Apply to original"),
      title: "Ctrl+S",
      // The original holds what another program wrote: applying would replace it unseen.
      disabled: !hasEdits() || outside.changedOnDisk(),
      on: { click: () => void apply() },
    }),
  );
}

function setMode(m: "translate" | "rotate" | "scale") {
  gizmo?.setMode(m);
  renderToolbar();
}

async function apply() {
  if (outside.changedOnDisk()) return;
  const problem = checkChange(kind, saved, doc, editVocabulary());
  if (problem) {
    setStatus(L(problem.es, problem.en), true);
    return;
  }
  // One confirmation at a time: a second apply waits for the first to be answered.
  if (applying) return;
  const text = serialize(doc);
  const snapshot = doc;
  applying = true;
  setStatus(L("Confirma en el diálogo para aplicar los cambios…", "Confirm in the dialog to apply the changes…"));
  try {
    const ok = await studio.send("apply", { model: text });
    if (ok === true) {
      saved = snapshot;
      history.markSaved();
      setStatus(L("Cambios aplicados al original.", "Changes applied to the original."));
      renderToolbar();
    } else setStatus("");
  } catch (e) {
    setStatus(errorText(e), true);
    toast(errorText(e), "error");
  } finally {
    applying = false;
  }
}
let applying = false;

function baseName(): string {
  const raw = (typeof doc?.name === "string" && doc.name.trim()) || initial.id || "modelo";
  return (
    raw
      .replace(/[^\p{L}\p{N}_-]+/gu, "-")
      .replace(/^-+|-+$/g, "")
      .slice(0, 60) || "modelo"
  );
}

function canZip(): boolean {
  return (kind !== "sdk" && Object.keys(members).length > 0) || (kind === "sdk" && !!initial?.texture);
}

async function download(asZip: boolean) {
  const base = baseName();
  const ext = kind === "sdk" ? ".json" : ".qmodel";
  const enc = new TextEncoder();
  let name = base + ext;
  let data: string;
  if (asZip) {
    const files = [{ name: base + ext, data: enc.encode(serialize(doc)) }];
    for (const [id, text] of Object.entries(members))
      files.push({ name: `parts/${id.replace(/[^\p{L}\p{N}_.-]+/gu, "-")}.qmodel`, data: enc.encode(text) });
    const tex = initial.texture;
    if (kind === "sdk" && typeof tex === "string" && tex.startsWith("data:image/png;base64,")) {
      files.push({ name: base + ".png", data: Uint8Array.from(atob(tex.slice(22)), (c) => c.charCodeAt(0)) });
    }
    name = base + ".zip";
    data = base64FromBytes(zip(files));
  } else data = base64FromText(serialize(doc));
  try {
    const saved = await studio.send<string | boolean>("download", { name, data });
    // The program answers with the name the file was saved under, or false when cancelled.
    if (typeof saved === "string" && saved) setStatus(L(`Exportado como ${saved}.`, `Exported as ${saved}.`));
    else if (saved === true) setStatus(L("Exportado.", "Exported."));
  } catch (e) {
    setStatus(errorText(e), true);
  }
}

// ---------- asset chooser ----------

interface ChooserItem {
  index: number;
  name: string;
  id: string;
  path: string;
  registered: boolean;
  project: string;
  downloads: boolean;
  current: boolean;
}

async function openChooser() {
  let items: ChooserItem[];
  try {
    items = await studio.send<ChooserItem[]>("browse");
    if (!Array.isArray(items)) throw new Error(L("Respuesta inválida.", "Invalid response."));
  } catch (e) {
    setStatus(errorText(e), true);
    return;
  }
  const filter = h("input", { type: "search", id: "chooser-filter", placeholder: L("Buscar", "Search") });
  const listBox = h("div", { class: "chooser-list", id: "chooser-list" });
  const error = h("div", { class: "error-text", id: "chooser-error" });
  const close = async () => {
    dismiss();
    try {
      await studio.send("dismiss");
    } catch {
      // The chooser is gone either way.
    }
  };
  const overlay = h(
    "div",
    { class: "overlay", id: "chooser" },
    h(
      "div",
      { class: "sheet" },
      h(
        "div",
        { class: "sheet-head" },
        h("h2", { text: L("Abrir otro recurso", "Open another asset") }),
        filter,
        h("button", { id: "chooser-close", text: L("Cerrar", "Close"), on: { click: () => void close() } }),
      ),
      h("div", { class: "sheet-body" }, listBox, error),
    ),
  );
  const thumbs = new Map<number, string | null>();
  const draw = () => {
    clear(listBox);
    const q = filter.value.toLowerCase();
    const shown = items.filter((it) => `${it.name} ${it.id} ${it.path} ${it.project}`.toLowerCase().includes(q)).slice(0, 300);
    for (const it of shown) {
      const pic = h("span", { class: "chooser-thumb" });
      const row = h(
        "div",
        { class: "chooser-item" + (it.current ? " current" : ""), dataset: { index: String(it.index) } },
        pic,
        h(
          "div",
          { class: "grow" },
          h("div", { class: "name", text: it.name }),
          h("div", { class: "dim small", text: `${it.downloads ? L("Descargas", "Downloads") : it.project} · ${it.path}` }),
        ),
        it.current ? h("span", { class: "badge", text: L("ya abierto", "already open") }) : null,
        h("button", { class: "chooser-open", text: L("Abrir", "Open"), on: { click: () => void choose(it) } }),
      );
      listBox.append(row);
      const t = thumbs.get(it.index);
      if (t) pic.append(h("img", { src: t, alt: "" }));
    }
    void loadThumbs(shown.slice(0, 24));
  };
  async function loadThumbs(list: ChooserItem[]) {
    const t = Thumbnailer.shared();
    if (!t) return;
    for (const it of list) {
      if (thumbs.has(it.index) || !overlay.isConnected) continue;
      thumbs.set(it.index, null);
      try {
        const reply = await studio.send<unknown>("thumbnail", { index: it.index });
        if (!isObject(reply) || typeof reply.model !== "string") continue;
        const memberTexts = isObject(reply.members) ? (reply.members as Record<string, string>) : undefined;
        const src = t.render(buildObject(JSON.parse(reply.model), { members: memberTexts, palette }), 48);
        thumbs.set(it.index, src);
        const cell = listBox.querySelector(`.chooser-item[data-index="${it.index}"] .chooser-thumb`);
        if (cell && src && !cell.firstChild) cell.append(h("img", { src, alt: "" }));
      } catch {
        // No picture for this one.
      }
    }
  }
  async function choose(it: ChooserItem) {
    error.textContent = "";
    try {
      await studio.send("choose", { index: it.index });
      await close();
    } catch (e) {
      error.textContent = errorText(e);
    }
  }
  filter.addEventListener("input", draw);
  const dismiss = showModal(overlay, () => void close(), filter);
  draw();
}

// ---------- AI proposals ----------

let aiBox: HTMLElement;
let sketch: ReturnType<typeof sketchPad>;

function composePrompt(prompt: string): string {
  const rules =
    kind === "sdk"
      ? L(
          "Solo pueden cambiar las posiciones de los vértices; conserva su número y todo lo demás.",
          "Only vertex positions may change; keep their number and everything else.",
        )
      : kind === "qmodel"
        ? L(
            'Solo pueden cambiar "name" y, en cada pieza, color, rotation_deg, position, size, pattern, material, reflectance, night_emission y vertex_colors; conserva las piezas y su orden.',
            'Only "name" and, in each part, color, rotation_deg, position, size, pattern, material, reflectance, night_emission and vertex_colors may change; keep the parts and their order.',
          )
        : "";
  const mats = materialNames(palette);
  const pats = [...(proposalVocabulary(doc, mats, palette.patterns).patterns ?? [])].sort();
  return [
    prompt,
    "",
    L(
      "Devuelve el documento completo modificado como un único objeto JSON.",
      "Return the whole modified document as a single JSON object.",
    ),
    rules,
    mats.length ? L(`Materiales disponibles: ${mats.join(", ")}.`, `Available materials: ${mats.join(", ")}.`) : "",
    pats.length ? L(`Patrones disponibles: ${pats.join(", ")}.`, `Available patterns: ${pats.join(", ")}.`) : "",
    L("Documento actual:", "Current document:"),
    JSON.stringify(doc),
  ]
    .filter((x) => x !== "")
    .join("\n");
}

function showProposal(text: string) {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    setStatus(L("La propuesta no es un JSON válido.", "The proposal is not valid JSON."), true);
    return;
  }
  proposal = constrain(kind, doc, parsed, proposalVocabulary(doc, materialNames(palette), palette.patterns));
  const changes = textChanges(doc, proposal.doc);
  setStatus(""); // what was said about an earlier proposal no longer holds
  proposalBox.hidden = false;
  clear(proposalBox);
  const view = h("div", { class: "viewer", id: "proposal-view" });
  append(
    proposalBox,
    h(
      "div",
      { class: "row" },
      h("strong", { class: "grow", text: L("Propuesta", "Proposal") }),
      h("button", { class: "primary", id: "proposal-accept", text: L("Aceptar", "Accept"), on: { click: acceptProposal } }),
      h("button", { id: "proposal-discard", text: L("Descartar", "Discard"), on: { click: discardProposal } }),
    ),
    textChangeList(changes),
    proposal.left.length
      ? h(
          "div",
          { class: "warn small", id: "proposal-ignored" },
          h("p", { text: L("Se dejan fuera los cambios que este recurso no admite:", "Changes this asset does not allow are left out:") }),
          h("ul", {}, ...proposal.left.map((t) => h("li", { text: L(t.es, t.en) }))),
        )
      : null,
    view,
  );
  document.body.classList.add("with-proposal");
  viewer?.fit();
  if (webglAvailable()) {
    proposalViewer?.dispose();
    proposalViewer = new Viewer(view);
    proposalViewer.setObject(kind === "sdk" ? sdkPreview(proposal.doc) : buildObject(proposal.doc, { members, palette }));
  }
}

/** Materials a change may set: the palette's (the program checks them again); patterns stay free text. */
function editVocabulary() {
  return { materials: new Set(materialNames(palette)), patterns: null };
}

function sdkPreview(d: EditDoc): THREE.Group {
  return buildObject({ vertices: d.vertices, triangles: d.triangles, uvs: d.uvs }, { palette });
}

function acceptProposal() {
  if (!proposal) return;
  const next = adopt(proposal.doc);
  discardProposal();
  commit(next);
  setStatus(L("Propuesta aceptada. Revisa y aplica al original.", "Proposal accepted. Review it and apply it to the original."));
}

function discardProposal() {
  proposal = null;
  proposalViewer?.dispose();
  proposalViewer = null;
  clear(proposalBox);
  proposalBox.hidden = true;
  document.body.classList.remove("with-proposal");
  viewer?.fit();
}

// ---------- start ----------

// The close prompt's save: Apply, or Export once another program changed the original.
function installSaveBeforeClose() {
  window.saveBeforeClose = (how: string) => {
    if (!loaded) return false;
    if (how === "export") {
      void download(false);
      return true;
    }
    if (how !== "apply" || applying || outside.changedOnDisk() || checkChange(kind, saved, doc)) return false;
    void apply();
    return true;
  };
}

const shortcuts: Shortcut[] = [
  ["W / E / R", "Mover, rotar o escalar con el control de la vista", "Move, rotate or scale with the handle in the view"],
  ["F", "Encuadrar el modelo", "Frame the model"],
  ["Esc", "Quitar la selección", "Clear the selection"],
  ["Ctrl+Z", "Deshacer", "Undo"],
  [["Ctrl+Mayús+Z / Ctrl+Y", "Ctrl+Shift+Z / Ctrl+Y"], "Rehacer", "Redo"],
  ["Ctrl+S", "Aplicar al original", "Apply to original"],
  [["Mayús+clic", "Shift+click"], "Añadir vértices a la selección (mallas SDK)", "Add vertices to the selection (SDK meshes)"],
  ["?", "Esta lista", "This list"],
];

function plainKey(e: KeyboardEvent) {
  const k = e.key.toLowerCase();
  if (k === "w") setMode("translate");
  else if (k === "e") setMode("rotate");
  else if (k === "r") setMode("scale");
  else if (k === "f") viewer?.frame();
  else if (k === "escape") {
    if (kind === "sdk") {
      selectedVertices.clear();
      afterSelect();
    } else selectPart(-1);
  }
}

/** Takes the program's document (the initial one, or the file again after a reload). */
function readInitial(init: Initial): boolean {
  if (typeof init.model !== "string") return false;
  initial = init;
  palette = parsePalette(init.palette);
  members = isObject(init.members) ? init.members : {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(init.model);
  } catch {
    setStatus(L("El documento no es un JSON válido.", "The document is not valid JSON."), true);
    return false;
  }
  if (!isObject(parsed)) {
    setStatus(L("El documento no es un objeto JSON.", "The document is not a JSON object."), true);
    return false;
  }
  // The program's document: its members are read defensively where they are used.
  doc = parsed;
  const m = init.model.match(/^\{\s*\n([ \t]+)/);
  indent = m ? (m[1].includes("\t") ? 1 : m[1].length) : null;
  trailingNewline = init.model.endsWith("\n");
  // Every model the catalog lists is a ".qmodel" file, and the program accepts only name and part
  // look changes for those, whatever the document holds; only SDK meshes follow other rules.
  kind = init.sdk === true ? "sdk" : "qmodel";
  saved = doc;
  loaded = true;
  history = new History(doc);
  return true;
}

async function start() {
  document.title = "Morvo Modeler";
  installHasEdits(hasEdits);
  document.body.append(
    toolbar,
    h("div", { class: "workspace" }, sidebar, h("div", { class: "views" }, viewport, proposalBox), inspector),
    statusLine,
  );
  toolbar.after(outside.banner);
  installSaveBeforeClose();
  let init: Initial | null;
  try {
    init = await loadInitial();
  } catch (e) {
    setStatus(errorText(e), true);
    return;
  }
  if (!init || typeof init.model !== "string") {
    setStatus(
      L(
        "Este editor ya cargó su documento. Ciérralo y vuelve a abrir el modelo desde el catálogo.",
        "This editor already loaded its document. Close it and open the model again from the catalog.",
      ),
      true,
    );
    return;
  }
  if (!readInitial(init)) return;
  sketch = sketchPad();
  aiBox = h(
    "div",
    {},
    aiPanel({
      initial: init,
      compose: composePrompt,
      image: () => sketch.dataUrl(),
      onProposal: (text) => showProposal(text),
    }),
    sketch.element,
  );
  if (webglAvailable()) {
    viewer = new Viewer(viewport);
    viewer.onPick = onPick;
    setupGizmo();
  } else {
    viewport.append(
      h("div", { class: "note", text: L("La vista 3D no está disponible en este equipo.", "3D view is not available on this computer.") }),
    );
  }
  installEditorKeys({ shortcuts, undo, redo, save: () => void apply(), plain: plainKey });
  refresh(true);
  opened();
}

// A failure past the document's reading still replaces the opening state with its reason.
start().catch((e: unknown) => setStatus(errorText(e), true));
