#pragma once
// Requests to the AI providers with the user's own key: the models a key can use, text proposals
// and sprite frame edits. Every operation answers its Reply exactly once on the main thread, with
// texts chosen by L() when the answer is made.
#include "ai/provider.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/reply.h"
#include "platform/platform.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvo {

// What a successful (HTTP 200) text-proposal reply holds.
struct ProposalReading {
    enum class Outcome {
        Text,        // `text` holds the proposal
        Incomplete,  // cut short (token limit) or no usable JSON object
        Refused,     // the model declined (a refusal, a content filter)
        Failed,      // the provider reports the response as failed
        ContextFull, // the conversation outgrew the model's context window
    };
    Outcome outcome = Outcome::Incomplete;
    std::string text;
};

struct ProposalClient {
    ProposalClient() = delete;

    // Told, before the reply, how long a rate-limited provider asked to wait before the next request.
    using Waited = std::function<void(std::chrono::seconds)>;

    static constexpr std::chrono::seconds listTimeout{20};
    static constexpr std::chrono::seconds requestTimeout{110};
    static constexpr std::chrono::seconds editTimeout{220};
    // Largest image argument (data URL text).
    static constexpr size_t imageLimit = 12'582'912;
    // Largest frame-edit reply body (the visual-copy limit).
    static constexpr size_t editReplyLimit = 25'165'824;
    // Largest side of an edited frame.
    static constexpr int editSide = 2048;
    // Largest proposal text read from a reply.
    static constexpr size_t proposalLimit = 524'288;
    // Text-proposal and model-list replies larger than this are not read at all.
    static constexpr size_t replyBodyLimit = 32 * 1024 * 1024;

    // The sorted identifiers usable with the stored key of `provider` (a list of strings).
    static void list(const Platform& platform, Provider provider, Reply reply);
    // A text proposal: the reply is the model's JSON object as text. No task when the reply was
    // already made (a bad image or model identifier).
    static std::shared_ptr<HttpTask> request(const Platform& platform, const std::string& prompt,
                                             const std::string& model,
                                             const std::optional<std::string>& image, const std::string& key,
                                             Reply reply, Waited waited = {});
    // An image edit of one PNG frame (OpenAI "gpt-image-" models): the reply is a PNG data URL.
    // No task when the reply was already made.
    static std::shared_ptr<HttpTask> editFrame(const Platform& platform, const std::string& model,
                                               const std::string& prompt,
                                               const std::optional<std::string>& image,
                                               const std::string& key, Reply reply, Waited waited = {});

    // The JSON body of a text proposal for `model`, from a content list of
    // {"type": "input_text", "text"} / {"type": "input_image", "image_url"} objects.
    static Json payload(const std::string& model, const Json& content);
    // The multipart/form-data body of a frame edit with the given boundary.
    static Bytes editBody(const std::string& boundary, const std::string& model, const std::string& prompt,
                          ByteView png);
    // The proposal text of a successful (HTTP 200) reply body, or nothing when it was cut short,
    // has no usable text, or the text is not a JSON object of at most 512 KiB (a complete object in a
    // Markdown fence or after a one-line lead-in counts). Pure, any thread.
    static std::optional<std::string> parse(ByteView body, Provider provider);
    // The same reading, saying why there is no text: a retry only helps after a truncation, so a
    // refusal or a failed response must not read like one.
    static ProposalReading read(ByteView body, Provider provider);
};

} // namespace morvo
