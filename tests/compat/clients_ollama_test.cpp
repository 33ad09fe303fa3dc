// The Ollama client library against the real server binary on the tiny
// GGUF: chat and generate, streamed and whole, the model lists, show,
// version, the refused delete, and a pull from a hub stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>

#include "../api/clients_support.h"
#include "fixtures/hub_server.h"
#include "fixtures/hub_tree.h"
#include "models/hub_download.h"

namespace clients_ollama_test {

using nlohmann::json;

// The Ollama package is looked for on its own, so a client folder without it leads to a skip and
// not to a failed script.
bool ollamaClientInstalled() {
    return std::filesystem::exists(clientstest::kClientsDir / "node_modules" / "ollama" / "package.json");
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so from a helper
// function the test itself would carry on. The do/while makes it one statement.
#define SKIP_WITHOUT_OLLAMA_CLIENT()                                                        \
    do {                                                                                    \
        VANTOR_SKIP_WITHOUT_CLIENTS();                                                      \
        if (!ollamaClientInstalled()) GTEST_SKIP() << "npm ollama not installed: run scripts/setup.sh"; \
    } while (0)

// Runs all requests in one client process and returns one result per request, in the same order.
// The tests read "reply" for a whole answer, "parts" for a streamed one, "error" for a refusal and
// "streamError" for a stream that breaks. EXPECT is used because ASSERT can't stand in a function
// that returns a value.
json callOllama(const clientstest::VantorServer& server, const json& requests) {
    auto run = clientstest::runClient("ollama_calls.mjs", {server.baseUrl(), requests.dump()});
    EXPECT_TRUE(run.ok()) << run.err << "\n" << server.log();
    return run.json;
}

// Checks the closing object of a reply, which is the last part of a stream or the whole answer
// when not streamed. Generation is part of the total time, so total_duration can't be below
// eval_duration.
void expectDoneLine(const json& line, const char* reason) {
    EXPECT_EQ(line["done"], true) << line;
    EXPECT_EQ(line["done_reason"], reason) << line;
    EXPECT_GT(line["prompt_eval_count"].get<int>(), 0) << line;
    EXPECT_GT(line["eval_count"].get<int>(), 0) << line;
    EXPECT_GE(line["total_duration"].get<std::int64_t>(), line["eval_duration"].get<std::int64_t>()) << line;
    EXPECT_EQ(line["load_duration"], 0);
}

TEST(ClientsOllama, ChatAndGenerateStreamedAndWhole) {
    SKIP_WITHOUT_OLLAMA_CLIENT();
    clientstest::VantorServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    const json messages = json::array({{{"role", "user"}, {"content", "hello"}}});
    // Four tokens is a small budget that the replies are expected to use up, hence the reason
    // "length" in the checks below. Temperature 0 makes the streamed and the whole chat
    // comparable.
    const json options = {{"num_predict", 4}, {"temperature", 0}};
    const json results = callOllama(server, json::array({
        {{"call", "chat"}, {"body", {{"model", "vantor"}, {"messages", messages}, {"options", options}, {"stream", true}}}},
        {{"call", "chat"}, {"body", {{"model", "vantor"}, {"messages", messages}, {"options", options}}}},
        {{"call", "generate"}, {"body", {{"model", "vantor"}, {"prompt", "hello"}, {"options", options}, {"stream", true}}}},
        {{"call", "generate"},
         {"body", {{"model", "vantor"}, {"prompt", "a b"}, {"suffix", " c"}, {"raw", true}, {"options", options}}}},
    }));
    // results is const, and reading a const nlohmann array past its end is undefined, so the size
    // is asserted before any indexing.
    ASSERT_EQ(results.size(), 4u) << results;

    const json& chatParts = results[0]["parts"];
    ASSERT_GE(chatParts.size(), 2u) << results[0];
    std::string streamedText;
    // Stops before the last part, which is the closing one: with three parts, i takes 0 and 1.
    // Writing i + 1 on the left avoids the unsigned wrap that size() - 1 would have on an empty
    // list.
    for (std::size_t i = 0; i + 1 < chatParts.size(); ++i) {
        EXPECT_EQ(chatParts[i]["done"], false);
        EXPECT_EQ(chatParts[i]["model"], "vantor");
        EXPECT_EQ(chatParts[i]["message"]["role"], "assistant");
        streamedText += chatParts[i]["message"]["content"].get<std::string>();
    }
    expectDoneLine(chatParts.back(), "length");
    EXPECT_EQ(chatParts.back()["message"]["content"], "");
    // Chat replies have no "context" at all, while the generate replies below must have it as an
    // empty array.
    EXPECT_FALSE(chatParts.back().contains("context"));

    // Greedy decoding: the whole reply holds the streamed text.
    const json& whole = results[1]["reply"];
    expectDoneLine(whole, "length");
    EXPECT_EQ(whole["message"]["content"], streamedText);

    const json& generated = results[2]["parts"];
    ASSERT_GE(generated.size(), 2u) << results[2];
    EXPECT_TRUE(generated[0].contains("response")) << generated[0];
    expectDoneLine(generated.back(), "length");
    EXPECT_EQ(generated.back()["context"], json::array());

    const json& raw = results[3]["reply"];
    expectDoneLine(raw, "length");
    EXPECT_EQ(raw["context"], json::array());
    // No particular text is expected for the raw prompt with a suffix, only that a string comes
    // back.
    EXPECT_TRUE(raw["response"].is_string());
}

// "format" holds a sampled reply of the GGUF on llama.cpp to its schema, in
// chat and generate alike.
TEST(ClientsOllama, FormatHoldsSampledRepliesOnGguf) {
    SKIP_WITHOUT_OLLAMA_CLIENT();
    clientstest::VantorServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    // Both properties are required and no others are allowed, so a valid reply has exactly two
    // members, for example {"ok":true,"word":"no"}.
    const json schema = json::parse(R"({"type":"object","properties":{"ok":{"type":"boolean"},
        "word":{"enum":["yes","no"]}},"required":["ok","word"],"additionalProperties":false})");
    const json messages = json::array({{{"role", "user"}, {"content", "Answer in JSON."}}});
    json requests = json::array();
    // Each seed adds a chat and then a generate request, eight in all. Temperature 1 makes the
    // model sample, so the seeds can lead to different replies under the same schema.
    for (int seed = 1; seed <= 4; ++seed) {
        const json options = {{"num_predict", 160}, {"temperature", 1}, {"seed", seed}};
        requests.push_back({{"call", "chat"},
                            {"body", {{"model", "vantor"}, {"messages", messages}, {"format", schema}, {"options", options}}}});
        requests.push_back({{"call", "generate"},
                            {"body", {{"model", "vantor"}, {"prompt", "Answer in JSON."}, {"format", schema}, {"options", options}}}});
    }
    const json results = callOllama(server, requests);
    ASSERT_EQ(results.size(), requests.size()) << results;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Even results are chats and odd ones are generates: result 5 is the generate request of
        // seed 3. The text sits in a different field for each.
        const bool chat = i % 2 == 0;
        const json& reply = results[i]["reply"];
        const std::string text = chat ? reply["message"]["content"].get<std::string>() : reply["response"].get<std::string>();
        SCOPED_TRACE(text);
        // "stop" means the reply ended before the limit of 160 tokens; one cut off by the limit
        // could be incomplete JSON.
        EXPECT_EQ(reply["done_reason"], "stop");
        // The false argument turns off exceptions: text that is not JSON gives a discarded value,
        // which is not an object, so the assert fails instead of the parse throwing.
        json value = json::parse(text, nullptr, false);
        ASSERT_TRUE(value.is_object());
        // The size is checked before the members are read, because value is not const and reading
        // a missing key would insert it as null and change the count.
        EXPECT_EQ(value.size(), 2u);
        EXPECT_TRUE(value["ok"].is_boolean());
        EXPECT_TRUE(value["word"] == "yes" || value["word"] == "no");
    }
}

