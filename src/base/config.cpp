/*
 * Reads the settings from a JSON file over the defaults in Config, keeps one copy for the process,
 * and finds the folder of the program's resources. The shared copy is loaded on first use unless
 * setShared has supplied one, and a mutex guards the slot that holds it. What load set aside stays
 * in that copy until takeSetAside hands it out.
 */
#include "base/config.h"

#include "base/files.h"
#include "base/json.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace morvo {
namespace fs = std::filesystem;

fs::path Config::standardFile() {
    // A variable that is set but empty counts as not set.
    if (const char* p = std::getenv("MORVO_CONFIG"); p && *p)
        return p;
    return Files::configHome() / "morvo-library" / "config.json";
}

Config Config::load() {
    return load(standardFile());
}

Config Config::load(const fs::path& file) {
    Config c;
    auto text = Files::readText(file, 1 << 20);
    auto v = text ? JsonText::parse(*text) : std::nullopt;
    // A file that cannot be read, does not parse or holds something other than an object leaves
    // every setting at its default, and the file is handed to SetAside.
    if (!v || !v->is_object()) {
        c.setAside = SetAside::move(file);
        return c;
    }
    // A key that is absent or not a string leaves the field's default in place, so one wrong value
    // does not cost the other settings.
    auto take = [&](const char* key, std::string& field) {
        if (auto* m = JsonText::member(*v, key); m && m->is_string())
            field = m->get<std::string>();
    };
    take("libraryServer", c.libraryServer);
    take("secureTokenBase", c.secureTokenBase);
    take("signInOrigin", c.signInOrigin);
    take("signInFallbackOrigin", c.signInFallbackOrigin);
    take("firebaseProject", c.firebaseProject);
    take("hkdfLabel", c.hkdfLabel);
    take("keyringAccount", c.keyringAccount);
    take("openaiOrigin", c.openaiOrigin);
    take("anthropicOrigin", c.anthropicOrigin);
    take("caFile", c.caFile);
    take("signInMethod", c.signInMethod);
    return c;
}

namespace {
std::mutex configLock;
// Made on first call, so it does not depend on the order in which globals are initialized. Callers
// hold configLock.
std::unique_ptr<Config>& configSlot() {
    static std::unique_ptr<Config> slot;
    return slot;
}
} // namespace

// Loading happens under the lock, so two first callers cannot both load. The reference is good
// until setShared replaces the object it points to.
const Config& Config::shared() {
    std::lock_guard g(configLock);
    if (!configSlot())
        configSlot() = std::make_unique<Config>(load());
    return *configSlot();
}

void Config::setShared(Config config) {
    std::lock_guard g(configLock);
    configSlot() = std::make_unique<Config>(std::move(config));
}

std::optional<SetAside> Config::takeSetAside() {
    (void)shared();
    // Taken only after shared() has filled the slot and released the lock, which is not recursive.
    // The exchange empties the field, so a set-aside file is handed out once.
    std::lock_guard g(configLock);
    return std::exchange(configSlot()->setAside, std::nullopt);
}

fs::path Resources::folder() {
    std::error_code ec;
    // Page URLs are compared as absolute file URLs, so a relative setting is made absolute here.
    if (const char* p = std::getenv("MORVO_RESOURCES"); p && *p)
        return fs::absolute(p, ec).lexically_normal();
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return folderOf(ec ? fs::path() : exe);
}

fs::path Resources::folderOf(const fs::path& executable) {
    std::error_code ec;
    if (!executable.empty()) {
        fs::path dir = executable.parent_path();
        // For /opt/x/bin/app these are /opt/x/bin/resources, /opt/x/resources and
        // /opt/x/share/morvo-library/resources; the first that holds materials.json wins.
        for (fs::path candidate : {dir / "resources", dir.parent_path() / "resources",
                                   dir.parent_path() / "share" / "morvo-library" / "resources"})
            if (fs::exists(candidate / "materials.json", ec))
                return candidate;
#if defined(MORVO_BUILD_TREE) && defined(MORVO_SOURCE_RESOURCES)
        // The builder's source tree is only for the programs built beside it: an installed copy
        // must not read whatever lies at that path on another machine.
        fs::path tree = fs::weakly_canonical(MORVO_BUILD_TREE, ec);
        // Both paths are resolved first, so links do not matter, and then compared part by part:
        // /b/tree covers /b/tree/bin but not /b/tree2. An empty tree would match everything, so it
        // is ruled out.
        fs::path from = fs::weakly_canonical(dir, ec);
        if (!tree.empty() &&
            std::mismatch(tree.begin(), tree.end(), from.begin(), from.end()).first == tree.end())
            return MORVO_SOURCE_RESOURCES;
#endif
    }
    // The last resort, also taken when the executable's path is unknown; whether the folder exists
    // is not checked here.
    return fs::current_path(ec) / "resources";
}

} // namespace morvo
