// Adding and removing folders, scans and their versions, and the file actions on an entry.
#include "app/app_fixture.h"
#include "base/blocking.h"
#include "base/files.h"
#include "catalog/snapshot.h"
#include "platform/settings.h"

namespace morvo::test {
namespace fs = std::filesystem;
namespace {

using FoldersTest = AppFixture;

std::vector<std::string> folders(FakePlatform& fake) {
    return fake.settings->strings("folders").value_or(std::vector<std::string>{});
}

// The panel stores new folders in its order, skips covered ones, and asks the page to reload.
TEST_F(FoldersTest, AddStoresNewFoldersInPanelOrder) {
    signIn();
    fs::path project = work.path / "Tower";
    writeFile(project / "game/project.quon.json", "{}");
    fs::path stored = addModelFolder("Props");
    fs::path a = work.path / "A", b = work.path / "B";
    fs::create_directories(a);
    fs::create_directories(b);

    EXPECT_EQ(post({{"action", "add"}})->value, Json(true));
    ASSERT_EQ(fake.windows->openPanels.size(), 1u);
    const OpenPanel& panel = fake.windows->openPanels.front().panel;
    EXPECT_EQ(panel.title, "Add a Project or Model Folder");
    EXPECT_EQ(panel.confirm, "Add");
    EXPECT_TRUE(panel.chooseFolders && panel.multiple && !panel.chooseFiles);
    EXPECT_EQ(fake.windows->openPanels.front().parent, app->window().get());

    fake.windows->answerOpen(std::vector<fs::path>{b, stored, project, a, project / "game"});
    EXPECT_EQ(folders(fake), (std::vector<std::string>{stored.string(), b.string(),
                                                       (project / "game").string(), a.string()}));
    EXPECT_EQ(view().scripts, std::vector<std::string>{"reloadCatalog(true)"});
}

// A controller whose settings are a file, as in the program.
class StoredFoldersTest : public AppFixture {
protected:
    StoredFoldersTest() : AppFixture(Launch::Later) {}
    void start(const fs::path& file) {
        {
            AllowBlocking startup; // the program reads its settings before it marks its main thread
            settings = std::make_shared<FileSettings>(file);
        }
        Platform p = fake.platform();
        p.settings = settings;
        launch(std::move(p));
        signIn();
    }
    void addThroughThePanel(const fs::path& folder) {
        fs::create_directories(folder);
        EXPECT_EQ(post({{"action", "add"}})->value, Json(true));
        fake.windows->answerOpen(std::vector<fs::path>{folder});
    }
    std::shared_ptr<FileSettings> settings;
};

// The folder list is written by the settings' own writer (the fixture fails a write on the main
// thread), and quitting waits for the last one.
TEST_F(StoredFoldersTest, WrittenOffTheMainThreadAndWaitedForAtQuit) {
    const fs::path file = work.path / "cfg" / "settings.json";
    start(file);
    addThroughThePanel(work.path / "A");
    addThroughThePanel(work.path / "B");
    app->applicationWillTerminate();
    AllowBlocking checking; // the test reads what was stored
    auto text = Files::readText(file, 1 << 20);
    ASSERT_TRUE(text);
    EXPECT_EQ(Json::parse(*text)["folders"],
              Json::array({(work.path / "A").string(), (work.path / "B").string()}));
}

// A list that cannot be written is told on the main window once the writer knows.
TEST_F(StoredFoldersTest, AFailedWriteIsToldOnTheMainWindow) {
    writeFile(work.path / "cfg", "a file where the settings folder should be");
    start(work.path / "cfg" / "settings.json");
    addThroughThePanel(work.path / "A");
    ASSERT_TRUE(fake.main->runUntil([&] { return !fake.windows->alerts.empty(); }));
    EXPECT_EQ(fake.windows->alerts.front().alert.message, "The folder list could not be saved");
    EXPECT_EQ(fake.windows->alerts.front().parent, app->window().get());
    EXPECT_EQ(settings->strings("folders"), std::vector<std::string>{(work.path / "A").string()});
}

// A built-in source is never stored again; a cancelled panel or a sign-out while it was open changes nothing.
TEST_F(FoldersTest, AddSkipsBuiltInSourcesAndNeedsTheAccess) {
    fs::path builtIn = fake.home / "Work/Quon/Ferrowake";
    writeFile(builtIn / "game/project.quon.json", "{}");
    signIn();
    app->add();
    fake.windows->answerOpen(std::vector<fs::path>{builtIn});
    EXPECT_EQ(fake.settings->value("folders"), Json::array());

    app->add();
    fake.windows->answerOpen(std::nullopt);
    app->add();
    app->server()->lock();
    fake.windows->answerOpen(std::vector<fs::path>{work.path});
    EXPECT_EQ(fake.settings->value("folders"), Json::array());
    EXPECT_EQ(view().scripts.size(), 1u);
}

// "remove" drops a user folder and keeps the others' order; pinned sources and bad indexes change
// nothing and are refused with the reason.
TEST_F(FoldersTest, RemoveDropsOnlyUserFolders) {
    fs::create_directories(app->server()->downloads());
    signIn();
    fs::path a = addModelFolder("A"), b = addModelFolder("B"), c = addModelFolder("C");
    Json inventory = scan();
    ASSERT_EQ(inventory["sources"].size(), 4u);
    ASSERT_EQ(inventory["sources"][0]["name"], "Descargas");
    const std::string pinned = "Built-in projects and Downloads cannot be removed.";
    const std::string unknown = "That folder is no longer in the catalog. Refresh the catalog and try again.";
    const std::vector<std::pair<Json, std::string>> refused = {{Json(0), pinned},
                                                               {Json(4), unknown},
                                                               {Json(-1), unknown},
                                                               {Json("2"), unknown},
                                                               {Json(nullptr), unknown}};
    for (const auto& [source, text] : refused) {
        auto answer = post({{"action", "remove"}, {"source", source}});
        EXPECT_FALSE(answer->value) << source.dump();
        EXPECT_EQ(answer->error, text) << source.dump();
        EXPECT_EQ(folders(fake).size(), 3u) << source.dump();
    }
    EXPECT_EQ(post({{"action", "remove"}, {"source", 2}})->value, Json(true));
    EXPECT_EQ(folders(fake), (std::vector<std::string>{a.string(), c.string()}));
    EXPECT_EQ(app->catalog()->sources.size(), 4u); // listed until the next scan
}

// Of two overlapping scans only the newer installs its catalog; the older answers that it was replaced.
TEST_F(FoldersTest, NewerScanReplacesAnOlderOne) {
    signIn();
    addModelFolder();
    auto first = post({{"action", "index"}});
    auto second = post({{"action", "index"}, {"force", true}});
    ASSERT_EQ(fake.background->pending(), 2u);
    fake.settle();
    EXPECT_EQ(first->error, "A newer scan has started");
    ASSERT_TRUE(second->value && second->value->is_string());
    Json inventory = Json::parse(second->value->get<std::string>());
    EXPECT_EQ(inventory["items"][0]["name"], "Hero");
    ASSERT_TRUE(app->catalog());
    EXPECT_EQ(app->catalog()->items.size(), 1u);
}

// The older scan loses even when it finishes last.
TEST_F(FoldersTest, OlderScanFinishingLastIsDropped) {
    signIn();
    addModelFolder();
    auto first = post({{"action", "index"}});
    fake.background->drain(); // the first scan finishes its work; its reply waits on the main queue
    auto second = post({{"action", "index"}});
    fake.settle();
    EXPECT_EQ(first->error, "A newer scan has started");
    EXPECT_TRUE(second->value);
    EXPECT_TRUE(app->catalog());
}

// A scan's snapshots are written once its reply is out, and hold what it found.
TEST_F(FoldersTest, SnapshotsAreWrittenAfterTheReply) {
    signIn();
    const fs::path folder = addModelFolder();
    const Source source = Source::select(folder);
    const fs::path file = *Catalog::cacheRoot() / SnapshotCache::fileName(source.root);
    auto r = post({{"action", "index"}});
    fake.background->drain(); // scanned; the reply waits on the main queue
    EXPECT_FALSE(fs::exists(file));
    fake.settle();
    ASSERT_TRUE(r->value);
    ASSERT_TRUE(fs::exists(file));
    const auto& catalog = *app->catalog();
    size_t s = 0;
    while (s < catalog.sources.size() && catalog.sources[s].root != source.root)
        ++s;
    ASSERT_LT(s, catalog.sources.size());
    auto items = SnapshotCache::load(file, catalog.revisions[s], false);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].name, "Hero");
}

