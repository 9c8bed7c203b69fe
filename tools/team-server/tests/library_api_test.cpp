// The library API: statuses the program tells apart, role rules, spaces and stored bytes.
#include "server_fixture.h"

#include "base/digest.h"

namespace morvo::team::testing {
namespace {

// A copy with characters a re-serialiser would change: spacing, key order, escapes, non-ASCII.
const std::string copyText =
    R"({"name":"Roca \u00e9 / \"grande\"", "kind":"native",   "model":{"parts":[],"kind":"primitives","url":"a\/b"}})";

std::string copy(const std::string& name, const std::string& kind = "native") {
    return JsonText::write(
        Json{{"kind", kind}, {"model", {{"kind", "primitives"}, {"parts", Json::array()}}}, {"name", name}});
}

// Every case runs against both storage engines.
class LibraryApi : public ServerFixture, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::Postgres && !usePostgres())
            GTEST_SKIP() << "PostgreSQL is not installed";
        start();
    }
};

// What the program reads from "v1/me": role, author and the end of access.
TEST_P(LibraryApi, MeTellsRoleAuthorAndEndOfAccess) {
    auto r = get("/v1/me", idToken("pub@team.test"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto me = r.json();
    EXPECT_EQ(me["role"], "publisher");
    EXPECT_EQ(me["author"], "Pablo");
    EXPECT_EQ(me["expires"], now.load() + config.accessSeconds);
}

// Every request without a usable bearer token is 401, whatever the endpoint.
TEST_P(LibraryApi, UnusableTokensAreUnauthorized) {
    const std::string refreshToken = signIn("editor@team.test");
    const std::vector<std::string> headers = {
        "", "Bearer", "Bearer ", "Basic abc", "Bearer nonsense", "Bearer " + refreshToken, "Bearer a.b.c"};
    for (const auto& header : headers) {
        httplib::Headers h;
        if (!header.empty())
            h.emplace("Authorization", header);
        for (const char* path :
             {"/v1/me", "/v1/team", "/v1/public", "/v1/team/0123456789abcdef0123456789abcdef"})
            EXPECT_EQ(reply(client()->Get(path, h)).status, 401) << header << " " << path;
        EXPECT_EQ(reply(client()->Post("/v1/team", h, copy("x"), "application/json")).status, 401) << header;
    }
}

// The scheme is matched in any letter case (RFC 9110), with one or more spaces after it.
TEST_P(LibraryApi, BearerSchemeInAnyCase) {
    const std::string token = idToken("reader@team.test");
    for (const std::string scheme : {"Bearer ", "bearer ", "BEARER ", "bEaReR  "}) {
        httplib::Headers h{{"Authorization", scheme + token}};
        EXPECT_EQ(reply(client()->Get("/v1/me", h)).status, 200) << scheme;
        EXPECT_EQ(reply(client()->Get("/v1/team", h)).status, 200) << scheme;
    }
}

// A copy comes back byte for byte, its list entry carries the hex digest of exactly those bytes.
TEST_P(LibraryApi, CopyRoundTripsByteForByte) {
    const std::string token = idToken("pub@team.test");
    for (const char* scope : {"team", "public"}) {
        auto up = post(std::string("/v1/") + scope, copyText, token);
        ASSERT_EQ(up.status, 201) << up.body;
        const std::string id = up.json()["id"];
        EXPECT_TRUE(std::regex_match(id, std::regex("^[a-f0-9]{32}$"))) << id;

        auto down = get(std::string("/v1/") + scope + "/" + id, token);
        ASSERT_EQ(down.status, 200);
        EXPECT_EQ(down.body, copyText);

        auto list = get(std::string("/v1/") + scope, token);
        ASSERT_EQ(list.status, 200);
        auto items = list.json()["items"];
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]["id"], id);
        EXPECT_EQ(items[0]["name"], "Roca \u00e9 / \"grande\"");
        EXPECT_EQ(items[0]["kind"], "native");
        EXPECT_EQ(items[0]["author"], "Pablo");
        EXPECT_EQ(items[0]["digest"], Digest::download(copyText));
        EXPECT_EQ(items[0]["size"], copyText.size());
        EXPECT_EQ(items[0]["time"], now.load());
        EXPECT_EQ(items[0]["mine"], true);
    }
}

