#pragma once
// What a shared copy must be for the program to read it back: the checks are made on upload so the
// library never hands out a copy the program would refuse.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvo::team {

struct CopyCheck {
    CopyCheck() = delete;
    static constexpr std::size_t limit = 25165824; // bytes
    static constexpr std::size_t depth = 256;      // nested arrays and objects
    // Values of any kind in one copy: a full-size copy averages six bytes or more a value. The
    // program's reader builds a tree of the whole copy, at tens of bytes a value.
    static constexpr std::size_t elements = 4194304;

    // What the server keeps of a copy it accepts.
    struct Found {
        std::string kind;
        std::string name;
    };

    // The deepest nesting of arrays and objects in a JSON text, counted without parsing it; stops
    // counting once past `cap`.
    static std::size_t nesting(std::string_view text, std::size_t cap);
    // The reason (a short English text) a copy is refused, or nothing and its kind and name. One
    // streaming pass of the parser the program reads copies with, which builds no tree.
    static std::optional<std::string> problem(std::string_view body, Found& copy);
};

} // namespace morvo::team
