/*
 * Parses, writes and compares JSON values. `parse` and `read` both refuse raw NULs and deep
 * nesting before the parser runs, and differ in that only `read` says why it failed. `write` uses
 * its own recursive writer, so that member order and slash escaping follow the requested form. The
 * small accessors answer a wrong type with an empty result instead of throwing.
 */
#include "base/json.h"

#include "base/language.h"
#include "base/utf8.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace morvo {
namespace {

void writeString(std::string& out, std::string_view raw, bool escapeSlash) {
    // Strings that are not valid UTF-8 are written with replacement characters, never dropped.
    std::string fixed;
    std::string_view s = raw;
    if (!Utf8::valid(raw)) {
        fixed = Utf8::lossy(raw);
        s = fixed;
    }
    out.push_back('"');
    for (char ch : s) {
        // Unsigned, because where `char` is signed the bytes of a multi-byte character would be
        // negative and fall under the control-character test below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '/':
            if (escapeSlash)
                out.append("\\/");
            else
                out.push_back('/');
            break;
        default:
            if (c < 0x20) {
                static constexpr char digits[] = "0123456789abcdef";
                out.append("\\u00");
                out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

void writeValue(std::string& out, const Json& v, JsonForm form) {
    switch (v.type()) {
    case Json::value_t::null:
        out.append("null");
        break;
    case Json::value_t::boolean:
        out.append(v.get<bool>() ? "true" : "false");
        break;
    case Json::value_t::number_integer:
        out.append(std::to_string(v.get<std::int64_t>()));
        break;
    case Json::value_t::number_unsigned:
        out.append(std::to_string(v.get<std::uint64_t>()));
        break;
    case Json::value_t::number_float: {
        double d = v.get<double>();
        // JSON has no notation for infinity or NaN.
        if (!std::isfinite(d)) {
            out.append("null");
        } else {
            // The library's own formatting keeps a float recognisable: 1.0 is written as "1.0" and
            // not "1", so it reads back as a float.
            out.append(Json(d).dump());
        }
        break;
    }
    case Json::value_t::string:
        writeString(out, v.get_ref<const std::string&>(), form == JsonForm::SortedEscaped);
        break;
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first)
                out.push_back(',');
            first = false;
            writeValue(out, e, form);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        out.push_back('{');
        // Pointers into `v`, so sorting moves no values; they hold because `v` is not changed
        // while it is written.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it)
            members.emplace_back(&it.key(), &it.value());
        // Sorted by the raw bytes of the keys, before escaping: "B" (66) comes before "a" (97).
        // `Ordered` keeps the order in which the value iterates.
        if (form != JsonForm::Ordered)
            std::stable_sort(members.begin(), members.end(),
                             [](auto& a, auto& b) { return *a.first < *b.first; });
        bool first = true;
        for (auto& [k, e] : members) {
            if (!first)
                out.push_back(',');
            first = false;
            writeString(out, *k, form == JsonForm::SortedEscaped);
            out.push_back(':');
            writeValue(out, *e, form);
        }
        out.push_back('}');
        break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        // Neither type has a JSON form; null keeps the surrounding text valid.
        out.append("null");
        break;
    }
}

} // namespace

std::optional<Json> JsonText::parse(std::string_view text) {
    // JSON never holds a raw NUL; the parser would otherwise stop reading there.
    if (text.find('\0') != std::string_view::npos || tooDeep(text))
        return std::nullopt;
    try {
        // The two flags turn exceptions on and refuse comments; a syntax error is thrown and
        // becomes an empty result below.
        Json v = Json::parse(text.begin(), text.end(), nullptr, true, false);
        if (v.is_discarded())
            return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Result<Json> JsonText::read(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return fail("syntax error while parsing value - invalid character NUL");
    // Same checks as in `parse`, here each with its own reason for the user.
    if (tooDeep(text))
        return fail(tooDeepText());
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at …": the bracketed id says nothing to a user.
        if (what.starts_with("[") && what.find("] ") != std::string::npos)
            what = what.substr(what.find("] ") + 2);
        return fail(what);
    }
}

// The parser keeps its own stack, but the tree it builds is copied by recursion when an object's
// members move (a member after a deep one), so the depth is settled before it starts.
bool JsonText::tooDeep(std::string_view text) {
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        // Brackets inside a string do not nest, so the whole string is skipped. A backslash skips
        // the character after it, which keeps \" from ending the string early. An unterminated
        // string simply runs to the end of the text.
        case '"':
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            break;
        case '[':
        case '{':
            // Exactly `deepest` levels still pass. Only open levels count: "[[1],[2]]" reaches 2,
            // since the first inner array closes before the second opens.
            if (++depth > deepest)
                return true;
            break;
        case ']':
        case '}':
            // Below zero the text is broken there, and the parser stops at that point.
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

std::string JsonText::tooDeepText() {
    return L("anidado a demasiada profundidad (más de " + std::to_string(deepest) + " niveles)",
             "nested too deep (more than " + std::to_string(deepest) + " levels)");
}

std::string JsonText::write(const Json& value, JsonForm form) {
    std::string out;
    writeValue(out, value, form);
    return out;
}

std::optional<std::int64_t> JsonText::integer(const Json& v) {
    if (v.is_number_integer()) {
        // `is_number_integer` holds for unsigned values too, and those above INT64_MAX would turn
        // negative in the conversion.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 3.0 gives 3, while 3.5 gives nothing. The limit lies just under 2^63 (about 9.223e18),
        // beyond which the cast to a 64-bit integer is undefined.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Integers are converted too; beyond 2^53 the result may be rounded to the nearest double.
std::optional<double> JsonText::number(const Json& v) {
    if (v.is_number())
        return v.get<double>();
    return std::nullopt;
}

// Deep equality in which numbers compare by value, whatever type they are stored as, at every
// level.
bool JsonText::same(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        // One float is enough to compare both as doubles, so 1 equals 1.0.
        if (a.is_number_float() || b.is_number_float())
            return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned())
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        // One signed and one unsigned: the sign is tested first, because -1 cast to unsigned would
        // equal 18446744073709551615.
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            return s.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each key of `a` in `b` proves that the key
        // sets match; member order plays no part.
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto jt = b.find(it.key());
            if (jt == b.end() || !same(it.value(), *jt))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i]))
                return false;
        return true;
    }
    // Only non-numbers of one and the same type get here, such as strings, booleans and null.
    return a == b;
}

// The pointer leads into `object`, so it is good only while that value lives and is not changed. A
// member holding null gives a non-null pointer, unlike an absent one.
const Json* JsonText::member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

} // namespace morvo
