/*
 * Follows a Firebase session, a refresh token paired with an API key, from its checks and stored
 * JSON form to its renewal. A session builds the HTTP request that trades its token for a new one,
 * and RefreshOutcome::read turns the status and body of the reply, together with the old session,
 * into one outcome. An accepted outcome carries the new session and an ID token; the others carry
 * neither, just a kind that selects the message for the user. No request is sent: replies are
 * literal bodies, and a fake platform stands in where settings are needed.
 */
#include "library/firebase_session.h"

#include "base/config.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

// 29 characters including "-" and "_", inside the accepted range of 20 to 100.
const std::string goodKey = "AIzaSyA-abcdefghij_0123456789";
const std::string goodToken = "AMf-vBx_refresh.token/with+symbols=";

// Key length and alphabet, token length and byte range: both bounds of each rule.
TEST(FirebaseSession, ValidityRule) {
    // Each row spoils one half of the pair at most, so a wrong verdict points at one rule. Tokens
    // run from 16 to 16000 bytes. The rows with a blank, a tab or the two bytes of an accented
    // letter are all long enough, so they can fail on their bytes alone.
    struct Case {
        std::string token, apiKey;
        bool valid;
    } cases[] = {
        {goodToken, goodKey, true},
        {goodToken, std::string(19, 'a'), false},
        {goodToken, std::string(20, 'a'), true},
        {goodToken, std::string(100, 'Z'), true},
        {goodToken, std::string(101, 'Z'), false},
        {goodToken, "AIzaSyA.abcdefghij0123456789", false},
        {goodToken, "AIzaSyA abcdefghij0123456789", false},
        {std::string(15, 'x'), goodKey, false},
        {std::string(16, 'x'), goodKey, true},
        {std::string(16000, '~'), goodKey, true},
        {std::string(16001, '!'), goodKey, false},
        {"refresh token with blank", goodKey, false},
        {"refresh\ttoken-with-tab", goodKey, false},
        {"refresh-token-caf\xC3\xA9", goodKey, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ((FirebaseSession{c.token, c.apiKey}.valid()), c.valid)
            << c.token.substr(0, 30) << " / " << c.apiKey;
}

// The JSON form has exactly the two members; reading needs both as strings and ignores the rest.
TEST(FirebaseSession, JsonForm) {
    FirebaseSession s{goodToken, goodKey};
    EXPECT_EQ(s.json(),
              R"({"token":"AMf-vBx_refresh.token/with+symbols=","apiKey":"AIzaSyA-abcdefghij_0123456789"})");
    EXPECT_EQ(FirebaseSession::fromJson(s.json()), s);
    // Reading does not apply the validity rule: "t" and "k" are far too short for valid() and
    // still load, so a caller has to check separately.
    EXPECT_EQ(FirebaseSession::fromJson(R"({"apiKey":"k","extra":1,"token":"t"})"),
              (FirebaseSession{"t", "k"}));
    for (const char* bad :
         {R"({"token":"t"})", R"({"token":"t","apiKey":5})", R"(["t","k"])", "not json", ""})
        EXPECT_FALSE(FirebaseSession::fromJson(bad)) << bad;
}

// Only letters and digits stay literal in the form body; the key goes into the URL unchanged.
TEST(FirebaseSession, RefreshRequest) {
    test::FakePlatform fake;
    // The token holds "-", "_", "." and "~", which ordinary URL encoding leaves alone but this
    // body escapes. Escaping "+" matters most, because a form decoder reads a bare one as a blank.
    auto r = FirebaseSession{"ab-c_d.e~f/g+h=i09Z", goodKey}.refreshRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, Config::shared().secureTokenBase + "/v1/token?key=" + goodKey);
    EXPECT_EQ(toText(r.body), "grant_type=refresh_token&refresh_token=ab%2Dc%5Fd%2Ee%7Ef%2Fg%2Bh%3Di09Z");
    EXPECT_EQ(r.timeout, std::chrono::seconds(12));
    // Stops here if the list is empty, as the next line indexes it.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0],
              (std::pair<std::string, std::string>{"Content-Type", "application/x-www-form-urlencoded"}));
}

