// The server binary serving a tiny native model folder to the npm OpenAI
// client, whole and streamed, and answering a one-shot prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "fixtures/dense_model.h"
#include "fixtures/hybrid_model.h"

namespace serve_folder_test {

using json = nlohmann::json;

TEST(ServeFolder, OpenAiClientWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir.path() / "tiny", fixtures::tinyLlamaSpec());
    clientstest::VantorServer server(dir.path() / "tiny");
    ASSERT_TRUE(server.listening()) << server.log();

    const json body = {{"model", "tiny"},
                       {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                       {"max_tokens", 8},
                       {"temperature", 0}};
    const json requests = json::array({{{"call", "create"}, {"body", body}}, {{"call", "stream"}, {"body", body}}});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    ASSERT_TRUE(run.ok()) << run.status << "\n" << run.err << run.out << server.log();
    ASSERT_EQ(run.json.size(), 2u);

    json whole = run.json[0]["reply"];
    EXPECT_EQ(whole["object"], "chat.completion");
    EXPECT_EQ(whole["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(whole["usage"]["completion_tokens"], 8);
    const std::string text = whole["choices"][0]["message"]["content"].get<std::string>();

    // Greedy decoding: the streamed reply is the whole reply, chunk by chunk.
    std::string streamed;
    std::string finish;
    for (json& chunk : run.json[1]["chunks"]) {
        if (chunk["choices"].empty()) continue;
        json& choice = chunk["choices"][0];
        if (choice["delta"]["content"].is_string()) streamed += choice["delta"]["content"].get<std::string>();
        if (choice["finish_reason"].is_string()) finish = choice["finish_reason"].get<std::string>();
    }
    EXPECT_EQ(streamed, text);
    EXPECT_EQ(finish, "length");
}

// A hybrid model folder: whole and streamed replies agree, and a server that
// warmed the model up answers as one that did not.
TEST(ServeFolder, HybridModelWarmAndCold) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeHybridModel(dir.path() / "lfm2", fixtures::tinyLfm2Spec());
    const json body = {{"model", "lfm2"},
                       {"messages", json::array({{{"role", "user"}, {"content", "hello there"}}})},
                       {"max_tokens", 12},
                       {"temperature", 0}};
    const json requests = json::array({{{"call", "create"}, {"body", body}}, {{"call", "stream"}, {"body", body}}});
    std::vector<std::string> replies;
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--no-warmup-eager"}}) {
        clientstest::VantorServer server(dir.path() / "lfm2", args);
        ASSERT_TRUE(server.listening()) << server.log();
        auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
        ASSERT_TRUE(run.ok()) << run.status << "\n" << run.err << run.out << server.log();
        ASSERT_EQ(run.json.size(), 2u);
        json whole = run.json[0]["reply"];
        EXPECT_EQ(whole["usage"]["completion_tokens"], 12);
        const std::string text = whole["choices"][0]["message"]["content"].get<std::string>();
        std::string streamed;
        for (json& chunk : run.json[1]["chunks"])
            if (!chunk["choices"].empty() && chunk["choices"][0]["delta"]["content"].is_string())
                streamed += chunk["choices"][0]["delta"]["content"].get<std::string>();
        // Line breaks and blanks before the content are layout, which the two
        // forms may drop differently.
        auto content = [](const std::string& t) { return t.substr(std::min(t.find_first_not_of("\n "), t.size())); };
        EXPECT_EQ(content(streamed), content(text));
        replies.push_back(text);
    }
    EXPECT_EQ(replies[0], replies[1]);
}

}  // namespace serve_folder_test
