#include "ai/proposal_client.h"
#include "fakes/deep_json.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

std::optional<std::string> parse(const Json& body, Provider provider) {
    return ProposalClient::parse(asBytes(JsonText::write(body)), provider);
}

Json anthropic(std::vector<Json> blocks, std::string stop = "end_turn") {
    return {{"stop_reason", stop}, {"content", blocks}};
}
Json text(std::string t) {
    return {{"type", "text"}, {"text", t}};
}

Json openai(std::vector<Json> parts, std::string status = "completed") {
    return {{"status", status},
            {"output", Json::array({{{"type", "reasoning"}, {"summary", Json::array()}},
                                    {{"type", "message"}, {"content", parts}}})}};
}
Json outputText(std::string t) {
    return {{"type", "output_text"}, {"text", t}};
}

// A JSON object padded to exactly n bytes.
std::string objectOf(size_t n) {
    const std::string head = "{\"a\":\"", tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// Anthropic: stop reason, joined text blocks, trimming and the json fence.
TEST(ProposalParseTest, Anthropic) {
    const struct {
        Json body;
        std::optional<std::string> expected;
    } cases[] = {
        {anthropic({text("{\"a\":1}")}), "{\"a\":1}"},
        {anthropic({text("{\"a\":1}")}, "max_tokens"), std::nullopt},
        {Json{{"content", Json::array({text("{}")})}}, std::nullopt},
        {Json{{"stop_reason", true}, {"content", Json::array({text("{}")})}}, std::nullopt},
        {anthropic({text("{\"a\":"), Json{{"type", "tool_use"}, {"text", "x"}}, text("1}")}), "{\"a\":1}"},
        {anthropic({text("```json\n{\"a\":1}\n```")}), "\n{\"a\":1}\n"},
        {anthropic({text("```\n{\"a\":1}\n```")}), "{\"a\":1}"},
        {anthropic({text("```json```")}), std::nullopt},
        {anthropic({text("\n\n  {\"a\":1} \n")}), "{\"a\":1}"},
        {anthropic({text("[1,2]")}), std::nullopt},
        {anthropic({text("Here you go: {}")}), "{}"},
        {anthropic({text("{}"), Json(3)}), std::nullopt},
        {Json{{"stop_reason", "end_turn"}, {"content", "{}"}}, std::nullopt},
        {anthropic({Json{{"type", "text"}, {"text", 7}}, text("{}")}), "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.body, Provider::claude), c.expected) << c.body.dump();
}

// OpenAI: completed status, the first acceptable output_text in order, returned untouched.
TEST(ProposalParseTest, OpenAI) {
    const struct {
        Json body;
        std::optional<std::string> expected;
    } cases[] = {
        {openai({outputText(" {\"a\":1}\n")}), " {\"a\":1}\n"},
        {openai({outputText("{\"a\":1}")}, "incomplete"), std::nullopt},
        {openai({outputText("Sure, here it is."), outputText("{\"b\":2}")}), "{\"b\":2}"},
        {openai({outputText("[{\"a\":1}]")}), std::nullopt},
        {openai({Json{{"type", "refusal"}, {"text", "{}"}}}), std::nullopt},
        {openai({outputText("```json\n{}\n```")}), "{}"},
        {Json{{"status", "completed"}, {"output", Json::array({{{"type", "message"}, {"content", "{}"}}})}},
         std::nullopt},
        {Json{{"status", "completed"}, {"output", Json::object()}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.body, Provider::gpt), c.expected) << c.body.dump();
}

// Complete replies wrapped the way models wrap them despite the instructions are accepted; a wrap
// that hides a cut or more than a lead-in line is not.
TEST(ProposalParseTest, WrappedObjects) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"plain fence", "```\n{\"a\":1}\n```", "{\"a\":1}"},
        {"fence with another language word", "```JSON\n{\"a\":1}\n```", "{\"a\":1}"},
        {"one sentence", "Here is the updated model: {\"a\":1}", "{\"a\":1}"},
        {"one sentence then a line", "Here is the updated model:\n{\"a\":1}", "{\"a\":1}"},
        {"one sentence then a fence", "Sure, here it is.\n\n```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"open fence", "```json\n{\"a\":1}", std::nullopt},
        {"two lines of prose", "I changed the roof.\nHere it is: {\"a\":1}", std::nullopt},
        {"prose after the object", "{\"a\":1} I hope this helps.", std::nullopt},
        {"a long lead-in", std::string(401, 'x') + " {\"a\":1}", std::nullopt},
        {"an array in a fence", "```\n[1]\n```", std::nullopt},
        {"braces in the prose", "Use {this}: {\"a\":1}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(anthropic({text(c.text)}), Provider::claude), c.expected) << c.name;
        EXPECT_EQ(parse(openai({outputText(c.text)}), Provider::gpt), c.expected) << c.name;
    }
    // A part that holds the object plainly wins over an earlier wrapped one.
    EXPECT_EQ(parse(openai({outputText("```\n{\"a\":1}\n```"), outputText("{\"b\":2}")}), Provider::gpt),
              "{\"b\":2}");
}

// 512 KiB is the largest text; for OpenAI a too large part lets the next one be tried.
TEST(ProposalParseTest, SizeLimit) {
    const std::string fits = objectOf(524'288), over = objectOf(524'289);
    EXPECT_EQ(parse(anthropic({text(fits)}), Provider::claude), fits);
    EXPECT_EQ(parse(anthropic({text(over)}), Provider::claude), std::nullopt);
    EXPECT_EQ(parse(openai({outputText(fits)}), Provider::gpt), fits);
    EXPECT_EQ(parse(openai({outputText(over), outputText("{}")}), Provider::gpt), "{}");
}

// Bodies that are not an object never give a proposal.
TEST(ProposalParseTest, NotAnObject) {
    for (std::string body : {"", "not json", "[]", "\"{}\"", "{\"stop_reason\":", "\xff\xfe"}) {
        EXPECT_FALSE(ProposalClient::parse(asBytes(body), Provider::claude)) << body;
        EXPECT_FALSE(ProposalClient::parse(asBytes(body), Provider::gpt)) << body;
    }
}

// Replies and proposals nested too deep never give a proposal.
TEST(ProposalParseTest, DeepNesting) {
    for (const auto& [name, deep] : test::deepShapes()) {
        const std::string reply =
            R"({"extra":)" + deep + R"(,"stop_reason":"end_turn","content":[{"type":"text","text":"{}"}]})";
        EXPECT_FALSE(ProposalClient::parse(asBytes(reply), Provider::claude)) << name;
        EXPECT_FALSE(parse(anthropic({text(deep)}), Provider::claude)) << name;
    }
}

} // namespace
} // namespace morvo
