/*
 * Drives LibraryServer through sign-in, renewal, requests and logout, with the test playing the
 * network, keyring, browser and timers by hand. An exchange has a fixed order: the keyring yields
 * the stored session, the token service trades its refresh token for an ID token, and "me"
 * confirms that token before the access opens. Tests follow it with restore(), refreshOk() and
 * reply(), each of which drains the main queue so that the client can take its next step. Results
 * are read from the callback's record, from the requests sent, from the keyring item and from
 * `locks`, which counts calls of the client's locked hook. Timers fire through advance() on the
 * fake main queue, so times are exact to the millisecond.
 */
#include "library/library_server.h"

#include "base/config.h"
#include "base/files.h"
#include "fakes/deep_json.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "fakes/sign_in_page.h"

#include <gtest/gtest.h>

#include <cctype>

namespace morvo {
namespace {
using namespace std::chrono;
using namespace std::chrono_literals;

const std::string token = "AMf-vBx_refresh-token-0123456789";
// Differs from `token` so that a save shows: a keyring item still holding `token` after this one
// was returned proves that nothing was written.
const std::string renewedToken = "AMf-vBx_renewed-token-9876543210";
const std::string apiKey = "AIzaSyA-abcdefghij_0123456789";
// 32 lowercase hexadecimal digits, the form a request accepts. RequestPreconditions derives its
// refused identifiers from this form.
const std::string assetId = "0123456789abcdef0123456789abcdef";

// With no answer, `calls` stays 0 and both optionals stay empty. The count also exposes a callback
// that is called twice, which the optionals alone would hide.
struct Answered {
    int calls = 0;
    std::optional<bool> value;
    std::optional<std::string> error;
};

struct ServerTest : ::testing::Test {
    ServerTest() {
        // The shared configuration outlives a test, so it is set again for each fixture; a test
        // that changes it does not affect the next one.
        Config c;
        c.libraryServer = "https://library.example.test/";
        c.secureTokenBase = "https://tokens.example.test";
        Config::setShared(c);
        server = LibraryServer::create(fake.platform());
        server->locked = [this] { ++locks; };
        // The service and account under which the client keeps its session. Tests plant and
        // inspect the stored session through this key.
        item = {SessionVault::defaultService, Config::shared().keyringAccount};
    }

    // The callback holds its own reference to the record, so an answer that comes late still has
    // somewhere to go and can be counted.
    LibraryServer::Answer answer(const std::shared_ptr<Answered>& a) {
        return [a](Result<bool> r) {
            ++a->calls;
            if (r)
                a->value = *r;
            else
                a->error = r.error().text;
        };
    }
    Result<void> logout() {
        return test::answered<Result<void>>(*fake.main, [&](auto done) { server->logout(std::move(done)); });
    }
    // Stores a reference to `out`, which must therefore live until the reply has come. Reusing one
    // variable for several requests overwrites the earlier result.
    LibraryServer::Completion completion(std::optional<Result<Bytes>>& out) {
        return [&out](Result<Bytes> r) { out = std::move(r); };
    }
    double now() const { return duration<double>(fake.clock->now().time_since_epoch()).count(); }
    // The end is worked out when this is called, from the fake clock. A body prepared before an
    // advance() would have less time left than `left` says when it is sent.
    std::string me(double left, std::string role = "publisher", std::string author = "ana") const {
        return Json{{"role", role}, {"author", author}, {"expires", now() + left}}.dump();
    }
    // Answers the token request. The drain then lets the client send its "me" request, which is
    // what the next reply() answers.
    void refreshOk(const std::string& refresh = token, const std::string& id = "id-1") {
        fake.http->respond(200,
                           Json{{"id_token", id}, {"refresh_token", refresh}, {"expires_in", "3600"}}.dump());
        fake.main->drain();
    }
    void reply(int status, const std::string& body) {
        fake.http->respond(status, body);
        fake.main->drain();
    }
    // Without the drain the exchange would still be waiting for the keyring, and there would be no
    // token request to answer.
    std::shared_ptr<Answered> restore(std::optional<std::string> author = std::nullopt) {
        auto a = std::make_shared<Answered>();
        server->restore(std::move(author), answer(a));
        fake.main->drain(); // the keyring's answer
        return a;
    }
    // A stored session restored into an open access with `left` seconds to run.
    void open(double left = 3600, const std::string& id = "id-1") {
        fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
        auto a = restore();
        refreshOk(token, id);
        reply(200, me(left));
        ASSERT_EQ(a->value, true) << a->error.value_or("");
    }

