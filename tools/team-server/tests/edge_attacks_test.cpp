// What hostile clients try against the edge, each answered without the server giving way.
#include "http_edge.h"
#include "raw_tls.h"
#include "server_fixture.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

namespace morvo::team::testing {
namespace {

class EdgeAttacks : public ServerFixture {
protected:
    // Threads in pairs, so the edge is tried in that layout too (the other suites use the default).
    void SetUp() override { config.threadsPerLoop = 2; }
    std::string head(const std::string& line, const std::string& token, const std::string& extra = {}) {
        return line + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n" + extra + "\r\n";
    }
};

// A POST with no length has an empty body; what follows is not read as its body but as the next
// request, which is refused and ends the connection.
TEST_F(EdgeAttacks, BodyWithoutLengthIsNotReadUntilClose) {
    start();
    const std::string token = idToken("pub@team.test");
    RawTls c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(head("POST /v1/team", token) + std::string(1 << 20, '{')));
    EXPECT_EQ(c.response(), 400);
    EXPECT_EQ(c.response(), 400);
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(get("/v1/team", token).json()["items"].empty());
}

// A large upload is answered from its head alone when its sender may not share: the body it
// announces is never waited for, so nobody signed in can make the server take one in.
TEST_F(EdgeAttacks, LargeBodyIsReadOnlyFromSomeoneWhoMayShare) {
    start();
    const struct {
        std::string authorization;
        int status;
    } cases[] = {
        {"", 401},
        {"Authorization: Bearer not-a-token\r\n", 401},
        {"Authorization: Bearer " + idToken("reader@team.test") + "\r\n", 403},
    };
    for (const auto& c : cases) {
        RawTls client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send("POST /v1/team HTTP/1.1\r\nHost: x\r\n" + c.authorization +
                                "Content-Length: 20000000\r\n\r\n{"));
        EXPECT_EQ(client.response(), c.status) << c.authorization;
    }
    EXPECT_TRUE(get("/v1/team", idToken("pub@team.test")).json()["items"].empty());
}

// Heads over the limits in bytes or in fields are refused with 431, and the server serves on.
TEST_F(EdgeAttacks, OversizedHeadsAreRefused) {
    start();
    std::string manyFields, longField = "X-Long: " + std::string(40000, 'a') + "\r\n";
    for (int i = 0; i < 200; ++i)
        manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    for (const auto& extra : {manyFields, longField}) {
        RawTls c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(head("GET /v1/me", "x", extra)));
        EXPECT_EQ(c.response(), 431);
        EXPECT_TRUE(c.closedByServer());
    }
    EXPECT_EQ(get("/config.json").status, 200);
}

