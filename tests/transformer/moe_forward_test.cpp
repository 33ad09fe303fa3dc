// The mixture-of-experts forward of every family against a float reference,
// in one prefill, in chunks and token by token, and its switches.
#include <gtest/gtest.h>

#include <memory>

#include "base/switches.h"
#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "fixtures/switches.h"
#include "kv/kv_cache.h"
#include "moe_reference.h"
#include "moe_sequence.h"
#include "mx/ops.h"
#include "transformer/moe_forward.h"
#include "transformer/moe_layers.h"

namespace moe_forward_test {

using dense_test::promptTokens;
using dense_test::relativeError;
using dense_test::tokenArray;
using moe_test::clearPrompt;
using moe_test::loadMoe;
using moe_test::Prompt;
using moe_test::Seq;
using moe_test::Sequence;

fixtures::MoeModelSpec with(fixtures::MoeModelSpec d, auto change) {
    change(d);
    return d;
}

struct Case {
    const char* name;
    fixtures::MoeModelSpec desc;
    // Routing decisions taken by less than this (relative to the spread of
    // the router's scores) could flip under bf16 activations; a prompt is
    // chosen that stays clear of it. The gated delta net carries more
    // rounding than attention, so its models need a wider margin.
    double margin = 0.01;
    // bf16 activations through a few layers: the tolerance covers their
    // rounding (more of it in the gated delta net's recurrence); a wrong
    // expert, weight or norm moves the logits far more.
    double tolerance = 0.03;
};

std::vector<Case> cases() {
    using fixtures::MoeModelSpec;
    auto q4 = [](MoeModelSpec& d) { d.quant_bits = 4; };
    return {
        {"qwen3_moe bf16", fixtures::tinyQwen3MoeSpec()},
        {"qwen3_moe 4-bit, gated shared expert, one dense layer",
         with(fixtures::tinyQwen3MoeSpec(), [](MoeModelSpec& d) { d.quant_bits = 4, d.shared_expert = true, d.first_k_dense = 1; })},
        {"qwen3_5_moe bf16", with(fixtures::tinyQwen35MoeSpec(), [](MoeModelSpec& d) { d.first_k_dense = 2; }), 0.03, 0.06},
        {"qwen3_5_moe 4-bit", with(fixtures::tinyQwen35MoeSpec(), [](MoeModelSpec& d) { d.first_k_dense = 2, d.quant_bits = 4; }), 0.03, 0.06},
        {"hy_v3 bf16", fixtures::tinyHyV3Spec()},
        {"hy_v3 4-bit, no normalisation, k 8",
         with(fixtures::tinyHyV3Spec(), [](MoeModelSpec& d) { d.quant_bits = 4, d.norm_topk = false, d.top_k = 8; })},
        {"gemma4 bf16", fixtures::tinyGemma4MoeSpec()},
        {"gemma4 4-bit", with(fixtures::tinyGemma4MoeSpec(), q4)},
        {"gemma4 dense first layer, no second pre-norm, shared key/value heads",
         with(fixtures::tinyGemma4MoeSpec(),
              [](MoeModelSpec& d) { d.first_k_dense = 1, d.pre_ffw_norm_2 = false, d.global_kv_heads = 0; })},
        // Layer 0 local (window 4, head count entry 0: all heads), layer 1
        // global with YaRN and its own head count; 10 rows pass the window
        // in prefill and in decode.
        {"laguna bf16", fixtures::tinyLagunaSpec()},
        {"laguna 4-bit", with(fixtures::tinyLagunaSpec(), q4)},
    };
}


TEST(MoeForward, EveryFamilyMatchesTheFloatReference) {
    // Decode steps multiply the model's own weights (not lossy copies of
    // the attention projections, which have their own tests).
    const base::ScopedSwitches exact(fixtures::switchesWith("VANTOR_DECODE_ATTN_QUANT", "0"));
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto loaded = loadMoe(c.desc);
        ASSERT_TRUE(loaded);
        const moe_test::Reference ref{c.desc, loaded->weights};
        const Prompt prompt = clearPrompt(ref, 10, static_cast<int>(loaded->config.vocab_size), c.margin);
        ASSERT_FALSE(prompt.ids.empty());
        const std::vector<int>& ids = prompt.ids;
        const Seq& want = prompt.logits;
        // One prefill, chunks (10 rows: past the Gemma window of 8), and a
        // short prefill followed by single-token decode.
        for (const std::vector<int>& chunks :
             {std::vector<int>{10}, std::vector<int>{4, 4, 2}, std::vector<int>{3, 1, 1, 1, 1, 1, 1, 1}}) {
            SCOPED_TRACE("chunks " + std::to_string(chunks.size()));
            Sequence seq(loaded->model);
            EXPECT_LT(relativeError(seq.run(loaded->model, ids, chunks), want), c.tolerance);
            EXPECT_EQ(seq.position, 10u);
        }
    }
}