// Each reply lands in exactly one of the four outcomes.
TEST(RefreshOutcome, ReadsEveryReplyKind) {
    test::FakePlatform fake; // English texts
    using K = RefreshOutcome::Kind;
    FirebaseSession old{goodToken, goodKey};
    // 28 bytes, so it passes the token rule. The 10-byte "short10chr" below does not, and turns an
    // otherwise good reply into Invalid.
    const std::string renewed = "new-refresh-token-0123456789";
    // An empty status stands for no reply at all. Acceptance needs exactly 200, so 201 with a good
    // body fails. Expired needs status 400 and an exact, case-sensitive error.message: lower case,
    // a trailing " : extra", or the same text under 401 all give RenewFailed, which does not tell
    // the user to sign in again.
    struct Case {
        std::optional<int> status;
        std::string body;
        K kind;
    } cases[] = {
        {200, R"({"id_token":"eyJ.id.token","refresh_token":")" + renewed + R"(","expires_in":"3600"})",
         K::Accepted},
        {200, R"({"id_token":"","refresh_token":")" + renewed + R"("})", K::RenewFailed},
        {200, R"({"id_token":"has blank","refresh_token":")" + renewed + R"("})", K::RenewFailed},
        {200, R"({"id_token":")" + std::string(16001, 'i') + R"(","refresh_token":")" + renewed + R"("})",
         K::RenewFailed},
        {200, R"({"id_token":"eyJ.id.token"})", K::RenewFailed},
        {200, R"({"id_token":"eyJ.id.token","refresh_token":"short10chr"})", K::Invalid},
        {201, R"({"id_token":"eyJ.id.token","refresh_token":")" + renewed + R"("})", K::RenewFailed},
        {200, "[1,2]", K::RenewFailed},
        {400, R"({"error":{"message":"TOKEN_EXPIRED"}})", K::Expired},
        {400, R"({"error":{"code":400,"message":"INVALID_REFRESH_TOKEN"}})", K::Expired},
        {400, R"({"error":{"message":"USER_DISABLED"}})", K::Expired},
        {400, R"({"error":{"message":"USER_NOT_FOUND"}})", K::Expired},
        {400, R"({"error":{"message":"INVALID_GRANT"}})", K::Expired},
        {400, R"({"error":{"message":"token_expired"}})", K::RenewFailed},
        {400, R"({"error":{"message":"TOKEN_EXPIRED : extra"}})", K::RenewFailed},
        {400, R"({"error":"TOKEN_EXPIRED"})", K::RenewFailed},
        {401, R"({"error":{"message":"TOKEN_EXPIRED"}})", K::RenewFailed},
        {std::nullopt, "", K::RenewFailed},
        {500, "<html>", K::RenewFailed},
    };
    for (const auto& c : cases) {
        auto o = RefreshOutcome::read(old, c.status, asBytes(c.body));
        EXPECT_EQ(o.kind, c.kind) << c.status.value_or(0) << " " << c.body.substr(0, 80);
        if (o.accepted()) {
            EXPECT_EQ(o.idToken, "eyJ.id.token");
            // The reply brings no API key, so the new session takes its token from the reply and
            // its key from the old session.
            EXPECT_EQ(o.session, (FirebaseSession{renewed, goodKey}));
        } else {
            // A failed renewal hands out nothing, so a caller cannot overwrite a stored session
            // with half a result.
            EXPECT_FALSE(o.session);
            EXPECT_TRUE(o.idToken.empty());
        }
    }
    // The text depends on the kind alone, so an outcome built without session or token is enough
    // here.
    EXPECT_EQ((RefreshOutcome{K::Invalid}.message()), "Invalid response from Firebase.");
    EXPECT_EQ((RefreshOutcome{K::Expired}.message()), "Your session expired. Sign in again with Google.");
    EXPECT_EQ((RefreshOutcome{K::RenewFailed}.message()),
              "Could not renew your Firebase session. Check your connection.");
    // The language is looked up when message() is called: changing the setting is enough to turn
    // the same kind's text Spanish.
    fake.settings->set("morvoLanguage", Json("es"));
    EXPECT_EQ((RefreshOutcome{K::Expired}.message()),
              "La sesión caducó. Vuelve a iniciar sesión con Google.");
}

} // namespace
} // namespace morvo
