// The controller: start-up, pages and navigation, sources, menu, application events.
#include "app/app_fixture.h"
#include "fakes/sign_in_page.h"

#include "base/blocking.h"
#include "base/config.h"
#include "base/language.h"
#include "platform/settings.h"

namespace morvo::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

using AppTest = AppFixture;

// Launch builds the menu, the main view with the language script and handler, the window and the sign-in
// page.
TEST_F(AppTest, LaunchShowsTheSignInPageInTheMainWindow) {
    EXPECT_EQ(fake.windows->menuBuilds, 1);
    EXPECT_NE(fake.windows->menuItem("Add Folder…"), nullptr);
    EXPECT_EQ(view().userScripts, std::vector<std::string>{"window.morvoLanguage = 'en';"});
    EXPECT_TRUE(view().handlers.contains("library"));
    const WindowOptions& o = window().options;
    EXPECT_EQ(o.title, "Morvo Library");
    EXPECT_EQ(std::tie(o.width, o.height, o.minWidth, o.minHeight), std::make_tuple(1320, 818, 930, 610));
    EXPECT_EQ(o.autosaveName, "MorvoLibraryWindow");
    EXPECT_TRUE(window().visible());
    EXPECT_EQ(view().loads, std::vector<std::string>{pageUrl("login.html")});
    EXPECT_EQ(app->version(), 1);
}

// Settings and a configuration moved aside as unreadable are told once, on the main window.
class SetAsideTest : public AppFixture {
protected:
    SetAsideTest() : AppFixture(Launch::Later) {
        AllowBlocking startup; // the program reads both before it marks its main thread
        Config::setShared(Config::load(work.write("config.json", "{\"libraryServer\":}")));
        settings = std::make_shared<FileSettings>(work.write("settings.json", R"({"folders":[],})"));
        Platform p = fake.platform();
        p.settings = settings;
        launch(std::move(p));
    }
    std::shared_ptr<FileSettings> settings;
};

TEST_F(SetAsideTest, ToldOnce) {
    std::vector<std::string> told;
    while (!fake.windows->alerts.empty()) {
        const Alert& a = fake.windows->alerts.front().alert;
        told.push_back(a.message);
        EXPECT_NE(a.informative.find((work / a.message.substr(0, a.message.find(' '))).string() + ".bad-"),
                  std::string::npos)
            << a.informative;
        fake.windows->answerAlert(0);
    }
    EXPECT_EQ(told, (std::vector<std::string>{"settings.json could not be read.",
                                              "config.json could not be read."}));
    Platform p = fake.platform();
    p.settings = settings;
    launch(std::move(p));
    EXPECT_TRUE(fake.windows->alerts.empty());
}

TEST_F(AppTest, IndexArgumentEndsAtOnce) {
    EXPECT_TRUE(App::exitsAtOnce(std::vector<std::string>{"morvo-library", "--index"}));
    EXPECT_TRUE(App::exitsAtOnce(std::vector<std::string>{"morvo-library", "x", "--index"}));
    EXPECT_FALSE(App::exitsAtOnce(std::vector<std::string>{"--index"}));
    EXPECT_FALSE(App::exitsAtOnce(std::vector<std::string>{"morvo-library", "--index=1"}));
}

// The main view shows exactly the page the signed-in state chooses.
TEST_F(AppTest, NavigationAllowsOnlyTheExpectedPage) {
    auto& policy = view().policy;
    EXPECT_TRUE(policy(pageUrl("login.html")));
    EXPECT_TRUE(policy("file://" + (resources.path / "x" / ".." / "login.html").string()));
    EXPECT_FALSE(policy(pageUrl("index.html")));
    EXPECT_FALSE(policy(pageUrl("login.html") + "?next=index.html"));
    EXPECT_FALSE(policy("https://example.com/login.html"));
    EXPECT_FALSE(policy(std::nullopt));
    signIn();
    EXPECT_TRUE(policy(pageUrl("index.html")));
    EXPECT_FALSE(policy(pageUrl("login.html")));
}

