// Watching the sources: outside changes ask the page for a rescan, once per burst.
#include "app/app_fixture.h"
#include "fakes/fake_watcher.h"

namespace morvo::test {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

class WatchingTest : public AppFixture {
protected:
    WatchingTest() : AppFixture(Launch::Later) {
        fake.watcher = watcher;
        launch(fake.platform());
    }
    size_t rescans() const {
        return static_cast<size_t>(
            std::count(view().scripts.begin(), view().scripts.end(), "reloadCatalog(false)"));
    }
    std::shared_ptr<FakeWatcher> watcher = std::make_shared<FakeWatcher>();
};

// The installed catalog's roots are watched, and watched again only when they change.
TEST_F(WatchingTest, WatchesTheRootsOfTheInstalledCatalog) {
    signIn();
    fs::path a = addModelFolder("A");
    scan();
    ASSERT_EQ(watcher->watched.size(), 1u);
    EXPECT_EQ(watcher->watched[0], std::vector<fs::path>{a});
    scan();
    EXPECT_EQ(watcher->watched.size(), 1u);
    fs::path b = addModelFolder("B");
    scan();
    ASSERT_EQ(watcher->watched.size(), 2u);
    EXPECT_EQ(watcher->watched[1], (std::vector<fs::path>{a, b}));
}

// Changes on disk ask the open editors, once per burst, to check their own files.
TEST_F(WatchingTest, EditorsCheckTheirFilesAfterChanges) {
    signIn();
    addModelFolder();
    scan();
    ASSERT_TRUE(openEditor());
    for (int i = 0; i < 20; ++i)
        watcher->change(0);
    EXPECT_EQ(fileChecks, 0);
    fake.main->advance(2s);
    EXPECT_EQ(fileChecks, 1);
    EXPECT_EQ(rescans(), 1u);
}

// The folders are walked for the watch on the background queue, ahead of the scan's own walk,
// and the watch is installed on the main thread afterwards.
TEST_F(WatchingTest, TheWatchIsWalkedOffTheMainThread) {
    signIn();
    fs::path a = addModelFolder("A");
    auto reply = post({{"action", "index"}});
    EXPECT_EQ(watcher->prepared, 0);
    ASSERT_EQ(fake.background->drain(), 1u); // the watch's walk, then the scan, in one task
    EXPECT_EQ(watcher->prepared, 1);
    EXPECT_EQ(watcher->preparedOnMain, 0);
    EXPECT_TRUE(watcher->watched.empty());
    fake.settle();
    ASSERT_EQ(watcher->watched.size(), 1u);
    EXPECT_EQ(watcher->watched[0], std::vector<fs::path>{a});
    EXPECT_TRUE(reply->value);
}

// A watch walked for folders that changed again meanwhile is dropped for the newer one.
TEST_F(WatchingTest, AWatchForReplacedFoldersIsNotInstalled) {
    signIn();
    fs::path a = addModelFolder("A");
    auto first = post({{"action", "index"}});
    fs::path b = addModelFolder("B");
    auto second = post({{"action", "index"}});
    fake.settle();
    EXPECT_EQ(watcher->prepared, 2);
    ASSERT_EQ(watcher->watched.size(), 1u);
    EXPECT_EQ(watcher->watched[0], (std::vector<fs::path>{a, b}));
    EXPECT_TRUE(second->value);
}

// A burst of changes is one rescan after a quiet moment; a long burst still rescans after a second;
// a lone change after a quiet spell is answered sooner.
TEST_F(WatchingTest, BurstsCoalesceIntoOneRescan) {
    signIn();
    addModelFolder();
    scan();
    for (int i = 0; i < 5000; ++i)
        watcher->change(0);
    fake.main->advance(40ms);
    EXPECT_EQ(rescans(), 0u);
    fake.main->advance(40ms);
    EXPECT_EQ(rescans(), 1u);
    fake.main->advance(2s);
    EXPECT_EQ(rescans(), 1u); // nothing else of the burst is left to fire

    watcher->change(0);
    watcher->change(0);
    fake.main->advance(5ms);
    EXPECT_EQ(rescans(), 1u);
    fake.main->advance(10ms);
    EXPECT_EQ(rescans(), 2u);

    // Changes right after it, then every 40 ms, never leave a quiet moment.
    for (int i = 0; i < 30; ++i) {
        watcher->change(0);
        fake.main->advance(40ms);
    }
    EXPECT_EQ(rescans(), 3u);
}

// The rescan an outside change asks for walks only the folders the watcher reported; a refresh
// walks them all.
TEST_F(WatchingTest, OutsideChangesWalkOnlyTheReportedFolders) {
    signIn();
    fs::path a = addFolder("A", {{"a.qmodel", R"({"name":"A1"})"}});
    fs::path b = addFolder("B", {{"b.qmodel", R"({"name":"B1"})"}});
    scan(); // watched from before its walk, so its catalog already counts as watched
    const auto rows = [&] {
        auto reply = post({{"action", "catalogRows"}});
        fake.settle();
        return reply->value ? Json::parse(reply->value->get<std::string>()) : Json();
    };
    const auto listed = [&](const std::string& name) {
        const auto& items = app->catalog()->items;
        return std::any_of(items.begin(), items.end(), [&](const Entry& e) { return e.name == name; });
    };
    writeFile(a / "a.qmodel", R"({"name":"A2"})");
    writeFile(b / "b.qmodel", R"({"name":"B2"})"); // a change the watcher did not report
    const auto& roots = watcher->watched.back();
    watcher->change(static_cast<size_t>(std::find(roots.begin(), roots.end(), a) - roots.begin()));
    fake.main->advance(1s);
    ASSERT_EQ(rescans(), 1u);
    rows();
    EXPECT_TRUE(listed("A2"));
    EXPECT_TRUE(listed("B1"));
    app->refresh();
    rows();
    EXPECT_TRUE(listed("B2"));
}

// Changes while signed out ask for nothing.
TEST_F(WatchingTest, NothingWhileSignedOut) {
    signIn();
    addModelFolder();
    scan();
    app->server()->lock();
    watcher->change(0);
    fake.main->advance(1s);
    EXPECT_EQ(rescans(), 0u);
}

// Folders that cannot all be watched are said once; rescans still come from the page's requests.
TEST_F(WatchingTest, WatchLimitSaidOnce) {
    watcher->complete = false;
    signIn();
    addModelFolder("A");
    scan();
    ASSERT_EQ(fake.windows->alertHistory.size(), 1u);
    EXPECT_EQ(fake.windows->alertHistory[0].message, "Not every catalog folder can be watched.");
    addModelFolder("B");
    scan();
    EXPECT_EQ(watcher->watched.size(), 2u);
    EXPECT_EQ(fake.windows->alertHistory.size(), 1u);
}

} // namespace
} // namespace morvo::test
