// Reading the proposal text out of a provider's reply.
#include "ai/proposal_client.h"

#include "base/utf8.h"

#include <algorithm>
#include <optional>

namespace morvo {
namespace {

bool acceptable(const std::string& text) {
    if (text.size() > ProposalClient::proposalLimit)
        return false;
    auto value = JsonText::parse(text);
    return value && value->is_object();
}

// Longest lead-in sentence before the object ("Here is the updated model:").
constexpr size_t leadInLimit = 400;

// The object of a text that wraps it: after one line of prose, and/or inside a Markdown fence with or
// without a language word. Nothing when the text has another shape.
std::optional<std::string> unwrapped(std::string_view text) {
    const std::string trimmed = Utf8::trim(text);
    std::string_view t = trimmed;
    const size_t start = std::min(t.find("```"), t.find('{'));
    if (start == std::string_view::npos || start > leadInLimit)
        return std::nullopt;
    if (Utf8::trim(t.substr(0, start)).find('\n') != std::string::npos)
        return std::nullopt;
    t.remove_prefix(start);
    if (t.starts_with("```")) {
        t.remove_prefix(3);
        while (!t.empty() &&
               ((t.front() >= 'a' && t.front() <= 'z') || (t.front() >= 'A' && t.front() <= 'Z')))
            t.remove_prefix(1);
        if (t.size() < 3 || !t.ends_with("```"))
            return std::nullopt; // an open fence is a reply cut short
        t.remove_suffix(3);
    }
    std::string body = Utf8::trim(t);
    if (!acceptable(body))
        return std::nullopt;
    return body;
}

const Json* arrayMember(const Json& object, std::string_view key) {
    const Json* member = JsonText::member(object, key);
    return member && member->is_array() ? member : nullptr;
}

bool stringMember(const Json& object, std::string_view key, std::string_view expected) {
    const Json* member = JsonText::member(object, key);
    return member && member->is_string() && member->get_ref<const std::string&>() == expected;
}

using Outcome = ProposalReading::Outcome;
const ProposalReading incomplete{Outcome::Incomplete, {}};

ProposalReading anthropic(const Json& reply) {
    if (stringMember(reply, "stop_reason", "refusal"))
        return {Outcome::Refused, {}};
    if (stringMember(reply, "stop_reason", "model_context_window_exceeded"))
        return {Outcome::ContextFull, {}};
    if (!stringMember(reply, "stop_reason", "end_turn"))
        return incomplete;
    const Json* content = arrayMember(reply, "content");
    if (!content)
        return incomplete;
    for (const Json& block : *content)
        if (!block.is_object())
            return incomplete;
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
    if (!acceptable(text)) {
        auto inner = unwrapped(joined);
        if (!inner)
            return incomplete;
        text = std::move(*inner);
    }
    return {Outcome::Text, std::move(text)};
}

ProposalReading openai(const Json& reply) {
    if (stringMember(reply, "status", "failed"))
        return {Outcome::Failed, {}};
    if (stringMember(reply, "status", "incomplete")) {
        const Json* details = JsonText::member(reply, "incomplete_details");
        if (details && stringMember(*details, "reason", "content_filter"))
            return {Outcome::Refused, {}};
    }
    if (!stringMember(reply, "status", "completed"))
        return incomplete;
    const Json* output = arrayMember(reply, "output");
    if (!output)
        return incomplete;
    for (const Json& item : *output)
        if (!item.is_object())
            return incomplete;
    bool refused = false;
    // A part that holds the object inside a fence or after a lead-in counts only when no part holds
    // it plainly.
    std::optional<std::string> wrapped;
    for (const Json& item : *output) {
        if (!stringMember(item, "type", "message"))
            continue;
        const Json* content = arrayMember(item, "content");
        if (!content ||
            !std::all_of(content->begin(), content->end(), [](const Json& p) { return p.is_object(); }))
            continue;
        for (const Json& part : *content) {
            refused = refused || stringMember(part, "type", "refusal");
            if (!stringMember(part, "type", "output_text"))
                continue;
            const Json* text = JsonText::member(part, "text");
            if (!text || !text->is_string())
                continue;
            if (acceptable(text->get_ref<const std::string&>()))
                return {Outcome::Text, text->get_ref<const std::string&>()};
            if (!wrapped)
                wrapped = unwrapped(text->get_ref<const std::string&>());
        }
    }
    if (wrapped)
        return {Outcome::Text, std::move(*wrapped)};
    return refused ? ProposalReading{Outcome::Refused, {}} : incomplete;
}

} // namespace

ProposalReading ProposalClient::read(ByteView body, Provider provider) {
    auto reply = JsonText::parse(asText(body));
    if (!reply || !reply->is_object())
        return incomplete;
    return provider == Provider::claude ? anthropic(*reply) : openai(*reply);
}

std::optional<std::string> ProposalClient::parse(ByteView body, Provider provider) {
    auto reading = read(body, provider);
    if (reading.outcome != Outcome::Text)
        return std::nullopt;
    return std::move(reading.text);
}

} // namespace morvo
