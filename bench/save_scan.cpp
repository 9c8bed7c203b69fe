// The program's side of an outside save, in one process: a model of the first folder rewritten by
// another program, then the rescan the watcher asks for (only that folder walked, the others taken
// from the catalog before), the page's rows of it, and the replaced catalog let go. The reference,
// in the same run, is a scan of the changed folder alone (no snapshot, nothing before), the least
// a save costs; what the rescan takes beyond it grows with the rest of the catalog. The changed
// folder's snapshot is written after the timings, as the app writes it after its reply.
//
//   bench_save_scan [--rounds N] FOLDER...     (for example /tmp/morvo-bench/corpus-10000/corpus/*)
#include "catalog/rows.h"
#include "catalog/scan.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace morvo;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Written beside the model and renamed over it, as an editor saves.
void save(const fs::path& file, const std::string& text) {
    const fs::path saving = file.string() + ".saving";
    std::ofstream(saving, std::ios::binary) << text;
    fs::rename(saving, file);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::vector<Source> sources;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            sources.push_back(Source::select(argv[i]));
    }
    if (sources.empty()) {
        std::fprintf(stderr, "usage: bench_save_scan [--rounds N] FOLDER...\n");
        return 2;
    }
    const fs::path cache = fs::temp_directory_path() / ("morvo-save-scan-" + std::to_string(::getpid()));
    // The catalog as the app holds it after its first listing.
    std::shared_ptr<const Catalog> current =
        CatalogScan::run(sources, ScanOptions{.cacheFolder = cache, .remember = false});
    current =
        CatalogScan::run(sources, ScanOptions{.cacheFolder = cache, .remember = false, .previous = current});
    // The first folder's first model with a name of its own.
    std::optional<fs::path> model;
    for (const auto& e : current->items)
        if (e.source == 0 && e.path.ends_with(".qmodel") && e.name != e.id && !model)
            model = sources.front().file(e.path);
    if (!model) {
        std::fprintf(stderr, "no model in %s\n", sources.front().root.c_str());
        return 2;
    }
    const std::string original = readAll(*model);
    std::vector<bool> unchanged(sources.size(), true);
    unchanged[0] = false;

    std::vector<double> scan, rows, replace, total, alone;
    for (int k = 0; k < rounds; ++k) {
        // A new name, which the rows must show.
        std::string text = original;
        const size_t name = text.find("\"name\":\"") + 8;
        text.replace(name, text.find('"', name) - name, "saved" + std::to_string(k));
        save(*model, text);

        // As the app does: the changed folder's snapshot is written once the rows are out.
        std::vector<UnwrittenSnapshot> unwritten;
        auto t0 = Clock::now();
        auto catalog = CatalogScan::run(sources, ScanOptions{.cacheFolder = cache,
                                                             .remember = false,
                                                             .previous = current,
                                                             .unchanged = unchanged,
                                                             .unwritten = &unwritten});
        scan.push_back(since(t0));
        auto t1 = Clock::now();
        const std::string reply = CatalogRows::encode(*catalog, k, current->revisions);
        rows.push_back(since(t1));
        auto t2 = Clock::now();
        current = std::move(catalog);
        replace.push_back(since(t2));
        total.push_back(since(t0));
        CatalogScan::writeSnapshots(*current, unwritten);
        malloc_trim(0);

        auto t3 = Clock::now();
        auto one = CatalogScan::run({sources.front()}, ScanOptions{.remember = false});
        alone.push_back(since(t3));
        if (reply.find("saved" + std::to_string(k)) == std::string::npos) {
            std::fprintf(stderr, "the rows do not show the save\n");
            return 1;
        }
    }
    save(*model, original);
    fs::remove_all(cache);

    double load[3] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = -1;
        std::fclose(f);
    }
    std::printf("dangling %zu\n", current->dangling.size());
    std::printf("%zu folders, %zu entries, %d saves, load %.2f %.2f %.2f (medians)\n", sources.size(),
                current->items.size(), rounds, load[0], load[1], load[2]);
    std::printf("  the changed folder scanned alone (reference) %8.1f ms\n", median(alone));
    std::printf("  rescan after the save                        %8.1f ms\n", median(scan));
    std::printf("  rows for the page                            %8.1f ms\n", median(rows));
    std::printf("  replaced catalog let go                      %8.1f ms\n", median(replace));
    std::printf("  save to rows, in all                         %8.1f ms (%.2fx the reference)\n",
                median(total), median(total) / median(alone));
}
