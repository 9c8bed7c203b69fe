// The main bridge: message shape, language, the sign-in page, the signed-in gate and the action table.
#include "app/app_fixture.h"

#include "base/language.h"
#include "catalog/image.h"
#include "catalog/test_png.h"
#include "library/firebase_session.h"
#include "library/session_vault.h"

namespace morvo::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

using BridgeTest = AppFixture;

// Sub-frames, bodies that are not objects, and objects without a string action are refused first.
TEST_F(BridgeTest, MalformedMessagesAreInvalidRequests) {
    signIn();
    struct Case {
        Json body;
        bool mainFrame;
    };
    for (const Case& c : std::vector<Case>{{Json{{"action", "index"}}, false},
                                           {Json("index"), true},
                                           {Json::array({"action", "index"}), true},
                                           {Json::object(), true},
                                           {Json{{"action", 3}}, true},
                                           {Json(nullptr), true}}) {
        auto r = post(c.body, c.mainFrame);
        EXPECT_EQ(r->error, "Invalid request") << c.body.dump();
    }
    EXPECT_TRUE(app->server()->authenticated());
    EXPECT_EQ(fake.background->pending(), 0u);
}

TEST_F(BridgeTest, InvalidLanguageChangesNothing) {
    for (Json value : {Json("de"), Json("ES"), Json(1), Json(nullptr)}) {
        auto r = post({{"action", "language"}, {"language", value}});
        EXPECT_EQ(r->error, "Invalid language.") << value.dump();
    }
    auto r = post({{"action", "language"}});
    EXPECT_EQ(r->error, "Invalid language.");
    EXPECT_FALSE(fake.settings->value("morvoLanguage"));
    EXPECT_EQ(fake.windows->menuBuilds, 1);
}

// The current language again answers true and touches neither the menu nor the page.
TEST_F(BridgeTest, SameLanguageIsSavedWithoutRebuilding) {
    auto r = post({{"action", "language"}, {"language", "en"}});
    EXPECT_EQ(r->value, Json(true));
    EXPECT_EQ(fake.settings->string("morvoLanguage"), "en");
    EXPECT_EQ(fake.windows->menuBuilds, 1);
    EXPECT_TRUE(view().scripts.empty());
}

// A new language rebuilds the menu, is applied to the page, and is injected into later loads.
TEST_F(BridgeTest, NewLanguageRebuildsMenuAndAppliesToThePage) {
    auto r = post({{"action", "language"}, {"language", "es"}});
    EXPECT_EQ(r->value, Json(true));
    EXPECT_EQ(Language::current(), MorvoLanguage::es);
    EXPECT_EQ(fake.windows->menuBuilds, 2);
    EXPECT_NE(fake.windows->menuItem("Añadir carpeta…"), nullptr);
    EXPECT_EQ(view().scripts,
              std::vector<std::string>{
                  "window.morvoLanguage = 'es';window.dispatchEvent(new Event('morvolanguagechange'));"});
    EXPECT_EQ(view().userScripts, std::vector<std::string>{"window.morvoLanguage = 'es';"});
    EXPECT_TRUE(fake.windows->alertHistory.empty()); // no editor open
    EXPECT_EQ(post({{"action", "index"}})->error, "Inicia sesión para continuar.");
}

// With editors open, a language change tells the user, in the new language, that they keep theirs.
TEST_F(BridgeTest, LanguageNoticeWithEditorsOpen) {
    signIn();
    addModelFolder();
    scan();
    openEditor();
    auto r = post({{"action", "language"}, {"language", "es"}});
    EXPECT_EQ(r->value, Json(true));
    ASSERT_EQ(fake.windows->alerts.size(), 1u);
    const auto& shown = fake.windows->alerts.front();
    EXPECT_EQ(shown.parent, app->window().get());
    EXPECT_EQ(shown.alert.message, "Los editores abiertos conservarán su idioma.");
    EXPECT_EQ(shown.alert.informative, "Para cambiarlo, guarda los cambios y vuelve a abrir el editor.");
    EXPECT_EQ(shown.alert.buttons, std::vector<std::string>{"Aceptar"});
}

// On the sign-in page only the sign-in actions work; others are refused without locking anything.
TEST_F(BridgeTest, SignInPageRefusesOtherActions) {
    for (const char* action : {"index", "logout", "palette", "edit", "nothing"}) {
        auto r = post({{"action", action}, {"index", 0}});
        EXPECT_EQ(r->error, "Sign in to continue.") << action;
    }
    EXPECT_EQ(app->version(), 1); // the sign-in page was not shown again
    EXPECT_EQ(view().loads.size(), 1u);
    EXPECT_EQ(post({{"action", "cancelLogin"}})->value, Json(true));
}

