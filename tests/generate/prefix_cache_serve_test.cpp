// The server binary reusing prompt states: from memory between requests that
// share a long prefix, and from disk after a restart. A reused reply must be
// the reply a cold server gives (greedy decoding).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "fixtures/dense_model.h"
#include "fixtures/hybrid_model.h"
#include "fixtures/moe_model.h"
#include "kv/kv_disk_cache.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace prefix_cache_serve_test {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The server's home folder (the disk tier lives under it) for one test.
class PrefixCacheServe : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        saved_ = home ? std::optional<std::string>(home) : std::nullopt;
        ::setenv("HOME", home_.path().c_str(), 1);
        fixtures::DenseModelSpec spec = fixtures::tinyLlamaSpec();
        spec.heads = 2;
        spec.kv_heads = 1;
        spec.head_dim = 64;
        fixtures::writeDenseModel(model_, spec);
    }
    void TearDown() override {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    }

    fixtures::TempDir home_;
    std::filesystem::path model_ = home_ / "tiny";
    std::optional<std::string> saved_;
};

// A user message of about `sentences` x 50 tokens, then a distinct question.
json chat(int sentences, const std::string& question, bool tools = false) {
    std::string text;
    for (int i = 0; i < sentences; ++i) text += "the quick brown fox jumps over the lazy dog and runs away. ";
    json body = {{"model", "tiny"},
                 {"messages", json::array({{{"role", "user"}, {"content", text + question}}})},
                 {"max_tokens", 6},
                 {"temperature", 0}};
    if (tools)
        body["tools"] = json::array({{{"type", "function"},
                                      {"function", {{"name", "get_time"}, {"parameters", {{"type", "object"}}}}}}});
    return body;
}

// The replies the OpenAI client got for the bodies, one request after another.
std::vector<json> ask(const clientstest::VantorServer& server, const std::vector<json>& bodies) {
    json requests = json::array();
    for (const json& b : bodies) requests.push_back({{"call", "create"}, {"body", b}});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()},
                                      std::chrono::seconds(60));
    EXPECT_TRUE(run.ok()) << run.status << "\n" << run.err << run.out << server.log();
    std::vector<json> replies;
    for (json& r : run.json) {
        EXPECT_TRUE(r.contains("reply")) << r.dump() << server.log();
        replies.push_back(r.value("reply", json::object()));
    }
    return replies;
}

std::string text(const json& reply) { return reply["choices"][0]["message"]["content"].get<std::string>(); }
int cached(const json& reply) { return reply["usage"]["prompt_tokens_details"]["cached_tokens"].get<int>(); }
int promptTokens(const json& reply) { return reply["usage"]["prompt_tokens"].get<int>(); }

