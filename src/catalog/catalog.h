#pragma once
// The catalog: the result of scanning an ordered list of sources. Built once, then only read, and
// shared between threads as std::shared_ptr<const Catalog>.
#include "catalog/records.h"
#include "catalog/runs.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvo {

class Catalog {
public:
    // The cached scan result of one source.
    struct Snapshot {
        std::string fingerprint;
        std::vector<Entry> items;

        Json toJson() const;
        static std::optional<Snapshot> fromJson(const Json& value);

        bool operator==(const Snapshot&) const = default;
    };

    // A reference that names nothing in its source; `target` is the name it gives.
    struct Unresolved {
        std::int64_t source = 0;
        std::string target;
        Reference ref;
        bool operator==(const Unresolved&) const = default;
    };

    // Finished lists, for a catalog assembled without scanning (tests, tools).
    struct Parts {
        std::vector<Source> sources;
        Runs<Entry> items;
        std::vector<std::string> issues;
        PerSource<Registry> registry;
        std::optional<std::filesystem::path> cacheFolder;
        bool force = false;
        std::int64_t reused = 0;
        std::int64_t patched = 0;
        std::vector<std::string> revisions;
        Runs<Unresolved> dangling;
        std::vector<bool> settled;
        std::vector<std::shared_ptr<const std::vector<std::string>>> walked;
    };

    // Scans every source in order (scan.cpp). `cacheFolder` is normally `cacheRoot()`; without one
    // no snapshot is read or written. `force` skips reading snapshots but still writes them.
    Catalog(std::vector<Source> sources, std::optional<std::filesystem::path> cacheFolder, bool force);
    explicit Catalog(Parts parts);

    // The per-user folder where snapshots are kept (snapshot.cpp).
    static std::optional<std::filesystem::path> cacheRoot();

    // What the front end and the editors need to draw an entry of this catalog (preview.cpp):
    // {"model", "members"} for models, {"model", "texture"?} for meshes, {"sprite", "animation"?}
    // for sprites.
    // No value on any failure.
    // A sprite's first animation comes too unless `includeAnimation` is false (thumbnails).
    std::optional<Json> preview(const Entry& entry, bool includeTexture = true,
                                bool includeAnimation = true) const;

    std::vector<Source> sources;
    // In source order. A scanned catalog keeps one run per source, shared with the catalogs
    // rescanned from it while that source is unchanged.
    Runs<Entry> items;
    std::vector<std::string> issues;
    PerSource<Registry> registry; // one per source, same index
    std::optional<std::filesystem::path> cacheFolder;
    bool force = false;
    std::int64_t reused = 0;
    std::int64_t patched = 0;           // sources of which only the changed files were read again
    std::vector<std::string> revisions; // one per source, same index
    Runs<Unresolved> dangling;          // in source order, as found; a run per source as `items`
    // One per source, same index: true when its entries came from a snapshot or from a full scan
    // that found no issue in its files, so that a later scan may take them while its
    // fingerprint holds. A catalog assembled without it settles nothing.
    std::vector<bool> settled;
    // One per source, same index, or none: the sorted file lines of its last walk
    // (`Fingerprint::lines`). A rescan after a save reads again only the files whose line changed.
    std::vector<std::shared_ptr<const std::vector<std::string>>> walked;
};

} // namespace morvo
