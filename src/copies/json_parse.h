#pragma once
// JSON parsing that keeps the parser's own description of a syntax error, which the copies pass
// on unchanged.
#include "base/json.h"
#include "base/result.h"

#include <string_view>

namespace morvo {

Result<Json> parseJson(std::string_view text);

} // namespace morvo
