#pragma once
// What a provider's refusal or a broken transfer means to the user: one text per cause, read from the
// status and the documented error fields (OpenAI {"error": {"type", "code", "message"}}, Anthropic
// {"type": "error", "error": {"type", "message"}}).
#include "ai/provider.h"
#include "platform/http.h"

#include <chrono>
#include <optional>
#include <string>

namespace morvo::provider_errors {

// The text for a reply whose status names a cause every request shares (key refused, no permission,
// balance, rate limit, too much sent, refused by moderation, model missing, provider failing), or
// nothing when the caller's own text for that status applies.
std::optional<std::string> statusText(const HttpResponse& reply, Provider provider, const std::string& model);

// The conversation outgrew the model's context window: send less.
std::string contextFull();
// The account cannot use `model` (or the model is gone).
std::string unavailable(const std::string& model, const std::string& raw);

// The seconds a rate-limit refusal asks to wait before the next request ("retry-after" in seconds).
std::optional<std::chrono::seconds> retryAfter(const HttpResponse& reply, Provider provider);
// The rate-limit text with the time still to wait.
std::string rateLimited(Provider provider, std::chrono::seconds wait);

// The text for a request that got no complete reply: cancelled, cut off while it arrived, or no
// connection at all.
std::string transportText(const HttpError& error, Provider provider);

} // namespace morvo::provider_errors
