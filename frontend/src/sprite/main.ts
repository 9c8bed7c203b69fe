import "./style.css";
import { errorText } from "../shared/bridge";
import { append, clear, h, toast } from "../shared/dom";
import {
  aiPanel,
  Initial,
  installEditorKeys,
  installHasEdits,
  loadInitial,
  opened,
  openingFailed,
  Shortcut,
  showShortcuts,
  studio,
} from "../shared/editor";
import { colorButton } from "../shared/color";
import { L } from "../shared/i18n";
import { isObject } from "../shared/model";
import { textChangeList } from "../shared/proposal";
import { textChanges } from "../modeler/rules";
import { installOutsideChange } from "../shared/outside";
import { mergeProposal, SpriteDoc } from "./rules";

type Tool = "pencil" | "eraser" | "fill" | "picker";
type Op = { type: "pixels"; frame: number; before: ImageData; after: ImageData } | { type: "doc"; before: SpriteDoc; after: SpriteDoc };

interface Clip {
  label: string;
  frames: number[];
  fps: number;
}

let initial: Initial;
let spriteLoaded = false; // the sheet and its document were read
let sdoc: SpriteDoc = {};
let fw = 1,
  fh = 1,
  cols = 1,
  rows = 1;
const sheet = document.createElement("canvas");
const sctx = sheet.getContext("2d", { willReadFrequently: true })!;
let current = 0;
let tool: Tool = "pencil";
let color = "#000000";
let zoom = 12;
let grid = true;
const ops: Op[] = [];
let applied = 0;
// The step each frame (and the document) showed when last written; a frame absent here was
// written as loaded. A sequence writes only some frames, so each one is tracked on its own.
const savedFrames = new Map<number, Op>();
let savedDoc: Op | null = null;
let clips: Clip[] = [];
let clipIndex = 0;
let playing = true;
let recent: string[] = [];

const toolbar = h("header", { class: "toolbar" });
const framesBox = h("aside", { class: "frames", id: "frames" });
const editor = h("canvas", { class: "pixel-editor", id: "pixel-editor" });
const ectx = editor.getContext("2d")!;
const stage = h("div", { class: "stage" }, editor);
const side = h("aside", { class: "inspector", id: "side" });
const statusLine = h("div", { class: "status", id: "status", role: "status" });
const player = h("canvas", { class: "player", id: "player" });
const pctx = player.getContext("2d")!;
const proposalBox = h("div", { class: "proposal-box", id: "proposal", hidden: true });
// The 2D editor never writes its sprite: after an outside change its copies still save.
const outside = installOutsideChange({
  keep: () => L("guarda una copia en Descargas para conservarlos.", "save a copy to Downloads to keep them."),
  hasEdits: () => hasEdits(),
  reloaded: (init) => void reloadSprite(init),
  changed: () => undefined,
});

/** The last step applied to each frame and to the document among the first `upTo` steps. */
function lastSteps(upTo: number): { frames: Map<number, Op>; doc: Op | null } {
  const frames = new Map<number, Op>();
  let doc: Op | null = null;
  for (let i = 0; i < upTo; i++) {
    const op = ops[i];
    if (op.type === "pixels") frames.set(op.frame, op);
    else doc = op;
  }
  return { frames, doc };
}

export function hasEdits(): boolean {
  const now = lastSteps(applied);
  if (now.doc !== savedDoc) return true;
  for (const [f, op] of now.frames) if (savedFrames.get(f) !== op) return true;
  for (const [f, op] of savedFrames) if (now.frames.get(f) !== op) return true;
  return false;
}

/** Records what a save at step `at` wrote: the listed frames, or everything when `frames` is null. */
function markSaved(at: number, frames: number[] | null) {
  const then = lastSteps(at);
  if (!frames) {
    savedFrames.clear();
    for (const [f, op] of then.frames) savedFrames.set(f, op);
    savedDoc = then.doc;
    return;
  }
  for (const f of frames) {
    const op = then.frames.get(f);
    if (op) savedFrames.set(f, op);
    else savedFrames.delete(f);
  }
}

function setStatus(text: string, error = false) {
  statusLine.className = "status" + (error ? " error-text" : "");
  statusLine.textContent = text;
  if (error) openingFailed(text);
}

const defaultSwatches = [
  "#000000",
  "#ffffff",
  "#7f7f7f",
  "#c3c3c3",
  "#880015",
  "#ed1c24",
  "#ff7f27",
  "#fff200",
  "#22b14c",
  "#00a2e8",
  "#3f48cc",
  "#a349a4",
  "#b97a57",
  "#ffaec9",
  "#b5e61d",
  "#99d9ea",
];

// ---------- frames ----------

function frameRect(i: number): [number, number] {
  return [(i % cols) * fw, Math.floor(i / cols) * fh];
}

