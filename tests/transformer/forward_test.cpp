/*
 * Runs small dense models through a cached forward pass and holds the logits to a float reference,
 * and to the same model fed in other ways. Each test loads a model, makes an empty cache and calls
 * step, which reads at the cache's offset and moves it on, so consecutive calls on one cache
 * continue one sequence. The case table supplies model variants with their error bounds. The
 * remaining tests cover greedy decoding at two thread counts, a refused token id and the
 * hidden-state outputs.
 */
#include <gtest/gtest.h>

#include "dense_reference.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"

namespace forward_test {

using dense_test::promptTokens;
using dense_test::relativeError;
using dense_test::rows;
using dense_test::tokenArray;
using dense_test::Vec;

// Gives one logits row per input token. A failed forward is recorded without stopping the test and
// yields no rows, which greedy uses as its stop signal.
std::vector<Vec> step(transformer::Transformer& model, kv::KVCache& cache, const mx::array& tokens) {
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;
    auto logits = model.forwardWith(ctx, tokens);
    EXPECT_TRUE(logits.has_value()) << (logits ? "" : logits.error().name + ": " + logits.error().detail);
    return logits ? rows(*logits) : std::vector<Vec>{};
}

kv::KVCache freshCache(const transformer::Transformer& model) {
    return *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
}

// Tolerances cover bf16 activations (twelve layers for the Gemma models); a
// sliding window applied wrongly is off by 0.4 or more. Prefill, step-by-step
// decode and chunked prefill round differently, so they are held to the same
// bounds against each other.
struct Case {
    const char* name;
    fixtures::DenseModelSpec desc;
    double tolerance;
};

// The spec is taken by value, so the fixture it came from stays unquantised.
fixtures::DenseModelSpec quantized(fixtures::DenseModelSpec desc, int bits) {
    desc.quant_bits = bits;
    return desc;
}

// With four layers and two shared, layers 2 and 3 read keys and values of an earlier layer, and
// their own cache entries stay empty.
fixtures::DenseModelSpec sharedKv() {
    fixtures::DenseModelSpec desc = fixtures::tinyQwen3Spec(false);
    desc.layers = 4;
    desc.kv_shared_layers = 2;
    return desc;
}

fixtures::DenseModelSpec valuesAreKeys() {
    fixtures::DenseModelSpec desc = fixtures::tinyQwen3Spec(false);
    desc.value_is_key = true;
    return desc;
}

std::vector<Case> cases() {
    return {
        {"llama bf16", fixtures::tinyLlamaSpec(), 0.03},
        {"qwen3 untied bf16", fixtures::tinyQwen3Spec(false), 0.03},
        {"qwen3 tied bf16", fixtures::tinyQwen3Spec(true), 0.03},
        {"llama 4-bit", quantized(fixtures::tinyLlamaSpec(), 4), 0.03},
        {"qwen3 8-bit", quantized(fixtures::tinyQwen3Spec(false), 8), 0.03},
        {"gemma3 bf16", fixtures::tinyGemma3Spec(), 0.08},
        {"gemma3 4-bit", quantized(fixtures::tinyGemma3Spec(), 4), 0.08},
        {"head dim 256", fixtures::tinyHeadDim256Spec(), 0.08},
        {"shared keys and values", sharedKv(), 0.03},
        {"values are keys", valuesAreKeys(), 0.03},
    };
}

TEST(ForwardTest, PrefillMatchesFloatReference) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto loaded = dense_test::loadDense(c.desc);
        // A failed load ends the whole test, so the cases after it in the table do not run.
        ASSERT_TRUE(loaded);
        const int vocab = static_cast<int>(loaded->config.vocab_size);
        // Longer than the Gemma window (8) so sliding layers drop keys.
        const std::vector<int> ids = promptTokens(20, vocab);
        auto cache = freshCache(loaded->model);
        const std::vector<Vec> got = step(loaded->model, cache, tokenArray(ids, 0, 20));
        const std::vector<Vec> want = dense_test::Reference{c.desc, loaded->weights}.logits(ids);
        // The row count is settled before got[0] is read.
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(got[0].size(), static_cast<std::size_t>(vocab));
        EXPECT_LT(relativeError(got, want), c.tolerance);
        EXPECT_EQ(cache.offset, 20u);
        // Layers that read another layer's keys append nothing.
        for (int l = 0; l < c.desc.layers; ++l)
            EXPECT_EQ(cache.layers[l].len, l >= c.desc.layers - c.desc.kv_shared_layers ? 0u : 20u) << l;
    }
}