TEST(ClientsOllama, ModelListsShowVersionAndRefusedDelete) {
    SKIP_WITHOUT_OLLAMA_CLIENT();
    // The context size given here is the number that "show" must report at the end of the test.
    clientstest::VantorServer server(fixtures::TinyLlamaSpec{}, {"--ctx-size", "8192"});
    ASSERT_TRUE(server.listening()) << server.log();
    // A chat first, so the model is loaded and shown as running.
    const json results = callOllama(server, json::array({
        {{"call", "chat"},
         {"body", {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}, {"options", {{"num_predict", 1}}}}}},
        {{"call", "list"}},
        {{"call", "ps"}},
        {{"call", "version"}},
        {{"call", "delete"}, {"body", {{"model", "x"}}}},
    }));
    ASSERT_EQ(results.size(), 5u) << results;
    const json& listed = results[1]["reply"]["models"];
    ASSERT_EQ(listed.size(), 1u) << results[1];
    // The listed name is kept because the "show" request below has to ask for the model by it.
    const std::string name = listed[0]["name"].get<std::string>();
    EXPECT_TRUE(name.ends_with(":latest")) << name;
    EXPECT_EQ(listed[0]["model"], name);
    EXPECT_EQ(listed[0]["digest"].get<std::string>().size(), 64u);
    EXPECT_EQ(listed[0]["details"]["format"], "gguf");

    // The chat was the first request of the batch, so by the time of "ps" the model is loaded. Its
    // digest must be the one that "list" gives.
    const json& running = results[2]["reply"]["models"];
    ASSERT_EQ(running.size(), 1u) << results[2];
    EXPECT_EQ(running[0]["expires_at"], "9999-01-01T00:00:00.000Z");
    EXPECT_EQ(running[0]["digest"], listed[0]["digest"]);

    EXPECT_TRUE(results[3]["reply"]["version"].is_string()) << results[3];
    // Status 501 is HTTP's Not Implemented. The client reports the refusal as an error, so this
    // result is read through "error" and not "reply".
    EXPECT_EQ(results[4]["error"]["status"], 501) << results[4];
    EXPECT_EQ(results[4]["error"]["message"],
              "this Ollama endpoint is not supported by vantor; manage models via /v1/load-model, /api/pull, or "
              "the Tolvane app");

    // A second client run is needed, since the name to ask for is only known from the first one's
    // list.
    const json shown = callOllama(server, json::array({{{"call", "show"}, {"body", {{"model", name}}}}}));
    const json& show = shown[0]["reply"];
    const std::string family = show["details"]["family"].get<std::string>();
    // The key starts with the family the server reports: for a family "llama" it would be
    // "llama.context_length".
    EXPECT_EQ(show["model_info"][family + ".context_length"], 8192) << show;
    EXPECT_EQ(show["capabilities"][0], "completion") << show;
    EXPECT_EQ(show["capabilities"][1], "tools") << show;
}

