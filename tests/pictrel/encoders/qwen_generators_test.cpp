// The Qwen3 and Qwen3-VL generators: Qwen's turn markup byte for byte, the
// empty reasoning block taken out, the two end ids, the Qwen3-VL repetition
// window, and greedy chains held to the model run without a cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "encoder_models.h"
#include "encoders/qwen3_generator.h"
#include "encoders/qwen3vl_generator.h"

namespace qwen_generators_test {

using encoder_test::WrittenEncoder;
using generate_parameters::GenerateParameters;
using qwen3_generator::Qwen3Generator;

// A fixture spec with four layers: the generators need no more.
fixtures::Qwen3EncoderSpec shallow(fixtures::Qwen3EncoderSpec spec) {
    spec.layers = 4;
    return spec;
}

// A penalty of 1 leaves all logits as they are, so the default is plain greedy decoding.
GenerateParameters greedy(int maxTokens, float penalty = 1.0f, int contextSize = 20) {
    GenerateParameters p = GenerateParameters::greedy;
    p.maxTokens = maxTokens;
    p.repetitionPenalty = penalty;
    p.repetitionContextSize = contextSize;
    return p;
}

// The greedy chain computed without a cache: every step runs the whole
// sequence, penalises each distinct id among the last `window` generated
// ones (positive logits divided, others multiplied) and takes the largest.
template <class Model>
std::vector<std::int32_t> referenceChain(const Model& lm, std::vector<std::int32_t> sequence, int steps, float penalty,
                                         int window) {
    std::vector<std::int32_t> chain;
    for (int s = 0; s < steps; ++s) {
        auto pass = lm.model()(encoder_test::idArray(sequence));
        // An ASSERT cannot be used here, because it returns without a value and this function has
        // to return a chain.
        EXPECT_TRUE(pass.has_value());
        const int length = static_cast<int>(sequence.size()), hidden = pass->hiddenStates.shape(2);
        const mx::array last = mx::slice(pass->hiddenStates, {0, length - 1, 0}, {1, length, hidden});
        std::vector<float> logits = encoder_test::floats(lm.computeLogits(last));
        // With 23 ids generated and a window of 20, counting starts at index 3. The prompt's ids
        // are not part of the chain and are never penalised.
        const std::size_t from = chain.size() > static_cast<std::size_t>(window) ? chain.size() - window : 0;
        // The set drops duplicates, so an id generated three times is still penalised once.
        for (std::int32_t id : std::set<std::int32_t>(chain.begin() + static_cast<std::ptrdiff_t>(from), chain.end())) {
            float& v = logits[static_cast<std::size_t>(id)];
            // Dividing a negative logit would raise it. With a penalty of 1.5, 3 falls to 2 and -2
            // falls to -3.
            v = v > 0 ? v / penalty : v * penalty;
        }
        // Among equal logits the first wins, which is the lowest id.
        const auto id = static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        chain.push_back(id);
        sequence.push_back(id);
    }
    return chain;
}

TEST(QwenMarkup, OneTurnAndChatsAreLaidOutByteForByte) {
    // With thinking off, the switch text is added to the end of the user's message and the system
    // block is not touched.
    EXPECT_EQ(Qwen3Generator::formatQwen3ChatTemplate("hi", false),
              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nhi /no_think<|im_end|>\n"
              "<|im_start|>assistant\n");
    EXPECT_EQ(Qwen3Generator::formatQwen3ChatTemplate("hi", true),
              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n"
              "<|im_start|>assistant\n");

    // The fourth message has no content and has to vanish from the layout.
    const std::vector<qwen3_generator::Message> chat = {{{"role", "system"}, {"content", "S"}},
                                                        {{"role", "user"}, {"content", "A"}},
                                                        {{"role", "assistant"}, {"content", "B"}},
                                                        {{"role", "user"}},
                                                        {{"role", "user"}, {"content", "C"}}};
    // The switch goes to the last user message only, so A stays bare and C gets it.
    EXPECT_EQ(Qwen3Generator::formatQwen3ChatMessages(chat, false),
              "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nA<|im_end|>\n<|im_start|>assistant\nB<|im_end|>\n"
              "<|im_start|>user\nC /no_think<|im_end|>\n<|im_start|>assistant\n");
    // Even an empty chat gets the default system block and an open assistant turn.
    EXPECT_EQ(Qwen3Generator::formatQwen3ChatMessages({}, false),
              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>assistant\n");
    // Without a system message the default block comes first; thinking on adds no switch.
    EXPECT_EQ(Qwen3Generator::formatQwen3ChatMessages({{{"role", "user"}, {"content", "A"}}}, true),
              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nA<|im_end|>\n"
              "<|im_start|>assistant\n");
}

TEST(QwenMarkup, AnEmptyReasoningBlockAndTheSpaceAfterItGo) {
    EXPECT_EQ(qwen3_generator::withoutEmptyThinkBlock("<think>\n\n</think>\n\nAnswer"), "Answer");
    // Both empty blocks go, also the one that holds only white space. The space before the second
    // one is kept, which is why A and B stay apart, and the ends are trimmed.
    EXPECT_EQ(qwen3_generator::withoutEmptyThinkBlock("  <think></think>A <think> \n</think>B\n"), "A B");
    // A block with reasoning in it stays.
    EXPECT_EQ(qwen3_generator::withoutEmptyThinkBlock("<think>why</think>A"), "<think>why</think>A");
}

// The untied model's greedy chain after "hi", then the same model with the
// head rows of an end id and the chain's k-th id exchanged: it stops after k
// ids, which are the chain's first k.
TEST(Qwen3Generator, GenerationEndsAtEitherEndIdAndKeepsNeither) {
    const WrittenEncoder plain(shallow(fixtures::teQwen3UntiedSpec()));
    const auto tokenizer = encoder_test::loadTokenizer(plain.folder());
    const Qwen3Generator before(encoder_test::loadQwen3(plain.folder()), tokenizer);
    const auto chain = before.generate("hi", greedy(8), true);
    ASSERT_TRUE(chain.has_value());
    ASSERT_EQ(chain->tokens.size(), 8u);
    // k is the first index from 3 on whose id has not come earlier in the chain. In 5 9 5 9 7 the
    // id at index 3 is a repeat, so k becomes 4. With a repeated id the swapped model would stop
    // at its first occurrence, before k.
    std::size_t k = 3;
    while (k < chain->tokens.size() &&
           std::find(chain->tokens.begin(), chain->tokens.begin() + static_cast<std::ptrdiff_t>(k), chain->tokens[k]) !=
               chain->tokens.begin() + static_cast<std::ptrdiff_t>(k))
        ++k;
    ASSERT_LT(k, chain->tokens.size()) << "the chain repeats itself from its fourth id on";
    const std::vector<std::int32_t> head(chain->tokens.begin(), chain->tokens.begin() + static_cast<std::ptrdiff_t>(k));

    for (const int endId : {151643, 151645}) {
        SCOPED_TRACE(endId);
        fixtures::Qwen3EncoderSpec spec = shallow(fixtures::teQwen3UntiedSpec());
        // Exchanging the two rows exchanges the two logits. The steps before k pick other ids and
        // are unaffected, while step k now picks the end id. This needs an untied head, because in
        // a tied model the input embeddings would change as well.
        spec.swappedHeadRows = {{endId, chain->tokens[k]}};
        const WrittenEncoder swapped(spec);
        const Qwen3Generator generator(encoder_test::loadQwen3(swapped.folder()), tokenizer);
        std::string streamed;
        const auto result = generator.generate("hi", greedy(8), true, [&](const std::string& piece) {
            streamed += piece;
            return true;
        });
        ASSERT_TRUE(result.has_value());
        // The end id itself is missing from the tokens, from their count and from the text.
        EXPECT_EQ(result->tokens, head);
        EXPECT_EQ(result->generatedTokens, static_cast<std::int64_t>(k));
        EXPECT_EQ(result->text, tokenizer->decode(head));
        // Joined together, the streamed pieces have to give the final text, with nothing added for
        // the end id.
        EXPECT_EQ(streamed, result->text);
    }
}

TEST(Qwen3Generator, ChatCallsBackOnceUnstreamedWithTheCleanedText) {
    const WrittenEncoder written(shallow(fixtures::teQwen3Spec()));
    const auto model = encoder_test::loadQwen3(written.folder());
    const auto tokenizer = encoder_test::loadTokenizer(written.folder());
    const Qwen3Generator generator(model, tokenizer);
    const std::vector<qwen3_generator::Message> chat = {{{"role", "user"}, {"content", "hi"}}};
    std::vector<std::string> calls;
    // The callback returns false, yet all 12 tokens are generated: without streaming it is called
    // when the answer is complete, so there is nothing left to stop.
    const auto result = generator.chat(chat, greedy(12), false, false, [&](const std::string& text) {
        calls.push_back(text);
        return false;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->generatedTokens, 12);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], result->text);
    // The tokens stay as generated; only the text has the empty reasoning block removed.
    EXPECT_EQ(result->text, qwen3_generator::withoutEmptyThinkBlock(tokenizer->decode(result->tokens)));
    // The prompt is the chat's markup, encoded plainly.
    EXPECT_EQ(result->promptTokens,
              static_cast<std::int64_t>(tokenizer->encode(Qwen3Generator::formatQwen3ChatMessages(chat, false)).size()));
    // Negative limits are refused before any work.
    EXPECT_FALSE(generator.generate("hi", greedy(-1), false).has_value());
}

TEST(Qwen3Generator, AStreamCarriesTheGenerationsPiecesInOrder) {
    const WrittenEncoder written(shallow(fixtures::teQwen3Spec()));
    const Qwen3Generator generator(encoder_test::loadQwen3(written.folder()),
                                   encoder_test::loadTokenizer(written.folder()));
    std::vector<std::string> expected;
    const auto reference = generator.generate("hi", greedy(23), true, [&](const std::string& piece) {
        expected.push_back(piece);
        return true;
    });
    ASSERT_TRUE(reference.has_value());
    ASSERT_EQ(reference->generatedTokens, 23);
    auto stream = generator.generateStream("hi", greedy(23), true);
    ASSERT_TRUE(stream.has_value());
    std::vector<std::string> pieces;
    while (auto piece = stream->next()) pieces.push_back(*piece);
    // The stream has to cut the text at the same places as the callback did, not merely give the
    // same text when joined.
    EXPECT_EQ(pieces, expected);
    // 23 ids in three pieces agrees with groups of ten: 10, 10 and 3.
    EXPECT_EQ(pieces.size(), 3u);
    // A negative limit is refused when the stream is requested, not at the first piece.
    EXPECT_FALSE(generator.generateStream("hi", greedy(-1), true).has_value());
}

TEST(Qwen3VLGenerator, GreedyChainsAreTheModelsOwnAndThePenaltyLooksBackTwentyIds) {
    const WrittenEncoder written(shallow(fixtures::teQwen3VLSpec()));
    const auto model = encoder_test::loadQwen3VL(written.folder());
    const auto tokenizer = encoder_test::loadTokenizer(written.folder());
    const qwen3vl_generator::Qwen3VLGenerator generator(model, tokenizer);
    // The reference chain starts from the one-turn markup with thinking off, so the comparisons
    // below also fix the prompt this generator builds.
    const std::vector<std::int32_t> prompt = tokenizer->encode(Qwen3Generator::formatQwen3ChatTemplate("hi", false));
    constexpr int kSteps = 20;

    const auto plain = generator.generate("hi", greedy(12));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->promptTokens, static_cast<std::int64_t>(prompt.size()));
    EXPECT_EQ(plain->tokens, referenceChain(*model, prompt, 12, 1.0f, 20));

    const auto window20 = referenceChain(*model, prompt, kSteps, 1.5f, 20);
    // If both windows gave the same chain, the comparison below could not show which one was used.
    ASSERT_NE(window20, referenceChain(*model, prompt, kSteps, 1.5f, 5)) << "the windows must tell apart";
    // A window of 5 is requested, and the chain still has to be that of 20. Over 20 steps at most
    // 19 ids precede a choice, so the window of 20 takes in all of them.
    const auto penalised = generator.generate("hi", greedy(kSteps, 1.5f, 5));
    ASSERT_TRUE(penalised.has_value());
    EXPECT_EQ(penalised->tokens, window20);
}

}  // namespace qwen_generators_test