// The same folder twice, or a folder a built-in source already covers, gives one source.
TEST_F(AppTest, SourcesListEachRootOnce) {
    fs::path project = fake.home / "Work/Quon/Lumenreach";
    writeFile(project / "game/project.quon.json", "{}");
    fs::path props = addModelFolder("Props");
    fake.settings->set("folders",
                       Json{props.string(), props.string(), project.string(), (project / "game").string()});
    std::vector<Source> list = app->sources();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Lumenreach");
    EXPECT_EQ(list[1].root, props);
    EXPECT_FALSE(list[1].pinned);
}

// The downloads folder becomes the pinned "Descargas" source once it exists.
TEST_F(AppTest, DownloadsSourceAppearsOnceTheFolderExists) {
    auto named = [&](const std::string& name) {
        auto list = app->sources();
        return std::find_if(list.begin(), list.end(), [&](const Source& s) { return s.name == name; }) !=
               list.end();
    };
    EXPECT_FALSE(named("Descargas"));
    fs::create_directories(app->server()->downloads());
    auto list = app->sources();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Descargas");
    EXPECT_EQ(list[0].root, fs::canonical(app->server()->downloads()));
    EXPECT_TRUE(list[0].pinned);
    EXPECT_TRUE(list[0].downloads);
}

TEST_F(AppTest, ExtraIsEmptyUnlessFoldersIsAStringArray) {
    for (Json stored : {Json(nullptr), Json("x"), Json{1, 2}, Json{"a", 3}}) {
        fake.settings->set("folders", stored);
        EXPECT_TRUE(app->extra().empty()) << stored.dump();
    }
    fake.settings->set("folders", Json{"/a", "/b"});
    EXPECT_EQ(app->extra(), (std::vector<std::string>{"/a", "/b"}));
}

// The menu titles follow the language at the moment the menu is built; editing keys stay with the page.
TEST_F(AppTest, MenuIsBuiltInTheCurrentLanguage) {
    ASSERT_EQ(fake.windows->menus.size(), 2u);
    EXPECT_EQ(fake.windows->menus[0].title, "");
    EXPECT_EQ(fake.windows->menus[1].title, "Edit");
    std::vector<std::pair<std::string, std::string>> app0;
    for (auto& i : fake.windows->menus[0].items)
        app0.emplace_back(i.separator ? "-" : i.title, i.accelerator);
    EXPECT_EQ(app0, (std::vector<std::pair<std::string, std::string>>{{"Add Folder…", "<Control>o"},
                                                                      {"Refresh", "<Control>r"},
                                                                      {"Find", "<Control>f"},
                                                                      {"AI API Keys…", "<Control>comma"},
                                                                      {"-", ""},
                                                                      {"Close Window", "<Control>w"},
                                                                      {"Quit Morvo Library", "<Control>q"}}));
    for (auto& i : fake.windows->menus[1].items)
        EXPECT_EQ(i.accelerator, "") << i.title;
    EXPECT_EQ(fake.windows->menuItem("Quit Morvo Library")->standard, StandardAction::Quit);
    // The Edit menu starts with the editors' undo and redo, bound to their standard keys.
    std::vector<std::string> edit;
    for (auto& i : fake.windows->menus[1].items)
        edit.push_back(i.separator ? "-" : i.title);
    EXPECT_EQ(edit, (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}));
    EXPECT_EQ(fake.windows->menuItem("Undo")->standard, StandardAction::Undo);
    EXPECT_EQ(fake.windows->menuItem("Redo")->standard, StandardAction::Redo);

    Language::save(MorvoLanguage::es);
    app->installMenu();
    EXPECT_EQ(fake.windows->menus[1].title, "Edición");
    EXPECT_NE(fake.windows->menuItem("Salir de Morvo Library"), nullptr);
    EXPECT_NE(fake.windows->menuItem("Seleccionar todo"), nullptr);
}

