#include "catalog/comparable.h"
#include "catalog/inventory.h"
#include "catalog/scan.h"
#include "catalog/snapshot.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Random changes to three sources: after each, a scan that takes unchanged sources from the
// previous catalog gives exactly the inventory of a full scan without anything remembered.
class Incremental : public testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        base = fs::canonical(tmp.path);
        for (const char* name : {"a", "b", "c"}) {
            sources.push_back(Source{name, base / name});
            fs::create_directories(base / name);
        }
        SnapshotCache::forget();
    }

    // Writes through a new file renamed over the old one, as editors save: a new inode each time.
    // Nothing is written where a linked source makes the folder impossible (a file in the way).
    void save(const fs::path& file, const std::string& content) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (!fs::is_directory(file.parent_path(), ec))
            return;
        const fs::path temporary = file.parent_path() / ".saving";
        std::ofstream(temporary, std::ios::binary) << content;
        fs::rename(temporary, file);
    }

    std::string pick(const std::vector<std::string>& list) { return list[random() % list.size()]; }
    // A model name, now and then one that no file has: its references stay unfiled.
    std::string target() { return random() % 3 ? pick(names) : "ghost"; }

    // Every regular file below the sources, relative to the base folder.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& s : sources) {
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(s.root, ec)))
                continue;
            for (auto it = fs::recursive_directory_iterator(s.root, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file())
                    out.push_back(it->path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // With `edits`, only files are rewritten, mostly ones that are there already.
    void change(bool edits = false) {
        const fs::path root = sources[random() % sources.size()].root;
        const auto existing = files();
        switch (random() % (edits ? 5 : 9)) {
        case 0:
        case 1: // a new or rewritten model, sometimes using another as its base
            save(root / pick(folders) / (pick(names) + ".qmodel"), R"({"name":")" + pick(names) +
                                                                       R"(","kind":"piece","base":"models/)" +
                                                                       target() + R"(.qmodel"})");
            break;
        case 2: // a game document naming models
            save(root / "levels" / (pick(names) + ".json"),
                 R"({"units":[{"name":"U","model":"models/)" + target() +
                     R"(.qmodel"},{"name":"V","model":"models/)" + target() + R"(.qmodel"}]})");
            break;
        case 3: // a mesh, or a document that does not parse
            save(root / "props" / (pick(names) + ".json"),
                 random() % (edits ? 4 : 2) ? R"({"vertices":[[0,0,0]],"triangles":[]})" : "{broken");
            break;
        case 4: // a client script quoting paths
            save(root / "client" / "screen.ts",
                 "load('models/" + target() + ".qmodel');\nload('models/" + target() + ".qmodel');\n");
            break;
        case 5: // a registry
            save(root / "project.quon.json",
                 R"({"assets":{")" + pick(names) + R"(":"models/)" + pick(names) + R"(.qmodel"}})");
            break;
        case 6: // a file removed or renamed
            if (!existing.empty()) {
                const fs::path f = existing[random() % existing.size()];
                if (random() % 2)
                    fs::remove(f);
                else
                    fs::rename(f, f.parent_path() / (pick(names) + f.extension().string()));
            }
            break;
        case 7: { // a folder moved
            std::error_code ec;
            const fs::path from = root / pick(folders);
            if (fs::is_directory(from, ec))
                fs::rename(from, root / (pick(folders) + "-moved"), ec);
            break;
        }
        case 8: { // a whole source removed, replaced by a link to another, or brought back
            std::error_code ec;
            if (fs::is_symlink(root, ec) || !fs::exists(root, ec)) {
                fs::remove(root, ec);
                fs::create_directories(root / "models");
            } else if (random() % 2) {
                fs::remove_all(root, ec);
            } else {
                // Only to a real folder, so links never form a loop.
                const fs::path target = sources[0].root == root ? sources[1].root : sources[0].root;
                if (fs::is_symlink(target, ec))
                    break;
                fs::remove_all(root, ec);
                fs::create_directory_symlink(target, root, ec);
            }
            break;
        }
        }
    }

    // Every model, document and script `change` writes, so that its saves rewrite files.
    void fill() {
        for (const auto& s : sources) {
            for (const auto& folder : folders)
                for (const auto& name : names)
                    save(s.root / folder / (name + ".qmodel"),
                         R"({"name":")" + name + R"(","kind":"piece"})");
            for (const auto& name : names) {
                save(s.root / "levels" / (name + ".json"), R"({"units":[]})");
                save(s.root / "props" / (name + ".json"), R"({"vertices":[[0,0,0]],"triangles":[]})");
            }
            save(s.root / "client" / "screen.ts", "load('models/hero.qmodel');\n");
        }
    }

    static std::string text(const Catalog& catalog) { return test::comparableText(catalog); }

    const std::vector<std::string> folders = {"models", "props", "levels", "reserve", "client"};
    const std::vector<std::string> names = {"hero", "rock", "tree", "gate", "wolf", "lamp"};

    TempDir tmp;
    fs::path base;
    std::vector<Source> sources;
    std::minstd_rand random;
};

