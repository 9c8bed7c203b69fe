/*
 * Records what the global log receives during the capture's lifetime. The log hands each record to
 * the sink, which stores an owned copy under a mutex, and the readers search or format a snapshot
 * taken under that same mutex.
 */
#include "fakes/log_capture.h"

namespace morvo {

struct LogCapture::Sink : LogSink {
    mutable std::mutex lock;
    std::vector<Line> lines;
    void write(const LogRecord& record) override {
        Line line{record.level, std::string(record.message), {}, record.text()};
        for (const auto& [key, value] : record.fields)
            line.fields.emplace_back(std::string(key), value);
        // The line is built before locking, so the mutex is held only for the append.
        std::lock_guard g(lock);
        lines.push_back(std::move(line));
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = Log::setSink(sink_);
    previousMinimum_ = Log::setMinimum(LogLevel::debug);
}

LogCapture::~LogCapture() {
    // Both settings are global, so captures that overlap must end in reverse order of their
    // creation.
    Log::setMinimum(previousMinimum_);
    Log::setSink(std::move(previous_));
}

std::string LogCapture::Line::field(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key)
            return v;
    return {};
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard g(sink_->lock);
    return sink_->lines;
}

std::vector<LogCapture::Line> LogCapture::find(std::string_view message) const {
    std::vector<Line> out;
    for (auto& line : lines())
        if (line.message == message)
            out.push_back(line);
    return out;
}

std::string LogCapture::all() const {
    std::string out;
    for (const auto& line : lines())
        out += std::string(Log::name(line.level)) + " " + line.text + "\n";
    return out;
}

} // namespace morvo
