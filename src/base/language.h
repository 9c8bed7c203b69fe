#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

enum class MorvoLanguage { es, en };

// Where the chosen language is kept. The settings store, a layer above, installs itself here when
// it is linked in; until then the choice lives in memory for this run.
struct LanguageStore {
    std::optional<std::string> (*read)() = nullptr;
    void (*write)(const std::string& raw) = nullptr;
};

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
    // The page script that sets window.morvoLanguage (installed by PageLanguage).
    static std::string script(MorvoLanguage language);
    static void useStore(LanguageStore store);
};

// One of two complete texts by the language current at the moment of the call.
std::string L(std::string_view spanish, std::string_view english);

} // namespace morvo