function frameData(i: number): ImageData {
  const [x, y] = frameRect(i);
  return sctx.getImageData(x, y, fw, fh);
}

function putFrame(i: number, data: ImageData) {
  const [x, y] = frameRect(i);
  sctx.putImageData(data, x, y);
}

function frameCount() {
  return cols * rows;
}

export function frameDataUrl(i: number): string {
  const c = document.createElement("canvas");
  c.width = fw;
  c.height = fh;
  c.getContext("2d")!.putImageData(frameData(i), 0, 0);
  return c.toDataURL("image/png");
}

// Thumbnails are drawn when they scroll into view: big sheets hold thousands of frames.
const thumbObserver = new IntersectionObserver((entries) => {
  for (const e of entries) {
    if (!e.isIntersecting) continue;
    const c = e.target as HTMLCanvasElement;
    thumbObserver.unobserve(c);
    c.getContext("2d")!.putImageData(frameData(Number(c.dataset.frame)), 0, 0);
  }
});
const listedFrames = 4096;

function renderFrames() {
  clear(framesBox);
  framesBox.append(h("h3", { text: L(`Fotogramas (${frameCount()})`, `Frames (${frameCount()})`) }));
  const grid = h("div", { class: "frame-grid" });
  for (let i = 0; i < Math.min(frameCount(), listedFrames); i++) {
    const c = h("canvas", { width: fw, height: fh, class: "frame-thumb", dataset: { frame: String(i) } });
    thumbObserver.observe(c);
    grid.append(
      h(
        "button",
        {
          class: "frame" + (i === current ? " selected" : ""),
          dataset: { frame: String(i) },
          title: String(i),
          on: { click: () => selectFrame(i) },
        },
        c,
        h("span", { class: "small dim", text: String(i) }),
      ),
    );
  }
  framesBox.append(grid);
  if (frameCount() > listedFrames)
    framesBox.append(
      h("p", {
        class: "dim small",
        text: L("Usa las flechas para llegar a los demás fotogramas.", "Use the arrow keys to reach the other frames."),
      }),
    );
}

function refreshThumb(i: number) {
  const c = framesBox.querySelector<HTMLCanvasElement>(`.frame[data-frame="${i}"] canvas`);
  c?.getContext("2d")!.putImageData(frameData(i), 0, 0);
}

function selectFrame(i: number) {
  current = Math.max(0, Math.min(frameCount() - 1, i));
  framesBox
    .querySelectorAll(".frame")
    .forEach((el) => el.classList.toggle("selected", (el as HTMLElement).dataset.frame === String(current)));
  drawEditor();
  renderToolbar();
}

// ---------- pixel editor ----------

function drawEditor() {
  editor.width = fw * zoom;
  editor.height = fh * zoom;
  ectx.imageSmoothingEnabled = false;
  // Checkerboard shows transparency.
  const cell = Math.max(zoom, 4);
  for (let y = 0; y < editor.height; y += cell)
    for (let x = 0; x < editor.width; x += cell) {
      ectx.fillStyle = ((x + y) / cell) % 2 ? "#3a3f47" : "#2c3036";
      ectx.fillRect(x, y, cell, cell);
    }
  const [sx, sy] = frameRect(current);
  ectx.drawImage(sheet, sx, sy, fw, fh, 0, 0, fw * zoom, fh * zoom);
  if (grid && zoom >= 4) {
    ectx.strokeStyle = "rgba(255,255,255,0.12)";
    ectx.lineWidth = 1;
    ectx.beginPath();
    for (let x = 0; x <= fw; x++) {
      ectx.moveTo(x * zoom + 0.5, 0);
      ectx.lineTo(x * zoom + 0.5, fh * zoom);
    }
    for (let y = 0; y <= fh; y++) {
      ectx.moveTo(0, y * zoom + 0.5);
      ectx.lineTo(fw * zoom, y * zoom + 0.5);
    }
    ectx.stroke();
  }
}

function rgba(hex: string): [number, number, number, number] {
  return [parseInt(hex.slice(1, 3), 16), parseInt(hex.slice(3, 5), 16), parseInt(hex.slice(5, 7), 16), 255];
}

function hexOf(d: Uint8ClampedArray, o: number) {
  return "#" + [d[o], d[o + 1], d[o + 2]].map((x) => x.toString(16).padStart(2, "0")).join("");
}

let stroke: { before: ImageData; data: ImageData; last: [number, number] | null } | null = null;

function pixelAt(e: PointerEvent): [number, number] {
  const r = editor.getBoundingClientRect();
  return [Math.floor(((e.clientX - r.left) / r.width) * fw), Math.floor(((e.clientY - r.top) / r.height) * fh)];
}

function plot(data: ImageData, x: number, y: number) {
  if (x < 0 || y < 0 || x >= fw || y >= fh) return;
  const o = (y * fw + x) * 4;
  const c = tool === "eraser" ? [0, 0, 0, 0] : rgba(color);
  data.data.set(c, o);
}

