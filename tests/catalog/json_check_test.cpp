/*
 * Checks a fast JSON validator against simdjson's tree parser. The validator may answer Valid,
 * Invalid or Undecided, and the rule tested throughout is that Valid is given only to text the
 * tree parser accepts. Fixed cases pin down each verdict, altered number arrays probe the
 * block-wise path, and the last test covers the raw member text collected during the same run.
 */
#include "catalog/json_check.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <random>
#include <string>

namespace morvo {
namespace {

using Verdict = JsonCheck::Verdict;

// Asks for every member, so an empty result can't be blamed on the filter.
bool anyKey(std::string_view) {
    return true;
}

// With no key filter the run is used for its verdict alone.
Verdict verdict(std::string_view text) {
    return JsonCheck::run(text, nullptr).verdict;
}

// The last argument lets simdjson copy the text into a padded buffer, because a string_view
// promises no readable bytes past its end.
bool treeParses(std::string_view text) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    return parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS;
}

// Numbers written the way geometry is, long enough that the 64-byte blocks are used.
std::string numbers(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string out = "[";
    char number[32];
    for (size_t i = 0; i < count; ++i) {
        // Values run from -10 to 10 in steps of 0.001: a draw of 12500 gives 2500 / 1000 = 2.5,
        // written as 2.500 or rounded to a whole number.
        const double v = (static_cast<int>(random() % 20001) - 10000) / 1000.0;
        std::snprintf(number, sizeof number, random() % 3 ? "%.3f" : "%.0f", v);
        out += i ? "," : "";
        out += number;
    }
    return out + "]";
}

// Undecided covers exponents, very long integers, surrogate escapes, escaped keys and nesting
// deeper than 1024.
TEST(JsonCheck, VerdictsAgreeWithTheTreeParser) {
    struct Case {
        std::string text;
        Verdict expected;
    };
    const Case cases[] = {
        {R"({"a":[1,-2.5,0,0.25,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9"],"b":{}})", Verdict::Valid},
        {" [ 1 , { \"k\" : [ ] } ]\n", Verdict::Valid},
        {"\"caf\xC3\xA9\"", Verdict::Valid},
        {"-0", Verdict::Valid},
        {"", Verdict::Invalid},
        {"[1,]", Verdict::Invalid},
        {"[01]", Verdict::Invalid},
        {"[1.]", Verdict::Invalid},
        {"[.5]", Verdict::Invalid},
        {"[-]", Verdict::Invalid},
        {"[1 2]", Verdict::Invalid},
        {"{\"a\" 1}", Verdict::Invalid},
        {"{\"a\":1,}", Verdict::Invalid},
        {"[\"a\x01\"]", Verdict::Invalid},
        {"[\"\\x\"]", Verdict::Invalid},
        {"[\"\\u12g4\"]", Verdict::Invalid},
        {"[\"\xC3\"]", Verdict::Invalid},
        {"[1]x", Verdict::Invalid},
        {"[tru]", Verdict::Invalid},
        {std::string("[1\0]", 4), Verdict::Invalid},
        {"\xEF\xBB\xBF{}", Verdict::Invalid}, // a byte order mark: left to the general parser
        {"[1e5]", Verdict::Undecided},
        {"[1E400]", Verdict::Undecided},
        {"[1234567890123456789]", Verdict::Undecided},
        {"[\"\\ud83d\\ude00\"]", Verdict::Undecided},
        {"{\"n\\u0061me\":1}", Verdict::Undecided},
        {std::string(1024, '[') + std::string(1024, ']'), Verdict::Valid},
        {std::string(1025, '[') + std::string(1025, ']'), Verdict::Undecided},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.text), c.expected) << c.text.substr(0, 80);
        // Undecided texts are not compared, since the tree parser accepts some of them, such as
        // [1e5].
        if (c.expected == Verdict::Valid) {
            EXPECT_TRUE(treeParses(c.text)) << c.text.substr(0, 80);
        }
    }
}

// Every one-byte change of long number arrays, in and around the parts checked in blocks: what
// the check calls valid the tree parser takes, and what the tree parser takes without an exponent
// the check calls valid.
TEST(JsonCheck, NumberRunsMatchTheTreeParserByteForByte) {
    const std::string replacements = "0123456789.-,e ]\"x";
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // Sixty numbers, 59 commas and two brackets make at least 121 characters, so the text
        // always goes past one 64-byte block.
        const std::string base = numbers(60, seed);
        ASSERT_EQ(verdict(base), Verdict::Valid);
        for (size_t at = 0; at < base.size(); ++at) {
            for (char r : replacements) {
                std::string text = base;
                text[at] = r;
                const Verdict v = verdict(text);
                const bool parses = treeParses(text);
                if (v == Verdict::Valid) {
                    ASSERT_TRUE(parses) << text;
                }
                // An exponent is valid JSON but leaves the check undecided, so only this direction
                // skips it.
                if (parses && r != 'e') {
                    ASSERT_EQ(v, Verdict::Valid) << text;
                }
            }
        }
    }
}

// Values are slices of the source text, with quotes kept and surrounding spaces left out.
TEST(JsonCheck, KeepsTheRawTextOfTheTopLevelMembersAsked) {
    const std::string text =
        R"({ "name" : "Hero", "parts":[{"name":"inner"}], "lod" :{"far":"x"} ,"name":null})";
    const auto result = JsonCheck::run(text, [](std::string_view k) { return k == "name" || k == "lod"; });
    ASSERT_EQ(result.verdict, Verdict::Valid);
    EXPECT_TRUE(result.object);
    ASSERT_EQ(result.members.size(), 3u); // repeats kept in order, nested names not taken
    EXPECT_EQ(result.members[0].key, "name");
    EXPECT_EQ(result.members[0].value, "\"Hero\"");
    EXPECT_EQ(result.members[1].value, R"({"far":"x"})");
    EXPECT_EQ(result.members[2].value, "null");

    // The object inside the array is not the top level, so its "name" is not collected.
    const auto array = JsonCheck::run("[{\"name\":1}]", anyKey);
    EXPECT_FALSE(array.object);
    EXPECT_TRUE(array.members.empty());
    // Text that turns out to be invalid yields no members, even though a key was already read.
    EXPECT_TRUE(JsonCheck::run("{\"name\":[1,}", anyKey).members.empty());
}

} // namespace
} // namespace morvo