// Refresh and Find run their scripts only while signed in.
TEST_F(AppTest, RefreshAndFindNeedTheAccess) {
    fake.windows->menuItem("Refresh")->action();
    fake.windows->menuItem("Find")->action();
    fake.windows->menuItem("Add Folder…")->action();
    EXPECT_TRUE(view().scripts.empty());
    EXPECT_TRUE(fake.windows->openPanels.empty());
    signIn();
    fake.windows->menuItem("Refresh")->action();
    fake.windows->menuItem("Find")->action();
    EXPECT_EQ(view().scripts,
              (std::vector<std::string>{"reloadCatalog(true)", "document.querySelector('input').select()"}));
}

// A wake with the access still valid changes nothing; after the access ran out it returns to sign-in.
TEST_F(AppTest, WakeLocksOnlyAnExpiredAccess) {
    signIn("ana", seconds(100));
    addModelFolder();
    scan();
    auto editor = openEditor();
    ASSERT_TRUE(editor);
    fake.windows->events.wake();
    EXPECT_EQ(currentPage(), "index.html");
    EXPECT_TRUE(editor->visible());

    fake.clock->advance(seconds(101)); // the computer slept through the lock timer
    fake.windows->events.wake();
    EXPECT_EQ(currentPage(), "login.html");
    EXPECT_FALSE(editor->visible());
    EXPECT_TRUE(static_cast<FakeWebView&>(*editor->view).hidden);
    EXPECT_EQ(app->catalog(), nullptr);
    EXPECT_EQ(app->editorCount(), 1u);
}

// Quitting asks the editor pages about unsaved edits: with none, or with no answer that says
// so, the program ends without a prompt.
TEST_F(AppTest, QuitWithoutUnsavedEditsEndsAtOnce) {
    EXPECT_TRUE(fake.windows->events.shouldQuit());
    signIn();
    addFolder("Props", {{"anvil.qmodel", R"({"name":"Anvil","kind":"figure"})"},
                        {"barrel.qmodel", R"({"name":"Barrel","kind":"figure"})"}});
    scan();
    auto anvil = openEditor(0);
    auto barrel = openEditor(1);
    ASSERT_TRUE(anvil && barrel);
    EXPECT_FALSE(fake.windows->events.shouldQuit());
    auto& a = static_cast<FakeWebView&>(*anvil->view);
    auto& b = static_cast<FakeWebView&>(*barrel->view);
    EXPECT_EQ(a.evaluated, std::vector<std::string>{"window.hasEdits?.() ?? false"});
    EXPECT_EQ(b.evaluated, std::vector<std::string>{"window.hasEdits?.() ?? false"});
    a.answerEvaluate(Json(false));
    EXPECT_FALSE(fake.windows->terminated); // still waiting for the other page
    b.answerEvaluate(std::nullopt);
    EXPECT_TRUE(fake.windows->alerts.empty());
    EXPECT_TRUE(fake.windows->terminated);
    EXPECT_FALSE(app->server()->authenticated()); // stopped before the end
}

// The quit prompt names the editors with unsaved edits; "Go Back" keeps running, "Quit" ends.
TEST_F(AppTest, QuitPromptNamesTheEditorsWithUnsavedEdits) {
    signIn();
    addFolder("Props", {{"anvil.qmodel", R"({"name":"Anvil","kind":"figure"})"},
                        {"barrel.qmodel", R"({"name":"Barrel","kind":"figure"})"},
                        {"crate.qmodel", R"({"name":"Crate","kind":"figure"})"}});
    scan();
    std::vector<std::shared_ptr<FakeWindow>> editors{openEditor(0), openEditor(1), openEditor(2)};
    auto page = [&](size_t i) -> FakeWebView& { return static_cast<FakeWebView&>(*editors[i]->view); };
    struct Case {
        std::vector<bool> edits;
        std::string message, informative;
    };
    const std::vector<Case> cases = {
        {{false, true, false},
         "Quit without saving the changes to “Barrel”?",
         "If you quit now, the edits made in its editor are lost."},
        {{true, false, true},
         "Quit without saving the changes in 2 editors?",
         "These have unsaved changes:\nAnvil\nCrate\nIf you quit now, those changes are lost."},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(fake.windows->events.shouldQuit());
        for (size_t i = 0; i < editors.size(); ++i)
            page(i).answerEvaluate(Json(c.edits[i]));
        ASSERT_EQ(fake.windows->alerts.size(), 1u);
        const Alert& alert = fake.windows->alerts.front().alert;
        EXPECT_EQ(alert.message, c.message);
        EXPECT_EQ(alert.informative, c.informative);
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Go Back", "Quit"}));
        // A second quit while the prompt is up asks nothing more.
        EXPECT_FALSE(fake.windows->events.shouldQuit());
        EXPECT_EQ(fake.windows->alerts.size(), 1u);
        fake.windows->answerAlert(0);
        EXPECT_FALSE(fake.windows->terminated);
    }
    EXPECT_FALSE(fake.windows->events.shouldQuit());
    for (size_t i = 0; i < editors.size(); ++i)
        page(i).answerEvaluate(Json(true));
    fake.windows->answerAlert(1);
    EXPECT_TRUE(fake.windows->terminated);
}

