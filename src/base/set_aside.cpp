#include "base/set_aside.h"

#include "base/files.h"
#include "base/language.h"
#include "base/log.h"

#include <ctime>

namespace morvo {
namespace fs = std::filesystem;

namespace {

std::string stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

} // namespace

std::optional<SetAside> SetAside::move(const fs::path& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found)
        return std::nullopt;
    SetAside aside{file, std::nullopt, {}};
    const std::string base = file.filename().string() + ".bad-" + stamp();
    // Two in the same second (a second window, a test) take the next free number.
    for (int n = 1; n < 100; ++n) {
        fs::path to = file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        auto moved = Files::moveNew(file, to);
        if (moved) {
            aside.kept = to;
            // The move holds for this run either way; only a crash soon after could undo it.
            if (auto synced = Files::syncFolder(file.parent_path()); !synced)
                Log::warning("folder not flushed",
                             {{"folder", file.parent_path()}, {"error", synced.error()}});
            break;
        }
        aside.why = moved.error().text;
        if (fs::symlink_status(to, ec).type() == fs::file_type::not_found)
            break; // not for the name: another will fail the same way
    }
    return aside;
}

std::string SetAside::message() const {
    const std::string name = file.filename().string();
    return L("No se pudo leer " + name + ".", name + " could not be read.");
}

std::string SetAside::informative() const {
    if (kept)
        return L("Se usan los valores predeterminados. El archivo anterior se guardó como " + kept->string() +
                     ".",
                 "The defaults are in use. The old file was kept as " + kept->string() + ".");
    return L("Se usan los valores predeterminados y " + file.string() +
                 " se deja como está, sin escribir en él (no se pudo apartar: " + why + ").",
             "The defaults are in use and " + file.string() +
                 " is left as it is, without writing to it (it could not be moved aside: " + why + ").");
}

} // namespace morvo
