// The generator over a real tiny decoder model folder.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/dense_model.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "folder_model.h"
#include "constrained/schema_constraint.h"
#include "generate/transformer_forward.h"
#include "models/model.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "tokenizer/tokenizer.h"

namespace tiny_model_generation_test {

struct TinyModel {
    fixtures::TempDir dir;
    transformer::Transformer model;
    tokenizer::Tokenizer tok;

    explicit TinyModel(const fixtures::DenseModelSpec& spec = fixtures::tinyLlamaSpec()) {
        const auto folder = (dir.path() / "llama").string();
        fixtures::writeDenseModel(folder, spec);
        model = generate_test::loadFolderModel(folder);
        auto loaded = tokenizer::loadTokenizer(folder);
        EXPECT_TRUE(loaded);
        tok = std::move(*loaded);
    }

    kv::KVCache freshCache() {
        return *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    }
};

std::uint32_t argmaxLast(const mx::array& logits) {
    const int L = logits.shape(1), V = logits.shape(2);
    return mx::argmax(mx::reshape(mx::slice(logits, {0, L - 1, 0}, {1, L, V}), {V}), 0).item<std::uint32_t>();
}

std::vector<std::uint32_t> generateAll(TinyModel& tiny, const std::vector<std::uint32_t>& prompt, std::uint32_t n,
                                       const generate::SamplingParams& sampling, std::string* finish = nullptr,
                                       std::vector<std::uint32_t> stops = {}) {
    auto cache = tiny.freshCache();
    generate::TransformerForward forward(tiny.model, cache);
    auto gen = generate::Generator::initWithOptions(forward, &tiny.tok, prompt, n, sampling, stops, {});
    EXPECT_TRUE(gen) << gen.error().name;
    std::vector<std::uint32_t> out;
    while (true) {
        auto token = gen->next();
        EXPECT_TRUE(token) << token.error().name;
        if (!token || !*token) break;
        out.push_back(**token);
    }
    if (finish) *finish = gen->finishReason;
    return out;
}

TEST(TinyModelGeneration, GreedyMatchesStepByStepForward) {
    TinyModel tiny;
    const std::vector<std::uint32_t> prompt = {40, 41, 72, 101, 108, 108, 111};
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    const auto tokens = generateAll(tiny, prompt, 10, greedy);

    auto cache = tiny.freshCache();
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;
    std::vector<std::int32_t> ids(prompt.begin(), prompt.end());
    std::vector<std::uint32_t> expected;
    auto logits = tiny.model.forwardWith(ctx, mx::array(ids, {1, static_cast<int>(ids.size())}));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(logits);
        expected.push_back(argmaxLast(*logits));
        logits = tiny.model.forwardWith(ctx, mx::array({static_cast<int>(expected.back())}, {1, 1}));
    }
    EXPECT_EQ(tokens, expected);
}

TEST(TinyModelGeneration, ChunkedPrefillAndSeedsReproduce) {
    TinyModel tiny;
    std::vector<std::uint32_t> prompt;
    for (std::uint32_t i = 0; i < 1200; ++i) prompt.push_back(33 + (i * 7) % 90);
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    std::vector<std::uint32_t> chunked;
    {
        const base::ScopedSwitches chunk(fixtures::switchesWith("VANTOR_PREFILL_CHUNK", "512"));
        chunked = generateAll(tiny, prompt, 4, greedy);
    }
    EXPECT_EQ(chunked, generateAll(tiny, prompt, 4, greedy));

    generate::SamplingParams seeded;
    seeded.temperature = 1.0f;
    seeded.topP = 0.95f;
    seeded.hasSeed = true;
    seeded.seed = 77;
    const std::vector<std::uint32_t> shortPrompt = {72, 105};
    const auto first = generateAll(tiny, shortPrompt, 12, seeded);
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ(first, generateAll(tiny, shortPrompt, 12, seeded));
}

