#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

class WebView;

enum class MorvoLanguage { es, en };

struct Language {
    Language() = delete;
    // The stored choice when it is exactly "es" or "en", else the system's preferred languages,
    // else English. Read on every call, from any thread.
    static MorvoLanguage current();
    static void save(MorvoLanguage language);
    static std::optional<MorvoLanguage> from(std::string_view raw);
    static std::string raw(MorvoLanguage language);
    // The system's preferred languages: $LANGUAGE (a ":" list), then $LC_ALL, $LC_MESSAGES, $LANG.
    static std::vector<std::string> preferred();
    // The language a preferred-languages list chooses (English when none matches).
    static MorvoLanguage choose(const std::vector<std::string>& preferred);
    static std::string script(MorvoLanguage language);
    static void inject(WebView& view, MorvoLanguage language);
    static void apply(WebView& view, MorvoLanguage language);
};

// One of two complete texts by the language current at the moment of the call.
std::string L(std::string_view spanish, std::string_view english);

} // namespace morvo