function line(data: ImageData, a: [number, number], b: [number, number]) {
  let [x0, y0] = a;
  const [x1, y1] = b;
  const dx = Math.abs(x1 - x0),
    dy = -Math.abs(y1 - y0),
    sx = x0 < x1 ? 1 : -1,
    sy = y0 < y1 ? 1 : -1;
  let err = dx + dy;
  for (;;) {
    plot(data, x0, y0);
    if (x0 === x1 && y0 === y1) break;
    const e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

export function floodFill(data: ImageData, x: number, y: number, c: number[]) {
  const w = data.width,
    hgt = data.height,
    d = data.data;
  const o0 = (y * w + x) * 4;
  const target = [d[o0], d[o0 + 1], d[o0 + 2], d[o0 + 3]];
  if (target.every((v, k) => v === c[k])) return;
  const stack = [[x, y]];
  const match = (o: number) => d[o] === target[0] && d[o + 1] === target[1] && d[o + 2] === target[2] && d[o + 3] === target[3];
  while (stack.length) {
    const [px, py] = stack.pop()!;
    if (px < 0 || py < 0 || px >= w || py >= hgt) continue;
    const o = (py * w + px) * 4;
    if (!match(o)) continue;
    d.set(c, o);
    stack.push([px + 1, py], [px - 1, py], [px, py + 1], [px, py - 1]);
  }
}

function pointerDown(e: PointerEvent) {
  const [x, y] = pixelAt(e);
  if (x < 0 || y < 0 || x >= fw || y >= fh) return;
  const data = frameData(current);
  if (tool === "picker") {
    const o = (y * fw + x) * 4;
    if (data.data[o + 3] > 0) setColor(hexOf(data.data, o));
    return;
  }
  const before = frameData(current);
  if (tool === "fill") {
    floodFill(data, x, y, rgba(color));
    record({ type: "pixels", frame: current, before, after: data });
    return;
  }
  editor.setPointerCapture(e.pointerId);
  stroke = { before, data, last: [x, y] };
  plot(data, x, y);
  putFrame(current, data);
  drawEditor();
}

function pointerMove(e: PointerEvent) {
  if (!stroke) return;
  const p = pixelAt(e);
  line(stroke.data, stroke.last!, p);
  stroke.last = p;
  putFrame(current, stroke.data);
  drawEditor();
}

function pointerUp() {
  if (!stroke) return;
  const s = stroke;
  stroke = null;
  record({ type: "pixels", frame: current, before: s.before, after: s.data });
}

function same(a: ImageData, b: ImageData) {
  const x = a.data,
    y = b.data;
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

function record(op: Op) {
  if (op.type === "pixels" && same(op.before, op.after)) return;
  ops.splice(applied);
  ops.push(op);
  applied = ops.length;
  if (op.type === "pixels" && tool !== "eraser") remember(color);
  redoOp(op);
}

function redoOp(op: Op) {
  if (op.type === "pixels") {
    putFrame(op.frame, op.after);
    refreshThumb(op.frame);
  } else sdoc = op.after;
  afterChange(op);
}

function undoOp(op: Op) {
  if (op.type === "pixels") {
    putFrame(op.frame, op.before);
    refreshThumb(op.frame);
  } else sdoc = op.before;
  afterChange(op);
}

function afterChange(op: Op) {
  if (op.type === "doc") {
    clips = readClips(sdoc);
    renderSide();
  }
  drawEditor();
  renderToolbar();
}

function undo() {
  if (applied > 0) undoOp(ops[--applied]);
}

function redo() {
  if (applied < ops.length) redoOp(ops[applied++]);
}

function setColor(c: string) {
  color = c;
  renderToolbar();
}

// A colour used is kept once, after the others: swatches never move under the cursor.
function remember(c: string) {
  if (defaultSwatches.includes(c) || recent.includes(c)) return;
  recent = [...recent, c].slice(-8);
}

// ---------- animations ----------

function readClips(d: SpriteDoc): Clip[] {
  const out: Clip[] = [];
  const add = (label: string, v: unknown) => {
    const frames: unknown[] | null = Array.isArray(v) ? v : isObject(v) && Array.isArray(v.frames) ? v.frames : null;
    if (!frames) return;
    const ok = frames.filter((f): f is number => Number.isInteger(f) && (f as number) >= 0);
    if (!ok.length) return;
    const fps = isObject(v) && typeof v.fps === "number" && v.fps > 0 ? Math.min(60, v.fps) : 8;
    out.push({ label, frames: ok, fps });
  };
  if (isObject(d?.views)) {
    for (const [view, clipsOfView] of Object.entries(d.views)) {
      if (isObject(clipsOfView)) for (const [name, v] of Object.entries(clipsOfView)) add(`${view} · ${name}`, v);
    }
  }
  if (isObject(d?.clips)) for (const [name, v] of Object.entries(d.clips)) add(name, v);
  else if (Array.isArray(d?.clips))
    d.clips.forEach((v: unknown, i: number) => add(isObject(v) && typeof v.name === "string" ? v.name : String(i + 1), v));
  return out;
}

let playStart = performance.now();
function tick(now: number) {
  const clip = clips[clipIndex];
  player.width = fw;
  player.height = fh;
  pctx.clearRect(0, 0, fw, fh);
  if (clip) {
    const step = playing ? Math.floor(((now - playStart) / 1000) * clip.fps) % clip.frames.length : 0;
    const f = clip.frames[step];
    if (f < frameCount()) {
      const [x, y] = frameRect(f);
      pctx.drawImage(sheet, x, y, fw, fh, 0, 0, fw, fh);
    }
  } else {
    const [x, y] = frameRect(current);
    pctx.drawImage(sheet, x, y, fw, fh, 0, 0, fw, fh);
  }
  requestAnimationFrame(tick);
}

// ---------- side panel ----------

let sideTab = "animation";

function renderSide() {
  clear(side);
  const tabs = h("div", { class: "tabs", role: "tablist" });
  const body = h("div", { class: "tab-body" });
  const tab = (id: string, text: string, draw: () => void) => {
    tabs.append(
      h("button", {
        class: "tab",
        role: "tab",
        id: "tab-" + id,
        "aria-selected": String(sideTab === id),
        text,
        on: {
          click: () => {
            sideTab = id;
            renderSide();
          },
        },
      }),
    );
    if (sideTab === id) draw();
  };
  tab("animation", L("Animación", "Animation"), () => body.append(animationPanel()));
  tab("library", L("Otros sprites", "Other sprites"), () => body.append(libraryPanel));
  tab("ai", L("IA", "AI"), () => body.append(aiBox, proposalBox));
  side.append(tabs, body);
}

function animationPanel(): HTMLElement {
  const box = h("div", {});
  box.append(h("div", { class: "player-box" }, player));
  if (!clips.length) {
    box.append(
      h("p", {
        class: "dim",
        text: L(
          "Este sprite no define animaciones; se muestra el fotograma elegido.",
          "This sprite defines no animations; the selected frame is shown.",
        ),
      }),
    );
  } else {
    const select = h("select", { id: "clip" });
    clips.forEach((c, i) => select.append(h("option", { value: String(i), text: `${c.label} (${c.frames.length} · ${c.fps} fps)` })));
    select.value = String(clipIndex);
    select.addEventListener("change", () => {
      clipIndex = Number(select.value);
      playStart = performance.now();
      renderSide();
    });
    box.append(
      h("label", { class: "field" }, h("span", { text: L("Animación", "Animation") }), select),
      h(
        "div",
        { class: "row" },
        h("button", {
          id: "play",
          text: playing ? L("Pausa", "Pause") : L("Reproducir", "Play"),
          on: {
            click: () => {
              playing = !playing;
              playStart = performance.now();
              renderSide();
            },
          },
        }),
        h("span", { class: "dim small", text: clips[clipIndex]?.frames.join(", ") ?? "" }),
      ),
    );
  }
  // Saving a sequence: frames laid out from the first position of a new sheet.
  const frames = h("input", {
    type: "text",
    id: "sequence-frames",
    value: (clips[clipIndex]?.frames ?? [current]).join(", "),
    spellcheck: false,
  });
  const fps = h("input", { type: "number", id: "sequence-fps", min: "1", max: "60", value: String(clips[clipIndex]?.fps ?? 8) });
  box.append(
    h("h3", { text: L("Guardar secuencia", "Save a sequence") }),
    h("label", { class: "field" }, h("span", { text: L("Fotogramas, en orden", "Frames, in order") }), frames),
    h("label", { class: "field" }, h("span", { text: L("Fotogramas por segundo", "Frames per second") }), fps),
    h("button", {
      id: "save-sequence",
      text: L("Guardar secuencia en Descargas", "Save sequence to Downloads"),
      on: {
        click: () => {
          const list = frames.value
            .split(/[\s,]+/)
            .filter(Boolean)
            .map(Number);
          void saveSequence(list, Number(fps.value));
        },
      },
    }),
  );
  return box;
}

let libraryPanel: HTMLElement;
let aiBox: HTMLElement;

function buildLibraryPanel(): HTMLElement {
  const box = h("div", { id: "library" });
  const select = h("select", { id: "sprite-list" });
  const frames = h("div", { class: "frame-grid", id: "library-frames" });
  const msg = h("div", { class: "error-text", id: "library-error" });
  const load = h("button", { id: "sprite-load", text: L("Cargar", "Load"), disabled: true });
  const placement = h(
    "select",
    { id: "paste-at" },
    h("option", { value: "centre", text: L("Centrado en el fotograma", "Centered in the frame") }),
    h("option", { value: "origin", text: L("En la esquina superior izquierda", "At the top-left corner") }),
  );
  const refresh = async () => {
    msg.textContent = "";
    try {
      const list = await studio.send<Array<{ index: number; label: string }>>("spriteList");
      clear(select);
      for (const it of Array.isArray(list) ? list : []) select.append(h("option", { value: String(it.index), text: it.label }));
      load.disabled = select.options.length === 0;
      if (!select.options.length) msg.textContent = L("No hay otros sprites en el catálogo.", "There are no other sprites in the catalog.");
    } catch (e) {
      msg.textContent = errorText(e);
    }
  };
  const loadSprite = async () => {
    msg.textContent = "";
    clear(frames);
    try {
      const copy = await studio.send<unknown>("spriteSource", { index: Number(select.value) });
      await showLibrarySprite(copy, frames);
    } catch (e) {
      msg.textContent = errorText(e);
    }
  };
  load.addEventListener("click", () => void loadSprite());
  box.append(
    h(
      "div",
      { class: "row" },
      select,
      load,
      h("button", { id: "sprite-refresh", text: L("Actualizar", "Refresh"), on: { click: () => void refresh() } }),
    ),
    h("p", {
      class: "dim small",
      text: L(
        "Clic en un fotograma para copiarlo, a su tamaño, en el fotograma elegido.",
        "Click a frame to copy it, at its own size, into the selected frame.",
      ),
    }),
    h("label", { class: "field" }, h("span", { text: L("Pegar", "Paste") }), placement),
    frames,
    msg,
  );
  // The catalog's sprites are listed when the tab is first opened.
  let listed = false;
  new MutationObserver(() => {
    if (!listed && box.isConnected) {
      listed = true;
      void refresh();
    }
  }).observe(side, { childList: true, subtree: true });
  return box;
}

async function showLibrarySprite(copy: unknown, box: HTMLElement) {
  if (!isObject(copy) || typeof copy.png !== "string" || !isObject(copy.model))
    throw new Error(L("Sprite no disponible.", "Sprite unavailable."));
  const img = await loadImage("data:image/png;base64," + copy.png);
  const f: unknown[] = Array.isArray(copy.model.frame) ? copy.model.frame : [img.width, img.height];
  const w = Math.max(1, Number(f[0]) | 0),
    hh = Math.max(1, Number(f[1]) | 0);
  const c = Math.max(1, Math.floor(img.width / w)),
    r = Math.max(1, Math.floor(img.height / hh));
  for (let i = 0; i < c * r; i++) {
    const cv = h("canvas", { width: w, height: hh, class: "frame-thumb" });
    cv.getContext("2d")!.drawImage(img, (i % c) * w, Math.floor(i / c) * hh, w, hh, 0, 0, w, hh);
    box.append(
      h(
        "button",
        { class: "frame", dataset: { frame: String(i) }, on: { click: () => pasteAsIs(cv) } },
        cv,
        h("span", { class: "small dim", text: String(i) }),
      ),
    );
  }
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(L("No se pudo leer la imagen.", "Could not read the image.")));
    img.src = src;
  });
}

