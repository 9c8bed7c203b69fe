#include "base/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace morvo {
namespace {

// Pools are sized from the cores the process is allowed, as taskset or a cpuset leaves them.
TEST(Cores, FollowTheAllowedCores) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(availableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
    if (CPU_COUNT(&all) < 2)
        GTEST_SKIP() << "one core only";
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    unsigned n = availableCores();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(n, 1u);
}

} // namespace
} // namespace morvo
