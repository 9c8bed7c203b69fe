#pragma once
// What a shared copy must be for the program to read it back: the checks are made on upload so the
// library never hands out a copy the program would refuse.
#include "base/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvo::team {

struct CopyCheck {
    CopyCheck() = delete;
    static constexpr std::size_t limit = 25165824; // bytes
    static constexpr std::size_t depth = 256;      // nested arrays and objects

    // The deepest nesting of arrays and objects in a JSON text, counted without parsing it; stops
    // counting once past `cap`.
    static std::size_t nesting(std::string_view text, std::size_t cap);
    // The parsed copy, or the reason (a short English text) it is refused.
    static std::optional<std::string> problem(std::string_view body, Json& copy);
};

} // namespace morvo::team
