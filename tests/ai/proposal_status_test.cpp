// Text proposals against a local HTTPS stand-in for the providers, over the real transport.
#include "ai/proposal_client.h"

#include "ai_test_support.h"
#include "base/config.h"
#include "fakes/fake_platform.h"
#include "fakes/https_server.h"
#include "platform/linux/curl_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace morvo {
namespace {
using namespace std::chrono_literals;
using test::Answer;

struct ProposalStatusTest : ::testing::Test {
    void SetUp() override {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard hold(lock);
                seenKey = req.get_header_value("x-api-key") + req.get_header_value("Authorization");
            }
            if (status == 0) { // hold the reply until the test lets go
                for (int i = 0; i < 500 && !release; ++i)
                    std::this_thread::sleep_for(10ms);
                return;
            }
            if (status == 1) { // a reply that breaks off after its first bytes
                res.status = 200;
                res.set_content_provider(4096, "application/json",
                                         [](size_t, size_t, httplib::DataSink& sink) {
                                             sink.write("{\"status\":", 10);
                                             return false;
                                         });
                return;
            }
            res.status = status;
            if (status == 302)
                res.set_header("Location", "/v1/elsewhere");
            res.set_content(body, "application/json");
        };
        server.server().Post("/v1/responses", handler);
        server.server().Post("/v1/messages", handler);
        server.start();
        Config config;
        config.openaiOrigin = config.anthropicOrigin = server.origin();
        Config::setShared(config);
        http = std::make_shared<CurlTransport>(p.main, server.caFile().string());
        platform = p.platform();
        platform.http = http;
    }
    void TearDown() override { release = true; }

    std::shared_ptr<Answer> send(const std::string& model) {
        auto answer = std::make_shared<Answer>();
        task = ProposalClient::request(platform, "hazlo", model, std::nullopt, "sk-test-key",
                                       test::capture(answer));
        EXPECT_TRUE(task);
        return answer;
    }
    std::shared_ptr<Answer> wait(std::shared_ptr<Answer> answer) {
        EXPECT_TRUE(p.main->runUntil([&] { return answer->calls > 0; }, 30s));
        return answer;
    }

    test::FakePlatform p;
    test::TestHttpsServer server;
    std::shared_ptr<CurlTransport> http;
    Platform platform;
    std::shared_ptr<HttpTask> task;
    std::atomic<int> status{200};
    std::string body;
    std::mutex lock;
    std::string seenKey;
    std::atomic<bool> release{false};
};

// Every HTTP status maps to its message, naming the provider or the model; a redirect is refused.
TEST_F(ProposalStatusTest, StatusTable) {
    const std::string completed =
        R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"{\"parts\":[]}"}]}]})";
    const struct {
        std::string model;
        int status;
        std::string body;
        std::optional<std::string> value, error;
    } cases[] = {
        {"gpt-5.4", 200, completed, "{\"parts\":[]}", {}},
        {"gpt-5.4", 200, R"({"status":"incomplete"})", {}, "Incomplete response. Try a smaller change."},
        {"gpt-5.4", 200, "", {}, "Incomplete response. Try a smaller change."},
        {"gpt-5.4",
         400,
         "{}",
         {},
         "Check that your account has access to gpt-5.4 and that the model supports this request."},
        {"claude-haiku-4-5",
         404,
         "{}",
         {},
         "Check that your account has access to claude-haiku-4-5 and that the model supports this request."},
        {"gpt-5.4",
         401,
         "{}",
         {},
         "OpenAI did not accept the stored key. Replace it with the “OpenAI key” button in the AI proposal "
         "panel."},
        {"claude-haiku-4-5",
         403,
         "{}",
         {},
         "Your Anthropic key is not allowed to use claude-haiku-4-5. Check the key's permissions in your "
         "Anthropic account."},
        {"claude-haiku-4-5",
         429,
         "{}",
         {},
         "Anthropic is limiting how many requests your account sends. Wait a minute and try again."},
        {"gpt-5.4",
         500,
         "{}",
         {},
         "OpenAI failed on its side (HTTP 500). Your request is not the problem; try again later."},
        {"gpt-5.4", 302, completed, {}, "OpenAI rejected the request (HTTP 302)."},
    };
    for (const auto& c : cases) {
        status = c.status;
        body = c.body;
        auto answer = wait(send(c.model));
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->value, c.value ? std::optional<Json>(*c.value) : std::nullopt) << c.status;
        EXPECT_EQ(answer->error, c.error) << c.status;
    }
    std::lock_guard hold(lock);
    EXPECT_EQ(seenKey, "Bearer sk-test-key");
}

// Spanish texts, a cancelled request, a reply cut off and an unreachable provider.
TEST_F(ProposalStatusTest, CancelAndUnreachable) {
    p.settings->set("morvoLanguage", "es");
    status = 500;
    body = "{}";
    EXPECT_EQ(
        wait(send("claude-opus-4-6"))->error,
        "Anthropic tuvo un fallo en su lado (HTTP 500). Tu solicitud no es el problema; prueba más tarde.");

    status = 0;
    auto held = send("gpt-4.1");
    p.main->drain();
    task->cancel();
    EXPECT_EQ(wait(held)->error, "Solicitud cancelada.");
    release = true;

    status = 1;
    EXPECT_EQ(wait(send("gpt-4.1"))->error,
              "La respuesta de OpenAI se cortó antes de terminar. Vuelve a intentarlo.");

    Config config = Config::shared();
    config.openaiOrigin = "https://127.0.0.1:1";
    Config::setShared(config);
    EXPECT_EQ(wait(send("gpt-4.1"))->error, "No se pudo conectar con OpenAI.");
}

} // namespace
} // namespace morvo
