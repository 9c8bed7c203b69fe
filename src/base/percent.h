#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace morvo {

// Percent-encoding for URL parts and form bodies.
struct Percent {
    Percent() = delete;
    // ASCII letters and digits, and the characters of `keep`, stay as they are; every other byte
    // becomes "%XX" with upper-case hexadecimal digits.
    static std::string encode(std::string_view text, std::string_view keep);
    // Reads "%XX" escapes back; no value for a broken escape. A form body writes a blank as "+".
    enum class Plus { AsIs, Blank };
    static std::optional<std::string> decode(std::string_view text, Plus plus = Plus::AsIs);
    // What RFC 3986 calls unreserved, besides letters and digits.
    static constexpr std::string_view unreserved = "-._~";
};

} // namespace morvo
