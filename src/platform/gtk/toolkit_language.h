#pragma once
// GTK's own texts (file and colour choosers, a field's menu) come from its gettext catalogs, which
// follow $LANGUAGE; the program's language is chosen in the program, so GTK is told it here.
#include "base/language.h"

#include <string>

namespace morvo {

struct ToolkitLanguage {
    ToolkitLanguage() = delete;
    // Before GTK starts: the locale of the environment, with messages under "C.UTF-8" when that
    // locale is "C" or missing (gettext ignores $LANGUAGE under "C"; no Spanish locale need be
    // installed, only GTK's catalogs). GTK is then told not to set the locale again.
    static void prepare();
    // GTK's texts in `language` from now on; nothing happens when they already are. Main thread.
    static void follow(MorvoLanguage language);
    static void follow() { follow(Language::current()); }
    // The $LANGUAGE list that puts `language` first, keeping a list that already does.
    static std::string list(MorvoLanguage language, const char* current);
};

} // namespace morvo
