#include "platform/linux/glib_main_queue.h"
#include "platform/linux/thread_pool.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>

namespace morvo {
namespace {
using namespace std::chrono_literals;

void spinUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

// Posts from other threads run on the main context in order; a cancelled timer never fires.
TEST(GlibMainQueue, PostsAndTimers) {
    GlibMainQueue main;
    ThreadPool pool(4);
    std::vector<int> order;
    std::atomic<int> posted{0};
    pool.run([&] {
        for (int i = 0; i < 5; ++i) main.post([&, i] { order.push_back(i); });
        posted = 1;
    });
    spinUntil([&] { return order.size() == 5; });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    bool fired = false, cancelled = false;
    auto t1 = main.after(10ms, [&] { fired = true; });
    auto t2 = main.after(10ms, [&] { cancelled = true; });
    t2.reset();
    spinUntil([&] { return fired; });
    g_usleep(30000);
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(main.onMainThread());
}

} // namespace
} // namespace morvo
