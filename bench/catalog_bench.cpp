// Scan stages on a generated corpus (500 models unless MORVO_BENCH_MODELS says otherwise).
#include "catalog/inventory.h"
#include "catalog/references.h"
#include "catalog/scan.h"
#include "catalog/snapshot.h"
#include "corpus.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {
using namespace morvo;
namespace fs = std::filesystem;

// Owns one generated corpus on disk: construction writes it and selects its sources, destruction
// deletes the folder. The process id in the name keeps two runs at the same time apart.
struct Fixture {
    fs::path folder;
    std::vector<Source> sources;
    Fixture() {
        folder = fs::temp_directory_path() / ("morvo-bench-" + std::to_string(::getpid()));
        const char* n = std::getenv("MORVO_BENCH_MODELS");
        // The generator holds at most 500 models in a project, so the default gives one source and
        // 1200 would give three.
        for (const auto& p : bench::Corpus::generate(folder, n ? std::atoi(n) : 500))
            sources.push_back(Source::select(p));
    }
    ~Fixture() {
        // With an error_code a failed removal is ignored; an exception leaving a destructor would
        // end the program.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path cache() const { return folder / "cache"; }
};

Fixture& corpus() {
    // Built on the first call and then shared by the benchmarks, so none of them may change the
    // project files.
    static Fixture f;
    return f;
}

std::string readAll(const fs::path& p) {
    // Binary mode keeps the bytes as stored, CR LF pairs included. A file that cannot be opened
    // gives an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void ScanCold(benchmark::State& state) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        auto parts = CatalogScan::parts(corpus().sources, ScanOptions{std::nullopt, false, threads});
        benchmark::DoNotOptimize(parts.items.size());
    }
}
// The argument becomes the scan's thread count. Wall time is reported because the main thread's
// CPU time would leave out work done on other threads.
BENCHMARK(ScanCold)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every source from its snapshot; `forget` makes each pass read the files as a fresh process does.
void ScanWarm(benchmark::State& state) {
    // This untimed scan fills the snapshot folder; the timed scans below pass false for the same
    // option.
    CatalogScan::parts(corpus().sources, ScanOptions{corpus().cache(), true, 0});
    const bool fresh = state.range(0) != 0;
    for (auto _ : state) {
        if (fresh)
            SnapshotCache::forget();
        auto parts = CatalogScan::parts(corpus().sources, ScanOptions{corpus().cache(), false, 0});
        // A source that was parsed again would make the timing meaningless, so the run is marked
        // as failed. The fixture asks for no faults because projects with broken documents are not
        // taken from snapshots.
        if (parts.reused != static_cast<std::int64_t>(corpus().sources.size()))
            state.SkipWithError("not reused");
    }
}
BENCHMARK(ScanWarm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void DocumentSearchBench(benchmark::State& state) {
    const fs::path file = corpus().sources[0].root / "levels/data_0000.json";
    const std::string text = readAll(file);
    for (auto _ : state)
        benchmark::DoNotOptimize(References::document("levels/data_0000.json", asBytes(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DocumentSearchBench);

void ScriptTokensBench(benchmark::State& state) {
    const std::string text = readAll(corpus().sources[0].root / "client/scene_0000.ts");
    for (auto _ : state)
        benchmark::DoNotOptimize(References::scriptTokens(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ScriptTokensBench);

void SnapshotDecodeBench(benchmark::State& state) {
    auto parts = CatalogScan::parts(corpus().sources, ScanOptions{});
    Catalog::Snapshot snapshot{"f", {parts.items.begin(), parts.items.end()}};
    // Encoded once outside the loop, so only decoding is timed and the throughput is per encoded
    // byte.
    const std::string text = SnapshotCache::encode(snapshot);
    for (auto _ : state)
        benchmark::DoNotOptimize(SnapshotCache::decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SnapshotDecodeBench)->Unit(benchmark::kMillisecond);

void InventoryBench(benchmark::State& state) {
    const Catalog catalog(CatalogScan::parts(corpus().sources, ScanOptions{}));
    // Kept outside the loop because the throughput below is counted in bytes of inventory output.
    size_t size = 0;
    for (auto _ : state)
        size = inventory(catalog).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(InventoryBench)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
