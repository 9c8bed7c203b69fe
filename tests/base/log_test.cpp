// The log: levels, sinks, the line's form, and values that must not reach it.
#include "base/log.h"
#include "fakes/log_capture.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

// A line is written at or above the minimum level, never below it.
TEST(Log, WritesFromTheMinimumLevelUp) {
    struct Case {
        LogLevel minimum, level;
        bool written;
    } cases[] = {
        {LogLevel::info, LogLevel::debug, false},     {LogLevel::info, LogLevel::info, true},
        {LogLevel::info, LogLevel::error, true},      {LogLevel::warning, LogLevel::info, false},
        {LogLevel::warning, LogLevel::warning, true}, {LogLevel::debug, LogLevel::debug, true},
        {LogLevel::error, LogLevel::warning, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Log::setMinimum(c.minimum);
        Log::write(c.level, "level check", {});
        ASSERT_EQ(log.find("level check").size(), c.written ? 1u : 0u)
            << Log::name(c.minimum) << " / " << Log::name(c.level);
        if (c.written)
            EXPECT_EQ(log.find("level check")[0].level, c.level);
    }
}

// Installing a sink hands back the one it replaces; a test capture puts it back when it ends.
TEST(Log, SinksAreReplacedAndRestored) {
    struct Counting : LogSink {
        int lines = 0;
        void write(const LogRecord&) override { ++lines; }
    };
    auto counting = std::make_shared<Counting>();
    auto original = Log::setSink(counting);
    Log::warning("to the counting sink");
    {
        LogCapture capture;
        Log::warning("to the capture");
        EXPECT_EQ(capture.find("to the capture").size(), 1u);
    }
    Log::warning("to the counting sink again");
    EXPECT_EQ(counting->lines, 2);
    EXPECT_EQ(Log::setSink(std::move(original)), counting);
}

// The default sink writes one line to standard error: program, level, message and fields.
TEST(Log, StandardErrorLine) {
    auto previous = Log::setSink(nullptr);
    testing::internal::CaptureStderr();
    Log::warning("snapshot not written", {{"file", std::filesystem::path("/tmp/cache/a b.snapshot")},
                                          {"error", Error{"No space left on device"}},
                                          {"count", 3},
                                          {"kept", false},
                                          {"reason", "expired"}});
    Log::debug("not at the default level");
    std::string written = testing::internal::GetCapturedStderr();
    Log::setSink(std::move(previous));
    EXPECT_EQ(written, "morvo[warning] snapshot not written: file=\"/tmp/cache/a b.snapshot\" "
                       "error=\"No space left on device\" count=3 kept=false reason=expired\n");
}

// Values keep what explains a failure and lose what could be a secret or break the line.
TEST(Log, ValuesAreCleaned) {
    const std::string longPath = "/p/" + std::string(600, 'a');
    struct Case {
        LogValue value;
        std::string expected;
    } cases[] = {
        {std::filesystem::path("/home/ana/Game Art/models/knight_2.qmodel"),
         "/home/ana/Game Art/models/knight_2.qmodel"},
        {Error{"Permission denied"}, "Permission denied"},
        // A refresh token, a JWT (its short header tells nothing) and an API key, alone or inside
        // an error text.
        {Error{"AMf-vBxT3kz9Qw8r7LpYt6sN5mV4cX2bZ1aD0eF"}, "[withheld]"},
        {Error{"bad token eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlMTIzNDU2Nzg5MEFCQw"},
         "bad token eyJhbGciOiJSUzI1NiJ9.[withheld].[withheld]"},
        {Error{"key sk-proj-4fGh7Jk2Lm9Np3Qr5St8Uv1Wx6Yz0AbCd rejected"}, "key [withheld] rejected"},
        // A session's state (upper-case hexadecimal) and ordinary words stay.
        {Error{"state 8F3A1C2D-4B5E-4F60-9A7B-1C2D3E4F5A6B"}, "state 8F3A1C2D-4B5E-4F60-9A7B-1C2D3E4F5A6B"},
        {Error{"line one\nline two\ttab"}, "line one?line two?tab"},
        {std::filesystem::path(longPath), longPath.substr(0, LogValue::longest)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.text(), c.expected);
}

// Quotes and backslashes inside a quoted value are escaped, so a line reads back unambiguously.
TEST(Log, QuotedValuesAreEscaped) {
    LogRecord record{LogLevel::info, "opened", {{"file", "a \"b\"\\c"}, {"empty", ""}}};
    EXPECT_EQ(record.text(), "opened: file=\"a \\\"b\\\"\\\\c\" empty=\"\"");
}

} // namespace
} // namespace morvo