// Long chunks are evaluated every fourth layer (every layer when the
// step's attention temporaries would pass 2 GiB); short ones never inside
// the loop.
TEST(MoeForward, EvaluationCadence) {
    model::ModelConfig c;
    c.head_dim = 128;
    c.num_attention_heads = 16;
    c.num_key_value_heads = 8;
    for (std::uint32_t j = 0; j < 12; ++j) {
        EXPECT_FALSE(transformer::moeEvaluatesAfter(c, false, 0, 31, j)) << j;
        EXPECT_EQ(transformer::moeEvaluatesAfter(c, false, 0, 32, j), j % 4 == 3) << j;
    }
    // Quantized keys of a long context: 2^26 positions · 128 · 8 · 4 bytes.
    EXPECT_TRUE(transformer::moeEvaluatesAfter(c, true, 1ull << 26, 32, 0));
    EXPECT_FALSE(transformer::moeEvaluatesAfter(c, false, 1ull << 26, 32, 0));
    c.head_dim = 512;  // scores of 2^20 · 64 rows · 16 heads · 2 bytes
    EXPECT_TRUE(transformer::moeEvaluatesAfter(c, false, 1ull << 20, 64, 1));
}

TEST(MoeForward, LayerCapSwitch) {
    EXPECT_EQ(transformer::moeLayerCount(40, "2"), 2u);
    for (const char* all : {"0", "x", "2x", "-1", "", "40", "41"}) EXPECT_EQ(transformer::moeLayerCount(40, all), 40u) << all;
    EXPECT_EQ(transformer::moeLayerCount(40, nullptr), 40u);

    // A capped model runs its first two layers, then the final norm and head.
    const auto d = fixtures::tinyQwen3MoeSpec();
    auto loaded = loadMoe(d);
    ASSERT_TRUE(loaded);
    moe_test::Reference ref{d, loaded->weights};
    ref.layers = 2;
    const Prompt prompt = clearPrompt(ref, 6, static_cast<int>(loaded->config.vocab_size), 0.01);
    ASSERT_FALSE(prompt.ids.empty());
    const base::ScopedSwitches cap(fixtures::switchesWith("VANTOR_LAYER_CAP", "2"));
    Sequence seq(loaded->model);
    EXPECT_LT(relativeError(seq.run(loaded->model, prompt.ids, {6}), prompt.logits), 0.03);
}

// Only "1" turns the fused residual add and norm on; with it the forward
// still matches the reference.
TEST(MoeForward, FusedAddNormSwitch) {
    EXPECT_FALSE(fixtures::switchesWith("VANTOR_ADD_RMSNORM_FUSED", "true").add_rmsnorm_fused);
    EXPECT_FALSE(fixtures::switchesWith("VANTOR_ADD_RMSNORM_FUSED", nullptr).add_rmsnorm_fused);
    ASSERT_TRUE(fixtures::switchesWith("VANTOR_ADD_RMSNORM_FUSED", "1").add_rmsnorm_fused);
    const auto d = fixtures::tinyHyV3Spec();
    auto loaded = loadMoe(d);
    ASSERT_TRUE(loaded);
    const moe_test::Reference ref{d, loaded->weights};
    const Prompt prompt = clearPrompt(ref, 8, static_cast<int>(loaded->config.vocab_size), 0.01);
    ASSERT_FALSE(prompt.ids.empty());
    const base::ScopedSwitches fused(fixtures::switchesWith("VANTOR_ADD_RMSNORM_FUSED", "1"));
    Sequence seq(loaded->model);
    EXPECT_LT(relativeError(seq.run(loaded->model, prompt.ids, {8}), prompt.logits), 0.03);
}

// A hidden-states-only pass returns the final-normed states, skips the head
// and still advances the position.
TEST(MoeForward, HiddenStatesOnly) {
    auto loaded = loadMoe(fixtures::tinyQwen3MoeSpec());
    ASSERT_TRUE(loaded);
    const std::vector<int> ids = promptTokens(5, static_cast<int>(loaded->config.vocab_size));
    Sequence seq(loaded->model);
    seq.ctx.hidden_states_only = true;
    auto hidden = loaded->model.forwardWith(seq.ctx, tokenArray(ids, 0, 5));
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->shape(), (mx::Shape{1, 5, 64}));
    EXPECT_EQ(seq.position, 5u);
    seq.ctx.hidden_states_only = false;
    auto logits = loaded->model.forwardWith(seq.ctx, tokenArray(ids, 0, 1));
    ASSERT_TRUE(logits);
    EXPECT_EQ(logits->shape(2), static_cast<int>(loaded->config.vocab_size));
    EXPECT_EQ(seq.position, 6u);
}

TEST(MoeForward, GemmaGlobalLayersByPattern) {
    model::ModelConfig c;
    c.sliding_window_enabled = true;
    c.sliding_window_pattern = 6;
    for (std::uint32_t j = 0; j < 12; ++j) EXPECT_EQ(transformer::layerIsGlobal(c, j), j == 5 || j == 11) << j;
}

}  // namespace moe_forward_test
