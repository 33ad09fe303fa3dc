// The Qwen3.5 language model end to end against tests/pictrel/encoders/
// qwen35_reference.py, numpy in float64 over the same safetensors (which it
// dequantizes itself): a 12-token prompt and 8 greedy steps on the 4-bit
// te-qwen35 folder, ours with caches, the reference over the whole sequence
// each step.
#include <gtest/gtest.h>

#include "encoder_models.h"
#include "fixtures/torch_reference.h"
#include "qwen35_models.h"

namespace qwen35_reference_test {

using encoder_test::floats;
using encoder_test::relative;

struct Reference {
    std::vector<float> promptLogits, stepLogits, tokens;
};

Reference reference(const qwen35_test::WrittenQwen35& written, const mx::array& ids, int steps) {
    const mx::SafetensorsFile file = fixtures::runTorchReference(
        "pictrel/encoders/qwen35_reference.py", "greedy", written.folder(), written.folder().string(),
        {{"ids", mx::astype(mx::reshape(ids, {-1}), mx::float32)},
         {"steps", mx::array(std::vector<float>{static_cast<float>(steps)}, {1})}});
    return {floats(fixtures::referenceOutput(file, "prompt_logits")), floats(fixtures::referenceOutput(file, "step_logits")),
            floats(fixtures::referenceOutput(file, "tokens"))};
}

int argmaxOfLastRow(const std::vector<float>& logits, int vocab) {
    const auto last = logits.end() - vocab;
    return static_cast<int>(std::max_element(last, logits.end()) - last);
}

TEST(Qwen35Reference, APromptAndGreedyStepsAgreeWithNumpy) {
    qwen35_test::WrittenQwen35 written(qwen35_test::quantized(fixtures::teQwen35Spec()));
    auto model = qwen35_test::loadQwen35(written.folder());
    ASSERT_TRUE(model);
    const int steps = 8, vocab = 285;
    const mx::array ids = qwen35_test::promptIds(12);
    std::vector<qwen35_language_model::Qwen35LayerCache> caches = model->createCache();
    auto prompt = model->forward(ids, &caches);
    ASSERT_TRUE(prompt) << prompt.error().detail;
    const std::vector<float> promptLogits = floats(*prompt);
    std::vector<float> stepLogits, tokens;
    std::vector<float> last = promptLogits;
    for (int s = 0; s < steps; ++s) {
        const int token = argmaxOfLastRow(last, vocab);
        tokens.push_back(static_cast<float>(token));
        auto step = model->forward(mx::array(std::vector<std::int32_t>{token}, {1, 1}), &caches);
        ASSERT_TRUE(step) << step.error().detail;
        last = floats(*step);
        stepLogits.insert(stepLogits.end(), last.begin(), last.end());
    }

    const Reference want = reference(written, ids, steps);
    ASSERT_EQ(want.promptLogits.size(), promptLogits.size());
    // Float32 against float64: the logits agree to a few parts in 10^5 of
    // their range; one wrong axis of the rotary slots or head order is
    // percents off.
    EXPECT_LT(relative(promptLogits, want.promptLogits), 2e-4f);
    EXPECT_EQ(tokens, want.tokens);
    EXPECT_LT(relative(stepLogits, want.stepLogits), 2e-4f);
}

}  // namespace qwen35_reference_test