// Closing the main window with no editor open ends the application; with editors it only hides.
TEST_F(AppTest, ClosingTheMainWindow) {
    signIn();
    addModelFolder();
    scan();
    auto editor = openEditor();
    window().performClose();
    EXPECT_FALSE(window().visible());
    EXPECT_FALSE(fake.windows->terminated);
    fake.windows->events.reopen();
    EXPECT_TRUE(window().visible());

    window().performClose();
    editor->close();
    EXPECT_TRUE(fake.windows->terminated);
}

// Signed out, the editors are hidden: closing the main window would leave nothing on screen, so it asks.
TEST_F(AppTest, ClosingTheMainWindowWithHiddenEditorsAsksToQuit) {
    signIn();
    addModelFolder();
    scan();
    auto editor = openEditor();
    expire();
    window().performClose();
    EXPECT_TRUE(window().visible());
    static_cast<FakeWebView&>(*editor->view).answerEvaluate(Json(true));
    ASSERT_EQ(fake.windows->alerts.size(), 1u);
    EXPECT_EQ(fake.windows->alerts.front().alert.message, "Quit without saving the changes to “Hero”?");
    fake.windows->answerAlert(1);
    EXPECT_TRUE(fake.windows->terminated);
}

TEST_F(AppTest, ClosingTheMainWindowWithoutEditorsQuits) {
    window().performClose();
    EXPECT_TRUE(fake.windows->terminated);
}

// URLs handed to the application go to the sign-in attempt; without one they are ignored.
TEST_F(AppTest, OpenedUrlsWithoutSignInAreIgnored) {
    fake.windows->events.openUrls({"morvolibrary://auth#x"});
    EXPECT_EQ(currentPage(), "login.html");
    EXPECT_FALSE(app->server()->authenticated());
}

// URLs handed to the application reach the running sign-in attempt: other URLs and another attempt's
// callback leave it waiting; its own callback signs in.
TEST_F(AppTest, OpenedUrlsReachTheSignInAttempt) {
    auto r = post({{"action", "login"}});
    fake.http->respond(200, R"({"projectId":"morvo-library"})");
    fake.settle();
    ASSERT_EQ(fake.windows->openedUrls.size(), 1u);
    const std::string url = fake.windows->openedUrls.back().first;
    auto page = SignInPage::open(url.substr(url.find('#') + 1));
    ASSERT_TRUE(page);
    SignInPage other = *page;
    other.state = "00000000-0000-4000-8000-000000000000";
    fake.windows->events.openUrls(
        {"https://example.invalid/", other.callback("t-0123456789", "k-0123456789")});
    fake.settle();
    EXPECT_FALSE(r->answered);
    EXPECT_EQ(fake.http->pending(), 0u);

    fake.windows->events.openUrls(
        {page->callback("refresh-token-0123456789", "AIzaSyExampleKey_0123456789")});
    confirm("ana", std::chrono::hours(1));
    EXPECT_EQ(r->value, Json(true)) << r->error.value_or("");
    EXPECT_EQ(currentPage(), "index.html");
}

} // namespace
} // namespace morvo::test
