#include "base/reply.h"

#include "fakes/fake_platform.h"
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace morvo {
namespace {

TEST(Reply, AnswersOnceWithValueOrError) {
    std::vector<std::pair<std::optional<Json>, std::optional<std::string>>> got;
    auto sink = [&](std::optional<Json> v, std::optional<std::string> e) {
        got.emplace_back(std::move(v), std::move(e));
    };
    Reply a(sink), b(sink), c(sink);
    a.value(Json::array({1}));
    b.error("Invalid selection.");
    Reply moved = std::move(c);
    moved.cancelled();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(*got[0].first, Json::array({1}));
    EXPECT_EQ(*got[1].second, "Invalid selection.");
    EXPECT_EQ(*got[2].first, Json(false));
    EXPECT_FALSE(moved.pending());
}

#ifndef NDEBUG
// A second answer or a reply dropped unanswered is a programming error caught in debug builds.
TEST(ReplyDeathTest, SecondAnswerAndDroppedReply) {
    auto sink = [](std::optional<Json>, std::optional<std::string>) {};
    EXPECT_DEATH(
        {
            Reply r(sink);
            r.value(1);
            r.value(2);
        },
        "answered twice");
    EXPECT_DEATH({ Reply r(sink); }, "dropped");
}
#endif

// Settings survive a new store on the same file, which is private to the user.
TEST(FileSettings, PersistsPrivately) {
    test::TempDir t;
    auto file = t / "cfg/settings.json";
    {
        FileSettings s(file);
        s.set("folders", Json::array({"/a", "/b"}));
        s.set("morvoLanguage", "es");
        s.remove("morvoLanguage");
    }
    FileSettings again(file);
    EXPECT_EQ(*again.strings("folders"), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_FALSE(again.string("morvoLanguage"));
    again.set("folders", Json::array({"/a", 3}));
    EXPECT_FALSE(again.strings("folders")); // not an array of strings only
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A value that cannot be written says so, naming the file; it still holds for this run.
TEST(FileSettings, KeepReportsAFailedWrite) {
    test::TempDir t;
    t.write("cfg", "a file where the settings folder should be");
    const auto file = t / "cfg/settings.json";
    FileSettings s(file);
    std::optional<Result<void>> kept;
    s.keep("folders", Json::array({"/a"}), [&](Result<void> r) { kept = std::move(r); });
    EXPECT_EQ(*s.strings("folders"), std::vector<std::string>{"/a"});
    s.flush();
    ASSERT_TRUE(kept);
    ASSERT_FALSE(*kept);
    EXPECT_TRUE(kept->error().text.starts_with(file.string() + ": ")) << kept->error().text;
    MemorySettings memory;
    std::optional<Result<void>> inMemory;
    memory.keep("folders", Json::array(), [&](Result<void> r) { inMemory = std::move(r); });
    EXPECT_TRUE(inMemory && *inMemory);
}

} // namespace
} // namespace morvo
