#include "catalog/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvo {
namespace {

// Nested calls from several threads at once each run every index exactly once and return only
// when all are done.
TEST(Parallel, NestedCallsRunEveryIndexOnce) {
    for (int round = 0; round < 50; ++round) {
        constexpr size_t outer = 6, inner = 40;
        std::vector<std::atomic<int>> runs(outer * inner);
        std::atomic<int> limitSeen = 0, active = 0;
        parallel(outer, 3, [&](size_t i) {
            parallel(inner, 4, [&](size_t j) {
                const int now = ++active;
                int seen = limitSeen.load();
                while (now > seen && !limitSeen.compare_exchange_weak(seen, now)) {
                }
                runs[i * inner + j]++;
                if (j % 7 == 0)
                    std::this_thread::yield();
                --active;
            });
            for (size_t j = 0; j < inner; ++j)
                ASSERT_EQ(runs[i * inner + j].load(), 1);
        });
        for (auto& r : runs)
            ASSERT_EQ(r.load(), 1);
        EXPECT_LE(limitSeen.load(), 12); // 3 outer threads, each with at most 4
    }
    std::vector<int> one(5, 0);
    parallel(one.size(), 1, [&](size_t i) { one[i] = static_cast<int>(i); });
    EXPECT_EQ(one, (std::vector<int>{0, 1, 2, 3, 4}));
}

} // namespace
} // namespace morvo
