#include "base/language.h"

#include "platform/settings.h"
#include "platform/web_view.h"

#include <cctype>
#include <cstdlib>

namespace morvo {

static constexpr const char* languageKey = "morvoLanguage";

std::optional<MorvoLanguage> Language::from(std::string_view raw) {
    if (raw == "es") return MorvoLanguage::es;
    if (raw == "en") return MorvoLanguage::en;
    return std::nullopt;
}

std::string Language::raw(MorvoLanguage language) { return language == MorvoLanguage::es ? "es" : "en"; }

std::vector<std::string> Language::preferred() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view s = list;
        while (!s.empty()) {
            auto cut = s.find(':');
            if (auto item = s.substr(0, cut); !item.empty()) out.emplace_back(item);
            if (cut == std::string_view::npos) break;
            s.remove_prefix(cut + 1);
        }
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(var); v && *v) {
            out.emplace_back(v);
            break;
        }
    }
    return out;
}

MorvoLanguage Language::choose(const std::vector<std::string>& preferred) {
    for (const auto& entry : preferred) {
        auto cut = entry.find_first_of("-_");
        std::string head = entry.substr(0, cut);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == "es") return MorvoLanguage::es;
        if (head == "en") return MorvoLanguage::en;
    }
    return MorvoLanguage::en;
}

MorvoLanguage Language::current() {
    if (auto stored = Settings::shared().string(languageKey))
        if (auto l = from(*stored)) return *l;
    return choose(preferred());
}

void Language::save(MorvoLanguage language) { Settings::shared().set(languageKey, raw(language)); }

std::string Language::script(MorvoLanguage language) { return "window.morvoLanguage = '" + raw(language) + "';"; }

void Language::inject(WebView& view, MorvoLanguage language) { view.addUserScript(script(language)); }

void Language::apply(WebView& view, MorvoLanguage language) {
    view.removeAllUserScripts();
    inject(view, language);
    view.run(script(language) + "window.dispatchEvent(new Event('morvolanguagechange'));");
}

std::string L(std::string_view spanish, std::string_view english) {
    return std::string(Language::current() == MorvoLanguage::es ? spanish : english);
}

} // namespace morvo