    test::FakePlatform fake;
    std::shared_ptr<LibraryServer> server;
    std::pair<std::string, std::string> item;
    int locks = 0;
};

// Fields, folders and the display line of a fresh client.
TEST_F(ServerTest, Construction) {
    EXPECT_FALSE(server->authenticated());
    EXPECT_EQ(server->address(), "https://library.example.test/");
    EXPECT_EQ(server->support(), Files::dataHome() / "Morvo Library");
    EXPECT_EQ(server->downloads(), Files::dataHome() / "Morvo Library" / "Downloads");
    EXPECT_EQ(server->vault().service, "app.quon.morvolibrary.firebase");
    EXPECT_EQ(server->generation(), 0);
    // The author is empty before sign-in, so the line begins with the separator.
    EXPECT_EQ(server->label(), " · library.example.test");
}

// An empty keyring answers false and sends nothing.
TEST_F(ServerTest, RestoreWithEmptyKeyring) {
    auto a = restore();
    EXPECT_EQ(a->calls, 1);
    // False is a normal answer meaning there is no session to restore. It is not an error, unlike
    // a locked or unreadable keyring.
    EXPECT_EQ(a->value, false);
    EXPECT_TRUE(fake.http->sent().empty());
}

// Restore trades the stored session for an ID token, has "v1/me" confirm it, and opens the access.
TEST_F(ServerTest, RestoreOpensTheAccess) {
    // Member order that differs from the written form shows whether the item was rewritten.
    std::string stored = R"({"apiKey":")" + apiKey + R"(","token":")" + token + R"("})";
    fake.secrets->items[item] = stored;
    auto a = restore();
    // The exchange counts as in progress from the start of the restore until "me" has been
    // answered, not just while the token is traded.
    EXPECT_TRUE(server->checking());
    auto refresh = fake.http->last();
    EXPECT_EQ(refresh.url, "https://tokens.example.test/v1/token?key=" + apiKey);
    EXPECT_EQ(refresh.timeout, 12s);
    refreshOk();
    auto confirm = fake.http->last();
    EXPECT_EQ(confirm.method, "GET");
    EXPECT_EQ(confirm.url, "https://library.example.test/v1/me");
    EXPECT_EQ(confirm.timeout, 12s);
    // 24 × 1024 × 1024 bytes, the same limit that StatusTable exceeds by one byte.
    EXPECT_EQ(confirm.maxBody, 25165824u);
    EXPECT_EQ(confirm.headers, (Headers{{"Authorization", "Bearer id-1"}}));
    // The half second checks that fractions survive: 3600.5 s must give an expiry 3600500 ms from
    // now. The accented name checks that the text passes through unchanged.
    reply(200, me(3600.5, "editor", "Ana María"));
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(a->value, true);
    EXPECT_TRUE(server->authenticated());
    EXPECT_FALSE(server->checking());
    EXPECT_EQ(server->role(), "editor");
    EXPECT_EQ(server->author(), "Ana María");
    EXPECT_EQ(server->label(), "Ana María · library.example.test");
    EXPECT_EQ(server->expiry(), fake.clock->now() + 3600500ms);
    // The refresh token came back unchanged, so the item was not written again and keeps its
    // unusual member order.
    EXPECT_EQ(fake.secrets->items.at(item), stored);

    // A renewed refresh token is saved.
    server->stop();
    auto b = restore();
    refreshOk(renewedToken, "id-2");
    // Status 201 confirms an access just as 200 does.
    reply(201, me(600));
    EXPECT_EQ(b->value, true);
    EXPECT_EQ(fake.secrets->items.at(item), (FirebaseSession{renewedToken, apiKey}.json()));
}

// Renewal runs 90 s before the end only with more than 120 s left; the lock comes at the end.
TEST_F(ServerTest, RenewalAndLockAtExpiry) {
    // 121 s is just over the 120 s limit, so two timers are set: the renewal at 121 − 90 = 31 s
    // and the lock at 121 s. Nothing is sent at 30.999 s, and the token request goes out one
    // millisecond later.
    open(121);
    EXPECT_EQ(fake.main->pendingTimers(), 2u);
    size_t sent = fake.http->sent().size();
    fake.main->advance(30999ms);
    EXPECT_EQ(fake.http->sent().size(), sent);
    fake.main->advance(1ms);
    ASSERT_EQ(fake.http->sent().size(), sent + 1);
    EXPECT_EQ(fake.http->last().url, "https://tokens.example.test/v1/token?key=" + apiKey);
    refreshOk(token, "id-2");
    reply(200, me(3600));
    EXPECT_TRUE(server->authenticated());
    // The renewed access replaces the old end. Its 3600 s count from the renewal, not from the
    // first opening.
    EXPECT_EQ(server->expiry(), fake.clock->now() + 3600s);
    EXPECT_EQ(locks, 0);

    // Also clears the timers of the renewed access; otherwise the count after the next open()
    // would be higher than one.
    server->stop();
    // 100 s is below the limit, so no renewal is planned and the one timer is the lock. The access
    // is still open at 99.999 s and closes at 100 s without any request being sent.
    open(100);
    EXPECT_EQ(fake.main->pendingTimers(), 1u);
    sent = fake.http->sent().size();
    fake.main->advance(99999ms);
    EXPECT_TRUE(server->authenticated());
    fake.main->advance(1ms);
    EXPECT_EQ(fake.http->sent().size(), sent);
    EXPECT_FALSE(server->authenticated());
    EXPECT_EQ(locks, 1);
    EXPECT_TRUE(server->author().empty());
    EXPECT_EQ(fake.main->pendingTimers(), 0u);
}

// Accesses longer than any platform timer still renew and lock on time.
TEST_F(ServerTest, LongAccess) {
    // 60 days are 5,184,000,000 ms, more than a signed 32-bit millisecond count can hold
    // (2,147,483,647, about 24.8 days). The renewal must still come at 60 days less 90 s, and not
    // a millisecond sooner.
    open(60 * 86400);
    size_t sent = fake.http->sent().size();
    fake.main->advance(hours(60 * 24) - 90s - 1ms);
    EXPECT_EQ(fake.http->sent().size(), sent);
    fake.main->advance(1ms);
    EXPECT_EQ(fake.http->sent().size(), sent + 1);
    // The renewal fails, so the original end still applies and the lock follows 90 s later.
    reply(500, "");
    fake.main->advance(90s);
    EXPECT_EQ(locks, 1);
}

// Tokens never travel over plain HTTP: such addresses count as no connection.
TEST_F(ServerTest, PlainHttpIsRefused) {
    Config c;
    c.libraryServer = "http://library.example.test/";
    c.secureTokenBase = "http://tokens.example.test";
    Config::setShared(c);
    // The fixture's client was created for the HTTPS addresses, so this test makes its own after
    // changing the configuration.
    auto plain = LibraryServer::create(fake.platform());
    fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
    auto a = std::make_shared<Answered>();
    plain->restore(std::nullopt, answer(a));
    fake.main->drain();
    EXPECT_EQ(a->error, "Could not renew your Firebase session. Check your connection.");
    std::optional<Result<Bytes>> out;
    // The login pair supplies an address and a token, so the request gets past the check for an
    // open access and is refused for its plain HTTP address. The answer comes within the call,
    // with no drain.
    plain->request({.endpoint = "me", .login = LibraryServer::Login{plain->address(), "id"}},
                   completion(out));
    EXPECT_EQ(out->error().text,
              "Could not connect to library.example.test. Check your network and the team computer.");
    EXPECT_TRUE(fake.http->sent().empty());
}

// A failed renewal keeps the access open until its end; an expired session is still dropped
// from the keyring, so the next start asks for a new sign-in.
TEST_F(ServerTest, FailedRenewalKeepsTheAccess) {
    struct Case {
        int status;
        std::string body;
        bool keptInKeyring;
    } cases[] = {
        {500, "", true},
        {400, R"({"error":{"message":"TOKEN_EXPIRED"}})", false},
    };
    for (const auto& c : cases) {
        // Both rows share one fixture, so the count starts again for each.
        locks = 0;
        open(200);
        // With 200 s of access the renewal is due at 200 − 90 = 110 s. The remaining 90 s are run
        // after the failure to reach the original end.
        fake.main->advance(110s);
        reply(c.status, c.body);
        EXPECT_TRUE(server->authenticated()) << c.status;
        EXPECT_FALSE(server->checking());
        EXPECT_EQ(server->author(), "ana");
        // Both failures leave the access open but differ in the keyring: a 500 says nothing about
        // the session, while TOKEN_EXPIRED with status 400 means the stored one cannot be used
        // again.
        EXPECT_EQ(fake.secrets->items.count(item), c.keptInKeyring ? 1u : 0u) << c.status;
        fake.main->advance(90s);
        EXPECT_FALSE(server->authenticated());
        EXPECT_EQ(locks, 1) << c.status;
    }
}

// The "me" reply must name a known role, an author and an end of access later than now.
TEST_F(ServerTest, MeReplyChecks) {
    const std::string invalid = "Access is invalid or has expired.";
    // The bodies are functions because their end of access must be counted from the clock at the
    // moment of the reply, not when the table is built.
    struct Case {
        std::function<std::string()> body;
        std::string error;
    } cases[] = {
        {[&] { return me(0); }, invalid},
        {[&] { return me(-10); }, invalid},
        {[&] { return me(60, "Editor"); }, invalid},
        {[&] { return me(60, "admin"); }, invalid},
        {[&] { return R"({"role":"reader","author":"ana","expires":"2100000000"})"; }, invalid},
        {[&] { return R"({"role":"reader","author":"ana","expires":true})"; }, invalid},
        {[&] { return R"({"role":"reader","expires":2100000000})"; }, invalid},
        {[&] { return R"({"role":"reader","author":7,"expires":2100000000})"; }, invalid},
        {[&] { return R"([{"role":"reader","author":"ana","expires":2100000000}])"; }, invalid},
    };
    fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
    for (const auto& c : cases) {
        auto a = restore();
        // The token service offers a new refresh token each time, so a save made too early would
        // change the keyring item compared at the end.
        refreshOk(renewedToken);
        std::string body = c.body();
        reply(200, body);
        EXPECT_EQ(a->error, c.error) << body;
        EXPECT_FALSE(server->checking());
        EXPECT_FALSE(server->authenticated());
    }
    // A reply that is not JSON fails with the parser's own text.
    auto a = restore();
    refreshOk(renewedToken);
    reply(200, "<html>");
    ASSERT_TRUE(a->error);
    EXPECT_NE(*a->error, invalid);
    EXPECT_FALSE(a->error->empty());
    // Nesting too deep is refused with the reason, before any tree is built.
    for (const auto& [name, body] : test::deepShapes()) {
        auto deep = restore();
        refreshOk(renewedToken);
        reply(200, body);
        EXPECT_EQ(deep->error, JsonText::tooDeepText()) << name;
    }
    // None of the failures saved the renewed session.
    EXPECT_EQ(fake.secrets->items.at(item), (FirebaseSession{token, apiKey}.json()));
}

// The same account must come back; otherwise nothing is saved and the access stays closed.
TEST_F(ServerTest, RequiredAuthor) {
    fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
    // The token trade succeeds and the "me" reply is valid, so the different author is the sole
    // reason for the refusal. The check comes before the save, which leaves the stored session
    // usable for the second restore.
    auto a = restore("bea");
    refreshOk(renewedToken);
    reply(200, me(600, "reader", "ana"));
    EXPECT_EQ(a->error, "Sign in again with the same account to return to the editor.");
    EXPECT_FALSE(server->authenticated());
    EXPECT_EQ(fake.secrets->items.at(item), (FirebaseSession{token, apiKey}.json()));
    auto b = restore("ana");
    refreshOk();
    reply(200, me(600, "reader", "ana"));
    EXPECT_EQ(b->value, true);
}

// Refresh outcomes: an expired session is dropped from the keyring when restoring.
TEST_F(ServerTest, RefreshOutcomes) {
    // These replies answer the token request itself, so "me" is not reached. An expired session
    // needs both status 400 and the TOKEN_EXPIRED message; with 401 the same message counts as a
    // failed renewal and the session is kept. A refresh token as short as "short" makes a 200
    // reply invalid.
    struct Case {
        int status;
        std::string body;
        std::string error;
        bool keptInKeyring;
    } cases[] = {
        {400, R"({"error":{"message":"TOKEN_EXPIRED"}})", "Your session expired. Sign in again with Google.",
         false},
        {401, R"({"error":{"message":"TOKEN_EXPIRED"}})",
         "Could not renew your Firebase session. Check your connection.", true},
        {200, R"({"id_token":"id","refresh_token":"short"})", "Invalid response from Firebase.", true},
    };
    for (const auto& c : cases) {
        // Planted for each row because the first one removes it.
        fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
        auto a = restore();
        reply(c.status, c.body);
        EXPECT_EQ(a->error, c.error);
        EXPECT_EQ(fake.secrets->items.count(item), c.keptInKeyring ? 1u : 0u) << c.body;
        EXPECT_FALSE(server->checking());
    }
    // A keyring that cannot be read answers its own text.
    fake.secrets->failure = "locked";
    EXPECT_EQ(restore()->error, "Could not read the session from the keyring.");
}

// After stop, or when the client is gone, results of work in flight are dropped without a reply.
TEST_F(ServerTest, StaleResultsAreDropped) {
    fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
    auto a = restore();
    // The first of three moments: the token request is still waiting. Stopping raises the
    // generation from 0 to 1 and ends the check at once, before the queue is drained.
    server->stop();
    EXPECT_EQ(server->generation(), 1);
    EXPECT_FALSE(server->checking());
    fake.main->drain();
    EXPECT_EQ(fake.http->pending(), 0u); // the refresh was cancelled
    EXPECT_EQ(a->calls, 0);

    auto b = restore();
    refreshOk();
    // The second moment: the token has been traded and the "me" request is on its way.
    server->stop();
    fake.main->drain();
    EXPECT_EQ(b->calls, 0);
    EXPECT_FALSE(server->authenticated());

    auto c = restore();
    // The third moment: the test lets go of the client while the token request is waiting. The
    // reply that follows must neither reach the callback nor touch the released client.
    server.reset();
    refreshOk();
    EXPECT_EQ(c->calls, 0);
}

// One exchange or attempt at a time; login also refuses while the access is open.
TEST_F(ServerTest, BusyAnswers) {
    const std::string busy = "Sign-in is already in progress.";
    fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
    auto a = restore();
    // The refused calls answer through their own callbacks and leave the running exchange alone,
    // which is why the first restore can still finish with true below.
    EXPECT_EQ(restore()->error, busy);
    auto l = std::make_shared<Answered>();
    server->login(std::nullopt, answer(l));
    EXPECT_EQ(l->error, busy);
    refreshOk();
    reply(200, me(600));
    EXPECT_EQ(a->value, true);
    size_t sent = fake.http->sent().size();
    auto l2 = std::make_shared<Answered>();
    // Now no exchange is running, but the access is open, and that alone is enough to refuse. No
    // request is sent and no sign-in attempt is left behind.
    server->login(std::nullopt, answer(l2));
    EXPECT_EQ(l2->error, busy);
    EXPECT_EQ(fake.http->sent().size(), sent);
    EXPECT_FALSE(server->signIn());
}

// Logout needs the keyring: when it fails the access stays open; otherwise it locks once.
TEST_F(ServerTest, LogoutAndLock) {
    open();
    // The keyring item has to go before the access closes. If it closed first, a failed removal
    // would leave a session that the next restore could open again.
    fake.secrets->failure = "locked";
    auto failed = logout();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "Could not remove the session from the keyring. Unlock your keyring and try again.");
    EXPECT_TRUE(server->authenticated());
    EXPECT_EQ(locks, 0);
    fake.secrets->failure.reset();
    EXPECT_TRUE(logout());
    EXPECT_FALSE(server->authenticated());
    EXPECT_EQ(fake.secrets->items.count(item), 0u);
    EXPECT_EQ(locks, 1);
    // Locking or logging out with no open access succeeds without calling the hook again, so the
    // count stays at one.
    server->lock();
    EXPECT_TRUE(logout());
    EXPECT_EQ(locks, 1);
}

// Logout asks the server to end a session it issued itself, by the refresh token, and is done
// without its answer; a Google session is not sent to it.
TEST_F(ServerTest, LogoutEndsTheSessionOnTheServer) {
    // The fixture's token service and library server have different addresses, so this session was
    // not issued by the library server and nothing is sent at logout.
    open();
    size_t sent = fake.http->sent().size();
    EXPECT_TRUE(logout());
    EXPECT_EQ(fake.http->sent().size(), sent);

    Config c = Config::shared();
    // Now the token service has the library server's address, which marks the session as its own.
    // The slash at the end of the library address makes no difference, and the existing client
    // picks up the change without being created again.
    c.secureTokenBase = "https://library.example.test";
    Config::setShared(c);
    open();
    EXPECT_TRUE(logout());
    EXPECT_FALSE(server->authenticated());
    // One call of the hook for each of the two logouts.
    EXPECT_EQ(locks, 2);
    auto signOut = fake.http->last();
    EXPECT_EQ(signOut.method, "POST");
    EXPECT_EQ(signOut.url, "https://library.example.test/v1/signout");
    // The bearer is the refresh token, not the ID token "id-1" that library requests carry.
    EXPECT_EQ(signOut.headers, (Headers{{"Authorization", "Bearer " + token}}));
    // The logout has already been answered; a sign-out that fails afterwards neither reopens the
    // access nor brings the stored session back.
    fake.http->fail(HttpError{HttpError::Kind::Network, "unreachable"});
    fake.main->drain();
    EXPECT_FALSE(server->authenticated());
    EXPECT_EQ(fake.secrets->items.count(item), 0u);
}

// A locked keyring at restore, at the save of a renewed session and at logout says what to do; a
// locked keyring is not an empty one, and nothing is sent for it.
TEST_F(ServerTest, LockedKeyring) {
    const std::string locked =
        "Your keyring is locked. Unlock it with your password (for example in Passwords "
        "and Keys) and try again.";
    fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
    // The first of three moments: reading the stored session. The answer is an error and not the
    // false of an empty keyring, which would wrongly suggest that there is no session.
    fake.secrets->mode = test::FakeSecretStore::Mode::Locked;
    auto a = restore();
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(a->error, locked);
    EXPECT_FALSE(server->checking());
    EXPECT_TRUE(fake.http->sent().empty());

    fake.secrets->mode = test::FakeSecretStore::Mode::Answer;
    a = restore();
    // Locked after the read but before the save. The refresh token must be a new one here, since
    // an unchanged one is not written and the lock would go unnoticed.
    fake.secrets->mode = test::FakeSecretStore::Mode::Locked;
    refreshOk(renewedToken);
    reply(200, me(600));
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(a->error, locked);
    // "me" had confirmed the account, yet the access stays closed because the renewed session
    // could not be saved.
    EXPECT_FALSE(server->authenticated());
    EXPECT_FALSE(server->checking());

    fake.secrets->mode = test::FakeSecretStore::Mode::Answer;
    open();
    // The third moment: removing the item at logout. As with other keyring failures, the access
    // stays open.
    fake.secrets->mode = test::FakeSecretStore::Mode::Locked;
    EXPECT_EQ(logout().error().text, locked);
    EXPECT_TRUE(server->authenticated());
}

// A keyring that does not answer holds a restore only until the store's bound; meanwhile a second
// sign-in is refused as in progress, and a stop drops the attempt.
TEST_F(ServerTest, SilentKeyring) {
    fake.secrets->mode = test::FakeSecretStore::Mode::Hang;
    auto a = restore();
    EXPECT_EQ(a->calls, 0);
    // The wait for the keyring already counts as an exchange in progress, so the second restore is
    // refused rather than queued.
    EXPECT_TRUE(server->checking());
    EXPECT_EQ(restore()->error, "Sign-in is already in progress.");
    // The store itself ends the wait after answerLimit. Without that bound a silent keyring would
    // block sign-in for good.
    fake.main->advance(SecretStore::answerLimit);
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(a->error, "The keyring is not answering. Check that the desktop's password service is running, "
                        "or log in again, and try again.");
    EXPECT_FALSE(server->checking());

    auto dropped = restore();
    server->stop();
    // The limit passes again, but the attempt was stopped, so its timeout error must not reach the
    // callback.
    fake.main->advance(SecretStore::answerLimit);
    EXPECT_EQ(dropped->calls, 0);
    EXPECT_FALSE(server->checking());
    EXPECT_TRUE(fake.http->sent().empty());
}

// Endpoint and identifier are checked before anything is sent; no access means "Sign in again."
TEST_F(ServerTest, RequestPreconditions) {
    std::optional<Result<Bytes>> out;
    // Answered within the call, so no drain is needed before the result is read.
    server->request({.endpoint = "team"}, completion(out));
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error().text, "Sign in again.");
    open();
    size_t sent = fake.http->sent().size();
    // An unknown endpoint, an endpoint with the version prefix, an identifier in capitals, one of
    // 31 characters, and a path climbing upwards. The last has 3 + 29 = 32 characters, so a check
    // of length alone would let it through.
    for (LibraryServer::Request bad :
         {LibraryServer::Request{.endpoint = "users"}, LibraryServer::Request{.endpoint = "v1/team"},
          LibraryServer::Request{.endpoint = "team", .id = "0123456789ABCDEF0123456789ABCDEF"},
          LibraryServer::Request{.endpoint = "team", .id = assetId.substr(1)},
          LibraryServer::Request{.endpoint = "team", .id = "../" + assetId.substr(3)}}) {
        out.reset();
        server->request(bad, completion(out));
        ASSERT_TRUE(out && !*out);
        EXPECT_EQ(out->error().text, "Invalid selection.");
    }
    EXPECT_EQ(fake.http->sent().size(), sent);
}

