// Plays a sprite's animation from the preview reply: frames drawn on one canvas, scaled by a whole
// factor with crisp pixels, at the clip's rate. With reduced motion asked for, the first frame stays.
import { h } from "../shared/dom";
import { L } from "../shared/i18n";

export interface Animation {
  name: string;
  frames: string[];
  fps: number;
  loop: boolean;
}

export function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** The largest whole factor that fits a w × h picture into the box (at least 1). */
export function crispFactor(box: DOMRect, w: number, hh: number): number {
  return Math.max(1, Math.floor(Math.min((box.width || 256) / w, (box.height || 256) / hh)));
}

export class SpritePlayer {
  readonly element: HTMLCanvasElement;
  private frames: HTMLImageElement[] = [];
  private request = 0;
  private start = 0;
  private shown = -1;
  private stopped = false;

  constructor(
    private animation: Animation,
    private fit: () => DOMRect,
  ) {
    this.element = h("canvas", {
      class: "sprite-frame sprite-player",
      role: "img",
      "aria-label": L(`Animación «${animation.name}» del sprite`, `Sprite animation “${animation.name}”`),
    });
    this.element.dataset.frames = String(animation.frames.length);
    let loaded = 0;
    this.frames = animation.frames.map((src) => {
      const img = new Image();
      img.addEventListener("load", () => {
        if (++loaded === this.frames.length) this.play();
      });
      img.src = src;
      return img;
    });
  }

  private play(): void {
    if (this.stopped) return;
    const first = this.frames[0];
    const w = first.naturalWidth,
      hh = first.naturalHeight;
    this.element.width = w;
    this.element.height = hh;
    const factor = crispFactor(this.fit(), w, hh);
    this.element.style.width = `${w * factor}px`;
    this.element.style.height = `${hh * factor}px`;
    this.element.dataset.scale = String(factor);
    this.element.dataset.playing = "true";
    this.start = performance.now();
    const tick = (now: number) => {
      if (this.stopped) return;
      const step = Math.floor(((now - this.start) / 1000) * this.animation.fps);
      const last = this.frames.length - 1;
      const index = this.animation.loop ? step % this.frames.length : Math.min(step, last);
      if (index !== this.shown) this.draw(index);
      if (!this.animation.loop && index === last) return this.finish();
      this.request = requestAnimationFrame(tick);
    };
    this.request = requestAnimationFrame(tick);
  }

  private draw(index: number): void {
    const ctx = this.element.getContext("2d");
    if (!ctx) return;
    ctx.imageSmoothingEnabled = false;
    ctx.clearRect(0, 0, this.element.width, this.element.height);
    ctx.drawImage(this.frames[index], 0, 0);
    this.shown = index;
    this.element.dataset.frame = String(index);
  }

  private finish(): void {
    delete this.element.dataset.playing;
  }

  /** Another entry is shown: no more frames are drawn. */
  stop(): void {
    this.stopped = true;
    cancelAnimationFrame(this.request);
    this.finish();
    this.element.dataset.stopped = "true";
  }
}
