// The Qwen3.5 gated delta net: the runtime's recurrence kernel against the
// token-by-token composition over a sweep of shapes and thread counts, the
// gating and delta-rule edge cases, the state carried across calls, and the
// same weights through the server's linear-attention layer.
#include <gtest/gtest.h>

#include <cmath>

#include "encoder_models.h"
#include "encoders/qwen35_gated_delta_net.h"
#include "fixtures/safetensors_writer.h"
#include "kv/hybrid_state.h"
#include "mx/kernel_support.h"
#include "mx/random.h"
#include "transformer/gated_delta_net.h"

namespace qwen35_gated_delta_net_test {

using encoder_test::floats;
using encoder_test::relative;
using namespace qwen35_gated_delta_net;

mx::array normal(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
    return mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed));
}

struct Recurrence {
    mx::array q, k, v, g, beta, state;
};

// Inputs as the layer makes them: keys of unit length, queries of 1/√Dk,
// decays and gates in (0, 1).
Recurrence inputs(int B, int T, int Hk, int Hv, int Dk, int Dv, std::uint64_t seed) {
    auto unit = [&](std::uint64_t s, float scale) {
        const mx::array x = normal({B, T, Hk, Dk}, s);
        return mx::multiply(mx::divide(x, mx::sqrt(mx::sum(mx::square(x), -1, true))), mx::array(scale));
    };
    return {unit(seed, 1.0f / std::sqrt(static_cast<float>(Dk))), unit(seed + 1, 1.0f), normal({B, T, Hv, Dv}, seed + 2),
            mx::sigmoid(mx::add(normal({B, T, Hv}, seed + 3), mx::array(2.0f))), mx::sigmoid(normal({B, T, Hv}, seed + 4)),
            normal({B, Hv, Dv, Dk}, seed + 5, 0.5f)};
}

TEST(Qwen35DeltaKernel, EqualsTheCompositionOverShapesAndThreads) {
    for (int T : {1, 5, 63, 64, 200})
        for (int Dk : {32, 64, 128})
            for (int rep : {1, 2}) {
                const int Hk = 2, Hv = Hk * rep, Dv = 32;
                SCOPED_TRACE("T=" + std::to_string(T) + " Dk=" + std::to_string(Dk) + " Hv=" + std::to_string(Hv));
                const Recurrence in = inputs(1, T, Hk, Hv, Dk, Dv, static_cast<std::uint64_t>(T * 7 + Dk + rep));
                const DeltaUpdate want = composedDeltaUpdate(in.q, in.k, in.v, in.g, in.beta, in.state);
                const std::vector<float> wantOut = floats(want.outputs), wantState = floats(want.state);
                for (int threads : {1, 3, 7, 16}) {
                    mx::cpu::set_thread_count(threads);
                    const DeltaUpdate got = gatedDeltaUpdate(in.q, in.k, in.v, in.g, in.beta, in.state);
                    EXPECT_EQ(got.outputs.shape(), (mx::Shape{1, T, Hv, Dv}));
                    EXPECT_EQ(got.outputs.dtype(), mx::float32);
                    EXPECT_EQ(got.state.dtype(), mx::float32);
                    EXPECT_LT(relative(floats(got.outputs), wantOut), 1e-5f) << threads << " threads";
                    EXPECT_LT(relative(floats(got.state), wantState), 1e-5f) << threads << " threads";
                }
            }
    mx::cpu::set_thread_count(0);
}

