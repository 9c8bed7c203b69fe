#pragma once
#include <string>
#include <string_view>

namespace morvo {

struct Uuid {
    Uuid() = delete;
    // A fresh random (version 4) UUID in canonical upper-case form: 8-4-4-4-12 hex digits.
    static std::string random();
    // Whether the text has that form (36 characters, upper-case hex digits in 8-4-4-4-12 groups).
    static bool valid(std::string_view text);
};

} // namespace morvo
