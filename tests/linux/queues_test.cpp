#include "platform/linux/glib_main_queue.h"
#include "platform/linux/thread_pool.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morvo {
namespace {
using namespace std::chrono_literals;

// The limit only keeps a broken case from hanging the run; nothing is asserted about time.
bool spinUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i)
        g_main_context_iteration(nullptr, FALSE), g_usleep(500);
    return done();
}

// Posts from other threads run on the main thread, in posting order.
TEST(GlibMainQueue, PostsFromOtherThreadsRunOnMainInOrder) {
    GlibMainQueue main;
    ThreadPool pool(4);
    std::vector<int> order;
    std::vector<std::thread::id> ranOn;
    std::atomic<bool> posted{false};
    std::atomic<bool> postedOffMain{true};
    pool.run([&] {
        postedOffMain = !main.onMainThread();
        for (int i = 0; i < 5; ++i)
            main.post([&, i] {
                order.push_back(i);
                ranOn.push_back(std::this_thread::get_id());
            });
        posted = true;
    });
    ASSERT_TRUE(spinUntil([&] { return posted.load() && order.size() == 5; }));
    EXPECT_TRUE(posted);
    EXPECT_TRUE(postedOffMain);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto id : ranOn)
        EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(main.onMainThread());
}

// A cancelled or dropped timer never fires, even after a later timer has; timers fire in due order.
TEST(GlibMainQueue, CancelledTimersNeverFire) {
    GlibMainQueue main;
    std::vector<std::string> fired;
    auto first = main.after(5ms, [&] { fired.push_back("first"); });
    auto dropped = main.after(10ms, [&] { fired.push_back("dropped"); });
    auto cancelled = main.after(10ms, [&] { fired.push_back("cancelled"); });
    auto last = main.after(30ms, [&] { fired.push_back("last"); });
    dropped.reset();
    cancelled->cancel();
    ASSERT_TRUE(spinUntil([&] { return !fired.empty() && fired.back() == "last"; }));
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "last"}));
}

// A timer holds its owner weakly: a pending timer does not keep the owner alive, a cancelled one
// lets go of what it captured at once, and one that fires after its owner went does nothing.
TEST(GlibMainQueue, TimersHoldTheirOwnersWeakly) {
    GlibMainQueue main;
    struct Owner {
        int calls = 0;
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    bool ranWithoutOwner = false;
    auto timer = main.after(5ms, [weak, &ranWithoutOwner] {
        if (auto o = weak.lock())
            ++o->calls;
        else
            ranWithoutOwner = true;
    });
    owner.reset();
    EXPECT_TRUE(weak.expired()); // the pending timer did not keep it
    ASSERT_TRUE(spinUntil([&] { return ranWithoutOwner; }));

    auto held = std::make_shared<Owner>();
    std::weak_ptr<Owner> watch = held;
    auto pending = main.after(1h, [held] { ++held->calls; });
    held.reset();
    EXPECT_FALSE(watch.expired()); // the task's own capture
    pending->cancel();
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace morvo
