#pragma once
// Structured log lines: one compact JSON object per line with "time" and "event". Callers never
// pass a secret (password, token, database password) in a field.
#include "base/json.h"
#include "base/log.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace morvo::team {

using LogSink = std::function<void(const std::string& line)>;

class ServerLog {
public:
    // Without a sink, lines go to standard error.
    explicit ServerLog(LogSink sink = {});
    void write(std::int64_t time, std::string_view event, Json fields = Json::object());

private:
    LogSink sink_;
    std::mutex mutex_;
};

// The shared code's log lines (files, settings) as the server's own: "event" is the message, with
// "level" and the fields beside it.
class BaseLogLines : public morvo::LogSink {
public:
    explicit BaseLogLines(team::LogSink sink = {}) : log_(std::move(sink)) {}
    void write(const morvo::LogRecord& record) override;

private:
    ServerLog log_;
};

} // namespace morvo::team
