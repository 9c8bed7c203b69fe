// File URLs reduced to the form the navigation policy and the page check compare.
#include "app/file_url.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

// Checks the three conversions of FileUrl: a path to an encoded file URL, a URL to one standard
// spelling that can be compared as text, and a URL to its last name. Encoding works on UTF-8
// bytes, so "ñ" becomes %C3%B1, while "#" becomes %23 as it would otherwise start a fragment.
TEST(FileUrlTest, FromEncodesWhatAUrlCannotHold) {
    EXPECT_EQ(FileUrl::from("/res/login.html"), "file:///res/login.html");
    EXPECT_EQ(FileUrl::from("/my res/ñ#1.html"), "file:///my%20res/%C3%B1%231.html");
}

TEST(FileUrlTest, Standardized) {
    struct Case {
        std::string url;
        // Empty when the URL does not name a local file.
        std::optional<std::string> standard;
    };
    // Scheme case, a localhost host, dot segments and percent escapes are evened out, so
    // "/res/./x/../login.html" ends as "/res/login.html". Query and fragment are kept, so URLs
    // differing there stay different.
    for (const Case& c : std::vector<Case>{
             {"file:///res/login.html", "file:///res/login.html"},
             {"file://localhost/res/./x/../login.html", "file:///res/login.html"},
             {"file:///my%20res/%C3%B1%231.html", "file:///my res/ñ#1.html"},
             {"FILE:///res/login.html", "file:///res/login.html"},
             {"file:///res/login.html?x=1", "file:///res/login.html?x=1"},
             {"file:///res/login.html#top", "file:///res/login.html#top"},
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
    EXPECT_EQ(FileUrl::lastComponent("https://example.com/a/login.html"), "login.html");
    // A trailing slash is ignored, giving the folder's name.
    EXPECT_EQ(FileUrl::lastComponent("file:///res/"), "res");
    EXPECT_EQ(FileUrl::lastComponent("about:blank"), "blank");
    // Text without a scheme gives an empty name, not the text itself.
    EXPECT_EQ(FileUrl::lastComponent("nothing"), "");
}

} // namespace
} // namespace morvo