// URL, method, timeout, bearer and content type of library requests.
TEST_F(ServerTest, RequestForm) {
    open();
    std::optional<Result<Bytes>> out;
    server->request({.endpoint = "team", .method = "DELETE", .id = assetId}, completion(out));
    auto del = fake.http->last();
    EXPECT_EQ(del.method, "DELETE");
    EXPECT_EQ(del.url, "https://library.example.test/v1/team/" + assetId);
    // Library endpoints get 35 s, while "me" gets 12 s, as checked further down.
    EXPECT_EQ(del.timeout, 35s);
    EXPECT_EQ(del.headers, (Headers{{"Authorization", "Bearer id-1"}}));
    server->request({.endpoint = "public", .method = "POST", .body = toBytes(R"({"kind":"x"})")},
                    completion(out));
    auto post = fake.http->last();
    EXPECT_EQ(post.url, "https://library.example.test/v1/public");
    EXPECT_EQ(toText(post.body), R"({"kind":"x"})");
    // The content type goes with a body; the DELETE above had none and carried the bearer alone.
    EXPECT_EQ(post.headers,
              (Headers{{"Authorization", "Bearer id-1"}, {"Content-Type", "application/json"}}));
    server->request({.endpoint = "me"}, completion(out));
    EXPECT_EQ(fake.http->last().timeout, 12s);
    // A login pair replaces both the address and the token of the open access. Its empty token
    // means no Authorization header at all, rather than falling back to "id-1".
    server->request({.endpoint = "team", .login = LibraryServer::Login{"https://other.example.test", ""}},
                    completion(out));
    EXPECT_EQ(fake.http->last().url, "https://other.example.test/v1/team");
    EXPECT_TRUE(fake.http->last().headers.empty());
}

