#pragma once
// Structured log lines: one compact JSON object per line with "time" and "event". Callers never
// pass a secret (password, token, database password) in a field.
#include "base/json.h"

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

} // namespace morvo::team
