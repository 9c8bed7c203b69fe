#include "ai/ai_model.h"
#include "ai/provider.h"
#include "base/config.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

// The identifier rule, its length limits and the shapes it refuses.
TEST(AIModelTest, ValidIdentifiers) {
    for (const auto& [id, label] : AIModel::presets())
        EXPECT_TRUE(AIModel::valid(id)) << id;
    const std::string gpt84 = "gpt-" + std::string(80, 'a'), claude87 = "claude-" + std::string(80, '1');
    ASSERT_EQ(gpt84.size(), 84u);
    ASSERT_EQ(claude87.size(), 87u);
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"gpt-4o-2024-08-06", true},
        {"claude-3-5-sonnet-20241022", true},
        {"gpt-a._-b", true},
        {gpt84, true},
        {gpt84 + "a", false},
        {claude87, true},
        {claude87 + "1", false},
        {"gpt-", false},
        {"claude-", false},
        {"gpt-.4", false},
        {"gpt-_4", false},
        {"gpt--4", false},
        {"GPT-4.1", false},
        {"gpt-4.1-Mini", false},
        {"o3-mini", false},
        {"gpt-4.1\n", false},
        {"gpt-4.1 ", false},
        {" gpt-4.1", false},
        {"gpt-4 1", false},
        {"gpt-4.1/x", false},
        {"", false},
        {"gemini-2", false},
        {std::string("gpt-4\0a", 7), false},
        {"gpt-4é", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AIModel::valid(c.id), c.valid) << c.id;
}

// The remembered model is used only when it passes the rule.
TEST(AIModelTest, PreferredAndLabels) {
    MemorySettings settings;
    EXPECT_EQ(AIModel::preferred(settings), "gpt-4.1-mini");
    settings.set("proposalModel", "claude-haiku-4-5");
    EXPECT_EQ(AIModel::preferred(settings), "claude-haiku-4-5");
    settings.set("proposalModel", "Claude-Haiku");
    EXPECT_EQ(AIModel::preferred(settings), "gpt-4.1-mini");
    settings.set("proposalModel", 42);
    EXPECT_EQ(AIModel::preferred(settings), "gpt-4.1-mini");

    EXPECT_EQ(AIModel::presets().size(), 8u);
    EXPECT_EQ(AIModel::label("gpt-4.1"), "GPT-4.1");
    EXPECT_EQ(AIModel::label("claude-opus-4-6"), "Claude Opus 4.6");
    EXPECT_EQ(AIModel::label("gpt-4.1-2025"), "gpt-4.1-2025");
}

// Raw values, the choice by model prefix, base addresses and key headers.
TEST(ProviderTest, VocabularyAndHeaders) {
    test::FakePlatform p;
    Config config;
    config.openaiOrigin = "https://openai.test";
    config.anthropicOrigin = "https://anthropic.test/";
    Config::setShared(config);

    EXPECT_EQ(Provider::fromRawValue("OpenAI"), Provider(Provider::gpt));
    EXPECT_EQ(Provider::fromRawValue("Anthropic"), Provider(Provider::claude));
    EXPECT_FALSE(Provider::fromRawValue("openai"));
    EXPECT_FALSE(Provider::fromRawValue("claude"));
    EXPECT_EQ(Provider::forModel("claude-x"), Provider::claude);
    EXPECT_EQ(Provider::forModel("claude"), Provider::gpt);
    EXPECT_EQ(Provider::allCases()[0], Provider::gpt);

    EXPECT_EQ(Provider(Provider::gpt).endpoint(), "https://openai.test/v1/");
    EXPECT_EQ(Provider(Provider::claude).endpoint(), "https://anthropic.test/v1/");

    HttpRequest a, b;
    Provider(Provider::gpt).authorize(a, "sk-abc");
    EXPECT_EQ(a.headers, (Headers{{"Authorization", "Bearer sk-abc"}}));
    Provider(Provider::claude).authorize(b, "sk-ant-abc");
    EXPECT_EQ(b.headers, (Headers{{"x-api-key", "sk-ant-abc"}, {"anthropic-version", "2023-06-01"}}));
}

} // namespace
} // namespace morvo
