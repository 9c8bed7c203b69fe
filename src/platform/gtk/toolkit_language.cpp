#include "platform/gtk/toolkit_language.h"

#include <gtk/gtk.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace morvo {

void ToolkitLanguage::prepare() {
    gtk_disable_setlocale();
    if (!std::setlocale(LC_ALL, ""))
        std::setlocale(LC_ALL, "C.UTF-8");
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (!messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0)
        std::setlocale(LC_MESSAGES, "C.UTF-8");
}

std::string ToolkitLanguage::list(MorvoLanguage language, const char* current) {
    const std::string wanted = Language::raw(language);
    std::string_view now = current ? current : "";
    std::string_view first = now.substr(0, now.find(':'));
    // "es_MX:es" stays as the user wrote it when the program shows Spanish too.
    if (first.substr(0, first.find_first_of("_-@.")) == wanted)
        return std::string(now);
    return wanted;
}

void ToolkitLanguage::follow(MorvoLanguage language) {
    const char* current = std::getenv("LANGUAGE");
    std::string wanted = list(language, current);
    if (current && wanted == current)
        return;
    setenv("LANGUAGE", wanted.c_str(), 1);
    // gettext keeps the texts it has found; naming the same domain again makes it look them up anew.
    textdomain(textdomain(nullptr));
}

} // namespace morvo
