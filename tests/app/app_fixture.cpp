/*
 * Runs an App over fakes for each test and drives it as a page would, by posting JSON bodies to
 * the "library" handler. Environment, configuration and the blocking ban are set before launch and
 * undone once the app is released. Most tests then call signIn, addFolder, scan and openEditor in
 * that order, since each relies on the state the one before left behind.
 */
#include "app/app_fixture.h"

#include "base/blocking.h"
#include "base/config.h"
#include "library/firebase_session.h"
#include "library/session_vault.h"

#include <cstdlib>
#include <fstream>

namespace morvo::test {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {
const FirebaseSession storedSession{"refresh-token-0123456789", "AIzaSyExampleKey_0123456789"};

// A file helper called on the test's thread, which stands for the main thread, fails the test.
void failBlockingCall(const std::string& message) {
    ADD_FAILURE() << message;
}
} // namespace

AppFixture::AppFixture(Launch when) {
    // Copied, because the later setenv may invalidate the pointer. An unset variable leaves the
    // optional empty, so the destructor removes it instead of restoring "".
    if (const char* old = std::getenv("MORVO_RESOURCES"))
        savedResources_ = old;
    resources.write("login.html", "<!doctype html><title>sign in</title>");
    resources.write("index.html", "<!doctype html><title>catalog</title>");
    resources.write("materials.json", "{\"materials\":{},\"surfaces\":{}}");
    ::setenv("MORVO_RESOURCES", resources.path.c_str(), 1);
    // The program reads its configuration before the main loop starts; so does the fixture.
    Config::shared();
    Blocking::setHandler(failBlockingCall);
    Blocking::forbidHere();
    // With Later, app stays null, so view(), window() and post() can't be used until launch() has
    // run.
    if (when == Launch::Now)
        launch(fake.platform());
}

void AppFixture::launch(Platform platform) {
    app = App::create(std::move(platform));
    app->setEditorFactory([this](const Platform& p, std::shared_ptr<const Catalog>, const Entry& entry,
                                 EditorLinks links, EditorDone done) {
        // Read at each call, so a test can set it after launch. A refusal records no window.
        if (refuseEditors)
            return done(fail(*refuseEditors));
        auto v = p.windows->createWebView({});
        WindowOptions options;
        options.title = entry.name;
        // The cast holds only if the platform passed to launch() keeps the fake windows service.
        auto w = std::static_pointer_cast<FakeWindow>(p.windows->createWindow(options, v));
        // Captures only onClose; holding w here would let the window's own handler keep it alive.
        w->setClosedHandler([onClose = links.onClose] { onClose(); });
        w->show();
        // Both lists grow together and before done runs, so one index finds an editor's links and
        // its window.
        editorLinks.push_back(links);
        editorWindows.push_back(w);
        done(OpenEditor{w, w, v, [this] { ++fileChecks; }});
    });
    app->applicationDidFinishLaunching();
}

AppFixture::~AppFixture() {
    // Released first: the editor factory uses this fixture, and the lists declared after app would
    // otherwise be destroyed before it.
    app.reset();
    Blocking::forbidHere(false);
    Blocking::setHandler(nullptr);
    if (savedResources_)
        ::setenv("MORVO_RESOURCES", savedResources_->c_str(), 1);
    else
        ::unsetenv("MORVO_RESOURCES");
}

FakeWebView& AppFixture::view() const {
    return static_cast<FakeWebView&>(*app->view());
}
FakeWindow& AppFixture::window() const {
    return static_cast<FakeWindow&>(*app->window());
}

std::shared_ptr<PostedReply> AppFixture::post(Json body, bool mainFrame) {
    auto reply = view().post("library", body, mainFrame);
    // The reply may still be unanswered here; its value is checked in TearDown.
    replies.add(body, reply);
    return reply;
}

std::string AppFixture::currentPage() const {
    auto url = view().url();
    return url ? FileUrl::lastComponent(*url) : std::string();
}

void AppFixture::signIn(const std::string& author, seconds left) {
    ASSERT_TRUE(test::answered<Result<void>>(
        *fake.main, [&](auto done) { SessionVault(fake.secrets).save(storedSession, std::move(done)); }));
    ASSERT_EQ(currentPage(), "login.html");
    auto reply = post({{"action", "restore"}});
    confirm(author, left);
    ASSERT_TRUE(reply->answered);
    ASSERT_EQ(reply->value, Json(true)) << reply->error.value_or("");
    ASSERT_EQ(currentPage(), "index.html");
}

// A failed ASSERT leaves only this method, so signIn continues to its own checks.
void AppFixture::confirm(const std::string& author, seconds left) {
    fake.settle();
    ASSERT_EQ(fake.http->pending(), 1u);
    fake.http->respond(
        200, Json{{"id_token", "id-token-" + author}, {"refresh_token", storedSession.token}}.dump());
    fake.settle();
    ASSERT_EQ(fake.http->pending(), 1u);
    // Whole seconds, rounded down: an end at 1100.7 s is sent as 1100.
    auto expires = duration_cast<seconds>((fake.clock->now() + left).time_since_epoch()).count();
    fake.http->respond(200, Json{{"role", "editor"}, {"author", author}, {"expires", expires}}.dump());
    fake.settle();
}

void AppFixture::expire() {
    auto left = app->server()->expiry() - fake.clock->now();
    // The cast drops any fraction of a millisecond; the extra one makes up for it, so 99.9995 s
    // advances 100,000 ms, past the expiry.
    fake.main->advance(duration_cast<milliseconds>(left) + milliseconds(1));
    fake.settle();
}

fs::path AppFixture::addModelFolder(const std::string& name) {
    return addFolder(name, {{"hero.qmodel", R"({"name":"Hero","kind":"figure"})"}});
}

fs::path AppFixture::addFolder(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path folder = work.path / name;
    fs::create_directories(folder);
    for (const auto& [path, content] : files)
        work.write(name + "/" + path, content);
    // Appends to the folders already stored, or starts a new list if there is none.
    std::vector<std::string> folders = fake.settings->strings("folders").value_or(std::vector<std::string>{});
    folders.push_back(folder.string());
    fake.settings->set("folders", Json(folders));
    return folder;
}

void AppFixture::writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content can be read back at
    // once.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

Json AppFixture::scan() {
    auto reply = post({{"action", "index"}});
    fake.settle();
    EXPECT_TRUE(reply->answered);
    if (!reply->value || !reply->value->is_string()) {
        ADD_FAILURE() << "no inventory: " << reply->error.value_or("");
        return Json();
    }
    // The inventory arrives as JSON text inside a JSON string, hence the second parse.
    return Json::parse(reply->value->get<std::string>());
}

std::shared_ptr<FakeWindow> AppFixture::openEditor(int index) {
    size_t before = editorWindows.size();
    auto reply = post({{"action", "edit"}, {"index", index}});
    EXPECT_EQ(reply->value, Json(true)) << reply->error.value_or("");
    // Compares counts so that an earlier editor's window is never returned as the new one.
    if (editorWindows.size() == before)
        return nullptr;
    return editorWindows.back();
}

} // namespace morvo::test
