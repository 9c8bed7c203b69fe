#include "platform/linux/inotify_watcher.h"

#include "fakes/fake_platform.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Runs the default GLib context until `done`, for a bounded number of turns.
bool turnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    return done();
}

// Changes anywhere below a root report that root, also in a folder made after watching began.
TEST(InotifyWatcher, ReportsTheRootOfEachChange) {
    TempDir tmp;
    fs::create_directories(tmp.path / "a/models");
    fs::create_directories(tmp.path / "b");
    InotifyWatcher watcher;
    std::vector<size_t> seen;
    ASSERT_TRUE(watcher.watch({tmp.path / "a", tmp.path / "b"}, [&](std::vector<size_t> roots) {
        seen.insert(seen.end(), roots.begin(), roots.end());
    }));
    std::ofstream(tmp.path / "b/x.qmodel") << "{}";
    ASSERT_TRUE(turnUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<size_t>{1});

    seen.clear();
    fs::create_directories(tmp.path / "a/models/new");
    ASSERT_TRUE(turnUntil([&] { return !seen.empty(); }));
    seen.clear();
    std::ofstream(tmp.path / "a/models/new/y.qmodel") << "{}";
    ASSERT_TRUE(turnUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<size_t>{0});
}

// Folders walked on another thread report, once installed, what changed between the walk and the
// install; the watch it replaced stops reporting.
TEST(InotifyWatcher, PreparedOffTheMainThreadKeepsChangesUntilInstalled) {
    TempDir tmp;
    fs::create_directories(tmp.path / "old");
    fs::create_directories(tmp.path / "a/deep");
    auto background = std::make_shared<test::FakeBackground>();
    InotifyWatcher watcher(background);
    std::vector<size_t> seenOld;
    ASSERT_TRUE(watcher.watch({tmp.path / "old"}, [&](std::vector<size_t> roots) {
        seenOld.insert(seenOld.end(), roots.begin(), roots.end());
    }));
    std::unique_ptr<FileWatcher::Prepared> prepared;
    std::thread([&] { prepared = watcher.prepare({tmp.path / "a"}); }).join();
    std::ofstream(tmp.path / "a/deep/x.qmodel") << "{}";
    std::vector<size_t> seen;
    ASSERT_TRUE(watcher.install(std::move(prepared), [&](std::vector<size_t> roots) {
        seen.insert(seen.end(), roots.begin(), roots.end());
    }));
    EXPECT_EQ(background->pending(), 1u); // the replaced watches are let go there
    ASSERT_TRUE(turnUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<size_t>{0});
    std::ofstream(tmp.path / "old/y.qmodel") << "{}";
    for (int i = 0; i < 50; ++i)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(seenOld.empty());
}

// Events dropped by the kernel (its queue overflowed) may have been anywhere: every root is reported.
TEST(InotifyWatcher, DroppedEventsReportEveryRoot) {
    TempDir tmp;
    fs::create_directories(tmp.path / "a");
    fs::create_directories(tmp.path / "b");
    InotifyWatcher watcher;
    std::vector<size_t> seen;
    ASSERT_TRUE(watcher.watch({tmp.path / "a", tmp.path / "b"}, [&](std::vector<size_t> roots) {
        seen.insert(seen.end(), roots.begin(), roots.end());
    }));
    long queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    // Each new file is at least one event (create), with nothing read meanwhile.
    for (long i = 0; i <= queued; ++i)
        std::ofstream(tmp.path / "a" / std::to_string(i));
    ASSERT_TRUE(turnUntil([&] { return std::find(seen.begin(), seen.end(), 1u) != seen.end(); }));
}

// More folders than may be watched: the watch says so.
TEST(InotifyWatcher, LimitReachedIsReported) {
    TempDir tmp;
    fs::create_directories(tmp.path / "a/one");
    fs::create_directories(tmp.path / "a/two");
    InotifyWatcher limited(2);
    EXPECT_FALSE(limited.watch({tmp.path / "a"}, [](std::vector<size_t>) {}));
    InotifyWatcher enough(3);
    EXPECT_TRUE(enough.watch({tmp.path / "a"}, [](std::vector<size_t>) {}));
}

} // namespace
} // namespace morvo
