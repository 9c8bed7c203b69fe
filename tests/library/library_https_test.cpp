// The client against a local HTTPS server standing in for the secure-token service and the
// library server, through the real libcurl transport.
#include "library/library_server.h"

#include "base/config.h"
#include "fakes/fake_platform.h"
#include "fakes/https_server.h"
#include "platform/linux/curl_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace morvo {
namespace {
using namespace std::chrono_literals;

// The hyphens and underscore matter: RefreshAndConfirmation checks how they are escaped in the
// form body.
const std::string token = "AMf-vBx_refresh-token-0123456789";
const std::string apiKey = "AIzaSyA-abcdefghij_0123456789";

// The defaults serve cases that end at the token step: their `me` is left as {} and is not
// requested.
struct Canned {
    int status = 200;
    std::string body;
};

// The handlers run on the server's own threads while the test body drives the fake main queue, so
// the replies and the recorded request fields are shared between threads and go through `lock`.
// The hold flags and the arrival count are atomics because the waiting loop and the test read them
// without that mutex.
struct HttpsTest : ::testing::Test {
    HttpsTest() {
        auto& s = server.server();
        s.Post("/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
            // Counted before the wait, so a test can see that the request has arrived while its
            // reply is still held back.
            ++tokenArrivals;
            // The wait is bounded at 3000 × 10 ms, about 30 s, so a test that fails early cannot
            // leave this thread looping forever. It runs before the mutex is taken; otherwise a
            // held token reply would also block the other handlers and setReplies.
            for (int i = 0; i < 3000 && holdToken && !releaseToken; ++i)
                std::this_thread::sleep_for(10ms);
            std::lock_guard g(lock);
            tokenForm = req.body;
            tokenKey = req.get_param_value("key");
            tokenType = req.get_header_value("Content-Type");
            res.status = tokenReply.status;
            res.set_content(tokenReply.body, "application/json");
        });
        s.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(lock);
            meAuthorization = req.get_header_value("Authorization");
            res.status = meReply.status;
            res.set_content(meReply.body, "application/json");
        });
        s.Get("/v1/team", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(lock);
            teamAuthorization = req.get_header_value("Authorization");
            res.status = teamStatus;
            // A client that followed this redirect would reach "/v1/elsewhere" and raise
            // redirectsFollowed, which LibraryReplies expects to stay 0.
            if (teamStatus == 302)
                res.set_header("Location", "/v1/elsewhere");
            res.set_content("[\"copy\"]", "application/json");
        });
        s.Get("/v1/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard g(lock);
            ++redirectsFollowed;
            res.set_content("[]", "application/json");
        });
        // 24 MiB is 25165824 bytes, so this body is exactly one byte over the limit.
        s.Get("/v1/public", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(25165825, 'x'), "application/json");
        });
        server.start();

        // One local server plays both roles: "/v1/token" is reached through secureTokenBase and
        // "/v1/me" through libraryServer. The configuration has to be shared before the client is
        // created and before keyringAccount is read below.
        Config c;
        c.libraryServer = server.origin() + "/";
        c.secureTokenBase = server.origin();
        Config::setShared(c);
        platform = fake.platform();
        // The transport is replaced while the clock, keyring and main queue stay fake. It is given
        // the test server's CA file so that certificate checking can succeed against a local
        // certificate.
        platform.http = std::make_shared<CurlTransport>(fake.main, server.caFile().string());
        library = LibraryServer::create(platform);
        library->locked = [this] { ++locks; };
        fake.secrets->items[{SessionVault::defaultService, Config::shared().keyringAccount}] =
            FirebaseSession{token, apiKey}.json();
    }

    // The end of access is counted from the fake clock, not from real time, so meBody(0) names the
    // present moment and is refused while meBody(600) leaves ten minutes.
    std::string meBody(double left, const std::string& role = "publisher") {
        double now = std::chrono::duration<double>(fake.clock->now().time_since_epoch()).count();
        return Json{{"role", role}, {"author", "ana"}, {"expires", now + left}}.dump();
    }
    // Turns the callback into a return value by running the main queue until the answer lands, for
    // at most 20 s. On a timeout the expectation fails and an error is returned, so callers don't
    // read an empty optional.
    Result<bool> restore() {
        std::optional<Result<bool>> out;
        library->restore(std::nullopt, [&](Result<bool> r) { out = std::move(r); });
        EXPECT_TRUE(fake.main->runUntil([&] { return out.has_value(); }, 20s));
        return out ? std::move(*out) : Result<bool>(fail("no answer"));
    }
    // Works like restore(). The loop runs the main queue, so the answer is requested with
    // Delivery::Main.
    Result<Bytes> get(const std::string& endpoint) {
        std::optional<Result<Bytes>> out;
        library->request({.endpoint = endpoint, .delivery = Delivery::Main},
                         [&](Result<Bytes> r) { out = std::move(r); });
        EXPECT_TRUE(fake.main->runUntil([&] { return out.has_value(); }, 20s));
        return out ? std::move(*out) : Result<Bytes>(fail("no answer"));
    }
    // Both replies change under one lock, so a handler cannot copy a string while it is being
    // replaced.
    void setReplies(Canned t, Canned m) {
        std::lock_guard g(lock);
        tokenReply = std::move(t);
        meReply = std::move(m);
    }

    test::FakePlatform fake;
    test::TestHttpsServer server;
    Platform platform;
    std::shared_ptr<LibraryServer> library;
    // While holdToken is set the secure-token reply waits for releaseToken.
    std::atomic<bool> holdToken{false}, releaseToken{false};
    std::atomic<int> tokenArrivals{0};
    std::mutex lock;
    Canned tokenReply, meReply;
    int teamStatus = 200;
    int redirectsFollowed = 0;
    int locks = 0;
    std::string tokenForm, tokenKey, tokenType, meAuthorization, teamAuthorization;
};

