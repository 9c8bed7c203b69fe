#include "base/json.h"

#include "fakes/deep_json.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

// The three written forms differ only in key order and in how "/" is written.
TEST(JsonText, WrittenForms) {
    Json v = Json::object();
    v["z"] = "a/b";
    v["a"] = Json::array({1, 2.5, true, nullptr});
    v["m"] = "ñ\n\"";
    EXPECT_EQ(JsonText::write(v, JsonForm::Ordered), R"({"z":"a/b","a":[1,2.5,true,null],"m":"ñ\n\""})");
    EXPECT_EQ(JsonText::write(v, JsonForm::Sorted), R"({"a":[1,2.5,true,null],"m":"ñ\n\"","z":"a/b"})");
    EXPECT_EQ(JsonText::write(v, JsonForm::SortedEscaped),
              R"({"a":[1,2.5,true,null],"m":"ñ\n\"","z":"a\/b"})");
    Json nested = Json::parse(R"({"b":{"y":1,"x":"/"},"a":[]})");
    EXPECT_EQ(JsonText::write(nested, JsonForm::SortedEscaped), R"({"a":[],"b":{"x":"\/","y":1}})");
}

TEST(JsonText, ParseFailuresAreNoValue) {
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1}x", "\"\xC3\"", "NaN"})
        EXPECT_FALSE(JsonText::parse(bad)) << bad;
    EXPECT_FALSE(JsonText::parse(std::string_view("{}\0junk", 7)));
    EXPECT_FALSE(JsonText::parse(std::string_view("[\"a\0b\"]", 7)));
    EXPECT_TRUE(JsonText::parse("  [1, {\"a\": \"b\"}] "));
}

// Deep nesting is refused before the parser builds a tree that recursion would then walk.
TEST(JsonText, DeepNestingIsRefused) {
    for (const auto& [name, text] : test::deepShapes()) {
        EXPECT_FALSE(JsonText::parse(text)) << name;
        auto read = JsonText::read(text);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().text, JsonText::tooDeepText()) << name;
    }
    EXPECT_TRUE(JsonText::parse(test::nestedArrays(JsonText::deepest)));
    EXPECT_FALSE(JsonText::parse(test::nestedArrays(JsonText::deepest + 1)));
    // Brackets inside strings, escaped quotes included, are not nesting.
    EXPECT_TRUE(JsonText::parse("[\"\\\"" + std::string(2000, '[') + "\"]"));
}

// Integral numbers may be written as 3 or 3.0; booleans are never numbers.
TEST(JsonText, IntegralChecks) {
    EXPECT_EQ(JsonText::integer(Json(3)), 3);
    EXPECT_EQ(JsonText::integer(Json(3.0)), 3);
    EXPECT_EQ(JsonText::integer(Json(-2)), -2);
    EXPECT_FALSE(JsonText::integer(Json(3.5)));
    EXPECT_FALSE(JsonText::integer(Json(true)));
    EXPECT_FALSE(JsonText::integer(Json("3")));
    EXPECT_FALSE(JsonText::number(Json(false)));
}

TEST(JsonText, DeepEqualityIgnoresOrderComparesNumbersByValue) {
    auto p = [](const char* s) { return *JsonText::parse(s); };
    EXPECT_TRUE(JsonText::same(p(R"({"a":1,"b":[2.0,{"c":3}]})"), p(R"({"b":[2,{"c":3.0}],"a":1.0})")));
    EXPECT_FALSE(JsonText::same(p(R"({"a":1})"), p(R"({"a":1,"b":null})")));
    EXPECT_FALSE(JsonText::same(p("[1,2]"), p("[2,1]")));
    EXPECT_FALSE(JsonText::same(p("[true]"), p("[1]")));
}

} // namespace
} // namespace morvo
