// Small DOM builder. Outside text (names, paths, labels, server lists) only ever goes in as text.
import { L, language } from "./i18n";

// Method syntax keeps handlers of specific event types (MouseEvent, KeyboardEvent) assignable.
type Listener = { handle(e: Event): void }["handle"];
type Child = Node | string | number | null | undefined | false;
type Props = Record<string, unknown> & {
  class?: string;
  text?: string;
  title?: string;
  on?: Record<string, Listener>;
};

/** A prop value as text: numbers and flags as written, anything else as its JSON. */
function asText(v: unknown): string {
  if (typeof v === "string") return v;
  return typeof v === "number" || typeof v === "boolean" ? String(v) : JSON.stringify(v);
}

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, props: Props = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = asText(v);
    else if (k === "text") el.textContent = asText(v);
    else if (k === "on") for (const [ev, fn] of Object.entries(v as Record<string, Listener>)) el.addEventListener(ev, fn);
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (k in el && typeof v !== "string") Reflect.set(el, k, v);
    else el.setAttribute(k, v === true ? "" : asText(v));
  }
  append(el, ...children);
  return el;
}

export function append(el: Node, ...children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.appendChild(typeof c === "string" || typeof c === "number" ? document.createTextNode(String(c)) : c);
  }
}

export function clear(el: Node): void {
  while (el.firstChild) el.removeChild(el.firstChild);
}

/** "1.8 KiB", in Spanish "1,8 KiB": one decimal, in the app's language, never grouped. */
export function byteSize(n: number): string {
  if (n < 1024) return `${n} B`;
  const one = (x: number) => x.toLocaleString(language(), { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false });
  if (n < 1024 * 1024) return `${one(n / 1024)} KiB`;
  return `${one(n / 1024 / 1024)} MiB`;
}

export interface Toast {
  element: HTMLElement;
  dismiss(): void;
}

export interface ToastOptions {
  /** Milliseconds before it goes by itself; 0 keeps it until it is closed or dismissed. */
  timeout?: number;
}

let errorTimeout = 0;

/** How long this page's error toasts stay by default (0: until closed); info toasts stay 4 s. */
export function setErrorToastTimeout(ms: number): void {
  errorTimeout = ms;
}

/** A message at the bottom of the window. The time it stays runs only while the pointer and the
 * focus are elsewhere, so a toast being read or reached does not go. */
export function toast(text: string, kind: "info" | "error" = "info", options: ToastOptions = {}): Toast {
  let box = document.getElementById("toasts");
  if (!box) {
    box = h("div", { id: "toasts", role: "status", "aria-live": "polite" });
    document.body.appendChild(box);
  }
  let timer: number | undefined;
  const dismiss = () => {
    clearTimeout(timer);
    item.remove();
  };
  const item = h(
    "div",
    { class: `toast ${kind}` },
    h("span", { class: "toast-text", text }),
    h("button", { class: "toast-close", text: "×", "aria-label": L("Cerrar", "Close"), on: { click: dismiss } }),
  );
  box.appendChild(item);
  const timeout = options.timeout ?? (kind === "info" ? 4000 : errorTimeout);
  if (timeout > 0) {
    const arm = () => {
      clearTimeout(timer);
      if (!item.matches(":hover") && !item.contains(document.activeElement)) timer = window.setTimeout(dismiss, timeout);
    };
    const hold = () => clearTimeout(timer);
    item.addEventListener("pointerenter", hold);
    item.addEventListener("focusin", hold);
    item.addEventListener("pointerleave", arm);
    item.addEventListener("focusout", () => setTimeout(arm));
    arm();
  }
  return { element: item, dismiss };
}

/** User-perceived characters (extended grapheme clusters), as the program counts names. */
export function characterCount(s: string): number {
  if (typeof Intl.Segmenter !== "function") return [...s].length;
  return [...new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(s)].length;
}

/** Control characters (C0, DEL and C1), which the program refuses in names. */
export const controlCharacter = /[\u0000-\u001f\u007f-\u009f]/;

export function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length;
}

export function base64FromBytes(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function bytesFromBase64(b64: string): Uint8Array {
  const s = atob(b64);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export function base64FromText(text: string): string {
  return base64FromBytes(new TextEncoder().encode(text));
}
