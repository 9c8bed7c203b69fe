// Drawing of preview replies: a 3D view for models and meshes, a picture for sprite frames.
import { h, clear } from "../shared/dom";
import { L } from "../shared/i18n";
import { docKind, Palette, unwrapCopy } from "../shared/model";
import { buildObject, Thumbnailer, Viewer, webglAvailable } from "../shared/render3d";
import { Animation, crispFactor, reducedMotion, SpritePlayer } from "./animation";

export interface PreviewReply {
  model?: string;
  members?: Record<string, string>;
  texture?: string;
  sprite?: string;
  animation?: Animation;
}

/** Shows one preview reply inside a container; keeps one viewer for the container's lifetime. */
export class PreviewPane {
  private viewer: Viewer | null = null;
  private player: SpritePlayer | null = null;
  readonly element = h("div", { class: "viewer preview-pane" });
  private note = h("div", { class: "note" });

  message(text: string, error = false): void {
    this.stopPlayer();
    this.hideViewer();
    clear(this.element);
    this.note.className = error ? "note error-text" : "note";
    this.note.textContent = text;
    this.element.append(this.note);
  }

  show(reply: PreviewReply, palette: Palette): void {
    this.stopPlayer();
    clear(this.element);
    const frames = reply.animation?.frames;
    if (typeof reply.sprite === "string" && Array.isArray(frames) && frames.length > 1 && !reducedMotion()) {
      this.hideViewer();
      this.player = new SpritePlayer(reply.animation!, () => this.element.getBoundingClientRect());
      this.element.append(this.player.element);
      this.element.dataset.kind = "sprite";
      return;
    }
    if (typeof reply.sprite === "string") {
      this.hideViewer();
      const img = h("img", {
        class: "sprite-frame",
        alt: L("Primer fotograma del sprite", "First frame of the sprite"),
        src: reply.sprite,
      });
      // Scaled up by a whole factor so the pixels stay crisp and even.
      img.addEventListener("load", () => {
        const w = img.naturalWidth,
          hh = img.naturalHeight;
        if (!w || !hh) return;
        const factor = crispFactor(this.element.getBoundingClientRect(), w, hh);
        img.style.width = `${w * factor}px`;
        img.style.height = `${hh * factor}px`;
        img.dataset.scale = String(factor);
      });
      this.element.append(img);
      this.element.dataset.kind = "sprite";
      return;
    }
    if (typeof reply.model !== "string") return this.message(L("La vista previa está vacía.", "The preview is empty."));
    let doc: unknown;
    try {
      doc = JSON.parse(reply.model);
    } catch {
      return this.message(L("El modelo no es un JSON válido.", "The model is not valid JSON."), true);
    }
    // A shared sprite whose frame could not be cut comes as its document and whole sheet.
    if (docKind(unwrapCopy(doc)) === "unknown" && typeof reply.texture === "string") {
      return this.show({ sprite: reply.texture }, palette);
    }
    if (!webglAvailable())
      return this.message(L("La vista 3D no está disponible en este equipo.", "3D view is not available on this computer."));
    if (!this.viewer) this.viewer = new Viewer(this.element);
    else this.element.append(this.viewer.renderer.domElement);
    const group = buildObject(doc, { members: reply.members, palette, texture: reply.texture, onTextureLoad: () => this.viewer?.render() });
    this.viewer.setObject(group);
    this.element.dataset.kind = "model";
    this.element.dataset.meshes = String(group.children.length);
    if (group.children.length === 0) {
      this.element.append(
        h("div", { class: "note", text: L("Este modelo no tiene geometría que mostrar.", "This model has no geometry to show.") }),
      );
    }
  }

  /** Draws the 3D view again after the pane was taken out of the page and put back (the details
   *  are rebuilt on a language change): a WebGL canvas put back may come back blank. */
  redraw(): void {
    if (this.element.dataset.kind !== "model" || !this.viewer || !this.element.isConnected) return;
    this.viewer.fit();
    this.element.dataset.drawn = String(Number(this.element.dataset.drawn ?? "1") + 1);
  }

  private stopPlayer() {
    this.player?.stop();
    this.player = null;
  }

  private hideViewer() {
    this.viewer?.setObject(null);
    this.viewer?.renderer.domElement.remove();
    delete this.element.dataset.kind;
  }

  dispose(): void {
    this.stopPlayer();
    this.viewer?.dispose();
    this.viewer = null;
  }
}

/** A small picture of a preview reply (PNG data URL), or null. */
export function thumbnailOf(reply: PreviewReply, palette: Palette): string | null {
  if (typeof reply.sprite === "string") return reply.sprite;
  if (typeof reply.model !== "string") return null;
  const t = Thumbnailer.shared();
  if (!t) return null;
  try {
    const group = buildObject(JSON.parse(reply.model), { members: reply.members, palette });
    return t.render(group, 64);
  } catch {
    return null;
  }
}