TEST(ForwardTest, PrefillEqualsStepwiseDecodeAndChunkedPrefill) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto loaded = dense_test::loadDense(c.desc);
        ASSERT_TRUE(loaded);
        const std::vector<int> ids = promptTokens(18, static_cast<int>(loaded->config.vocab_size));

        auto whole_cache = freshCache(loaded->model);
        const std::vector<Vec> whole = step(loaded->model, whole_cache, tokenArray(ids, 0, 18));

        auto step_cache = freshCache(loaded->model);
        std::vector<Vec> stepwise;
        // One token in gives one row out, hence [0]. The cache carries the position from call to
        // call, so the order of t matters.
        for (int t = 0; t < 18; ++t) stepwise.push_back(step(loaded->model, step_cache, tokenArray(ids, t, t + 1))[0]);
        EXPECT_LT(relativeError(stepwise, whole), c.tolerance);

        auto chunk_cache = freshCache(loaded->model);
        // Seven tokens still fit the window of 8, so the second chunk of eleven is the one that
        // crosses it, with keys from both chunks in play.
        std::vector<Vec> chunked = step(loaded->model, chunk_cache, tokenArray(ids, 0, 7));
        for (Vec& row : step(loaded->model, chunk_cache, tokenArray(ids, 7, 18))) chunked.push_back(row);
        EXPECT_LT(relativeError(chunked, whole), c.tolerance);
    }
}

// The prompt's last row picks the first token, and each pick is fed back alone. Equal logits
// resolve to the lowest id, since max_element returns the first maximum. The result is shorter
// than count if a step fails.
std::vector<int> greedy(transformer::Transformer& model, const std::vector<int>& prompt, int count) {
    auto cache = freshCache(model);
    std::vector<Vec> logits = step(model, cache, tokenArray(prompt, 0, static_cast<int>(prompt.size())));
    std::vector<int> out;
    for (int i = 0; i < count && !logits.empty(); ++i) {
        const Vec& last = logits.back();
        const int next = static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin());
        out.push_back(next);
        logits = step(model, cache, tokenArray({next}, 0, 1));
    }
    return out;
}

TEST(ForwardTest, GreedyContinuationDoesNotDependOnThreadCount) {
    auto loaded = dense_test::loadDense(quantized(fixtures::tinyQwen3Spec(false), 4));
    ASSERT_TRUE(loaded);
    const std::vector<int> prompt = promptTokens(9, static_cast<int>(loaded->config.vocab_size));
    mx::cpu::set_thread_count(1);
    const std::vector<int> one = greedy(loaded->model, prompt, 12);
    mx::cpu::set_thread_count(16);
    const std::vector<int> sixteen = greedy(loaded->model, prompt, 12);
    // Put back before the assertions, because a failing ASSERT returns at once and would leave 16
    // threads set for later tests.
    mx::cpu::set_thread_count(0);
    // Two runs that both stopped early could still compare equal, so the length is checked first.
    ASSERT_EQ(one.size(), 12u);
    EXPECT_EQ(one, sixteen);
}

TEST(ForwardTest, HiddenStatesAndBadTokens) {
    auto loaded = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    auto cache = freshCache(model);
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;

    const int vocab = static_cast<int>(loaded->config.vocab_size);
    // Ids run from 0 to vocab - 1, so vocab is the smallest id that is too large. The refusal must
    // come before the cache moves, and the same cache is used again below.
    auto bad = model.forwardWith(ctx, mx::array(std::vector<std::int32_t>{1, vocab}, {1, 2}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().name, "InvalidTokenId");
    EXPECT_EQ(cache.offset, 0u);

    mx::array last;
    // The context keeps a plain pointer, so last has to outlive the forward call.
    ctx.last_hidden_out = &last;
    model.return_hidden_states = true;
    auto hidden = model.forwardWith(ctx, tokenArray(promptTokens(5, vocab), 0, 5));
    model.return_hidden_states = false;
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->shape(), (mx::Shape{1, 5, 64}));
    EXPECT_EQ(last.shape(), (mx::Shape{1, 1, 64}));
}

}  // namespace forward_test
