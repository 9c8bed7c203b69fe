#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvo {
namespace {

// Only A-Z change: bytes of UTF-8 texts and other symbols stay as they are.
TEST(Ascii, LowerChangesOnlyAsciiLetters) {
    EXPECT_EQ(Ascii::lower("Hero.PNG"), "hero.png");
    EXPECT_EQ(Ascii::lower("ÁRBOL-Ñ_@[`{"), "Árbol-Ñ_@[`{");
    EXPECT_EQ(Ascii::lower(""), "");
    EXPECT_EQ(Ascii::lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Ascii, EqualIgnoringCase) {
    EXPECT_TRUE(Ascii::equalIgnoringCase("100-Continue", "100-continue"));
    EXPECT_TRUE(Ascii::equalIgnoringCase("", ""));
    EXPECT_FALSE(Ascii::equalIgnoringCase("100-continu", "100-continue"));
    EXPECT_FALSE(Ascii::equalIgnoringCase("Ñ", "ñ"));
}

TEST(Ascii, SplitKeepsEmptyParts) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        V parts;
    } cases[] = {
        {"a.b.c", {"a", "b", "c"}},    {"", {""}},       {".", {"", ""}},
        {"a..b.", {"a", "", "b", ""}}, {"abc", {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ascii::split(c.text, '.'), c.parts) << c.text;
}

} // namespace
} // namespace morvo
