#include "catalog/graph.h"

#include "base/files.h"
#include "base/json.h"
#include "base/language.h"
#include "catalog/dangling.h"
#include "catalog/scan.h"
#include "catalog/snapshot.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// A project with a chain of models (hero → armor → armor_far), a document and a script naming
// some of them, unused models, a listed root and three dangling references.
class Graph : public testing::Test {
protected:
    void SetUp() override {
        Settings::setShared(std::make_shared<MemorySettings>());
        Language::save(MorvoLanguage::en);
        write("project.quon.json", R"({"assets":{"hero":"models/hero.qmodel","body":"models/body.qmodel",
            "armor":"models/armor.qmodel","lonely":"models/lonely.qmodel","boss":"models/boss.qmodel"},
            "roots":["boss", 7]})");
        write("models/hero.qmodel",
              "{\n  \"name\": \"Hero\",\n  \"kind\": \"figure\",\n  \"base\": \"body\",\n"
              "  \"pieces\": [\"armor\"],\n  \"lod\": {\n    \"medium\": \"models/hero_mid.qmodel\",\n"
              "    \"far\": \"models/missing_far.qmodel\"\n  }\n}\n");
        write("models/body.qmodel", R"({"name":"Body"})");
        write("models/armor.qmodel",
              R"({"name":"Armor","kind":"piece","lod":{"far":"models/armor_far.qmodel"}})");
        write("models/armor_far.qmodel", R"({"name":"Armor far"})");
        write("models/hero_mid.qmodel", R"({"name":"Hero mid"})");
        write("models/lonely.qmodel", R"({"name":"Lonely"})");
        write("models/boss.qmodel", R"({"name":"Boss"})");
        write("models/stray.qmodel", R"({"name":"Stray","base":"models/orphan.qmodel"})");
        write("models/orphan.qmodel", R"({"name":"Orphan"})");
        write("levels/a.json", "{\"units\": [\n  {\"name\": \"Hero\", \"model\": \"hero\"},\n"
                               "  {\"name\": \"Ghost\",\n   \"model\": \"ghost\"}\n]}\n");
        write("client/main.ts",
              "load(\"models/armor.qmodel\");\nload('models/gone.qmodel');\nsay('hello');\n");
    }
    void TearDown() override { Settings::setShared(nullptr); }
    void write(const std::string& relative, std::string_view content) const {
        tmp.write("p/" + relative, content);
    }
    Source source() const { return Source{"P", fs::canonical(tmp.path) / "p"}; }
    std::shared_ptr<const Catalog> scan(std::optional<fs::path> cache = std::nullopt) const {
        return CatalogScan::run({source()}, ScanOptions{cache, false, 1, false});
    }
    static size_t node(const CatalogGraph& g, std::string_view path) {
        auto n = g.find(0, path);
        EXPECT_TRUE(n) << path;
        return n.value_or(0);
    }
    // Each reached node as "path@depth via field,field".
    static std::vector<std::string> walk(const CatalogGraph& g, std::string_view from, GraphDirection d) {
        std::vector<std::string> out;
        for (const auto& r : g.reach(node(g, from), d)) {
            std::string line = g.node(r.node).path + "@" + std::to_string(r.depth) + " via";
            for (const auto& e : r.path)
                line += " " + g.reference(e).field;
            out.push_back(line);
        }
        return out;
    }
    TempDir tmp;
};

// "Uses" follows bases, pieces and detail levels to any depth, with the chain of fields.
TEST_F(Graph, UsesTransitively) {
    auto catalog = scan();
    CatalogGraph g(*catalog);
    EXPECT_EQ(
        walk(g, "models/hero.qmodel", GraphDirection::Uses),
        (std::vector<std::string>{"models/armor.qmodel@1 via pieces[0]", "models/body.qmodel@1 via base",
                                  "models/hero_mid.qmodel@1 via lod.medium",
                                  "models/armor_far.qmodel@2 via pieces[0] lod.far"}));
    EXPECT_EQ(walk(g, "levels/a.json", GraphDirection::Uses).size(), 5u);
    EXPECT_EQ(g.reach(node(g, "models/hero.qmodel"), GraphDirection::Uses, 1).size(), 3u);
    EXPECT_TRUE(walk(g, "models/body.qmodel", GraphDirection::Uses).empty());
}

