#pragma once
#include "base/blocking.h"
#include "base/bytes.h"
#include "base/result.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

namespace morvo {

// Every helper below that touches the disk is a BlockingCall: on the main thread it is reported.
struct Files {
    Files() = delete;
    // The whole file, or the reason it cannot be read (missing, not a regular file, larger than
    // `cap` bytes, a read error).
    static Result<Bytes> read(const std::filesystem::path& path, size_t cap,
                              CallSite caller = CallSite::here());
    static Result<std::string> readText(const std::filesystem::path& path, size_t cap,
                                        CallSite caller = CallSite::here());
    // Writes through a temporary file in the same folder, flushed and renamed over the target, and
    // the folder flushed after the rename, so the target is either the old file or the new one even
    // after a power loss. An existing target keeps its mode; a new one gets `mode`. On failure the
    // old file is untouched and no temporary is left, except when only the folder flush after the
    // rename failed: the new file then has the name, and the error says so (see unconfirmed). Temporaries
    // that a killed process left in the folder are removed first (see removeStale). `Flush::None` skips both
    // flushes, for caches whose readers refuse anything incomplete and rebuild it: readers still see the old
    // file or the whole new one, but a power loss may leave either, or a broken file.
    // `Stale::Kept` skips removeStale, for a caller writing many files into one folder that has
    // called it once itself.
    enum class Flush { Disk, None };
    enum class Stale { Remove, Kept };
    static Result<void> writeAtomic(const std::filesystem::path& path, ByteView data, mode_t mode = 0644,
                                    Flush flush = Flush::Disk, Stale stale = Stale::Remove,
                                    CallSite caller = CallSite::here());
    static Result<void> writeAtomic(const std::filesystem::path& path, std::string_view data,
                                    mode_t mode = 0644, Flush flush = Flush::Disk,
                                    Stale stale = Stale::Remove, CallSite caller = CallSite::here()) {
        return writeAtomic(path, asBytes(data), mode, flush, stale, caller);
    }
    // The same through a temporary, but the file only takes the name when no file has it: an
    // existing one is never replaced (the error then is the system's "File exists").
    static Result<void> writeNew(const std::filesystem::path& path, ByteView data, mode_t mode = 0644,
                                 CallSite caller = CallSite::here());
    // Renames `from` to `to` only when no file has that name.
    static Result<void> moveNew(const std::filesystem::path& from, const std::filesystem::path& to,
                                CallSite caller = CallSite::here());
    // Hidden temporaries carry this mark (".name.morvo-partial-XXXXXX", ".morvo-partial-<uuid>") so
    // that what a killed process leaves behind can be told from the user's own files.
    static constexpr std::string_view partialMark = "morvo-partial-";
    // The hidden name of a temporary or staging entry for `name` in the same folder.
    static std::string partialName(std::string_view name);
    // Removes the marked temporaries (files or staging folders) directly in `folder` that are older
    // than this process, so none of this run's own work in progress is touched. Returns how many
    // were removed; a folder that cannot be listed removes nothing.
    static size_t removeStale(const std::filesystem::path& folder, CallSite caller = CallSite::here());
    // Why a write failed, in the user's words, when the cause is one they can act on: a full disk
    // or quota, a read-only disk, no permission, a failing disk. None for other errors, which the
    // writes above give in the system's words.
    static std::optional<std::string> writeCause(int err);
    // The cause a failed write gave, when it is one of those or an unconfirmed write, else `otherwise`.
    static std::string writeFailure(const Error& error, std::string otherwise);
    // Flushes a folder's entries (a rename or a new file in it) to disk.
    static Result<void> syncFolder(const std::filesystem::path& folder, CallSite caller = CallSite::here());
    // Whether a failed write did put the new file in place, its durability alone unconfirmed.
    static bool unconfirmed(const Error& error);
    // The folder flush the writes use after the rename; tests pass one that fails, and nullptr
    // brings back syncFolder.
    using FolderSync = Result<void> (*)(const std::filesystem::path& folder);
    static void setFolderSync(FolderSync sync);
    // Creates the folder and missing parents; new folders get `mode`.
    static Result<void> makeFolders(const std::filesystem::path& path, mode_t mode = 0755,
                                    CallSite caller = CallSite::here());
    // $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME with their usual defaults under $HOME.
    static std::filesystem::path configHome();
    static std::filesystem::path dataHome();
    static std::filesystem::path cacheHome();
    static std::filesystem::path home();
};

} // namespace morvo
