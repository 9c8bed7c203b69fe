// Thumbnails of preview replies, drawn off the page's thread: a worker builds and draws each model
// on an OffscreenCanvas. Where there is no such worker the page draws them itself, one per idle
// moment, so a key press is handled between two pictures.
import type { Palette } from "../shared/model";
import { PreviewReply, thumbnailOf } from "./preview";

export type ThumbRequest = { palette: Palette } | { id: number; model: string; members?: Record<string, string> };
export type ThumbAnswer = { ready: boolean } | { id: number; src: string | null };

/** A picture and what drew it: the worker, the page's thread, or the program (sprite frames). */
export interface Thumb {
  src: string;
  by: "worker" | "page" | "program";
}

interface Job {
  reply: PreviewReply & { model: string };
  palette: Palette;
  wanted: () => boolean;
  done: (thumb: Thumb | null | undefined) => void;
}

// The worker script sits beside the page's own script; known only while that script first runs.
const script = document.currentScript;
const workerUrl = script instanceof HTMLScriptElement && script.src ? new URL("thumbs.js", script.src).href : null;

function workerUsable(): boolean {
  return workerUrl !== null && typeof Worker === "function" && typeof OffscreenCanvas === "function";
}

const idle = (run: () => void) => {
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 500 });
  else requestAnimationFrame(() => setTimeout(run, 0));
};

export class Thumbnails {
  private queue: Job[] = [];
  private busy: Job | null = null;
  private busyId = 0;
  private worker: Worker | null = null;
  private mode: "unknown" | "starting" | "worker" | "page" = "unknown";
  private palette: Palette | null = null;
  private next = 1;

  /** The picture of a preview reply; undefined when the row was no longer wanted when its turn
   *  came (it is asked for again when the row is drawn again). */
  draw(reply: PreviewReply, palette: Palette, wanted: () => boolean): Promise<Thumb | null | undefined> {
    if (typeof reply.sprite === "string") return Promise.resolve({ src: reply.sprite, by: "program" });
    if (typeof reply.model !== "string") return Promise.resolve(null);
    const model = reply.model;
    return new Promise((done) => {
      this.queue.push({ reply: { ...reply, model }, palette, wanted, done });
      this.pump();
    });
  }

  private start() {
    this.mode = "page";
    if (!workerUsable()) return;
    try {
      const worker = new Worker(workerUrl!);
      this.mode = "starting";
      worker.onmessage = (e: MessageEvent<ThumbAnswer>) => this.answer(e.data);
      // A worker that cannot load or run leaves the pictures to the page.
      worker.onerror = (e) => {
        e.preventDefault();
        this.fallBack();
      };
      worker.onmessageerror = () => this.fallBack();
      this.worker = worker;
    } catch {
      this.mode = "page";
    }
  }

  private fallBack() {
    this.worker?.terminate();
    this.worker = null;
    this.mode = "page";
    const job = this.busy;
    this.busy = null;
    if (job) this.queue.unshift(job);
    this.pump();
  }

  private answer(a: ThumbAnswer) {
    if ("ready" in a) {
      if (!a.ready) return this.fallBack();
      this.mode = "worker";
      return this.pump();
    }
    const job = this.busy;
    if (!job || a.id !== this.busyId) return;
    this.busy = null;
    job.done(a.src === null ? null : { src: a.src, by: "worker" });
    this.pump();
  }

  private pump() {
    if (this.mode === "unknown") this.start();
    if (this.busy || this.mode === "starting") return;
    let job: Job | undefined;
    while ((job = this.queue.shift()) && !job.wanted()) job.done(undefined);
    if (!job) return;
    this.busy = job;
    if (this.mode === "worker") {
      if (this.palette !== job.palette) this.worker!.postMessage({ palette: job.palette } satisfies ThumbRequest);
      this.palette = job.palette;
      const { model, members } = job.reply;
      this.busyId = this.next++;
      this.worker!.postMessage({ id: this.busyId, model, members } satisfies ThumbRequest);
      return;
    }
    idle(() => {
      if (this.busy !== job) return;
      this.busy = null;
      if (!job.wanted()) job.done(undefined);
      else {
        const src = thumbnailOf(job.reply, job.palette);
        job.done(src === null ? null : { src, by: "page" });
      }
      this.pump();
    });
  }
}
