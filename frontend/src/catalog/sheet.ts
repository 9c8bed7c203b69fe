import { h } from "../shared/dom";
import { showModal } from "../shared/modal";

/** An in-page sheet over the catalog, modal; Escape and the close button dismiss it. */
export function sheet(id: string, title: string, closeText: string, onClose?: () => void) {
  const body = h("div", { class: "sheet-body" });
  const foot = h("div", { class: "sheet-foot" });
  const head = h("div", { class: "sheet-head" }, h("h2", { text: title }));
  const closeButton = h("button", { class: "sheet-close", text: closeText, on: { click: () => close() } });
  head.append(closeButton);
  const overlay = h("div", { class: "overlay", id }, h("div", { class: "sheet", "aria-label": title }, head, body, foot));
  let dismiss = () => {};
  function close() {
    dismiss();
    onClose?.();
  }
  dismiss = showModal(overlay, close);
  return { overlay, head, body, foot, close };
}
