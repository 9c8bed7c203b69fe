import { h } from "../shared/dom";

/** An in-page sheet over the catalog; Escape and the close button dismiss it. */
export function sheet(id: string, title: string, closeText: string, onClose?: () => void) {
  const body = h("div", { class: "sheet-body" });
  const foot = h("div", { class: "sheet-foot" });
  const head = h("div", { class: "sheet-head" }, h("h2", { text: title }));
  const closeButton = h("button", { class: "sheet-close", text: closeText, on: { click: () => close() } });
  head.append(closeButton);
  const overlay = h("div", { class: "overlay", id }, h("div", { class: "sheet", role: "dialog", "aria-label": title }, head, body, foot));
  function close() {
    overlay.remove();
    onClose?.();
  }
  overlay.addEventListener("keydown", (e) => { if (e.key === "Escape") close(); });
  document.getElementById(id)?.remove();
  document.body.append(overlay);
  closeButton.focus();
  return { overlay, head, body, foot, close };
}