TEST(ClientsOllama, PullFromTheHubThenListed) {
    SKIP_WITHOUT_OLLAMA_CLIENT();
    // One folder becomes the server's HOME, where pulled files can land without touching the real
    // one; the other holds the repository that the hub serves.
    fixtures::TempDir home, hubRoot;
    fixtures::writeTinyModelHubRepo(hubRoot.path(), "org/repo");
    fixtures::HubServer hub(hubRoot.path());
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
    // Started after the two setenv calls, because a process takes its environment at launch. Being
    // declared last, it is also destroyed first, before the hub and the folders it uses.
    clientstest::VantorServer server;
    ASSERT_TRUE(server.listening()) << server.log();

    // A download that breaks off first: the progress, then the error the client throws.
    hub.dropFileAfter("org/repo", fixtures::kTinyRepoBigFile, 1000);
    const json failed = callOllama(server, json::array({{{"call", "pull"}, {"body", {{"model", "org/repo"}, {"stream", true}}}}}));
    ASSERT_EQ(failed.size(), 1u) << failed;
    // The pull has already begun to stream when the download breaks, so the client first gets
    // ordinary parts and then the error, not a refusal of the request.
    EXPECT_EQ(failed[0]["parts"][0]["status"], "pulling manifest for org/repo") << failed;
    EXPECT_THAT(failed[0]["streamError"].get<std::string>(),
                ::testing::AllOf(::testing::StartsWith(std::string("pull failed: download failed for ") +
                                                       fixtures::kTinyRepoBigFile + ": transfer closed with "),
                                 ::testing::EndsWith("(partial kept \u2014 rerun to resume)")))
        << failed;
    // Lifts the cut, otherwise the pulls below would break off at the same point.
    hub.dropFileAfter("org/repo", fixtures::kTinyRepoBigFile, std::nullopt);

    const json results = callOllama(server, json::array({
        {{"call", "pull"}, {"body", {{"model", "org/repo"}, {"stream", true}}}},
        {{"call", "pull"}, {"body", {{"model", "org/repo"}}}},
        {{"call", "list"}},
    }));
    ASSERT_EQ(results.size(), 3u) << results;
    const json& parts = results[0]["parts"];
    // The first, the last but one and the last part are checked separately, so at least three are
    // needed to keep them distinct.
    ASSERT_GE(parts.size(), 3u) << results[0];
    EXPECT_EQ(parts[0]["status"], "pulling manifest for org/repo");
    EXPECT_EQ(parts[parts.size() - 2]["status"], "success: org/repo ready");
    EXPECT_EQ(parts.back()["status"], "success");
    // This second pull finds the model already fetched by the first, and without streaming the
    // answer is the final status alone.
    EXPECT_EQ(results[1]["reply"], json({{"status", "success"}}));
    // The registry names a pulled folder as discovery does: its repository id.
    bool listed = false;
    for (const json& model : results[2]["reply"]["models"]) listed = listed || model["name"] == "org/repo:latest";
    EXPECT_TRUE(listed) << results[2];
    // The log is read after both the broken and the finished pulls, so it covers them all.
    EXPECT_EQ(server.log().find("curl"), std::string::npos) << server.log();
}

