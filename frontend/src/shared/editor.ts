// What both editor pages share: the "studio" bridge, the initial document, undo history,
// the unsaved-changes question the program asks before closing, and the AI proposal panel.
import { Bridge, errorText } from "./bridge";
import { h, toast, clear } from "./dom";
import { fixLanguage, L, refreshTexts } from "./i18n";
import { modalOpen, showModal } from "./modal";

export const studio = new Bridge("studio");

export interface Initial {
  model?: string;
  members?: Record<string, string>;
  png?: string;
  texture?: string;
  name?: string;
  id?: string;
  project?: string;
  downloads?: boolean;
  models?: Array<[string, string]>;
  preferred?: string;
  sdk?: boolean;
  palette?: string;
}

/** Asks once for the document the editor was opened on; a reload gets nothing. */
export async function loadInitial(): Promise<Initial | null> {
  fixLanguage();
  refreshTexts();
  const v = await studio.send<Initial | undefined>("initial");
  return v && typeof v === "object" ? v : null;
}

/** The editor has its document and its interface: the page's opening state goes. */
export function opened(): void {
  document.getElementById("opening")?.remove();
}

/** While the editor is still opening, its opening state gives way to why it could not open. */
export function openingFailed(reason: string): void {
  const box = document.getElementById("opening");
  if (!box) return;
  box.querySelector(".spinner")?.remove();
  box.classList.add("failed");
  box.setAttribute("role", "alert");
  const text = box.querySelector(".opening-text");
  if (text) text.textContent = reason;
}

export function installHasEdits(fn: () => boolean): void {
  window.hasEdits = () => fn() === true;
}

/** Snapshots of the edited state; `position` tells whether we are back at the saved state. */
export class History<T> {
  private stack: T[] = [];
  private at = -1;
  private saved = 0;
  constructor(
    initial: T,
    private limit = 200,
  ) {
    this.stack = [initial];
    this.at = 0;
  }
  get current(): T {
    return this.stack[this.at];
  }
  push(state: T): void {
    this.stack.splice(this.at + 1);
    this.stack.push(state);
    if (this.stack.length > this.limit) {
      this.stack.shift();
      this.saved--;
    }
    this.at = this.stack.length - 1;
  }
  canUndo() {
    return this.at > 0;
  }
  canRedo() {
    return this.at < this.stack.length - 1;
  }
  undo(): T | null {
    return this.canUndo() ? this.stack[--this.at] : null;
  }
  redo(): T | null {
    return this.canRedo() ? this.stack[++this.at] : null;
  }
  markSaved(): void {
    this.saved = this.at;
  }
  atSaved(): boolean {
    return this.saved === this.at;
  }
}

export function isTyping(e: KeyboardEvent): boolean {
  const t = e.target as HTMLElement | null;
  return !!t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable);
}

export const modelPattern = /^(gpt|claude)-[a-z0-9][a-z0-9._-]{0,79}$/;

export interface AIPanelOptions {
  initial: Initial;
  /** The instruction and design data sent with the prompt. */
  compose: (prompt: string) => string;
  /** The image sent with the request: the sketch in the modeler, the selected frame in the 2D editor. */
  image: () => string | null;
  /** Shows a reply; the page offers to accept or discard it. */
  onProposal: (text: string, model: string) => void;
  imageHint?: string;
}

