#pragma once

#include "base/json.h"

#include <string>

namespace morvo {

// The model shapes a shared visual copy may carry for each kind: the program's download reader
// takes nothing else, so the team server refuses anything else on upload.
struct CopyShape {
    CopyShape() = delete;
    static bool fits(const std::string& kind, const Json& model);
};

} // namespace morvo
