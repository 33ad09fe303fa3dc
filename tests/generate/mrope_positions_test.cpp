// Multimodal rotary positions reach the gated full-attention layers of a
// qwen3_5_moe model through every prefill chunk and decode step: text
// positions give the plain run, the positions of an image grid change the answer.
#include <gtest/gtest.h>

#include "fixtures/moe_model.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "generate/generator.h"
#include "generate/transformer_forward.h"
#include "folder_model.h"
#include "max_difference.h"
#include "models/model.h"
#include "transformer/attention_blocks.h"

namespace mrope_positions_test {

struct Qwen35 {
    fixtures::TempDir dir;
    transformer::Transformer model;

    Qwen35() {
        fixtures::writeMoeModel(dir.path(), fixtures::tinyQwen35MoeSpec());
        model = generate_test::loadFolderModel(dir.path().string());
    }
};

// Every token at its index on all three axes.
std::shared_ptr<const transformer::MropePositions> textPositions(int n) {
    auto p = std::make_shared<transformer::MropePositions>();
    p->n = n;
    for (int axis = 0; axis < 3; ++axis)
        for (int i = 0; i < n; ++i) p->ids.push_back(i);
    return p;
}

// A 16 × 16 image at tokens [100, 356): one temporal position, grid rows and
// columns; later text continues after the largest (delta 16 − 256).
std::shared_ptr<const transformer::MropePositions> withImage(int n) {
    auto p = std::make_shared<transformer::MropePositions>();
    p->n = n;
    p->ids.assign(std::size_t(3) * n, 0);
    for (int i = 0; i < n; ++i) {
        const bool image = i >= 100 && i < 356;
        const int text = i < 100 ? i : i - 256 + 16;
        p->ids[i] = image ? 100 : text;
        p->ids[n + i] = image ? 100 + (i - 100) / 16 : text;
        p->ids[2 * n + i] = image ? 100 + (i - 100) % 16 : text;
    }
    p->text_offset = 16 - 256;
    return p;
}

// The top log-probabilities of four greedy steps.
std::vector<float> steps(Qwen35& m, const std::vector<std::uint32_t>& prompt,
                         std::shared_ptr<const transformer::MropePositions> positions) {
    auto cache = kv::KVCache::initWithConfigAndHeadDim(m.model.config.num_hidden_layers, {});
    generate::TransformerForward forward(m.model, *cache);
    if (positions) forward.setRotaryPositions(positions);
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    generate::GenerateOptions options;
    options.logprobCount = 4;
    auto gen = generate::Generator::initWithOptions(forward, nullptr, prompt, 4, greedy, {}, options);
    EXPECT_TRUE(gen) << gen.error().name;
    if (!gen) return {};
    gen->logprobCount = 4;
    std::vector<float> out;
    while (auto token = gen->next()) {
        if (!*token) break;
        out.push_back(static_cast<float>(**token));
        for (const auto& e : gen->lastLogprobs.entries) out.push_back(e.logprob);
    }
    return out;
}

using generate_test::maxDifference;

TEST(MropePositions, EveryPassTakesTheRotaryTablesOfItsOwnPositions) {
    Qwen35 m;
    std::vector<std::uint32_t> prompt;
    for (int i = 0; i < 700; ++i) prompt.push_back(5 + (i * 11) % 60);
    const int n = static_cast<int>(prompt.size());
    // chunks [0, 64), [64, 128), [128, 699), the last prompt token, then decode steps
    const base::ScopedSwitches chunk(fixtures::switchesWith("VANTOR_PREFILL_CHUNK", "64"));

    const std::vector<float> plain = steps(m, prompt, nullptr);
    ASSERT_EQ(plain.size(), 20u);
    // Tables misaligned with the sequence would not agree: restarting at each
    // chunk moves the first step's log-probabilities by about 0.05, a decode
    // step one position off its own moves them by about 0.08. The tables hold
    // bfloat16 sines and cosines, the plain rotary embedding float32 ones: the
    // runs agree to about 1e-6 after the prefill, to about 0.03 in the decode
    // steps.
    const std::vector<float> text = steps(m, prompt, textPositions(n));
    ASSERT_EQ(text.size(), plain.size());
    auto part = [](const std::vector<float>& v, std::size_t from, std::size_t to) {
        return std::vector<float>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
    };
    EXPECT_LT(maxDifference(part(text, 0, 5), part(plain, 0, 5)), 1e-4);
    EXPECT_LT(maxDifference(part(text, 5, 20), part(plain, 5, 20)), 0.06);
    EXPECT_GT(maxDifference(steps(m, prompt, withImage(n)), plain), 0.5);
}

}  // namespace mrope_positions_test
