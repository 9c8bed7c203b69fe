#pragma once
// Where the strings of a JSON document and the quoted tokens of a script lie in their bytes, so a
// rewrite can replace those bytes and nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

// One string of a JSON document: a member name or a value.
struct JsonSpan {
    std::string path;          // as the reference search writes it: "units[0].model"; a name has its member's
    bool name = false;         // a member name rather than a value
    int depth = 0;             // containers around it
    size_t begin = 0;          // first byte after the opening quote
    size_t end = 0;            // the closing quote
    std::string value;         // decoded
    bool slashEscaped = false; // the text writes "/" as "\/"
};

// One quoted token of a script line.
struct ScriptSpan {
    std::int64_t line = 0; // from 1, with the line breaks of the script search
    size_t begin = 0;      // first byte after the opening quote
    size_t end = 0;        // the closing quote
};

struct TextSpans {
    TextSpans() = delete;
    // Every string of a standard JSON text, in text order; none when it is not valid JSON.
    static std::optional<std::vector<JsonSpan>> json(std::string_view text);
    // The quoted tokens of a script, found as the reference search finds them.
    static std::vector<ScriptSpan> script(std::string_view text);
    // `value` as the inside of a JSON string: quotes, backslashes and control characters escaped,
    // "/" as "\/" when asked, everything else as it is.
    static std::string jsonEscape(std::string_view value, bool escapeSlash = false);
};

} // namespace morvo
