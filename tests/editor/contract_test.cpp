// The editor bridge against the pages' contract: each action, posted as the contract describes it,
// is answered with a value of the described shape.
#include "studio_fixture.h"

#include <set>

namespace morvo {
namespace {
namespace fs = std::filesystem;

struct EditorContract : test::StudioFixture {
    EditorContract() {
        Config config;
        config.openaiOrigin = "https://openai.test";
        config.anthropicOrigin = "https://anthropic.test";
        Config::setShared(config);
        p.secrets->items[{"app.quon.morvolibrary.anthropic", "Anthropic"}] = "sk-ant-0123456789abcdef";
    }
    std::shared_ptr<test::PostedReply> send(const std::shared_ptr<Studio>& s, Json body) {
        EXPECT_EQ(test::Contract::bridges().body("studio", body), std::nullopt);
        return post(s, std::move(body));
    }
};

TEST_F(EditorContract, EveryActionIsAnsweredAsDescribed) {
    auto s = open(model);
    send(s, {{"action", "initial"}});
    send(s, {{"action", "initial"}}); // nothing the second time
    send(s, {{"action", "model"}, {"id", "claude-haiku-4-5"}});
    send(s, {{"action", "browse"}});
    send(s, {{"action", "thumbnail"}, {"index", mesh}});
    send(s, {{"action", "choose"}, {"index", plain}});
    send(s, {{"action", "dismiss"}});
    send(s, {{"action", "models"}, {"provider", "claude"}});
    p.http->respond(200, R"({"data":[{"id":"claude-x"}]})");
    p.settle();
    send(s, {{"action", "credentials"}, {"provider", "claude"}});
    p.windows->answerAlert(-1);

    auto proposal = send(s, {{"action", "propose"}, {"model", "claude-haiku-4-5"}, {"text", "make it red"}});
    p.windows->answerAlert(0);
    p.http->respond(200, R"({"stop_reason":"end_turn","content":[{"type":"text","text":"{\"parts\":[]}"}]})");
    p.settle();
    ASSERT_TRUE(proposal->value) << proposal->error.value_or("");
    send(s, {{"action", "cancel"}});

    send(s,
         {{"action", "download"}, {"name", "hero.qmodel"}, {"data", Base64::encode(std::string(heroText))}});
    p.windows->answerSave(p.home / "hero-copy.qmodel");
    p.settle();
    std::string edited(heroText);
    edited.replace(edited.find("\"Hero\""), 6, "\"Hero 2\"");
    send(s, {{"action", "apply"}, {"model", edited}});
    p.windows->answerAlert(0);
    p.settle();
    send(s, {{"action", "reload"}, {"edits", true}});
    p.windows->answerAlert(0);
    p.settle();

    auto sprite = open(walk);
    send(sprite, {{"action", "spriteList"}});
    send(sprite, {{"action", "spriteSource"}, {"index", run}});
    send(sprite, {{"action", "saveSprite"},
                  {"png", Base64::encode(test::pngBytes(4, 2))},
                  {"name", "Walk"},
                  {"model", Json::parse(walkText)},
                  {"sequence", false}});

    auto answered = replies.answered();
    std::set<std::string> got(answered.begin(), answered.end());
    for (const std::string& action : test::Contract::bridges().actions("studio"))
        EXPECT_TRUE(got.contains(action)) << action << " got no value";
}

} // namespace
} // namespace morvo