TEST_P(Incremental, EqualsAFullScanAfterEveryChange) {
    random.seed(GetParam());
    const fs::path cache = base / "cache", fresh = base / "fresh";
    std::shared_ptr<const Catalog> live =
        CatalogScan::run(sources, ScanOptions{.cacheFolder = cache, .remember = false});
    int reusedSome = 0;
    for (int step = 0; step < 60; ++step) {
        change();
        live =
            CatalogScan::run(sources, ScanOptions{.cacheFolder = cache, .remember = false, .previous = live});
        reusedSome += live->reused > 0;
        fs::remove_all(fresh);
        auto full = CatalogScan::run(sources, ScanOptions{.cacheFolder = fresh, .remember = false});
        ASSERT_EQ(full->reused, 0);
        ASSERT_EQ(text(*live), text(*full)) << "step " << step;
        ASSERT_EQ(live->dangling, full->dangling) << "step " << step;
    }
    EXPECT_GT(reusedSome, 10);
}

// Saves over existing files: the rescan reads only the files that changed, and still gives the
// full scan's catalog, references and unfiled references in their order.
TEST_P(Incremental, RereadingOnlyTheSavedFilesEqualsAFullScan) {
    random.seed(GetParam());
    fill();
    const fs::path cache = base / "cache", fresh = base / "fresh";
    std::shared_ptr<const Catalog> live =
        CatalogScan::run(sources, ScanOptions{.cacheFolder = cache, .remember = false});
    int patched = 0;
    for (int step = 0; step < 60; ++step) {
        change(step % 10 != 9);
        live =
            CatalogScan::run(sources, ScanOptions{.cacheFolder = cache, .remember = false, .previous = live});
        patched += static_cast<int>(live->patched);
        fs::remove_all(fresh);
        auto full = CatalogScan::run(sources, ScanOptions{.cacheFolder = fresh, .remember = false});
        ASSERT_EQ(text(*live), text(*full)) << "step " << step;
        ASSERT_EQ(live->dangling, full->dangling) << "step " << step;
    }
    EXPECT_GT(patched, 20) << patched;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Incremental, testing::Values(1u, 2u, 3u, 4u));

// A source taken from the previous catalog keeps its entries under its new position.
TEST(IncrementalReuse, FromThePreviousCatalogAtAnotherPosition) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path);
    tmp.write("a/x.qmodel", R"({"name":"X"})");
    tmp.write("b/y.qmodel", R"({"name":"Y"})");
    const Source a{"A", base / "a"}, b{"B", base / "b"};
    const ScanOptions options{.cacheFolder = base / "cache", .remember = false};
    auto first = CatalogScan::run({a, b}, options);
    fs::remove_all(base / "cache"); // only the previous catalog can give them now
    ScanOptions again = options;
    again.previous = first;
    auto second = CatalogScan::run({b, a}, again);
    EXPECT_EQ(second->reused, 2);
    ASSERT_EQ(second->items.size(), 2u);
    EXPECT_EQ(second->items[0].path, "y.qmodel");
    EXPECT_EQ(second->items[0].source, 0);
    EXPECT_EQ(second->items[1].source, 1);
    EXPECT_EQ(second->revisions, (std::vector<std::string>{first->revisions[1], first->revisions[0]}));
}