// Every reply status maps to its result.
TEST_F(ServerTest, StatusTable) {
    open();
    const std::string offline =
        "Could not connect to library.example.test. Check your network and the team computer.";
    // Success means 200 or 201, not the whole 2xx range: 204 counts as no connection, like a
    // redirect or a server error. The two codes for a refused format or size share one text.
    struct Case {
        int status;
        std::string error; // empty: success
    } cases[] = {
        {200, ""},
        {201, ""},
        {400, "The server does not support this format or size."},
        {413, "The server does not support this format or size."},
        {403, "Your account does not have permission to share in this space."},
        {404, "This asset is no longer available. Refresh the library."},
        {302, offline},
        {500, offline},
        {204, offline},
    };
    for (const auto& c : cases) {
        std::optional<Result<Bytes>> out;
        server->request({.endpoint = "team"}, completion(out));
        // The completion runs inside respond(), so the result is there without a drain.
        fake.http->respond(c.status, "[1]");
        ASSERT_TRUE(out) << c.status;
        if (c.error.empty()) {
            ASSERT_TRUE(*out) << c.status;
            EXPECT_EQ(toText(**out), "[1]");
        } else {
            ASSERT_FALSE(*out);
            EXPECT_EQ(out->error().text, c.error) << c.status;
        }
    }
    std::optional<Result<Bytes>> out;
    server->request({.endpoint = "team"}, completion(out));
    fake.http->fail(HttpError{HttpError::Kind::Tls, "certificate"});
    EXPECT_EQ(out->error().text, offline);
    server->request({.endpoint = "team"}, completion(out));
    // One byte more than the 25165824 allowed. The size is judged even though the status is 200.
    fake.http->respond(200, std::string(25165825, 'x'));
    EXPECT_EQ(out->error().text, "The response is too large.");
    // The language is looked up when the error is made, so the existing client changes its text
    // from the next failure on.
    fake.settings->set("morvoLanguage", Json("es"));
    server->request({.endpoint = "team"}, completion(out));
    fake.http->respond(500, "");
    EXPECT_EQ(out->error().text,
              "No hay conexión con library.example.test. Comprueba la red y el PC del equipo.");
    // Runs whatever was put off to the main queue, so a late lock caused by one of these statuses
    // would be counted.
    fake.main->drain();
    EXPECT_EQ(locks, 0);
}