// "restore" with nothing stored answers false and stays on the sign-in page.
TEST_F(BridgeTest, RestoreWithoutSessionAnswersFalse) {
    auto r = post({{"action", "restore"}});
    fake.settle();
    EXPECT_EQ(r->value, Json(false));
    EXPECT_EQ(currentPage(), "login.html");
}

// A sign-in whose exchange a stop made stale still leaves no reply hanging.
TEST_F(BridgeTest, StaleSignInIsAnsweredWhenDropped) {
    ASSERT_TRUE(test::answered<Result<void>>(*fake.main, [&](auto done) {
        SessionVault(fake.secrets)
            .save(FirebaseSession{"refresh-token-0123456789", "AIzaSyExampleKey_0123456789"},
                  std::move(done));
    }));
    auto r = post({{"action", "restore"}});
    fake.settle();
    app->server()->stop(); // cancels the refresh request; its result is dropped
    fake.settle();
    EXPECT_EQ(r->error, "Sign in to continue.");
    EXPECT_EQ(currentPage(), "login.html");
}

// A late message from the sign-in page while signed in closes the access.
TEST_F(BridgeTest, MessageFromTheSignInPageWhileSignedInLocks) {
    signIn();
    view().currentUrl = pageUrl("login.html");
    auto r = post({{"action", "restore"}});
    EXPECT_EQ(r->error, "Sign in to continue.");
    EXPECT_FALSE(app->server()->authenticated());
    EXPECT_EQ(view().loads.back(), pageUrl("login.html"));
    EXPECT_EQ(fake.http->pending(), 0u);
}

// A page with another name, even in the same folder, is not the catalog page.
TEST_F(BridgeTest, MessageFromAnotherPageLocks) {
    signIn();
    view().currentUrl = FileUrl::from(resources.path / "other" / "page.html");
    EXPECT_EQ(post({{"action", "palette"}})->error, "Sign in to continue.");
    EXPECT_FALSE(app->server()->authenticated());
}

TEST_F(BridgeTest, LogoutIsRefusedWhileEditorsAreOpen) {
    signIn();
    addModelFolder();
    scan();
    auto editor = openEditor();
    auto r = post({{"action", "logout"}});
    EXPECT_EQ(r->error, "Close all editors before signing out.");
    EXPECT_TRUE(app->server()->authenticated());

    editor->close();
    EXPECT_EQ(app->editorCount(), 0u);
    r = post({{"action", "logout"}});
    fake.settle(); // the keyring's answer
    EXPECT_EQ(r->value, Json(true));
    EXPECT_FALSE(app->server()->authenticated());
    EXPECT_EQ(currentPage(), "login.html");
    EXPECT_TRUE(fake.secrets->items.empty());
}

// With editors open a new sign-in must be the editors' account; only then are they shown again.
TEST_F(BridgeTest, SignInAgainRequiresTheEditorOwner) {
    signIn("ana");
    addModelFolder();
    scan();
    auto editor = openEditor();
    EXPECT_EQ(app->editorOwner(), "ana");
    expire();
    EXPECT_EQ(currentPage(), "login.html");
    EXPECT_FALSE(editor->visible());

    auto r = post({{"action", "restore"}});
    confirm("bea", hours(1));
    EXPECT_EQ(r->error, "Sign in again with the same account to return to the editor.");
    EXPECT_FALSE(editor->visible());
    EXPECT_EQ(currentPage(), "login.html");

    r = post({{"action", "restore"}});
    confirm("ana", hours(1));
    EXPECT_EQ(r->value, Json(true));
    EXPECT_TRUE(editor->visible());
    EXPECT_FALSE(editor->front); // ordered back, behind the main window
    EXPECT_FALSE(static_cast<FakeWebView&>(*editor->view).hidden);
    EXPECT_EQ(currentPage(), "index.html");
}

// An unknown action is "Unknown action" with a valid selection and "Invalid selection" without.
TEST_F(BridgeTest, UnknownActions) {
    signIn();
    EXPECT_EQ(post({{"action", "explode"}})->error, "Invalid selection");
    addModelFolder();
    scan();
    EXPECT_EQ(post({{"action", "explode"}, {"index", 0}})->error, "Unknown action");
    EXPECT_EQ(post({{"action", "explode"}, {"index", 1}})->error, "Invalid selection");
    EXPECT_EQ(post({{"action", "explode"}, {"index", 0.5}})->error, "Invalid selection");
    EXPECT_EQ(post({{"action", "explode"}, {"index", "0"}})->error, "Invalid selection");
    EXPECT_EQ(post({{"action", "explode"}, {"index", 0.0}})->error, "Unknown action");
}

