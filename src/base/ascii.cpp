/*
 * Folds case and splits text byte by byte; the parts that split returns are views into the
 * caller's text, which must outlive them.
 */
#include "base/ascii.h"

#include <algorithm>

namespace morvo {

std::string Ascii::lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

bool Ascii::equalIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal takes no end for b and would
    // read past a shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string_view> Ascii::split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(separator, from);
        if (at == std::string_view::npos) {
            // The rest is added even when empty: "a," gives "a" and "", and empty text gives one
            // empty part.
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

} // namespace morvo
