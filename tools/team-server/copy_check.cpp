#include "copy_check.h"

#include "base/copy_shape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace morvo::team {
namespace {

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Just past the JSON string that starts at text[i], or npos. Searched with memchr: a copy's sheet
// is most of its bytes.
std::size_t pastString(std::string_view text, std::size_t i) {
    const char* base = text.data();
    const std::size_t n = text.size();
    std::size_t quote = 0;
    for (++i; i < n;) {
        if (quote < i) {
            auto q = static_cast<const char*>(std::memchr(base + i, '"', n - i));
            if (!q)
                return std::string_view::npos;
            quote = static_cast<std::size_t>(q - base);
        }
        auto escape = static_cast<const char*>(std::memchr(base + i, '\\', quote - i));
        if (!escape)
            return quote + 1;
        i = static_cast<std::size_t>(escape - base) + 2;
    }
    return std::string_view::npos;
}

// Whether every byte is printable ASCII other than "\", eight bytes at a time.
bool plainText(std::string_view s) {
    if (std::memchr(s.data(), '\\', s.size()))
        return false;
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        std::uint64_t del = x ^ (0x7f * ones);
        // A high bit, a byte below 0x20, a byte equal to 0x7f.
        if ((x & highs) | ((x - 0x20 * ones) & ~x & highs) | ((del - ones) & ~del & highs))
            return false;
    }
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                       [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Just past the value that starts at text[i], found but not checked: the parser checks it.
std::size_t pastValue(std::string_view text, std::size_t i) {
    if (i >= text.size())
        return std::string_view::npos;
    if (text[i] == '"')
        return pastString(text, i);
    if (text[i] != '{' && text[i] != '[') {
        while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !blank(text[i]))
            ++i;
        return i;
    }
    std::size_t level = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            i = pastString(text, i);
            if (i == std::string_view::npos)
                return i;
            --i;
        } else if (c == '{' || c == '[') {
            ++level;
        } else if ((c == '}' || c == ']') && --level == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Where the text of the top-level "png" lies, between its quotes, when the body is an object with
// one such member whose text is printable ASCII without escapes. That text is valid as it stands,
// so the parser is spared the largest part of a copy. Anything else is left to the parser.
std::optional<std::pair<std::size_t, std::size_t>> plainPng(std::string_view text) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && blank(text[i]))
            ++i;
    };
    skipBlanks();
    if (i >= text.size() || text[i] != '{')
        return std::nullopt;
    ++i;
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (;;) {
        skipBlanks();
        if (i >= text.size() || text[i] != '"')
            return std::nullopt;
        std::size_t keyEnd = pastString(text, i);
        if (keyEnd == std::string_view::npos)
            return std::nullopt;
        bool isPng = text.substr(i, keyEnd - i) == "\"png\"";
        i = keyEnd;
        skipBlanks();
        if (i >= text.size() || text[i] != ':')
            return std::nullopt;
        ++i;
        skipBlanks();
        std::size_t end = pastValue(text, i);
        if (end == std::string_view::npos)
            return std::nullopt;
        if (isPng) {
            if (found || text[i] != '"' || !plainText(text.substr(i + 1, end - i - 2)))
                return std::nullopt;
            found = std::pair{i + 1, end - 1};
        }
        i = end;
        skipBlanks();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (i < text.size() && text[i] == '}')
            return found;
        return std::nullopt;
    }
}

} // namespace

std::size_t CopyCheck::nesting(std::string_view text, std::size_t cap) {
    std::size_t level = 0, deepest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            std::size_t end = pastString(text, i);
            if (end == std::string_view::npos)
                break;
            i = end - 1;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++level);
            if (deepest > cap)
                return deepest;
        } else if ((c == ']' || c == '}') && level > 0)
            --level;
    }
    return deepest;
}

std::optional<std::string> CopyCheck::problem(std::string_view body, Json& copy) {
    // Counted first: the parser and the program's reader need not walk a hostile depth.
    if (nesting(body, depth) > depth)
        return "the copy is nested too deeply";
    std::optional<Json> doc;
    if (auto png = plainPng(body)) {
        std::string rest;
        rest.reserve(body.size() - (png->second - png->first));
        rest.append(body.substr(0, png->first)).append(body.substr(png->second));
        doc = JsonText::parse(rest);
    } else {
        doc = JsonText::parse(body);
    }
    if (!doc || !doc->is_object())
        return "the body is not a JSON object";
    const Json* kind = JsonText::member(*doc, "kind");
    const Json* model = JsonText::member(*doc, "model");
    const Json* name = JsonText::member(*doc, "name");
    const Json* png = JsonText::member(*doc, "png");
    if (!kind || !kind->is_string() || (*kind != "native" && *kind != "sdk" && *kind != "sprite"))
        return "\"kind\" must be \"native\", \"sdk\" or \"sprite\"";
    if (!model || !model->is_object())
        return "\"model\" must be an object";
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty() ||
        codePoints(name->get_ref<const std::string&>()) > 200)
        return "\"name\" must be a text of 1 to 200 characters";
    if (png && !png->is_string())
        return "\"png\" must be a text";
    if (*kind == "sprite" && !png)
        return "a sprite copy needs its \"png\" sheet";
    if (!CopyShape::fits(kind->get<std::string>(), *model))
        return "\"model\" does not have the shape of its kind";
    copy = std::move(*doc);
    return std::nullopt;
}

} // namespace morvo::team