// Hv 32 over Hk 16: only key head 0 is nonzero, so from a zero state only
// the value heads that read it (0 and 1) give outputs; also where the kernel
// does not take the shape (Dk 16).
TEST(Qwen35DeltaKernel, PairsOfValueHeadsReadOneKeyHead) {
    for (int Dk : {32, 16}) {
        SCOPED_TRACE(Dk);
        const int Hk = 16, Hv = 32, Dv = 4;
        std::vector<float> key(static_cast<std::size_t>(Hk * Dk), 0.0f);
        for (int i = 0; i < Dk; ++i) key[static_cast<std::size_t>(i)] = 1.0f / std::sqrt(static_cast<float>(Dk));
        const mx::array q(key, {1, 1, Hk, Dk}), v = mx::ones({1, 1, Hv, Dv});
        const mx::array g = mx::ones({1, 1, Hv}), beta = mx::ones({1, 1, Hv}), state = mx::zeros({1, Hv, Dv, Dk});
        for (const DeltaUpdate& run : {gatedDeltaUpdate(q, q, v, g, beta, state), composedDeltaUpdate(q, q, v, g, beta, state)}) {
            const std::vector<float> out = floats(run.outputs);
            for (int h = 0; h < Hv; ++h)
                EXPECT_NEAR(out[static_cast<std::size_t>(h * Dv)], h < 2 ? 1.0f : 0.0f, 1e-6f) << "value head " << h;
        }
    }
}

TEST(Qwen35DeltaNet, GatingRunsFromNoDecayToAlmostAll) {
    const mx::array aLog({0.0f, 0.5f, 0.0f}, {3}), dtBias({0.0f, 0.0f, 1.0f}, {3});
    const std::vector<float> g = floats(computeGating(aLog, mx::array({-200.0f, 30.0f, 0.0f}, {1, 1, 3}), dtBias));
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_LT(g[1], 1e-20f);
    EXPECT_NEAR(g[2], std::exp(-std::log1p(std::exp(1.0f))), 1e-6f);
    EXPECT_EQ(computeGating(aLog, mx::astype(mx::zeros({1, 1, 3}), mx::bfloat16), dtBias).dtype(), mx::float32);
}

// β = 0: the state is only decayed and the output reads the decayed state.
TEST(Qwen35DeltaNet, AZeroBetaLeavesTheDecayedState) {
    const Recurrence in = inputs(2, 1, 2, 2, 8, 3, 41);
    const mx::array q = mx::squeeze(in.q, 1), k = mx::squeeze(in.k, 1), v = mx::squeeze(in.v, 1);
    const mx::array g = mx::full({2, 2}, mx::array(0.5f)), beta = mx::zeros({2, 2});
    const DeltaUpdate step = deltaStep(q, k, v, g, beta, in.state);
    const mx::array decayed = mx::multiply(in.state, mx::array(0.5f));
    EXPECT_EQ(floats(step.state), floats(decayed));
    const encoder_test::Difference d = encoder_test::difference(
        floats(step.outputs), floats(mx::squeeze(mx::matmul(decayed, mx::expand_dims(q, -1)), -1)));
    EXPECT_LT(d.worst, 1e-6f);
}

qwen35_config::Qwen35TextConfig layerConfig(int Hk, int Hv, int Dk, int Dv) {
    qwen35_config::Qwen35TextConfig c;
    c.hiddenSize = 48;
    c.linearNumKeyHeads = Hk;
    c.linearNumValueHeads = Hv;
    c.linearKeyHeadDim = Dk;
    c.linearValueHeadDim = Dv;
    c.rmsNormEps = 1e-5f;
    return c;
}

struct Layer {
    std::shared_ptr<Qwen35GatedDeltaNet> net;
    explicit Layer(const qwen35_config::Qwen35TextConfig& c, std::uint64_t seed) {
        mx::random::seed(seed);
        net = std::make_shared<Qwen35GatedDeltaNet>(c);
        const int hv = static_cast<int>(c.linearNumValueHeads);
        net->update(mx::nn::unflatten({{"A_log", normal({hv}, seed + 1)}, {"dt_bias", normal({hv}, seed + 2)}}));
    }
};

