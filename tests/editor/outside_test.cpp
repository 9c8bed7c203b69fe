#include "studio_fixture.h"

namespace morvo {
namespace {

namespace fs = std::filesystem;

struct Outside : test::StudioFixture {
    static constexpr std::string_view told = "window.fileChanged?.()";
    static constexpr std::string_view outsideText =
        "Another program changed the file since it was opened in the editor. Reload it, or export your "
        "edits to another file to keep them.";
    size_t toldCount(const std::shared_ptr<Studio>& s) {
        const auto& scripts = view(s).scripts;
        return static_cast<size_t>(std::count(scripts.begin(), scripts.end(), told));
    }
    void check(const std::shared_ptr<Studio>& s) {
        s->checkFile();
        p.settle();
    }
    static std::string recoloured() {
        std::string edited(heroText);
        edited.replace(edited.find("\"#fff\""), 6, "[0,255,0]");
        return edited;
    }
};

// Another program's write is noticed and told to the page once; the editor's own save is not one.
TEST_F(Outside, ChangeIsToldOnceAndOwnSavesAreNot) {
    auto s = open(model);
    check(s);
    EXPECT_EQ(toldCount(s), 0u);

    auto r = post(s, {{"action", "apply"}, {"model", recoloured()}});
    p.windows->answerAlert(0);
    ASSERT_EQ(r->value, Json(true)) << r->error.value_or("");
    check(s);
    EXPECT_EQ(toldCount(s), 0u);
    EXPECT_FALSE(s->changedOnDisk());

    writeFile(project / "models/hero.qmodel", std::string(heroText) + "\n");
    check(s);
    EXPECT_EQ(toldCount(s), 1u);
    EXPECT_TRUE(s->changedOnDisk());
    check(s);
    EXPECT_EQ(toldCount(s), 1u);

    // In the 2D editor a new sheet counts, and so does a removed file.
    auto sprite = open(walk);
    check(sprite);
    EXPECT_EQ(toldCount(sprite), 0u);
    writeFile(project / "sprites/walk.png", test::pngBytes(8, 2));
    check(sprite);
    EXPECT_EQ(toldCount(sprite), 1u);
    auto other = open(run);
    fs::remove(project / "sprites/run.json");
    check(other);
    EXPECT_EQ(toldCount(other), 1u);
}

// Once the file changed, Apply says why it cannot write, with nothing written and no prompt;
// a change that the check had not seen yet is found by Apply itself and told to the page.
TEST_F(Outside, ApplyAfterAnOutsideChangeSaysWhy) {
    auto s = open(model);
    const std::string theirs = std::string(heroText) + "\n";
    writeFile(project / "models/hero.qmodel", theirs);
    auto r = post(s, {{"action", "apply"}, {"model", recoloured()}});
    p.windows->answerAlert(0);
    EXPECT_EQ(r->error, outsideText);
    EXPECT_EQ(toldCount(s), 1u);

    r = post(s, {{"action", "apply"}, {"model", recoloured()}});
    EXPECT_TRUE(p.windows->alerts.empty());
    EXPECT_EQ(r->error, outsideText);
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), theirs);
    EXPECT_EQ(saves, 0);
}

// Reload asks first when the page has edits, then hands the page the file as it is now, before
// the catalog's rescan too; Apply then works from the new content.
TEST_F(Outside, ReloadLoadsTheFileAsItIsNow) {
    auto s = open(model);
    const std::string theirs =
        R"({"kind":"primitives","name":"Hero II","parts":[{"shape":"box","color":"#fff","size":[1,1,1]},{"shape":"sphere","color":"#000"}]})";
    writeFile(project / "models/hero.qmodel", theirs);
    check(s);

    auto r = post(s, {{"action", "reload"}, {"edits", true}});
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    const Alert& alert = p.windows->alerts.front().alert;
    EXPECT_EQ(alert.message, "Reload “Hero” from disk?");
    EXPECT_EQ(alert.informative, "The edits made in this window that were not applied or saved are lost.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Reload", "Cancel"}));
    EXPECT_EQ(p.windows->alerts.front().parent, s->window().get());
    p.windows->answerAlert(1);
    p.settle();
    EXPECT_EQ(r->value, Json(false));
    EXPECT_TRUE(s->changedOnDisk());

    r = post(s, {{"action", "reload"}, {"edits", true}});
    p.windows->answerAlert(0);
    p.settle();
    ASSERT_TRUE(r->value && r->value->is_object()) << r->error.value_or("");
    EXPECT_EQ((*r->value)["model"], theirs);
    EXPECT_EQ((*r->value)["id"], "hero");
    EXPECT_TRUE(r->value->contains("palette"));
    EXPECT_EQ(s->expected(), Studio::digest(asBytes(theirs)));
    EXPECT_FALSE(s->changedOnDisk());

    std::string edited = theirs;
    edited.replace(edited.find("\"#fff\""), 6, "[0,255,0]");
    auto applied = post(s, {{"action", "apply"}, {"model", edited}});
    p.windows->answerAlert(0);
    EXPECT_EQ(applied->value, Json(true)) << applied->error.value_or("");
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), edited);
}

