// Two-language texts. The program sets window.morvoLanguage before any page script runs and, in the
// main window, announces a change with the "morvolanguagechange" event.

export type Language = "es" | "en";

let fixed: Language | null = null;

export function language(): Language {
  if (fixed) return fixed;
  const v = window.morvoLanguage;
  if (v === "es" || v === "en") return v;
  const nav = (navigator.language || "en").toLowerCase();
  return nav.startsWith("es") ? "es" : "en";
}

/** Picks the Spanish or the English text by the language current now. */
export function L(es: string, en: string): string {
  return language() === "es" ? es : en;
}

/** A count with its noun in the current language: "1 part", "2 parts". */
export function count(n: number, es: [one: string, many: string], en: [one: string, many: string]): string {
  return `${n} ${L(n === 1 ? es[0] : es[1], n === 1 ? en[0] : en[1])}`;
}

/** Editor windows keep the language they were opened with. */
export function fixLanguage(): void {
  fixed = language();
}

type Binding = { node: Node; es: string; en: string; attr?: string };
const bindings: Binding[] = [];
const listeners: Array<() => void> = [];

/** A static text of the page that follows language changes. */
export function bindText<T extends Node>(node: T, es: string, en: string, attr?: string): T {
  const b: Binding = { node, es, en, attr };
  bindings.push(b);
  applyBinding(b);
  return node;
}

function applyBinding(b: Binding) {
  const text = L(b.es, b.en);
  if (b.attr && b.node instanceof Element) b.node.setAttribute(b.attr, text);
  else b.node.textContent = text;
}

/** Calls `fn` after each language change; the returned function stops that. */
export function onLanguageChange(fn: () => void): () => void {
  listeners.push(fn);
  return () => {
    const at = listeners.indexOf(fn);
    if (at >= 0) listeners.splice(at, 1);
  };
}

export function refreshTexts(): void {
  document.documentElement.lang = language();
  for (const b of bindings) applyBinding(b);
  for (const fn of listeners) fn();
}

window.addEventListener("morvolanguagechange", () => {
  if (!fixed) refreshTexts();
});
