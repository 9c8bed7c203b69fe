#pragma once
// The language as the web pages learn it: a script that sets window.morvoLanguage before any page
// script runs, and an event that tells a loaded page about a change.
#include "base/language.h"
#include "platform/web_view.h"

namespace morvo {

struct PageLanguage {
    PageLanguage() = delete;
    // Every page the view loads from now on starts with window.morvoLanguage set.
    static void inject(WebView& view, MorvoLanguage language);
    // Replaces the installed script and tells the loaded page ("morvolanguagechange").
    static void apply(WebView& view, MorvoLanguage language);
};

} // namespace morvo
