// Every family of text model answers a request whole and streamed with the
// same reply, token for token and byte for byte: greedy and seeded, chat and
// completions, with tools offered and with reasoning asked for. No special
// token's text ever shows in a reply, whole or streamed.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixture_kinds.h"
#include "reply/reasoning.h"

namespace whole_streamed_test {

using json = nlohmann::json;

// What a reply said, from a whole reply or from the chunks of a stream.
struct Said {
    // toolCalls joins the name and arguments of the calls in order, with no separator, so one call
    // to get_weather reads get_weather{"city":"Oslo"} however a stream cut it up. finish stays
    // empty if no chunk carries a reason.
    std::string content, reasoning, toolCalls, finish;
    // -1 stands for "no usage was reported". Two sides that both lack usage would compare equal,
    // which is why the test also demands a count above zero.
    int completionTokens = -1;
};

// Gives an empty string for a key that is absent, null or not a string, so a delta with null
// content adds nothing to a sum. The contains check has to come first, because operator[] on a
// const json must not be given a missing key.
std::string text(const json& holder, const char* key) {
    return holder.contains(key) && holder[key].is_string() ? holder[key].get<std::string>() : std::string();
}

Said wholeChat(const json& reply) {
    const json& choice = reply["choices"][0];
    const json& message = choice["message"];
    Said s{text(message, "content"), text(message, "reasoning_content"), "", choice["finish_reason"]};
    // The calls are flattened to one string so that they can be compared with the fragments of a
    // stream. Ids are left out of the comparison.
    if (message.contains("tool_calls") && message["tool_calls"].is_array())
        for (const json& call : message["tool_calls"])
            s.toolCalls += call["function"]["name"].get<std::string>() + call["function"]["arguments"].get<std::string>();
    s.completionTokens = reply["usage"]["completion_tokens"];
    return s;
}

Said streamedChat(const json& chunks) {
    Said s;
    for (const json& chunk : chunks) {
        // Usage is read before the check for empty choices: with include_usage the count comes in
        // a chunk whose choices array is empty, and the continue below would otherwise skip it.
        if (chunk.contains("usage") && chunk["usage"].is_object()) s.completionTokens = chunk["usage"]["completion_tokens"];
        if (chunk["choices"].empty()) continue;
        const json& choice = chunk["choices"][0];
        const json& delta = choice["delta"];
        s.content += text(delta, "content");
        s.reasoning += text(delta, "reasoning_content");
        // A stream may give a call's name in one delta and its arguments in pieces over later
        // ones. text() turns the missing half into an empty string, so plain appending rebuilds
        // what wholeChat joins.
        if (delta.contains("tool_calls") && delta["tool_calls"].is_array())
            for (const json& call : delta["tool_calls"])
                s.toolCalls += text(call["function"], "name") + text(call["function"], "arguments");
        // The reason is null while the reply is still running, so it is copied once it is a
        // string.
        if (choice["finish_reason"].is_string()) s.finish = choice["finish_reason"];
    }
    return s;
}

Said wholeCompletion(const json& reply) {
    // The initialisers follow the order of Said's fields. A completion has no reasoning or tool
    // calls, so both stay empty here and in streamedCompletion, and those comparisons hold
    // trivially.
    Said s{text(reply["choices"][0], "text"), "", "", reply["choices"][0]["finish_reason"]};
    s.completionTokens = reply["usage"]["completion_tokens"];
    return s;
}

Said streamedCompletion(const json& chunks) {
    Said s;
    for (const json& chunk : chunks) {
        // Same order as in streamedChat: usage first, then the skip of chunks without choices.
        if (chunk.contains("usage") && chunk["usage"].is_object()) s.completionTokens = chunk["usage"]["completion_tokens"];
        if (chunk["choices"].empty()) continue;
        s.content += text(chunk["choices"][0], "text");
        if (chunk["choices"][0]["finish_reason"].is_string()) s.finish = chunk["choices"][0]["finish_reason"];
    }
    return s;
}

// One request of the table.
struct Ask {
    std::string name;
    bool chat;
    json body;
};

json chatBody(json extra) {
    json body = {{"model", "model"},
                 {"messages", json::array({{{"role", "user"}, {"content", "Tell me about the weather in Oslo."}}})},
                 {"max_tokens", 24}};
    // update overwrites top-level keys, so a row of the table can replace a default such as
    // max_tokens as well as add new keys.
    body.update(extra);
    return body;
}

json completionBody(json extra) {
    json body = {{"model", "model"}, {"prompt", "The weather in Oslo is"}, {"max_tokens", 24}};
    body.update(extra);
    return body;
}

const json kTools = json::parse(R"([{"type":"function","function":{"name":"get_weather","description":"weather",
    "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}])");

std::vector<Ask> asks() {
    // The rows at temperature 0 need no seed. The sampled rows carry a fixed one, because the
    // whole and the streamed request are separate generations and could not be compared if they
    // drew different tokens.
    std::vector<Ask> out = {
        {"chat greedy", true, chatBody({{"temperature", 0}})},
        {"chat with tools", true, chatBody({{"temperature", 0.8}, {"seed", 11}, {"tools", kTools}})},
        {"chat with reasoning", true, chatBody({{"temperature", 0.8}, {"seed", 12}, {"enable_thinking", true}})},
        {"chat with tools and reasoning", true,
         chatBody({{"temperature", 0}, {"tools", kTools}, {"enable_thinking", true}})},
        {"completion greedy", false, completionBody({{"temperature", 0}})},
        {"completion seeded", false, completionBody({{"temperature", 0.9}, {"seed", 13}})},
    };
    // Adds six sampled chats to the six rows above: twelve in all, ten chats and two completions.
    for (int seed = 1; seed <= 6; ++seed)
        out.push_back({"chat seed " + std::to_string(seed), true, chatBody({{"temperature", 0.8}, {"seed", seed}})});
    return out;
}

// The special tokens of the model's vocabulary that a reply is not read by: none may show.
std::vector<std::string> hiddenSpecials(const std::filesystem::path& served) {
    // A GGUF file has no tokenizer.json beside it to read, so the list comes from the sibling
    // directory named "folder"; other kinds are served from the directory that holds it.
    const std::filesystem::path folder = served.extension() == ".gguf" ? served.parent_path() / "folder" : served;
    std::ifstream in(folder / "tokenizer.json");
    // Exceptions are switched off, so a missing or malformed file gives a discarded value and then
    // an empty list, which the test rejects.
    json tokenizer = json::parse(in, nullptr, false);
    std::vector<std::string> out;
    if (tokenizer.is_discarded()) return out;
    for (const json& t : tokenizer["added_tokens"])
        if (t.value("special", false) && !reply::isReplyMarkup(t["content"].get<std::string>()))
            out.push_back(t["content"]);
    return out;
}

void expectNoSpecials(const Said& s, const std::vector<std::string>& specials) {
    for (const std::string& special : specials) {
        EXPECT_EQ(s.content.find(special), std::string::npos) << special << " in " << s.content;
        EXPECT_EQ(s.reasoning.find(special), std::string::npos) << special << " in " << s.reasoning;
    }
}

class WholeStreamed : public ::testing::TestWithParam<fixturekinds::FixtureKind> {};

TEST_P(WholeStreamed, EveryRequestGetsTheSameReplyBothWays) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    const std::filesystem::path model = GetParam().write(dir.path());
    const std::vector<std::string> specials = hiddenSpecials(model);
    // With an empty list expectNoSpecials would loop over nothing and pass without having looked
    // at a reply.
    ASSERT_FALSE(specials.empty()) << "the fixture's vocabulary has special tokens to look for";
    clientstest::VantorServer server(model);
    ASSERT_TRUE(server.listening()) << server.log();