// Replies must be {"ok": <boolean>, "n": 1, 2 or 3}.
nlohmann::ordered_json okAndNSchema() {
    return nlohmann::ordered_json::parse(
        R"({"type":"object","properties":{"ok":{"type":"boolean"},"n":{"enum":[1,2,3]}},)"
        R"("required":["ok","n"],"additionalProperties":false})");
}

void expectOkAndN(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_TRUE(parsed.at("ok").is_boolean()) << text;
    EXPECT_TRUE(parsed.at("n").is_number_integer()) << text;
    EXPECT_EQ(parsed.size(), 2u) << text;
}

// A seeded reply held to okAndNSchema(), ending at <|im_end|> or the budget.
std::vector<std::uint32_t> schemaReply(TinyModel& tiny, const constrained::TokenTable& table, float temperature,
                                       std::uint64_t seed, std::uint32_t budget, std::string* finish) {
    auto constraint = constrained::SchemaConstraint::initFromValue(okAndNSchema(), table);
    EXPECT_TRUE(constraint);
    if (!constraint) return {};
    generate::SamplingParams sampling;
    sampling.temperature = temperature;
    sampling.hasSeed = true;
    sampling.seed = seed;
    sampling.schema = constraint->get();
    return generateAll(tiny, {72, 105, 33}, budget, sampling, finish, {*tiny.tok.tokenId("<|im_end|>")});
}

constrained::TokenTable tableOf(const TinyModel& tiny) {
    return constrained::TokenTable::fromTokenizer(tiny.tok,
                                                   {static_cast<std::int32_t>(*tiny.tok.tokenId("<|im_end|>"))});
}

TEST(TinyModelGeneration, SchemaConstrainedRepliesValidate) {
    // A high temperature flattens the random model's distribution, so the
    // sampled replies wander through every path the schema allows. (The JSON
    // grammar accepts any amount of whitespace between tokens; a sharply
    // peaked random model can spend its whole budget there.)
    TinyModel tiny;
    const auto table = tableOf(tiny);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        std::string finish;
        const std::string text = tiny.tok.decode(schemaReply(tiny, table, 20.0f, seed, 400, &finish));
        EXPECT_EQ(finish, "stop") << text;
        expectOkAndN(text);
    }
}

// At temperature 1 over a vocabulary of 151,936 ids of which the schema
// allows a handful at each step, every token of every seeded reply was
// allowed when it was drawn, and each finished reply is JSON of the schema.
// (The ids past the tokenizer's 285 have no bytes and are always masked.)
// The flattened head keeps the replies short enough to finish. Four threads
// leave the other cores to the tests that run beside this one.
TEST(TinyModelGeneration, SampledSchemaRepliesKeepToTheMaskOverALargeVocabulary) {
    mx::cpu::set_thread_count(4);
    fixtures::DenseModelSpec spec = fixtures::tinyLlamaSpec();
    spec.vocab = 151936;
    spec.head_scale = 0.1f;
    TinyModel tiny(spec);
    const auto table = tableOf(tiny);
    const std::vector<std::uint32_t> stops = {*tiny.tok.tokenId("<|im_end|>")};
    int finished = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        std::string finish;
        const auto tokens = schemaReply(tiny, table, 1.0f, seed, 200, &finish);
        auto replay = constrained::SchemaConstraint::initFromValue(okAndNSchema(), table);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const std::vector<std::uint8_t>& allowed = (*replay)->buildMask(stops);
            ASSERT_TRUE(tokens[i] < allowed.size() && allowed[tokens[i]])
                << "seed " << seed << " step " << i << " drew masked id " << tokens[i];
            (*replay)->accept(tokens[i]);
        }
        if (finish != "stop") continue;  // the budget may end a reply that wanders in whitespace
        ++finished;
        expectOkAndN(tiny.tok.decode(tokens));
    }
    mx::cpu::set_thread_count(0);
    EXPECT_GE(finished, 6);
}

}  // namespace tiny_model_generation_test
