/*
 * Builds one JSON line from an event and its fields and hands it to the sink, or to standard error
 * when there is none.
 */
#include "server_log.h"

#include <cstdio>
#include <ctime>

namespace morvo::team {

ServerLog::ServerLog(LogSink sink) : sink_(std::move(sink)) {}

void ServerLog::write(std::int64_t time, std::string_view event, Json fields) {
    Json line = Json{{"time", time}, {"event", event}};
    // Copied after the fixed keys, so a field named "time" or "event" replaces that key.
    for (auto& [key, value] : fields.items())
        line[key] = value;
    std::string text = JsonText::write(line);
    // Keeps lines from mixing. The sink runs under this lock, so it must not write to the same
    // log.
    std::lock_guard lock(mutex_);
    if (sink_)
        return sink_(text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void BaseLogLines::write(const morvo::LogRecord& record) {
    Json fields = Json{{"level", morvo::Log::name(record.level)}};
    for (const auto& [key, value] : record.fields)
        fields[std::string(key)] = value;
    log_.write(static_cast<std::int64_t>(std::time(nullptr)), record.message, std::move(fields));
}

} // namespace morvo::team
