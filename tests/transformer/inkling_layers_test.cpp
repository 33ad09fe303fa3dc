// The Inkling layers against a float reference (in one prefill, in chunks
// and token by token), their short convolution state, and the expert
// routing's weights.
#include <gtest/gtest.h>

#include "base/switches.h"
#include "fixtures/switches.h"
#include "inkling_reference.h"
#include "moe_sequence.h"
#include "mx/ops.h"
#include "transformer/family_layers.h"

namespace inkling_layers_test {

using dense_test::relativeError;
using fixtures::MoeModelSpec;

struct Case {
    const char* name;
    MoeModelSpec desc;
};

MoeModelSpec with(MoeModelSpec d, auto change) {
    change(d);
    return d;
}

// The tiny model has a local layer 0 (window 4, dense) and a global layer
// 1 (experts), relative extent 3 and log scaling from position 4, so a
// prompt of 10 tokens reaches past all three.
std::vector<Case> cases() {
    const MoeModelSpec d = fixtures::tinyInklingSpec();
    return {
        {"bf16", d},
        // The router is quantized too: it routes by its dequantized values.
        {"4-bit, router included", with(d, [](MoeModelSpec& s) { s.quant_bits = 4; })},
        {"no log scaling (n_floor 0)", with(d, [](MoeModelSpec& s) { s.log_floor = 0; })},
        {"n_floor past the prompt", with(d, [](MoeModelSpec& s) { s.log_floor = 20; })},
        {"every layer global, unpadded vocabulary",
         with(d, [](MoeModelSpec& s) { s.local_layers.clear(), s.unpadded_vocab = 250; })},
        {"both layers experts, one shared expert, kernel 4",
         with(d, [](MoeModelSpec& s) { s.first_k_dense = 0, s.shared_experts = 1, s.sconv_kernel = 4; })},
    };
}

TEST(InklingLayers, MatchTheFloatReferenceInOneChunksAndDecode) {
    const base::ScopedSwitches exact(fixtures::switchesWith("VANTOR_DECODE_ATTN_QUANT", "0"));
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto loaded = moe_test::loadMoe(c.desc);
        ASSERT_TRUE(loaded);
        const moe_test::InklingReference ref{{c.desc, loaded->weights}};
        const moe_test::Prompt prompt = moe_test::clearPrompt(ref, 10, static_cast<int>(loaded->config.vocab_size), 0.01);
        ASSERT_FALSE(prompt.ids.empty());
        std::vector<moe_test::Seq> runs;
        // The first call of each sequence sees K-1 zero rows before its first token.
        for (const std::vector<int>& chunks :
             {std::vector<int>{10}, std::vector<int>{6, 4}, std::vector<int>{3, 1, 1, 1, 1, 1, 1, 1}}) {
            SCOPED_TRACE("chunks " + std::to_string(chunks.size()));
            moe_test::Sequence seq(loaded->model);
            runs.push_back(seq.run(loaded->model, prompt.ids, chunks));
            EXPECT_LT(relativeError(runs.back(), prompt.logits), 0.03);
            EXPECT_EQ(seq.position, 10u);
            for (const kv::HybridState& s : seq.states) EXPECT_TRUE(s.has_conv_state);
        }
        // Chunked and token-by-token runs agree with one prefill far more
        // closely than with the reference.
        EXPECT_LT(relativeError(runs[1], runs[0]), 0.01);
        EXPECT_LT(relativeError(runs[2], runs[0]), 0.01);
    }
}

