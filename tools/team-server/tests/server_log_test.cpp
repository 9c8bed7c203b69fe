// The shared code's log lines, written as the server's own.
#include "server_log.h"

#include <gtest/gtest.h>

namespace morvo::team {
namespace {

// Message, level and fields become one JSON line with "event", "level" and the fields.
TEST(BaseLogLines, SharedLinesTakeTheServerForm) {
    std::vector<std::string> lines;
    auto sink = std::make_shared<BaseLogLines>([&](const std::string& line) { lines.push_back(line); });
    auto previous = Log::setSink(sink);
    Log::warning("settings not written", {{"file", std::filesystem::path("/srv/a.json")}, {"count", 2}});
    Log::setSink(std::move(previous));
    ASSERT_EQ(lines.size(), 1u);
    auto line = JsonText::parse(lines[0]);
    ASSERT_TRUE(line && line->is_object()) << lines[0];
    EXPECT_EQ((*line)["event"], "settings not written");
    EXPECT_EQ((*line)["level"], "warning");
    EXPECT_EQ((*line)["file"], "/srv/a.json");
    EXPECT_EQ((*line)["count"], "2");
    EXPECT_TRUE((*line)["time"].is_number_integer());
}

} // namespace
} // namespace morvo::team
