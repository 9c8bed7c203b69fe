// Saves, refreshes, folder changes and outside changes rescan what changed: after each, the rows the
// page holds equal those of a fresh full scan of the same folders.
#include "app/app_fixture.h"
#include "base/blocking.h"
#include "catalog/comparable.h"
#include "catalog/inventory.h"
#include "catalog/rows.h"
#include "catalog/scan.h"
#include "fakes/fake_watcher.h"

#include <fstream>
#include <map>
#include <random>

namespace morvo::test {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

class LiveCatalogTest : public AppFixture, public testing::WithParamInterface<unsigned> {
protected:
    LiveCatalogTest() : AppFixture(Launch::Later) {
        fake.watcher = watcher;
        launch(fake.platform());
    }

    std::string pick(const std::vector<std::string>& list) { return list[random() % list.size()]; }

    // Editors save through a new file renamed over the old one.
    static void save(const fs::path& file, const std::string& content) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        const fs::path temporary = file.parent_path() / ".saving";
        std::ofstream(temporary, std::ios::binary) << content;
        fs::rename(temporary, file, ec);
    }

    std::vector<fs::path> userFolders() const {
        std::vector<fs::path> out;
        for (const auto& f : app->extra())
            out.emplace_back(f);
        return out;
    }

    // One random change below one of the added folders.
    void change() {
        const auto folders = userFolders();
        if (folders.empty())
            return;
        const fs::path root = folders[random() % folders.size()];
        changedRoot_ = root;
        const std::vector<std::string> names = {"hero", "rock", "tree", "gate"};
        const std::vector<std::string> places = {"models", "props", "levels"};
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file())
                files.push_back(it->path());
        std::sort(files.begin(), files.end());
        // One pick a statement: argument order differs between compilers, and so would the run.
        switch (random() % 5) {
        case 0:
        case 1: {
            const std::string base = pick(names);
            const std::string name = pick(names);
            const std::string file = pick(names);
            const std::string place = pick(places);
            save(root / place / (file + ".qmodel"),
                 R"({"name":")" + name + R"(","base":"models/)" + base + R"(.qmodel"})");
            break;
        }
        case 2: {
            const std::string model = pick(names);
            const std::string file = pick(names);
            save(root / "levels" / (file + ".json"),
                 R"({"units":[{"name":"U","model":"models/)" + model + R"(.qmodel"}]})");
            break;
        }
        case 3:
            if (!files.empty()) {
                const fs::path f = files[random() % files.size()];
                if (random() % 2)
                    fs::remove(f, ec);
                else
                    fs::rename(f, f.parent_path() / (pick(names) + f.extension().string()), ec);
            }
            break;
        case 4:
            if (fs::is_directory(root / "props", ec))
                fs::rename(root / "props", root / ("props-" + std::to_string(random() % 3)), ec);
            break;
        }
    }

    // What starts a reload: an editor's save, the refresh command, a folder added or removed, or
    // a change seen by the watcher. True when the program asked the page to reload.
    bool trigger() {
        const size_t scripts = view().scripts.size();
        switch (random() % 5) {
        case 0:
            editorLinks.at(0).onSave();
            break;
        case 1:
            app->refresh();
            break;
        case 2: {
            const fs::path added = work.path / ("Added" + std::to_string(++added_));
            save(added / "models" / "hero.qmodel", R"({"name":"Hero"})");
            app->add();
            fake.windows->answerOpen(std::vector<fs::path>{added});
            break;
        }
        case 3: {
            // The page asks for the rows itself after a removal.
            const auto& sources = app->catalog()->sources;
            for (size_t s = 0; s < sources.size(); ++s)
                if (!sources[s].pinned && random() % 2) {
                    EXPECT_EQ(post({{"action", "remove"}, {"source", s}})->value, Json(true));
                    return true;
                }
            app->refresh();
            break;
        }
        case 4: {
            // The watcher reports the folder that changed; only that one is walked again.
            const auto& roots = watcher->watched.back();
            const auto at = std::find(roots.begin(), roots.end(), changedRoot_);
            watcher->change(at == roots.end() ? 0 : static_cast<size_t>(at - roots.begin()));
            fake.main->advance(1s);
            break;
        }
        }
        return view().scripts.size() == scripts + 1 && view().scripts.back().starts_with("reloadCatalog(");
    }

    // The page's request after any reload: no full rescan, the revisions it holds named.
    void reload() {
        Json known = Json::array();
        for (const auto& [revision, rows] : held_)
            known.push_back(revision);
        auto reply = post({{"action", "catalogRows"}, {"force", false}, {"known", known}});
        fake.settle();
        ASSERT_TRUE(reply->value && reply->value->is_string()) << reply->error.value_or("");
        Json answer = Json::parse(reply->value->get<std::string>());
        std::map<std::string, Json> held;
        rows_ = Json::array();
        for (size_t s = 0; s < answer["parts"].size(); ++s) {
            const Json& part = answer["parts"][s];
            Json rows = part.is_number() ? held_.at(known[part.get<size_t>()].get<std::string>()) : part;
            held[answer["revisions"][s].get<std::string>()] = rows;
            rows_.push_back(std::move(rows));
        }
        held_ = std::move(held);
    }

    static std::string text(const Catalog& catalog) { return test::comparableText(catalog); }

    std::shared_ptr<FakeWatcher> watcher = std::make_shared<FakeWatcher>();
    std::minstd_rand random;
    std::map<std::string, Json> held_;
    Json rows_;
    int added_ = 0;
    fs::path changedRoot_;
};

TEST_P(LiveCatalogTest, EveryReloadEqualsAFullScan) {
    random.seed(GetParam());
    signIn();
    addFolder("A", {{"models/hero.qmodel", R"({"name":"Hero"})"},
                    {"levels/one.json", R"({"units":[{"name":"K","model":"models/hero.qmodel"}]})"}});
    addFolder("B", {{"props/rock.qmodel", R"({"name":"Rock"})"}});
    reload();
    ASSERT_TRUE(openEditor(0));
    const TempDir fresh;
    int reusedSome = 0;
    for (int step = 0; step < 40; ++step) {
        change();
        ASSERT_TRUE(trigger()) << "step " << step;
        reload();
        reusedSome += app->catalog()->reused > 0;
        fs::remove_all(fresh.path / "cache");
        OffMainScope reference; // the reference scan stands for one on a background thread
        auto full = CatalogScan::run(app->sources(),
                                     ScanOptions{.cacheFolder = fresh.path / "cache", .remember = false});
        ASSERT_EQ(full->reused, 0);
        ASSERT_EQ(text(*app->catalog()), text(*full)) << "step " << step;
        ASSERT_EQ(app->catalog()->dangling, full->dangling) << "step " << step;
        Json whole = Json::parse(CatalogRows::encode(*full, 0, {}));
        ASSERT_EQ(rows_, whole["parts"]) << "step " << step;
    }
    // Unchanged folders came from the catalog in memory, not from a full rescan.
    EXPECT_GT(reusedSome, 20);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LiveCatalogTest, testing::Values(1u, 2u, 3u));

} // namespace
} // namespace morvo::test
