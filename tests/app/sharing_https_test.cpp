// Sharing end to end: sign-in, upload and download through the real libcurl transport against a
// local HTTPS server standing in for the secure-token service and the library server.
#include "app/app_fixture.h"

#include "base/config.h"
#include "base/digest.h"
#include "fakes/https_server.h"
#include "library/firebase_session.h"
#include "library/session_vault.h"
#include "platform/linux/curl_transport.h"

#include <mutex>

namespace morvo::test {
namespace fs = std::filesystem;
namespace {
using namespace std::chrono_literals;

// Fits the download route's pattern of 32 lower-case hex digits; the upload handler hands it out
// and the download asks for it again.
constexpr const char* copyId = "0123456789abcdef0123456789abcdef";
const FirebaseSession session{"refresh-token-0123456789", "AIzaSyExampleKey_0123456789"};

// The upload handler keeps the posted body and the download route returns it unchanged, so the
// second half of the test reads back exactly what the first half sent.
class SharingHttpsTest : public AppFixture {
protected:
    // Launch::Later leaves launch() to this constructor, because the app must start with a
    // configuration and a transport that need the running server's origin and CA file.
    SharingHttpsTest() : AppFixture(Launch::Later) {
        auto& s = server.server();
        s.Post("/v1/token", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(Json{{"id_token", "id-token"}, {"refresh_token", session.token}}.dump(),
                            "application/json");
        });
        // One hour ahead of the fake clock rather than the real one, as fractional seconds since
        // the epoch. The handler below captures it by value, since it runs long after this local
        // is gone.
        double expires = std::chrono::duration<double>((fake.clock->now() + 1h).time_since_epoch()).count();
        s.Get("/v1/me", [expires](const httplib::Request&, httplib::Response& res) {
            res.set_content(Json{{"role", "publisher"}, {"author", "ana"}, {"expires", expires}}.dump(),
                            "application/json");
        });
        // httplib runs handlers on its own threads, so the two strings that the test body also
        // reads are touched only under the lock.
        s.Post("/v1/team", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(lock);
            uploaded = req.body;
            authorization = req.get_header_value("Authorization");
            res.status = 201;
            res.set_content(Json{{"id", copyId}}.dump(), "application/json");
        });
        s.Get("/v1/team/([a-f0-9]{32})", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard g(lock);
            res.set_content(uploaded, "application/json");
        });
        server.start();
        Config c;
        c.libraryServer = server.origin() + "/";
        c.secureTokenBase = server.origin();
        Config::setShared(c);
        fake.background->inline_ = true;
        Platform p = fake.platform();
        // Only the HTTP part of the fake platform is replaced; windows, secrets and the main queue
        // stay fakes that the test can steer.
        p.http = std::make_shared<CurlTransport>(fake.main, server.caFile().string());
        launch(p);
    }
    // The transport goes first, so the server does not wait for its kept-alive connections.
    ~SharingHttpsTest() override { app.reset(); }
    // Runs the main queue until the reply is answered or 20 seconds have passed. A timeout is a
    // non-fatal failure and the reply still comes back, so the caller's own checks run on an
    // unanswered one.
    std::shared_ptr<PostedReply> await(std::shared_ptr<PostedReply> r) {
        EXPECT_TRUE(fake.main->runUntil([&] { return r->answered; }, 20s));
        return r;
    }

    TestHttpsServer server;
    std::mutex lock;
    std::string uploaded, authorization;
};

TEST_F(SharingHttpsTest, ShareThenDownload) {
    // The session has to be in the secrets before "restore" is posted, as no sign-in page takes
    // part in this test.
    ASSERT_TRUE(test::answered<Result<void>>(
        *fake.main, [&](auto done) { SessionVault(fake.secrets).save(session, std::move(done)); }));
    EXPECT_EQ(await(post({{"action", "restore"}}))->value, Json(true));
    addFolder("Models", {{"crate.qmodel", R"({"name":"Crate","parts":[{"shape":"box","color":[1,2,3]}]})"}});
    auto inventory = await(post({{"action", "index"}}));
    ASSERT_TRUE(app->catalog());

    auto shared =
        post({{"action", "share"}, {"scope", "team"}, {"index", 0}, {"hash", app->catalog()->items[0].hash}});
    // Button 1 confirms the sheet under the name "Crate"; the share waits for this answer before
    // it can finish.
    fake.windows->answerAlert(1, "Crate");
    EXPECT_EQ(await(shared)->value, Json(copyId)) << shared->error.value_or("");
    std::string copy;
    {
        // The lock is held for this block only. The download handler takes the same mutex, so
        // keeping it through the await below would stall the reply.
        std::lock_guard g(lock);
        copy = uploaded;
        EXPECT_EQ(authorization, "Bearer id-token");
    }
    EXPECT_EQ(Json::parse(copy)["name"], "Crate");

    // The digest is computed from the bytes the server received, which are the ones it is about to
    // serve, so the check on arrival has to match.
    auto saved = await(post({{"action", "saveShared"},
                             {"scope", "team"},
                             {"id", copyId},
                             {"digest", Digest::download(asBytes(copy))}}));
    ASSERT_TRUE(saved->value && saved->value->is_string()) << saved->error.value_or("");
    EXPECT_TRUE(fs::is_regular_file(app->server()->downloads() / saved->value->get<std::string>()));
}

} // namespace
} // namespace morvo::test