/** Model choice (presets, provider lists or a typed identifier), keys, prompt, send and cancel. */
export function aiPanel(o: AIPanelOptions): HTMLElement {
  const select = h("select", { id: "ai-model" });
  const typed = h("input", {
    id: "ai-model-id",
    type: "text",
    spellcheck: false,
    placeholder: L("u otro identificador, p. ej. gpt-5.4", "or another ID, e.g. gpt-5.4"),
  });
  const prompt = h("textarea", { id: "ai-prompt", rows: 4, placeholder: L("¿Qué quieres cambiar?", "What should change?") });
  const status = h("div", { class: "ai-status", id: "ai-status" });
  const send = h("button", { class: "primary", id: "ai-send", text: L("Pedir propuesta", "Ask for a proposal") });
  const cancel = h("button", { id: "ai-cancel", text: L("Cancelar envío", "Cancel request"), hidden: true });
  const presets = (o.initial.models ?? []).filter((m) => Array.isArray(m) && typeof m[0] === "string");
  const fill = (ids: Array<[string, string]>, chosen: string) => {
    clear(select);
    const seen = new Set<string>();
    for (const [id, label] of ids) {
      if (seen.has(id)) continue;
      seen.add(id);
      select.append(h("option", { value: id, text: label && label !== id ? `${label} (${id})` : id }));
    }
    if (chosen && !seen.has(chosen)) select.append(h("option", { value: chosen, text: chosen }));
    select.value = chosen;
  };
  let known: Array<[string, string]> = presets.map((m) => [m[0], String(m[1] ?? m[0])]);
  fill(known, o.initial.preferred ?? known[0]?.[0] ?? "");

  const current = () => typed.value.trim() || select.value;
  const setStatus = (text: string, error = false) => {
    status.className = "ai-status" + (error ? " error-text" : "");
    status.textContent = text;
  };

  async function remember(id: string) {
    try {
      await studio.send("model", { id });
    } catch (e) {
      setStatus(errorText(e), true);
    }
  }
  select.addEventListener("change", () => {
    typed.value = "";
    void remember(select.value);
  });
  typed.addEventListener("change", () => {
    const id = typed.value.trim();
    if (id) void remember(id);
    else setStatus(""); // a complaint about a cleared identifier no longer holds
  });

  async function list(provider: "gpt" | "claude") {
    setStatus(L("Consultando modelos…", "Fetching models…"));
    try {
      const ids = await studio.send<string[]>("models", { provider });
      if (!Array.isArray(ids)) throw new Error(L("Respuesta inválida.", "Invalid response."));
      const chosen = current();
      known = [...known, ...ids.filter((x) => typeof x === "string").map((x) => [x, x] as [string, string])];
      fill(known, chosen);
      setStatus(L(`${ids.length} modelos disponibles.`, `${ids.length} models available.`));
    } catch (e) {
      setStatus(errorText(e), true);
    }
  }

  async function keys(provider: "gpt" | "claude") {
    try {
      await studio.send("credentials", { provider });
    } catch (e) {
      setStatus(errorText(e), true);
    }
  }

  let running = false;
  async function propose() {
    if (running) return;
    const text = prompt.value.trim();
    if (!text) {
      setStatus(L("Escribe una instrucción.", "Write an instruction."), true);
      return;
    }
    const model = current();
    const body: Record<string, unknown> = { model, text: o.compose(text) };
    const image = o.image();
    if (image) body.sketch = image;
    running = true;
    send.disabled = true;
    cancel.hidden = false;
    setStatus(L("Esperando la propuesta…", "Waiting for the proposal…"));
    try {
      const reply = await studio.send<string>("propose", body);
      if (typeof reply !== "string") throw new Error(L("Respuesta inválida.", "Invalid response."));
      setStatus(L("Propuesta recibida.", "Proposal received."));
      o.onProposal(reply, model);
    } catch (e) {
      setStatus(errorText(e), true);
    } finally {
      running = false;
      send.disabled = false;
      cancel.hidden = true;
    }
  }
  async function cancelProposal() {
    try {
      await studio.send("cancel");
    } catch (e) {
      toast(errorText(e), "error");
    }
  }
  send.addEventListener("click", () => void propose());
  cancel.addEventListener("click", () => void cancelProposal());

  return h(
    "section",
    { class: "ai", id: "ai" },
    h("h3", { text: L("Propuesta con IA", "AI proposal") }),
    h("label", { class: "field" }, h("span", { text: L("Modelo", "Model") }), select, typed),
    h(
      "div",
      { class: "row wrap" },
      h("button", { id: "ai-list-gpt", text: L("Modelos de OpenAI", "OpenAI models"), on: { click: () => void list("gpt") } }),
      h("button", { id: "ai-list-claude", text: L("Modelos de Anthropic", "Anthropic models"), on: { click: () => void list("claude") } }),
    ),
    h(
      "div",
      { class: "row wrap" },
      h("button", { id: "ai-key-gpt", text: L("Clave de OpenAI", "OpenAI key"), on: { click: () => void keys("gpt") } }),
      h("button", { id: "ai-key-claude", text: L("Clave de Anthropic", "Anthropic key"), on: { click: () => void keys("claude") } }),
    ),
    prompt,
    o.imageHint ? h("p", { class: "dim small", text: o.imageHint }) : null,
    h("div", { class: "row" }, send, cancel),
    status,
  );
}

