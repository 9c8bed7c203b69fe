// The catalog page's lean path: rows of changed sources, one entry in full on demand.
#include "app/app_fixture.h"

#include <functional>

namespace morvo::test {
namespace fs = std::filesystem;
namespace {

class CatalogRowsTest : public AppFixture {
protected:
    // Posts "catalogRows" and waits for its reply, parsed.
    Json rows(Json body = Json::object()) {
        body["action"] = "catalogRows";
        auto reply = post(std::move(body));
        fake.settle();
        EXPECT_TRUE(reply->value && reply->value->is_string()) << reply->error.value_or("");
        return reply->value && reply->value->is_string() ? Json::parse(reply->value->get<std::string>())
                                                         : Json();
    }
};

// A second request that names the revisions it holds gets rows only for the source that changed.
TEST_F(CatalogRowsTest, OnlyChangedSourcesComeAsRows) {
    signIn();
    fs::path a = addFolder("A", {{"a.qmodel", R"({"name":"A1"})"}});
    addFolder("B", {{"b.qmodel", R"({"name":"B1"})"}});
    Json first = rows();
    ASSERT_EQ(first["parts"].size(), 2u);
    EXPECT_EQ(first["parts"][0], Json::parse(R"([["a.qmodel","a","A1","Objeto",")" +
                                             app->catalog()->items[0].hash + R"(",false,13,0]])"));
    EXPECT_EQ(first["version"], app->version());

    fs::remove(a / "a.qmodel");
    writeFile(a / "c.qmodel", R"({"name":"C1"})");
    Json second = rows({{"known", first["revisions"]}});
    ASSERT_EQ(second["parts"].size(), 2u);
    ASSERT_TRUE(second["parts"][0].is_array());
    EXPECT_EQ(second["parts"][0][0][2], "C1");
    EXPECT_EQ(second["parts"][1], 1); // the page's own rows of its revision at position 1
    EXPECT_EQ(second["revisions"][1], first["revisions"][1]);
}

// References and the digest of one entry come on demand, only for the catalog the rows came from.
TEST_F(CatalogRowsTest, EntryOnDemandForTheCurrentVersionOnly) {
    signIn();
    addFolder("Game", {{"models/hero.qmodel", R"({"name":"Hero"})"},
                       {"data/units.json", R"({"units":[{"name":"Knight","model":"models/hero.qmodel"}]})"}});
    Json list = rows();
    const std::int64_t version = list["version"].get<std::int64_t>();
    auto entry = post({{"action", "catalogEntry"}, {"version", version}, {"index", 0}});
    ASSERT_TRUE(entry->value && entry->value->is_string()) << entry->error.value_or("");
    Json full = Json::parse(entry->value->get<std::string>());
    EXPECT_EQ(full["version"], version);
    EXPECT_EQ(full["entry"]["refs"], Json::parse(R"([{"file":"data/units.json","field":"units[0].model",)"
                                                 R"("label":"Knight","role":"Juego"}])"));
    EXPECT_EQ(full["entry"]["hash"], app->catalog()->items[0].hash);

    struct Case {
        Json body;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {{{"version", version}, {"index", 1}}, "Invalid selection"},
             {{{"version", version}, {"index", -1}}, "Invalid selection"},
             {{{"version", version - 1}, {"index", 0}}, "A newer scan has started"},
             {{{"index", 0}}, "Invalid request"},
             {{{"version", version}, {"index", "0"}}, "Invalid request"},
         }) {
        Json body = c.body;
        body["action"] = "catalogEntry";
        auto r = post(body);
        EXPECT_TRUE(r->answered);
        EXPECT_EQ(r->error, c.error) << c.body.dump();
    }
    // A newer scan makes the rows the page holds stale.
    auto newer = post({{"action", "catalogRows"}});
    EXPECT_EQ(post({{"action", "catalogEntry"}, {"version", version}, {"index", 0}})->error,
              "A newer scan has started");
    fake.settle();
    EXPECT_TRUE(newer->value);
}

// Malformed arguments are refused before any scan starts; an overtaken request says so.
TEST_F(CatalogRowsTest, ArgumentsCheckedAndOlderRequestsReplaced) {
    signIn();
    addModelFolder();
    for (const Json& body : {Json{{"action", "catalogRows"}, {"known", "x"}},
                             Json{{"action", "catalogRows"}, {"known", Json::array({"r", 1})}},
                             Json{{"action", "catalogRows"}, {"force", "yes"}}}) {
        auto r = post(body);
        EXPECT_EQ(r->error, "Invalid request") << body.dump();
        EXPECT_EQ(fake.background->pending(), 0u);
    }
    auto older = post({{"action", "catalogRows"}});
    auto index = post({{"action", "index"}});
    fake.settle();
    EXPECT_EQ(older->error, "A newer scan has started");
    EXPECT_TRUE(index->value);
}

// The first rows are scanned as the sign-in succeeds; the page's first request takes them unless
// a newer scan started or the folders changed since.
TEST_F(CatalogRowsTest, FirstRowsScannedAtSignIn) {
    addFolder("A", {{"a.qmodel", R"({"name":"A1"})"}});
    signIn();
    const std::int64_t signedIn = app->version();
    ASSERT_TRUE(app->catalog());
    EXPECT_EQ(fake.background->pending(), 0u);
    Json first = rows();
    EXPECT_EQ(first["version"], signedIn);
    EXPECT_EQ(app->version(), signedIn); // no second scan
    ASSERT_EQ(first["parts"].size(), app->catalog()->sources.size());
    EXPECT_EQ(first["parts"].back()[0][2], "A1");

    // Taken once: the next request scans again.
    EXPECT_EQ(rows()["version"], signedIn + 1);

    struct Case {
        const char* name;
        std::function<void()> between;
        Json body;
    };
    const std::vector<Case> cases = {
        {"a folder added",
         [&] {
             addFolder("B", {{"b.qmodel", R"({"name":"B1"})"}});
         },
         Json::object()},
        {"a newer scan", [&] { (void)scan(); }, Json::object()},
        {"a full rescan asked for", [] {}, Json{{"force", true}}},
        {"rows held already", [] {}, Json{{"known", Json::array({"r"})}}},
    };
    for (const auto& c : cases) {
        app->server()->lock();
        signIn();
        c.between();
        const std::int64_t before = app->version();
        Json answer = rows(c.body);
        EXPECT_GT(answer["version"].get<std::int64_t>(), before) << c.name;
        EXPECT_EQ(answer["version"], app->version()) << c.name;
        EXPECT_EQ(answer["parts"].size(), app->catalog()->sources.size()) << c.name;
    }
}

} // namespace
} // namespace morvo::test