// `vantor serve` over a models root holding two models: a chat with a model
// it does not hold is refused as Ollama refuses it (which its clients take
// to start a pull); once pulled, under its repository id or a short name,
// the model answers to the name it was pulled under, and a restart lists it
// under the same name and digest.
TEST(ClientsOllama, AMissingModelIsPulledThenChattedWith) {
    SKIP_WITHOUT_OLLAMA_CLIENT();
    fixtures::TempDir home, hubRoot;
    // The two models must be in place under HOME before the server starts on that root. They also
    // give it something it could wrongly answer with.
    for (const char* name : {"alpha", "beta"})
        fixtures::writeTinyLlamaGguf(home.path() / ".vantor" / "models" / name / "model.gguf");
    // pulled is the name a client sends and id the repository it stands for. The first case uses
    // the id itself; the second uses a short name, which resolveShortName has to know, since its
    // result is dereferenced unchecked.
    const struct {
        std::string pulled, id;
    } cases[] = {{"org/repo", "org/repo"}, {"gemma4", hub_download::resolveShortName("gemma4")->repo_id}};
    for (const auto& c : cases) fixtures::writeTinyModelHubRepo(hubRoot.path(), c.id);
    fixtures::HubServer hub(hubRoot.path());
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
    // Gives null for a name that is not listed, so a missing model shows up as a failed comparison
    // in the checks below.
    auto digestOf = [](const json& listed, const std::string& name) -> json {
        for (const json& model : listed["reply"]["models"])
            if (model["name"] == name) return model["digest"];
        return nullptr;
    };

    // Declared outside the block because the digests must outlast the first server, which is
    // destroyed at the closing brace before the second one starts.
    std::map<std::string, json> digests;
    {
        clientstest::VantorServer server(clientstest::VantorServer::ModelsRoot{});
        ASSERT_TRUE(server.listening()) << server.log();
        for (const auto& c : cases) {
            const json chat = {{"model", c.pulled},
                               {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})},
                               {"options", {{"num_predict", 2}, {"temperature", 0}}}};
            // The order matters: the first chat has to come before the pull to be refused, the
            // second after it to be answered, and "ps" and "list" last to see the result.
            json results = callOllama(server, json::array({
                {{"call", "chat"}, {"body", chat}},
                {{"call", "pull"}, {"body", {{"model", c.pulled}}}},
                {{"call", "chat"}, {"body", chat}},
                {{"call", "ps"}},
                {{"call", "list"}},
            }));
            ASSERT_EQ(results.size(), 5u) << results;
            // The message repeats the name as the client sent it, so for the second case it holds
            // the short name and not the repository id.
            EXPECT_EQ(results[0]["error"],
                      json({{"status", 404}, {"message", "model \"" + c.pulled + "\" not found, try pulling it first"}}))
                << results[0];
            EXPECT_EQ(results[1]["reply"], json({{"status", "success"}})) << results[1];
            EXPECT_EQ(results[2]["reply"]["done"], true) << results[2];
            // The pulled model answered: it is loaded, and no model of the root is.
            std::vector<std::string> loaded;
            for (const json& model : results[3]["reply"]["models"]) loaded.push_back(model["name"]);
            // The model is looked up by id, not by the name it was pulled under: one pulled by its
            // short name still runs under its repository id.
            EXPECT_NE(std::find(loaded.begin(), loaded.end(), c.id + ":latest"), loaded.end()) << results[3];
            EXPECT_EQ(std::count_if(loaded.begin(), loaded.end(),
                                    [](const std::string& n) { return n == "alpha:latest" || n == "beta:latest"; }),
                      0)
                << results[3];
            digests[c.id] = digestOf(results[4], c.id + ":latest");
            EXPECT_TRUE(digests[c.id].is_string()) << results[4];
        }
    }
    clientstest::VantorServer restarted(clientstest::VantorServer::ModelsRoot{});
    ASSERT_TRUE(restarted.listening()) << restarted.log();
    json listed = callOllama(restarted, json::array({{{"call", "list"}}}));
    ASSERT_EQ(listed.size(), 1u) << listed;
    // Four are alpha, beta and the two pulled repositories.
    EXPECT_EQ(listed[0]["reply"]["models"].size(), 4u) << listed;
    // The new process must arrive at the same digest for each pulled model, so a client can keep
    // relying on it across restarts.
    for (const auto& c : cases) EXPECT_EQ(digestOf(listed[0], c.id + ":latest"), digests[c.id]) << c.id << listed;
}

}  // namespace clients_ollama_test