TEST_F(FoldersTest, SignOutDuringAScanDropsIt) {
    signIn();
    addModelFolder();
    auto r = post({{"action", "index"}});
    app->server()->lock();
    fake.settle();
    EXPECT_EQ(r->error, "A newer scan has started");
    EXPECT_EQ(app->catalog(), nullptr);
}

// "copy" puts the resolved absolute path on the clipboard; "ref" out of range means the entry itself.
TEST_F(FoldersTest, CopyAndRevealLocateTheFile) {
    signIn();
    fs::path folder = work.path / "Game";
    writeFile(folder / "assets.json", R"({"assets":{"hero":"models/hero.qmodel"}})");
    writeFile(folder / "models/hero.qmodel", R"({"name":"Hero"})");
    writeFile(folder / "data/units.json", R"({"units":[{"name":"Knight","model":"hero"}]})");
    fake.settings->set("folders", Json{folder.string()});
    scan();
    const Entry& entry = app->catalog()->items.at(0);
    ASSERT_EQ(entry.refs.size(), 1u);
    ASSERT_EQ(entry.refs[0].file, "data/units.json");

    EXPECT_EQ(post({{"action", "copy"}, {"index", 0}, {"ref", 0}})->value, Json(true));
    EXPECT_EQ(fake.windows->clipboard, (folder / "data/units.json").string());
    EXPECT_EQ(post({{"action", "copy"}, {"index", 0}, {"ref", 1}})->value, Json(true));
    EXPECT_EQ(fake.windows->clipboard, (folder / "models/hero.qmodel").string());
    EXPECT_EQ(post({{"action", "reveal"}, {"index", 0}, {"ref", -1}})->value, Json(true));
    EXPECT_EQ(fake.windows->revealed.back(), std::vector<fs::path>{folder / "models/hero.qmodel"});
    // Nothing on the desktop could show it: the page hears why, and the path is on the clipboard.
    fake.windows->revealWorks = false;
    fake.windows->clipboard.clear();
    EXPECT_EQ(post({{"action", "reveal"}, {"index", 0}, {"ref", 0}})->error,
              "No file manager could show it. Its path was copied.");
    EXPECT_EQ(fake.windows->clipboard, (folder / "data/units.json").string());
    fake.windows->revealWorks = true;

    fs::remove(folder / "models/hero.qmodel");
    EXPECT_EQ(post({{"action", "copy"}, {"index", 0}})->error, "File unavailable");
    EXPECT_EQ(post({{"action", "reveal"}, {"index", 0}})->error, "File unavailable");
}

} // namespace
} // namespace morvo::test
