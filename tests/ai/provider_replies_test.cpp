// The providers' real reply shapes, as their published definitions give them (OpenAI's OpenAPI
// document: Response, OutputMessage, ReasoningItem, RefusalContent, ErrorResponse; the Anthropic
// SDK's types: Message, ThinkingBlock, RedactedThinkingBlock, StopReason, ErrorResponse), each
// mapped to what the user reads.
#include "ai/proposal_client.h"

#include "ai_test_support.h"
#include "base/base64.h"
#include "base/config.h"
#include "catalog/image.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

using test::Answer;
using test::capture;
using Outcome = ProposalReading::Outcome;

// The raw literal keeps its backslashes, so this is an object already escaped for use inside a
// JSON string: the bytes are {\"parts\":[]} and parsing the outer body turns them into
// {"parts":[]}. Unescaped quotes would end the surrounding "text" value early. It must stay above
// outputText and textBlock, which are built from it when the globals are initialised in order of
// definition.
const std::string object = R"({\"parts\":[]})";

// The content is pasted in as it stands as the elements of the array, so it must be zero or more
// JSON objects joined by commas.
std::string openaiMessage(const std::string& content) {
    return R"({"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[)" + content +
           "]}";
}
// Output takes comma-separated items and may be empty, which gives "output":[]. Extra goes in
// after the closing bracket of that array, so a non-empty one has to begin with its own comma. The
// template already writes incomplete_details as null; an extra that sets it puts its value later
// in the same object.
std::string openaiResponse(const std::string& status, const std::string& output,
                           const std::string& extra = "") {
    return R"({"id":"resp_1","object":"response","created_at":1741476542,"model":"gpt-5.4","status":")" +
           status + R"(","error":null,"incomplete_details":null,"output":[)" + output + "]" + extra + "}";
}
const std::string reasoning = R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":null})";
const std::string outputText =
    R"({"type":"output_text","text":")" + object + R"(","annotations":[],"logprobs":[]})";
const std::string refusalPart = R"({"type":"refusal","refusal":"I can't help with that."})";

// The stop reason is always written between quotes, so this helper can't produce a null one. Empty
// content gives an empty array, as the refusal row uses it.
std::string anthropicMessage(const std::string& stop, const std::string& content) {
    return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-haiku-4-5","content":[)" +
           content + R"(],"stop_reason":")" + stop +
           R"(","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":20}})";
}
const std::string thinking = R"({"type":"thinking","thinking":"Let me see.","signature":"EqQB"})";
const std::string redacted = R"({"type":"redacted_thinking","data":"EmwKAhgB"})";
const std::string textBlock = R"({"type":"text","text":")" + object + R"(","citations":null})";

// Drives a proposal through the fake platform from request to user text. GoogleTest builds a new
// fixture for each test, and the constructor sets the shared configuration again each time, before
// the test body sends its first request.
struct ProviderRepliesTest : ::testing::Test {
    ProviderRepliesTest() {
        Config config;
        // Names under .test are reserved and never resolve on the public internet, so a request
        // that got past the fake HTTP layer would not reach the real provider.
        config.openaiOrigin = "https://openai.test";
        config.anthropicOrigin = "https://anthropic.test";
        Config::setShared(config);
    }
    // What the user reads when the provider answers `status` with `body` to a text proposal.
    std::shared_ptr<Answer> propose(const std::string& model, int status, const std::string& body) {
        auto answer = std::make_shared<Answer>();
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns without a value
        // and doesn't compile in a method that returns one.
        EXPECT_TRUE(ProposalClient::request(p.platform(), "x", model, std::nullopt, "sk-k", capture(answer)));
        // The order matters: the request has to be waiting before it can be answered, and the
        // answer is looked at only after settle has let the pending work finish.
        p.http->respond(status, body);
        p.settle();
        // Exactly one call: a reply that is dropped, or reported both as a value and as an error,
        // fails here for every body sent through this method.
        EXPECT_EQ(answer->calls, 1);
        return answer;
    }
    test::FakePlatform p;
};

// Compared in full with what the user reads, so a change of wording in the client has to be
// repeated here. Three rows share this text: both token limits and Anthropic's pause.
const std::string incomplete = "Incomplete response. Try a smaller change.";
const std::string refused = "The model declined the request. Change it before trying again.";
const std::string contextFull =
    "The request does not fit in the model's context window. Choose a model with a "
    "larger context or a smaller document.";

// Successful (HTTP 200) bodies: reasoning and thinking are skipped, refusals and failures get their
// own texts, truncations keep the incomplete-response text.
TEST_F(ProviderRepliesTest, SuccessfulReplyShapes) {
    // Two kinds of row fix a precedence. A usable object wins over a refusal part, even when the
    // refusal comes first in the message. A stop reason such as pause_turn or
    // model_context_window_exceeded wins over the text, even though textBlock holds a complete
    // object.
    const struct {
        const char* name;
        std::string model, body;
        Outcome outcome;
        // Left empty in the Text rows, where it isn't compared.
        std::string error;
    } cases[] = {
        {"openai reasoning then message",
         "gpt-5.4",
         openaiResponse("completed", reasoning + "," + openaiMessage(outputText)),
         Outcome::Text,
         {}},
        {"openai refusal", "gpt-5.4", openaiResponse("completed", openaiMessage(refusalPart)),
         Outcome::Refused, refused},
        {"openai refusal beside an object",
         "gpt-5.4",
         openaiResponse("completed", openaiMessage(refusalPart + "," + outputText)),
         Outcome::Text,
         {}},
        {"openai failed", "gpt-5.4",
         R"({"id":"resp_1","object":"response","status":"failed","output":[],)"
         R"("error":{"code":"server_error","message":"The model failed to generate a response."}})",
         Outcome::Failed, "OpenAI could not complete the response. Try again later."},
        {"openai token limit", "gpt-5.4",
         openaiResponse("incomplete", reasoning, R"(,"incomplete_details":{"reason":"max_output_tokens"})"),
         Outcome::Incomplete, incomplete},
        {"openai content filter", "gpt-5.4",
         openaiResponse("incomplete", "", R"(,"incomplete_details":{"reason":"content_filter"})"),
         Outcome::Refused, refused},
        {"anthropic thinking then text",
         "claude-haiku-4-5",
         anthropicMessage("end_turn", thinking + "," + redacted + "," + textBlock),
         Outcome::Text,
         {}},
        {"anthropic refusal", "claude-haiku-4-5", anthropicMessage("refusal", ""), Outcome::Refused, refused},
        {"anthropic context window", "claude-haiku-4-5",
         anthropicMessage("model_context_window_exceeded", textBlock), Outcome::ContextFull, contextFull},
        {"anthropic token limit", "claude-haiku-4-5", anthropicMessage("max_tokens", thinking),
         Outcome::Incomplete, incomplete},
        {"anthropic pause", "claude-haiku-4-5", anthropicMessage("pause_turn", textBlock),
         Outcome::Incomplete, incomplete},
    };
    for (const auto& c : cases) {
        const Provider provider = Provider::forModel(c.model);
        // Reads the body directly, without HTTP, so a failure here points to the classification,
        // while a failure only in the checks below points to the later steps or the wording.
        EXPECT_EQ(ProposalClient::read(asBytes(c.body), provider).outcome, c.outcome) << c.name;
        auto answer = propose(c.model, 200, c.body);
        // A Text row must deliver the parsed object, which shows that the inner escaping was
        // undone and the reasoning or thinking items left no trace in the value.
        if (c.outcome == Outcome::Text)
            EXPECT_EQ(answer->value, Json("{\"parts\":[]}")) << c.name;
        else
            EXPECT_EQ(answer->error, c.error) << c.name;
    }
}

// Error bodies of every documented status: the listed statuses keep their texts, the others say
// what they mean, and a missing model is named.
TEST_F(ProviderRepliesTest, ErrorBodies) {
    // A null code is written as a bare JSON null and any other code between quotes: nullptr ends
    // the body with "code":null}}, "invalid_value" with "code":"invalid_value"}}. The other
    // arguments are pasted in unescaped, so they must not contain quotes or backslashes.
    auto openai = [](const char* type, const char* code, const char* message) {
        return std::string(R"({"error":{"message":")") + message + R"(","type":")" + type +
               R"(","param":null,"code":)" + (code ? "\"" + std::string(code) + "\"" : "null") + "}}";
    };
    // This shape has no code field; the kind of error stands in the inner type, while the outer
    // type is "error" for each of them.
    auto anthropic = [](const char* type, const char* message) {
        return std::string(R"({"type":"error","error":{"type":")") + type + R"(","message":")" + message +
               R"("},"request_id":"req_1"})";
    };
    // Status alone doesn't settle the text: 429 with insufficient_quota speaks of credit, 429 with
    // rate_limit_error says to wait a minute. Among the server errors, 503 and 529 read as busy,
    // while 500 and 504 share one sentence that quotes the number.
    const struct {
        std::string model;
        int status;
        std::string body, error;
    } cases[] = {
        {"gpt-5.4", 400, openai("invalid_request_error", "invalid_value", "Invalid value."),
         "Check that your account has access to gpt-5.4 and that the model supports this request."},
        {"gpt-5.4", 404, openai("invalid_request_error", "model_not_found", "The model does not exist."),
         "The model gpt-5.4 is not available to your OpenAI account."},
        {"gpt-5.4", 401, openai("invalid_request_error", "invalid_api_key", "Incorrect API key provided."),
         "OpenAI did not accept the stored key. Replace it with the “OpenAI key” button in the AI proposal "
         "panel."},
        {"gpt-5.4", 429, openai("insufficient_quota", "insufficient_quota", "You exceeded your quota."),
         "Your OpenAI account has no credit left or has reached its spending limit. Add credit or raise the "
         "limit in your OpenAI account; trying again will not help until then."},
        {"gpt-5.4", 500, openai("server_error", nullptr, "The server had an error."),
         "OpenAI failed on its side (HTTP 500). Your request is not the problem; try again later."},
        {"gpt-5.4", 503, openai("server_error", nullptr, "The engine is currently overloaded."),
         "OpenAI is busy right now. Try again later."},
        {"claude-haiku-4-5", 400, anthropic("invalid_request_error", "messages: field required"),
         "Check that your account has access to claude-haiku-4-5 and that the model supports this request."},
        {"claude-haiku-4-5", 401, anthropic("authentication_error", "invalid x-api-key"),
         "Anthropic did not accept the stored key. Replace it with the “Anthropic key” button in the AI "
         "proposal panel."},
        {"claude-haiku-4-5", 402, anthropic("billing_error", "Your credit balance is too low."),
         "Your Anthropic account has no credit left or has reached its spending limit. Add credit or raise "
         "the limit in your Anthropic account; trying again will not help until then."},
        {"claude-haiku-4-5", 403, anthropic("permission_error", "Not allowed."),
         "Your Anthropic key is not allowed to use claude-haiku-4-5. Check the key's permissions in your "
         "Anthropic account."},
        {"claude-haiku-4-5", 404, anthropic("not_found_error", "model: claude-haiku-4-5"),
         "The model claude-haiku-4-5 is not available to your Anthropic account."},
        {"claude-haiku-4-5", 413, anthropic("request_too_large", "Request exceeds the maximum size"),
         "The request is too large for Anthropic. Send less: a shorter instruction, a smaller document or no "
         "sketch."},
        {"claude-haiku-4-5", 429,
         anthropic("rate_limit_error", "Number of requests has exceeded your rate limit"),
         "Anthropic is limiting how many requests your account sends. Wait a minute and try again."},
        {"claude-haiku-4-5", 500, anthropic("api_error", "Internal server error"),
         "Anthropic failed on its side (HTTP 500). Your request is not the problem; try again later."},
        {"claude-haiku-4-5", 504, anthropic("timeout_error", "Request timed out"),
         "Anthropic failed on its side (HTTP 504). Your request is not the problem; try again later."},
        {"claude-haiku-4-5", 529, anthropic("overloaded_error", "Overloaded"),
         "Anthropic is busy right now. Try again later."},
    };
    // Model and status together are unique in the table, so the pair printed on failure identifies
    // the row. Keep it so when adding one, or print more.
    for (const auto& c : cases)
        EXPECT_EQ(propose(c.model, c.status, c.body)->error, c.error) << c.model << " " << c.status;
}

