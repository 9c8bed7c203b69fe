// "login" through the browser: the callback URL reaches the sign-in attempt as an opened URL, and a
// successful sign-in brings the catalog page to the front.
#include "app/app_fixture.h"
#include "fakes/fake_watcher.h"
#include "fakes/sign_in_page.h"

namespace morvo::test {
namespace {

class LoginTest : public AppFixture {
protected:
    LoginTest() = default;
    explicit LoginTest(std::shared_ptr<FakeWatcher> watcher) : AppFixture(Launch::Later) {
        fake.watcher = std::move(watcher);
        launch(fake.platform());
    }
    // Starts "login" and answers the sign-in page configuration; the URL the browser was sent to.
    std::string startLogin(std::shared_ptr<PostedReply>& reply) {
        size_t opened = fake.windows->openedUrls.size();
        reply = post({{"action", "login"}});
        fake.http->respond(200, R"({"projectId":"morvo-library"})");
        fake.settle();
        EXPECT_EQ(fake.windows->openedUrls.size(), opened + 1);
        return fake.windows->openedUrls.empty() ? std::string() : fake.windows->openedUrls.back().first;
    }
    // The browser hands the sealed session back to the application as an opened URL.
    void finishInBrowser(const std::string& url) {
        auto page = SignInPage::open(url.substr(url.find('#') + 1));
        ASSERT_TRUE(page);
        fake.windows->events.openUrls(
            {page->callback("refresh-token-0123456789", "AIzaSyExampleKey_0123456789")});
    }
};

TEST_F(LoginTest, BrowserSignInShowsTheCatalogInFront) {
    std::shared_ptr<PostedReply> r;
    std::string url = startLogin(r);
    window().front = false;
    int activations = fake.windows->activations;
    finishInBrowser(url);
    confirm("ana", std::chrono::hours(1));
    EXPECT_EQ(r->value, Json(true)) << r->error.value_or("");
    EXPECT_EQ(currentPage(), "index.html");
    EXPECT_TRUE(window().front);
    EXPECT_EQ(fake.windows->activations, activations + 1);
}

TEST_F(LoginTest, CancelEndsTheAttempt) {
    auto r = post({{"action", "login"}});
    EXPECT_EQ(post({{"action", "cancelLogin"}})->value, Json(true));
    fake.settle();
    EXPECT_EQ(r->error, "Sign-in was canceled or did not finish.");
    EXPECT_EQ(currentPage(), "login.html");
}

// With editors open, "login" requires the account that opened them.
TEST_F(LoginTest, LoginWithEditorsRequiresTheirOwner) {
    signIn("ana");
    addModelFolder();
    scan();
    auto editor = openEditor();
    expire();

    std::shared_ptr<PostedReply> r;
    finishInBrowser(startLogin(r));
    confirm("bea", std::chrono::hours(1));
    EXPECT_EQ(r->error, "Sign in again with the same account to return to the editor.");
    EXPECT_FALSE(editor->visible());

    finishInBrowser(startLogin(r));
    confirm("ana", std::chrono::hours(1));
    EXPECT_EQ(r->value, Json(true));
    EXPECT_TRUE(editor->visible());
}

// Without a watch that covers every folder the catalog is scanned again from the callback on,
// while the sign-in finishes; the page's first rows come from that scan.
TEST_F(LoginTest, CatalogScannedFromTheCallbackOn) {
    addModelFolder();
    std::shared_ptr<PostedReply> r;
    std::string url = startLogin(r);
    const std::int64_t before = app->version();
    finishInBrowser(url);
    const std::int64_t scanned = app->version();
    EXPECT_EQ(scanned, before + 1);
    confirm("ana", std::chrono::hours(1));
    ASSERT_EQ(r->value, Json(true)) << r->error.value_or("");
    EXPECT_EQ(app->version(), scanned);
    auto rows = post({{"action", "catalogRows"}});
    fake.settle();
    ASSERT_TRUE(rows->value && rows->value->is_string()) << rows->error.value_or("");
    Json answer = Json::parse(rows->value->get<std::string>());
    EXPECT_EQ(answer["version"], scanned);
    EXPECT_EQ(answer["parts"].back()[0][2], "Hero");
}

class WatchedLoginTest : public LoginTest {
protected:
    WatchedLoginTest() : LoginTest(std::make_shared<FakeWatcher>()) {}
    FakeWatcher& watcher() { return static_cast<FakeWatcher&>(*fake.watcher); }
};

// With every folder watched, the scan started at the sign-in click gives the first rows, unless
// the watch saw a change before the callback came.
TEST_F(WatchedLoginTest, FirstRowsFromTheSignInClickWhileNothingChanged) {
    for (bool changed : {false, true}) {
        if (app->server()->authenticated())
            app->server()->lock();
        addModelFolder(changed ? "Later" : "Props");
        const std::int64_t before = app->version();
        std::shared_ptr<PostedReply> r;
        std::string url = startLogin(r);
        ASSERT_EQ(app->version(), before + 1) << changed; // scanned from the click on
        if (changed)
            watcher().change(0);
        finishInBrowser(url);
        const std::int64_t scanned = app->version();
        EXPECT_EQ(scanned, before + (changed ? 2 : 1)) << changed;
        confirm("ana", std::chrono::hours(1));
        ASSERT_EQ(r->value, Json(true)) << r->error.value_or("");
        auto rows = post({{"action", "catalogRows"}});
        fake.settle();
        ASSERT_TRUE(rows->value && rows->value->is_string()) << rows->error.value_or("");
        EXPECT_EQ(Json::parse(rows->value->get<std::string>())["version"], scanned) << changed;
        EXPECT_EQ(app->version(), scanned) << changed;
    }
}

} // namespace
} // namespace morvo::test