// A reload without edits asks nothing; one that finds the file broken, gone from the catalog, or
// a sprite sheet now refused says why and leaves the editor as it was.
TEST_F(Outside, ReloadRefusals) {
    auto s = open(model);
    writeFile(project / "models/hero.qmodel", "{\"parts\":");
    check(s);
    auto r = post(s, {{"action", "reload"}});
    EXPECT_TRUE(p.windows->alerts.empty());
    EXPECT_EQ(r->error,
              "This model cannot be opened in the editor: " + JsonText::read("{\"parts\":").error().text +
                  (JsonText::read("{\"parts\":").error().text.ends_with(".") ? "" : "."));
    EXPECT_TRUE(s->changedOnDisk());
    EXPECT_EQ(s->expected(), catalog->items[model].hash);

    current = makeCatalog(false);
    auto sprite = open(gotSprite);
    EXPECT_EQ(post(sprite, {{"action", "reload"}})->error, "This model is no longer in the catalog.");

    current = catalog;
    auto walker = open(walk);
    writeFile(project / "sprites/walk.png", test::pngBytes(6464, 64));
    r = post(walker, {{"action", "reload"}});
    EXPECT_EQ(r->error, "The PNG texture is invalid or exceeds 6144 px.");
    writeFile(project / "sprites/walk.png", test::pngBytes(8, 2));
    r = post(walker, {{"action", "reload"}});
    ASSERT_TRUE(r->value && r->value->is_object()) << r->error.value_or("");
    auto png = Base64::decode((*r->value)["png"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(Png::size(*png)->width, 8u);
}

// A model file the editor cannot work on opens nothing and says why: the catalog's reason when
// it has one, else what is wrong with the document.
TEST_F(Outside, BrokenModelsOpenNothing) {
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "{\"a\":";
    deep += "0" + std::string(2000, '}');
    struct Case {
        std::string text;
        std::optional<std::string> issue, reason;
    };
    const std::vector<Case> cases = {
        {"[1, 2]", std::nullopt, "it is not a JSON object"},
        {deep, std::nullopt, JsonText::tooDeepText()},
        {"{\"name\":", "not JSON at line 1", "not JSON at line 1"},
    };
    for (const auto& c : cases) {
        writeFile(project / "models/broken.qmodel", c.text);
        Catalog::Parts parts;
        parts.sources = {Source{"Quon", project, true, false}};
        parts.registry = {Registry{}};
        parts.items = std::vector<Entry>{entry(0, "models/broken.qmodel", "broken", "Revisar")};
        if (c.issue)
            parts.issues = {"Quon · models/broken.qmodel · " + *c.issue};
        auto broken = std::make_shared<const Catalog>(std::move(parts));
        auto s = Studio::open(p.platform(), broken, broken->items[0], links());
        ASSERT_FALSE(s);
        std::string why = *c.reason;
        if (!why.ends_with("."))
            why += ".";
        EXPECT_EQ(s.error().text, "This model cannot be opened in the editor: " + why);
    }
    EXPECT_TRUE(p.windows->windows.empty());
}

// The close prompt names the file and offers the editor's own save: Apply writes without a
// second confirmation and closes; Keep Editing and a failed save leave the window open.
TEST_F(Outside, ClosePromptAppliesAndCloses) {
    auto s = open(model);
    window(s).performClose();
    view(s).answerEvaluate(Json(true));
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    const Alert& alert = p.windows->alerts.front().alert;
    EXPECT_EQ(alert.message, "Apply the changes to “Hero” before closing?");
    EXPECT_EQ(alert.informative,
              "Quon / models/hero.qmodel\nA copy of the original is kept in the Morvo Library "
              "backups folder first. If you discard them, the edits made in this window "
              "are lost.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Apply to original", "Keep Editing", "Discard"}));
    EXPECT_EQ(alert.cancel, 1);
    EXPECT_EQ(alert.destructive, 2);
    p.windows->answerAlert(0);
    EXPECT_EQ(view(s).evaluated.back(), "window.saveBeforeClose?.('apply') ?? false");
    view(s).answerEvaluate(Json(true));
    EXPECT_FALSE(window(s).closed);

    auto r = post(s, {{"action", "apply"}, {"model", recoloured()}});
    EXPECT_TRUE(p.windows->alerts.empty()); // the close prompt was the confirmation
    EXPECT_EQ(r->value, Json(true)) << r->error.value_or("");
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), recoloured());
    EXPECT_TRUE(window(s).closed);
    EXPECT_EQ(closes, 1);

    // A page that does not start the save keeps the window, and the next Apply asks again.
    auto other = open(mesh);
    window(other).performClose();
    view(other).answerEvaluate(Json(true));
    p.windows->answerAlert(0);
    view(other).answerEvaluate(std::nullopt);
    post(other, {{"action", "apply"}, {"model", std::string(rockText)}});
    EXPECT_EQ(p.windows->alerts.size(), 1u);
    p.windows->answerAlert(1);
    EXPECT_FALSE(window(other).closed);
}

