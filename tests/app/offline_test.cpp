// Working while the team server is away: a stored session that cannot be renewed for want of a
// connection opens the catalog without sharing, is renewed again with back-off, and sharing comes
// back by itself; a session the server refuses keeps the sign-in page.
#include "app/app_fixture.h"

#include "base/config.h"
#include "fakes/https_server.h"
#include "library/firebase_session.h"
#include "library/session_vault.h"
#include "platform/linux/curl_transport.h"

namespace morvo::test {
namespace {
using namespace std::chrono;

const FirebaseSession stored{"refresh-token-0123456789", "AIzaSyExampleKey_0123456789"};
const std::string unreachable = "The team library cannot be reached; retrying";
const std::string sharingScript = "window.sharingChanged && window.sharingChanged()";

// How a request can fail to reach its server.
struct Miss {
    const char* what;
    std::optional<HttpError> error;
    int status = 0;
};
const std::vector<Miss> misses = {
    {"connection refused", HttpError{HttpError::Kind::Network, "Couldn't connect to server"}},
    {"host not found", HttpError{HttpError::Kind::Network, "Could not resolve host"}},
    {"timed out", HttpError{HttpError::Kind::TimedOut, "Timeout was reached"}},
    {"TLS connect failure", HttpError{HttpError::Kind::Tls, "SSL connect error"}},
    {"gateway unavailable", std::nullopt, 503},
};

class OfflineTest : public AppFixture {
protected:
    ~OfflineTest() override { Config::setShared(saved_); }

    void store() {
        ASSERT_TRUE(test::answered<Result<void>>(
            *fake.main, [&](auto done) { SessionVault(fake.secrets).save(stored, std::move(done)); }));
    }
    void miss(const Miss& m) {
        ASSERT_EQ(fake.http->pending(), 1u) << m.what;
        if (m.error)
            fake.http->fail(*m.error);
        else
            fake.http->respond(m.status, "");
        fake.settle();
    }
    // Restores at start with the token service out of reach; the page's answer.
    std::shared_ptr<PostedReply> startUnreachable(const Miss& m = misses[0]) {
        store();
        auto reply = post({{"action", "restore"}});
        fake.settle();
        miss(m);
        return reply;
    }
    std::string lastRefreshUrl() const {
        auto sent = fake.http->sent();
        return sent.empty() ? std::string() : sent.back().url;
    }
    // `teamSignIn`: the team server is also the sign-in site and the token service.
    void configure(std::string method, bool teamSignIn) {
        Config c = saved_;
        c.signInMethod = std::move(method);
        if (teamSignIn)
            c.secureTokenBase = c.signInOrigin = "https://team.example:8443";
        c.libraryServer = "https://team.example:8443/";
        Config::setShared(c);
    }

private:
    Config saved_ = Config::shared();
};

// Whatever keeps the request from its server, the catalog opens without sharing.
TEST_F(OfflineTest, UnreachableAtStartOpensTheCatalogWithoutSharing) {
    for (const Miss& m : misses) {
        app->showLogin();
        auto reply = startUnreachable(m);
        EXPECT_EQ(reply->value, Json(true)) << m.what << ": " << reply->error.value_or("");
        EXPECT_EQ(currentPage(), "index.html") << m.what;
        EXPECT_TRUE(app->offline()) << m.what;
        EXPECT_FALSE(app->server()->authenticated()) << m.what;
        EXPECT_EQ(post({{"action", "serverInfo"}})->value,
                  (Json{{"label", "localhost"}, {"role", ""}, {"local", true}}))
            << m.what;
        EXPECT_EQ(post({{"action", "listShared"}, {"scope", "team"}})->error, unreachable) << m.what;
    }
    addModelFolder();
    EXPECT_EQ(scan()["items"].size(), 1u);
}

// The token service answers but the team server does not: the same.
TEST_F(OfflineTest, TeamServerUnreachableAfterTheRefresh) {
    store();
    auto reply = post({{"action", "restore"}});
    fake.settle();
    fake.http->respond(200, Json{{"id_token", "id-token-ana"}, {"refresh_token", stored.token}}.dump());
    fake.settle();
    miss(misses[0]);
    EXPECT_EQ(reply->value, Json(true));
    EXPECT_TRUE(app->offline());
    EXPECT_EQ(currentPage(), "index.html");
}

// The renewal is tried again after 2 s, doubling up to 5 minutes, until the server answers; then
// sharing is back without a new page and the page is told.
TEST_F(OfflineTest, RetriesWithBackOffAndRestoresSharing) {
    startUnreachable();
    size_t sent = fake.http->sent().size();
    milliseconds expected = App::firstRetry;
    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_EQ(fake.main->nextTimer(), expected) << attempt;
        fake.main->advance(expected - milliseconds(1));
        EXPECT_EQ(fake.http->sent().size(), sent) << "too early, attempt " << attempt;
        fake.main->advance(milliseconds(1));
        fake.settle();
        ASSERT_EQ(fake.http->sent().size(), ++sent) << attempt;
        EXPECT_TRUE(lastRefreshUrl().find("/v1/token?key=") != std::string::npos);
        miss(misses[attempt % misses.size()]);
        EXPECT_TRUE(app->offline());
        expected = std::min<milliseconds>(expected * 2, App::longestRetry);
    }
    EXPECT_EQ(expected, App::longestRetry);

