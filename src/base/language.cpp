/*
 * Settles which of the two interface languages applies and picks between paired texts by it. Each
 * L() call asks current() afresh, which tries the installed store, or the in-memory choice when
 * there is none, and then the environment through preferred() and choose(). The shared state is
 * three atomics, so callers take no lock.
 */
#include "base/language.h"

#include "base/ascii.h"

#include <atomic>
#include <cstdlib>

namespace morvo {
namespace {

using ReadStored = std::optional<std::string> (*)();
using WriteStored = void (*)(const std::string&);

// Set once when the store installs itself, read from any thread by L().
constinit std::atomic<ReadStored> storedRead{nullptr};
constinit std::atomic<WriteStored> storedWrite{nullptr};
// The choice of this run when no store is installed: -1 none, else the enum's value.
constinit std::atomic<int> inMemory{-1};

} // namespace

void Language::useStore(LanguageStore store) {
    storedRead.store(store.read);
    storedWrite.store(store.write);
}

std::optional<MorvoLanguage> Language::from(std::string_view raw) {
    if (raw == "es")
        return MorvoLanguage::es;
    if (raw == "en")
        return MorvoLanguage::en;
    return std::nullopt;
}

std::string Language::raw(MorvoLanguage language) {
    return language == MorvoLanguage::es ? "es" : "en";
}

std::vector<std::string> Language::preferred() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view s = list;
        while (!s.empty()) {
            auto cut = s.find(':');
            // Empty items are skipped, so "fr::es" gives fr and es. On the last item cut is npos,
            // and substr then takes the whole rest.
            if (auto item = s.substr(0, cut); !item.empty())
                out.emplace_back(item);
            if (cut == std::string_view::npos)
                break;
            s.remove_prefix(cut + 1);
        }
    }
    // The first variable that is set and not empty ends the search, so LANG counts only when both
    // others are unset or empty.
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
        // "es_MX.UTF-8" is cut to "es". List order decides, so fr, es, en chooses Spanish.
        auto cut = entry.find_first_of("-_");
        std::string head = Ascii::lower(entry.substr(0, cut));
        if (head == "es")
            return MorvoLanguage::es;
        if (head == "en")
            return MorvoLanguage::en;
    }
    return MorvoLanguage::en;
}

MorvoLanguage Language::current() {
    // With a store installed inMemory is not consulted, so a choice saved before useStore() no
    // longer counts. A missing or unrecognised stored text falls through to the environment.
    if (auto read = storedRead.load()) {
        if (auto stored = read())
            if (auto l = from(*stored))
                return *l;
    } else if (int kept = inMemory.load(); kept >= 0) {
        return static_cast<MorvoLanguage>(kept);
    }
    return choose(preferred());
}

void Language::save(MorvoLanguage language) {
    if (auto write = storedWrite.load())
        write(raw(language));
    else
        inMemory.store(static_cast<int>(language));
}

std::string Language::script(MorvoLanguage language) {
    return "window.morvoLanguage = '" + raw(language) + "';";
}

std::string L(std::string_view spanish, std::string_view english) {
    return std::string(Language::current() == MorvoLanguage::es ? spanish : english);
}

} // namespace morvo
