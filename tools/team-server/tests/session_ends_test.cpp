// Sessions that end before their time: a new password, a removed account, sign-out, revocation and
// a refresh token used twice. Every case runs against both storage engines.
#include "server_fixture.h"

#include <libpq-fe.h>
#include <sqlite3.h>

namespace morvo::team::testing {
namespace {

// A session as the program holds it: its refresh token and an ID token in use.
struct Held {
    std::string refresh;
    std::string id;
};

class SessionEnds : public ServerFixture, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::Postgres && !usePostgres())
            GTEST_SKIP() << "PostgreSQL is not installed";
        start();
    }

    // Used once, so the server has looked the ID token up and may keep it.
    Held session(const std::string& account) {
        auto r = refresh(signIn(account));
        EXPECT_EQ(r.status, 200) << r.body;
        Held h{r.json().value("refresh_token", ""), r.json().value("id_token", "")};
        EXPECT_EQ(get("/v1/me", h.id).status, 200);
        return h;
    }

    // Neither token of `h` opens anything any more; `message` is the refresh's error word.
    void expectEnded(const Held& h, const std::string& message, const std::string& why) {
        EXPECT_EQ(get("/v1/me", h.id).status, 401) << why;
        EXPECT_EQ(get("/v1/team", h.id).status, 401) << why;
        auto r = refresh(h.refresh);
        EXPECT_EQ(r.status, 400) << why;
        EXPECT_EQ(r.json()["error"].value("message", ""), message) << why;
    }

    void expectOpen(const Held& h, const std::string& why) {
        EXPECT_EQ(get("/v1/me", h.id).status, 200) << why;
        EXPECT_EQ(refresh(h.refresh).status, 200) << why;
    }

    Account& account(const std::string& name) {
        return *std::find_if(config.accounts.begin(), config.accounts.end(),
                             [&](const Account& a) { return a.account == name; });
    }

    // Runs `sql` on the database the server uses, as it stands.
    void execute(const std::string& sql) {
        if (GetParam() == Engine::Sqlite) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((config.dataFolder / "library.sqlite").c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
            sqlite3_close(db);
            return;
        }
        PGconn* c = PQconnectdb(config.database.c_str());
        PGresult* r = PQexec(c, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }
};

// Configuration changes made with the server stopped end the sessions they concern, and only those.
TEST_P(SessionEnds, ConfigurationChangesEndSessions) {
    const auto original = config.accounts;
    const std::string other = Credentials::hashPassword("another password", 1000);
    struct Case {
        std::string name;
        std::vector<std::function<void(std::vector<Account>&)>> starts; // one restart each
        std::string message;
    } cases[] = {
        {"new password", {[&](auto& a) { a[2].passwordHash = other; }}, "TOKEN_EXPIRED"},
        {"removed", {[](auto& a) { a.erase(a.begin() + 2); }}, "INVALID_REFRESH_TOKEN"},
        {"removed, then added back as it was",
         {[](auto& a) { a.erase(a.begin() + 2); }, [](auto&) {}},
         "INVALID_REFRESH_TOKEN"},
        {"removed, then added back with a new password",
         {[](auto& a) { a.erase(a.begin() + 2); }, [&](auto& a) { a[2].passwordHash = other; }},
         "INVALID_REFRESH_TOKEN"},
    };
    ASSERT_EQ(original[2].account, "pub2@team.test");
    for (const auto& c : cases) {
        stop();
        config.accounts = original;
        start();
        const Held changed = session("pub2@team.test"), kept = session("pub@team.test");
        for (const auto& change : c.starts) {
            stop();
            config.accounts = original;
            change(config.accounts);
            start();
        }
        expectEnded(changed, c.message, c.name);
        expectOpen(kept, c.name);
    }
}

