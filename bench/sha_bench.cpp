// SHA-256 of many asset-sized buffers: OpenSSL one by one against sha256Many. The sizes follow the
// scan's files, 5 KB to 200 KB spread evenly on a log scale (about 2,500 buffers, 130 MB).
#include "base/sha256_lanes.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

namespace {
using namespace morvo;

struct Buffers {
    std::vector<Bytes> data;
    std::vector<ByteView> views;
    std::int64_t bytes = 0;
    Buffers() {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> scale(std::log(5e3), std::log(2e5));
        for (int i = 0; i < 2500; ++i) {
            Bytes b(static_cast<std::size_t>(std::exp(scale(random))));
            for (auto& byte : b)
                byte = static_cast<std::uint8_t>(random());
            bytes += static_cast<std::int64_t>(b.size());
            data.push_back(std::move(b));
        }
        views.assign(data.begin(), data.end());
    }
};

const Buffers& buffers() {
    static const Buffers b;
    return b;
}

void OneByOne(benchmark::State& state) {
    const auto& views = buffers().views;
    for (auto _ : state)
        for (auto v : views)
            benchmark::DoNotOptimize(Digest::sha256(v));
    state.SetBytesProcessed(state.iterations() * buffers().bytes);
}
BENCHMARK(OneByOne)->Unit(benchmark::kMillisecond);

// In batches of the given size, as a scan that hashes files as it reads them would call it.
void Many(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    const auto& views = buffers().views;
    std::vector<Sha256Value> out(views.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < views.size(); i += batch) {
            const std::size_t n = std::min(batch, views.size() - i);
            sha256Many(std::span(views).subspan(i, n), std::span(out).subspan(i, n));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * buffers().bytes);
    state.SetLabel(sha256ManyLanes() ? std::to_string(sha256ManyLanes()) + " lanes" : "one by one");
}
BENCHMARK(Many)->Arg(2500)->Arg(256)->Arg(64)->Arg(16)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