// A save in one source leaves the other's lists where they were: the rescan shares them with the
// catalog before, which stays as it was.
TEST(IncrementalReuse, AnUnchangedSourceSharesItsListsWithTheCatalogBefore) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path);
    for (const char* name : {"a", "b"}) {
        tmp.write(std::string(name) + "/project.quon.json", R"({"assets":{"x":"models/x.qmodel"}})");
        tmp.write(std::string(name) + "/models/x.qmodel", R"({"name":"X"})");
        tmp.write(std::string(name) + "/levels/l.json", R"({"units":[{"model":"models/ghost.qmodel"}]})");
    }
    const std::vector<Source> sources{{"A", base / "a"}, {"B", base / "b"}};
    const ScanOptions options{.cacheFolder = base / "cache", .remember = false};
    auto first = CatalogScan::run(sources, options);
    ASSERT_EQ(first->items.runs().size(), 2u);
    ASSERT_EQ(first->dangling.runs().size(), 2u);
    const std::string before = test::comparableText(*first);
    tmp.write("b/models/x.qmodel", R"({"name":"Renamed"})");
    ScanOptions again = options;
    again.previous = first;
    again.unchanged = {true, false};
    auto second = CatalogScan::run(sources, again);
    EXPECT_EQ(second->items.runs()[0], first->items.runs()[0]);
    EXPECT_EQ(second->dangling.runs()[0], first->dangling.runs()[0]);
    EXPECT_EQ(second->registry.shared(0), first->registry.shared(0));
    EXPECT_NE(second->items.runs()[1], first->items.runs()[1]);
    EXPECT_EQ(test::comparableText(*first), before);
    fs::remove_all(base / "cache");
    EXPECT_EQ(test::comparableText(*second), test::comparableText(*CatalogScan::run(sources, options)));
}

// The shared runs read as one list: positions, steps both ways, ranges and pieces across runs.
TEST(IncrementalReuse, RunsReadAsOneList) {
    using Run = Runs<int>::Run;
    const auto run = [](std::vector<int> v) {
        return std::make_shared<const std::vector<int>>(std::move(v));
    };
    const Run a = run({0, 1, 2}), b = run({3}), c = run({4, 5});
    const Runs<int> list = Runs<int>::of({a, run({}), b, nullptr, c});
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list.runs().size(), 3u); // empty ones dropped
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i], static_cast<int>(i));
        EXPECT_EQ(*(list.begin() + static_cast<std::ptrdiff_t>(i)), static_cast<int>(i));
        EXPECT_EQ(list.indexOf(&list[i]), i);
    }
    EXPECT_EQ(std::vector<int>(list.begin(), list.end()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    std::vector<int> backwards;
    for (auto it = list.end(); it != list.begin();)
        backwards.push_back(*--it);
    EXPECT_EQ(backwards, (std::vector<int>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(std::lower_bound(list.begin(), list.end(), 4) - list.begin(), 4);
    EXPECT_EQ(list.shared(list.begin() + 3, list.begin() + 4), b);
    EXPECT_EQ(list.shared(list.begin() + 4, list.end()), c);
    EXPECT_EQ(list.shared(list.begin() + 2, list.begin() + 4), nullptr);
    EXPECT_EQ(list.shared(list.begin(), list.begin() + 2), nullptr);
    std::vector<size_t> pieces;
    list.spans(list.begin() + 1, list.begin() + 5,
               [&](std::span<const int> s) { pieces.push_back(s.size()); });
    EXPECT_EQ(pieces, (std::vector<size_t>{2, 1, 1}));
    EXPECT_EQ(list, (Runs<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_NE(list, (Runs<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(Runs<int>().empty());
    EXPECT_EQ(Runs<int>().begin(), Runs<int>().end());
}

} // namespace
} // namespace morvo
