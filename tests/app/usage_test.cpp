// The catalog page's references both ways: "graph" around an entry or a referring file, "usage"
// for unused entries and dangling references.
#include "app/app_fixture.h"

namespace morvo::test {
namespace {

class UsageTest : public AppFixture {
protected:
    void SetUp() override {
        signIn();
        addFolder("Props", {{"armor.qmodel", R"({"name":"Armor"})"},
                            {"hero.qmodel", R"({"name":"Hero","base":"armor.qmodel"})"},
                            {"stray.qmodel", R"({"name":"Stray"})"},
                            {"levels/a.json", "{\"units\":[{\"name\":\"H\",\"model\":\"hero.qmodel\"},\n"
                                              "{\"model\":\"ghost.qmodel\"}]}"}});
        scan();
    }
    Json answer(Json body) {
        auto r = post(std::move(body));
        fake.settle();
        EXPECT_TRUE(r->value) << r->error.value_or("");
        return r->value.value_or(Json());
    }
};

// Unused entries with their reason, dangling references with file, field and line.
TEST_F(UsageTest, UnusedAndDangling) {
    Json usage = answer({{"action", "usage"}});
    EXPECT_EQ(usage["unused"], Json::parse(R"([{"index":2,"reason":"unreferenced","users":[]}])"));
    ASSERT_EQ(usage["dangling"].size(), 1u);
    EXPECT_EQ(usage["dangling"][0]["file"], "levels/a.json");
    EXPECT_EQ(usage["dangling"][0]["field"], "units[1].model");
    EXPECT_EQ(usage["dangling"][0]["line"], 2);
    EXPECT_EQ(usage["dangling"][0]["target"], "ghost.qmodel");
}

// An entry's neighbours both ways; a referring file is addressed through a reference it holds.
TEST_F(UsageTest, GraphAroundAnEntryAndAFile) {
    Json hero = answer({{"action", "graph"}, {"index", 1}});
    EXPECT_EQ(hero["node"]["name"], "Hero");
    EXPECT_EQ(hero["node"]["at"], Json::parse(R"({"index":1})"));
    ASSERT_EQ(hero["uses"].size(), 1u);
    EXPECT_EQ(hero["uses"][0]["node"]["index"], 0);
    EXPECT_EQ(hero["uses"][0]["field"], "base");
    ASSERT_EQ(hero["usedBy"].size(), 1u);
    const Json& file = hero["usedBy"][0]["node"];
    EXPECT_EQ(file["index"], -1);
    EXPECT_EQ(file["path"], "levels/a.json");
    EXPECT_EQ(file["at"], Json::parse(R"({"index":1,"ref":0})"));

    Json level = answer({{"action", "graph"}, {"index", 1}, {"ref", 0}});
    EXPECT_EQ(level["node"]["path"], "levels/a.json");
    ASSERT_EQ(level["uses"].size(), 1u);
    EXPECT_EQ(level["uses"][0]["node"]["name"], "Hero");
    EXPECT_TRUE(level["usedBy"].empty());

    for (Json ref : {Json(1), Json(-1), Json("0")})
        EXPECT_EQ(post({{"action", "graph"}, {"index", 1}, {"ref", ref}})->error, "Invalid selection");
    EXPECT_EQ(post({{"action", "graph"}, {"index", 3}})->error, "Invalid selection");
}

} // namespace
} // namespace morvo::test