// Spanish texts of the new cases.
TEST_F(ProviderRepliesTest, SpanishTexts) {
    // Set before the first proposal and kept for the rest of this test, since the calls below
    // share one fixture.
    p.settings->set("morvoLanguage", "es");
    EXPECT_EQ(propose("claude-opus-4-6", 200, anthropicMessage("refusal", ""))->error,
              "El modelo rechazó la petición. Cámbiala antes de volver a intentarlo.");
    // An empty object gives no error type or message, so here and in the 402 case below the status
    // alone has to lead to the text.
    EXPECT_EQ(propose("claude-opus-4-6", 529, "{}")->error,
              "Anthropic está saturado ahora. Prueba más tarde.");
    EXPECT_EQ(
        propose("claude-opus-4-6", 402, "{}")->error,
        "Tu cuenta de Anthropic no tiene saldo o llegó a su límite de gasto. Añade saldo o sube el límite "
        "en tu cuenta de Anthropic; hasta entonces, repetir no sirve.");
    // A failed response is recognised without an id or an output array; status and error are
    // enough.
    EXPECT_EQ(propose("gpt-5.4", 200, R"({"status":"failed","error":{"code":"server_error","message":"x"}})")
                  ->error,
              "OpenAI no pudo completar la respuesta. Prueba más tarde.");
}