/** Copies a frame of another sprite into the selected frame pixel for pixel, centred or at the
 * top-left corner as the library panel says; what lies outside the selected frame is cut off. */
function pasteAsIs(src: HTMLCanvasElement) {
  const before = frameData(current);
  const c = document.createElement("canvas");
  c.width = fw;
  c.height = fh;
  const x = c.getContext("2d")!;
  x.putImageData(before, 0, 0);
  const centred = document.querySelector<HTMLSelectElement>("#paste-at")?.value !== "origin";
  const dx = centred ? Math.floor((fw - src.width) / 2) : 0;
  const dy = centred ? Math.floor((fh - src.height) / 2) : 0;
  x.clearRect(dx, dy, src.width, src.height);
  x.drawImage(src, dx, dy);
  record({ type: "pixels", frame: current, before, after: x.getImageData(0, 0, fw, fh) });
}

/** Draws a picture into the selected frame, scaled to the frame size, as one undoable step. */
function pasteIntoFrame(src: CanvasImageSource & { width: number; height: number }, smooth = false) {
  const before = frameData(current);
  const c = document.createElement("canvas");
  c.width = fw;
  c.height = fh;
  const x = c.getContext("2d")!;
  x.imageSmoothingEnabled = smooth;
  x.drawImage(src, 0, 0, src.width, src.height, 0, 0, fw, fh);
  record({ type: "pixels", frame: current, before, after: x.getImageData(0, 0, fw, fh) });
}

