#include "base/base64.h"
#include "base/digest.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace morvo {
namespace {

// Both digests of the empty string match the published SHA-256 test vector.
TEST(Digest, ContentAndDownloadForms) {
    EXPECT_EQ(Digest::content(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(Digest::download(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Digest::content("abc").size(), 44u);
    Sha256 s;
    s.update("a");
    s.update("bc");
    EXPECT_EQ(Digest::hex(s.finish()), Digest::download("abc"));
}

// Decoding accepts exactly what encoding produces and nothing looser.
TEST(Base64, StrictDecoding) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"", true},       {"Zg==", true},  {"Zm8=", true},  {"Zm9v", true},
        {"Zg", false},    {"Zg=", false},  {"Z===", false}, {"Zm9v\n", false},
        {"Zm 9v", false}, {"Zm-v", false}, {"Z=g=", false}, {"Zg==Zg==", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(Base64::decode(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(toText(*Base64::decode("Zm9vYg==")), "foob");
    for (std::string s : {"", "f", "fo", "foo", "\xff\xfe\x00"})
        EXPECT_EQ(toText(*Base64::decode(Base64::encode(s))), s);
}

// base64url drops padding and swaps the two alphabet characters; 1-mod-4 lengths never decode.
TEST(Base64, UrlForm) {
    Bytes b{0xfb, 0xff, 0xbf};
    EXPECT_EQ(Base64::encode(b), "+/+/");
    EXPECT_EQ(Base64::encodeUrl(b), "-_-_");
    EXPECT_EQ(Base64::encodeUrl(toBytes("f")), "Zg");
    EXPECT_EQ(*Base64::decodeUrl("-_-_"), b);
    EXPECT_EQ(toText(*Base64::decodeUrl("Zg")), "f");
    EXPECT_FALSE(Base64::decodeUrl("Zm9vY").has_value());
}

TEST(Uuid, CanonicalUpperCase) {
    std::string u = Uuid::random();
    EXPECT_TRUE(std::regex_match(
        u, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << u;
    EXPECT_NE(u, Uuid::random());
    EXPECT_TRUE(Uuid::valid(u));
    for (const char* other :
         {"", "0123456789ABCDEF0123456789ABCDEF0123", "01234567-89ab-CDEF-0123-456789ABCDEF",
          "01234567-89AB-CDEF-0123-456789ABCDE", "01234567_89AB-CDEF-0123-456789ABCDEF"})
        EXPECT_FALSE(Uuid::valid(other)) << other;
}

// User-perceived characters: emoji sequences and combining marks count once and are never split.
TEST(Utf8, GraphemePrefixAndLength) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // 👨‍👩‍👧
    const std::string flag = "\xF0\x9F\x87\xAA\xF0\x9F\x87\xB8";                    // 🇪🇸
    const std::string eAcute = "e\xCC\x81";                                         // e + U+0301
    EXPECT_EQ(Utf8::length(family + flag + eAcute + "x"), 4u);
    EXPECT_EQ(Utf8::prefix(family + "ab", 1), family);
    EXPECT_EQ(Utf8::prefix(eAcute + eAcute, 1), eAcute);
    EXPECT_EQ(Utf8::prefix("abc", 5), "abc");
    EXPECT_EQ(Utf8::prefix("abc", 0), "");
    EXPECT_EQ(Utf8::length("\r\n"), 1u);
}

TEST(Utf8, ValidationAndReplacement) {
    EXPECT_TRUE(Utf8::valid("ñandú"));
    EXPECT_FALSE(Utf8::valid("a\xC3"));
    EXPECT_FALSE(Utf8::valid("\xED\xA0\x80")); // a lone surrogate
    EXPECT_EQ(Utf8::lossy("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(Utf8::lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
}

// Trimming removes Unicode white space and line breaks at both ends only.
TEST(Utf8, Trim) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\n\t\r a\n", "a"},
        {"\xC2\xA0"
         "a"
         "\xE3\x80\x80",
         "a"}, // no-break space, ideographic space
        {"\xE2\x80\xA8"
         "a"
         "\xC2\x85",
         "a"}, // line separator, next line
        {"   ", ""},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"}, // zero-width space is not white space
    };
    for (auto& c : cases)
        EXPECT_EQ(Utf8::trim(c.in), c.out) << c.in;
}

// Letters and digits always stay, the kept set stays, every other byte (NUL and non-ASCII too)
// becomes an upper-case escape.
TEST(Percent, Encode) {
    EXPECT_EQ(Percent::encode("aZ09-._~ /+=", Percent::unreserved), "aZ09-._~%20%2F%2B%3D");
    EXPECT_EQ(Percent::encode("a-b_c", ""), "a%2Db%5Fc");
    EXPECT_EQ(Percent::encode(std::string_view("/x\0\xc3\xb1", 5), "/"), "/x%00%C3%B1");
    EXPECT_EQ(Percent::encode("", ""), "");
}

} // namespace
} // namespace morvo
