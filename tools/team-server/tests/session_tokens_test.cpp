// Local sign-in and the token service: rotation, expiry and the error words the program reads.
#include "server_fixture.h"

namespace morvo::team::testing {
namespace {

class SessionTokens : public ServerFixture {};

std::string errorMessage(const Reply& r) {
    return r.json()["error"].value("message", "");
}

// The sign-in page gets a refresh token and the Web API key; both pass the program's validity rule.
TEST_F(SessionTokens, SignInGivesSessionThatTheProgramAccepts) {
    auto r = post("/v1/signin", R"({"account":"Editor@Team.test","password":"correct horse"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string token = r.json()["token"];
    EXPECT_EQ(r.json()["apiKey"], apiKey);
    EXPECT_TRUE(std::regex_match(token, std::regex("^[\\x21-\\x7e]{16,16000}$"))) << token;
    EXPECT_GE(token.size(), 43u); // 256 random bits
}

// Wrong credentials are 401; a malformed request 400. Nothing is issued.
TEST_F(SessionTokens, SignInRefusals) {
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {R"({"account":"editor@team.test","password":"wrong"})", 401},
        {R"({"account":"nobody@team.test","password":"correct horse"})", 401},
        {R"({"account":"editor@team.test","password":""})", 401},
        {R"({"account":"editor@team.test"})", 400},
        {R"({"account":1,"password":"correct horse"})", 400},
        {"not json", 400},
    };
    for (const auto& c : cases) {
        auto r = post("/v1/signin", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body.find("token\""), std::string::npos) << r.body;
    }
}

// Accounts without a password cannot sign in here, and the page does not offer them.
TEST_F(SessionTokens, AccountWithoutPasswordIsNotOffered) {
    stop();
    config.accounts[0].passwordHash.clear();
    start();
    auto accounts = get("/v1/accounts", idToken("editor@team.test")).json()["accounts"];
    ASSERT_EQ(accounts.size(), config.accounts.size() - 1);
    for (const auto& a : accounts)
        EXPECT_NE(a["account"], config.accounts[0].account);
    EXPECT_EQ(
        post("/v1/signin", JsonText::write(Json{{"account", config.accounts[0].account}, {"password", ""}}))
            .status,
        401);
}

// The list of accounts is half of what a guesser needs: it is only for those signed in.
TEST_F(SessionTokens, AccountListNeedsSignIn) {
    EXPECT_EQ(get("/v1/accounts").status, 401);
    EXPECT_EQ(get("/v1/accounts", "nonsense").status, 401);
    EXPECT_EQ(get("/v1/accounts", idToken("reader@team.test")).status, 200);
}

// Each refresh answers a new ID token and a new refresh token; the used one is spent.
TEST_F(SessionTokens, RefreshRotatesTokens) {
    const std::string first = signIn("pub@team.test");
    auto r = refresh(first);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string second = r.json()["refresh_token"];
    const std::string id = r.json()["id_token"];
    EXPECT_NE(second, first);
    EXPECT_NE(id, second);
    EXPECT_EQ(r.json()["expires_in"], std::to_string(config.accessSeconds));
    EXPECT_EQ(get("/v1/me", id).status, 200);

    auto next = refresh(second);
    ASSERT_EQ(next.status, 200);
    // The earlier ID token stays good until its own end.
    EXPECT_EQ(get("/v1/me", id).status, 200);
    EXPECT_EQ(get("/v1/me", next.json()["id_token"]).status, 200);
}

// An ID token ends after the access length; a refresh token after the session length.
TEST_F(SessionTokens, TokensExpire) {
    const std::string refreshToken = signIn("pub@team.test");
    auto r = refresh(refreshToken);
    const std::string id = r.json()["id_token"];
    const std::string nextRefresh = r.json()["refresh_token"];
    now += config.accessSeconds - 1;
    EXPECT_EQ(get("/v1/me", id).status, 200);
    now += 1;
    EXPECT_EQ(get("/v1/me", id).status, 401);

    now += config.sessionSeconds;
    auto late = refresh(nextRefresh);
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(errorMessage(late), "TOKEN_EXPIRED");
}

// An ID token never outlives the session it came from, however long accesses are configured.
TEST_F(SessionTokens, IdTokenEndsNoLaterThanItsSession) {
    stop();
    config.accessSeconds = 7 * 86400;
    config.sessionSeconds = 86400;
    start();
    auto r = refresh(signIn("pub@team.test"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["expires_in"], "86400");
    EXPECT_EQ(get("/v1/me", r.json()["id_token"]).json()["expires"], now.load() + 86400);
}

// Malformed refresh requests are 400 with a word outside the program's "expired" list.
TEST_F(SessionTokens, RefreshRefusals) {
    const std::string refreshToken = signIn("pub@team.test");
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        std::string path;
        std::string body;
        std::string message;
    } cases[] = {
        {"/v1/token?key=AIzaWrongKey_0123456789abcdef",
         "grant_type=refresh_token&refresh_token=" + refreshToken,
         "API key not valid. Please pass a valid API key."},
        {"/v1/token", "grant_type=refresh_token&refresh_token=" + refreshToken,
         "API key not valid. Please pass a valid API key."},
        {std::string("/v1/token?key=") + apiKey, "grant_type=password&refresh_token=" + refreshToken,
         "INVALID_GRANT_TYPE"},
        {std::string("/v1/token?key=") + apiKey, "grant_type=refresh_token", "MISSING_REFRESH_TOKEN"},
        {std::string("/v1/token?key=") + apiKey, "grant_type=refresh_token&refresh_token=a&refresh_token=b",
         "INVALID_ARGUMENT"},
        {std::string("/v1/token?key=") + apiKey, "grant_type=refresh_token&refresh_token=unknown",
         "INVALID_REFRESH_TOKEN"},
    };
    for (const auto& c : cases) {
        auto r = post(c.path, c.body, {}, form.c_str());
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(errorMessage(r), c.message) << c.body;
    }
    // None of the refusals spent the session.
    EXPECT_EQ(refresh(refreshToken).status, 200);
}

// The program percent-encodes every byte that is not a letter or digit; the server decodes them.
TEST_F(SessionTokens, RefreshBodyIsPercentDecoded) {
    const std::string refreshToken = signIn("pub@team.test");
    std::string encoded;
    for (unsigned char c : refreshToken) {
        if (std::isalnum(c))
            encoded += static_cast<char>(c);
        else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            encoded += buf;
        }
    }
    auto r = post(std::string("/v1/token?key=") + apiKey, "grant_type=refresh_token&refresh_token=" + encoded,
                  {}, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 200) << r.body;
}

} // namespace
} // namespace morvo::team::testing