// ---------- saving ----------

function sheetBase64(canvas: HTMLCanvasElement): string {
  return canvas.toDataURL("image/png").slice("data:image/png;base64,".length);
}

function spriteName(): string {
  return typeof initial.name === "string" ? initial.name : typeof sdoc.name === "string" ? sdoc.name : (initial.id ?? "Sprite");
}

async function saveCopy() {
  await save({ png: sheetBase64(sheet), name: spriteName(), model: sdoc, sequence: false }, null);
}

async function saveSequence(frames: number[], fps: number) {
  if (!frames.length || frames.length > 256 || !frames.every((f) => Number.isInteger(f) && f >= 0 && f < frameCount())) {
    setStatus(
      L(`Elige de 1 a 256 fotogramas entre 0 y ${frameCount() - 1}.`, `Choose 1 to 256 frames between 0 and ${frameCount() - 1}.`),
      true,
    );
    return;
  }
  if (!Number.isInteger(fps) || fps < 1 || fps > 60) {
    setStatus(L("La velocidad va de 1 a 60 fotogramas por segundo.", "Speed must be 1 to 60 frames per second."), true);
    return;
  }
  const out = document.createElement("canvas");
  const c = Math.min(cols, frames.length);
  out.width = c * fw;
  out.height = Math.ceil(frames.length / c) * fh;
  const octx = out.getContext("2d")!;
  frames.forEach((f, i) => {
    const [x, y] = frameRect(f);
    octx.drawImage(sheet, x, y, fw, fh, (i % c) * fw, Math.floor(i / c) * fh, fw, fh);
  });
  // The written sequence keeps only the sheet's fixed keys, so document edits stay unsaved.
  await save({ png: sheetBase64(out), name: spriteName(), model: sdoc, sequence: true, count: frames.length, fps }, frames);
}

