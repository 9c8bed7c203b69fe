/*
 * Decides which model identifiers are accepted, supplies the short list of presets and turns an
 * identifier into text for display. The presets play no part in the validity check, so a
 * well-formed identifier outside the list is accepted and serves as its own label.
 */
#include "ai/ai_model.h"

namespace morvo {
namespace {

bool lowerOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

const std::vector<AIModel::Preset>& AIModel::presets() {
    // The order matters: preferred() falls back to the first entry.
    static const std::vector<Preset> table = {
        {"gpt-4.1-mini", "GPT-4.1 mini"},
        {"gpt-4.1", "GPT-4.1"},
        {"gpt-5.4-mini", "GPT-5.4 mini"},
        {"gpt-5.4", "GPT-5.4"},
        {"gpt-5.5", "GPT-5.5"},
        {"claude-sonnet-4-6", "Claude Sonnet 4.6"},
        {"claude-opus-4-6", "Claude Opus 4.6"},
        {"claude-haiku-4-5", "Claude Haiku 4.5"},
    };
    return table;
}

bool AIModel::valid(std::string_view id) {
    std::string_view rest;
    if (id.starts_with("gpt-"))
        rest = id.substr(4);
    else if (id.starts_with("claude-"))
        rest = id.substr(7);
    else
        return false;
    // "gpt-" alone leaves an empty rest and stops here, before front() could read from it.
    if (rest.empty() || rest.size() > 80 || !lowerOrDigit(rest.front()))
        return false;
    for (char c : rest)
        if (!lowerOrDigit(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

std::string AIModel::preferred(const Settings& settings) {
    if (auto chosen = settings.string(std::string(setting)); chosen && valid(*chosen))
        return *chosen;
    return presets().front().first;
}

std::string AIModel::label(std::string_view id) {
    for (const auto& [identifier, label] : presets())
        if (identifier == id)
            return label;
    return std::string(id);
}

} // namespace morvo
