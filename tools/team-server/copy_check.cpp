#include "copy_check.h"

#include "base/copy_shape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// How many of the first `n` bytes are printable ASCII other than '"' and '\\': the run a plain
// string's text is. A copy's sheet is most of its bytes, so this is the one pass over them.
std::size_t plainRun(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Compared as signed bytes, everything from 0x80 up is below ' ' too.
    const __m128i space = _mm_set1_epi8(' '), del = _mm_set1_epi8(0x7f), quote = _mm_set1_epi8('"'),
                  backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del)),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
        if (int mask = _mm_movemask_epi8(stop))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"' && p[i] != '\\')
        ++i;
    return i;
}

// Just past the JSON string that starts at text[i], or npos. Plain text is passed in one run, the
// rest searched with memchr.
std::size_t pastString(std::string_view text, std::size_t i) {
    const char* base = text.data();
    const std::size_t n = text.size();
    i += 1 + plainRun(base + i + 1, n - i - 1);
    if (i < n && text[i] == '"')
        return i + 1;
    std::size_t quote = 0;
    while (i < n) {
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
        if (isPng) {
            if (found || i >= text.size() || text[i] != '"')
                return std::nullopt;
            std::size_t end = i + 1 + plainRun(text.data() + i + 1, text.size() - i - 1);
            if (end >= text.size() || text[end] != '"')
                return std::nullopt;
            found = std::pair{i + 1, end};
            i = end + 1;
        } else {
            i = pastValue(text, i);
            if (i == std::string_view::npos)
                return std::nullopt;
        }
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