    fake.main->advance(expected);
    confirm("ana", hours(1));
    EXPECT_FALSE(app->offline());
    EXPECT_TRUE(app->server()->authenticated());
    EXPECT_EQ(currentPage(), "index.html");
    EXPECT_EQ(view().scripts.back(), sharingScript);
    EXPECT_EQ(post({{"action", "serverInfo"}})->value,
              (Json{{"label", "ana · localhost"}, {"role", "editor"}, {"local", false}}));
    // No retry is left behind; only the access's own timers remain.
    fake.main->advance(seconds(600));
    EXPECT_EQ(fake.http->sent().size(), sent + 2);
}

// The network coming back, or a wake from sleep, tries at once; one try at a time.
TEST_F(OfflineTest, NetworkBackRetriesAtOnce) {
    for (bool wake : {false, true}) {
        app->showLogin();
        startUnreachable();
        size_t sent = fake.http->sent().size();
        auto event = wake ? fake.windows->events.wake : fake.windows->events.networkChanged;
        ASSERT_TRUE(event);
        event();
        event();
        fake.settle();
        EXPECT_EQ(fake.http->sent().size(), sent + 1) << wake;
        EXPECT_EQ(fake.http->pending(), 1u) << wake;
        confirm("ana", hours(1));
        EXPECT_FALSE(app->offline()) << wake;
        EXPECT_TRUE(app->server()->authenticated()) << wake;
        app->server()->lock();
    }
}

// A session the server refuses at start keeps today's sign-in page with its reason.
TEST_F(OfflineTest, RefusedAtStartKeepsTheSignInPage) {
    const std::vector<std::tuple<int, std::string, bool, std::string>> cases = {
        {400, R"({"error":{"message":"TOKEN_EXPIRED"}})", false,
         "Your session expired. Sign in again with Google."},
        {400, R"({"error":{"message":"INVALID_GRANT"}})", false,
         "Your session expired. Sign in again with Google."},
        {500, "", false, "Could not renew your Firebase session. Check your connection."},
        {401, "", true, "Use a Google account authorized by your team."},
    };
    for (const auto& [status, body, atMe, text] : cases) {
        store();
        auto reply = post({{"action", "restore"}});
        fake.settle();
        if (atMe) {
            fake.http->respond(200,
                               Json{{"id_token", "id-token-ana"}, {"refresh_token", stored.token}}.dump());
            fake.settle();
        }
        fake.http->respond(status, body);
        fake.settle();
        EXPECT_EQ(reply->error, text) << status;
        EXPECT_FALSE(app->offline()) << status;
        EXPECT_EQ(currentPage(), "login.html") << status;
        EXPECT_EQ(fake.main->pendingTimers(), 0u) << status;
    }
}

// Refused during a retry: the sign-in page, whose restore answers why without asking again.
TEST_F(OfflineTest, RefusedOnRetryShowsTheSignInPage) {
    startUnreachable();
    fake.main->advance(App::firstRetry);
    fake.settle();
    fake.http->respond(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
    fake.settle();
    EXPECT_FALSE(app->offline());
    EXPECT_EQ(currentPage(), "login.html");
    size_t sent = fake.http->sent().size();
    auto reply = post({{"action", "restore"}});
    fake.settle();
    EXPECT_EQ(reply->error, "Your session expired. Sign in again with Google.");
    EXPECT_EQ(fake.http->sent().size(), sent);
    // Only once: the next restore finds the vault cleared by the refusal.
    reply = post({{"action", "restore"}});
    fake.settle();
    EXPECT_EQ(reply->value, Json(false));
}

// Signing out, or a message from another page, ends the offline catalog; a try under way is dropped.
TEST_F(OfflineTest, SignOutEndsIt) {
    startUnreachable();
    fake.main->advance(App::firstRetry);
    fake.settle();
    ASSERT_EQ(fake.http->pending(), 1u);
    auto out = post({{"action", "logout"}});
    fake.settle();
    EXPECT_EQ(out->value, Json(true)) << out->error.value_or("");
    EXPECT_FALSE(app->offline());
    EXPECT_EQ(currentPage(), "login.html");
    EXPECT_TRUE(fake.secrets->items.empty());
    EXPECT_EQ(fake.http->pending(), 0u);
    EXPECT_EQ(fake.main->pendingTimers(), 0u);

    startUnreachable();
    view().currentUrl = pageUrl("login.html");
    EXPECT_EQ(post({{"action", "palette"}})->error, "Sign in to continue.");
    EXPECT_FALSE(app->offline());
}

// Hidden editors wait for their account: without the server the sign-in page stays.
TEST_F(OfflineTest, HiddenEditorsKeepTheSignInPage) {
    signIn("ana");
    addModelFolder();
    scan();
    ASSERT_TRUE(openEditor());
    expire();
    auto reply = post({{"action", "restore"}});
    fake.settle();
    miss(misses[0]);
    EXPECT_EQ(reply->error, "Could not renew your Firebase session. Check your connection.");
    EXPECT_FALSE(app->offline());
    EXPECT_EQ(currentPage(), "login.html");
}

// Editors work without the team server; the account it confirms next owns them.
TEST_F(OfflineTest, EditorsOpenedOfflineBelongToTheNextAccount) {
    for (bool onRetry : {true, false}) {
        startUnreachable();
        addModelFolder(onRetry ? "Props" : "More");
        scan();
        auto editor = openEditor();
        ASSERT_TRUE(editor) << onRetry;
        EXPECT_EQ(app->editorOwner(), "") << onRetry;
        if (onRetry) {
            fake.main->advance(App::firstRetry);
        } else {
            // Signed out by a message from another page: the editors hide until someone signs in.
            view().currentUrl = pageUrl("login.html");
            post({{"action", "palette"}});
            EXPECT_FALSE(editor->visible());
            post({{"action", "restore"}});
            fake.settle();
        }
        confirm("ana", hours(1));
        EXPECT_TRUE(app->server()->authenticated()) << onRetry;
        EXPECT_EQ(app->editorOwner(), "ana") << onRetry;
        EXPECT_TRUE(editor->visible()) << onRetry;
        editor->performClose();
        fake.settle();
        app->server()->lock();
    }
}

// The sign-in page's renewal texts name Google's sign-in only when the team uses it.
TEST_F(OfflineTest, RenewalTextFollowsTheSignInMethod) {
    const std::vector<std::tuple<std::string, bool, std::string, std::string>> cases = {
        {"", false, "Could not renew your Firebase session. Check your connection.",
         "Your session expired. Sign in again with Google."},
        {"Google", false, "Could not renew your Firebase session. Check your connection.",
         "Your session expired. Sign in again with Google."},
        {"account", false, "Could not renew your session. Check your connection.",
         "Your session expired. Sign in again with your team account."},
        {"", true, "Could not renew your session. Check your connection.",
         "Your session expired. Sign in again with your team account."},
        {"GitHub", false, "Could not renew your session. Check your connection.",
         "Your session expired. Sign in again with GitHub."},
    };
    for (const auto& [method, teamSignIn, renewal, expired] : cases) {
        configure(method, teamSignIn);
        for (const auto& [status, body, text] :
             {std::tuple<int, std::string, std::string>{500, "", renewal},
              {400, R"({"error":{"message":"TOKEN_EXPIRED"}})", expired}}) {
            store();
            auto reply = post({{"action", "restore"}});
            fake.settle();
            fake.http->respond(status, body);
            fake.settle();
            EXPECT_EQ(reply->error, text) << method << " " << teamSignIn;
        }
    }
}

// Through the real transport: a stopped server and a certificate that does not verify are out of
// reach, not refusals.
class OfflineHttpsTest : public AppFixture {
protected:
    OfflineHttpsTest() : AppFixture(Launch::Later) {}
    ~OfflineHttpsTest() override {
        app.reset();
        Config::setShared(saved_);
    }
    Config saved_ = Config::shared();
};

TEST_F(OfflineHttpsTest, RealTransportFailuresOpenTheCatalog) {
    TestHttpsServer server;
    server.start();
    for (bool stopped : {false, true}) {
        if (stopped)
            server.stop();
        Config c;
        c.libraryServer = server.origin() + "/";
        c.secureTokenBase = server.origin();
        Config::setShared(c);
        Platform p = fake.platform();
        // Without the run's CA the server's certificate does not verify.
        p.http =
            std::make_shared<CurlTransport>(fake.main, stopped ? server.caFile().string() : std::string());
        launch(p);
        ASSERT_TRUE(test::answered<Result<void>>(
            *fake.main, [&](auto done) { SessionVault(fake.secrets).save(stored, std::move(done)); }));
        auto reply = post({{"action", "restore"}});
        ASSERT_TRUE(fake.main->runUntil([&] { return reply->answered; }, seconds(20))) << stopped;
        EXPECT_EQ(reply->value, Json(true)) << stopped << ": " << reply->error.value_or("");
        EXPECT_TRUE(app->offline()) << stopped;
        app.reset();
    }
}

} // namespace
} // namespace morvo::test
