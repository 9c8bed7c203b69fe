#pragma once
// The values an edit may write into a part of a text model: the model format's types and ranges and
// the engine's rules, so an applied edit never leaves a model the engine copy refuses.
#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace morvo::model_rules {

// The part keys an edit of a text model may change.
inline constexpr std::string_view editableKeys[] = {"color",       "rotation_deg",   "position",
                                                    "size",        "pattern",        "material",
                                                    "reflectance", "night_emission", "vertex_colors"};

// Why `value` cannot be the part's `key` (one of the editable part keys), or nothing when it can.
// `part` is the part the value goes into (vertex colours follow its vertex count).
std::optional<std::string> valueProblem(std::string_view key, const Json& value, const Json& part);

// Why the edited part cannot replace the old one: a changed editable value that is not valid, or a
// position or size the old part had and the new one drops. Nothing when it can.
std::optional<std::string> partProblem(const Json& old, const Json& edited);

} // namespace morvo::model_rules
