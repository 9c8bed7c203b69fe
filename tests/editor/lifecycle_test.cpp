#include "studio_fixture.h"

namespace morvo {
namespace {

using Lifecycle = test::StudioFixture;

// The modeler opens with the initial document, title, sizes and its page loaded.
TEST_F(Lifecycle, ModelerWindowAndInitialDocument) {
    p.settings->set("spriteModel", "gpt-image-1.5");
    auto s = open(model);
    ASSERT_TRUE(s);
    const auto& options = window(s).options;
    EXPECT_EQ(options.title, "Hero · Morvo Modeler");
    EXPECT_EQ(options.width, 1410);
    EXPECT_EQ(options.height, 880);
    EXPECT_EQ(options.minWidth, 1080);
    EXPECT_EQ(options.minHeight, 660);
    EXPECT_TRUE(options.centre);
    EXPECT_TRUE(window(s).visible());
    EXPECT_EQ(view(s).loads,
              std::vector<std::string>{"file://" + (resources / "modeler/index.html").string()});
    EXPECT_EQ(view(s).userScripts, std::vector<std::string>{"window.morvoLanguage = 'en';"});

    ASSERT_TRUE(s->initial());
    const Json& d = *s->initial();
    EXPECT_EQ(d["model"], heroText);
    EXPECT_TRUE(d.contains("members"));
    EXPECT_EQ(d["id"], "hero");
    EXPECT_EQ(d["project"], "Quon");
    EXPECT_EQ(d["downloads"], false);
    EXPECT_EQ(d["models"].size(), 8u);
    EXPECT_EQ(d["models"][0], Json::array({"gpt-4.1-mini", "GPT-4.1 mini"}));
    EXPECT_EQ(d["preferred"], "gpt-4.1-mini"); // the modeler ignores "spriteModel"
    EXPECT_EQ(d["sdk"], false);
    EXPECT_EQ(d["palette"], R"({"materials":{},"surfaces":{}})");
    EXPECT_FALSE(d.contains("texture"));
    EXPECT_EQ(s->expected(), catalog->items[model].hash);
}

// Sprites open the 2D editor with the image models first; meshes are marked "sdk".
TEST_F(Lifecycle, SpriteAndMesh) {
    p.settings->set("morvoLanguage", "es");
    p.settings->set("spriteModel", "gpt-image-1.5");
    auto s = open(walk);
    ASSERT_TRUE(s);
    EXPECT_EQ(window(s).options.title, "Walk · Editor 2D de Morvo");
    EXPECT_EQ(view(s).loads, std::vector<std::string>{"file://" + (resources / "sprite.html").string()});
    const Json& d = *s->initial();
    EXPECT_EQ(d["model"], walkText);
    EXPECT_EQ(d["name"], "Walk");
    ASSERT_TRUE(d["png"].is_string());
    auto png = Base64::decode(d["png"].get<std::string>());
    ASSERT_TRUE(png && Png::size(*png));
    EXPECT_EQ(d["models"].size(), 10u);
    EXPECT_EQ(d["models"][0], Json::array({"gpt-image-1.5", "GPT Image 1.5"}));
    EXPECT_EQ(d["models"][1], Json::array({"gpt-image-2.5-flare", "GPT Image 2.5 Flare"}));
    EXPECT_EQ(d["preferred"], "gpt-image-1.5");
    EXPECT_EQ(d["sdk"], false);

    p.settings->set("morvoLanguage", "en");
    p.settings->set("spriteModel", "DALL-E");
    p.settings->set("proposalModel", "claude-haiku-4-5");
    auto other = open(run);
    EXPECT_EQ(window(other).options.title, "Run · Morvo 2D Editor");
    EXPECT_EQ((*other->initial())["preferred"], "claude-haiku-4-5");

    auto m = open(mesh);
    EXPECT_EQ((*m->initial())["sdk"], true);
    EXPECT_FALSE(m->initial()->contains("texture"));
}

// A file edited after the scan, an unreadable palette or sprite sheet: no editor, no window.
TEST_F(Lifecycle, RefusesWhatTheCatalogDoesNotKnow) {
    const std::string refresh = "Refresh the catalog before editing this model.";
    writeFile(project / "models/hero.qmodel", std::string(heroText) + " ");
    writeFile(project / "sprites/walk.json", std::string(walkText) + "\n");
    for (size_t i : {size_t(model), size_t(walk)}) {
        auto s = tryOpen(i);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, refresh);
    }
    std::filesystem::remove(project / "sprites/walk.png");
    EXPECT_FALSE(tryOpen(run));
    std::filesystem::remove(resources / "materials.json");
    EXPECT_FALSE(tryOpen(mesh));
    EXPECT_TRUE(p.windows->windows.empty());
}

// A sheet the 2D editor cannot take (101 frames of 64 px) says so: a refresh would not help.
TEST_F(Lifecycle, SpriteSheetTooWideSaysWhy) {
    writeFile(project / "sprites/walk.png", test::pngBytes(6464, 64));
    auto s = tryOpen(walk);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "The PNG texture is invalid or exceeds 6144 px.");
    EXPECT_TRUE(p.windows->windows.empty());
}