// 401 drops the stored session and locks only while the token it carried is still current.
TEST_F(ServerTest, UnauthorizedReplies) {
    // 200 s leaves room for a renewal at 110 s, which is needed to have a request in flight with
    // an older token.
    open(200);
    std::optional<Result<Bytes>> stale, current;
    server->request({.endpoint = "team"}, completion(stale)); // carries id-1
    // Kept because later requests follow; respondTo() answers by position in the list of sent
    // requests.
    size_t staleIndex = fake.http->sent().size() - 1;
    fake.main->advance(110s); // renewal, answered while the older request is still pending
    // Answers the renewal by position so that the older request stays pending. The "me" request it
    // triggers is then the newest one and is answered the same way.
    fake.http->respondTo(fake.http->sent().size() - 1, 200,
                         R"({"id_token":"id-2","refresh_token":")" + token + R"("})");
    fake.main->drain();
    fake.http->respondTo(fake.http->sent().size() - 1, 200, me(3600));
    fake.main->drain();
    ASSERT_EQ(fake.http->sent().back().headers[0].second, "Bearer id-2");
    ASSERT_EQ(server->expiry(), fake.clock->now() + 3600s);
    // This reply refuses id-1 while id-2 is current. Locking here would throw away an access that
    // has just been renewed, so the request fails alone.
    fake.http->respondTo(staleIndex, 401, "");
    fake.main->drain();
    EXPECT_EQ(stale->error().text, "Use a Google account authorized by your team.");
    EXPECT_TRUE(server->authenticated());
    EXPECT_EQ(locks, 0);

    // With a login pair a 401 only fails.
    std::optional<Result<Bytes>> paired;
    // The pair even names the current address and the current token, and still the access stays
    // open: requests with their own login do not decide about it.
    server->request({.endpoint = "team", .login = LibraryServer::Login{server->address(), "id-2"}},
                    completion(paired));
    reply(401, "");
    EXPECT_EQ(paired->error().text, "Use a Google account authorized by your team.");
    EXPECT_EQ(locks, 0);

    // Carries id-2 with no login pair, so its refusal concerns the current access: the stored
    // session is removed and the client locks.
    server->request({.endpoint = "team"}, completion(current));
    reply(401, "");
    EXPECT_EQ(current->error().text, "Use a Google account authorized by your team.");
    EXPECT_FALSE(server->authenticated());
    EXPECT_EQ(fake.secrets->items.count(item), 0u);
    EXPECT_EQ(locks, 1);
}

