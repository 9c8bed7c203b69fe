// What the user reads when a provider refuses a request, per documented status and error field
// (OpenAI's error codes guide, Anthropic's HTTP errors page), for all three kinds of request.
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

std::string openai(const char* type, const char* code, const char* message) {
    return std::string(R"({"error":{"message":")") + message + R"(","type":")" + type +
           R"(","param":null,"code":)" + (code ? "\"" + std::string(code) + "\"" : "null") + "}}";
}
std::string anthropic(const char* type, const char* message, const char* detail = nullptr) {
    return std::string(R"({"type":"error","error":{"type":")") + type + R"(","message":")" + message + "\"" +
           (detail ? std::string(R"(,"details":{"error_code":")") + detail + "\"}" : "") +
           R"(},"request_id":"req_1"})";
}

const std::string contextFull =
    "The request does not fit in the model's context window. Choose a model with a "
    "larger context or a smaller document.";
std::string keyRefused(const std::string& p) {
    return p + " did not accept the stored key. Replace it with the “" + p +
           " key” button in the AI proposal panel.";
}
std::string balance(const std::string& p) {
    return "Your " + p +
           " account has no credit left or has reached its spending limit. Add credit or raise the "
           "limit in your " +
           p + " account; trying again will not help until then.";
}
std::string rate(const std::string& p, const std::string& wait) {
    return p + " is limiting how many requests your account sends. Try again in " + wait + ".";
}
std::string failed(const std::string& p, int status) {
    return p + " failed on its side (HTTP " + std::to_string(status) +
           "). Your request is not the problem; try again later.";
}
std::string busy(const std::string& p) {
    return p + " is busy right now. Try again later.";
}
std::string verify(const std::string& p, const std::string& model) {
    return p + " asks for your organization to be verified before it lets you use " + model +
           ". Verify it in your " + p + " account, then try again.";
}
const std::string moderated =
    "OpenAI's safety system refused the request. Change the instruction or the picture.";
std::string cutOff(const std::string& p) {
    return "The reply from " + p + " was cut off before it ended. Try again.";
}

struct Row {
    const char* name;
    int status; // 0: the transport fails with `kind`
    std::string body;
    Headers headers;
    std::string error;
    HttpError::Kind kind = HttpError::Kind::Network;
};

struct ProviderErrorsTest : ::testing::Test {
    ProviderErrorsTest() {
        Config config;
        config.openaiOrigin = "https://openai.test";
        config.anthropicOrigin = "https://anthropic.test";
        Config::setShared(config);
        p.secrets->items[{"app.quon.morvolibrary.openai", "OpenAI"}] = "sk-openai-test-key";
        p.secrets->items[{"app.quon.morvolibrary.anthropic", "Anthropic"}] = "sk-ant-anthropic-test";
    }
    std::optional<std::string> answer(const Row& row, const std::function<bool(Reply)>& start) {
        auto a = std::make_shared<Answer>();
        EXPECT_TRUE(start(capture(a))) << row.name;
        p.settle(); // the keyring's answer, for the model list
        if (row.status)
            p.http->respond(row.status, row.body, row.headers);
        else
            p.http->fail({row.kind, "transport"});
        p.settle();
        EXPECT_EQ(a->calls, 1) << row.name;
        return a->error;
    }
    std::optional<std::string> propose(const std::string& model, const Row& row) {
        return answer(row, [&](Reply r) {
            return !!ProposalClient::request(p.platform(), "x", model, std::nullopt, "sk-k", std::move(r));
        });
    }
    std::optional<std::string> edit(const Row& row) {
        Raster raster{2, 2, Bytes(16, 0x80)};
        const std::string frame = "data:image/png;base64," + Base64::encode(*Png::encode(raster));
        return answer(row, [&](Reply r) {
            return !!ProposalClient::editFrame(p.platform(), "gpt-image-1.5", "p", frame, "sk-k",
                                               std::move(r));
        });
    }
    std::optional<std::string> list(Provider provider, const Row& row) {
        return answer(row, [&](Reply r) {
            ProposalClient::list(p.platform(), provider, std::move(r));
            return true;
        });
    }
    test::FakePlatform p;
};