// One call over T tokens and calls of T − 1 and 1 carrying the state give
// the same last output and final state (Dk 32 runs the kernel, Dk 24 the
// composition).
TEST(Qwen35DeltaNet, OneCallEqualsTwoCarryingTheState) {
    for (int Dk : {32, 24}) {
        SCOPED_TRACE(Dk);
        const Layer layer(layerConfig(2, 4, Dk, 16), 7);
        const int T = 9;
        const mx::array x = normal({1, T, 48}, 8);
        DeltaState whole, split;
        const std::vector<float> all = floats((*layer.net)(x, std::nullopt, whole));
        (void)floats((*layer.net)(mx::slice(x, {0, 0, 0}, {1, T - 1, 48}), std::nullopt, split));
        const std::vector<float> last = floats((*layer.net)(mx::slice(x, {0, T - 1, 0}, {1, T, 48}), std::nullopt, split));
        EXPECT_LT(relative(last, std::vector<float>(all.end() - 48, all.end())), 1e-5f);
        EXPECT_LT(relative(floats(*split.recurrentState), floats(*whole.recurrentState)), 1e-5f);
        EXPECT_EQ(split.recurrentState->dtype(), mx::float32);
        EXPECT_EQ(floats(*split.convWindow), floats(*whole.convWindow));
    }
}

// K 4: after two tokens the window holds a zero row and the two projected
// tokens; a third token leaves the three projected tokens.
TEST(Qwen35DeltaNet, TheWindowKeepsTheLastThreeProjectedRows) {
    const Layer layer(layerConfig(2, 4, 32, 16), 11);
    const mx::array x = normal({1, 3, 48}, 12);
    const std::vector<float> projected = floats(layer.net->child_as<mx::nn::Linear>("in_proj_qkv")(x));
    const std::size_t width = projected.size() / 3;
    DeltaState state;
    (void)floats((*layer.net)(mx::slice(x, {0, 0, 0}, {1, 2, 48}), std::nullopt, state));
    ASSERT_EQ(state.convWindow->shape(), (mx::Shape{1, 3, static_cast<int>(width)}));
    std::vector<float> want(width, 0.0f);
    want.insert(want.end(), projected.begin(), projected.begin() + static_cast<long>(2 * width));
    EXPECT_LT(relative(floats(*state.convWindow), want), 1e-6f);
    (void)floats((*layer.net)(mx::slice(x, {0, 2, 0}, {1, 3, 48}), std::nullopt, state));
    EXPECT_LT(relative(floats(*state.convWindow), projected), 1e-6f);
}

// Zero input: zero queries and keys stay zero through their normalisation,
// so the output and the state are exactly zero (no NaN from 0 / 0); a
// masked position enters the convolution as zeros.
TEST(Qwen35DeltaNet, ZeroRowsStayZeroAndMaskedRowsAreZeros) {
    const Layer layer(layerConfig(2, 4, 32, 16), 13);
    DeltaState state;
    const std::vector<float> out = floats((*layer.net)(mx::zeros({1, 2, 48}), std::nullopt, state));
    for (float v : out) ASSERT_EQ(v, 0.0f);
    for (float v : floats(*state.recurrentState)) ASSERT_EQ(v, 0.0f);

    // Zeroing the second input row zeroes its projected row as the mask
    // does (the projections have no bias): the same window, the same first
    // output.
    const mx::array x = normal({1, 2, 48}, 14);
    const mx::array zeroedRow = mx::concatenate({mx::slice(x, {0, 0, 0}, {1, 1, 48}), mx::zeros({1, 1, 48})}, 1);
    DeltaState masked, zeroed;
    const std::vector<float> withMask = floats((*layer.net)(x, mx::array({1, 0}, {1, 2}), masked));
    const std::vector<float> withZeros = floats((*layer.net)(zeroedRow, std::nullopt, zeroed));
    EXPECT_EQ(floats(*masked.convWindow), floats(*zeroed.convWindow));
    EXPECT_EQ(std::vector<float>(withMask.begin(), withMask.begin() + 48),
              std::vector<float>(withZeros.begin(), withZeros.begin() + 48));
}