// Copies larger than what is kept in memory go through the disk on their way in, and come back
// byte for byte with the digest of exactly those bytes; nothing of them stays in the data folder.
TEST_P(LibraryApi, LargeCopiesRoundTripThroughTheDisk) {
    const std::string token = idToken("pub@team.test");
    const std::string big = R"({"kind":"native","name":"big","png":")" + std::string(3 << 20, 'Q') +
                            R"(","model":{"kind":"primitives","parts":[]}})";
    const std::string escaped = R"({"kind":"native","name":"esc","png":"\u0041)" + std::string(1 << 20, 'Q') +
                                R"(","model":{"kind":"primitives","parts":[]}})";
    for (const auto& body : {big, escaped}) {
        auto up = post("/v1/team", body, token);
        ASSERT_EQ(up.status, 201) << up.body;
        EXPECT_EQ(up.json()["digest"], Digest::download(body));
        auto down = get("/v1/team/" + up.json()["id"].get<std::string>(), token);
        ASSERT_EQ(down.status, 200) << down.body.substr(0, 200);
        EXPECT_TRUE(down.body == body);
    }
    std::string badShape = big;
    badShape.replace(badShape.find("\"parts\":[]"), 10, "\"parts\":[1]");
    EXPECT_EQ(post("/v1/team", badShape, token).status, 400);
    EXPECT_EQ(get("/v1/team", token).json()["items"].size(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(config.dataFolder))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".body-")) << entry.path();
}

// Lists are newest first, and each space lists only its own copies.
TEST_P(LibraryApi, ListsAreNewestFirstPerSpace) {
    const std::string token = idToken("pub@team.test");
    ASSERT_EQ(post("/v1/team", copy("first"), token).status, 201);
    now += 10;
    ASSERT_EQ(post("/v1/team", copy("second"), token).status, 201);
    ASSERT_EQ(post("/v1/public", copy("elsewhere"), token).status, 201);
    auto items = get("/v1/team", token).json()["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["name"], "second");
    EXPECT_EQ(items[1]["name"], "first");
    EXPECT_EQ(get("/v1/public", token).json()["items"].size(), 1u);
}

// Bodies the program could never have packed are refused as format (400) or size (413).
TEST_P(LibraryApi, MalformedOrOversizedCopiesAreRefused) {
    const std::string token = idToken("pub@team.test");
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"", 400},
        {"not json", 400},
        {"[1,2]", 400},
        {R"({"kind":"figure","model":{},"name":"x"})", 400},
        {R"({"kind":"native","model":[],"name":"x"})", 400},
        {R"({"kind":"native","model":{},"name":""})", 400},
        {R"({"kind":"native","model":{},"name":7})", 400},
        {R"({"kind":"sprite","model":{},"name":"x","png":12})", 400},
        {R"({"kind":"native","model":{},"name":")" + std::string(201, 'a') + "\"}", 400},
        {"{\"kind\":\"native\",\"model\":{},\"name\":\"\xff\"}", 400},
        {std::string(25165825, ' '), 413},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post("/v1/team", c.body, token).status, c.status) << c.body.substr(0, 60);
    EXPECT_TRUE(get("/v1/team", token).json()["items"].empty());
}

// A body without a declared length is refused before it is read.
TEST_P(LibraryApi, ChunkedBodiesAreRefused) {
    const std::string token = idToken("pub@team.test");
    auto r = client()->Post(
        "/v1/team", {{"Authorization", "Bearer " + token}},
        [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0)
                sink.write(copyText.data(), copyText.size());
            sink.done();
            return true;
        },
        "application/json");
    // The server may close the connection before the client has finished sending.
    if (r) {
        EXPECT_EQ(r->status, 411);
    }
    EXPECT_TRUE(get("/v1/team", token).json()["items"].empty());
}

// The largest copy the program sends, 24 MiB exactly, is stored whole.
TEST_P(LibraryApi, CopyOfExactlyTheLimitIsAccepted) {
    const std::string token = idToken("pub@team.test");
    const std::string head = R"({"kind":"sdk","model":{"vertices":[],"triangles":[]},"name":"big","png":")";
    std::string body = head + std::string(25165824 - head.size() - 2, 'A') + "\"}";
    ASSERT_EQ(body.size(), 25165824u);
    auto up = post("/v1/public", body, token);
    ASSERT_EQ(up.status, 201) << up.body;
    auto down = get("/v1/public/" + up.json()["id"].get<std::string>(), token);
    EXPECT_EQ(down.status, 200);
    EXPECT_TRUE(down.body == body);
}

