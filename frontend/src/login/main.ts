import "./style.css";
import { Bridge, errorText } from "../shared/bridge";
import { h } from "../shared/dom";
import { bindText, L, refreshTexts, onLanguageChange } from "../shared/i18n";
import { languageSwitch } from "../shared/language";

const library = new Bridge("library");

type State = "restoring" | "opening" | "idle" | "waiting";
let state: State = "restoring";
let message: { es: string; en: string } | string | null = null;

const status = h("div", { class: "status", id: "status", role: "status", "aria-live": "polite" });
const signIn = h("button", { class: "primary", id: "sign-in", on: { click: () => void login() } });
const cancel = h("button", { id: "cancel", on: { click: () => void cancelLogin() } });
bindText(cancel, "Cancelar", "Cancel");

// The sign-in runs in the browser on the configured site, which offers its own accounts or a
// provider; the program says which, and until it has, the button names the browser.
type SignInMethod = { method: "account" | "browser" } | { method: "provider"; provider: string };
let method: SignInMethod = { method: "browser" };

function signInText(): string {
  if (method.method === "account") return L("Iniciar sesión con tu cuenta del equipo", "Sign in with your team account");
  if (method.method === "provider") return L(`Iniciar sesión con ${method.provider}`, `Sign in with ${method.provider}`);
  return L("Iniciar sesión en el navegador", "Sign in with your browser");
}

async function askMethod() {
  try {
    const m = await library.send<SignInMethod>("signInMethod");
    if (m?.method === "account" || m?.method === "browser") method = { method: m.method };
    else if (m?.method === "provider" && typeof m.provider === "string" && m.provider)
      method = { method: "provider", provider: m.provider };
  } catch {
    // An older or unreachable site: the browser wording stays.
  }
  render();
}

function render() {
  signIn.textContent = signInText();
  signIn.hidden = state !== "idle";
  cancel.hidden = state !== "waiting";
  status.replaceChildren();
  status.className = "status";
  if (state === "restoring") status.append(h("span", { class: "spinner" }), " ", L("Recuperando tu sesión…", "Restoring your session…"));
  else if (state === "opening") status.append(h("span", { class: "spinner" }), " ", L("Abriendo el catálogo…", "Opening the catalog…"));
  else if (state === "waiting")
    status.append(h("span", { class: "spinner" }), " ", L("Completa el acceso en el navegador…", "Finish signing in in your browser…"));
  if ((state === "idle" || state === "waiting") && message) {
    const text = typeof message === "string" ? message : L(message.es, message.en);
    status.replaceChildren(h("div", { class: "error-text", id: "message", text }));
    if (state === "waiting") status.prepend(h("span", { class: "spinner" }), " ");
  }
}

async function restore() {
  state = "restoring";
  render();
  try {
    // true: the program shows the catalog page itself; false: no stored session.
    const ok = await library.send("restore");
    state = ok === true ? "opening" : "idle";
    message = null;
  } catch (e) {
    state = "idle";
    message = errorText(e);
  }
  render();
}

let attempt = 0;
async function login() {
  const mine = ++attempt;
  state = "waiting";
  message = null;
  render();
  try {
    const ok = await library.send("login");
    if (mine === attempt) state = ok === true ? "opening" : "idle";
  } catch (e) {
    if (mine === attempt) {
      state = "idle";
      message = errorText(e);
    }
  }
  render();
}

async function cancelLogin() {
  attempt++;
  state = "idle";
  message = null;
  render();
  try {
    await library.send("cancelLogin");
  } catch (e) {
    message = errorText(e);
    render();
  }
}

function start() {
  document.title = "Morvo Library";
  const card = h(
    "main",
    { class: "card" },
    h("h1", { text: "Morvo Library" }),
    bindText(
      h("p", { class: "dim" }),
      "Catálogo de arte del equipo. Inicia sesión con tu cuenta del equipo.",
      "Your team's art catalog. Sign in with your team account.",
    ),
    h("div", { class: "actions" }, signIn, cancel),
    status,
    languageSwitch(library),
  );
  document.body.append(card);
  onLanguageChange(render);
  refreshTexts();
  void askMethod();
  void restore();
}

start();
