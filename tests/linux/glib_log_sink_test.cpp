// The GLib sink: what a line becomes as a structured record, and the fallback without a journal.
#include "platform/linux/glib_log_sink.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace morvo {
namespace {

struct Written {
    GLogLevelFlags level{};
    std::map<std::string, std::string> fields;
    GLogWriterOutput answer = G_LOG_WRITER_HANDLED;
};

GLogWriterOutput keep(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    auto* written = static_cast<Written*>(data);
    written->level = level;
    for (gsize i = 0; i < count; ++i)
        written->fields[fields[i].key] = static_cast<const char*>(fields[i].value);
    return written->answer;
}

struct Recording : LogSink {
    std::vector<std::string> lines;
    void write(const LogRecord& record) override { lines.push_back(record.text()); }
};

// Each level has its journal priority, the message reads as on standard error, and each field is
// a field of its own.
TEST(GlibLogSink, RecordFields) {
    struct Case {
        LogLevel level;
        GLogLevelFlags glib;
        const char* priority;
    } cases[] = {
        {LogLevel::debug, G_LOG_LEVEL_DEBUG, "7"},
        {LogLevel::info, G_LOG_LEVEL_INFO, "6"},
        {LogLevel::warning, G_LOG_LEVEL_WARNING, "4"},
        {LogLevel::error, G_LOG_LEVEL_CRITICAL, "3"},
    };
    for (const auto& c : cases) {
        Written written;
        auto fallback = std::make_shared<Recording>();
        GlibLogSink sink("morvo-library", fallback, keep, &written);
        sink.write(LogRecord{c.level, "keyring not cleared", {{"reason", "locked"}, {"http-status", "401"}}});
        EXPECT_EQ(written.level, c.glib);
        EXPECT_EQ(written.fields["PRIORITY"], c.priority);
        EXPECT_EQ(written.fields["MESSAGE"], "keyring not cleared: reason=locked http-status=401");
        EXPECT_EQ(written.fields["MORVO_EVENT"], "keyring not cleared");
        EXPECT_EQ(written.fields["MORVO_REASON"], "locked");
        EXPECT_EQ(written.fields["MORVO_HTTP_STATUS"], "401");
        EXPECT_EQ(written.fields["SYSLOG_IDENTIFIER"], "morvo-library");
        EXPECT_EQ(written.fields["GLIB_DOMAIN"], "morvo");
        EXPECT_TRUE(fallback->lines.empty());
    }
}

// Without a journal to take it, the line goes to the fallback sink.
TEST(GlibLogSink, FallsBackWithoutAJournal) {
    Written written;
    written.answer = G_LOG_WRITER_UNHANDLED;
    auto fallback = std::make_shared<Recording>();
    GlibLogSink sink("morvo-library", fallback, keep, &written);
    sink.write(LogRecord{LogLevel::warning, "snapshot not written", {{"error", "EIO"}}});
    EXPECT_EQ(fallback->lines, std::vector<std::string>{"snapshot not written: error=EIO"});
}

} // namespace
} // namespace morvo
