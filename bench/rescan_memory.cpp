// Resident memory of a process that rescans one generated tree again and again, as the app does
// after every save and refresh: the way scans were held before (each snapshot's entries kept in
// memory beside the catalog, freed heap left with the scan threads) against the current one (the
// previous catalog gives unchanged sources their entries, freed heap returned after each rescan).
// Each way runs in its own child process; figures are ratios within this run.
//
//   bench/rescan_memory [models=2000] [rescans=20]
#include "catalog/inventory.h"
#include "catalog/scan.h"
#include "corpus.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace morvo;

namespace {

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

enum class Way { Before, Now };

// Writes "first last" MiB to `out`.
void run(Way way, const std::vector<Source>& sources, const fs::path& cache, int rescans, int out) {
    std::shared_ptr<const Catalog> current;
    double first = 0, last = 0;
    for (int i = 0; i <= rescans; ++i) {
        ScanOptions options{.cacheFolder = cache};
        if (way == Way::Now) {
            options.remember = false;
            options.previous = current;
        }
        auto catalog = CatalogScan::run(sources, options);
        options.previous.reset();
        std::string text(asText(inventory(*catalog)));
        current = std::move(catalog);
        text = {};
        if (way == Way::Now)
            malloc_trim(0);
        (i == 0 ? first : last) = residentMiB();
    }
    const std::string line = std::to_string(first) + " " + std::to_string(last) + "\n";
    (void)!::write(out, line.data(), line.size());
}

std::pair<double, double> measure(Way way, const std::vector<Source>& sources, const fs::path& cache,
                                  int rescans) {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0)
        std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFd[0]);
        run(way, sources, cache, rescans, pipeFd[1]);
        std::_Exit(0);
    }
    ::close(pipeFd[1]);
    char buffer[128] = {};
    const ssize_t n = ::read(pipeFd[0], buffer, sizeof buffer - 1);
    ::close(pipeFd[0]);
    ::waitpid(child, nullptr, 0);
    double first = 0, last = 0;
    if (n > 0)
        std::sscanf(buffer, "%lf %lf", &first, &last);
    return {first, last};
}

} // namespace

int main(int argc, char** argv) {
    const int models = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rescans = argc > 2 ? std::atoi(argv[2]) : 20;
    const fs::path folder = fs::temp_directory_path() / ("morvo-rescan-" + std::to_string(::getpid()));
    std::vector<Source> sources;
    for (const auto& project : bench::Corpus::generate(folder / "tree", models))
        sources.push_back(Source::select(project));
    const fs::path cache = folder / "cache";
    (void)CatalogScan::parts(sources,
                             ScanOptions{.cacheFolder = cache, .remember = false}); // snapshots on disk
    const auto before = measure(Way::Before, sources, cache, rescans);
    const auto now = measure(Way::Now, sources, cache, rescans);
    std::printf("%d models, %d rescans, resident MiB after the first listing -> after the last\n", models,
                rescans);
    std::printf("before: %.0f -> %.0f (%.2fx)\n", before.first, before.second, before.second / before.first);
    std::printf("now:    %.0f -> %.0f (%.2fx)\n", now.first, now.second, now.second / now.first);
    std::printf("now / before after the last rescan: %.2fx\n", now.second / before.second);
    fs::remove_all(folder);
}