// The server's KV storage: dense, or 4-bit.
class SharedPrefix : public PrefixCacheServe, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SharedPrefix, ReusesTheStateAndRepliesAsCold) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    const std::vector<std::string> kv = GetParam();
    const json first = chat(25, "what runs?"), second = chat(25, "who jumps high?"), third = chat(25, "why?");
    std::vector<json> cold;
    {
        std::vector<std::string> args = kv;
        args.insert(args.end(), {"--prefix-cache-entries", "0"});
        clientstest::VantorServer server(model_, args);
        ASSERT_TRUE(server.listening()) << server.log();
        cold = ask(server, {second, third});
        ASSERT_EQ(cold.size(), 2u);
        EXPECT_EQ(cached(cold[0]), 0);
    }
    std::vector<std::string> args = kv;
    args.push_back("--metrics");
    clientstest::VantorServer server(model_, args);
    ASSERT_TRUE(server.listening()) << server.log();
    const auto warm = ask(server, {first, second, third, second, chat(25, "what runs?", /*tools=*/true)});
    ASSERT_EQ(warm.size(), 5u);
    const std::string log = server.log();
    EXPECT_GE(promptTokens(warm[1]), 1200);
    EXPECT_EQ(cached(warm[0]), 0);
    const int shared = cached(warm[1]);
    EXPECT_GT(shared, 1150) << log;
    EXPECT_LT(shared, promptTokens(warm[1]));
    EXPECT_EQ(text(warm[1]), text(cold[0]));
    // Decoding on a restored state never changes the stored one.
    EXPECT_EQ(cached(warm[2]), shared);
    EXPECT_EQ(text(warm[2]), text(cold[1]));
    EXPECT_THAT(log, HasSubstr(fmt::format("  [hot-cache] reused {}/{} tokens (matched {}; entry 1/",
                                           shared, promptTokens(warm[1]), shared)));
    // The same context again: everything but the last token.
    const int n = promptTokens(warm[3]);
    EXPECT_EQ(cached(warm[3]), n - 1);
    EXPECT_THAT(log, HasSubstr(fmt::format("  [hot-cache] full reuse {}/{}, re-forwarding last token", n - 1, n)));
    EXPECT_EQ(text(warm[3]), text(cold[0]));
    // A request with tools never shares a state with one without.
    EXPECT_EQ(cached(warm[4]), 0);
    EXPECT_THAT(log, HasSubstr("Hot prefix cache: ENABLED (capacity=32, mem-cap=2048.0 MB)\n"));
    EXPECT_THAT(log, HasSubstr("  [hot-cache] resident="));
    // The reused tokens reach the metrics.
    EXPECT_THAT(entry_test::httpGet(server.port(), "/metrics"),
                HasSubstr(fmt::format("vantor:prefix_cache_tokens_total {}\n", 2 * shared + n - 1)));
}

INSTANTIATE_TEST_SUITE_P(KvStorage, SharedPrefix,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--kv-quant", "4"}));

TEST_F(PrefixCacheServe, RestartRestoresFromDisk) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    const json body = chat(45, "what runs?");
    const std::vector<std::string> args = {"--prefix-cache-disk", "64MB", "--kv-quant", "4"};
    std::string first;
    int prompt = 0;
    {
        clientstest::VantorServer server(model_, args);
        ASSERT_TRUE(server.listening()) << server.log();
        const auto replies = ask(server, {body});
        ASSERT_EQ(replies.size(), 1u);
        first = text(replies[0]);
        prompt = promptTokens(replies[0]);
        EXPECT_GT(prompt, 2048);
        // The state holds the prompt and the reply's tokens.
        const int kept = prompt + replies[0]["usage"]["completion_tokens"].get<int>();
        EXPECT_THAT(server.log(), HasSubstr(fmt::format("  [disk-cache] persisted {}/{} tokens (+3 chunks, 0 ssm-cp, ",
                                                        kept, kept)));
    }
    std::string chunk;  // the entry's second chunk file
    {
        clientstest::VantorServer server(model_, args);
        ASSERT_TRUE(server.listening()) << server.log();
        const auto replies = ask(server, {body});
        ASSERT_EQ(replies.size(), 1u);
        const std::string log = server.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(  \[disk-cache\] scanned 1 persisted entries \([0-9.]+ MB\) at )" +
                                                  home_.path().string() + R"(/\.vantor/kv-cache/[0-9a-f]{16}\n)")))
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex(fmt::format(R"(  \[disk-cache\] restored {}/{} tokens from SSD \(3 chunks\) in [0-9]+ms\n)",
                                    prompt - 1, prompt))))
        << log;
        EXPECT_EQ(cached(replies[0]), prompt - 1);
        EXPECT_EQ(text(replies[0]), first);
        for (const auto& item : std::filesystem::recursive_directory_iterator(home_ / ".vantor"))
            if (item.path().filename() == "c000001.safetensors") chunk = item.path().string();
    }
    // A chunk of the right size that does not fit the model: its packed keys
    // in two heads of half the width.
    auto file = mx::load_safetensors(chunk);
    ASSERT_TRUE(file);
    std::vector<std::pair<std::string, mx::array>> tensors = file->tensors;
    for (auto& [name, tensor] : tensors)
        if (name.ends_with(".k")) tensor = mx::reshape(tensor, {1, 2, 1024, tensor.shape(3) / 2});
    const auto size = std::filesystem::file_size(chunk);
    // Written beside it first: the loaded tensors map the file itself.
    ASSERT_TRUE(kv_disk_cache::saveTierFile(chunk + ".new", tensors, {}));
    std::filesystem::rename(chunk + ".new", chunk);
    ASSERT_EQ(std::filesystem::file_size(chunk), size);
    {
        clientstest::VantorServer server(model_, args);
        ASSERT_TRUE(server.listening()) << server.log();
        const auto replies = ask(server, {body});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_THAT(server.log(), HasSubstr("  [disk-cache] restore failed: DiskCacheCorruptChunk \u2014 falling back "
                                            "to RAM/cold path\n"));
        EXPECT_EQ(cached(replies[0]), 0);
        EXPECT_EQ(text(replies[0]), first);
    }
    // The failed entry was dropped and the cold run persisted again: one byte
    // of that entry's tensor data changed, its header intact, fails the
    // chunk's checksum; the entry is dropped with one warning and the reply
    // is the cold one.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(chunk).parent_path()));
    for (const auto& item : std::filesystem::recursive_directory_iterator(home_ / ".vantor"))
        if (item.path().filename() == "c000001.safetensors") chunk = item.path().string();
    ASSERT_TRUE(std::filesystem::exists(chunk));
    std::string bytes = fixtures::readFile(chunk);
    bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 0x10);
    fixtures::writeFile(chunk, bytes);
    clientstest::VantorServer server(model_, args);
    ASSERT_TRUE(server.listening()) << server.log();
    const auto replies = ask(server, {body});
    ASSERT_EQ(replies.size(), 1u);
    const std::string log = server.log();
    const std::string warning = "  [disk-cache] restore failed: DiskCacheChecksumMismatch \u2014 falling back to RAM/cold path\n";
    EXPECT_THAT(log, HasSubstr(warning));
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning";
    EXPECT_EQ(cached(replies[0]), 0);
    EXPECT_EQ(text(replies[0]), first);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(chunk).parent_path()));
}

