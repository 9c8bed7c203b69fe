#pragma once
// The catalog scan: registry, walk, snapshot reuse, document, script and entry passes of each
// source. `Catalog(sources, cacheFolder, force)` runs it with every core this process may use.
#include "catalog/catalog.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvo {

// A source's entries as the inventory document writes them, in consecutive pieces joined by ",".
using EntryText = std::vector<std::string>;

// A snapshot a scan left to be written later (`ScanOptions::unwritten`).
struct UnwrittenSnapshot {
    size_t source = 0;
    std::filesystem::path file;
    bool remember = false;
};

struct ScanOptions {
    // Where snapshots are read and written; none means no snapshot is touched.
    std::optional<std::filesystem::path> cacheFolder;
    // Rewrite snapshots without reading them.
    bool force = false;
    // Threads that read, parse and hash files: 0 = one per core this process may run on,
    // 1 = the calling thread only. The result is the same for every value.
    unsigned threads = 0;
    // Keep the entries of snapshot files read or written in memory, so that later scans in this
    // process take them from there while the file is unchanged. A one-shot program turns it off.
    bool remember = true;
    // An earlier catalog of this process: a source whose fingerprint equals the revision of a
    // source with the same root there takes its entries from it, without reading its snapshot.
    std::shared_ptr<const Catalog> previous;
    // By source position: true when nothing below the source changed since `previous` was
    // scanned (a file watcher that watched all of it saw nothing). Such a source takes its
    // entries, registry and revision from `previous` without being walked, when it was settled
    // there.
    std::vector<bool> unchanged;
    // When set, the snapshots of sources read in full are not written during the scan but listed
    // here, in source order, for `CatalogScan::writeSnapshots` once the catalog is answered with:
    // writing them costs a save a good part of its rescan.
    std::vector<UnwrittenSnapshot>* unwritten = nullptr;
};

struct CatalogScan {
    CatalogScan() = delete;
    // The finished lists of a catalog of these sources, in source order. With `entryText`, a source
    // taken from its snapshot gives its entries only as their inventory text (see `inventoryText`),
    // one element per source, empty for the others, and without its dangling references: a
    // program that only prints the inventory need not build them.
    static Catalog::Parts parts(std::vector<Source> sources, const ScanOptions& options,
                                std::vector<EntryText>* entryText = nullptr);
    // A new immutable catalog; call it on a background thread.
    static std::shared_ptr<const Catalog> run(std::vector<Source> sources, const ScanOptions& options);
    // Writes the snapshots a scan of `catalog` left unwritten, from its entries; any thread.
    static void writeSnapshots(const Catalog& catalog, const std::vector<UnwrittenSnapshot>& list);
};

} // namespace morvo