// A 401 to the "me" request of an exchange fails without locking an open access.
TEST_F(ServerTest, UnauthorizedMeDoesNotLock) {
    open(200);
    fake.main->advance(110s);
    // The renewal has obtained id-2, but the open access still rests on id-1 until "me" confirms.
    // The refusal therefore affects the new token alone, and the new refresh token is not saved.
    refreshOk(renewedToken, "id-2");
    reply(401, "");
    EXPECT_TRUE(server->authenticated());
    EXPECT_EQ(locks, 0);
    EXPECT_EQ(fake.secrets->items.at(item), (FirebaseSession{token, apiKey}.json()));
    server->stop();
    // The same refusal during a restore is reported to the caller, whereas a renewal has no caller
    // to tell.
    auto a = restore();
    refreshOk();
    reply(401, "");
    EXPECT_EQ(a->error, "Use a Google account authorized by your team.");
}

// Browser sign-in end to end: the page's callback yields a session that is confirmed and saved.
TEST_F(ServerTest, LoginThroughTheBrowser) {
    auto a = std::make_shared<Answered>();
    server->login("ana", answer(a));
    ASSERT_TRUE(server->signIn());
    // The project lookup comes before the browser: the page is opened after this reply has been
    // handled.
    fake.http->respond(200, R"({"projectId":"morvo-library"})");
    fake.main->drain();
    ASSERT_EQ(fake.windows->openedUrls.size(), 1u);
    std::string url = fake.windows->openedUrls[0].first;
    // What follows "#" in the opened address is what the page needs from the client to build a
    // callback the client will accept.
    auto page = test::SignInPage::open(url.substr(url.find('#') + 1));
    ASSERT_TRUE(page);
    // A malformed callback does not use up the attempt; the real one is still accepted afterwards.
    server->receive("morvolibrary://auth#garbage");
    EXPECT_TRUE(server->signIn());
    // Differs from `apiKey`, so the token request and the saved session show that the key came
    // from the page.
    const std::string pageKey = "AIzaSyB-fromthepage_0123456789";
    server->receive(page->callback(token, pageKey));
    // The attempt ends as soon as the callback is accepted, and the exchange takes over: the
    // sign-in is gone while checking() is already true.
    EXPECT_FALSE(server->signIn());
    EXPECT_TRUE(server->checking());
    EXPECT_EQ(fake.http->last().url, "https://tokens.example.test/v1/token?key=" + pageKey);
    refreshOk(renewedToken);
    reply(200, me(600, "reader", "ana"));
    EXPECT_EQ(a->value, true);
    // The saved pair mixes two sources: the refresh token from the token reply, not the one in the
    // callback, and the key from the page.
    EXPECT_EQ(fake.secrets->items.at(item), (FirebaseSession{renewedToken, pageKey}.json()));
}