// A model with recurrent state (a hybrid's, Inkling's short convolutions)
// resumes at a recurrent-state checkpoint: from memory when a conversation
// goes on, from disk after a restart.
TEST_F(PrefixCacheServe, RecurrentModelsResumeAtACheckpoint) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    for (const char* name : {"lfm2", "inkling"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path model = home_ / name;
        if (std::string_view(name) == "lfm2") fixtures::writeHybridModel(model, fixtures::tinyLfm2Spec());
        else fixtures::writeMoeModel(model, fixtures::tinyInklingSpec());
        json opening = chat(14, "what runs?");
        opening["model"] = name;
        std::vector<json> replies;
        const std::vector<std::string> args = {"--prefix-cache-disk", "64MB"};
        json going_on;
        {
            clientstest::VantorServer server(model, args);
            ASSERT_TRUE(server.listening()) << server.log();
            replies = ask(server, {opening});
            ASSERT_EQ(replies.size(), 1u);
            going_on = opening;
            going_on["messages"].push_back({{"role", "assistant"}, {"content", text(replies[0])}});
            going_on["messages"].push_back({{"role", "user"}, {"content", "and then?"}});
            replies = ask(server, {going_on});
            ASSERT_EQ(replies.size(), 1u);
            const std::string log = server.log();
            // The opening's last checkpoint lies 31 tokens before its end.
            const int resumed = cached(replies[0]);
            EXPECT_GT(resumed, 600) << log;
            EXPECT_THAT(log, HasSubstr(fmt::format("  [hot-cache] reused {}/{} tokens", resumed,
                                                   promptTokens(replies[0]))));
            EXPECT_THAT(log, HasSubstr(" ssm-cp, "));
        }
        std::string cold;
        {
            clientstest::VantorServer server(model, {"--prefix-cache-entries", "0"});
            ASSERT_TRUE(server.listening()) << server.log();
            cold = text(ask(server, {going_on}).at(0));
        }
        EXPECT_EQ(text(replies[0]), cold);
        clientstest::VantorServer server(model, args);
        ASSERT_TRUE(server.listening()) << server.log();
        const auto restored = ask(server, {going_on});
        ASSERT_EQ(restored.size(), 1u);
        const int p = cached(restored[0]);
        EXPECT_TRUE(std::regex_search(server.log(), std::regex(fmt::format(
                                                        R"(  \[disk-cache\] restored {}/{} tokens from SSD in [0-9]+ms \(ssm@{}\)\n)",
                                                        p, promptTokens(restored[0]), p))))
            << server.log();
        EXPECT_GT(p, 600);
        EXPECT_EQ(text(restored[0]), cold);
    }
}