// "Used by" climbs from a detail level to the models, the document and the script above it.
TEST_F(Graph, UsedByTransitively) {
    auto catalog = scan();
    CatalogGraph g(*catalog);
    EXPECT_EQ(
        walk(g, "models/armor_far.qmodel", GraphDirection::UsedBy),
        (std::vector<std::string>{"models/armor.qmodel@1 via lod.far", "client/main.ts@2 via lod.far Línea 1",
                                  "models/hero.qmodel@2 via lod.far pieces[0]",
                                  "levels/a.json@3 via lod.far pieces[0] units[0].model"}));
    const size_t script = node(g, "client/main.ts");
    EXPECT_FALSE(g.node(script).entry);
    ASSERT_EQ(g.uses(script).size(), 1u);
    EXPECT_EQ(g.node(g.uses(script)[0].to).path, "models/armor.qmodel");
}

// Node names: a key, a path, an id or a name, in that order of preference.
TEST_F(Graph, Lookup) {
    auto catalog = scan();
    CatalogGraph g(*catalog);
    const size_t hero = node(g, "models/hero.qmodel");
    for (std::string_view text : {"0/models/hero.qmodel", "models/hero.qmodel", "hero", "Hero"})
        EXPECT_EQ(g.lookup(text), std::vector<size_t>{hero}) << text;
    EXPECT_EQ(g.lookup("levels/a.json"), std::vector<size_t>{node(g, "levels/a.json")});
    EXPECT_TRUE(g.lookup("nothing").empty());
    EXPECT_EQ(g.key(hero), "0/models/hero.qmodel");
    EXPECT_EQ(g.name(hero), "Hero");
}

// Unused entries with their reasons; the project's roots and what they use are never listed.
TEST_F(Graph, Unused) {
    auto catalog = scan();
    CatalogGraph g(*catalog);
    auto list = [&](const CatalogGraph::Roots& roots) {
        std::vector<std::string> out;
        for (const auto& u : g.unused(roots))
            out.push_back(catalog->items[u.entry].path + ": " + g.reason(u));
        return out;
    };
    const auto roots = CatalogGraph::projectRoots(*catalog);
    EXPECT_EQ(roots, (CatalogGraph::Roots{{"boss"}}));
    EXPECT_EQ(list(roots),
              (std::vector<std::string>{"models/lonely.qmodel: Only the project's registry names it",
                                        "models/orphan.qmodel: Used only by unused assets: Stray",
                                        "models/stray.qmodel: No game data, script or model uses it"}));
    Language::save(MorvoLanguage::es);
    EXPECT_EQ(list(roots)[1], "models/orphan.qmodel: Solo lo usan recursos sin uso: Stray");
    Language::save(MorvoLanguage::en);
    auto without = list({});
    EXPECT_NE(
        std::find(without.begin(), without.end(), "models/boss.qmodel: Only the project's registry names it"),
        without.end());
    // A folder root covers every entry below it; a path names one entry.
    EXPECT_EQ(list({{"models/boss.qmodel", "models/s"}}).size(), 3u);
    EXPECT_TRUE(list({{"models/"}}).empty());
}

// The downloads folder holds the user's copies, never unused.
TEST_F(Graph, DownloadsAreRoots) {
    Catalog::Parts parts;
    parts.sources = {Source{"Descargas", "/d", true, true}, Source{"P", "/p"}};
    parts.items = {Entry{0, "a/copy.qmodel", "copy", "Copy", "Objeto", "", false, 1},
                   Entry{1, "b.qmodel", "b", "B", "Objeto", "", false, 1}};
    parts.registry.resize(2);
    Catalog catalog(std::move(parts));
    CatalogGraph g(catalog);
    auto unused = g.unused();
    ASSERT_EQ(unused.size(), 1u);
    EXPECT_EQ(unused[0].entry, 1u);
}

// References that name nothing, with file, field and line, from documents, scripts and models.
TEST_F(Graph, DanglingReferences) {
    auto catalog = scan();
    std::vector<std::string> out;
    for (const auto& d : Dangling::list(*catalog))
        out.push_back(d.ref.file + ":" + std::to_string(d.line) + " " + d.ref.field + " " + d.target);
    EXPECT_EQ(out, (std::vector<std::string>{"levels/a.json:4 units[1].model ghost",
                                             "client/main.ts:2 Línea 2 models/gone.qmodel",
                                             "models/hero.qmodel:8 lod.far models/missing_far.qmodel"}));
}

