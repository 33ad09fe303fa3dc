/*
 * Runs one-shot generation on tiny models written to disk and checks the tokens, the finish reason
 * and the printed report. Plain decoding is tested first by itself, then through the command that
 * prints to standard output. Its tokens then serve as the reference for decoding with an MTP head.
 * Temperature is zero throughout, so that separate runs can be compared token by token.
 */
#include "engines/native/one_shot.h"

#include <regex>

#include <gtest/gtest.h>

#include "chat/chat.h"
#include "../../generate/mtp_pair.h"
#include "fixtures/dense_model.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "generate/transformer_forward.h"
#include "transformer/transformer.h"

namespace one_shot_test {

using Tokens = std::vector<std::uint32_t>;

// Writes the tiny llama folder and loads its configuration, tokenizer and chat settings. Members
// are initialized in declaration order, so the directory must stay above the path that is built
// from it.
struct Folder {
    fixtures::TempDir dir;
    std::string path = (dir.path() / "llama").string();
    model::ModelConfig config;
    tokenizer::Tokenizer tok;
    chat::ChatConfig chat;

    Folder() {
        fixtures::writeDenseModel(path, fixtures::tinyLlamaSpec());
        config = *model::parseConfig(path);
        tok = std::move(*tokenizer::loadTokenizer(path));
        chat = *chat::loadChatConfig(path);
    }
};

TEST(OneShot, GenerateRunsToTheBudget) {
    Folder f;
    auto weights = model::loadWeightsOpt(f.path, false);
    ASSERT_TRUE(weights);
    model::resolveWeightPrefix(f.config, *weights);
    auto model = transformer::Transformer::init(f.config, *weights);
    ASSERT_TRUE(model);
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    const std::vector<std::uint32_t> prompt = {72, 101, 108};
    // A budget of 0 still has to process the prompt: three prompt tokens, a positive prefill rate,
    // no output, and the reason "length". No stop ids are passed, so only the budget ends the run
    // with 6.
    for (std::uint32_t budget : {0u, 6u}) {
        // Each budget gets its own cache; a shared one would carry the first run's prompt into the
        // second.
        auto cache = *kv::KVCache::initWithConfigAndHeadDim(f.config.num_hidden_layers, {});
        generate::TransformerForward forward(*model, cache);
        auto result = engines::native::generatePlain(forward, f.tok, prompt, budget, greedy, {});
        ASSERT_TRUE(result) << result.error().name;
        EXPECT_EQ(result->tokens.size(), budget);
        EXPECT_EQ(result->generatedTokens, budget);
        EXPECT_EQ(result->promptTokens, 3u);
        EXPECT_EQ(result->finishReason, "length");
        EXPECT_EQ(result->text, f.tok.decode(result->tokens));
        EXPECT_GT(result->prefillTokensPerSecond, 0.0);
    }
}

TEST(OneShot, PrintsTheAnswerAndStatistics) {
    Folder f;
    const chat::Message message{.role = "user", .content = engines::native::kDefaultOneShotPrompt};
    // Formatted here only for its token count, which the statistics line must show when no prompt
    // is given.
    const auto defaultPrompt = chat::formatChat(f.tok, std::span(&message, 1), f.chat, std::nullopt, std::nullopt,
                                                false, std::nullopt);
    ASSERT_TRUE(defaultPrompt);

    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "whole");
        testing::internal::CaptureStdout();
        auto status = engines::native::runOneShotPrompt({f.path, std::nullopt, 4, 0.0f, stream}, f.config, f.tok, f.chat);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(status) << status.error().name;
        EXPECT_EQ(*status, 0);
        // The answer may span lines, and a dot does not match a line feed, hence the class that
        // matches any character. Streamed output must end after the generation line, while whole
        // output has one more line for peak memory.
        const std::regex layout("^==========\n[\\s\\S]*\n==========\nPrompt: " + std::to_string(defaultPrompt->size()) +
                                " tokens, [0-9]+\\.[0-9]{3} tokens-per-sec\nGeneration: 4 tokens, [0-9]+\\.[0-9]{3} "
                                "tokens-per-sec\n" + (stream ? "$" : "Peak memory: [0-9]+\\.[0-9]{3} GB\n$"));
        EXPECT_TRUE(std::regex_search(out, layout)) << out;
    }
}

// The one-shot decoding with a model's MTP head hands out plain decoding's
// tokens, cut at a stop id and at the budget.
TEST(OneShot, MtpGenerationCutsBlocksAtStopsAndTheLimit) {
    fixtures::MoeModelSpec spec = fixtures::tinyQwen35Spec();
    spec.accept_all = true;
    mtptest::Pair pair(spec, {.accept_all = true});
    const Tokens kPrompt = {40, 72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100};
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    // The reference: up to 40 tokens decoded without the head, from which the expected results
    // below are cut.
    Tokens plain;
    {
        kv::KVCache cache = pair.trunkCache();
        generate::TransformerForward forward(*pair.trunk, cache);
        auto result = engines::native::generatePlain(forward, pair.tok, kPrompt, 40, greedy, {});
        ASSERT_TRUE(result) << result.error().name;
        plain = result->tokens;
    }
    // Starts from a new trunk cache on each call, so the three runs below differ only in their
    // limit and stop ids.
    auto once = [&](std::uint32_t maxTokens, const Tokens& stops) {
        kv::KVCache cache = pair.trunkCache();
        generate::TransformerForward forward(*pair.trunk, cache);
        auto result = engines::native::generateMtp(forward, *pair.head, pair.tok, kPrompt, maxTokens, greedy, stops);
        EXPECT_TRUE(result) << result.error().name;
        return *result;
    };
    // Standard error is captured around the first run alone, since the decode statistics are
    // looked for there.
    fixtures::OutputCapture err(2);
    const engines::native::GenerationResult limited = once(23, {});
    const std::string log = err.finish();
    EXPECT_EQ(limited.tokens, Tokens(plain.begin(), plain.begin() + 23));
    EXPECT_EQ(limited.finishReason, "length");
    EXPECT_EQ(limited.generatedTokens, 23u);
    EXPECT_NE(log.find("Decode (mtp): "), std::string::npos);
    EXPECT_NE(log.find(" tokens/attempt)\n"), std::string::npos);

    // The stop id is the token at index 17, so indexes 0 to 16 remain: 17 tokens, without the stop
    // itself. This relies on that id not occurring earlier in the reference, where it would end
    // the run sooner.
    const engines::native::GenerationResult stopped = once(40, {plain[17]});
    EXPECT_EQ(stopped.tokens, Tokens(plain.begin(), plain.begin() + 17));
    EXPECT_EQ(stopped.finishReason, "stop");
    EXPECT_EQ(stopped.text, pair.tok.decode(stopped.tokens));

    // With no budget the reason is "length" and both tokens and text are empty, as in plain
    // decoding.
    const engines::native::GenerationResult none = once(0, {});
    EXPECT_TRUE(none.tokens.empty());
    EXPECT_EQ(none.finishReason, "length");
    EXPECT_EQ(none.text, "");
}

}  // namespace one_shot_test
