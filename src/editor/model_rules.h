#pragma once
// The values an edit may write into a part of a text model: the model format's types and ranges and
// the engine's rules, so an applied edit never leaves a model the engine copy refuses.
#include "base/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvo::model_rules {

// The part keys an edit of a text model may change.
inline constexpr std::string_view editableKeys[] = {"color",       "rotation_deg",   "position",
                                                    "size",        "pattern",        "material",
                                                    "reflectance", "night_emission", "vertex_colors"};

// Longest name or pattern an edit may write, in user-perceived characters and in UTF-8 bytes.
inline constexpr size_t textLimit = 80;
inline constexpr size_t textBytes = 1024;

// Why `text` cannot be written as a model's name or a part's pattern: empty, longer than the limit,
// or holding control characters or the embedding, override and isolate characters that reorder what
// is shown around them. Nothing when it can.
std::optional<std::string> textProblem(std::string_view what, const Json& text);

// Why `value` cannot be the part's `key` (one of the editable part keys), or nothing when it can.
// `part` is the part the value goes into (vertex colours follow its vertex count); a material must be
// one of `palette`'s "materials" (the project's materials.json).
std::optional<std::string> valueProblem(std::string_view key, const Json& value, const Json& part,
                                        const Json& palette);

// Why the edited part cannot replace the old one: a changed editable value that is not valid, or a
// position or size the old part had and the new one drops. Nothing when it can.
std::optional<std::string> partProblem(const Json& old, const Json& edited, const Json& palette);

} // namespace morvo::model_rules