// One Host in HTTP/1.1, never two (RFC 9112); a method the server does not know is 501, a known
// one on a path that does not take it 405 with the methods that path does take.
TEST_F(EdgeAttacks, HostsAndMethodsAreCheckedAsHttpSays) {
    start();
    struct Case {
        std::string head;
        int status;
        std::string allow;
    } cases[] = {
        {"GET /config.json HTTP/1.1\r\n\r\n", 400, ""},
        {"GET /config.json HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
        {"GET /config.json HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400, ""},
        {"GET /config.json HTTP/1.0\r\n\r\n", 200, ""},
        {"GET /config.json HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
        {"BREW /v1/me HTTP/1.1\r\nHost: x\r\n\r\n", 501, ""},
        {"PUT /v1/me HTTP/1.1\r\nHost: x\r\n\r\n", 405, "GET"},
        {"GET /v1/token HTTP/1.1\r\nHost: x\r\n\r\n", 405, "POST"},
        {"GET /v1/signout HTTP/1.1\r\nHost: x\r\n\r\n", 405, "POST"},
        {"PATCH /v1/team HTTP/1.1\r\nHost: x\r\n\r\n", 405, "GET, POST"},
        {"POST /v1/public/0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: x\r\n\r\n", 405, "GET, DELETE"},
        {"DELETE /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, ""},
    };
    for (const auto& c : cases) {
        RawTls client(port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send(c.head));
        EXPECT_EQ(client.response(), c.status) << c.head;
        std::smatch allow;
        std::regex_search(client.head(), allow, std::regex("\r\nallow: ([^\r]*)"));
        std::string want = Ascii::lower(c.allow);
        EXPECT_EQ(allow.size() > 1 ? allow[1].str() : "", want) << c.head;
    }
}

// Clients that trickle their heads hold no thread: a normal request is answered while more of them
// are connected than the server has threads.
TEST_F(EdgeAttacks, SlowClientsDoNotHoldOthersUp) {
    start();
    const std::string token = idToken("reader@team.test");
    std::vector<std::unique_ptr<RawTls>> slow;
    for (int i = 0; i < 48; ++i) {
        slow.push_back(std::make_unique<RawTls>(port, ("127.0.0." + std::to_string(2 + i)).c_str()));
        ASSERT_TRUE(slow.back()->ok());
        ASSERT_TRUE(slow.back()->send("GET /v1/me HTTP/1.1\r\nHost: x\r\n"));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (auto& s : slow)
                (void)s->send("X");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    EXPECT_EQ(get("/v1/me", token).status, 200);
    done = true;
    trickle.join();
}

// One address holds at most its share of connections; others are still let in.
TEST_F(EdgeAttacks, ConnectionsPerAddressAreCapped) {
    config.connectionsPerAddress = 4;
    start();
    std::vector<std::unique_ptr<RawTls>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawTls>(port, "127.0.0.9"));
        ASSERT_TRUE(held.back()->ok());
    }
    RawTls extra(port, "127.0.0.9");
    EXPECT_FALSE(extra.ok() && extra.send("GET /config.json HTTP/1.1\r\nHost: x\r\n\r\n") &&
                 extra.response() == 200);
    RawTls other(port, "127.0.0.10");
    ASSERT_TRUE(other.send("GET /config.json HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(other.response(), 200);
    held.clear();
    // A slot that was given back can be taken again.
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        RawTls again(port, "127.0.0.9");
        served = again.ok() && again.send("GET /config.json HTTP/1.1\r\nHost: x\r\n\r\n") &&
                 again.response() == 200;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
}

// A long run of requests keeps one connection.
TEST_F(EdgeAttacks, KeepAliveHoldsForLongRuns) {
    start();
    const std::string token = idToken("reader@team.test");
    RawTls c(port);
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(c.send(head("GET /v1/me", token))) << i;
        ASSERT_EQ(c.response(), 200) << i;
    }
}

// Behind a trusted proxy the client is the address the proxy appended to X-Forwarded-For, whatever
// the client wrote before it; from any other peer the header is ignored. The proxy itself may hold
// more connections than one client.
TEST_F(EdgeAttacks, ForwardedForIsBelievedFromTrustedProxiesOnly) {
    config.trustedProxies = {"127.0.0.20"};
    config.connectionsPerAddress = 2;
    start();
    auto attempt = [&](const char* from, const std::string& forwarded, const std::string& account,
                       const std::string& pass) {
        std::string body = JsonText::write(Json{{"account", account}, {"password", pass}});
        RawTls c(port, from);
        EXPECT_TRUE(c.send("POST /v1/signin HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + forwarded +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        return c.response();
    };
    for (int i = 0; i < SignInBrake::freeFailures; ++i)
        EXPECT_EQ(
            attempt("127.0.0.20", "198.51.100.1, 203.0.113.7", "nobody" + std::to_string(i) + "@x.test", "g"),
            401);
    EXPECT_EQ(attempt("127.0.0.20", "203.0.113.7", "pub@team.test", password), 429);
    EXPECT_EQ(attempt("127.0.0.20", "198.51.100.1,203.0.113.8", "pub@team.test", password), 200);
    EXPECT_EQ(attempt("127.0.0.21", "203.0.113.7", "pub2@team.test", "g"), 401);
    auto refused = logged("sign-in refused");
    ASSERT_EQ(refused.size(), SignInBrake::freeFailures + 2u);
    EXPECT_EQ(refused[0]["address"], "203.0.113.7");
    EXPECT_EQ(refused[SignInBrake::freeFailures]["reason"], "braked");
    EXPECT_EQ(refused.back()["address"], "127.0.0.21");

    std::vector<std::unique_ptr<RawTls>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawTls>(port, "127.0.0.20"));
        ASSERT_TRUE(held.back()->send("GET /config.json HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (auto& c : held)
        EXPECT_EQ(c->response(), 200);
}

// Guessing is braked per account: after the free failures even the right password waits, and is
// heard again once the wait is over. Refusals are logged by account and address, never the password.
TEST_F(EdgeAttacks, SignInGuessesAreBraked) {
    start();
    auto attempt = [&](const std::string& account, const std::string& pass) {
        return post("/v1/signin", JsonText::write(Json{{"account", account}, {"password", pass}}));
    };
    for (int i = 0; i < SignInBrake::freeFailures; ++i)
        EXPECT_EQ(attempt("pub@team.test", "guess").status, 401) << i;
    auto braked = attempt("pub@team.test", password);
    EXPECT_EQ(braked.status, 429);
    now += SignInBrake::longestWait;
    EXPECT_EQ(attempt("pub@team.test", password).status, 200);
    // Unknown accounts count against the address as well, once its earlier failures are forgotten.
    now += SignInBrake::memory + 1;
    for (int i = 0; i < SignInBrake::freeFailures; ++i)
        EXPECT_EQ(attempt("nobody" + std::to_string(i) + "@x.test", "g").status, 401);
    EXPECT_EQ(attempt("editor@team.test", password).status, 429);

    auto refused = logged("sign-in refused");
    ASSERT_GE(refused.size(), 2u * SignInBrake::freeFailures);
    EXPECT_EQ(refused[0]["account"], "pub@team.test");
    EXPECT_EQ(refused[0]["address"], "127.0.0.1");
    EXPECT_EQ(refused[0]["reason"], "wrong password");
    std::lock_guard lock(logMutex);
    for (const auto& line : logLines) {
        EXPECT_EQ(line.find("guess"), std::string::npos) << line;
        EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
}

class OwnerBrake : public ServerFixture, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::Postgres && !usePostgres())
            GTEST_SKIP() << "PostgreSQL is not installed";
        // Through a proxy, so each attempt can come from an address of its own.
        config.trustedProxies = {"127.0.0.1"};
        start();
    }
    int attempt(const std::string& from, const std::string& pass) {
        return reply(client()->Post("/v1/signin", {{"X-Forwarded-For", from}},
                                    JsonText::write(Json{{"account", "pub@team.test"}, {"password", pass}}),
                                    "application/json"))
            .status;
    }
};

// Guesses at an account from many addresses slow every address it was never signed in from, but
// not one its owner signed in from before.
TEST_P(OwnerBrake, GuessesElsewhereDoNotLockTheOwnerOut) {
    ASSERT_EQ(attempt("10.0.0.1", password), 200);
    for (int i = 0; i < SignInBrake::freeFailures; ++i)
        EXPECT_EQ(attempt("10.0.1." + std::to_string(i), "guess"), 401) << i;
    EXPECT_EQ(attempt("10.0.2.1", password), 429);
    EXPECT_EQ(attempt("10.0.0.1", password), 200);
    // The owner's address is still held to its own failures.
    for (int i = 0; i < SignInBrake::freeFailures; ++i)
        EXPECT_EQ(attempt("10.0.0.1", "typo"), 401) << i;
    EXPECT_EQ(attempt("10.0.0.1", password), 429);
}

INSTANTIATE_TEST_SUITE_P(Engines, OwnerBrake, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         engineName);

// The wait doubles after the free failures, up to its ceiling, and old failures are forgotten.
TEST(SignInBrakeRule, WaitGrowsThenCaps) {
    const std::int64_t t = 1000000;
    struct Case {
        Failures f;
        std::int64_t now, wait;
    } cases[] = {
        {{4, t}, t, 0},
        {{5, t}, t, 2},
        {{6, t}, t, 4},
        {{7, t}, t + 3, 5},
        {{30, t}, t, 900},
        {{30, t}, t + 900, 0},
        {{9, t}, t + SignInBrake::memory + 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignInBrake::wait(c.f, c.now), c.wait) << c.f.count << " " << c.now - t;
}

// Copies the program could not read back are refused on upload: hostile depth, wrong model shape.
TEST_F(EdgeAttacks, CopiesAreCheckedAsTheProgramReadsThem) {
    start();
    const std::string token = idToken("pub@team.test");
    std::string deep = R"({"kind":"native","name":"deep","model":{"kind":"primitives","parts":[{"x":)" +
                       std::string(300000, '[') + std::string(300000, ']') + "}]}}";
    const std::string cases[] = {
        deep,
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[1]}})",
        R"({"kind":"native","name":"x","model":{"parts":[]}})",
        R"({"kind":"sdk","name":"x","model":{"vertices":[]}})",
        R"({"kind":"sprite","name":"x","model":{"kind":"sprite","frame":[1,2]}})",
        R"({"kind":"sprite","name":"x","png":"","model":{"kind":"sprite","frame":[1.5]}})",
    };
    for (const auto& body : cases)
        EXPECT_EQ(post("/v1/team", body, token).status, 400) << body.substr(0, 80);
    EXPECT_TRUE(get("/v1/team", token).json()["items"].empty());
    EXPECT_EQ(CopyCheck::nesting(R"({"a":"[[[[","b":[{}]})", 10), 3u);
    EXPECT_EQ(CopyCheck::nesting(R"({"a":"x\"[[","b":[1]})", 10), 2u);
    EXPECT_EQ(CopyCheck::nesting(R"({"a":"x\\","b":[[1]]})", 10), 3u);
    EXPECT_EQ(CopyCheck::nesting(R"({"a":"[[[)", 10), 1u);
    const std::string run(40, 'x');
    EXPECT_EQ(CopyCheck::nesting(R"({"a":")" + run + R"([[[\"[[)" + run + R"(","b":[1]})", 10), 2u);
}

// The sheet of a copy is checked without the parser when it is plain text, and by the parser
// otherwise; either way the verdict is the parser's.
TEST(CopyCheckRule, SheetsAreJudgedAsTheParserWould) {
    const std::string model = R"("model":{"kind":"primitives","parts":[]})";
    auto copy = [&](const std::string& png, const std::string& tail = "}") {
        return R"({"kind":"native","name":"x","png":)" + png + "," + model + tail;
    };
    struct Case {
        std::string body;
        bool accepted;
    } cases[] = {
        {copy(R"("iVBORw0KGgo=")"), true},
        // Past the first blocks of sixteen bytes the plain run is read in.
        {copy("\"" + std::string(37, 'a') + "\\\"" + std::string(20, 'b') + "\""), true},
        {copy("\"" + std::string(37, 'a') + "\x7f" + std::string(20, 'b') + "\""), true},
        {copy("\"" + std::string(37, 'a') + "\x1f" + std::string(20, 'b') + "\""), false},
        {copy("\"" + std::string(37, 'a') + "\xc3" + std::string(20, 'b') + "\""), false},
        {copy("\"" + std::string(37, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\""), true},
        {copy("\"" + std::string(37, 'a')), false},
        {copy(R"("a\u0001\"b")"), true},
        {copy("\"caf\xc3\xa9\""), true},
        {copy("\"a\x01b\""), false},
        {copy("\"caf\xc3\""), false},
        {copy(R"("abc)"), false},
        {copy(R"("abc")", "}x"), false},
        {copy(R"("abc")", ",}"), false},
        {copy("12"), false},
        {R"({"kind":"native","name":"x","png":"abc","model":{"kind":"primitives","parts":[1]}})", false},
    };
    for (const auto& c : cases) {
        CopyCheck::Found found;
        EXPECT_EQ(!CopyCheck::problem(c.body, found), c.accepted) << c.body;
        if (c.accepted) {
            EXPECT_EQ(found.name, "x");
        }
    }
}

// A public copy is seen by every team but withdrawn only by its own team's editors and publishers.
TEST_F(EdgeAttacks, OtherTeamsCannotWithdrawPublicCopies) {
    start();
    const std::string id =
        post("/v1/public",
             JsonText::write(Json{{"kind", "native"},
                                  {"name", "ours"},
                                  {"model", {{"kind", "primitives"}, {"parts", Json::array()}}}}),
             idToken("pub@team.test"))
            .json()["id"];
    EXPECT_EQ(del("/v1/public/" + id, idToken("editor@other.test")).status, 403);
    EXPECT_EQ(get("/v1/public/" + id, idToken("editor@other.test")).status, 200);
    EXPECT_EQ(del("/v1/public/" + id, idToken("editor@team.test")).status, 200);
}

// TLS 1.2 gives authenticated encryption only, in the server's order whatever the client's.
TEST_F(EdgeAttacks, Tls12OffersAeadSuitesInTheServersOrder) {
    start();
    const struct {
        const char* offered;
        const char* agreed; // empty: no handshake
    } cases[] = {
        {"ECDHE-ECDSA-AES128-SHA", ""},
        {"ECDHE-ECDSA-AES256-SHA384", ""},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
        RawTls client(port, "127.0.0.1", c.offered);
        EXPECT_EQ(client.cipher(), c.agreed) << c.offered;
    }
}

// A storage failure is answered 500 and logged with what failed.
TEST_F(EdgeAttacks, StorageFailuresAreLogged) {
    start();
    const std::string token = idToken("pub@team.test");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((config.dataFolder / "library.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE copies", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto r = get("/v1/team", token);
    EXPECT_EQ(r.status, 500);
    auto failures = logged("storage failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["operation"], "list");
    EXPECT_NE(failures[0]["error"].get<std::string>().find("copies"), std::string::npos);
    EXPECT_EQ(logged("start").size(), 1u);
}

// A database out of reach is no failure of the server: clients are told to try again.
TEST_F(EdgeAttacks, UnreachableDatabaseAsksToTryAgain) {
    if (!usePostgres())
        GTEST_SKIP() << "PostgreSQL is not installed";
    start();
    const std::string token = idToken("pub@team.test");
    ASSERT_EQ(get("/v1/team", token).status, 200);
    // This database alone takes no more connections, and drops the server's.
    const std::string url = config.database;
    const std::string name = url.substr(url.find("///") + 3, url.find('?') - url.find("///") - 3);
    PGconn* admin = PQconnectdb(PostgresCluster::shared()->url("postgres").c_str());
    for (const std::string& sql :
         {"ALTER DATABASE " + name + " ALLOW_CONNECTIONS false",
          "SELECT pg_terminate_backend(pid, 30000) FROM pg_stat_activity WHERE datname = '" + name + "'"}) {
        PGresult* r = PQexec(admin, sql.c_str());
        EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
            << PQerrorMessage(admin);
        PQclear(r);
    }
    PQfinish(admin);
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    auto r = client()->Get("/v1/team", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("Retry-After"), "5");
}

} // namespace
} // namespace morvo::team::testing
