import { Bridge } from "./bridge";
import { h, toast } from "./dom";
import { language, onLanguageChange, bindText } from "./i18n";

/** Español / English buttons; the program answers and then announces the change to the page. */
export function languageSwitch(bridge: Bridge): HTMLElement {
  const box = h("div", { class: "lang", role: "group" });
  bindText(box, "Idioma", "Language", "aria-label");
  const buttons = (["es", "en"] as const).map((code) =>
    h("button", {
      class: "lang-" + code,
      text: code === "es" ? "Español" : "English",
      on: { click: () => void choose(code) },
    }),
  );
  box.append(...buttons);
  const mark = () => buttons.forEach((b, i) => b.setAttribute("aria-pressed", String((i === 0 ? "es" : "en") === language())));
  onLanguageChange(mark);
  mark();

  async function choose(code: "es" | "en") {
    try {
      await bridge.send("language", { language: code });
      // The program runs the change script too; doing it here keeps the page right if it did not.
      if (window.morvoLanguage !== code) {
        window.morvoLanguage = code;
        window.dispatchEvent(new Event("morvolanguagechange"));
      }
    } catch (e) {
      toast((e as Error).message, "error");
    }
  }
  return box;
}