/** `frames` lists the frames the file holds; null means the whole sheet and document. */
async function save(body: Record<string, unknown>, frames: number[] | null) {
  const at = applied;
  try {
    const path = await studio.send<string>("saveSprite", body);
    markSaved(at, frames);
    setStatus(L(`Guardado en Descargas: ${path}`, `Saved to Downloads: ${path}`));
    renderToolbar();
  } catch (e) {
    setStatus(errorText(e), true);
    toast(errorText(e), "error");
  }
}

// ---------- AI frame edits ----------

function composeFrameEdit(prompt: string): string {
  return [
    prompt,
    "",
    L(
      `Fotograma de ${fw}×${fh} píxeles de un sprite; conserva el fondo transparente y el estilo de píxel.`,
      `A ${fw}×${fh} pixel sprite frame; keep the transparent background and the pixel style.`,
    ),
    L("Documento de animación:", "Animation document:"),
    JSON.stringify(sdoc),
  ].join("\n");
}

async function showProposal(text: string) {
  clear(proposalBox);
  proposalBox.hidden = false;
  const discard = () => {
    clear(proposalBox);
    proposalBox.hidden = true;
  };
  if (text.startsWith("data:image/")) {
    let img: HTMLImageElement;
    try {
      img = await loadImage(text);
    } catch (e) {
      setStatus(errorText(e), true);
      return discard();
    }
    const now = h("canvas", { width: fw, height: fh, class: "compare" });
    now.getContext("2d")!.putImageData(frameData(current), 0, 0);
    const next = h("canvas", { width: fw, height: fh, class: "compare" });
    const nctx = next.getContext("2d")!;
    nctx.imageSmoothingEnabled = true;
    nctx.drawImage(img, 0, 0, img.width, img.height, 0, 0, fw, fh);
    const target = current;
    append(
      proposalBox,
      h(
        "div",
        { class: "compare-row" },
        h("figure", {}, now, h("figcaption", { text: L("Ahora", "Now") })),
        h("figure", {}, next, h("figcaption", { text: L("Propuesta", "Proposal") })),
      ),
      proposalButtons(() => {
        selectFrame(target);
        pasteIntoFrame(next);
      }, discard),
    );
    return;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    setStatus(L("La propuesta no es un JSON válido.", "The proposal is not valid JSON."), true);
    return discard();
  }
  // A text model proposes changes to the animation document, merged into it.
  const { doc: nextDoc, left } = mergeProposal(sdoc, parsed, frameCount());
  const pre = h("pre", { class: "proposal-text", text: JSON.stringify(nextDoc, null, 2) });
  append(
    proposalBox,
    textChangeList(textChanges(sdoc, nextDoc)),
    pre,
    left.length
      ? h(
          "div",
          { class: "warn small", id: "proposal-ignored" },
          h("p", { text: L("Se dejan fuera los cambios que el formato no admite:", "Changes the format does not allow are left out:") }),
          h("ul", {}, ...left.map((t) => h("li", { text: L(t.es, t.en) }))),
        )
      : null,
    proposalButtons(() => record({ type: "doc", before: sdoc, after: nextDoc }), discard),
  );
}

