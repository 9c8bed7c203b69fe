// The demo's sample projects, scanned by the program's own catalog: every kind of asset is there,
// the data and scripts refer to them, and nothing is reported as a problem. Each project has one
// unused prop and one dangling reference, so a new user sees those reports too.
#include "catalog/catalog.h"
#include "catalog/graph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace morvo {
namespace {

std::filesystem::path makeTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "demo-samples-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

struct DemoSamples : ::testing::Test {
    std::filesystem::path home = makeTempFolder();
    std::optional<std::string> savedHome;

    void SetUp() override {
        if (const char* h = std::getenv("HOME"))
            savedHome = h;
        setenv("HOME", home.c_str(), 1);
        std::string command = std::string(NODE_PROGRAM) + " '" +
                              REPO_SOURCE_DIR "/scripts/demo/make-samples.mjs' '" + home.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void TearDown() override {
        if (savedHome)
            setenv("HOME", savedHome->c_str(), 1);
        std::filesystem::remove_all(home);
    }
};

const Entry* find(const Catalog& c, size_t source, const std::string& path) {
    for (const auto& e : c.items)
        if (e.source == static_cast<std::int64_t>(source) && e.path == path)
            return &e;
    return nullptr;
}

TEST_F(DemoSamples, ScanCleanlyWithEveryKindOfAsset) {
    auto sources = Source::defaults();
    std::vector<std::string> names;
    for (const auto& s : sources)
        names.push_back(s.name);
    // The three built-in projects, then the sample folders without the kit.
    EXPECT_EQ(names, (std::vector<std::string>{"Lumenreach", "Ferrowake", "Saltmarsh", "StarterKit"}));

    Catalog catalog(sources, std::nullopt, false);
    EXPECT_TRUE(catalog.issues.empty()) << catalog.issues.front();
    std::set<std::string> types;
    for (const auto& e : catalog.items)
        types.insert(e.type);
    EXPECT_EQ(types, (std::set<std::string>{"Personaje", "Equipo", "Sprite", "Objeto", "Malla SDK"}));

    // A figure is built from a base and pieces, and game data of every section refers to it.
    const Entry* hero = find(catalog, 0, "models/characters/hero.qmodel");
    ASSERT_TRUE(hero);
    EXPECT_EQ(hero->type, "Personaje");
    std::set<std::string> roles;
    for (const auto& r : hero->refs)
        roles.insert(r.role);
    EXPECT_TRUE(roles.count("Juego") && roles.count("Prueba") && roles.count("Interfaz") &&
                roles.count("SDK"));
    auto figure = catalog.preview(*hero);
    ASSERT_TRUE(figure);
    EXPECT_EQ((*figure)["members"].size(), 3u);

    const Entry* helmet = find(catalog, 0, "models/pieces/helmet.qmodel");
    ASSERT_TRUE(helmet);
    EXPECT_EQ(helmet->type, "Equipo");
    EXPECT_FALSE(helmet->refs.empty());

    // The SDK mesh comes with its texture, the sprite with its first frame.
    const Entry* rock = find(catalog, 0, "meshes/rock.json");
    ASSERT_TRUE(rock);
    EXPECT_EQ(rock->type, "Malla SDK");
    EXPECT_FALSE(rock->refs.empty()); // quoted by a client script
    auto mesh = catalog.preview(*rock);
    ASSERT_TRUE(mesh && mesh->contains("texture"));
    const Entry* slime = find(catalog, 0, "sprites/slime.qmodel");
    ASSERT_TRUE(slime);
    EXPECT_EQ(slime->type, "Sprite");
    auto sprite = catalog.preview(*slime);
    ASSERT_TRUE(sprite && sprite->contains("sprite"));

    // Generation data of the islands.
    const Entry* crate = find(catalog, 0, "models/props/crate.qmodel");
    ASSERT_TRUE(crate);
    roles.clear();
    for (const auto& r : crate->refs)
        roles.insert(r.role);
    EXPECT_TRUE(roles.count("Isla") && roles.count("Generación") && roles.count("Juego"));

    CatalogGraph graph(catalog);
    std::vector<std::string> unused;
    for (const auto& u : graph.unused(CatalogGraph::projectRoots(catalog)))
        unused.push_back(std::to_string(catalog.items[u.entry].source) + "/" + catalog.items[u.entry].path);
    EXPECT_EQ(unused, (std::vector<std::string>{"0/models/props/old_barrel.qmodel",
                                                "1/models/props/old_barrel.qmodel",
                                                "2/models/props/old_barrel.qmodel"}));
    std::vector<std::string> dangling;
    for (const auto& d : catalog.dangling)
        dangling.push_back(std::to_string(d.source) + "/" + d.ref.file + " " + d.target);
    EXPECT_EQ(dangling,
              (std::vector<std::string>{"0/design/ideas.json ghost_ship", "1/design/ideas.json ghost_ship",
                                        "2/design/ideas.json ghost_ship"}));
}

// Running the generator again keeps what the demo's user changed.
TEST_F(DemoSamples, RerunKeepsEditedFiles) {
    auto crate = home / "Work/Quon/Lumenreach/game/models/props/crate.qmodel";
    ASSERT_TRUE(std::filesystem::exists(crate));
    { std::ofstream(crate) << R"({"id":"crate","name":"Edited","parts":[]})"; }
    std::string command = std::string(NODE_PROGRAM) + " '" +
                          REPO_SOURCE_DIR "/scripts/demo/make-samples.mjs' '" + home.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(crate);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Edited"), std::string::npos);
}

} // namespace
} // namespace morvo