// Cancelling, an expired refresh during login, and the give-up all end the login with its text.
TEST_F(ServerTest, LoginEndsWithoutSession) {
    const std::string canceled = "Sign-in was canceled or did not finish.";
    auto a = std::make_shared<Answered>();
    server->login(std::nullopt, answer(a));
    // Cancelled before the project lookup is answered. The callback gets its error within the
    // call, and the drain shows that no browser page opens later.
    server->cancelLogin();
    EXPECT_EQ(a->error, canceled);
    EXPECT_FALSE(server->signIn());
    fake.main->drain();
    EXPECT_TRUE(fake.windows->openedUrls.empty());

    auto b = std::make_shared<Answered>();
    server->login(std::nullopt, answer(b));
    // With no callback from the browser, the attempt gives up after ten minutes and reports the
    // same text as a cancellation.
    fake.main->advance(600s);
    EXPECT_EQ(b->error, canceled);

    // An expired refresh during login leaves a stored session alone.
    fake.secrets->items[item] = FirebaseSession{token, apiKey}.json();
    auto c = std::make_shared<Answered>();
    server->login(std::nullopt, answer(c));
    // A failed project lookup does not stop the sign-in; the page is opened all the same.
    fake.http->respond(404, "");
    fake.main->drain();
    std::string url = fake.windows->openedUrls.back().first;
    server->receive(test::SignInPage::open(url.substr(url.find('#') + 1))->callback(renewedToken, apiKey));
    reply(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
    EXPECT_EQ(c->error, "Your session expired. Sign in again with Google.");
    // The expired token came from the page and not from the keyring, so the stored session is not
    // to blame and stays. A restore with the same reply removes it.
    EXPECT_EQ(fake.secrets->items.count(item), 1u);
}

// Failures the user is not told about, because nothing they could do changes: each leaves one line
// in the log at its level, and no token in any line.
struct DroppedError {
    // Describes the fault and also provides the test's name, so its letters and digits must differ
    // from those of the other rows.
    const char* what;
    // Gets the running fixture, so a row can use its helpers and fakes and can make checks of its
    // own.
    std::function<void(ServerTest&)> fault;
    const char* message;
    LogLevel level;
    // One structured field of the log line and the value expected in it, which tells apart causes
    // that share a message.
    std::string field, value;
};

// Adds the row to the ServerTest fixture, so each row starts with a new client, an empty keyring
// and no stored failure.
struct DroppedErrorTest : ServerTest, ::testing::WithParamInterface<DroppedError> {};

TEST_P(DroppedErrorTest, IsLogged) {
    const auto& row = GetParam();
    // Created before the fault runs, so that the lines the fault causes are captured.
    LogCapture log;
    row.fault(*this);
    auto lines = log.find(row.message);
    // Exactly one line: none would hide the failure, and two would report it twice.
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(lines[0].level, row.level);
    EXPECT_EQ(lines[0].field(row.field), row.value) << lines[0].text;
    // Looks through all captured lines, not just the expected one. "id-1" is the ID token that
    // open() uses by default.
    for (const auto& line : log.lines())
        for (const std::string& secret : {token, renewedToken, apiKey, std::string("id-1")})
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
}

// Defined at namespace level because the lambdas below capture nothing and could not use a local
// variable.
const std::string keyringBroken = "The keyring is broken";

INSTANTIATE_TEST_SUITE_P(
    ServerTest, DroppedErrorTest,
    ::testing::Values(
        DroppedError{"an expired session the keyring does not remove",
                     [](ServerTest& t) {
                         t.fake.secrets->items[t.item] = FirebaseSession{token, apiKey}.json();
                         auto a = t.restore();
                         // Set after the session has been read, so the restore gets as far as the
                         // token reply and just the removal fails. The user still sees the text
                         // about the expired session.
                         t.fake.secrets->failure = keyringBroken;
                         t.reply(400, R"({"error":{"message":"TOKEN_EXPIRED"}})");
                         t.fake.main->drain();
                         EXPECT_EQ(a->error, "Your session expired. Sign in again with Google.");
                     },
                     "stored session not removed", LogLevel::warning, "because", "expired"},
        DroppedError{"a session the server refuses, which the keyring does not remove",
                     [](ServerTest& t) {
                         t.open();
                         t.fake.secrets->failure = keyringBroken;
                         std::optional<Result<Bytes>> out;
                         t.server->request({.endpoint = "team"}, t.completion(out));
                         t.reply(401, "");
                         t.fake.main->drain();
                         // The keyring failure does not keep the access open: the server has
                         // refused its token, so the client locks anyway.
                         EXPECT_EQ(t.locks, 1);
                     },
                     "stored session not removed", LogLevel::warning, "because", "refused by the server"},
        DroppedError{"a renewal that fails",
                     [](ServerTest& t) {
                         t.open(200);
                         // The renewal is due at 200 − 90 = 110 s. The access stays open after it
                         // fails, so the log is where the failure shows.
                         t.fake.main->advance(110s);
                         t.reply(500, "");
                         EXPECT_TRUE(t.server->authenticated());
                     },
                     "session not renewed", LogLevel::warning, "error",
                     "Could not renew your Firebase session. Check your connection."},
        DroppedError{"a sign-out the server never hears",
                     [](ServerTest& t) {
                         Config c = Config::shared();
                         // Gives the token service the library server's address, so that logout
                         // sends a sign-out request that can fail.
                         c.secureTokenBase = "https://library.example.test";
                         Config::setShared(c);
                         t.open();
                         EXPECT_TRUE(t.logout());
                         t.fake.http->fail(HttpError{HttpError::Kind::Network, "unreachable"});
                         t.fake.main->drain();
                     },
                     "sign-out not confirmed", LogLevel::info, "error", "unreachable"},
        DroppedError{"a sign-out the server refuses",
                     [](ServerTest& t) {
                         Config c = Config::shared();
                         c.secureTokenBase = "https://library.example.test";
                         Config::setShared(c);
                         t.open();
                         EXPECT_TRUE(t.logout());
                         // Here the server does answer, so the line carries the status; the row
                         // above had no reply and carries the transport's error.
                         t.reply(500, "");
                     },
                     "sign-out not confirmed", LogLevel::info, "status", "500"},
        DroppedError{"a callback while no sign-in waits",
                     [](ServerTest& t) {
                         // The callback contains a real refresh token, so the check for secrets
                         // would catch a log line that quotes the address.
                         EXPECT_EQ(t.server->receive("morvolibrary://auth#" + token),
                                   std::optional(MorvoSignIn::Refusal::ended));
                     },
                     "sign-in callback refused", LogLevel::warning, "reason", "no attempt waiting"},
        DroppedError{"a broken callback while a sign-in waits",
                     [](ServerTest& t) {
                         // With an attempt waiting, the same kind of broken address is refused as
                         // malformed instead of ended, and the attempt goes on without an answer.
                         auto a = std::make_shared<Answered>();
                         t.server->login(std::nullopt, t.answer(a));
                         t.fake.http->respond(200, R"({"projectId":"morvo-library"})");
                         t.fake.main->drain();
                         EXPECT_EQ(t.server->receive("morvolibrary://auth#garbage." + token),
                                   std::optional(MorvoSignIn::Refusal::malformed));
                         EXPECT_TRUE(t.server->signIn());
                         EXPECT_EQ(a->calls, 0);
                         // Other URLs are not sign-in callbacks: nothing to say about them.
                         EXPECT_EQ(t.server->receive("file:///home/ana/x.qmodel"), std::nullopt);
                     },
                     "sign-in callback refused", LogLevel::warning, "waiting", "true"}),
    [](const ::testing::TestParamInfo<DroppedError>& info) {
        // Test names may contain letters and digits but no spaces or commas, so the rest is
        // dropped: "a renewal that fails" becomes "arenewalthatfails". The cast is needed because
        // isalnum() is undefined for negative char values.
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        return name;
    });

} // namespace
} // namespace morvo
