#include "studio_fixture.h"

#include <unistd.h>

namespace morvo {
namespace {

using Bridge = test::StudioFixture;

// Signed out, sub-frames and malformed bodies are all refused the same way.
TEST_F(Bridge, Gate) {
    auto s = open(model);
    EXPECT_EQ(post(s, {{"action", "initial"}}, false)->error, "Invalid request.");
    EXPECT_EQ(post(s, Json::array({"initial"}))->error, "Invalid request.");
    EXPECT_EQ(post(s, {{"action", 3}})->error, "Invalid request.");
    EXPECT_EQ(post(s, Json())->error, "Invalid request.");
    access = false;
    EXPECT_EQ(post(s, {{"action", "initial"}})->error, "Invalid request.");
    access = true;
    EXPECT_TRUE(post(s, {{"action", "initial"}})->value);
}

// The 2D editor knows only the sprite and proposal actions; the modeler knows no sprite actions.
TEST_F(Bridge, DispatchByEditor) {
    auto sprite = open(walk);
    for (std::string action : {"browse", "dismiss", "apply", "download", "thumbnail", "choose", "nonsense"})
        EXPECT_EQ(post(sprite, {{"action", action}})->error, "Check the sprite sheet size.") << action;
    EXPECT_EQ(post(sprite, {{"action", "model"}, {"id", "x"}})->error,
              "Enter a valid model ID starting with claude- or gpt-.");

    auto modeler = open(model);
    for (std::string action : {"spriteList", "spriteSource", "saveSprite", "nonsense"})
        EXPECT_EQ(post(modeler, {{"action", action}})->error, "Unknown action.") << action;
    EXPECT_EQ(post(modeler, {{"action", "dismiss"}})->value, Json(true));
}

// The initial document is handed out once; a reload gets an empty reply.
TEST_F(Bridge, InitialOnce) {
    auto s = open(model);
    auto first = post(s, {{"action", "initial"}});
    ASSERT_TRUE(first->value);
    EXPECT_EQ((*first->value)["id"], "hero");
    auto second = post(s, {{"action", "initial"}});
    EXPECT_TRUE(second->answered);
    EXPECT_FALSE(second->value);
    EXPECT_FALSE(second->error);
}

// "browse" lists everything but sprites, marks the edited item, and keeps catalog positions.
TEST_F(Bridge, Browse) {
    auto s = open(model);
    current = nullptr;
    EXPECT_EQ(post(s, {{"action", "browse"}})->error, "Refresh the catalog.");
    current = catalog;
    auto r = post(s, {{"action", "browse"}});
    ASSERT_TRUE(r->value && r->value->is_array());
    const Json& list = *r->value;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Json{{"index", 0},
                             {"name", "Hero"},
                             {"id", "hero"},
                             {"path", "models/hero.qmodel"},
                             {"registered", false},
                             {"project", "Quon"},
                             {"downloads", false},
                             {"current", true}}));
    EXPECT_EQ(list[1]["index"], mesh);
    EXPECT_EQ(list[1]["current"], false);
    EXPECT_EQ(list[2]["index"], plain);
}

// Thumbnails come from the background queue; sprites and missing choosers are invalid selections.
TEST_F(Bridge, Thumbnail) {
    auto s = open(model);
    EXPECT_EQ(post(s, {{"action", "thumbnail"}, {"index", 0}})->error, "Invalid selection.");
    post(s, {{"action", "browse"}});
    for (Json index : {Json(walk), Json(-1), Json(99), Json(1.5), Json("0")})
        EXPECT_EQ(post(s, {{"action", "thumbnail"}, {"index", index}})->error, "Invalid selection.") << index;

    auto pending = view(s).post("studio", {{"action", "thumbnail"}, {"index", mesh}});
    EXPECT_FALSE(pending->answered);
    EXPECT_EQ(p.background->pending(), 1u);
    p.settle();
    ASSERT_TRUE(pending->value);
    EXPECT_EQ((*pending->value)["id"], "Rock");
    EXPECT_EQ((*pending->value)["sdk"], true);
    EXPECT_EQ((*pending->value)["model"], rockText);
    EXPECT_FALSE(pending->value->contains("texture"));

    std::filesystem::remove(project / "meshes/rock.json");
    auto none = post(s, {{"action", "thumbnail"}, {"index", mesh}});
    EXPECT_TRUE(none->answered);
    EXPECT_FALSE(none->value || none->error);

    post(s, {{"action", "dismiss"}});
    EXPECT_EQ(post(s, {{"action", "thumbnail"}, {"index", mesh}})->error, "Invalid selection.");
}

