/*
 * Hands a web view the language script, both for later loads and for the page already showing.
 */
#include "platform/page_language.h"

namespace morvo {

void PageLanguage::inject(WebView& view, MorvoLanguage language) {
    view.addUserScript(Language::script(language));
}

void PageLanguage::apply(WebView& view, MorvoLanguage language) {
    // Clears all of the view's user scripts, not only the language one.
    view.removeAllUserScripts();
    inject(view, language);
    view.run(Language::script(language) + "window.dispatchEvent(new Event('morvolanguagechange'));");
}

} // namespace morvo
