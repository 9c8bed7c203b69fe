#pragma once
// The two AI services a user can pay for with a personal key.
#include "platform/http.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morvo {

class Provider {
public:
    enum Kind { gpt, claude };

    constexpr Provider(Kind kind) : kind_(kind) {}
    // Exactly "OpenAI" or "Anthropic" (case-sensitive).
    static std::optional<Provider> fromRawValue(std::string_view raw);
    // `claude` for identifiers that start with "claude-", else `gpt`.
    static Provider forModel(std::string_view model);
    static constexpr std::array<Provider, 2> allCases() { return {Provider(gpt), Provider(claude)}; }

    constexpr Kind kind() const { return kind_; }
    // "OpenAI" / "Anthropic": also the display name inside messages.
    std::string rawValue() const;
    // The API origin of the deployment settings followed by "/v1/".
    std::string endpoint() const;
    // The vendor's published key prefix: "sk-" for OpenAI, "sk-ant-" for Anthropic.
    std::string_view keyPrefix() const;
    // Adds the key headers of this provider to `request`.
    void authorize(HttpRequest& request, const std::string& key) const;

    constexpr bool operator==(const Provider&) const = default;

private:
    Kind kind_;
};

} // namespace morvo
