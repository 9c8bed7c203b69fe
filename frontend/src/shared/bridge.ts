import { L } from "./i18n";

// Client of the window's message handler ("library" in the main window, "studio" in editors).
// Every message is one promise: it resolves with the reply value and rejects with an Error whose
// message is the reply's error text, already in the user's language.

function handler(name: string): MorvoMessageHandler | undefined {
  return window.webkit?.messageHandlers?.[name];
}

export class Bridge {
  constructor(readonly name: "library" | "studio") {}

  async send<T = unknown>(action: string, args: Record<string, unknown> = {}): Promise<T> {
    const h = handler(this.name);
    if (!h) throw new Error(noBridgeText());
    // A body holding something that cannot be cloned would never reach the program, and its
    // promise would never settle; a JSON round trip keeps only plain data.
    const body: unknown = JSON.parse(JSON.stringify({ ...args, action }));
    try {
      return (await h.postMessage(body)) as T;
    } catch (e) {
      throw new Error(errorText(e), { cause: e });
    }
  }
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}

function noBridgeText(): string {
  return L("Abre esta página desde Morvo Library.", "Open this page from Morvo Library.");
}
