// Sheets the pages draw over themselves act as modal dialogs: the rest of the page is inert while
// one is open, Tab and Shift+Tab go round inside it (and its toasts), Escape cancels it, and the
// focus goes back to the control that opened it.

interface Open {
  overlay: HTMLElement;
  dialog: HTMLElement;
  cancel: () => void;
  opener: Element | null;
}

const stack: Open[] = [];
const inerted = new Set<Element>();
let listening = false;

const focusable = "button, input, select, textarea, a[href], [tabindex]";

/** The controls Tab stops at inside a dialog, in order. */
function stops(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusable)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0 && !el.closest("[inert]"),
  );
}

/** Only the topmost dialog is live, and the toasts, so their news is still read out and an error
 * that stays can be dismissed. */
function applyInert(): void {
  for (const el of inerted) el.removeAttribute("inert");
  inerted.clear();
  const top = stack.at(-1);
  if (!top) return;
  for (const el of document.body.children) {
    if (el === top.overlay || el.id === "toasts" || el.hasAttribute("inert")) continue;
    el.setAttribute("inert", "");
    inerted.add(el);
  }
}

function onKey(e: KeyboardEvent): void {
  const top = stack.at(-1);
  if (!top || e.defaultPrevented) return;
  if (e.key === "Escape") {
    e.preventDefault();
    top.cancel();
    return;
  }
  if (e.key !== "Tab") return;
  const toasts = document.getElementById("toasts");
  const list = [...stops(top.dialog), ...(toasts ? stops(toasts) : [])];
  e.preventDefault();
  if (!list.length) return;
  const at = list.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? (e.shiftKey ? list.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + list.length) % list.length;
  list[next].focus();
}

/** Whether a dialog is open; the editors' own keys wait while one is. */
export function modalOpen(): boolean {
  return stack.length > 0;
}

/**
 * Shows `overlay` (whose first child is the dialog box) over the page as a modal dialog. `cancel`
 * is what Escape does, the same as the dialog's own cancel or close button. Once the caller's own
 * code has filled the dialog in, the focus goes to `focus`, else the first field, else the default
 * button, else the first control. Returns what takes the dialog away; the dialog's close calls it.
 */
export function showModal(overlay: HTMLElement, cancel: () => void, focus?: HTMLElement | null): () => void {
  // A sheet opened again replaces the one showing, which closes as its cancel would.
  for (const o of stack.filter((o) => overlay.id && o.overlay.id === overlay.id)) o.cancel();
  const dialog = (overlay.firstElementChild as HTMLElement | null) ?? overlay;
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  const title = dialog.querySelector("h2");
  if (!dialog.hasAttribute("aria-label") && title) {
    title.id ||= `${overlay.id || "dialog"}-title`;
    dialog.setAttribute("aria-labelledby", title.id);
  }
  const open: Open = { overlay, dialog, cancel, opener: document.activeElement };
  stack.push(open);
  if (!listening) {
    document.addEventListener("keydown", onKey);
    listening = true;
  }
  document.body.append(overlay);
  applyInert();
  // Chosen once the caller has filled the dialog in, unless it has put the focus inside already.
  queueMicrotask(() => {
    if (!stack.includes(open) || dialog.contains(document.activeElement)) return;
    const list = stops(dialog);
    const first = focus ?? list.find((el) => el.matches("input, select, textarea")) ?? list.find((el) => el.matches(".primary")) ?? list[0];
    first?.focus();
  });
  return () => {
    const i = stack.indexOf(open);
    if (i < 0) return;
    stack.splice(i, 1);
    overlay.remove();
    applyInert();
    // A control redrawn while the dialog was open (the details after a rescan) is found by its id.
    let back = open.opener;
    if (back && !back.isConnected && back.id) back = document.getElementById(back.id);
    if (i === stack.length && back instanceof HTMLElement && back.isConnected) back.focus();
  };
}
