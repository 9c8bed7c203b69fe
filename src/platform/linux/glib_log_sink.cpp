/*
 * Turns a log record into an array of GLib log fields and hands it to a writer function. If the
 * writer does not report it as handled, the record goes to the fallback sink. The array merely
 * points at its strings, so write keeps them all alive until the writer returns. install makes
 * such a sink the program's log output, with standard error as the fallback.
 */
#include "platform/linux/glib_log_sink.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace morvo {
namespace {

// The writers are called directly, not through g_log_structured: GLib makes an error-level record
// abort, and the program's own errors are not fatal.
GLogLevelFlags glibLevel(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return G_LOG_LEVEL_DEBUG;
    case LogLevel::info:
        return G_LOG_LEVEL_INFO;
    case LogLevel::warning:
        return G_LOG_LEVEL_WARNING;
    case LogLevel::error:
        return G_LOG_LEVEL_CRITICAL;
    }
    return G_LOG_LEVEL_INFO;
}

// The syslog severities that the journal expects in PRIORITY, as text; a smaller number is more
// severe.
const char* priority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "7";
    case LogLevel::info:
        return "6";
    case LogLevel::warning:
        return "4";
    case LogLevel::error:
        return "3";
    }
    return "6";
}

// Journal field names: upper-case letters, digits and underscores.
std::string journalName(std::string_view key) {
    // A key "file-name" becomes MORVO_FILE_NAME. Each byte of a non-ASCII character turns into its
    // own underscore.
    std::string name = "MORVO_";
    for (char c : key)
        name += (c >= 'a' && c <= 'z')                               ? static_cast<char>(c - 'a' + 'A')
                : ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? c
                                                                     : '_';
    return name;
}

} // namespace

GlibLogSink::GlibLogSink(std::string identifier, std::shared_ptr<LogSink> fallback, Writer writer,
                         gpointer data)
    : identifier_(std::move(identifier)), fallback_(std::move(fallback)), writer_(writer), data_(data) {}

void GlibLogSink::write(const LogRecord& record) {
    const std::string message = record.text();
    const std::string event(record.message);
    // All names are built before a pointer to any of them is taken, because a growing vector would
    // move the strings and leave those pointers dangling.
    std::vector<std::string> names;
    names.reserve(record.fields.size());
    for (const auto& f : record.fields)
        names.push_back(journalName(f.first));
    // A length of -1 marks a null-terminated string.
    std::vector<GLogField> fields = {
        {"MESSAGE", message.c_str(), -1},   {"PRIORITY", priority(record.level), -1},
        {"GLIB_DOMAIN", "morvo", -1},       {"SYSLOG_IDENTIFIER", identifier_.c_str(), -1},
        {"MORVO_EVENT", event.c_str(), -1},
    };
    for (size_t i = 0; i < record.fields.size(); ++i)
        fields.push_back({names[i].c_str(), record.fields[i].second.c_str(), -1});
    if (writer_(glibLevel(record.level), fields.data(), fields.size(), data_) == G_LOG_WRITER_HANDLED)
        return;
    // Without a fallback the record is dropped.
    if (fallback_)
        fallback_->write(record);
}

void GlibLogSink::install(const char* name) {
    Log::setSink(std::make_shared<GlibLogSink>(name, std::make_shared<StderrLogSink>(name)));
    if (const char* debug = std::getenv("G_MESSAGES_DEBUG");
        debug && (std::strstr(debug, "morvo") || std::strstr(debug, "all")))
        Log::setMinimum(LogLevel::debug);
}

} // namespace morvo