// "choose" finds the item again in the current catalog by source root and path.
TEST_F(Bridge, ChooseAfterRescan) {
    auto s = open(model);
    post(s, {{"action", "browse"}});
    current = makeCatalog(false); // rescanned: positions moved, the downloads folder is gone
    EXPECT_EQ(post(s, {{"action", "choose"}, {"index", plain}})->value, Json(true));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, current);
    EXPECT_EQ(opened[0].second.path, "data/plain.json");

    Catalog::Parts moved;
    moved.sources = {Source{"Quon", p.home / "elsewhere", true, false}};
    moved.items = {catalog->items[plain]};
    current = std::make_shared<const Catalog>(std::move(moved));
    EXPECT_EQ(post(s, {{"action", "choose"}, {"index", plain}})->error,
              "This model is no longer in the catalog.");
    current = nullptr;
    EXPECT_EQ(post(s, {{"action", "choose"}, {"index", plain}})->error,
              "This model is no longer in the catalog.");
    EXPECT_EQ(post(s, {{"action", "choose"}, {"index", walk}})->error, "Invalid selection.");
}

// Export checks the name, the Base64 and the extension before any panel opens.
TEST_F(Bridge, DownloadChecks) {
    auto s = open(model);
    const std::string data = Base64::encode(std::string("{}"));
    const Json bad[] = {
        {{"action", "download"}, {"name", "model.ZIP"}, {"data", data}},
        {{"action", "download"}, {"name", "model.txt"}, {"data", data}},
        {{"action", "download"}, {"name", "model"}, {"data", data}},
        {{"action", "download"}, {"name", "model.json"}, {"data", "e30"}},
        {{"action", "download"}, {"name", "model.json"}, {"data", "e3 0="}},
        {{"action", "download"}, {"name", 4}, {"data", data}},
        {{"action", "download"}, {"name", "model.json"}},
    };
    for (const Json& body : bad)
        EXPECT_EQ(post(s, body)->error, "Invalid export.") << body.dump();
    EXPECT_TRUE(p.windows->savePanels.empty());
}

// The save panel: cancel answers false, the edited file (also through a link) is refused,
// anything else is written and the catalog is asked to reload.
TEST_F(Bridge, DownloadSaves) {
    auto s = open(model);
    const std::string content = "PK\x03\x04 zip bytes";
    const Json body = {
        {"action", "download"}, {"name", "exports/hero.zip"}, {"data", Base64::encode(content)}};

    auto cancelled = post(s, body);
    ASSERT_EQ(p.windows->savePanels.size(), 1u);
    EXPECT_EQ(p.windows->savePanels.front().panel.suggestedName, "hero.zip");
    EXPECT_EQ(p.windows->savePanels.front().panel.extensions, std::vector<std::string>{"zip"});
    ASSERT_TRUE(p.windows->savePanels.front().panel.folder);
    EXPECT_TRUE(std::filesystem::equivalent(*p.windows->savePanels.front().panel.folder, p.home));
    p.windows->answerSave(std::nullopt);
    EXPECT_EQ(cancelled->value, Json(false));

    const auto original = project / "models/hero.qmodel";
    const auto link = p.home / "link.qmodel";
    std::filesystem::create_symlink(original, link);
    for (const auto& target : {original, link}) {
        auto refused = post(s, body);
        p.windows->answerSave(target);
        p.settle();
        EXPECT_EQ(refused->error, "Choose another name or use Apply to original.");
    }
    EXPECT_EQ(readFile(original), heroText);
    EXPECT_TRUE(std::filesystem::is_symlink(link));

    auto written = post(s, body);
    p.windows->answerSave(p.home / "out.zip");
    EXPECT_FALSE(written->answered); // written off the main thread, answered on it
    p.settle();
    EXPECT_EQ(written->value, Json("out.zip")); // the name chosen, not the one suggested
    EXPECT_EQ(readFile(p.home / "out.zip"), content);
    EXPECT_EQ(saves, 1);

    auto failed = post(s, body);
    p.windows->answerSave(p.home / "missing-folder/out.zip");
    p.settle();
    EXPECT_EQ(failed->error, "Could not save the file.");

    if (::geteuid() == 0)
        return; // root writes into any folder
    std::filesystem::create_directories(p.home / "locked");
    std::filesystem::permissions(p.home / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto locked = post(s, body);
    p.windows->answerSave(p.home / "locked/out.zip");
    p.settle();
    EXPECT_EQ(locked->error, "You do not have permission to write there.");
    std::filesystem::permissions(p.home / "locked", std::filesystem::perms::owner_all);
}

// A save panel answered after its editor closed writes nothing.
TEST_F(Bridge, DownloadAnsweredAfterClose) {
    auto s = open(model);
    auto r =
        post(s, {{"action", "download"}, {"name", "hero.json"}, {"data", Base64::encode(std::string("{}"))}});
    ASSERT_EQ(p.windows->savePanels.size(), 1u);
    window(s).close();
    p.settle();
    studios.clear();
    s.reset();
    p.windows->answerSave(p.home / "late.json");
    p.settle();
    EXPECT_EQ(r->value, Json(false));
    EXPECT_FALSE(std::filesystem::exists(p.home / "late.json"));
    EXPECT_EQ(saves, 0);
}

} // namespace
} // namespace morvo