// A source taken from its snapshot keeps its dangling references; a lost side file means a full scan.
TEST_F(Graph, DanglingReferencesSurviveSnapshots) {
    const fs::path cache = tmp.path / "cache";
    auto first = scan(cache);
    ASSERT_EQ(first->dangling.size(), 3u);
    auto second = scan(cache);
    EXPECT_EQ(second->reused, 1);
    EXPECT_EQ(second->dangling, first->dangling);
    const fs::path side = DanglingCache::fileFor(cache / SnapshotCache::fileName(source().root));
    ASSERT_TRUE(fs::exists(side));
    fs::remove(side);
    auto third = scan(cache);
    EXPECT_EQ(third->reused, 0);
    EXPECT_EQ(third->dangling, first->dangling);
    EXPECT_FALSE(DanglingCache::load(cache / SnapshotCache::fileName(source().root), "other fingerprint"));
}

// The side file is the JSON writer's text of its records, awkward texts included, and reads back.
TEST(DanglingSideFile, WriterTextAndRoundTrip) {
    TempDir t;
    const fs::path snapshot = t.path / "cache" / "s.json";
    const std::vector<Finding> found = {
        {"models/a b.qmodel", Reference{"docs/x.json", "units[0].model", "Ünit \"one\"\n", "Juego"}},
        {"m\\n\t\x01.qmodel", Reference{"client/s.ts", "Línea 3", "", "Generación"}},
    };
    ASSERT_TRUE(DanglingCache::store(snapshot, "f/+=", found));
    Json list = Json::array();
    for (const auto& f : found)
        list.push_back(Json{{"target", f.target}, {"ref", f.ref.toJson()}});
    const Json doc = {{"fingerprint", "f/+="}, {"dangling", std::move(list)}};
    EXPECT_EQ(*Files::readText(DanglingCache::fileFor(snapshot), 1 << 20), JsonText::write(doc));
    EXPECT_EQ(DanglingCache::load(snapshot, "f/+="), found);
    EXPECT_TRUE(DanglingCache::store(snapshot, "empty", {}));
    EXPECT_EQ(DanglingCache::load(snapshot, "empty"), std::vector<Finding>{});
    EXPECT_FALSE(DanglingCache::load(snapshot, "f/+="));
}

// A mesh document named before the document pass reaches it is not dangling: the catalog has it.
TEST_F(Graph, MeshNamedEarlyIsNotDangling) {
    write("a/early.json", R"({"model":"props/rock.json"})");
    write("props/rock.json", R"({"vertices":[],"triangles":[]})");
    auto catalog = scan();
    for (const auto& d : catalog->dangling)
        EXPECT_NE(d.target, "props/rock.json");
}

// A level that is the only user of a mesh whose path sorts after its own: the mesh is used.
TEST_F(Graph, MeshUsedOnlyByAnEarlierLevelIsNotUnused) {
    write("levels/a.json", R"({"units":[{"name":"Hero","model":"hero"},{"model":"props/rock.json"}]})");
    write("props/rock.json", R"({"vertices":[],"triangles":[]})");
    auto catalog = scan();
    CatalogGraph g(*catalog);
    const size_t rock = node(g, "props/rock.json");
    for (const auto& u : g.unused(CatalogGraph::projectRoots(*catalog)))
        EXPECT_NE(u.entry, rock) << g.reason(u);
    ASSERT_EQ(g.usedBy(rock).size(), 1u);
    EXPECT_EQ(g.reference(g.usedBy(rock)[0]).file, "levels/a.json");
}

// Lines of JSON paths, as references write them.
TEST(DanglingLines, JsonPaths) {
    const std::string text =
        "{\"a\": 1,\n \"b\": {\"c\": [\n 10,\n {\"d\": \"x\"}]},\n \"e\\u0301\": \"y\",\n"
        " \"f.g\": [[1], [2,\n 3]]}";
    struct Case {
        std::string_view field;
        std::optional<std::int64_t> line;
    } cases[] = {
        {"", 1},
        {"a", 1},
        {"b", 2},
        {"b.c", 2},
        {"b.c[0]", 3},
        {"b.c[1].d", 4},
        {"e\xCC\x81", 5},
        {"f.g[1][1]", 7},
        {"b.c[2]", std::nullopt},
        {"zz", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dangling::jsonLine(text, c.field), c.line) << c.field;
    bool cut = false;
    EXPECT_FALSE(Dangling::jsonLine(text.substr(0, 20), "e\xCC\x81", &cut));
    EXPECT_TRUE(cut);
    EXPECT_EQ(Dangling::jsonLine("[\"a\",\n\"b\"]", "[1]"), 2);
}

} // namespace
} // namespace morvo