// An engine copy needs the entry's current hash.
TEST_F(BridgeTest, TeskarWithAStaleHashAsksForARefresh) {
    signIn();
    addModelFolder();
    scan();
    for (Json hash : {Json("stale"), Json(""), Json(nullptr)}) {
        for (const char* action : {"teskar", "teskarFile"}) {
            auto r = post({{"action", action}, {"index", 0}, {"hash", hash}});
            EXPECT_EQ(r->error, "Refresh the catalog and select the model again.") << action << hash.dump();
        }
    }
    EXPECT_EQ(fake.background->pending(), 0u);
}

TEST_F(BridgeTest, Palette) {
    signIn();
    // Read off the main thread, answered on it.
    auto r = post({{"action", "palette"}});
    EXPECT_FALSE(r->answered);
    fake.settle();
    EXPECT_EQ(r->value, Json("{\"materials\":{},\"surfaces\":{}}"));
    fs::remove(resources.path / "materials.json");
    r = post({{"action", "palette"}});
    fake.settle();
    EXPECT_EQ(r->error, "Palette unavailable");
}

TEST_F(BridgeTest, PreviewOfAnEntry) {
    signIn();
    fs::path folder = addModelFolder();
    scan();
    auto r = post({{"action", "preview"}, {"index", 0}});
    fake.settle();
    ASSERT_TRUE(r->value) << r->error.value_or("");
    EXPECT_EQ((*r->value)["model"], R"({"name":"Hero","kind":"figure"})");
    fs::remove(folder / "hero.qmodel");
    r = post({{"action", "preview"}, {"index", 0}});
    fake.settle();
    EXPECT_EQ(r->error, "The model or one of its dependencies could not be found.");
}

// A sprite's preview plays its animation; a thumbnail asks for the still frame alone.
TEST_F(BridgeTest, SpritePreviewWithAnimationOrStill) {
    signIn();
    const Bytes sheet = test::patternPng(8, 4);
    addFolder("Sprites",
              {{"walker.qmodel", R"({"name":"Walker","kind":"sprite","image":"walker.png",)"
                                 R"("frame":[4,4],"views":{"front":{"walk":{"frames":[0,1],"fps":6}}}})"},
               {"walker.png", std::string(asText(sheet))}});
    scan();
    auto played = post({{"action", "preview"}, {"index", 0}});
    auto still = post({{"action", "preview"}, {"index", 0}, {"still", true}});
    fake.settle();
    ASSERT_TRUE(played->value && still->value) << played->error.value_or("") << still->error.value_or("");
    EXPECT_EQ((*played->value)["animation"]["frames"].size(), 2u);
    EXPECT_EQ((*played->value)["animation"]["fps"], 6);
    EXPECT_EQ(*still->value, Json({{"sprite", (*played->value)["sprite"]}}));
}

// "credentials" opens the key dialog on the main window and answers at once.
TEST_F(BridgeTest, CredentialsOpensTheKeyDialog) {
    signIn();
    auto r = post({{"action", "credentials"}});
    EXPECT_EQ(r->value, Json(true));
    ASSERT_EQ(fake.windows->alerts.size(), 1u);
    EXPECT_EQ(fake.windows->alerts.front().parent, app->window().get());
    fake.windows->answerAlert(2);
}

// Editors: signed out, a missing file, an editor that cannot open, and a second open of the same file.
TEST_F(BridgeTest, EditOpensOneEditorPerFile) {
    signIn();
    fs::path folder = addModelFolder();
    scan();
    refuseEditors = "The PNG texture is invalid or exceeds 6144 px.";
    EXPECT_EQ(post({{"action", "edit"}, {"index", 0}})->error, *refuseEditors); // the editor's own reason
    refuseEditors.reset();
    auto editor = openEditor();
    ASSERT_TRUE(editor);
    editor->front = false;
    EXPECT_EQ(post({{"action", "edit"}, {"index", 0}})->value, Json(true));
    EXPECT_EQ(editorWindows.size(), 1u);
    EXPECT_TRUE(editor->front);
    EXPECT_EQ(editorLinks[0].spriteDestination, app->server()->downloads());
    EXPECT_TRUE(editorLinks[0].hasAccess());
    EXPECT_EQ(editorLinks[0].currentCatalog(), app->catalog());

    editorLinks[0].onSave();
    EXPECT_EQ(view().scripts.back(), "reloadCatalog(true)");

    fs::remove(folder / "hero.qmodel");
    editor->close();
    EXPECT_EQ(post({{"action", "edit"}, {"index", 0}})->error, "File unavailable.");
}

