// While the team server cannot be reached the catalog works on its own: sharing is unavailable,
// and a notice says so until the program tells the page that sharing is back.
import { bindText, L } from "../shared/i18n";
import { toast, type Toast } from "../shared/dom";
import { state } from "./state";

const unreachable = [
  "No se puede conectar con la biblioteca del equipo; reintentando",
  "The team library cannot be reached; retrying",
] as const;

let notice: Toast | null = null;

/** The program answered "serverInfo" with local: the team server is not reached. */
export function sharingUnavailable(): boolean {
  return state.server?.local === true;
}

export function unreachableText(): string {
  return L(...unreachable);
}

/** Shows the notice while sharing is unavailable and removes it once it is back; a notice the
 * user closed stays closed for that spell. */
export function showReach(): void {
  if (!sharingUnavailable()) {
    notice?.dismiss();
    notice = null;
  } else if (!notice) {
    notice = toast(unreachableText(), "error", { timeout: 0 });
    notice.element.id = "unreachable";
    const text = notice.element.querySelector(".toast-text");
    if (text) bindText(text, ...unreachable);
  }
}