// Text proposals: each documented cause gets its own advice.
TEST_F(ProviderErrorsTest, TextProposals) {
    const struct {
        std::string model;
        Row row;
    } cases[] = {
        {"gpt-5.4",
         {"openai context",
          400,
          openai("invalid_request_error", "context_length_exceeded",
                 "Your input exceeds the context window of this model."),
          {},
          contextFull}},
        {"claude-haiku-4-5",
         {"anthropic context",
          400,
          anthropic("invalid_request_error", "prompt is too long: 208310 tokens > 200000 maximum"),
          {},
          contextFull}},
        {"claude-haiku-4-5",
         {"anthropic low credit as 400",
          400,
          anthropic(
              "invalid_request_error",
              "Your credit balance is too low to access the Anthropic API. Please go to Plans & Billing."),
          {},
          balance("Anthropic")}},
        {"gpt-5.4",
         {"openai key",
          401,
          openai("invalid_request_error", "invalid_api_key", "Incorrect API key provided."),
          {},
          keyRefused("OpenAI")}},
        {"gpt-5.4",
         {"openai verification",
          403,
          openai("invalid_request_error", nullptr,
                 "Your organization must be verified to use the model `gpt-5.4`."),
          {},
          verify("OpenAI", "gpt-5.4")}},
        {"gpt-5.4",
         {"openai region",
          403,
          openai("request_forbidden", "unsupported_country_region_territory",
                 "Country, region, or territory not supported"),
          {},
          "OpenAI does not serve requests from your country or region."}},
        {"gpt-5.4",
         {"openai moderation",
          400,
          openai("invalid_request_error", "content_policy_violation", "Your request was rejected."),
          {},
          moderated}},
        {"gpt-5.4",
         {"openai too large",
          413,
          "",
          {},
          "The request is too large for OpenAI. Send less: a shorter instruction, a smaller document or no "
          "sketch."}},
        {"claude-haiku-4-5",
         {"anthropic rate with retry-after",
          429,
          anthropic("rate_limit_error", "Rate limited"),
          {{"retry-after", "30"}},
          rate("Anthropic", "30 seconds")}},
        {"gpt-5.4",
         {"openai rate with retry-after",
          429,
          openai("requests", "rate_limit_exceeded", "Rate limit reached for requests"),
          {{"retry-after", " 1 "}},
          rate("OpenAI", "1 second")}},
        {"claude-haiku-4-5",
         {"anthropic long retry-after",
          429,
          anthropic("rate_limit_error", "Rate limited"),
          {{"retry-after", "600"}},
          rate("Anthropic", "10 minutes")}},
        {"gpt-5.4",
         {"openai credit exhausted",
          429,
          openai("insufficient_quota", "credit_balance_exhausted", "You have no credits left."),
          {},
          balance("OpenAI")}},
        {"gpt-5.4",
         {"openai project cap",
          429,
          openai("insufficient_quota", "project_spend_limit_exceeded", "You exceeded your current quota."),
          {{"retry-after", "5"}},
          balance("OpenAI")}},
        {"claude-haiku-4-5",
         {"anthropic spend limit",
          429,
          anthropic("rate_limit_error", "You have reached your spend limit.", "enforced_spend_limit_reached"),
          {},
          balance("Anthropic")}},
        {"gpt-5.4", {"openai bad gateway", 502, "<html>Bad gateway</html>", {}, failed("OpenAI", 502)}},
        {"claude-haiku-4-5",
         {"anthropic timeout",
          504,
          anthropic("timeout_error", "Request timed out"),
          {},
          failed("Anthropic", 504)}},
        {"gpt-5.4", {"openai cut off", 0, "", {}, cutOff("OpenAI"), HttpError::Kind::Cut}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(propose(c.model, c.row), c.row.error) << c.row.name;
}

// Frame edits: only what no cause explains keeps the balance-and-transparency advice.
TEST_F(ProviderErrorsTest, FrameEdits) {
    const Row cases[] = {
        {"key",
         401,
         openai("invalid_request_error", "invalid_api_key", "Incorrect API key provided."),
         {},
         keyRefused("OpenAI")},
        {"moderation",
         400,
         openai("image_generation_user_error", "moderation_blocked",
                "Your request was rejected by the safety system."),
         {},
         moderated},
        {"verification",
         403,
         openai("invalid_request_error", nullptr,
                "Your organization must be verified to use the model `gpt-image-1.5`."),
         {},
         verify("OpenAI", "gpt-image-1.5")},
        {"rate",
         429,
         openai("requests", "rate_limit_exceeded", "Rate limit reached"),
         {{"retry-after", "20"}},
         rate("OpenAI", "20 seconds")},
        {"quota",
         429,
         openai("insufficient_quota", "insufficient_quota", "You exceeded your current quota."),
         {},
         balance("OpenAI")},
        {"server",
         500,
         openai("server_error", nullptr, "The server had an error."),
         {},
         failed("OpenAI", 500)},
        {"overloaded",
         503,
         openai("service_unavailable_error", "server_is_overloaded", "Overloaded"),
         {},
         busy("OpenAI")},
        {"cut off", 0, "", {}, cutOff("OpenAI"), HttpError::Kind::Cut},
        {"no connection", 0, "", {}, "Could not connect to OpenAI.", HttpError::Kind::Network},
    };
    for (const auto& c : cases)
        EXPECT_EQ(edit(c), c.error) << c.name;
}

// The model list: a refusal says its cause; the general advice is for what has none.
TEST_F(ProviderErrorsTest, ModelLists) {
    const struct {
        Provider provider;
        Row row;
    } cases[] = {
        {Provider::gpt,
         {"key",
          401,
          openai("invalid_request_error", "invalid_api_key", "Incorrect key."),
          {},
          keyRefused("OpenAI")}},
        {Provider::claude,
         {"server", 500, anthropic("api_error", "Internal server error"), {}, failed("Anthropic", 500)}},
        {Provider::claude,
         {"overloaded", 529, anthropic("overloaded_error", "Overloaded"), {}, busy("Anthropic")}},
        {Provider::claude,
         {"rate",
          429,
          anthropic("rate_limit_error", "Rate limited"),
          {{"retry-after", "3"}},
          rate("Anthropic", "3 seconds")}},
        {Provider::claude,
         {"permission",
          403,
          anthropic("permission_error", "Not allowed."),
          {},
          "Your Anthropic key is not allowed to use this model. Check the key's permissions in your "
          "Anthropic "
          "account."}},
        {Provider::gpt, {"cut off", 0, "", {}, cutOff("OpenAI"), HttpError::Kind::Cut}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list(c.provider, c.row), c.row.error) << c.row.name;
}

// The new texts in Spanish.
TEST_F(ProviderErrorsTest, SpanishTexts) {
    p.settings->set("morvoLanguage", "es");
    const struct {
        std::string model;
        Row row;
    } cases[] = {
        {"claude-haiku-4-5",
         {"key",
          401,
          anthropic("authentication_error", "invalid x-api-key"),
          {},
          "Anthropic no aceptó la clave guardada. Cámbiala con el botón «Clave de Anthropic» del panel "
          "Propuesta "
          "con IA."}},
        {"claude-haiku-4-5",
         {"rate",
          429,
          anthropic("rate_limit_error", "Rate limited"),
          {{"retry-after", "1"}},
          "Anthropic limita cuántas solicitudes envía tu cuenta. Vuelve a intentarlo dentro de 1 segundo."}},
        {"gpt-5.4",
         {"rate without advice",
          429,
          openai("requests", "rate_limit_exceeded", "Rate limit"),
          {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}},
          "OpenAI limita cuántas solicitudes envía tu cuenta. Espera un minuto y vuelve a intentarlo."}},
        {"gpt-5.4",
         {"too large",
          413,
          "",
          {},
          "La solicitud es demasiado grande para OpenAI. Envía menos: una instrucción más corta, un "
          "documento más "
          "pequeño o sin boceto."}},
        {"gpt-5.4",
         {"moderation",
          400,
          openai("invalid_request_error", "moderation_blocked", "Rejected."),
          {},
          "El sistema de seguridad de OpenAI rechazó la solicitud. Cambia la instrucción o la imagen."}},
        {"gpt-5.4",
         {"verification",
          403,
          openai("invalid_request_error", nullptr, "Your organization must be verified."),
          {},
          "OpenAI pide verificar tu organización antes de usar gpt-5.4. Verifícala en tu cuenta de OpenAI y "
          "vuelve "
          "a intentarlo."}},
        {"claude-haiku-4-5",
         {"permission",
          403,
          anthropic("permission_error", "Not allowed."),
          {},
          "Tu clave de Anthropic no tiene permiso para usar claude-haiku-4-5. Revisa los permisos de la "
          "clave en tu "
          "cuenta de Anthropic."}},
        {"gpt-5.4",
         {"region",
          403,
          openai("request_forbidden", "unsupported_country_region_territory", "Not supported"),
          {},
          "OpenAI no atiende solicitudes desde tu país o región."}},
        {"gpt-5.4",
         {"cut off",
          0,
          "",
          {},
          "La respuesta de OpenAI se cortó antes de terminar. Vuelve a intentarlo.",
          HttpError::Kind::Cut}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(propose(c.model, c.row), c.row.error) << c.row.name;
}

} // namespace
} // namespace morvo
