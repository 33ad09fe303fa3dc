// The npm OpenAI client against servers with a drafter: a block drafter
// given with --drafter and one shipped in the model's folder, and an
// assistant drafter. Whole and streamed greedy replies are the text the
// model gives without its drafter, and the drafting requests log their
// speculative summary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixtures/dense_model.h"
#include "fixtures/drafter_models.h"
#include "fixtures/temp_dir.h"

namespace {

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

}  // namespace
