#include "base/config.h"
#include "base/files.h"
#include "fakes/deep_json.h"
#include "fakes/fake_platform.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <regex>

namespace morvo {
namespace {
namespace fs = std::filesystem;

// Files that are there but are not a JSON object of settings.
std::vector<std::string> unreadable() {
    return {R"({"folders":["/a"],"morvoLanguage":"es",})", R"(["/a"])",
            R"({"folders":)" + test::nestedArrays(2000) + R"(,"morvoLanguage":"es"})"};
}

// The files beside `file` named as set aside.
std::vector<fs::path> asideOf(const fs::path& file) {
    std::vector<fs::path> found;
    const std::regex name(std::regex_replace(file.filename().string(), std::regex("\\."), "\\.") +
                          "\\.bad-[0-9]{8}-[0-9]{6}");
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (std::regex_match(e.path().filename().string(), name))
            found.push_back(e.path());
    return found;
}

std::string contents(const fs::path& file) {
    auto text = Files::readText(file, 1 << 20);
    return text ? *text : std::string("(unreadable)");
}

// The old file is moved aside as it was, the store starts empty, the next write leaves the old
// file alone, and the user is told once where it went.
TEST(SetAside, UnreadableSettings) {
    for (const auto& bad : unreadable()) {
        test::TempDir t;
        const fs::path file = t.write("cfg/settings.json", bad);
        FileSettings s(file);
        EXPECT_FALSE(s.value("folders")) << bad;
        const auto aside = asideOf(file);
        ASSERT_EQ(aside.size(), 1u) << bad;
        EXPECT_EQ(contents(aside[0]), bad);
        s.set("folders", Json::array({"/b"}));
        s.flush();
        EXPECT_EQ(contents(aside[0]), bad);
        EXPECT_EQ(*FileSettings(file).strings("folders"), std::vector<std::string>{"/b"});
        auto told = s.takeSetAside();
        ASSERT_TRUE(told && told->kept) << bad;
        EXPECT_EQ(*told->kept, aside[0]);
        EXPECT_NE(told->informative().find(aside[0].string()), std::string::npos);
        EXPECT_FALSE(s.takeSetAside());
    }
}

TEST(SetAside, UnreadableConfig) {
    for (const auto& bad : unreadable()) {
        test::TempDir t;
        const fs::path file = t.write("config.json", bad);
        Config c = Config::load(file);
        EXPECT_EQ(c.libraryServer, Config{}.libraryServer);
        const auto aside = asideOf(file);
        ASSERT_EQ(aside.size(), 1u) << bad;
        EXPECT_EQ(contents(aside[0]), bad);
        ASSERT_TRUE(c.setAside && c.setAside->kept);
        EXPECT_EQ(*c.setAside->kept, aside[0]);
        EXPECT_FALSE(fs::exists(file));
    }
}

// Two set aside within the same second keep both.
TEST(SetAside, NeverOverAnother) {
    test::TempDir t;
    const fs::path file = t.write("settings.json", "{");
    auto first = SetAside::move(file);
    t.write("settings.json", "[");
    auto second = SetAside::move(file);
    ASSERT_TRUE(first && first->kept && second && second->kept);
    EXPECT_NE(*first->kept, *second->kept);
    EXPECT_EQ(contents(*first->kept), "{");
    EXPECT_EQ(contents(*second->kept), "[");
}

} // namespace
} // namespace morvo