// Checkpoints of a hybrid's recurrent state land every stride tokens even
// when the prefill chunk is far longer: a prompt that shares only its start
// with an earlier one resumes at the last checkpoint within the share, and
// its reply and log-probabilities are those of the same prompt asked cold.
TEST_F(PrefixCacheServe, HybridResumesAtTheLastStrideWithinASharedPrefix) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    constexpr int kStride = 64;
    const std::filesystem::path model = home_ / "qwen3_5";
    fixtures::writeMoeModel(model, fixtures::tinyQwen35Spec());
    // A shared opening, then a question and a tail of its own, so that the
    // prompts part more than the final pass's 31 tokens before their ends.
    auto ask_about = [](const std::string& question) {
        std::string text;
        for (int i = 0; i < 8; ++i) text += "the quick brown fox jumps over the lazy dog and runs away. ";
        text += question;
        for (int i = 0; i < 3; ++i) text += " Answer in a few words, plainly, without any list.";
        return json{{"model", "qwen3_5"},
                    {"messages", json::array({{{"role", "user"}, {"content", text}}})},
                    {"max_tokens", 6},
                    {"temperature", 0},
                    {"logprobs", true},
                    {"top_logprobs", 2}};
    };
    const json first = ask_about("what runs?"), second = ask_about("who jumps high?");
    const std::vector<std::string> args = {"--ssm-checkpoint-stride", std::to_string(kStride), "--prefill-chunk", "4096"};
    json cold;
    {
        clientstest::VantorServer server(model, args);
        ASSERT_TRUE(server.listening()) << server.log();
        cold = ask(server, {second}).at(0);
    }
    clientstest::VantorServer server(model, args);
    ASSERT_TRUE(server.listening()) << server.log();
    const auto warm = ask(server, {first, second});
    ASSERT_EQ(warm.size(), 2u);
    const std::string log = server.log();
    std::smatch hit;
    ASSERT_TRUE(std::regex_search(log, hit, std::regex(R"(  \[hot-cache\] reused (\d+)/(\d+) tokens \(matched (\d+); )")))
        << log;
    const int resumed = std::stoi(hit[1]), shared = std::stoi(hit[3]);
    EXPECT_EQ(std::stoi(hit[2]), promptTokens(warm[1]));
    EXPECT_GT(shared, 4 * kStride);
    EXPECT_LT(shared, promptTokens(warm[1]) - 31);
    EXPECT_EQ(resumed, shared / kStride * kStride);
    EXPECT_EQ(cached(warm[1]), resumed);
    EXPECT_EQ(text(warm[1]), text(cold));
    EXPECT_EQ(warm[1]["choices"][0]["logprobs"], cold["choices"][0]["logprobs"]);
    EXPECT_FALSE(cold["choices"][0]["logprobs"]["content"].empty());
}

TEST_F(PrefixCacheServe, ASecondServerOnTheSameHomeRunsWithoutTheDiskTier) {
    clientstest::VantorServer first(model_, {"--prefix-cache-disk", "64MB"});
    ASSERT_TRUE(first.listening()) << first.log();
    clientstest::VantorServer second(model_, {"--prefix-cache-disk", "64MB"});
    ASSERT_TRUE(second.listening()) << second.log();
    EXPECT_THAT(second.log(), HasSubstr("[disk-cache] init failed: DiskCacheBusy \u2014 persistence off for this model"));
    EXPECT_THAT(first.log(), Not(HasSubstr("init failed")));
}

}  // namespace prefix_cache_serve_test
