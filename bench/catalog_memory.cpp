// Heap held by one catalog, per entry: the heap in use after a scan whose catalog is kept, less the
// heap in use before it, over the catalog's entries. Scans the given project folders (for example
// those of scan_timing.sh's corpus) from a fresh snapshot folder, then again from its snapshots,
// then rescans them as the app does, taking the entries from the catalog before (with the time
// that rescan took, median of 5).
//
//   bench_catalog_memory PROJECT...
#include "catalog/scan.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

std::shared_ptr<const Catalog> report(const char* kind, const std::vector<Source>& sources,
                                      const fs::path& cache,
                                      std::shared_ptr<const Catalog> previous = nullptr) {
    const size_t before = heapInUse();
    auto catalog =
        CatalogScan::run(sources, ScanOptions{.cacheFolder = cache, .remember = false, .previous = previous});
    const size_t after = heapInUse();
    size_t refs = 0;
    for (const auto& e : catalog->items)
        refs += e.refs.size();
    const double entries = static_cast<double>(catalog->items.size());
    std::printf("%s: %zu entries, %zu references, %.1f MiB held, %.0f bytes per entry\n", kind,
                catalog->items.size(), refs, static_cast<double>(after - before) / (1 << 20),
                static_cast<double>(after - before) / entries);
    return catalog;
}

void rescans(const std::vector<Source>& sources, const fs::path& cache,
             std::shared_ptr<const Catalog> current) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        current = CatalogScan::run(sources,
                                   ScanOptions{.cacheFolder = cache, .remember = false, .previous = current});
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("rescan from the catalog before: %.1f ms (median of 5)\n", ms[2]);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Source> sources;
    for (int i = 1; i < argc; ++i)
        sources.push_back(Source::select(fs::absolute(argv[i])));
    const fs::path cache = fs::temp_directory_path() / ("morvo-catalog-memory-" + std::to_string(::getpid()));
    (void)report("cold", sources, cache);
    auto warm = report("warm", sources, cache);
    rescans(sources, cache, std::move(warm));
    fs::remove_all(cache);
}