// Whatever a page sends, every message is answered exactly once (dialogs cancelled, requests failed).
TEST_F(BridgeTest, EveryActionAnswersOddBodies) {
    signIn();
    addModelFolder();
    scan();
    const std::vector<std::string> actions = {
        "language",   "cancelLogin",   "login",    "restore",    "logout",      "share",       "listShared",
        "saveShared", "previewShared", "withdraw", "serverInfo", "credentials", "importModel", "saveModel",
        "add",        "remove",        "palette",  "index",      "edit",        "teskar",      "teskarFile",
        "reveal",     "copy",          "preview",  "other"};
    const std::vector<Json> odd = {
        Json::object(),
        Json{{"index", "0"}, {"ref", "a"}, {"force", "yes"}},
        Json{{"index", 1e300}, {"source", -1e300}, {"ref", 1e30}},
        Json{{"index", -0.0}, {"hash", 3}, {"scope", Json::array()}, {"id", Json::object()}},
        Json{{"index", 0}, {"scope", "team"}, {"id", "../x"}, {"digest", 5}, {"model", 5}},
        Json{{"index", 0},
             {"scope", "public"},
             {"id", "0123456789abcdef0123456789abcdef"},
             {"digest", ""},
             {"model", "{"},
             {"language", Json::array()},
             {"name", nullptr}}};
    for (const auto& action : actions) {
        for (Json body : odd) {
            if (action == "logout")
                continue; // would end the access for the rest of the table
            body["action"] = action;
            auto r = post(body);
            for (int i = 0; i < 3; ++i) {
                fake.settle();
                while (!fake.windows->alerts.empty())
                    fake.windows->answerAlert(-1);
                while (!fake.windows->openPanels.empty())
                    fake.windows->answerOpen(std::nullopt);
                while (!fake.windows->savePanels.empty())
                    fake.windows->answerSave(std::nullopt);
                while (fake.http->pending())
                    fake.http->respond(500, "");
            }
            EXPECT_TRUE(r->answered) << body.dump();
            EXPECT_NE(r->value.has_value(), r->error.has_value()) << body.dump();
        }
        ASSERT_TRUE(app->server()->authenticated()) << action;
    }
}

// Why the program's editors refuse an asset reaches the catalog page as it is: a sprite sheet
// too wide for the 2D editor, a model file that is not a JSON object.
TEST_F(BridgeTest, EditSaysWhyTheEditorCannotOpen) {
    app->setEditorFactory(standardEditorFactory());
    signIn();
    auto strip = Png::encode(Raster{6464, 64, Bytes(size_t(6464) * 64 * 4, 0x7f)});
    ASSERT_TRUE(strip);
    addFolder("Props", {{"a.qmodel", R"({"kind":"sprite","frame":[64,64],"image":"a.png"})"},
                        {"a.png", std::string(toText(*strip))},
                        {"b.qmodel", "[1, 2]"}});
    scan();
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "The PNG texture is invalid or exceeds 6144 px."},
        {1, "This model cannot be opened in the editor: not a JSON object."}, // the catalog's own reason
    };
    for (const auto& [index, text] : cases) {
        auto r = post({{"action", "edit"}, {"index", index}});
        fake.settle();
        EXPECT_EQ(r->error, text);
    }
    EXPECT_EQ(fake.windows->windows.size(), 1u);
    EXPECT_EQ(app->editorCount(), 0u);
}

// The program's own editor windows open from "edit" and leave the controller when they close.
TEST_F(BridgeTest, EditOpensTheModeler) {
    app->setEditorFactory(standardEditorFactory());
    signIn();
    addModelFolder();
    scan();
    // The model is read off the main thread; a second "edit" meanwhile waits for the same editor.
    auto first = post({{"action", "edit"}, {"index", 0}});
    auto second = post({{"action", "edit"}, {"index", 0}});
    EXPECT_FALSE(first->answered);
    EXPECT_EQ(fake.windows->windows.size(), 1u);
    fake.settle();
    EXPECT_EQ(first->value, Json(true));
    EXPECT_EQ(second->value, Json(true));
    ASSERT_EQ(fake.windows->windows.size(), 2u);
    auto editor = fake.windows->windows.back();
    EXPECT_EQ(editor->options.title, "Hero · Morvo Modeler");
    EXPECT_EQ(app->editorCount(), 1u);
    EXPECT_EQ(app->editorOwner(), "ana");

    editor->performClose();
    static_cast<FakeWebView&>(*editor->view).answerEvaluate(Json(false));
    fake.settle();
    EXPECT_TRUE(editor->closed);
    EXPECT_EQ(app->editorCount(), 0u);
}

} // namespace
} // namespace morvo::test