// Ids are checked before use: not 32 lower-case hex digits is 400, an unknown one 404.
TEST_P(LibraryApi, IdsAreCheckedBeforeUse) {
    const std::string token = idToken("editor@team.test");
    for (const char* id : {"0123456789ABCDEF0123456789ABCDEF", "0123", "0123456789abcdef0123456789abcdeg",
                           "0123456789abcdef0123456789abcdef0", "%27%20or%201=1"}) {
        EXPECT_EQ(get(std::string("/v1/team/") + id, token).status, 400) << id;
        EXPECT_EQ(del(std::string("/v1/team/") + id, token).status, 400) << id;
    }
    EXPECT_EQ(get("/v1/team/0123456789abcdef0123456789abcdef", token).status, 404);
    EXPECT_EQ(del("/v1/team/0123456789abcdef0123456789abcdef", token).status, 404);
    EXPECT_EQ(get("/v1/elsewhere", token).status, 404);
}

// Readers list and fetch; publishers share and withdraw their own; editors withdraw any.
TEST_P(LibraryApi, RoleRules) {
    const std::string reader = idToken("reader@team.test");
    const std::string pub = idToken("pub@team.test");
    const std::string pub2 = idToken("pub2@team.test");
    const std::string editor = idToken("editor@team.test");

    EXPECT_EQ(post("/v1/team", copy("by reader"), reader).status, 403);
    EXPECT_EQ(post("/v1/public", copy("by reader"), reader).status, 403);
    const std::string a = post("/v1/team", copy("a"), pub).json()["id"];
    const std::string b = post("/v1/team", copy("b"), pub).json()["id"];
    const std::string c = post("/v1/team", copy("c"), editor).json()["id"];

    EXPECT_EQ(get("/v1/team", reader).json()["items"].size(), 3u);
    EXPECT_EQ(get("/v1/team/" + a, reader).status, 200);
    EXPECT_EQ(get("/v1/team", reader).json()["items"][0]["mine"], false);

    struct Case {
        const std::string* token;
        const std::string* id;
        int status;
    } cases[] = {
        {&reader, &a, 403},                  // readers withdraw nothing
        {&pub2, &a, 403},                    // nor do publishers withdraw someone else's copy
        {&pub, &c, 403},    {&pub, &a, 200}, // their own
        {&pub, &a, 404},                     // already gone
        {&editor, &b, 200},                  // editors withdraw any
    };
    for (const auto& k : cases)
        EXPECT_EQ(del("/v1/team/" + *k.id, *k.token).status, k.status) << *k.id;
    EXPECT_EQ(get("/v1/team/" + a, reader).status, 404);
    EXPECT_EQ(get("/v1/team", reader).json()["items"].size(), 1u);
}

// The team space belongs to one team; the public space is seen by every account.
TEST_P(LibraryApi, TeamSpaceIsSeenOnlyByItsTeam) {
    const std::string pub = idToken("pub@team.test");
    const std::string outsider = idToken("editor@other.test");
    const std::string teamCopy = post("/v1/team", copy("ours"), pub).json()["id"];
    const std::string publicCopy = post("/v1/public", copy("everyone's"), pub).json()["id"];

    // What the team has read already is still not shown to the others.
    EXPECT_EQ(get("/v1/team", pub).json()["items"].size(), 1u);
    EXPECT_EQ(get("/v1/team/" + teamCopy, pub).status, 200);
    EXPECT_TRUE(get("/v1/team", outsider).json()["items"].empty());
    EXPECT_EQ(get("/v1/team/" + teamCopy, outsider).status, 404);
    EXPECT_EQ(del("/v1/team/" + teamCopy, outsider).status, 404);
    EXPECT_EQ(get("/v1/public", outsider).json()["items"].size(), 1u);
    EXPECT_EQ(get("/v1/public/" + publicCopy, outsider).status, 200);
    // A copy lives in the space it was shared to.
    EXPECT_EQ(get("/v1/public/" + teamCopy, pub).status, 404);
}

// Copies and sessions survive a restart of the server.
TEST_P(LibraryApi, StorageSurvivesRestart) {
    const std::string refreshToken = signIn("pub@team.test");
    const std::string id = post("/v1/team", copyText, idToken("pub@team.test")).json()["id"];
    stop();
    start();
    auto renewed = refresh(refreshToken);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(get("/v1/team/" + id, renewed.json()["id_token"]).body, copyText);
}

// The sign-in site's configuration carries the project id the program compares.
TEST_P(LibraryApi, SiteConfigurationAndPage) {
    auto r = get("/config.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["projectId"], "morvo-test");
    EXPECT_EQ(r.json()["hkdfLabel"], label);
    auto page = client()->Get("/?lang=es");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/signin.js"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(get("/signin.js").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, LibraryApi, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         engineName);

} // namespace
} // namespace morvo::team::testing
