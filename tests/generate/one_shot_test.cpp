/*
 * Checks one-shot generation at two levels on a tiny llama model written to a temporary folder.
 * The first test loads the weights, builds the transformer and calls generate directly, looking at
 * the returned tokens, text and statistics. The second goes through runOneShotPrompt, which is
 * given only the folder's path, configuration, tokenizer and chat settings, and matches what it
 * prints. Each test makes its own folder, so they share no state.
 */
#include "generate/one_shot.h"

#include <regex>

#include <gtest/gtest.h>

#include "chat/chat.h"
#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"
#include "generate/transformer_forward.h"
#include "transformer/transformer.h"

namespace {

struct Folder {
    fixtures::TempDir dir;
    // Built from dir, so dir must stay declared above it.
    std::string path = (dir.path() / "llama").string();
    model::ModelConfig config;
    tokenizer::Tokenizer tok;
    chat::ChatConfig chat;

    Folder() {
        // The model has to be on disk first: configuration, tokenizer and chat settings are all
        // read back from this folder.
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
    // Takes the configuration and the weights together, and runs before the transformer is built
    // from both.
    model::resolveWeightPrefix(f.config, *weights);
    auto model = transformer::Transformer::init(f.config, *weights);
    ASSERT_TRUE(model);
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    const std::vector<std::uint32_t> prompt = {72, 101, 108};
    // A budget of 0 still processes the prompt: 3 prompt tokens and a prefill rate are reported,
    // no token is generated, and the finish reason remains "length".
    for (std::uint32_t budget : {0u, 6u}) {
        // A new cache for each budget, so the second run does not continue from the first one's
        // state.
        auto cache = *kv::KVCache::initWithConfigAndHeadDim(f.config.num_hidden_layers, {});
        generate::TransformerForward forward(*model, cache);
        auto result = generate::generate(forward, f.tok, prompt, budget, greedy, {});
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
    const chat::Message message{.role = "user", .content = generate::kDefaultOneShotPrompt};
    // Formats the default prompt separately to learn its token count, which the printed "Prompt:"
    // line must show.
    const auto defaultPrompt = chat::formatChat(f.tok, std::span(&message, 1), f.chat, std::nullopt, std::nullopt,
                                                false, std::nullopt);
    ASSERT_TRUE(defaultPrompt);

    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "whole");
        testing::internal::CaptureStdout();
        auto status = generate::runOneShotPrompt({f.path, std::nullopt, 4, 0.0f, stream}, f.config, f.tok, f.chat);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(status) << status.error().name;
        EXPECT_EQ(*status, 0);
        // The answer is matched with [\s\S]* because a dot does not match line breaks. A streamed
        // run ends after the generation line; a whole one adds peak memory.
        const std::regex layout("^==========\n[\\s\\S]*\n==========\nPrompt: " + std::to_string(defaultPrompt->size()) +
                                " tokens, [0-9]+\\.[0-9]{3} tokens-per-sec\nGeneration: 4 tokens, [0-9]+\\.[0-9]{3} "
                                "tokens-per-sec\n" + (stream ? "$" : "Peak memory: [0-9]+\\.[0-9]{3} GB\n$"));
        EXPECT_TRUE(std::regex_search(out, layout)) << out;
    }
}

}  // namespace
