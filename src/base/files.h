#pragma once
#include "base/bytes.h"
#include "base/result.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace morvo {

struct Files {
    Files() = delete;
    // The whole file, or no value when it cannot be read or is larger than `cap` bytes.
    static std::optional<Bytes> read(const std::filesystem::path& path, size_t cap);
    static std::optional<std::string> readText(const std::filesystem::path& path, size_t cap);
    // Writes through a temporary file in the same folder, flushed and renamed over the target, so
    // the target is either the old file or the new one. An existing target keeps its mode;
    // a new one gets `mode`. On failure the old file is untouched and no temporary is left.
    static Result<void> writeAtomic(const std::filesystem::path& path, ByteView data, mode_t mode = 0644);
    static Result<void> writeAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644) {
        return writeAtomic(path, asBytes(data), mode);
    }
    // Creates the folder and missing parents; new folders get `mode`.
    static Result<void> makeFolders(const std::filesystem::path& path, mode_t mode = 0755);
    // $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME with their usual defaults under $HOME.
    static std::filesystem::path configHome();
    static std::filesystem::path dataHome();
    static std::filesystem::path cacheHome();
    static std::filesystem::path home();
};

} // namespace morvo
