#pragma once
// Snapshot cache: one file per source root holding that source's entries under the fingerprint of
// the file statuses and registry members they were scanned from.
#include "base/result.h"
#include "catalog/catalog.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

// The lines of one source's fingerprint, collected during the walk.
class Fingerprint {
public:
    void addRegistry(std::string_view key, std::string_view value);
    // The file line from the file's own status (symbolic links not followed).
    void addFile(std::string_view relativePath, const struct stat& status);
    // The lines of another, such as one made for part of the same walk.
    void add(Fingerprint&& other);
    // SHA-256 of the sorted lines joined by "\n", in standard Base64 (44 characters).
    std::string finish() const;
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

struct SnapshotCache {
    SnapshotCache() = delete;
    // Lower-case hex SHA-256 of the root's absolute path followed by "/", plus ".json".
    static std::string fileName(const std::filesystem::path& root);
    // Compact JSON, keys in declaration order, every "/" written as "\/".
    static std::string encode(const Catalog::Snapshot& snapshot);
    static std::string encode(std::string_view fingerprint, const std::vector<Entry>& items);
    // Every key required with its JSON type; no value otherwise.
    static std::optional<Catalog::Snapshot> decode(std::string_view text);
    // A snapshot file is a digest on its first line, then the text: the lower-case hex SHA-256 of
    // the scan's format line followed by the SHA-256 of each MiB of the text. A byte changed
    // anywhere, or a file another format wrote, makes the file a miss that is rebuilt, never
    // entries served as true.
    static std::string seal(std::string_view text);
    // The text of a file in that form whose digest matches; none otherwise.
    static std::optional<std::string_view> unseal(std::string_view file);
    // The snapshot in `file` (sealed) when it holds exactly `fingerprint`. A file this process wrote or
    // read before and that has not changed since is not read again.
    static std::optional<std::vector<Entry>> load(const std::filesystem::path& file,
                                                  std::string_view fingerprint, bool remember = true);
    // The same entries as the inventory document writes them (with `source` as their index), in
    // consecutive pieces that are joined by ",", taken from the file's text without building them;
    // nothing is remembered.
    static std::optional<std::vector<std::string>>
    loadText(const std::filesystem::path& file, std::string_view fingerprint, std::int64_t source);
    // Creates the folder (new folders 0700) and replaces the file atomically with the sealed text;
    // the reason on failure.
    static Result<void> store(const std::filesystem::path& file, const Catalog::Snapshot& snapshot);
    static Result<void> store(const std::filesystem::path& file, const std::string& fingerprint,
                              const std::vector<Entry>& items, bool remember = true);
    // Forgets what this process remembers of snapshot files (tests).
    static void forget();
};

} // namespace morvo
