#pragma once
// Dangling references: places that name an asset their source does not have. The scan keeps them
// in a small file beside each snapshot, so a source taken from its snapshot still lists them; their
// lines are looked up only when someone lists them.
#include "base/result.h"
#include "catalog/catalog.h"
#include "catalog/references.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

struct DanglingCache {
    DanglingCache() = delete;
    // The file kept beside a snapshot file.
    static std::filesystem::path fileFor(const std::filesystem::path& snapshotFile);
    // The dangling references stored for exactly `fingerprint`; none when missing or foreign.
    static std::optional<std::vector<Finding>> load(const std::filesystem::path& snapshotFile,
                                                    std::string_view fingerprint);
    // Creates the folder (new folders 0700) and replaces the file atomically.
    static Result<void> store(const std::filesystem::path& snapshotFile, std::string_view fingerprint,
                              const std::vector<Finding>& found);
};

// A dangling reference as listed, down to its line.
struct DanglingReference {
    std::int64_t source = 0;
    std::string target;
    Reference ref;
    std::int64_t line = 0; // from 1; 0 when it cannot be found
    bool operator==(const DanglingReference&) const = default;
};

struct Dangling {
    Dangling() = delete;
    // Every dangling reference of the catalog, in catalog order, with its line.
    static std::vector<DanglingReference> list(const Catalog& catalog);
    // The line (from 1) where the value at `field`, a JSON path as references write it (units[0].model,
    // lod.far, [2]), starts in the JSON text. `cut`: set when the text ended before the value was
    // settled, as happens with a leading part of a file.
    static std::optional<std::int64_t> jsonLine(std::string_view text, std::string_view field,
                                                bool* cut = nullptr);
    // The line of a reference in its file: a script's "Línea N", else its JSON path; 0 when unknown.
    static std::int64_t line(const Source& source, const Reference& ref);
};

} // namespace morvo
