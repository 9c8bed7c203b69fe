// Heap held by one catalog, per entry: the heap in use after a scan whose catalog is kept, less the
// heap in use before it, over the catalog's entries. Scans the given project folders (for example
// those of scan_timing.sh's corpus) from a fresh snapshot folder, then again from its snapshots.
//
//   bench_catalog_memory PROJECT...
#include "catalog/scan.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;
using namespace morvo;

namespace {

size_t heapInUse() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void report(const char* kind, const std::vector<Source>& sources, const fs::path& cache) {
    const size_t before = heapInUse();
    auto catalog = CatalogScan::run(sources, ScanOptions{.cacheFolder = cache, .remember = false});
    const size_t after = heapInUse();
    size_t refs = 0;
    for (const auto& e : catalog->items)
        refs += e.refs.size();
    const double entries = static_cast<double>(catalog->items.size());
    std::printf("%s: %zu entries, %zu references, %.1f MiB held, %.0f bytes per entry\n", kind,
                catalog->items.size(), refs, static_cast<double>(after - before) / (1 << 20),
                static_cast<double>(after - before) / entries);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Source> sources;
    for (int i = 1; i < argc; ++i)
        sources.push_back(Source::select(fs::absolute(argv[i])));
    const fs::path cache = fs::temp_directory_path() / ("morvo-catalog-memory-" + std::to_string(::getpid()));
    report("cold", sources, cache);
    report("warm", sources, cache);
    fs::remove_all(cache);
}
