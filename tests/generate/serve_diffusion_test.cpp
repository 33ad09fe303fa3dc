// The server binary serving a tiny block-diffusion model folder to the npm
// OpenAI client: a seeded request gets the same reply whole and streamed,
// and a budget of 10 tokens denoises one canvas of 64 positions and replies
// with at most 10 of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "fixtures/moe_model.h"

namespace serve_diffusion_test {

using json = nlohmann::json;

// The reply's text and reasoning, from a whole reply or from stream chunks.
std::string wholeText(const json& result) {
    const json& message = result["reply"]["choices"][0]["message"];
    return message.value("reasoning_content", std::string()) + "|" + message.value("content", std::string());
}

std::string streamedText(const json& result) {
    std::string reasoning, content;
    for (const json& chunk : result["chunks"]) {
        if (chunk["choices"].empty()) continue;
        const json& delta = chunk["choices"][0]["delta"];
        if (delta.contains("reasoning_content") && delta["reasoning_content"].is_string())
            reasoning += delta["reasoning_content"].get<std::string>();
        if (delta.contains("content") && delta["content"].is_string()) content += delta["content"].get<std::string>();
    }
    return reasoning + "|" + content;
}

TEST(ServeDiffusion, OpenAiClientGetsSeededRepliesWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::MoeModelSpec desc = fixtures::tinyDiffusionGemmaSpec();
    desc.canvas_length = 256;
    fixtures::writeMoeModel(dir.path() / "diffusion", desc);
    clientstest::VantorServer server(dir.path() / "diffusion");
    ASSERT_TRUE(server.listening()) << server.log();

    const json body = {{"model", "diffusion"},
                       {"messages", json::array({{{"role", "user"}, {"content", "hello there"}}})},
                       {"max_tokens", 10},
                       {"temperature", 0.7},
                       {"seed", 8}};
    const json requests = json::array({{{"call", "create"}, {"body", body}}, {{"call", "stream"}, {"body", body}}});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    ASSERT_TRUE(run.ok()) << run.status << "\n" << run.err << run.out << server.log();
    ASSERT_EQ(run.json.size(), 2u);

    const json& reply = run.json[0]["reply"];
    const int tokens = reply["usage"]["completion_tokens"].get<int>();
    EXPECT_GE(tokens, 1);
    EXPECT_LE(tokens, 10);
    const std::string reason = reply["choices"][0]["finish_reason"].get<std::string>();
    EXPECT_TRUE(reason == "length" || reason == "stop") << reason;
    EXPECT_EQ(streamedText(run.json[1]), wholeText(run.json[0]));
    EXPECT_NE(server.log().find("[diffusion] canvas=1 len=64 steps=3/3"), std::string::npos) << server.log();
}

}  // namespace serve_diffusion_test
