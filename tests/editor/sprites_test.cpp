/*
 * Drives an open editor through its sprite actions with posted messages, the way its page would,
 * and checks the replies and the files left on disk. Each test opens the fixture's walk sprite,
 * posts actions and reads back either a value or an error text. Listing and loading share a step:
 * the indexes a page may load come from an earlier list. The saving tests look in the downloads
 * folder and at the save counter, so a refusal must leave both untouched.
 */
#include "studio_fixture.h"

namespace morvo {
namespace {

namespace fs = std::filesystem;
using Sprites = test::StudioFixture;

// The list leaves out the edited sprite and names each sprite's project or the downloads folder.
TEST_F(Sprites, List) {
    auto s = open(walk);
    // With no current catalog the reply is an empty list, not an error.
    current = nullptr;
    EXPECT_EQ(post(s, {{"action", "spriteList"}})->value, Json::array());
    // Got comes from a source named "Descargas", yet its label says "Downloads", so the label
    // doesn't repeat the source's own name. Walk is missing because it is the one being edited.
    current = catalog;
    EXPECT_EQ(post(s, {{"action", "spriteList"}})->value,
              Json::parse(R"([{"index":3,"label":"Got · Downloads"},{"index":4,"label":"Run · Quon"}])"));
}

// Another sprite loads as its visual copy; models and bad indexes are unavailable.
TEST_F(Sprites, Source) {
    auto s = open(walk);
    // Run is a valid sprite, but it is refused until a list has been asked for; the same index
    // loads further down.
    EXPECT_EQ(post(s, {{"action", "spriteSource"}, {"index", run}})->error, "Sprite unavailable.");
    post(s, {{"action", "spriteList"}});
    // Index 0 is in the catalog but is a model, 99 and -1 fall outside it, and "4" is run's number
    // as text, which isn't accepted.
    for (Json index : {Json(model), Json(99), Json(-1), Json("4")})
        EXPECT_EQ(post(s, {{"action", "spriteSource"}, {"index", index}})->error, "Sprite unavailable.")
            << index;

    auto r = post(s, {{"action", "spriteSource"}, {"index", run}});
    ASSERT_TRUE(r->value) << r->error.value_or("");
    EXPECT_EQ((*r->value)["kind"], "sprite");
    EXPECT_EQ((*r->value)["name"], "Run");
    EXPECT_TRUE((*r->value)["png"].is_string());

    // Posts straight to the view because the fixture's post would settle the queues at once,
    // leaving no moment to end the session.
    auto expired = view(s).post("studio", {{"action", "spriteSource"}, {"index", run}});
    access = false; // the session ends while packing
    p.settle();
    EXPECT_EQ(expired->error, "Sign in again.");
    access = true;

    // Run's file has the same text as walk's, so it also points at sprites/walk.png and can't load
    // without it.
    fs::remove(project / "sprites/walk.png");
    auto failed = post(s, {{"action", "spriteSource"}, {"index", run}});
    EXPECT_TRUE(failed->error);
}

// Builds a valid save request for each test to bend, and reads saved models back.
struct SpriteSave : Sprites {
    Json body(std::string name) {
        return {{"action", "saveSprite"},
                {"png", Base64::encode(test::pngBytes(4, 2))},
                {"name", name},
                {"model", Json::parse(walkText)}};
    }
    Json saved(const std::string& relative) {
        std::ifstream in(downloads / relative);
        return Json::parse(in);
    }
};

// A still copy keeps the page's model whole and is titled with the name and " · copy".
TEST_F(SpriteSave, StillCopy) {
    auto s = open(walk);
    // Seventy letters are cut to 62 before the suffix is added.
    const std::string name = std::string(70, 'n');
    auto r = post(s, body(name));
    ASSERT_TRUE(r->value && r->value->is_string()) << r->error.value_or("");
    const std::string path = r->value->get<std::string>();
    const size_t slash = path.find('/');
    EXPECT_EQ(slash, 36u);
    EXPECT_TRUE(path.ends_with(".qmodel"));
    EXPECT_EQ(saves, 1);
    const Json model = saved(path);
    EXPECT_EQ(model["name"], std::string(62, 'n') + " · copy");
    EXPECT_EQ(model["clips"], Json::object());
    EXPECT_EQ(model["height_m"], 1.8);
    // The image path starts with the same 36-character folder as the model's path, so 37 skips the
    // folder and its slash and leaves the file name.
    EXPECT_TRUE(
        fs::exists(downloads / fs::path(path).parent_path() / model["image"].get<std::string>().substr(37)));
    // Saving a copy must not touch the sprite being edited.
    EXPECT_EQ(readFile(project / "sprites/walk.json"), walkText);
}

// A sequence keeps only the listed keys and gets one idle animation.
TEST_F(SpriteSave, Sequence) {
    p.settings->set("morvoLanguage", "es");
    auto s = open(walk);
    Json b = body("Walk");
    // These three members turn the same body into a sequence: 8 frames become the indexes 0 to 7.
    b["sequence"] = true;
    b["count"] = 8;
    b["fps"] = 12;
    auto r = post(s, b);
    ASSERT_TRUE(r->value) << r->error.value_or("");
    const Json model = saved(r->value->get<std::string>());
    EXPECT_EQ(model["name"], "Walk · secuencia");
    EXPECT_TRUE(JsonText::same(model["views"],
                               Json::parse(R"({"front":{"idle":{"frames":[0,1,2,3,4,5,6,7],"fps":12}}})")));
    // The page's model did have clips, so this shows the key was dropped.
    EXPECT_FALSE(model.contains("clips"));
    EXPECT_EQ(model["feet"], Json::array({0, 1}));
    EXPECT_EQ(model["kind"], "sprite");
}

// Counts, speeds and sheet sizes out of range are refused before anything is written.
TEST_F(SpriteSave, Refusals) {
    auto s = open(walk);
    for (auto [count, fps] :
         {std::pair<Json, Json>{0, 12}, {257, 12}, {8, 61}, {8, 0}, {8, Json()}, {1.5, 12}}) {
        Json b = body("Walk");
        b["sequence"] = true;
        b["count"] = count;
        b["fps"] = fps;
        EXPECT_EQ(post(s, b)->error, "Invalid sequence.") << count << " " << fps;
    }
    Json big = body("Walk");
    // This is 24 MiB of text, which would decode to 18 MiB.
    big["png"] = std::string(25'165'824, 'A');
    EXPECT_EQ(post(s, big)->error, "Check the sprite sheet size.");
    Json noModel = body("Walk");
    // A model sent as text and a missing name get the same message as an oversized sheet.
    noModel["model"] = "text";
    EXPECT_EQ(post(s, noModel)->error, "Check the sprite sheet size.");
    Json noName = body("Walk");
    noName.erase("name");
    EXPECT_EQ(post(s, noName)->error, "Check the sprite sheet size.");

    Json notPng = body("Walk");
    notPng["png"] = Base64::encode(std::string("GIF89a"));
    EXPECT_TRUE(post(s, notPng)->error);
    // The one entry is the AB folder the fixture made, so no refused request left a folder behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
    EXPECT_EQ(saves, 0);
}

} // namespace
} // namespace morvo
