#pragma once
// The program's log: a fixed message and a few named fields per line, at one of four levels.
// Lines go to a sink; the default writes them to standard error, and the program installs one for
// the journal at start. Safe from any thread.
//
// Messages and field names are literals, and a field's value is a number, a path, an error's text
// or a literal word, so that nothing read from a file, a reply or the keyring can become a line by
// accident. Values that still look like a token are withheld.
#include "base/result.h"

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvo {

enum class LogLevel { debug, info, warning, error };

// A text fixed in the source.
class LogText {
public:
    template <std::size_t N> consteval LogText(const char (&text)[N]) : text_(text, N - 1) {}
    std::string_view view() const { return text_; }

private:
    std::string_view text_;
};

class LogValue {
public:
    LogValue(LogText word) : text_(word.view()) {}
    // A word written in the source, as "expired".
    template <std::size_t N> LogValue(const char (&word)[N]) : LogValue(std::string_view(word, N - 1), 0) {}
    // What the user was, or would have been, told.
    LogValue(const Error& error);
    template <class P>
    requires std::same_as<P, std::filesystem::path> LogValue(const P& path) : LogValue(path.string(), 0) {}
    template <class I>
    requires std::integral<I> LogValue(I n) {
        if constexpr (std::is_same_v<I, bool>)
            text_ = n ? "true" : "false";
        else
            text_ = std::to_string(n);
    }
    const std::string& text() const { return text_; }

    // Longer values are cut here.
    static constexpr std::size_t longest = 512;
    // What stands in for a value that looks like a token.
    static constexpr std::string_view withheld = "[withheld]";

private:
    LogValue(std::string_view text, int); // cleaned: cut, control characters replaced, tokens withheld
    std::string text_;
};

struct LogField {
    LogText key;
    LogValue value;
};

struct LogRecord {
    LogLevel level = LogLevel::info;
    std::string_view message;
    std::vector<std::pair<std::string_view, std::string>> fields;
    // "message: key=value key=\"two words\"".
    std::string text() const;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// "program[level] message: fields" on standard error, one line each.
class StderrLogSink : public LogSink {
public:
    explicit StderrLogSink(std::string program = "morvo") : program_(std::move(program)) {}
    void write(const LogRecord& record) override;

private:
    std::string program_;
};

struct Log {
    Log() = delete;
    static void debug(LogText message, std::initializer_list<LogField> fields = {}) {
        write(LogLevel::debug, message, fields);
    }
    static void info(LogText message, std::initializer_list<LogField> fields = {}) {
        write(LogLevel::info, message, fields);
    }
    static void warning(LogText message, std::initializer_list<LogField> fields = {}) {
        write(LogLevel::warning, message, fields);
    }
    static void error(LogText message, std::initializer_list<LogField> fields = {}) {
        write(LogLevel::error, message, fields);
    }
    static void write(LogLevel level, LogText message, std::initializer_list<LogField> fields);

    // Every later line goes to `sink`; nullptr brings back standard error. Gives the previous one.
    static std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink);
    // Lines below `level` are not written (info until changed). Gives the previous one.
    static LogLevel setMinimum(LogLevel level);
    static std::string_view name(LogLevel level);
};

} // namespace morvo