// After an outside change the modeler's close prompt offers Export; the 2D editor offers Save a
// Copy, whose saved copy closes the window.
TEST_F(Outside, ClosePromptExportsOrSavesACopy) {
    auto s = open(model);
    writeFile(project / "models/hero.qmodel", std::string(heroText) + "\n");
    check(s);
    window(s).performClose();
    view(s).answerEvaluate(Json(true));
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Export the changes to “Hero” before closing?");
    EXPECT_EQ(p.windows->alerts.front().alert.buttons,
              (std::vector<std::string>{"Export…", "Keep Editing", "Discard"}));
    p.windows->answerAlert(0);
    EXPECT_EQ(view(s).evaluated.back(), "window.saveBeforeClose?.('export') ?? false");
    view(s).answerEvaluate(Json(true));
    auto r =
        post(s, {{"action", "download"}, {"name", "hero.qmodel"}, {"data", Base64::encode(asBytes("{}"))}});
    ASSERT_EQ(p.windows->savePanels.size(), 1u);
    p.windows->answerSave(p.home / "elsewhere.qmodel");
    p.settle(); // the export is written in the background
    EXPECT_EQ(r->value, Json("elsewhere.qmodel"));
    EXPECT_TRUE(window(s).closed);

    auto sprite = open(walk);
    window(sprite).performClose();
    view(sprite).answerEvaluate(Json(true));
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Save a copy of “Walk” before closing?");
    EXPECT_EQ(p.windows->alerts.front().alert.buttons,
              (std::vector<std::string>{"Save a Copy", "Keep Editing", "Discard"}));
    p.windows->answerAlert(0);
    EXPECT_EQ(view(sprite).evaluated.back(), "window.saveBeforeClose?.('copy') ?? false");
    view(sprite).answerEvaluate(Json(true));
    // A refused copy keeps the window open.
    post(sprite, {{"action", "saveSprite"}, {"png", 1}, {"name", "Walk"}, {"model", Json::object()}});
    EXPECT_FALSE(window(sprite).closed);
    window(sprite).performClose();
    view(sprite).answerEvaluate(Json(true));
    p.windows->answerAlert(0);
    view(sprite).answerEvaluate(Json(true));
    Json model = Json::parse(walkText);
    auto saved = post(sprite, {{"action", "saveSprite"},
                               {"png", Base64::encode(asBytes(test::pngBytes(4, 2)))},
                               {"name", "Walk"},
                               {"model", model}});
    ASSERT_TRUE(saved->value) << saved->error.value_or("");
    EXPECT_TRUE(window(sprite).closed);
}

} // namespace
} // namespace morvo