    const std::vector<Ask> table = asks();
    json chats = json::array(), completions = json::array();
    for (const Ask& ask : table) {
        json stream = ask.body;
        // The streamed body differs from the whole one in asking for usage, without which there
        // would be no token count to compare.
        stream["stream_options"] = {{"include_usage", true}};
        // Every row puts two neighbouring entries in its list, whole then streamed. The reading
        // loop below relies on that order.
        json& list = ask.chat ? chats : completions;
        list.push_back({{"call", "create"}, {"body", ask.body}});
        list.push_back({{"call", "stream"}, {"body", stream}});
    }
    auto chatRun = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", chats.dump()});
    ASSERT_TRUE(chatRun.ok()) << chatRun.status << "\n" << chatRun.err << chatRun.out << server.log();
    auto completionRun = clientstest::runClient("completions_openai.mjs", {server.baseUrl() + "/v1", completions.dump()});
    ASSERT_TRUE(completionRun.ok()) << completionRun.status << "\n" << completionRun.err << server.log();

    // Two cursors are needed because the table mixes both endpoints while their results come from
    // separate runs. "completion greedy" is the fifth row but reads completion results 0 and 1,
    // and "chat seed 1" after it reads chat results 8 and 9.
    std::size_t chatAt = 0, completionAt = 0;
    for (const Ask& ask : table) {
        SCOPED_TRACE(ask.name);
        const json& results = ask.chat ? chatRun.json : completionRun.json;
        std::size_t& at = ask.chat ? chatAt : completionAt;
        // The two increments must stay in separate statements and in this order, matching the
        // order of the pushes above.
        const json& whole = results[at++];
        const json& streamed = results[at++];
        ASSERT_TRUE(whole.contains("reply")) << whole.dump() << server.log();
        ASSERT_TRUE(streamed.contains("chunks")) << streamed.dump() << server.log();
        const Said w = ask.chat ? wholeChat(whole["reply"]) : wholeCompletion(whole["reply"]);
        const Said s = ask.chat ? streamedChat(streamed["chunks"]) : streamedCompletion(streamed["chunks"]);
        EXPECT_EQ(s.content, w.content);
        EXPECT_EQ(s.reasoning, w.reasoning);
        EXPECT_EQ(s.toolCalls, w.toolCalls);
        EXPECT_EQ(s.finish, w.finish);
        EXPECT_EQ(s.completionTokens, w.completionTokens);
        // Rules out a pair of empty replies, or of missing counts, that would pass the equalities.
        EXPECT_GT(w.completionTokens, 0);
        expectNoSpecials(w, specials);
        expectNoSpecials(s, specials);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, WholeStreamed, ::testing::ValuesIn(fixturekinds::kinds()), fixturekinds::kindName);

}  // namespace whole_streamed_test