// The convolution carries its own residual, sees zero rows before the
// first token, and keeps the last K-1 input rows (zeros included while the
// input is shorter); continuing from that state equals one long call.
TEST(InklingLayers, ShortConvolutionState) {
    const int C = 3, K = 3;
    const std::vector<float> w = {0.5f, -1.0f, 2.0f, 1.0f, 0.0f, 0.25f, -0.5f, 0.75f, 1.5f};  // [C, K]
    const mx::array weight(w, {C, K, 1});
    const std::vector<float> xs = {1, 2, 3, -1, 0.5f, 4, 2, -2, 1, 0, 1, 3};  // 4 rows of C
    const mx::array x4(xs, {1, 4, C});
    auto whole = transformer::inklingSconvCore(x4, weight, std::nullopt);
    ASSERT_TRUE(whole);
    const std::vector<moe_test::Vec> y = dense_test::rows(whole->y);
    for (int t = 0; t < 4; ++t)
        for (int c = 0; c < C; ++c) {
            float want = xs[t * C + c];
            for (int k = 0; k < K; ++k)
                if (t - K + 1 + k >= 0) want += w[c * K + k] * xs[(t - K + 1 + k) * C + c];
            EXPECT_FLOAT_EQ(y[t][c], want) << t << "," << c;
        }

    auto first = transformer::inklingSconvCore(mx::slice(x4, {0, 0, 0}, {1, 1, C}), weight, std::nullopt);
    ASSERT_TRUE(first);
    const std::vector<moe_test::Vec> state = dense_test::rows(first->state);
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0], (moe_test::Vec{0, 0, 0}));
    EXPECT_EQ(state[1], (moe_test::Vec{1, 2, 3}));
    auto rest = transformer::inklingSconvCore(mx::slice(x4, {0, 1, 0}, {1, 4, C}), weight, first->state);
    ASSERT_TRUE(rest);
    const std::vector<moe_test::Vec> tail = dense_test::rows(rest->y);
    for (int t = 1; t < 4; ++t) EXPECT_EQ(tail[t - 1], y[t]) << t;
    EXPECT_EQ(dense_test::rows(rest->state), dense_test::rows(whole->state));
}

// The chosen and the shared experts' weights add up to routed_scale, each
// sigmoid(logit) over the sum of those sigmoids; the bias picks other
// experts but leaves every chosen expert's weight at its unbiased value.
TEST(InklingLayers, RoutingWeightsSumToTheScaleAndIgnoreTheBias) {
    const int E = 6, S = 2, k = 2;
    const float scale = 5.0f;
    const std::vector<float> logits = {2.0f, 1.5f, -1.0f, 0.5f, -2.0f, 0.0f, 0.3f, -0.7f};
    const mx::array l(logits, {1, E + S});
    auto sigmoid = [](float z) { return 1.0f / (1.0f + std::exp(-z)); };
    struct BiasCase {
        std::vector<float> bias;
        std::vector<std::uint32_t> chosen;  // in either order
    };
    const std::vector<BiasCase> table = {
        {{0, 0, 0, 0, 0, 0}, {0, 1}},
        {{0, 0, 0, 0, 3.0f, 0}, {0, 4}},      // the bias alone lifts expert 4
        {{-3.0f, 0, 0, 0, 0, 2.0f}, {1, 5}},  // and pushes expert 0 out
    };
    for (const BiasCase& c : table) {
        auto r = transformer::inklingRouting(l, mx::array(c.bias, {E}), E, k, scale);
        ASSERT_TRUE(r);
        mx::array sel = mx::astype(r->sel, mx::int32);
        sel.eval();
        std::vector<std::uint32_t> got(sel.data<std::int32_t>(), sel.data<std::int32_t>() + k);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.chosen);
        const std::vector<float> w = dense_test::rows(mx::reshape(r->weights, {1, 1, k + S}))[0];
        float total = 0, sum = 0;
        for (std::uint32_t e : got) total += sigmoid(logits[e]);
        for (int s = 0; s < S; ++s) total += sigmoid(logits[E + s]);
        mx::array raw = r->sel;
        raw.eval();
        for (int i = 0; i < k; ++i) EXPECT_NEAR(w[i], sigmoid(logits[raw.data<std::uint32_t>()[i]]) / total * scale, 1e-5);
        for (int s = 0; s < S; ++s) EXPECT_NEAR(w[k + s], sigmoid(logits[E + s]) / total * scale, 1e-5);
        for (float v : w) sum += v;
        EXPECT_NEAR(sum, scale, 1e-5);
    }
}

}  // namespace inkling_layers_test
