#pragma once
#include "base/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvo {

// Objects keep their members in insertion order, so records can be written in declaration order.
using Json = nlohmann::ordered_json;

enum class JsonForm {
    Ordered,       // compact, keys as inserted, "/" unescaped
    Sorted,        // compact, keys sorted, "/" unescaped
    SortedEscaped, // compact, keys sorted, "/" written as "\/"
};

struct JsonText {
    JsonText() = delete;
    // Arrays and objects nested deeper than this are refused by every parser here. It is
    // simdjson's own limit, and the code that walks a parsed tree (copies, writes, comparisons)
    // recurses, which a thread's stack holds at this depth with room to spare.
    static constexpr int deepest = 1024;
    // Parses standard JSON (any top-level value); no value on any syntax error, invalid UTF-8 or
    // nesting deeper than `deepest`.
    static std::optional<Json> parse(std::string_view text);
    // The same, with why not: the parser's own description of a syntax error, or `tooDeepText`.
    static Result<Json> read(std::string_view text);
    // True when arrays and objects in `text` nest deeper than `deepest`: one pass, no recursion,
    // strings skipped and nothing else checked.
    static bool tooDeep(std::string_view text);
    // Why a text nested deeper than `deepest` is refused, in the current language.
    static std::string tooDeepText();
    // Compact text in the given form. Non-ASCII stays UTF-8; integral doubles keep a fraction-free
    // form only when they were integers to begin with.
    static std::string write(const Json& value, JsonForm form = JsonForm::Ordered);
    // The value as an integer when it is an integral number (booleans are never numbers).
    static std::optional<std::int64_t> integer(const Json& value);
    // The value as a double when it is a number (booleans are never numbers).
    static std::optional<double> number(const Json& value);
    // Deep equality that ignores the order of object members and compares numbers by value.
    static bool same(const Json& a, const Json& b);
    // Member lookup that answers null when `object` is not an object or lacks `key`.
    static const Json* member(const Json& object, std::string_view key);
};

} // namespace morvo
