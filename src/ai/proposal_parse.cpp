// Reading the proposal text out of a provider's reply.
#include "ai/proposal_client.h"

#include "base/utf8.h"

#include <algorithm>

namespace morvo {
namespace {

bool acceptable(const std::string& text) {
    if (text.size() > ProposalClient::proposalLimit)
        return false;
    auto value = JsonText::parse(text);
    return value && value->is_object();
}

const Json* arrayMember(const Json& object, std::string_view key) {
    const Json* member = JsonText::member(object, key);
    return member && member->is_array() ? member : nullptr;
}

bool stringMember(const Json& object, std::string_view key, std::string_view expected) {
    const Json* member = JsonText::member(object, key);
    return member && member->is_string() && member->get_ref<const std::string&>() == expected;
}

std::optional<std::string> anthropic(const Json& reply) {
    if (!stringMember(reply, "stop_reason", "end_turn"))
        return std::nullopt;
    const Json* content = arrayMember(reply, "content");
    if (!content)
        return std::nullopt;
    for (const Json& block : *content)
        if (!block.is_object())
            return std::nullopt;
    std::string joined;
    for (const Json& block : *content) {
        if (!stringMember(block, "type", "text"))
            continue;
        const Json* text = JsonText::member(block, "text");
        if (text && text->is_string())
            joined += text->get_ref<const std::string&>();
    }
    std::string text = Utf8::trim(joined);
    // Models sometimes wrap the object in a Markdown fence despite the instructions.
    if (text.starts_with("```json") && text.ends_with("```"))
        text = text.size() >= 10 ? text.substr(7, text.size() - 10) : std::string();
    if (!acceptable(text))
        return std::nullopt;
    return text;
}

std::optional<std::string> openai(const Json& reply) {
    if (!stringMember(reply, "status", "completed"))
        return std::nullopt;
    const Json* output = arrayMember(reply, "output");
    if (!output)
        return std::nullopt;
    for (const Json& item : *output)
        if (!item.is_object())
            return std::nullopt;
    for (const Json& item : *output) {
        if (!stringMember(item, "type", "message"))
            continue;
        const Json* content = arrayMember(item, "content");
        if (!content ||
            !std::all_of(content->begin(), content->end(), [](const Json& p) { return p.is_object(); }))
            continue;
        for (const Json& part : *content) {
            if (!stringMember(part, "type", "output_text"))
                continue;
            const Json* text = JsonText::member(part, "text");
            if (text && text->is_string() && acceptable(text->get_ref<const std::string&>()))
                return text->get_ref<const std::string&>();
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> ProposalClient::parse(ByteView body, Provider provider) {
    auto reply = JsonText::parse(asText(body));
    if (!reply || !reply->is_object())
        return std::nullopt;
    return provider == Provider::claude ? anthropic(*reply) : openai(*reply);
}

} // namespace morvo
