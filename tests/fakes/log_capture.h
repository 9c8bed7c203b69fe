#pragma once
// Catches the log's lines while it lives (every level), and puts the previous sink and level back
// when it goes.
#include "base/log.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line {
        LogLevel level;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string text; // LogRecord::text
        // The value of the field `key`, empty when there is none.
        std::string field(std::string_view key) const;
    };
    std::vector<Line> lines() const;
    // The lines whose message is `message`.
    std::vector<Line> find(std::string_view message) const;
    // Every line's level and text, one a line, for failure messages.
    std::string all() const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<LogSink> previous_;
    LogLevel previousMinimum_;
};

} // namespace morvo