// The factory reads and checks the asset off the main thread and opens the window back on it;
// a session that ended meanwhile opens nothing, and a refusal says why.
TEST_F(Lifecycle, FactoryReadsInTheBackground) {
    std::optional<Result<OpenEditor>> got;
    auto open = [&](size_t index) {
        got.reset();
        Studio::factory()(p.platform(), catalog, catalog->items[index], links(),
                          [&](Result<OpenEditor> e) { got = std::move(e); });
    };
    open(walk);
    EXPECT_FALSE(got);
    EXPECT_TRUE(p.windows->windows.empty());
    p.settle();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->name, "Walk");
    ASSERT_EQ(p.windows->windows.size(), 1u);
    EXPECT_EQ((*got)->window, p.windows->windows.front());
    (*got)->window->close();

    access = false;
    open(walk);
    p.settle();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().text, "Session expired.");

    access = true;
    writeFile(project / "sprites/walk.png", test::pngBytes(6464, 64));
    open(walk);
    p.settle();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().text, "The PNG texture is invalid or exceeds 6144 px.");
    EXPECT_EQ(p.windows->windows.size(), 1u);
}

// Only the editor page itself may load; sub-frames get no files and no panel.
TEST_F(Lifecycle, NavigationAndFilePicker) {
    auto s = open(model);
    auto& v = view(s);
    const std::string page = "file://" + (resources / "modeler/index.html").string();
    EXPECT_TRUE(v.navigate(page));
    EXPECT_TRUE(v.navigate("file://" + (resources / "modeler/../modeler/index.html").string()));
    EXPECT_FALSE(v.navigate("file://" + (resources / "index.html").string()));
    EXPECT_FALSE(v.navigate("https://example.com/"));
    EXPECT_FALSE(v.navigate(std::nullopt));

    std::optional<std::optional<std::vector<std::filesystem::path>>> picked;
    v.picker(FilePickRequest{true, false, [&](auto files) { picked = std::move(files); }});
    ASSERT_TRUE(picked);
    EXPECT_FALSE(*picked);
    EXPECT_TRUE(p.windows->openPanels.empty());

    picked.reset();
    v.picker(FilePickRequest{true, true, [&](auto files) { picked = std::move(files); }});
    ASSERT_EQ(p.windows->openPanels.size(), 1u);
    EXPECT_TRUE(p.windows->openPanels.front().panel.multiple);
    EXPECT_EQ(p.windows->openPanels.front().parent, s->window().get());
    p.windows->answerOpen(std::vector<std::filesystem::path>{"/tmp/a.png"});
    ASSERT_TRUE(picked && *picked);
    EXPECT_EQ((*picked)->size(), 1u);
}

// The page is asked about unsaved edits; Keep Editing keeps the window and asks again next time.
TEST_F(Lifecycle, CloseSequence) {
    auto s = open(model);
    auto& w = window(s);
    auto& v = view(s);
    w.performClose();
    EXPECT_EQ(v.evaluated, std::vector<std::string>{"window.hasEdits?.() ?? false"});
    EXPECT_FALSE(w.closed);
    v.answerEvaluate(Json(true));
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Apply the changes to “Hero” before closing?");
    EXPECT_EQ(p.windows->alerts.front().alert.buttons,
              (std::vector<std::string>{"Apply to original", "Keep Editing", "Discard"}));
    EXPECT_EQ(p.windows->alerts.front().parent, s->window().get());
    p.windows->answerAlert(1);
    EXPECT_FALSE(w.closed);
    w.performClose();
    v.answerEvaluate(Json(true));
    p.windows->answerAlert(-1); // Escape keeps editing too
    EXPECT_FALSE(w.closed);

    w.performClose();
    v.answerEvaluate(Json(true));
    p.windows->answerAlert(2);
    EXPECT_TRUE(w.closed);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(v.handlers.count("studio"));

    // No hasEdits function (no value), or an answer of another type, closes at once.
    for (std::optional<Json> answer :
         {std::optional<Json>(), std::optional<Json>(Json("yes")), std::optional<Json>(false)}) {
        auto other = open(mesh);
        window(other).performClose();
        view(other).answerEvaluate(answer);
        EXPECT_TRUE(window(other).closed);
        EXPECT_TRUE(p.windows->alerts.empty());
    }
    EXPECT_EQ(closes, 4);
}

// Closing cancels the running proposal, whose page reply is the cancellation text.
TEST_F(Lifecycle, CloseCancelsTheRequest) {
    p.secrets->items[{"app.quon.morvolibrary.openai", "OpenAI"}] = "sk-0123456789abcdef";
    auto s = open(model);
    auto reply = view(s).post("studio", {{"action", "propose"}, {"model", "gpt-4.1"}, {"text", "azul"}});
    p.settle(); // the keyring's answer
    p.windows->answerAlert(0);
    ASSERT_TRUE(s->busy());
    ASSERT_EQ(p.http->pending(), 1u);
    window(s).close();
    p.settle();
    EXPECT_EQ(p.http->pending(), 0u);
    EXPECT_TRUE(reply->answered);
    EXPECT_EQ(reply->error, "Request canceled.");
    EXPECT_FALSE(s->busy());
}

} // namespace
} // namespace morvo
