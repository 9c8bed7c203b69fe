// What the program and the pages put on the window object.
interface MorvoMessageHandler {
  postMessage(body: unknown): Promise<unknown>;
}

interface Window {
  /** Set by the program at document start: the interface language. */
  morvoLanguage?: string;
  webkit?: { messageHandlers?: Record<string, MorvoMessageHandler | undefined> };
  /** Editors: whether the document differs from what was last applied or saved. */
  hasEdits?: () => boolean;
  /** Editors: the program saw another program change the edited file. */
  fileChanged?: () => void;
  /** Editors: the close prompt's save ("apply", "export" or "copy"); true when it was started. */
  saveBeforeClose?: (how: string) => boolean;
  /** Catalog: asks for a scan ("catalogRows"). */
  reloadCatalog?: (force?: boolean) => void;
  /** Catalog: sharing became available or unavailable; the page asks for "serverInfo" again. */
  sharingChanged?: () => void;
}