/** A free-hand sketch pad whose picture can go with a proposal request. */
export function sketchPad(): { element: HTMLElement; dataUrl: () => string | null } {
  const canvas = h("canvas", { class: "sketch", id: "sketch", width: 256, height: 256 });
  const ctx = canvas.getContext("2d")!;
  const attach = h("input", { type: "checkbox", id: "sketch-attach" });
  let drawn = false;
  const reset = () => {
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    drawn = false;
  };
  reset();
  let last: { x: number; y: number } | null = null;
  const at = (e: PointerEvent) => {
    const r = canvas.getBoundingClientRect();
    return { x: ((e.clientX - r.left) / r.width) * canvas.width, y: ((e.clientY - r.top) / r.height) * canvas.height };
  };
  canvas.addEventListener("pointerdown", (e) => {
    canvas.setPointerCapture(e.pointerId);
    last = at(e);
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!last) return;
    const p = at(e);
    ctx.strokeStyle = "#111";
    ctx.lineWidth = 3;
    ctx.lineCap = "round";
    ctx.beginPath();
    ctx.moveTo(last.x, last.y);
    ctx.lineTo(p.x, p.y);
    ctx.stroke();
    last = p;
    drawn = true;
    attach.checked = true;
  });
  canvas.addEventListener("pointerup", () => (last = null));
  const element = h(
    "div",
    { class: "sketch-box" },
    h(
      "div",
      { class: "row" },
      h("label", { class: "row" }, attach, h("span", { text: L("Adjuntar boceto", "Attach sketch") })),
      h("div", { class: "grow" }),
      h("button", {
        id: "sketch-clear",
        text: L("Borrar", "Clear"),
        on: {
          click: () => {
            reset();
            attach.checked = false;
          },
        },
      }),
    ),
    canvas,
  );
  return { element, dataUrl: () => (attach.checked && drawn ? canvas.toDataURL("image/png") : null) };
}

/** Keys as written on every keyboard ("Ctrl+S"), or as each language names them. */
export type Shortcut = [keys: string | [es: string, en: string], es: string, en: string];

export interface EditorKeys {
  shortcuts: Shortcut[];
  undo: () => void;
  redo: () => void;
  /** Ctrl+S: apply in the modeler, save a copy in the 2D editor. */
  save: () => void;
  /** A key pressed without Ctrl outside a text field: the editor's own tools. */
  plain: (e: KeyboardEvent) => void;
}

/** The keyboard both editors share: "?", undo (Ctrl+Z), redo (Ctrl+Shift+Z, Ctrl+Y), Ctrl+S; text
 * fields keep their own undo. */
export function installEditorKeys(k: EditorKeys): void {
  document.addEventListener("keydown", (e: KeyboardEvent) => {
    if (modalOpen()) return; // the sheet over the editor has the keyboard
    const ctrl = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (e.key === "?" && !isTyping(e)) return showShortcuts(k.shortcuts);
    if (ctrl && key === "s") {
      e.preventDefault();
      k.save();
    } else if (ctrl && (key === "z" || key === "y")) {
      if (isTyping(e)) return;
      e.preventDefault();
      if (key === "y" || e.shiftKey) k.redo();
      else k.undo();
    } else if (!ctrl && !isTyping(e)) k.plain(e);
  });
}

/** The editor's keyboard shortcuts in a sheet; "?" opens it too. */
export function showShortcuts(list: Shortcut[]): void {
  if (document.getElementById("shortcuts")) return;
  const close = () => dismiss();
  const rows = h("div", { class: "shortcut-list" });
  for (const [keys, es, en] of list)
    rows.append(
      h("div", { class: "row" }, h("kbd", { text: typeof keys === "string" ? keys : L(...keys) }), h("span", { text: L(es, en) })),
    );
  const overlay = h(
    "div",
    {
      class: "overlay",
      id: "shortcuts",
      on: {
        click: (e: Event) => {
          if (e.target === overlay) close();
        },
      },
    },
    h(
      "div",
      { class: "sheet shortcuts" },
      h(
        "div",
        { class: "sheet-head" },
        h("h2", { text: L("Atajos de teclado", "Keyboard shortcuts") }),
        h("button", { id: "shortcuts-close", text: L("Cerrar", "Close"), on: { click: close } }),
      ),
      h("div", { class: "sheet-body" }, rows),
    ),
  );
  overlay.addEventListener("keydown", (e) => {
    if (e.key !== "?") return;
    e.stopPropagation(); // or the editor's "?" would open it again
    close();
  });
  const dismiss = showModal(overlay, close, overlay.querySelector<HTMLElement>("#shortcuts-close"));
}
