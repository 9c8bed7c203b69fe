// A rename with every reference rewritten, at studio scale: one project of 10,000 models whose hero
// is named 1,000 times in 500 level documents. Timed in one process, median of the rounds: the
// plan (the list the user reads before Apply), and Apply through to the catalog rescanned. The
// reference, in the same run, is writing the same 501 files with `cp` and `sync`.
//
//   bench_reorganise [--rounds N] [--models N] [--files N] [FOLDER]   (default /tmp/morvo-bench/reorganise)
#include "base/files.h"
#include "catalog/reorganise.h"
#include "catalog/scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Renames hero to the other name and back, so each round starts from the same names.
struct NullTrash : Trash {
    Result<void> put(const fs::path&) override { return fail("no trash in this benchmark"); }
};

} // namespace

int main(int argc, char** argv) {
    int rounds = 5, models = 10000, files = 500;
    fs::path folder = "/tmp/morvo-bench/reorganise";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--models" && i + 1 < argc)
            models = std::max(2, std::atoi(argv[++i]));
        else if (arg == "--files" && i + 1 < argc)
            files = std::max(1, std::atoi(argv[++i]));
        else
            folder = arg;
    }
    fs::remove_all(folder);
    const fs::path root = folder / "game";
    std::string registry = "{\n  \"assets\": {\n";
    for (int m = 0; m < models; ++m) {
        const std::string id = m == 0 ? "hero" : "m" + std::to_string(m);
        registry += "    \"" + id + "\": \"models/" + id + ".qmodel\"" + (m + 1 < models ? ",\n" : "\n");
        write(root / ("models/" + id + ".qmodel"), "{\"name\": \"" + id + "\", \"kind\": \"figure\"}\n");
    }
    write(root / "project.quon.json", registry + "  }\n}\n");
    for (int f = 0; f < files; ++f)
        write(root / ("levels/l" + std::to_string(f) + ".json"),
              "{\n  \"units\": [\n    {\"name\": \"Hero\", \"model\": \"hero\", \"hp\": 10},\n"
              "    {\"name\": \"Other\", \"model\": \"m" +
                  std::to_string(1 + f % (models - 1)) +
                  "\"},\n    {\"model\": \"models/hero.qmodel\"}\n  ]\n}\n");
    const fs::path backups = folder / "backups", cache = folder / "cache";
    ScanOptions options{cache, false, 0};
    auto catalog = CatalogScan::run({Source{"game", root}}, options);

    std::vector<double> plans, applies, writes, references;
    NullTrash trash;
    std::string name = "hero";
    size_t changes = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::string next = name == "hero" ? "hero_old" : "hero";
        auto t0 = Clock::now();
        auto plan = Reorganise::plan(*catalog, {ReorganiseRequest::Kind::Move, 0,
                                                "models/" + name + ".qmodel", "models/" + next + ".qmodel"});
        plans.push_back(since(t0));
        if (!plan) {
            std::fprintf(stderr, "refused: %s\n", plan.error().reason.c_str());
            return 1;
        }
        changes = plan->references();
        t0 = Clock::now();
        auto applied = Reorganise::apply(*plan, backups, trash);
        if (!applied) {
            std::fprintf(stderr, "not applied: %s\n", applied.error().text.c_str());
            return 1;
        }
        writes.push_back(since(t0));
        // The list updated: a rescan that reads again only the files whose line changed.
        ScanOptions again{cache, false, 0};
        again.previous = catalog;
        catalog = CatalogScan::run({Source{"game", root}}, again);
        applies.push_back(since(t0));
        name = next;

        // The same files written by cp and made durable by sync.
        const fs::path copy = folder / "copy";
        fs::remove_all(copy);
        fs::create_directories(copy);
        const std::string command = "cp -r '" + (root / "levels").string() + "' '" +
                                    (root / "project.quon.json").string() + "' '" + copy.string() +
                                    "' && sync";
        t0 = Clock::now();
        if (std::system(command.c_str()) != 0)
            return 1;
        references.push_back(since(t0));
        fs::remove_all(backups);
    }
    const double plan = median(plans), apply = median(applies), reference = median(references);
    std::printf("%d models, %zu references in %d files + registry; median of %d rounds\n", models, changes,
                files, rounds);
    std::printf("plan (dry-run list)            %8.1f ms\n", plan);
    std::printf("apply + rescan (list updated)  %8.1f ms\n", apply);
    std::printf("  of which apply               %8.1f ms\n", median(writes));
    std::printf("cp + sync of the same files    %8.1f ms\n", reference);
    std::printf("apply / (cp + sync)            %8.2f\n", apply / reference);
    return 0;
}
