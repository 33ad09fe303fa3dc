// The npm OpenAI and Anthropic clients against servers with a drafter: a
// block drafter given with --drafter and one shipped in the model's folder,
// and an assistant drafter. Whole and streamed greedy replies are the text
// the model gives without its drafter, in chat completions, Messages and
// Responses, and the drafting requests log their speculative summary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixtures/dense_model.h"
#include "fixtures/drafter_models.h"
#include "fixtures/temp_dir.h"

namespace clients_drafters_test {

using json = nlohmann::json;

json chat(std::optional<bool> drafter, bool stream) {
    json body = {{"model", "tiny"},
                 {"messages", json::array({{{"role", "user"}, {"content", "count"}}})},
                 {"max_tokens", 40},
                 {"temperature", 0}};
    if (drafter) body["enable_drafter"] = *drafter;
    if (stream) body["stream_options"] = {{"include_usage", true}};
    return {{"call", stream ? "stream" : "create"}, {"body", body}};
}

std::string streamedText(const json& chunks) {
    std::string text;
    for (const json& c : chunks)
        if (c["choices"].is_array() && !c["choices"].empty() && c["choices"][0]["delta"]["content"].is_string())
            text += c["choices"][0]["delta"]["content"].get<std::string>();
    return text;
}

std::size_t count(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
}

struct Served {
    std::string drafted, plain, streamed, streamedPlain, log;
};

// Whole and streamed replies with the drafter and without it.
Served serve(const std::filesystem::path& model, std::vector<std::string> args) {
    args.insert(args.end(), {"--log-level", "info"});
    clientstest::VantorServer server(model, args);
    EXPECT_TRUE(server.listening()) << server.log();
    const json requests = json::array({chat(true, false), chat(false, false), chat(true, true), chat(false, true)});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    if (!run.ok() || run.json.size() != 4) return {};
    Served s;
    s.drafted = run.json[0]["reply"]["choices"][0]["message"]["content"].get<std::string>();
    s.plain = run.json[1]["reply"]["choices"][0]["message"]["content"].get<std::string>();
    s.streamed = streamedText(run.json[2]["chunks"]);
    s.streamedPlain = streamedText(run.json[3]["chunks"]);
    s.log = server.log();
    return s;
}

TEST(ClientsDrafters, BlockDrafterRepliesAreThePlainReplies) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "tiny", fixtures::acceptAllTrunkSpec());
    fixtures::writeDflashDrafter(dir / "block", {});
    fixtures::writeDenseModel(dir / "shipped", fixtures::acceptAllTrunkSpec());
    fixtures::writeDflashDrafter(dir / "shipped" / "drafter", {});
    for (const Served& s : {serve(dir / "tiny", {"--drafter", (dir / "block").string()}), serve(dir / "shipped", {})}) {
        EXPECT_EQ(s.plain, "0123456789bcfgjkmpquvx");
        EXPECT_EQ(s.drafted, s.plain);
        EXPECT_EQ(s.streamed, s.plain);
        EXPECT_EQ(s.streamedPlain, s.plain);
        EXPECT_NE(s.log.find("DFlash drafter ready (block_size=4, wide_verify_lane=false, targets={ 0, 1 })."),
                  std::string::npos) << s.log;
        // The two drafting requests, not the one that turned the drafter off.
        EXPECT_EQ(count(s.log, "  [spec-stats] mode=dflash attempts="), 2u) << s.log;
    }
}

TEST(ClientsDrafters, AssistantDrafterRepliesAreThePlainReplies) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeAcceptAllAssistantPair(dir / "tiny", dir / "assistant", fixtures::acceptAllTrunkSpec());
    const Served s = serve(dir / "tiny", {"--drafter", (dir / "assistant").string(), "--draft-block-size", "4"});
    EXPECT_EQ(s.plain, "0123456789bcfgjkmpquvx");
    EXPECT_EQ(s.drafted, s.plain);
    EXPECT_EQ(s.streamed, s.plain);
    EXPECT_EQ(s.streamedPlain, s.plain);
    EXPECT_NE(s.log.find("Drafter ready (block_size=4, user override)."), std::string::npos) << s.log;
    // Every draft of the accept-all pair is kept.
    EXPECT_EQ(count(s.log, "  [spec-stats] mode=drafter attempts="), 2u) << s.log;
    EXPECT_EQ(count(s.log, " per_draft_pct=100.0% block_size=4 "), 2u) << s.log;
}

// Messages and Responses read "enable_drafter": absent, a block drafter is
// on unless the repetition gate turns it off (as it does for this prompt);
// streamed turns name the drafter they decode with.
TEST(ClientsDrafters, MessagesAndResponsesChooseTheDrafterToo) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "tiny", fixtures::acceptAllTrunkSpec());
    fixtures::writeDflashDrafter(dir / "block", {});
    clientstest::VantorServer server(dir / "tiny", {"--drafter", (dir / "block").string(), "--log-level", "info"});
    ASSERT_TRUE(server.listening()) << server.log();
    auto message = [](const char* call, std::optional<bool> drafter) {
        json body = {{"model", "tiny"},
                     {"messages", json::array({{{"role", "user"}, {"content", "count"}}})},
                     {"max_tokens", 40},
                     {"temperature", 0}};
        if (drafter) body["enable_drafter"] = *drafter;
        return json{{"call", call}, {"body", body}};
    };
    const json messages = json::array({message("create", false), message("create", std::nullopt), message("stream", true)});
    auto anthropic = clientstest::runClient("anthropic_messages.mjs", {server.baseUrl(), messages.dump()});
    ASSERT_TRUE(anthropic.ok()) << anthropic.err << anthropic.out;
    ASSERT_EQ(anthropic.json.size(), 3u);
    const json plain = anthropic.json[0]["reply"]["content"][0]["text"];
    EXPECT_EQ(plain, "0123456789bcfgjkmpquvx");
    EXPECT_EQ(anthropic.json[1]["reply"]["content"][0]["text"], plain);
    EXPECT_EQ(anthropic.json[2]["text"], plain);

    auto turn = [](const char* call, std::optional<bool> drafter) {
        json body = {{"model", "tiny"}, {"input", "count"}, {"max_output_tokens", 40}, {"temperature", 0}};
        if (drafter) body["enable_drafter"] = *drafter;
        return json{{"call", call}, {"body", body}};
    };
    const json turns = json::array({turn("helper", std::nullopt), turn("helper", true)});
    auto responses = clientstest::runClient("responses_openai.mjs", {server.baseUrl() + "/v1", turns.dump()});
    ASSERT_TRUE(responses.ok()) << responses.err << responses.out;
    ASSERT_EQ(responses.json.size(), 2u);
    EXPECT_EQ(responses.json[0]["text"], plain);
    EXPECT_EQ(responses.json[1]["text"], plain);

    const std::string log = server.log();
    // The streamed message and the second turn drafted; the defaulted ones were gated.
    EXPECT_EQ(count(log, "  [spec-stats] mode=dflash attempts="), 2u) << log;
    EXPECT_EQ(count(log, "  drafter=disabled (ngram-score=0.000 < gate threshold 0.010)\n"), 2u) << log;
    EXPECT_EQ(count(log, "  drafter=enabled (streaming, block_size=4)\n"), 1u) << log;
    EXPECT_EQ(count(log, "  drafter=enabled (streaming responses, block_size=4)\n"), 1u) << log;
    // Only chat completions names the choice when it is made.
    EXPECT_EQ(count(log, "  drafter=enabled (block_size="), 0u) << log;
}

}  // namespace clients_drafters_test