// Accept applies the proposal, then both buttons close it.
function proposalButtons(accept: () => void, discard: () => void): HTMLElement {
  const done = () => {
    accept();
    discard();
  };
  return h(
    "div",
    { class: "row" },
    h("button", { class: "primary", id: "proposal-accept", text: L("Aceptar", "Accept"), on: { click: done } }),
    h("button", { id: "proposal-discard", text: L("Descartar", "Discard"), on: { click: discard } }),
  );
}

// ---------- toolbar and keys ----------

function renderToolbar() {
  clear(toolbar);
  const t = (id: Tool, text: string, key: string) =>
    h("button", {
      class: "tool",
      id: "tool-" + id,
      "aria-pressed": String(tool === id),
      title: key,
      text,
      on: {
        click: () => {
          tool = id;
          renderToolbar();
        },
      },
    });
  const colorInput = h("input", { type: "color", id: "color", value: color, "aria-label": L("Color de dibujo", "Drawing color") });
  colorInput.addEventListener("input", () => {
    color = colorInput.value;
  });
  colorInput.addEventListener("change", () => setColor(colorInput.value));
  const colorChip = colorButton(colorInput, "color-button", L("Color de dibujo personalizado", "Custom drawing color"));
  const swatches = h("div", { class: "swatches", id: "swatches" });
  for (const c of [...defaultSwatches, ...recent]) {
    const s = h("button", {
      class: "swatch-button",
      title: c,
      "aria-label": c,
      "aria-pressed": String(c === color),
      dataset: { color: c },
      on: { click: () => setColor(c) },
    });
    s.style.background = c;
    swatches.append(s);
  }
  append(
    toolbar,
    h(
      "div",
      { class: "title" },
      h("strong", { text: spriteName() }),
      h("span", { class: "dim", text: ` · ${fw}×${fh} · ${L("fotograma", "frame")} ${current}` }),
    ),
    t("pencil", L("Lápiz", "Pencil"), "B"),
    t("eraser", L("Goma", "Eraser"), "E"),
    t("fill", L("Relleno", "Fill"), "G"),
    t("picker", L("Cuentagotas", "Picker"), "I"),
    colorChip,
    colorInput,
    swatches,
    h("button", { id: "zoom-out", text: "−", title: "-", on: { click: () => setZoom(zoom - 2) } }),
    h("span", { class: "dim", id: "zoom", text: `${zoom}×` }),
    h("button", { id: "zoom-in", text: "+", title: "+", on: { click: () => setZoom(zoom + 2) } }),
    h("button", {
      class: "tool",
      id: "grid",
      "aria-pressed": String(grid),
      text: L("Rejilla", "Grid"),
      title: "#",
      on: {
        click: () => {
          grid = !grid;
          drawEditor();
          renderToolbar();
        },
      },
    }),
    h("button", { id: "undo", text: L("Deshacer", "Undo"), title: "Ctrl+Z", disabled: applied === 0, on: { click: undo } }),
    h("button", { id: "redo", text: L("Rehacer", "Redo"), title: "Ctrl+Shift+Z", disabled: applied === ops.length, on: { click: redo } }),
    h("button", {
      id: "shortcuts-button",
      text: "?",
      title: L("Atajos de teclado", "Keyboard shortcuts"),
      on: { click: () => showShortcuts(shortcuts) },
    }),
    h("div", { class: "grow" }),
    h("button", {
      class: "primary",
      id: "save-copy",
      text: L("Guardar copia en Descargas", "Save copy to Downloads"),
      title: "Ctrl+S",
      on: { click: () => void saveCopy() },
    }),
  );
}

function setZoom(z: number) {
  zoom = Math.max(1, Math.min(48, z));
  drawEditor();
  renderToolbar();
}

const shortcuts: Shortcut[] = [
  ["B / E / G / I", "Lápiz, goma, relleno, cuentagotas", "Pencil, eraser, fill, picker"],
  ["+ / −", "Acercar o alejar", "Zoom in or out"],
  ["#", "Mostrar u ocultar la rejilla", "Show or hide the grid"],
  ["← / →", "Fotograma anterior o siguiente", "Previous or next frame"],
  [["Espacio", "Space"], "Reproducir o pausar la animación", "Play or pause the animation"],
  ["Ctrl+Z", "Deshacer", "Undo"],
  [["Ctrl+Mayús+Z / Ctrl+Y", "Ctrl+Shift+Z / Ctrl+Y"], "Rehacer", "Redo"],
  ["Ctrl+S", "Guardar copia en Descargas", "Save copy to Downloads"],
  ["?", "Esta lista", "This list"],
];

