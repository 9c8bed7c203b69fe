// The sign-in page names the sign-in the configured site offers: from the program's configuration
// when it says, else from the site's /config.json.
#include "app/app_fixture.h"

#include "base/config.h"

namespace morvo::test {
namespace {

class SignInMethodTest : public AppFixture {
protected:
    ~SignInMethodTest() override { Config::setShared(saved_); }
    void configure(const std::string& method) {
        Config c = saved_;
        c.signInMethod = method;
        c.signInOrigin = "https://sign-in.example";
        Config::setShared(c);
    }

private:
    Config saved_ = Config::shared();
};

const Json account = {{"method", "account"}};
const Json browser = {{"method", "browser"}};
Json provider(const std::string& name) {
    return {{"method", "provider"}, {"provider", name}};
}

TEST_F(SignInMethodTest, TheConfigurationNamesItWithoutAsking) {
    const std::vector<std::pair<std::string, Json>> cases = {{"account", account},
                                                             {"Google", provider("Google")},
                                                             {std::string(41, 'x'), browser},
                                                             {"a\nb", browser}};
    for (const auto& [configured, expected] : cases) {
        configure(configured);
        auto reply = post({{"action", "signInMethod"}});
        EXPECT_EQ(reply->value, expected) << configured;
    }
    EXPECT_EQ(fake.http->pending(), 0u);
}

TEST_F(SignInMethodTest, OtherwiseTheSiteSays) {
    configure("");
    const std::vector<std::pair<std::pair<int, std::string>, Json>> cases = {
        {{200, R"({"projectId":"morvo-library","hkdfLabel":"x","localSignIn":true})"}, account},
        {{200, R"({"projectId":"morvo-library","localSignIn":false})"}, provider("Google")},
        {{200, R"({"projectId":"elsewhere","provider":"GitHub"})"}, provider("GitHub")},
        {{200, R"({"projectId":"elsewhere"})"}, browser},
        {{200, "not json"}, browser},
        {{404, R"({"localSignIn":true})"}, browser},
    };
    for (const auto& [site, expected] : cases) {
        auto reply = post({{"action", "signInMethod"}});
        ASSERT_EQ(fake.http->pending(), 1u);
        EXPECT_EQ(fake.http->last().url, "https://sign-in.example/config.json");
        fake.http->respond(site.first, site.second);
        fake.settle();
        EXPECT_EQ(reply->value, expected) << site.second;
    }
    // A site that cannot be reached still gets the page an answer.
    auto reply = post({{"action", "signInMethod"}});
    fake.http->fail(HttpError{HttpError::Kind::Network, "unreachable"});
    fake.settle();
    EXPECT_EQ(reply->value, browser);
}

// Only the sign-in page asks; the catalog page is refused as it is for "login", and nothing is fetched.
TEST_F(SignInMethodTest, OnlyTheSignInPageAsks) {
    configure("");
    signIn();
    const size_t sent = fake.http->sent().size();
    auto reply = post({{"action", "signInMethod"}});
    EXPECT_FALSE(reply->value);
    EXPECT_EQ(reply->error, post({{"action", "login"}})->error);
    EXPECT_EQ(fake.http->sent().size(), sent);
}

} // namespace
} // namespace morvo::test