// Sign-out ends the caller's session, named by its ID token or its refresh token; the account's
// other sessions stay.
TEST_P(SessionEnds, SignOutEndsOneSession) {
    struct Case {
        std::string name;
        std::string Held::*token;
    } cases[] = {{"by ID token", &Held::id}, {"by refresh token", &Held::refresh}};
    for (const auto& c : cases) {
        const Held leaving = session("editor@team.test"), staying = session("editor@team.test");
        auto r = post("/v1/signout", "", leaving.*c.token);
        EXPECT_EQ(r.status, 200) << c.name << " " << r.body;
        expectEnded(leaving, "INVALID_REFRESH_TOKEN", c.name);
        expectOpen(staying, c.name);
        EXPECT_EQ(post("/v1/signout", "", leaving.*c.token).status, 401) << c.name;
    }
    EXPECT_EQ(post("/v1/signout", "").status, 401);
    EXPECT_EQ(post("/v1/signout", "", "nonsense").status, 401);
}

// Revocation ends every session of one account while the server runs, and no other.
TEST_P(SessionEnds, RevokeEndsEverySessionOfTheAccount) {
    const Held first = session("pub@team.test"), second = session("pub@team.test");
    const Held other = session("editor@team.test");
    auto ended = TeamServer::revoke(config, "PUB@team.test");
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(*ended, 2);
    expectEnded(first, "INVALID_REFRESH_TOKEN", "first");
    expectEnded(second, "INVALID_REFRESH_TOKEN", "second");
    expectOpen(other, "other account");
    EXPECT_EQ(*TeamServer::revoke(config, "pub@team.test"), 0);
    // A new sign-in is a new session.
    expectOpen(session("pub@team.test"), "signed in again");
}

// A refresh token used a second time means two holders: the whole session ends, for both.
TEST_P(SessionEnds, ReusedRefreshTokenEndsTheSession) {
    const std::string first = signIn("reader@team.test");
    auto r = refresh(first);
    ASSERT_EQ(r.status, 200);
    const Held next{r.json()["refresh_token"], r.json()["id_token"]};
    const Held other = session("reader@team.test");
    auto reused = refresh(first);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.json()["error"].value("message", ""), "INVALID_REFRESH_TOKEN");
    expectEnded(next, "INVALID_REFRESH_TOKEN", "the rotated session");
    expectOpen(other, "another session");
    auto ends = logged("session ended");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["reason"], "refresh token reused");
}

// Tokens stored before sessions were bound to a password are not honoured; copies are kept and new
// sign-ins work.
TEST_P(SessionEnds, TokensOfEarlierDatabasesAreNotHonoured) {
    const std::string token = idToken("pub@team.test");
    ASSERT_EQ(post("/v1/team", R"({"kind":"sdk","model":{"vertices":[],"triangles":[]},"name":"old"})", token)
                  .status,
              201);
    stop();
    const std::string refreshToken = "old-refresh-token-0123456789abcdef0123456789";
    const std::string idToken = "old-id-token-0123456789abcdef0123456789abcdef";
    const std::string end = std::to_string(now.load() + 86400);
    execute("DROP TABLE sessions; DROP TABLE access; DROP TABLE families; DROP TABLE session_ends;"
            "CREATE TABLE sessions (hash TEXT PRIMARY KEY, account TEXT NOT NULL, expires BIGINT NOT NULL);"
            "CREATE TABLE access (hash TEXT PRIMARY KEY, account TEXT NOT NULL, expires BIGINT NOT NULL);"
            "INSERT INTO sessions VALUES ('" +
            Credentials::tokenHash(refreshToken) + "', 'pub@team.test', " + end +
            ");"
            "INSERT INTO access VALUES ('" +
            Credentials::tokenHash(idToken) + "', 'pub@team.test', " + end + ");");
    start();
    expectEnded({refreshToken, idToken}, "INVALID_REFRESH_TOKEN", "earlier tokens");
    const Held fresh = session("pub@team.test");
    EXPECT_EQ(get("/v1/team", fresh.id).json()["items"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionEnds, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         engineName);

} // namespace
} // namespace morvo::team::testing
