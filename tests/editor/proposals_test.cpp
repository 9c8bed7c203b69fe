#include "studio_fixture.h"

namespace morvo {
namespace {

struct Proposals : test::StudioFixture {
    Proposals() {
        Config config;
        config.openaiOrigin = "https://openai.test";
        config.anthropicOrigin = "https://anthropic.test";
        Config::setShared(config);
    }
    void keys() {
        p.secrets->items[{"app.quon.morvolibrary.openai", "OpenAI"}] = "sk-0123456789abcdef";
        p.secrets->items[{"app.quon.morvolibrary.anthropic", "Anthropic"}] = "sk-ant-0123456789abcdef";
    }
    static Json propose(std::string model, std::string text = "hazlo rojo") {
        return {{"action", "propose"}, {"model", model}, {"text", text}};
    }
};

// The chosen model is remembered per editor kind; bad identifiers are refused.
TEST_F(Proposals, ModelChoice) {
    auto sprite = open(walk);
    auto modeler = open(model);
    EXPECT_EQ(post(sprite, {{"action", "model"}, {"id", "gpt-image-1.5"}})->value, Json(true));
    EXPECT_EQ(p.settings->string("spriteModel"), "gpt-image-1.5");
    EXPECT_FALSE(p.settings->string("proposalModel"));
    EXPECT_EQ(post(modeler, {{"action", "model"}, {"id", "gpt-image-1.5"}})->value, Json(true));
    EXPECT_EQ(p.settings->string("proposalModel"), "gpt-image-1.5");
    EXPECT_EQ(post(modeler, {{"action", "model"}, {"id", "Claude"}})->error,
              "Enter a valid model ID starting with claude- or gpt-.");
    EXPECT_EQ(p.settings->string("proposalModel"), "gpt-image-1.5");
}

// "models" asks the chosen provider; "credentials" opens the key dialog on the editor window.
TEST_F(Proposals, ModelsAndCredentials) {
    keys();
    auto s = open(model);
    auto openai = view(s).post("studio", {{"action", "models"}});
    p.settle(); // the keyring's answer
    EXPECT_EQ(p.http->last().url, "https://openai.test/v1/models");
    p.http->respond(200, R"({"data":[{"id":"gpt-4.1"}]})");
    view(s).post("studio", {{"action", "models"}, {"provider", "claude"}});
    p.settle();
    EXPECT_EQ(p.http->last().url, "https://anthropic.test/v1/models?limit=1000");
    p.http->respond(200, R"({"data":[{"id":"claude-x"}]})");
    p.settle();
    EXPECT_EQ(openai->value, Json::array({"gpt-4.1"}));

    EXPECT_EQ(post(s, {{"action", "credentials"}, {"provider", "claude"}})->value, Json(true));
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    EXPECT_EQ(p.windows->alerts.back().parent, s->window().get());
    EXPECT_EQ(p.windows->alerts.back().alert.message, "Anthropic API Key");
    post(s, {{"action", "credentials"}, {"provider", "openai"}});
    EXPECT_EQ(p.windows->alerts.back().alert.message, "OpenAI API Key");
    post(s, {{"action", "credentials"}});
    EXPECT_EQ(p.windows->alerts.back().alert.message, "AI Keys");
}

// The checks come in order and answer before any dialog or request.
TEST_F(Proposals, Checks) {
    auto s = open(model);
    EXPECT_EQ(post(s, propose("llama-3"))->error, "Choose a supported AI model.");
    EXPECT_EQ(post(s, {{"action", "propose"}, {"text", "x"}})->error, "Choose a supported AI model.");
    EXPECT_EQ(post(s, propose("gpt-4.1", std::string(393'217, 'x')))->error,
              "Check the proposal size or wait for the previous request to finish.");
    EXPECT_EQ(post(s, {{"action", "propose"}, {"model", "gpt-4.1"}})->error,
              "Check the proposal size or wait for the previous request to finish.");
    EXPECT_EQ(post(s, propose("claude-haiku-4-5"))->error,
              "Set your Anthropic key in AI keys and try again.");
    p.settings->set("morvoLanguage", "es");
    EXPECT_EQ(post(s, propose("gpt-4.1"))->error,
              "Configura tu clave de OpenAI en Clave IA y vuelve a intentarlo.");
    EXPECT_TRUE(p.windows->alerts.empty());
    EXPECT_TRUE(p.http->sent().empty());
}

// A locked keyring is not a missing key: the page is told to unlock it, and nothing is asked.
TEST_F(Proposals, LockedKeyring) {
    keys();
    auto s = open(model);
    p.secrets->mode = test::FakeSecretStore::Mode::Locked;
    EXPECT_EQ(post(s, propose("gpt-4.1"))->error, SecretError::locked().text);
    EXPECT_TRUE(p.windows->alerts.empty());
    EXPECT_TRUE(p.http->sent().empty());
}

// The modeler's confirmation mentions the sketch only when one is attached; Cancel sends nothing.
TEST_F(Proposals, ModelerConfirmation) {
    keys();
    auto s = open(model);
    auto r = post(s, propose("claude-haiku-4-5"));
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Request a proposal from Claude Haiku 4.5?");
    EXPECT_EQ(p.windows->alerts.front().alert.informative,
              "Your instructions and the design data in this request will be sent to Anthropic. Your API "
              "account will "
              "be charged. You can review the result before accepting it.");
    EXPECT_EQ(p.windows->alerts.front().alert.buttons, (std::vector<std::string>{"Send", "Cancel"}));
    p.windows->answerAlert(1);
    EXPECT_EQ(r->error, "Request canceled.");
    EXPECT_TRUE(p.http->sent().empty());

    p.settings->set("morvoLanguage", "es");
    Json body = propose("gpt-4.1-2025");
    body["sketch"] = "data:image/png;base64,AAAA";
    post(s, body);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "¿Pedir una propuesta a gpt-4.1-2025?");
    EXPECT_EQ(p.windows->alerts.front().alert.informative,
              "Se enviarán a OpenAI las instrucciones y los datos de diseño incluidos en la solicitud, "
              "además del boceto "
              "adjunto. Se cobrará en tu cuenta de API. Podrás revisar el resultado antes de aceptarlo.");
    p.windows->answerAlert(1);
}

// A confirmed request runs alone; its answer reaches the page unchanged and frees the editor.
TEST_F(Proposals, OneRequestAtATime) {
    keys();
    auto s = open(model);
    auto r = post(s, propose("claude-haiku-4-5"));
    p.windows->answerAlert(0);
    ASSERT_EQ(p.http->sent().size(), 1u);
    EXPECT_EQ(p.http->last().url, "https://anthropic.test/v1/messages");
    EXPECT_TRUE(s->busy());
    EXPECT_EQ(post(s, propose("gpt-4.1"))->error,
              "Check the proposal size or wait for the previous request to finish.");

    p.http->respond(200, R"({"stop_reason":"end_turn","content":[{"type":"text","text":"{\"parts\":[]}"}]})");
    p.settle();
    EXPECT_EQ(r->value, Json("{\"parts\":[]}"));
    EXPECT_FALSE(s->busy());

    // "cancel" ends a running request with the request's own cancellation text.
    auto second = post(s, propose("gpt-4.1"));
    p.windows->answerAlert(0);
    EXPECT_EQ(post(s, {{"action", "cancel"}})->value, Json(true));
    EXPECT_EQ(second->error, "Request canceled.");
    EXPECT_FALSE(s->busy());
    EXPECT_EQ(post(s, {{"action", "cancel"}})->value, Json(true));
}

// Two confirmations opened before either was answered still start only one request.
TEST_F(Proposals, TwoOpenConfirmations) {
    keys();
    auto s = open(model);
    auto a = post(s, propose("gpt-4.1"));
    auto b = post(s, propose("gpt-4.1"));
    p.windows->answerAlert(0);
    p.windows->answerAlert(0);
    EXPECT_EQ(p.http->sent().size(), 1u);
    EXPECT_EQ(b->error, "Check the proposal size or wait for the previous request to finish.");
    p.http->respond(500, "{}");
    p.settle();
    EXPECT_EQ(a->error,
              "OpenAI failed on its side (HTTP 500). Your request is not the problem; try again later.");
}

// A provider that asked to wait is not asked again, nor the user charged a confirmation, before the
// wait is over; another provider and a refusal for the balance do not wait.
TEST_F(Proposals, RateLimitWaitIsHonoured) {
    keys();
    auto s = open(model);
    auto first = post(s, propose("claude-haiku-4-5"));
    p.windows->answerAlert(0);
    p.http->respond(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limited"}})",
                    {{"retry-after", "30"}});
    p.settle();
    EXPECT_EQ(first->error,
              "Anthropic is limiting how many requests your account sends. Try again in 30 seconds.");
    const size_t sent = p.http->sent().size();

    p.clock->advance(std::chrono::seconds(10));
    auto early = post(s, propose("claude-opus-4-6"));
    EXPECT_EQ(early->error,
              "Anthropic is limiting how many requests your account sends. Try again in 20 seconds.");
    EXPECT_TRUE(p.windows->alerts.empty());
    EXPECT_EQ(p.http->sent().size(), sent);

    auto other = post(s, propose("gpt-4.1"));
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    p.windows->answerAlert(1);
    EXPECT_EQ(other->error, "Request canceled.");

    p.clock->advance(std::chrono::seconds(20));
    auto later = post(s, propose("claude-haiku-4-5"));
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    p.windows->answerAlert(0);
    EXPECT_EQ(p.http->sent().size(), sent + 1);
    p.http->respond(429,
                    R"({"type":"error","error":{"type":"rate_limit_error","message":"Spend limit",)"
                    R"("details":{"error_code":"enforced_spend_limit_reached"}}})",
                    {{"retry-after", "60"}});
    p.settle();
    EXPECT_TRUE(later->error && later->error->starts_with("Your Anthropic account has no credit left"));
    post(s, propose("claude-haiku-4-5"));
    EXPECT_EQ(p.windows->alerts.size(), 1u); // asked again: a spend limit does not pass with time
}

// A session that ended while the dialog was open sends nothing.
TEST_F(Proposals, SessionEndedDuringConfirmation) {
    keys();
    auto s = open(model);
    auto r = view(s).post("studio", propose("gpt-4.1"));
    p.settle();
    access = false;
    p.windows->answerAlert(0);
    EXPECT_EQ(r->error, "Session expired.");
    EXPECT_TRUE(p.http->sent().empty());
}

// The 2D editor edits frames with "gpt-image-" models and sends text proposals otherwise.
TEST_F(Proposals, SpriteEditor) {
    keys();
    auto s = open(walk);
    const std::string frame = "data:image/png;base64," + Base64::encode(test::pngBytes(2, 2));
    Json body = propose("gpt-image-1.5");
    body["sketch"] = frame;
    auto r = post(s, body);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Request a proposal from gpt-image-1.5?");
    EXPECT_EQ(p.windows->alerts.front().alert.informative,
              "The selected frame and your instruction will be sent to OpenAI. Your API account will be "
              "charged for "
              "one request. You can discard the proposal before applying it.");
    p.windows->answerAlert(0);
    EXPECT_EQ(p.http->last().url, "https://openai.test/v1/images/edits");
    p.http->respond(
        200, Json{{"data", Json::array({{{"b64_json", Base64::encode(test::pngBytes(3, 3))}}})}}.dump());
    p.settle();
    ASSERT_TRUE(r->value && r->value->is_string());
    EXPECT_TRUE(r->value->get<std::string>().starts_with("data:image/png;base64,"));

    body["model"] = "gpt-5.4";
    auto text = post(s, body);
    p.windows->answerAlert(0);
    EXPECT_EQ(p.http->last().url, "https://openai.test/v1/responses");
    p.http->respond(200, R"({"status":"incomplete"})");
    p.settle();
    EXPECT_EQ(text->error, "Incomplete response. Try a smaller change.");

    // A frame edit refused before sending leaves the editor free.
    auto missing = post(s, propose("gpt-image-1.5"));
    p.windows->answerAlert(0);
    EXPECT_EQ(missing->error, "Select a smaller PNG frame.");
    EXPECT_FALSE(s->busy());
}

} // namespace
} // namespace morvo
