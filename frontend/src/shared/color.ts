// WebKit leaves colour inputs out of the Tab order: a button in it shows the colour and opens the
// input's chooser, which the mouse can still reach directly.
import { h } from "./dom";

export function colorButton(input: HTMLInputElement, id: string, label: string): HTMLButtonElement {
  input.tabIndex = -1;
  const button = h("button", {
    type: "button",
    class: "color-chip",
    id,
    title: label,
    "aria-label": label,
    on: { click: () => input.click() },
  });
  const paint = () => (button.style.background = input.value);
  input.addEventListener("input", paint);
  input.addEventListener("change", paint);
  paint();
  return button;
}
