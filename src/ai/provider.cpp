#include "ai/provider.h"

#include "base/config.h"

namespace morvo {

std::optional<Provider> Provider::fromRawValue(std::string_view raw) {
    if (raw == "OpenAI")
        return Provider(gpt);
    if (raw == "Anthropic")
        return Provider(claude);
    return std::nullopt;
}

Provider Provider::forModel(std::string_view model) {
    return Provider(model.starts_with("claude-") ? claude : gpt);
}

std::string Provider::rawValue() const {
    return kind_ == claude ? "Anthropic" : "OpenAI";
}

std::string Provider::endpoint() const {
    const Config& config = Config::shared();
    std::string origin = kind_ == claude ? config.anthropicOrigin : config.openaiOrigin;
    // Request paths are appended without a leading slash, so the base must end in exactly one.
    while (origin.ends_with('/'))
        origin.pop_back();
    return origin + "/v1/";
}

std::string_view Provider::keyPrefix() const {
    return kind_ == claude ? "sk-ant-" : "sk-";
}

void Provider::authorize(HttpRequest& request, const std::string& key) const {
    if (kind_ == claude) {
        request.headers.emplace_back("x-api-key", key);
        request.headers.emplace_back("anthropic-version", "2023-06-01");
    } else {
        request.headers.emplace_back("Authorization", "Bearer " + key);
    }
}

} // namespace morvo
