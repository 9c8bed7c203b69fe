// File URLs: the stored folder form, and the forms the navigation policy and the page check compare.
#include "base/file_url.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvo {
namespace {

// Everything but ASCII letters, digits and "-._~/" is escaped, byte by byte.
TEST(FileUrlTest, FromEncodesWhatAUrlCannotHold) {
    EXPECT_EQ(FileUrl::from("/res/login.html"), "file:///res/login.html");
    EXPECT_EQ(FileUrl::from("/my res/ñ#1.html"), "file:///my%20res/%C3%B1%231.html");
    EXPECT_EQ(FileUrl::from("/a%b?c~d"), "file:///a%25b%3Fc~d");
}

// Only a local, absolute, plainly escaped path without query or fragment is a path.
TEST(FileUrlTest, Path) {
    struct Case {
        std::string url;
        std::optional<std::filesystem::path> path;
    };
    for (const Case& c : std::vector<Case>{
             {"file:///p", "/p"},
             {"file:///p/Foo/", "/p/Foo"},
             {"file:///", "/"},
             {"file://localhost/p", "/p"},
             {"file:///a%20b%23c%25d/%C3%B1", "/a b#c%d/ñ"},
             {"/p", std::nullopt},
             {"http://host/p", std::nullopt},
             {"file://host/p", std::nullopt},
             {"file://localhost", std::nullopt},
             {"file:p", std::nullopt},
             {"file:///p?x=1", std::nullopt},
             {"file:///p#x", std::nullopt},
             {"file:///p%2", std::nullopt},
             {"file:///p%zz", std::nullopt},
             {"file:///a%00b", std::nullopt},
         }) {
        EXPECT_EQ(FileUrl::path(c.url), c.path) << c.url;
    }
    const std::filesystem::path odd = "/home/ana/a b#c%d?e/ñandú";
    EXPECT_EQ(FileUrl::path(FileUrl::from(odd)), odd);
}

TEST(FileUrlTest, Standardized) {
    struct Case {
        std::string url;
        std::optional<std::string> standard;
    };
    for (const Case& c : std::vector<Case>{
             {"file:///res/login.html", "file:///res/login.html"},
             {"file://localhost/res/./x/../login.html", "file:///res/login.html"},
             {"file:///my%20res/%C3%B1%231.html", "file:///my res/ñ#1.html"},
             {"FILE:///res/login.html", "file:///res/login.html"},
             {"file:///res/login.html?x=1", "file:///res/login.html?x=1"},
             {"file:///res/login.html#top", "file:///res/login.html#top"},
             {"file:///res%zz/login.html", std::nullopt},
             {"file:///res/login.html%00", std::nullopt},
             {"file://server/res/login.html", std::nullopt},
             {"https://example.com/res/login.html", std::nullopt},
             {"about:blank", std::nullopt},
             {"login.html", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(FileUrl::standardized(c.url), c.standard) << c.url;
    }
}

TEST(FileUrlTest, LastComponent) {
    EXPECT_EQ(FileUrl::lastComponent("file:///res/index.html"), "index.html");
    EXPECT_EQ(FileUrl::lastComponent("file:///res/index.html?q=1#x"), "index.html");
    EXPECT_EQ(FileUrl::lastComponent("file:///res/my%20page.html"), "my page.html");
    // A broken escape leaves the component as written.
    EXPECT_EQ(FileUrl::lastComponent("file:///res/my%zzpage.html"), "my%zzpage.html");
    EXPECT_EQ(FileUrl::lastComponent("https://example.com/a/login.html"), "login.html");
    EXPECT_EQ(FileUrl::lastComponent("file:///res/"), "res");
    EXPECT_EQ(FileUrl::lastComponent("about:blank"), "blank");
    EXPECT_EQ(FileUrl::lastComponent("nothing"), "");
}

} // namespace
} // namespace morvo