// Returns the same refresh token that is already stored, so these exchanges bring no new session
// to save.
const std::string accepted =
    R"({"id_token":"eyJ.id-token","refresh_token":")" + token + R"(","expires_in":"3600"})";

// Secure-token replies and "me" replies end in their outcomes over a real connection.
TEST_F(HttpsTest, RefreshAndConfirmation) {
    const std::string renewFailed = "Could not renew your Firebase session. Check your connection.";
    // Rows run from the token step to the "me" step. The first two show that TOKEN_EXPIRED counts
    // as an expired session neither with status 401 nor in lower case; the block at the end of the
    // test sends the matching pair, status 400 and upper case.
    struct Case {
        Canned token, me;
        std::string error; // empty: the access opens
    } cases[] = {
        {{401, R"({"error":{"message":"TOKEN_EXPIRED"}})"}, {}, renewFailed},
        {{400, R"({"error":{"message":"token_expired"}})"}, {}, renewFailed},
        {{200, R"({"id_token":"","refresh_token":")" + token + R"("})"}, {}, renewFailed},
        {{200, R"({"id_token":"x","refresh_token":"ten-bytes!"})"}, {}, "Invalid response from Firebase."},
        {{302, ""}, {}, renewFailed},
        {{200, accepted}, {200, meBody(600, "owner")}, "Access is invalid or has expired."},
        {{200, accepted}, {200, meBody(0)}, "Access is invalid or has expired."},
        {{200, accepted}, {401, ""}, "Use a Google account authorized by your team."},
        {{200, accepted}, {403, ""}, "Your account does not have permission to share in this space."},
        {{200, accepted},
         {500, ""},
         "Could not connect to localhost. Check your network and the team computer."},
        {{200, accepted}, {201, meBody(600)}, ""},
    };
    // Each row restores from the one session stored by the fixture, so no failing row may remove
    // it. The single successful row is last: the failures start from a closed access, and the
    // checks after the loop see the open one.
    for (const auto& c : cases) {
        setReplies(c.token, c.me);
        auto r = restore();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_TRUE(*r);
        } else {
            ASSERT_FALSE(r) << c.token.body;
            EXPECT_EQ(r.error().text, c.error) << c.token.body << " / " << c.me.body;
        }
    }
    {
        // The handlers keep the latest request, so these values belong to the last row. Even "-"
        // and "_", which URL rules allow unescaped, are sent as %2D and %5F.
        std::lock_guard g(lock);
        EXPECT_EQ(tokenKey, apiKey);
        EXPECT_EQ(tokenType, "application/x-www-form-urlencoded");
        EXPECT_EQ(tokenForm,
                  "grant_type=refresh_token&refresh_token=AMf%2DvBx%5Frefresh%2Dtoken%2D0123456789");
        EXPECT_EQ(meAuthorization, "Bearer eyJ.id-token");
    }
    EXPECT_TRUE(library->authenticated());
    EXPECT_EQ(library->label(), "ana · localhost");
    EXPECT_EQ(locks, 0);

    // Expired during a restore: the stored session is dropped.
    library->stop();
    setReplies({400, R"({"error":{"message":"TOKEN_EXPIRED"}})"}, {});
    EXPECT_EQ(restore().error().text, "Your session expired. Sign in again with Google.");
    EXPECT_TRUE(fake.secrets->items.empty());
}

