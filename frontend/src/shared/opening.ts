// Runs in an editor page's head, before its body is read: the opening state the HTML carries shows
// its text in the window's language (set by the program's document-start script) from the first frame.
import { language } from "./i18n";

document.documentElement.lang = language();
