#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvo {

struct Utf8 {
    Utf8() = delete;
    static bool valid(std::string_view text);
    // Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
    static std::string lossy(std::string_view bytes);
    // The number of user-perceived characters (extended grapheme clusters) of valid UTF-8.
    static size_t length(std::string_view text);
    // The first n user-perceived characters.
    static std::string prefix(std::string_view text, size_t n);
    // Without leading and trailing Unicode white space and line breaks.
    static std::string trim(std::string_view text);
    static bool isSpace(char32_t c);
    // The bytes of the line break at `at` (LF, VT, FF, CR, NEL, LS or PS, as scripts count lines);
    // 0 when none starts there.
    static size_t lineBreak(std::string_view text, size_t at);
};

} // namespace morvo