// Library statuses, a redirect that is not followed, and a body over 24 MiB.
TEST_F(HttpsTest, LibraryReplies) {
    setReplies({200, accepted}, {200, meBody(3600)});
    ASSERT_TRUE(restore());
    const std::string offline = "Could not connect to localhost. Check your network and the team computer.";
    struct Case {
        int status;
        std::string error;
    } cases[] = {
        {200, ""},
        {201, ""},
        {400, "The server does not support this format or size."},
        {403, "Your account does not have permission to share in this space."},
        {404, "This asset is no longer available. Refresh the library."},
        {302, offline},
        {500, offline},
    };
    for (const auto& c : cases) {
        {
            // The guard's scope must end before get() runs: the handler takes the same mutex, and
            // holding it here would block the reply until the wait times out.
            std::lock_guard g(lock);
            teamStatus = c.status;
        }
        auto r = get("team");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.status << " " << r.error().text;
            EXPECT_EQ(toText(*r), "[\"copy\"]");
        } else {
            ASSERT_FALSE(r) << c.status;
            EXPECT_EQ(r.error().text, c.error) << c.status;
        }
    }
    EXPECT_EQ(get("public").error().text, "The response is too large.");
    {
        std::lock_guard g(lock);
        EXPECT_EQ(redirectsFollowed, 0);
        EXPECT_EQ(teamAuthorization, "Bearer eyJ.id-token");
        // 401 is tried last because it ends the access that the requests above depend on.
        teamStatus = 401;
    }
    EXPECT_TRUE(library->authenticated());
    EXPECT_EQ(get("team").error().text, "Use a Google account authorized by your team.");
    // The error can arrive before the lock does; draining runs what is still queued, so the closed
    // access, the hook call and the emptied keyring can be checked.
    fake.main->drain();
    EXPECT_FALSE(library->authenticated());
    EXPECT_EQ(locks, 1);
    EXPECT_TRUE(fake.secrets->items.empty());
}

// Stop cancels a refresh that has reached the server; the exchange it belonged to never answers,
// while a restore run to its end afterwards through the same transport does.
TEST_F(HttpsTest, StopCancelsInFlight) {
    setReplies({200, accepted}, {200, meBody(3600)});
    // Set before the restore starts, so that its token request is certain to be held.
    holdToken = true;
    int answers = 0;
    std::string said;
    library->restore(std::nullopt, [&](Result<bool> r) {
        ++answers;
        said = r ? (*r ? "true" : "false") : r.error().text;
    });
    fake.main->drain(); // the keyring's answer
    // The main queue has nothing to run while the server holds the reply, so wait on the server.
    for (int i = 0; i < 2000 && tokenArrivals.load() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // One arrival and no answer prove that stop() below meets a request the server has already
    // received, not one still waiting to be sent.
    ASSERT_EQ(tokenArrivals.load(), 1);
    ASSERT_EQ(answers, 0) << said;
    library->stop();
    // Checked without running the main queue: stop() ends the exchange at once and does not wait
    // for the transport.
    EXPECT_FALSE(library->checking());
    // Either flag ends the loop in the handler. This frees the held thread and lets the second
    // token request through without a wait.
    holdToken = false;
    releaseToken = true;
    // By the time this second exchange has made both its round trips, the stopped one's
    // cancelled reply has long come back to the main queue and been dropped.
    auto again = restore();
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(*again);
    EXPECT_EQ(answers, 0) << said;
    // One arrival from the stopped exchange and one from the second, so the cancelled request was
    // not sent again.
    EXPECT_EQ(tokenArrivals.load(), 2);
}

} // namespace
} // namespace morvo
