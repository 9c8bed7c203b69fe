/*
 * Locates the strings of a JSON text and the quoted tokens of a script by byte offset, and escapes
 * text to be put inside a JSON string. The JSON side is a recursive-descent scanner that moves one
 * cursor through the text, appends a span per string and succeeds only when the whole text is a
 * single value. The script side splits the text into lines and pairs up quote characters within
 * each one. Offsets count from the start of the given text and exclude the quotes, so replacing
 * the bytes from `begin` up to `end` leaves the quotes in place.
 */
#include "catalog/text_spans.h"

#include "base/json.h"
#include "base/utf8.h"

#include <cstdio>

namespace morvo {
namespace {

// Good for one run, since the cursor is not reset. Each successful step leaves `i_` just past what
// it consumed. After a failure the cursor may stand mid-token and spans already appended stay in
// the output, so the caller has to drop them.
class JsonScanner {
public:
    explicit JsonScanner(std::string_view text) : t_(text) {}

    bool run(std::vector<JsonSpan>& out) {
        out_ = &out;
        space();
        if (!value("", 0))
            return false;
        space();
        // Requiring the cursor at the end refuses trailing text, as in "{} x".
        return i_ == t_.size();
    }

private:
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
            ++i_;
    }

    // Writes one code point as UTF-8, for example 0xE9 as C3 A9. Four bytes are enough because a
    // surrogate pair gives at most 0x10FFFF, and the caller replaces lone surrogates first.
    static void append(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Reads four hexadecimal digits, the first being the highest, so "00e9" gives 0xE9. After a
    // bad digit the cursor has already moved past it, so a caller that wants to go on must restore
    // the position itself.
    bool hex4(std::uint32_t& c) {
        if (i_ + 4 > t_.size())
            return false;
        c = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = t_[i_++];
            c <<= 4;
            if (h >= '0' && h <= '9')
                c |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                c |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                c |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // At an opening quote: the decoded string and where its inside lies.
    bool string(JsonSpan& span) {
        ++i_;
        span.begin = i_;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '"') {
                span.end = i_++;
                return true;
            }
            // Where `char` is signed, bytes from 0x80 up are negative; without the cast they would
            // be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                span.value += c;
                ++i_;
                continue;
            }
            if (++i_ >= t_.size())
                return false;
            const char e = t_[i_++];
            switch (e) {
            case '"':
                span.value += '"';
                break;
            case '\\':
                span.value += '\\';
                break;
            case '/':
                span.value += '/';
                span.slashEscaped = true;
                break;
            case 'b':
                span.value += '\b';
                break;
            case 'f':
                span.value += '\f';
                break;
            case 'n':
                span.value += '\n';
                break;
            case 'r':
                span.value += '\r';
                break;
            case 't':
                span.value += '\t';
                break;
            case 'u': {
                std::uint32_t c1 = 0;
                if (!hex4(c1))
                    return false;
                if (c1 >= 0xD800 && c1 < 0xDC00 && i_ + 1 < t_.size() && t_[i_] == '\\' &&
                    t_[i_ + 1] == 'u') {
                    // When the second escape is not a low surrogate, the cursor goes back so that
                    // the main loop reads it by itself. D83D followed by 0041 thus gives U+FFFD
                    // and then "A", and a malformed second escape still fails there.
                    const size_t back = i_;
                    i_ += 2;
                    std::uint32_t c2 = 0;
                    if (hex4(c2) && c2 >= 0xDC00 && c2 < 0xE000)
                        c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                    else
                        i_ = back;
                }
                // A surrogate on its own has no UTF-8 form, so U+FFFD takes its place and the
                // decoded value stays valid UTF-8.
                append(span.value, c1 >= 0xD800 && c1 < 0xE000 ? 0xFFFD : c1);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    // Scans one value at the cursor. `path` and `depth` describe that value and are extended for
    // each nested call; the depth limit also bounds the recursion. Leading spaces must already be
    // skipped.
    bool value(const std::string& path, int depth) {
        if (depth > JsonText::deepest || i_ >= t_.size())
            return false;
        const char c = t_[i_];
        if (c == '"') {
            JsonSpan span;
            span.path = path;
            span.depth = depth;
            if (!string(span))
                return false;
            out_->push_back(std::move(span));
            return true;
        }
        if (c == '{') {
            ++i_;
            space();
            if (i_ < t_.size() && t_[i_] == '}')
                return ++i_, true;
            // After a comma the loop demands another name, so a trailing comma as in {"a":1,}
            // fails. In arrays the same happens because "]" is not a value.
            for (;;) {
                space();
                if (i_ >= t_.size() || t_[i_] != '"')
                    return false;
                JsonSpan key;
                key.name = true;
                // A name lies inside this object, so it gets the same depth as its member's value.
                // In {"units":[{"model":"x"}]} the name "units" has depth 1, while "model" and "x"
                // both have depth 3 and the path "units[0].model".
                key.depth = depth + 1;
                if (!string(key))
                    return false;
                key.path = path.empty() ? key.value : path + "." + key.value;
                // Copied before `key` is moved into the output, because the path is still needed
                // for the member's value.
                const std::string child = key.path;
                out_->push_back(std::move(key));
                space();
                if (i_ >= t_.size() || t_[i_++] != ':')
                    return false;
                space();
                if (!value(child, depth + 1))
                    return false;
                space();
                if (i_ >= t_.size())
                    return false;
                if (t_[i_] == '}')
                    return ++i_, true;
                if (t_[i_++] != ',')
                    return false;
            }
        }
        if (c == '[') {
            ++i_;
            space();
            if (i_ < t_.size() && t_[i_] == ']')
                return ++i_, true;
            for (size_t n = 0;; ++n) {
                space();
                if (!value(path + "[" + std::to_string(n) + "]", depth + 1))
                    return false;
                space();
                if (i_ >= t_.size())
                    return false;
                if (t_[i_] == ']')
                    return ++i_, true;
                if (t_[i_++] != ',')
                    return false;
            }
        }
        // A rest shorter than the literal simply does not match. Letters that follow directly, as
        // in "truex", are refused by the caller, which expects a separator, a closing bracket or
        // the end.
        for (std::string_view literal : {"true", "false", "null"})
            if (t_.substr(i_, literal.size()) == literal)
                return i_ += literal.size(), true;
        return number();
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        auto digits = [&] {
            const size_t start = i_;
            while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
                ++i_;
            return i_ > start;
        };
        if (i_ < t_.size() && t_[i_] == '-')
            ++i_;
        // A leading zero is consumed alone. In "01" the "1" is left over, and the caller refuses
        // it.
        if (i_ < t_.size() && t_[i_] == '0')
            ++i_;
        else if (!digits())
            return false;
        // The comma operator steps over the point before digits are required, so "1." fails while
        // "1.5" passes.
        if (i_ < t_.size() && t_[i_] == '.' && (++i_, !digits()))
            return false;
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-'))
                ++i_;
            if (!digits())
                return false;
        }
        return true;
    }

    std::string_view t_;
    size_t i_ = 0;
    std::vector<JsonSpan>* out_ = nullptr;
};

} // namespace

std::optional<std::vector<JsonSpan>> TextSpans::json(std::string_view text) {
    // The scanner checks the grammar and the depth; UTF-8 is checked over the whole text at once.
    if (!Utf8::valid(text))
        return std::nullopt;
    std::vector<JsonSpan> out;
    if (!JsonScanner(text).run(out))
        return std::nullopt;
    return out;
}

// The same lines and tokens as the reference search of scripts, with where each token lies.
std::vector<ScriptSpan> TextSpans::script(std::string_view text) {
    std::vector<ScriptSpan> out;
    // Quote kinds are not matched with each other: any of the three closes a token opened by any
    // other. The line "it's", written in double quotes, gives the token `it`, and its last quote
    // stays unpaired.
    auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    std::int64_t line = 1;
    auto scan = [&](size_t from, size_t to) {
        size_t i = from;
        while (i < to) {
            size_t open = i;
            while (open < to && !quote(text[open]))
                ++open;
            if (open >= to)
                return;
            size_t close = open + 1;
            while (close < to && !quote(text[close]))
                ++close;
            // An unpaired quote ends the line's scan; tokens do not run on into the next line.
            if (close >= to)
                return;
            // Two quotes in a row give no token, and the second one becomes a possible opener. In
            // `""a"` the first pair is skipped and `a` is found at bytes 2 to 3.
            if (close == open + 1) {
                i = close;
                continue;
            }
            out.push_back(ScriptSpan{line, open + 1, close});
            i = close + 1;
        }
    };
    size_t start = 0, i = 0;
    while (i < text.size()) {
        const size_t width = Utf8::lineBreak(text, i);
        if (!width) {
            ++i;
            continue;
        }
        scan(start, i);
        ++line;
        // Skipping the full width makes a break of several bytes count as one line.
        i += width;
        start = i;
    }
    // The last line may have no break after it and would be missed without this call.
    scan(start, text.size());
    return out;
}

std::string TextSpans::jsonEscape(std::string_view value, bool escapeSlash) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '/':
            out += escapeSlash ? "\\/" : "/";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace morvo