// A frame edit with a model the account cannot use names the model instead of blaming the balance.
TEST_F(ProviderRepliesTest, FrameEditWithUnavailableModel) {
    // Two by two pixels at four bytes each need 2 * 2 * 4 = 16 bytes; a change of size has to
    // change the byte count too.
    Raster r{2, 2, Bytes(16, 0x80)};
    auto png = Png::encode(r);
    // Fatal, because the next step dereferences the result.
    ASSERT_TRUE(png);
    const std::string frame = "data:image/png;base64," + Base64::encode(*png);
    auto answer = std::make_shared<Answer>();
    // propose() sends only text proposals, so the same steps are repeated here for the frame call:
    // start, respond, settle, then read the answer. The start is asserted because without a
    // request there is nothing to respond to.
    ASSERT_TRUE(
        ProposalClient::editFrame(p.platform(), "gpt-image-2.5-flare", "p", frame, "sk-k", capture(answer)));
    p.http->respond(404, R"({"error":{"message":"The model `gpt-image-2.5-flare` does not exist.",)"
                         R"("type":"invalid_request_error","param":null,"code":"model_not_found"}})");
    p.settle();
    EXPECT_EQ(answer->error, "The model gpt-image-2.5-flare is not available to your OpenAI account.");
}

} // namespace
} // namespace morvo
