#pragma once
// Model identifiers offered to the user, the rule a typed identifier must pass, and labels.
#include "platform/settings.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvo {

struct AIModel {
    AIModel() = delete;
    using Preset = std::pair<std::string, std::string>; // identifier, label
    // Settings key of the modeler's remembered model.
    static constexpr std::string_view setting = "proposalModel";

    static const std::vector<Preset>& presets();
    // "gpt-" or "claude-", one lower-case letter or digit, then at most 79 of [a-z0-9._-].
    static bool valid(std::string_view identifier);
    // The remembered "proposalModel" when it is valid, else the first preset.
    static std::string preferred(const Settings& settings = Settings::shared());
    // The preset's label, or the identifier itself.
    static std::string label(std::string_view identifier);
};

} // namespace morvo
