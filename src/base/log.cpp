/*
 * Turns a message and its fields into one record and passes it to the current sink. Free text is
 * cut, cleaned and masked while its LogValue is built, before Log::write runs, so sinks receive
 * finished values. The sink slot is shared under sinkLock, and the level threshold is an atomic
 * checked before any record is built.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace morvo {
namespace {

std::mutex sinkLock;
// Hold sinkLock while using the returned reference. As a local static, the default sink is created
// on first use, even when that happens during static initialisation elsewhere.
std::shared_ptr<LogSink>& sinkSlot() {
    static std::shared_ptr<LogSink> slot = std::make_shared<StderrLogSink>();
    return slot;
}
std::atomic<int> minimum{static_cast<int>(LogLevel::info)};

bool tokenCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '+' || c == '=';
}

// Refresh tokens, ID tokens and API keys are long runs of letters in both cases and digits; words,
// numbers and path components seldom are.
bool looksLikeToken(std::string_view run) {
    if (run.size() < 24)
        return false;
    bool upper = false, lower = false, digit = false;
    for (char c : run) {
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
    }
    return upper && lower && digit;
}

std::string withheldTokens(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // Characters such as "/" and "." end a run, so each component of a path is judged by
        // itself. A run of 23 characters is kept, while one of 24 with both cases and a digit is
        // replaced.
        size_t end = i;
        while (end < text.size() && tokenCharacter(text[end]))
            ++end;
        if (end == i) {
            out += text[i++];
            continue;
        }
        std::string_view run = text.substr(i, end - i);
        out += looksLikeToken(run) ? LogValue::withheld : run;
        i = end;
    }
    return out;
}

} // namespace

LogValue::LogValue(const Error& error) : LogValue(error.text, 0) {}

// The unnamed int only tells this private constructor apart from the public ones. In the loop, the
// unsigned cast keeps UTF-8 bytes from 0x80 up out of the control range where char is signed.
LogValue::LogValue(std::string_view text, int) {
    if (text.size() > longest)
        text = text.substr(0, longest);
    std::string clean(text);
    // One line per record, whatever a path holds.
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    text_ = withheldTokens(clean);
}

std::string LogRecord::text() const {
    std::string out(message);
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& [key, value] = fields[i];
        out += i ? " " : ": ";
        out += key;
        out += '=';
        // An empty value is quoted so that it shows as key="". Backslashes are doubled only inside
        // quotes, so a\b is written unchanged but "a\b c" gets two.
        if (!value.empty() && value.find_first_of(" \"") == std::string::npos) {
            out += value;
            continue;
        }
        out += '"';
        for (char c : value) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

void StderrLogSink::write(const LogRecord& record) {
    std::string line = program_ + "[" + std::string(Log::name(record.level)) + "] " + record.text() + "\n";
    std::fputs(line.c_str(), stderr);
}

void Log::write(LogLevel level, LogText message, std::initializer_list<LogField> fields) {
    if (static_cast<int>(level) < minimum.load(std::memory_order_relaxed))
        return;
    LogRecord record;
    record.level = level;
    record.message = message.view();
    record.fields.reserve(fields.size());
    for (const auto& f : fields)
        record.fields.emplace_back(f.key.view(), f.value.text());
    std::shared_ptr<LogSink> sink;
    {
        // Only copying the pointer needs the lock. The copy keeps the sink alive if setSink()
        // replaces it during the write, and a slow sink does not hold up other threads, so a sink
        // must expect concurrent calls.
        std::lock_guard g(sinkLock);
        sink = sinkSlot();
    }
    sink->write(record);
}

std::shared_ptr<LogSink> Log::setSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard g(sinkLock);
    auto previous = std::move(sinkSlot());
    sinkSlot() = sink ? std::move(sink) : std::make_shared<StderrLogSink>();
    return previous;
}

LogLevel Log::setMinimum(LogLevel level) {
    return static_cast<LogLevel>(minimum.exchange(static_cast<int>(level)));
}

std::string_view Log::name(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    }
    return "info";
}

} // namespace morvo
