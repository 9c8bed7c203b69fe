#pragma once
#include <string>

namespace morvo {

struct Uuid {
    Uuid() = delete;
    // A fresh random (version 4) UUID in canonical upper-case form: 8-4-4-4-12 hex digits.
    static std::string random();
};

} // namespace morvo
