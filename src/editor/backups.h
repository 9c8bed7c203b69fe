#pragma once
// The backups "apply" keeps of an asset's file: made before the file is replaced, listed per file,
// and written back over it through the same checked write. Any thread; the file work blocks.
#include "base/bytes.h"
#include "base/result.h"
#include "catalog/catalog.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

struct Backup {
    std::string id;        // the backup's file name in the backups folder
    std::int64_t time = 0; // when it was made, in seconds since 1970 (from its name)
    std::uintmax_t size = 0;
};

struct Restored {
    std::string kept;   // the backup of what the restore replaced
    std::string digest; // the file's content digest now
};

struct Backups {
    Backups() = delete;

    // "<seconds>-<8 upper-case hex digits>-<file name>": the name every backup has.
    static std::string name(const std::filesystem::path& original, std::int64_t seconds,
                            std::string_view tag);
    // The seconds of a name of that form for exactly this file name; none for any other name.
    static std::optional<std::int64_t> timeOf(std::string_view name, std::string_view fileName);

    // Writes `content`, the content of `original` (an absolute path), as a new backup in `dir`
    // (created when missing), never replacing a file, with a record of which file it came from so
    // that a file is never offered another one's backup. Gives the backup's name.
    static Result<std::string>
    keep(const std::filesystem::path& dir, const std::filesystem::path& original, ByteView content,
         std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

    // The backups in `dir` recorded for exactly `original`, newest first. Files whose record is
    // missing or names another file, empty or resized files, and anything that is not a regular
    // file are left out.
    static std::vector<Backup> list(const std::filesystem::path& dir, const std::filesystem::path& original);

    // Writes backup `id` back over the entry's file: the file must still have the digest
    // `expected`; the backup must be one of its own and still hold what was recorded; what it
    // replaces is kept as a new backup first; then the file is replaced through a temporary
    // (flushed, renamed, the folder flushed). An unconfirmed folder flush (Files::unconfirmed)
    // means the file was replaced.
    static Result<Restored> restore(const Source& source, const Entry& item, const std::string& expected,
                                    const std::string& id, const std::filesystem::path& dir);

    // Where the records of the backups in `dir` are kept: beside it, so the backups folder holds
    // only backups.
    static std::filesystem::path records(const std::filesystem::path& dir);
};

} // namespace morvo
