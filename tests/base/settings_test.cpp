// The settings file: writes that fail.
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {
namespace fs = std::filesystem;

// A preference that cannot be written holds for this run and leaves its reason in the log; a
// value the caller reports itself (`keep`) is not logged twice.
TEST(FileSettings, FailedWritesAreLogged) {
    struct Case {
        const char* what;
        std::function<void(FileSettings&)> change;
        bool logged;
    } cases[] = {
        {"set", [](FileSettings& s) { s.set("morvoLanguage", "es"); }, true},
        {"remove", [](FileSettings& s) { s.remove("proposalModel"); }, true},
        {"keep",
         [](FileSettings& s) {
             std::optional<bool> kept;
             s.keep("folders", Json::array({"/a"}), [&](Result<void> r) { kept = bool(r); });
             s.flush();
             EXPECT_EQ(kept, false);
         },
         false},
    };
    for (const auto& c : cases) {
        test::TempDir t;
        const fs::path file = t.path / "blocked" / "settings.json";
        FileSettings settings(file);
        t.write("blocked", "a file where the settings folder should be");
        LogCapture log;
        c.change(settings);
        settings.flush(); // written in the background
        auto lines = log.find("settings not written");
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.what << "\n" << log.all();
        if (c.logged) {
            EXPECT_EQ(lines[0].level, LogLevel::warning);
            EXPECT_EQ(lines[0].field("file"), file.string());
            EXPECT_NE(lines[0].field("error").find(file.string()), std::string::npos) << lines[0].text;
        }
    }
    // Written where it can be: nothing logged.
    test::TempDir t;
    FileSettings settings(t.path / "settings.json");
    LogCapture log;
    settings.set("morvoLanguage", "en");
    settings.remove("morvoLanguage");
    settings.flush();
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

} // namespace
} // namespace morvo
