// The thumbnail worker: builds a model from its preview reply and draws it on an OffscreenCanvas,
// so the page's own thread only posts the reply and sets the picture it gets back.
import type { Palette } from "../shared/model";
import { buildObject, Thumbnailer } from "../shared/render3d";
import type { ThumbAnswer, ThumbRequest } from "./thumbs";

interface WorkerScope {
  postMessage(message: ThumbAnswer): void;
  onmessage: ((e: MessageEvent<ThumbRequest>) => void) | null;
}
const scope = self as unknown as WorkerScope;
const size = 64;

let thumbnailer: Thumbnailer | null = null;
try {
  const canvas = new OffscreenCanvas(size, size);
  // Without WebGL here the page draws the pictures itself.
  if (canvas.getContext("webgl2")) thumbnailer = new Thumbnailer(canvas);
} catch {
  thumbnailer = null;
}
let palette: Palette = { materials: {}, surfaces: {} };

async function pictureOf(canvas: OffscreenCanvas): Promise<string> {
  const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return "data:image/png;base64," + btoa(text);
}

async function draw(request: Extract<ThumbRequest, { id: number }>): Promise<string | null> {
  const t = thumbnailer;
  if (!t) return null;
  const group = buildObject(JSON.parse(request.model), { members: request.members, palette });
  return t.draw(group, size) ? await pictureOf(t.canvas as OffscreenCanvas) : null;
}

// One request at a time: the page sends the next when this one is answered.
scope.onmessage = (e) => {
  const request = e.data;
  if ("palette" in request) {
    palette = request.palette;
    return;
  }
  draw(request)
    .catch(() => null)
    .then((src) => scope.postMessage({ id: request.id, src }))
    .catch(() => undefined);
};
scope.postMessage({ ready: thumbnailer !== null });
