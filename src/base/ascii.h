#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

// Byte-wise text work for protocol names, header fields, file extensions, language tags and
// stored fields: only the ASCII letters have a case, whatever the process's locale.
struct Ascii {
    Ascii() = delete;
    static constexpr char lower(char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    static std::string lower(std::string_view text);
    static bool equalIgnoringCase(std::string_view a, std::string_view b);
    // The parts between the separators: n separators give n + 1 parts, empty ones included.
    static std::vector<std::string_view> split(std::string_view text, char separator);
};

} // namespace morvo