// The server's linear-attention layer (bfloat16 activations and outputs)
// and this one, given the same weights, agree within bfloat16 error over
// two calls: the split of in_proj_qkv into q, k and v, the window carried
// between calls and the order of the value heads over the key heads.
TEST(Qwen35DeltaNet, AgreesWithTheServersLayer) {
    const int hidden = 48, Hk = 2, Hv = 4, Dk = 32, Dv = 16, K = 4;
    const int Wk = Hk * Dk, Wv = Hv * Dv, Wc = 2 * Wk + Wv, T = 9, first = 5;
    auto weight = [](std::uint64_t seed, int rows, int cols, float scale) {
        return mx::array(fixtures::seededFloats(seed, static_cast<std::size_t>(rows * cols), scale), {rows, cols});
    };
    const float s = 1.0f / std::sqrt(static_cast<float>(hidden));
    const mx::array qkv = weight(1, Wc, hidden, s), z = weight(2, Wv, hidden, s), a = weight(3, Hv, hidden, s),
                    b = weight(4, Hv, hidden, s), out = weight(5, hidden, Wv, 1.0f / std::sqrt(static_cast<float>(Wv)));
    const mx::array conv = mx::reshape(weight(6, Wc, K, 0.6f), {Wc, K, 1});
    const mx::array aLog = mx::reshape(weight(7, 1, Hv, 1.0f), {Hv}), dtBias = mx::reshape(weight(8, 1, Hv, 1.0f), {Hv});
    const mx::array norm = mx::add(mx::reshape(weight(9, 1, Dv, 0.2f), {Dv}), mx::array(1.0f));

    Layer ours(layerConfig(Hk, Hv, Dk, Dv), 1);
    ours.net->update(mx::nn::unflatten({{"in_proj_qkv.weight", qkv}, {"in_proj_z.weight", z}, {"in_proj_a.weight", a},
                                        {"in_proj_b.weight", b}, {"out_proj.weight", out}, {"conv1d.weight", conv},
                                        {"A_log", aLog}, {"dt_bias", dtBias}, {"norm.weight", norm}}));

    transformer::Transformer server;
    server.config.linear_num_key_heads = Hk;
    server.config.linear_num_value_heads = Hv;
    server.config.linear_key_head_dim = Dk;
    server.config.linear_value_head_dim = Dv;
    server.config.linear_conv_kernel_dim = K;
    server.config.rms_norm_eps = 1e-5f;
    server.config.quant_bits = 0;
    auto dense = [](const mx::array& w) { return transformer::Projection{mx::transpose(w, {1, 0}), {}, {}, {}}; };
    transformer::MoeLinearAttn w;
    w.in_proj_qkv = dense(qkv), w.in_proj_z = dense(z), w.in_proj_a = dense(a), w.in_proj_b = dense(b);
    w.out_proj = dense(out);
    w.conv1d_weight = conv, w.a_log = aLog, w.dt_bias = dtBias, w.norm_weight = norm;

    const mx::array x = normal({1, T, hidden}, 21);
    DeltaState state;
    kv::HybridState serverState;
    std::vector<float> got, want;
    for (auto [from, to] : {std::pair{0, first}, {first, T}}) {
        const mx::array part = mx::slice(x, {0, from, 0}, {1, to, hidden});
        const std::vector<float> o = floats((*ours.net)(part, std::nullopt, state));
        got.insert(got.end(), o.begin(), o.end());
        auto theirs = transformer::gatedDeltaNet(server, part, w, serverState);
        ASSERT_TRUE(theirs) << theirs.error().detail;
        const std::vector<float> t = floats(*theirs);
        want.insert(want.end(), t.begin(), t.end());
    }
    EXPECT_LT(relative(got, want), 0.03f);
    EXPECT_LT(relative(floats(*state.recurrentState), floats(serverState.ssm_state)), 0.03f);
}

}  // namespace qwen35_gated_delta_net_test