function plainKey(e: KeyboardEvent) {
  const k = e.key;
  const tools: Record<string, Tool> = { b: "pencil", e: "eraser", g: "fill", i: "picker" };
  if (tools[k.toLowerCase()]) {
    tool = tools[k.toLowerCase()];
    renderToolbar();
  } else if (k === "+" || k === "=") setZoom(zoom + 2);
  else if (k === "-") setZoom(zoom - 2);
  else if (k === "#") {
    grid = !grid;
    drawEditor();
    renderToolbar();
  } else if (k === "ArrowRight") selectFrame(current + 1);
  else if (k === "ArrowLeft") selectFrame(current - 1);
  else if (k === " ") {
    // Space on a focused control presses it, as everywhere else.
    if ((e.target as Element | null)?.closest?.("button, a[href], select, summary, [role='button'], [role='tab']")) return;
    e.preventDefault();
    playing = !playing;
    playStart = performance.now();
    if (sideTab === "animation") renderSide();
  }
}

/** Takes the program's sprite (the initial one, or the file again after a reload). */
async function readSprite(init: Initial): Promise<boolean> {
  if (typeof init.model !== "string" || typeof init.png !== "string") return false;
  // Nothing changes until both the document and the sheet have been read.
  let next: SpriteDoc;
  try {
    const parsed: unknown = JSON.parse(init.model);
    if (!isObject(parsed)) throw new Error();
    next = parsed;
  } catch {
    setStatus(L("El documento del sprite no es válido.", "The sprite document is not valid."), true);
    return false;
  }
  let img: HTMLImageElement;
  try {
    img = await loadImage("data:image/png;base64," + init.png);
  } catch (e) {
    setStatus(errorText(e), true);
    return false;
  }
  initial = init;
  sdoc = next;
  spriteLoaded = true;
  sheet.width = img.width;
  sheet.height = img.height;
  sctx.drawImage(img, 0, 0);
  const f = Array.isArray(sdoc.frame) && sdoc.frame.length === 2 ? sdoc.frame : [img.width, img.height];
  fw = Math.max(1, Math.min(img.width, f[0] | 0 || img.width));
  fh = Math.max(1, Math.min(img.height, f[1] | 0 || img.height));
  cols = Math.max(1, Math.floor(img.width / fw));
  rows = Math.max(1, Math.floor(img.height / fh));
  zoom = Math.max(2, Math.min(32, Math.floor(560 / Math.max(fw, fh))));
  clips = readClips(sdoc);
  return true;
}

async function reloadSprite(init: Initial) {
  if (!(await readSprite(init))) return;
  // What was done to the old sheet does not apply to the new one.
  ops.length = 0;
  applied = 0;
  savedFrames.clear();
  savedDoc = null;
  current = 0;
  clipIndex = 0;
  clear(proposalBox);
  proposalBox.hidden = true;
  setStatus(L("Se volvió a cargar el sprite del disco.", "The sprite was loaded again from disk."));
  renderFrames();
  renderSide();
  renderToolbar();
  drawEditor();
}

// The close prompt's save: a copy in Downloads.
function installSaveBeforeClose() {
  window.saveBeforeClose = (how: string) => {
    if (how !== "copy" || !spriteLoaded) return false;
    void saveCopy();
    return true;
  };
}

async function start() {
  document.title = "Morvo 2D Editor";
  installHasEdits(hasEdits);
  document.body.append(toolbar, outside.banner, h("div", { class: "workspace" }, framesBox, stage, side), statusLine);
  installSaveBeforeClose();
  let init: Initial | null;
  try {
    init = await loadInitial();
  } catch (e) {
    setStatus(errorText(e), true);
    return;
  }
  if (!init || typeof init.model !== "string" || typeof init.png !== "string") {
    setStatus(
      L(
        "Este editor ya cargó su sprite. Ciérralo y vuelve a abrirlo desde el catálogo.",
        "This editor already loaded its sprite. Close it and open it again from the catalog.",
      ),
      true,
    );
    return;
  }
  if (!(await readSprite(init))) return;
  libraryPanel = buildLibraryPanel();
  aiBox = aiPanel({
    initial: init,
    compose: composeFrameEdit,
    image: () => frameDataUrl(current),
    onProposal: (text) => void showProposal(text),
    imageHint: L("Se envía el fotograma elegido como PNG.", "The selected frame is sent as a PNG."),
  });
  editor.addEventListener("pointerdown", pointerDown);
  editor.addEventListener("pointermove", pointerMove);
  editor.addEventListener("pointerup", pointerUp);
  editor.addEventListener("pointercancel", pointerUp);
  installEditorKeys({ shortcuts, undo, redo, save: () => void saveCopy(), plain: plainKey });
  renderFrames();
  renderSide();
  renderToolbar();
  drawEditor();
  requestAnimationFrame(tick);
  opened();
}

// A failure past the document's reading still replaces the opening state with its reason.
start().catch((e: unknown) => setStatus(errorText(e), true));
