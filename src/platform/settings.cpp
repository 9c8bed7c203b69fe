#include "platform/settings.h"

#include "base/files.h"

namespace morvo {

std::optional<std::string> Settings::string(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::vector<std::string>> Settings::strings(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {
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
    if (it == values_.end()) return std::nullopt;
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

FileSettings::FileSettings(std::filesystem::path file) : file_(std::move(file)) {
    if (auto text = Files::readText(file_, 16 << 20))
        if (auto v = JsonText::parse(*text); v && v->is_object()) values_ = std::move(*v);
}

std::filesystem::path FileSettings::standardFile() { return Files::configHome() / "morvo-library" / "settings.json"; }

std::optional<Json> FileSettings::value(const std::string& key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void FileSettings::set(const std::string& key, Json value) {
    std::lock_guard g(lock_);
    values_[key] = std::move(value);
    save();
}

void FileSettings::remove(const std::string& key) {
    std::lock_guard g(lock_);
    values_.erase(key);
    save();
}

void FileSettings::save() {
    // A settings write that fails keeps the previous file; the value still holds for this run.
    if (!Files::makeFolders(file_.parent_path(), 0700)) return;
    (void)Files::writeAtomic(file_, JsonText::write(values_), 0600);
}

} // namespace morvo
