// Reading the server's configuration file.
#include "server_config.h"

#include <gtest/gtest.h>

namespace morvo::team {
namespace {

// Baseline that the tests alter as plain text, so its spacing and key order matter to the edits
// below. Ana has no team and takes the top-level "arte"; Leo names his own team and has no
// password, which covers both fallbacks.
const std::string good = R"({
  "dataFolder": "data", "projectId": "morvo-team", "apiKey": "AIzaTestKey_0123456789abcdef",
  "hkdfLabel": "morvo-auth-v2-k1", "team": "arte",
  "accounts": [
    {"account": "ana@team.test", "author": "Ana", "role": "editor", "password": "pbkdf2-sha256$1000$x$y"},
    {"account": "leo@team.test", "author": "Leo", "role": "reader", "team": "sonido"}
  ]})";

// Defaults, relative folders and per-account teams.
TEST(ServerConfig, ReadsAFullFile) {
    auto c = ServerConfig::parse(good, "/srv/morvo");
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->address, "127.0.0.1");
    // The relative "data" is resolved against the folder given as the second argument.
    EXPECT_EQ(c->dataFolder, "/srv/morvo/data");
    EXPECT_EQ(c->accessSeconds, 3600);
    ASSERT_EQ(c->accounts.size(), 2u);
    EXPECT_EQ(c->accounts[0].role, Role::Editor);
    EXPECT_EQ(c->accounts[0].team, "arte");
    EXPECT_EQ(c->accounts[1].team, "sonido");
    EXPECT_TRUE(c->accounts[1].passwordHash.empty());
    // The lookup ignores case and returns a pointer into `accounts`, hence the comparison with an
    // element's address.
    EXPECT_EQ(c->find("ANA@team.test"), &c->accounts[0]);
    EXPECT_EQ(c->find("nobody@team.test"), nullptr);
    EXPECT_TRUE(c->trustedProxies.empty());
    EXPECT_EQ(c->memoryBudget, std::int64_t{128} << 20);
    std::string tuned = good;
    // Position 1 is just after the opening brace, so the inserted text has to end with its own
    // comma to keep the JSON valid.
    tuned.insert(1, R"("minReadRate": 1024, "memoryBudgetMiB": 64,)");
    auto t = ServerConfig::parse(tuned, "/srv/morvo");
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ(t->minReadRate, 1024);
    EXPECT_EQ(t->memoryBudget, std::int64_t{64} << 20);
    std::string proxied = good;
    proxied.insert(1, R"("trustedProxies": ["10.0.0.5", "::FFFF:10.0.0.6", "fd00::1"],)");
    auto p = ServerConfig::parse(proxied, "/srv/morvo");
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->trustedProxies, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "fd00::1"}));
}

// Each mistake is named instead of starting a server that behaves oddly.
TEST(ServerConfig, RefusesMistakes) {
    // Replaces the first occurrence of `from`. If `good` no longer contains it, find gives npos
    // and replace throws std::out_of_range, so an outdated edit cannot pass unnoticed as an
    // unchanged text.
    auto edit = [](std::string from, std::string to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each text has one mistake, so its refusal can only come from that. The label
    // "fifteen-bytes!!" is 15 bytes long against 16 in `good`, and port 70000 is above 65535.
    for (const std::string& text : {
             // Valid JSON, but not an object. The explicit std::string gives it the same type as
             // the results of `edit`, which the braced list needs for its element type to be
             // deduced.
             std::string("[]"),
             edit(R"("dataFolder": "data", )", ""),
             edit(R"("apiKey": "AIzaTestKey_0123456789abcdef")", R"("apiKey": "short")"),
             edit(R"("apiKey": "AIzaTestKey_0123456789abcdef")",
                  R"("apiKey": "AIzaTestKey 0123456789abcdef")"),
             edit(R"("hkdfLabel": "morvo-auth-v2-k1")", R"("hkdfLabel": "fifteen-bytes!!")"),
             edit(R"("role": "editor")", R"("role": "Editor")"),
             edit(R"("role": "reader")", R"("role": "admin")"),
             edit(R"("account": "leo@team.test")", R"("account": "ana@team.test")"),
             edit(R"("account": "leo@team.test")", R"("account": "leo")"),
             edit(R"("author": "Leo", )", ""),
             edit(R"("projectId": "morvo-team", )", R"("projectId": "morvo-team", "port": 70000, )"),
             edit(R"("projectId": "morvo-team", )", R"("projectId": "morvo-team", "accessSeconds": 10, )"),
             edit(R"("projectId": "morvo-team", )", R"("projectId": "morvo-team", "threadsPerLoop": 0, )"),
             edit(R"("projectId": "morvo-team", )", R"("projectId": "morvo-team", "minReadRate": 10, )"),
             edit(R"("projectId": "morvo-team", )", R"("projectId": "morvo-team", "memoryBudgetMiB": 1, )"),
             edit(R"("projectId": "morvo-team", )",
                  R"("projectId": "morvo-team", "trustedProxies": "10.0.0.5", )"),
             edit(R"("projectId": "morvo-team", )",
                  R"("projectId": "morvo-team", "trustedProxies": ["proxy.local"], )"),
         }) {
        EXPECT_FALSE(ServerConfig::parse(text, "/srv")) << text;
    }
}

} // namespace
} // namespace morvo::team
