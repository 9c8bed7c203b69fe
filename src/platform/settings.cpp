#include "platform/settings.h"

#include "base/files.h"
#include "base/language.h"
#include "base/log.h"

#include <utility>

namespace morvo {

std::optional<std::string> Settings::string(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::vector<std::string>> Settings::strings(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string())
            return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {
constexpr const char* languageKey = "morvoLanguage";

// The language choice is one of the settings; base reads it through this hook.
[[maybe_unused]] const bool languageStored = [] {
    Language::useStore({[] { return Settings::shared().string(languageKey); },
                        [](const std::string& raw) { Settings::shared().set(languageKey, raw); }});
    return true;
}();

std::mutex sharedLock;
std::shared_ptr<Settings>& sharedSlot() {
    static std::shared_ptr<Settings> slot = std::make_shared<MemorySettings>();
    return slot;
}
} // namespace

Settings& Settings::shared() {
    std::lock_guard g(sharedLock);
    return *sharedSlot();
}

void Settings::setShared(std::shared_ptr<Settings> settings) {
    std::lock_guard g(sharedLock);
    sharedSlot() = settings ? std::move(settings) : std::make_shared<MemorySettings>();
}

std::optional<Json> MemorySettings::value(const std::string& key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

void MemorySettings::set(const std::string& key, Json value) {
    std::lock_guard g(lock_);
    values_[key] = std::move(value);
}

void MemorySettings::remove(const std::string& key) {
    std::lock_guard g(lock_);
    values_.erase(key);
}

FileSettings::FileSettings(std::filesystem::path file)
    : file_(std::move(file)), writer_([file = file_](const std::string& text) -> Result<void> {
          auto saved = Files::makeFolders(file.parent_path(), 0700);
          if (saved)
              saved = Files::writeAtomic(file, text, 0600);
          if (!saved)
              return fail(file.string() + ": " + saved.error().text);
          return {};
      }) {
    if (auto text = Files::readText(file_, 16 << 20))
        if (auto v = JsonText::parse(*text); v && v->is_object()) {
            values_ = std::move(*v);
            return;
        }
    setAside_ = SetAside::move(file_);
    readOnly_ = setAside_ && !setAside_->kept;
}

std::filesystem::path FileSettings::standardFile() {
    return Files::configHome() / "morvo-library" / "settings.json";
}

std::optional<Json> FileSettings::value(const std::string& key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return *it;
}

// What a best-effort write leaves when it fails: a line in the log.
FileSettings::Kept FileSettings::logFailure() const {
    return [file = file_](Result<void> kept) {
        if (!kept)
            Log::warning("settings not written", {{"file", file}, {"error", kept.error()}});
    };
}

// Preferences (language, models, window frame) are written best effort: a failed write keeps the
// previous file and the value still holds for this run, which is all a preference needs; the log
// keeps the reason.
void FileSettings::set(const std::string& key, Json value) {
    std::lock_guard g(lock_);
    values_[key] = std::move(value);
    save(logFailure());
}

void FileSettings::remove(const std::string& key) {
    std::lock_guard g(lock_);
    values_.erase(key);
    save(logFailure()); // as for set: the removal holds for this run
}

void FileSettings::keep(const std::string& key, Json value, Kept done) {
    std::lock_guard g(lock_);
    values_[key] = std::move(value);
    save(std::move(done));
}

std::optional<SetAside> FileSettings::takeSetAside() {
    std::lock_guard g(lock_);
    return std::exchange(setAside_, std::nullopt);
}

void FileSettings::save(Kept done) {
    if (readOnly_) {
        if (done)
            done(fail(file_.string() + ": " +
                      L("no se escribe mientras no se pueda apartar el archivo ilegible",
                        "not written while the unreadable file cannot be moved aside")));
        return;
    }
    // Written in the order of the changes: the text is made under the lock that orders them.
    writer_.schedule(JsonText::write(values_), std::move(done));
}

} // namespace morvo
