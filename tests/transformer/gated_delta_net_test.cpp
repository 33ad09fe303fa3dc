// The gated delta net: every kernel against a float recurrence over a sweep
// of shapes and thread counts, the kernel choice, and the whole layer in both
// projection layouts against a float reference.
#include <gtest/gtest.h>

#include <cmath>

#include "array_checks.h"
#include "dense_reference.h"
#include "fixtures/safetensors_writer.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "kv/ssm_checkpoint.h"
#include "transformer/gated_delta_net.h"
#include "gdn_reference.h"

namespace gated_delta_net_test {

using namespace gdn_test;

Vec floatsOf(const mx::array& a) { return blockcheck::toFloats(a); }

// The six arrays use seed to seed + 5. Only q, k, v and beta follow in_type; the gate and the
// state are bf16 in either case.
RecurrenceInputs makeInputs(int B, int T, int Hk, int Hv, int Dk, int Dv, mx::Dtype in_type, std::uint64_t seed) {
    RecurrenceInputs r{B, T, Hk, Hv, Dk, Dv};
    // Keys and queries of unit-order norm, as the layer's normalised ones.
    const float qk_scale = 1.0f / std::sqrt(static_cast<float>(Dk));
    r.q = blockcheck::randn({B, T, Hk, Dk}, in_type, seed, qk_scale);
    r.k = blockcheck::randn({B, T, Hk, Dk}, in_type, seed + 1, qk_scale);
    r.v = blockcheck::randn({B, T, Hv, Dv}, in_type, seed + 2);
    // The added 2 centres the gate near sigmoid(2) = 0.88, so much of the old state survives each
    // step and an error made early still shows at the end.
    r.g = mx::astype(mx::sigmoid(mx::add(blockcheck::randn({B, T, Hv}, mx::float32, seed + 3), mx::array(2.0f))),
                     mx::bfloat16);
    r.beta = mx::sigmoid(blockcheck::randn({B, T, Hv}, in_type, seed + 4));
    r.state = blockcheck::randn({B, Hv, Dv, Dk}, mx::bfloat16, seed + 5, 0.5f);
    // The float copies are read back from the finished arrays, so the reference sees the rounded
    // values the kernel sees and input rounding does not count as kernel error.
    r.qf = floatsOf(r.q), r.kf = floatsOf(r.k), r.vf = floatsOf(r.v);
    r.gf = floatsOf(r.g), r.bf = floatsOf(r.beta), r.sf = floatsOf(r.state);
    return r;
}


// A size mismatch is reported without stopping, and the loop then keeps to the shorter vector so
// that it stays in bounds.
double maxDiff(const Vec& a, const Vec& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
    return worst;
}

// The floor of 1e-6 keeps the callers' division defined when every value is zero.
double maxAbs(const Vec& a) {
    double m = 1e-6;
    for (float v : a) m = std::max(m, std::abs(static_cast<double>(v)));
    return m;
}

// The order is that of makeInputs. Hv is a multiple of Hk in every shape used below, one or two
// value heads to a key head.
struct Shape {
    int B, T, Hk, Hv, Dk, Dv;
};

// bf16 outputs and a bf16 state stored back: relative error within a few
// bf16 steps of the outputs' magnitude.
constexpr double kTolerance = 0.02;

// Kernels are named outright here, so shapes the chooser would send elsewhere still reach each of
// them. Three thread counts, two input types and 4 + 3 * 3 = 13 kernel and shape pairs make 78
// runs.
TEST(GatedDeltaKernels, EveryVariantMatchesTheFloatRecurrence) {
    // T runs from a single step to 63, the longest pass that the choice test below still leaves to
    // this kernel. Dv of 17 and 36 gives rows that are not a multiple of 8 wide.
    const Shape per_step[] = {{1, 1, 1, 2, 32, 32}, {2, 5, 2, 4, 64, 36}, {1, 63, 1, 2, 128, 64},
                              {1, 3, 2, 2, 96, 17}};
    // All have Dk 128. T 100 leaves 4 steps over for blocks of 16, 32 and 48 alike; T 17 is one
    // step past a block of 16 and less than one block of 32 or 48.
    const Shape blocked[] = {{1, 64, 1, 2, 128, 32}, {2, 100, 2, 4, 128, 64}, {1, 17, 1, 2, 128, 96}};
    for (int threads : {1, 3, 16}) {
        mx::cpu::set_thread_count(threads);
        for (mx::Dtype in_type : {mx::bfloat16, mx::float32}) {
            // An ASSERT inside the lambda returns from the lambda alone, so one failing shape does
            // not end the sweep.
            auto check = [&](std::string_view kernel, const Shape& s) {
                SCOPED_TRACE(std::string(kernel) + " T=" + std::to_string(s.T) + " Dk=" + std::to_string(s.Dk) +
                             " Dv=" + std::to_string(s.Dv) + " threads=" + std::to_string(threads));
                // The seed depends on T and Dk only (T 5 and Dk 64 give 99), so each blocked
                // kernel and thread count gets the same numbers for a shape.
                const RecurrenceInputs in = makeInputs(s.B, s.T, s.Hk, s.Hv, s.Dk, s.Dv, in_type, 7 * s.T + s.Dk);
                const Recurrence want = recurrence(in);
                auto got = transformer::runGatedDelta(kernel, in.q, in.k, in.v, in.g, in.beta, in.state);
                ASSERT_TRUE(got) << got.error().name << " " << got.error().detail;
                EXPECT_EQ(got->y.dtype(), mx::bfloat16);
                // The largest difference is set against the largest expected value, not element by
                // element, so outputs close to zero do not blow up the error.
                EXPECT_LT(maxDiff(floatsOf(got->y), want.y) / maxAbs(want.y), kTolerance);
                // The reference keeps the state after each step; the last one is what the kernel
                // has to return.
                EXPECT_LT(maxDiff(floatsOf(got->state), want.states.back()) / maxAbs(want.states.back()), kTolerance);
            };
            for (const Shape& s : per_step) check("gated_delta_step", s);
            for (std::string_view kernel :
                 {"gated_delta_blocked_tb16", "gated_delta_blocked_tb32", "gated_delta_blocked_tb48"})
                for (const Shape& s : blocked) check(kernel, s);
        }
    }
    mx::cpu::set_thread_count(0);
}

// The capturing kernel keeps the state after every step, the last one
// included (which rolling back to the last step of a pass reads); 20 steps
// run past the kernel's staging of keys and queries 16 steps at a time.
TEST(GatedDeltaKernels, CaptureHoldsEveryStep) {
    for (int T : {4, 20}) {
        SCOPED_TRACE(T);
        const RecurrenceInputs in = makeInputs(2, T, 1, 2, 32, 32, mx::bfloat16, 3);
        const Recurrence want = recurrence(in);
        auto got = transformer::runGatedDelta("gated_delta_step_seq", in.q, in.k, in.v, in.g, in.beta, in.state);
        ASSERT_TRUE(got);
        // Time is the leading axis, ahead of the batch, so the whole state of one step lies in one
        // contiguous stretch. The slicing below depends on that.
        ASSERT_EQ(got->state_seq.shape(), (mx::Shape{T, 2, 2, 32, 32}));
        const Vec seq = floatsOf(got->state_seq);
        // Floats per step over the whole batch: 2 * 2 * 32 * 32 = 4096, so step 3 starts at 12288.
        const std::size_t slot = want.states[0].size();
        for (int t = 0; t < T; ++t) {
            const Vec step(seq.begin() + t * slot, seq.begin() + (t + 1) * slot);
            EXPECT_LT(maxDiff(step, want.states[t]) / maxAbs(want.states[t]), kTolerance) << t;
        }
        // Held to zero difference, not to the tolerance: the returned state and the last captured
        // one must be the same values.
        EXPECT_EQ(maxDiff(floatsOf(got->state), Vec(seq.end() - slot, seq.end())), 0.0);
        EXPECT_LT(maxDiff(floatsOf(got->y), want.y) / maxAbs(want.y), kTolerance);
    }
}

// A run split in two, the second part continuing from the state the first
// returned, ends in the bits of one run: the state comes back in its own
// type (float32 here), and the blocked and per-step kernels compute the same
// steps alike.
TEST(GatedDeltaKernels, ASplitRunEndsInTheStateOfOneRun) {
    for (mx::Dtype in_type : {mx::bfloat16, mx::float32}) {
        SCOPED_TRACE(in_type == mx::float32 ? "float32" : "bfloat16");
        // 66 steps are four blocks of 16 and 2 more, while the whole run takes 70 as two blocks of
        // 32 and 6 more. Block edges therefore fall in different places in the two runs, and the
        // last four steps go through the per-step kernel.
        const int T = 70, split = 66;
        RecurrenceInputs in = makeInputs(1, T, 1, 2, 128, 32, in_type, 17);
        // A bf16 state would be rounded where the first part hands over to the second, and the
        // exact comparison could not hold.
        in.state = mx::astype(in.state, mx::float32);
        // Cuts along axis 1, which is time in every input, and keeps the other axes whole. Taking
        // the rank from the array lets it serve the 4-D keys and the 3-D gates.
        auto steps = [](const mx::array& a, int from, int to) {
            mx::Shape start(a.ndim(), 0), stop = a.shape();
            start[1] = from;
            stop[1] = to;
            return mx::slice(a, start, stop);
        };
        auto run = [&](std::string_view kernel, int from, int to, const mx::array& state) {
            auto out = transformer::runGatedDelta(kernel, steps(in.q, from, to), steps(in.k, from, to),
                                                  steps(in.v, from, to), steps(in.g, from, to),
                                                  steps(in.beta, from, to), state);
            EXPECT_TRUE(out) << out.error().name;
            // On failure an empty result stands in, since the lambda has to return a value.
            return out ? *out : transformer::GdnOutputs{};
        };
        const transformer::GdnOutputs whole = run("gated_delta_blocked_tb32", 0, T, in.state);
        const transformer::GdnOutputs first = run("gated_delta_blocked_tb16", 0, split, in.state);
        const transformer::GdnOutputs rest = run("gated_delta_step", split, T, first.state);
        EXPECT_EQ(rest.state.dtype(), mx::float32);
        // Compared for equality, without a tolerance, as are the joined outputs on the next line.
        EXPECT_EQ(floatsOf(rest.state), floatsOf(whole.state));
        EXPECT_EQ(floatsOf(mx::concatenate({first.y, rest.y}, 1)), floatsOf(whole.y));
    }
}

TEST(GatedDeltaKernels, ShapesTheKernelsCannotTakeAreRefused) {
    const RecurrenceInputs in = makeInputs(1, 4, 1, 2, 64, 32, mx::bfloat16, 5);
    // T 4 with Dk 64 and Dv 32: the per-step kernel runs at Dk 64 in the sweep above, this blocked
    // one has to refuse it with an error.
    EXPECT_EQ(transformer::runGatedDelta("gated_delta_blocked_tb32", in.q, in.k, in.v, in.g, in.beta, in.state)
                  .error()
                  .name,
              "UnsupportedGdnShape");
    // The same inputs under a block length that has no kernel. The error names the block length,
    // although the shape alone already fails for blocks of 32.
    EXPECT_EQ(transformer::runGatedDelta("gated_delta_blocked_tb64", in.q, in.k, in.v, in.g, in.beta, in.state)
                  .error()
                  .name,
              "UnsupportedGdnBlockT");
}

TEST(GatedDeltaKernels, Choice) {
    struct Case {
        transformer::GdnShape shape;
        bool capture, blocked;
        int block_t;
        std::string_view want;
    };
    // The first two rows fix the threshold: 63 steps stay per-step and 64 go blocked. Float32
    // inputs get blocks of 16 even when 48 is asked for. The rows with 4096 steps each change one
    // thing that rules blocking out however long the pass is, and in the last row capture wins
    // over blocking.
    const Case cases[] = {
        {{63, 128, 128, 16, 32, mx::bfloat16}, false, true, 32, "gated_delta_step"},
        {{64, 128, 128, 16, 32, mx::bfloat16}, false, true, 32, "gated_delta_blocked_tb32"},
        {{64, 128, 128, 16, 32, mx::bfloat16}, false, true, 16, "gated_delta_blocked_tb16"},
        {{64, 128, 128, 16, 32, mx::bfloat16}, false, true, 48, "gated_delta_blocked_tb48"},
        {{64, 128, 128, 16, 32, mx::float32}, false, true, 48, "gated_delta_blocked_tb16"},
        {{4096, 64, 128, 16, 32, mx::bfloat16}, false, true, 32, "gated_delta_step"},
        {{4096, 128, 128, 16, 24, mx::bfloat16}, false, true, 32, "gated_delta_step"},
        {{4096, 128, 48, 16, 32, mx::bfloat16}, false, true, 32, "gated_delta_step"},
        {{4096, 128, 128, 16, 32, mx::bfloat16}, false, false, 32, "gated_delta_step"},
        {{4096, 128, 128, 16, 32, mx::bfloat16}, true, true, 32, "gated_delta_step_seq"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transformer::gdnKernelFor(c.shape, c.capture, c.blocked, c.block_t), c.want)
            << "T=" << c.shape.T << " Dk=" << c.shape.Dk;
    EXPECT_EQ(transformer::parseGdnBlockT("16"), 16);
    EXPECT_EQ(transformer::parseGdnBlockT("48"), 48);
    // Anything but a supported length falls back to 32: a number without a kernel, a number with
    // trailing characters, or a null pointer.
    EXPECT_EQ(transformer::parseGdnBlockT("64"), 32);
    EXPECT_EQ(transformer::parseGdnBlockT("4x"), 32);
    EXPECT_EQ(transformer::parseGdnBlockT(nullptr), 32);
}

// The gate is exp(-exp(a_log) * softplus(a + dt_bias)) per value head. For the first element 0.3 +
// 0.1 = 0.4, softplus gives 0.913, times exp(0.5) = 1.649 is 1.505, and the gate is about 0.22.
TEST(GatedDeltaGate, ChainInFloat32) {
    mx::array a_log({0.5f, -1.0f}, {2});
    mx::array a = mx::astype(mx::array({0.3f, -2.0f, 4.0f, 0.0f}, {1, 2, 2}), mx::bfloat16);
    mx::array dt_bias = mx::astype(mx::array({0.1f, 0.2f}, {2}), mx::bfloat16);
    auto g = transformer::gdnGateChain(a_log, a, dt_bias);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->dtype(), mx::bfloat16);
    const Vec got = floatsOf(*g), av = floatsOf(a), bias = floatsOf(dt_bias);
    for (int i = 0; i < 4; ++i) {
        // The sum of the two bf16 inputs is rounded to bf16 before the rest of the chain, and i %
        // 2 picks the head's bias.
        const double x = static_cast<double>(bf16(av[i] + bias[i % 2]));
        const double want = std::exp(-std::exp(i % 2 ? -1.0 : 0.5) * std::log1p(std::exp(x)));
        // Rounding to bf16 once can cost up to 2^-8, about 0.0039 of the value. The bound leaves
        // room for that final rounding and hardly more, so the steps between must run in a wider
        // type.
        EXPECT_NEAR(got[i], want, 4e-3 * want) << i;
    }
}

// ---------------------------------------------------------------- the layer


LayerWeights makeLayer(int Dk, std::uint64_t seed) {
    LayerWeights l;
    l.Dk = Dk;
    // Wk and Wv are the widths of all key heads and all value heads together. Queries, keys and
    // values pass through the convolution side by side, which makes Wc channels.
    const int Wk = l.Hk * Dk, Wv = l.Hv * l.Dv, Wc = 2 * Wk + Wv;
    // The seed goes up before each draw, so every tensor has its own stream and the order of the
    // calls below decides the values. A draw added in the middle changes all tensors after it.
    auto rnd = [&](std::size_t n, float scale) { return fixtures::seededFloats(++seed, n, scale); };
    const float s = 1.0f / std::sqrt(static_cast<float>(l.hidden));
    l.w_qkv = rnd(static_cast<std::size_t>(Wc * l.hidden), s);
    l.w_z = rnd(static_cast<std::size_t>(Wv * l.hidden), s);
    l.w_a = rnd(static_cast<std::size_t>(l.Hv * l.hidden), s);
    l.w_b = rnd(static_cast<std::size_t>(l.Hv * l.hidden), s);
    l.conv = rnd(static_cast<std::size_t>(Wc * l.K), 0.6f);
    l.a_log = rnd(static_cast<std::size_t>(l.Hv), 1.0f);
    l.dt_bias = rnd(static_cast<std::size_t>(l.Hv), 1.0f);
    l.norm = rnd(static_cast<std::size_t>(l.Dv), 0.2f);
    // Moves the norm weights to around 1, so that the norm scales features mildly instead of
    // nearly erasing them.
    for (float& v : l.norm) v += 1.0f;
    l.w_out = rnd(static_cast<std::size_t>(l.hidden * Wv), 1.0f / std::sqrt(static_cast<float>(Wv)));
    return l;
}



// A dense projection as the model holds it: [in, out] float32.
transformer::Projection dense(const Vec& w, int out, int in) {
    return {mx::transpose(mx::array(w, {out, in}), {1, 0}), {}, {}, {}};
}

// The split layout's rows regrouped per key head: q, k, the head's r value
// rows, then their z rows; and per key head the r b rows, then the r a rows.
transformer::MoeLinearAttn weightsOf(const LayerWeights& l, bool fused) {
    // r is the number of value heads per key head, the group size of the fused layout, so Hv has
    // to be a multiple of Hk.
    const int Wk = l.Hk * l.Dk, Wv = l.Hv * l.Dv, Wc = 2 * Wk + Wv, r = l.Hv / l.Hk;
    transformer::MoeLinearAttn w;
    // One filter of K taps for each of the Wc channels; no channel reads another.
    w.conv1d_weight = mx::array(l.conv, {Wc, l.K, 1});
    w.a_log = mx::array(l.a_log, {l.Hv});
    w.dt_bias = mx::array(l.dt_bias, {l.Hv});
    w.norm_weight = mx::array(l.norm, {l.Dv});
    w.out_proj = dense(l.w_out, l.hidden, Wv);
    w.fused_qkvz = fused;
    if (!fused) {
        w.in_proj_qkv = dense(l.w_qkv, Wc, l.hidden);
        w.in_proj_z = dense(l.w_z, Wv, l.hidden);
        w.in_proj_a = dense(l.w_a, l.Hv, l.hidden);
        w.in_proj_b = dense(l.w_b, l.Hv, l.hidden);
        return w;
    }
    Vec qkvz, ba;
    // An output row is l.hidden floats in a row of the [out, in] vector, so regrouping only copies
    // whole rows and changes no value. Both layouts therefore describe the same layer and share
    // one reference.
    auto rows = [&](Vec& dst, const Vec& src, int first, int count) {
        dst.insert(dst.end(), src.begin() + first * l.hidden, src.begin() + (first + count) * l.hidden);
    };
    // The source has all query rows, then all key rows, then all value rows. With Hk 2 and Dk 32,
    // Wk is 64, and key head 1 takes its query rows from 32, its key rows from 64 + 32 = 96 and
    // its value rows from 128 + r * Dv.
    for (int hk = 0; hk < l.Hk; ++hk) {
        rows(qkvz, l.w_qkv, hk * l.Dk, l.Dk);
        rows(qkvz, l.w_qkv, Wk + hk * l.Dk, l.Dk);
        rows(qkvz, l.w_qkv, 2 * Wk + hk * r * l.Dv, r * l.Dv);
        rows(qkvz, l.w_z, hk * r * l.Dv, r * l.Dv);
        rows(ba, l.w_b, hk * r, r);
        rows(ba, l.w_a, hk * r, r);
    }
    // The width covers q, k, v and z together. The fused form fills only this projection and
    // in_proj_b; in_proj_z and in_proj_a stay as constructed.
    w.in_proj_qkv = dense(qkvz, 2 * (Wk + Wv), l.hidden);
    w.in_proj_b = dense(ba, 2 * l.Hv, l.hidden);
    return w;
}

transformer::Transformer layerModel(const LayerWeights& l) {
    transformer::Transformer m;
    m.config.linear_num_key_heads = l.Hk;
    m.config.linear_num_value_heads = l.Hv;
    m.config.linear_key_head_dim = l.Dk;
    m.config.linear_value_head_dim = l.Dv;
    m.config.linear_conv_kernel_dim = l.K;
    // The layer test hands the same 1e-5 to the reference as a literal, so the two have to change
    // together.
    m.config.rms_norm_eps = 1e-5f;
    m.config.quant_bits = 0;
    return m;
}

// Both layouts and Dk 32, 64 and 128 (the last one long enough for a blocked
// kernel), in two calls: the second continues from the float32 state and the
// convolution rows the first left.
TEST(GatedDeltaNetLayer, BothLayoutsMatchTheReferenceAcrossCalls) {
    for (int Dk : {32, 64, 128}) {
        for (bool fused : {false, true}) {
            SCOPED_TRACE("Dk=" + std::to_string(Dk) + (fused ? " fused" : " split"));
            const LayerWeights l = makeLayer(Dk, static_cast<std::uint64_t>(Dk));
            transformer::Transformer model = layerModel(l);
            const transformer::MoeLinearAttn w = weightsOf(l, fused);
            // For Dk 128 the first call has 66 steps, past the 64 where blocking starts, and the
            // second has 4, so one sequence crosses from a blocked to the per-step kernel. The
            // smaller Dk run 5 and then 4 steps.
            const int T = Dk == 128 ? 70 : 9, first = Dk == 128 ? 66 : 5;
            const Vec hv = fixtures::seededFloats(11, static_cast<std::size_t>(T * l.hidden), 1.0f);
            const mx::array h(hv, {1, T, l.hidden});
            std::vector<Vec> hs(T);
            for (int t = 0; t < T; ++t) hs[t].assign(hv.begin() + t * l.hidden, hv.begin() + (t + 1) * l.hidden);
            // Starts without a history; each call reads the state and convolution rows it finds
            // here and leaves its own. It must outlive the loop for the second call to continue
            // the first.
            kv::HybridState state;
            std::vector<Vec> got;
            for (auto [from, to] : {std::pair{0, first}, {first, T}}) {
                auto out = transformer::gatedDeltaNet(model, mx::slice(h, {0, from, 0}, {1, to, l.hidden}), w, state);
                ASSERT_TRUE(out) << out.error().name << " " << out.error().detail;
                for (Vec& r : dense_test::rows(*out)) got.push_back(r);
            }
            // The rows of both calls are judged as one sequence against a reference run over all T
            // inputs, so a wrong handover shows as an error from row first on.
            EXPECT_LT(dense_test::relativeError(got, referenceLayer(l, hs, 1e-5f)), 0.03);
            EXPECT_EQ(state.ssm_state.shape(), (mx::Shape{1, l.Hv, l.Dv, Dk}));
            EXPECT_EQ(state.ssm_state.dtype(), mx::float32);
            EXPECT_FALSE(state.ssm_capture.valid());
        }
    }
}

// The layer's weights in a model's storage type.
transformer::MoeLinearAttn castWeights(transformer::MoeLinearAttn w, mx::Dtype t) {
    // Called on the split layout, where all five projections are filled. The argument is a copy,
    // so the caller's weights keep their type.
    for (transformer::Projection* p : {&w.in_proj_qkv, &w.in_proj_z, &w.in_proj_a, &w.in_proj_b, &w.out_proj})
        p->weight = mx::astype(p->weight, t);
    for (mx::array* a : {&w.conv1d_weight, &w.a_log, &w.dt_bias, &w.norm_weight}) *a = mx::astype(*a, t);
    return w;
}

// A prompt prefilled in one call or in two leaves the same state, bit for
// bit, so the token after it gets the same output: the state carries over
// between calls unrounded. (Passes of at most 32 tokens: their projections
// give each row the sums of its own product, whatever the row count.)
TEST(GatedDeltaNetLayer, ASplitPromptLeavesTheStateOfOneCall) {
    for (mx::Dtype type : {mx::float32, mx::bfloat16}) {
        for (int Dk : {32, 128}) {
            SCOPED_TRACE(std::string(type == mx::float32 ? "float32" : "bfloat16") + " Dk=" + std::to_string(Dk));
            const LayerWeights l = makeLayer(Dk, static_cast<std::uint64_t>(Dk) + 3);
            transformer::Transformer model = layerModel(l);
            const transformer::MoeLinearAttn w = castWeights(weightsOf(l, false), type);
            // With the extra token the longest input is 32 rows. For Dk 128 the split leaves a
            // single step for the second call.
            const int T = Dk == 128 ? 31 : 9, split = Dk == 128 ? 30 : 5;
            // Drawn as float32 and then cast, so both types start from the same numbers. Row T is
            // the token that follows the prompt.
            const mx::array h = mx::astype(blockcheck::randn({1, T + 1, l.hidden}, mx::float32, 21), type);
            auto pass = [&](kv::HybridState& state, int from, int to) {
                auto out = transformer::gatedDeltaNet(model, mx::slice(h, {0, from, 0}, {1, to, l.hidden}), w, state);
                EXPECT_TRUE(out) << out.error().name << " " << out.error().detail;
                return out ? floatsOf(*out) : Vec{};
            };
            kv::HybridState whole, halves;
            pass(whole, 0, T);
            pass(halves, 0, split);
            pass(halves, split, T);
            // The state stays float32 even with bf16 weights; storing it as bf16 would round at
            // the split and break the equality below.
            EXPECT_EQ(halves.ssm_state.dtype(), mx::float32);
            EXPECT_EQ(floatsOf(halves.ssm_state), floatsOf(whole.ssm_state));
            EXPECT_EQ(floatsOf(halves.conv_state), floatsOf(whole.conv_state));
            // Each pass works on its own state, so it does not matter which argument is evaluated
            // first.
            EXPECT_EQ(pass(halves, T, T + 1), pass(whole, T, T + 1));
        }
    }
}

// A compiled gate is honoured only if it returns exactly one array. With two results the layer
// must fall back to its own chain and match the plain run to the last bit.
TEST(GatedDeltaNetLayer, GateClosureUsedOnlyWithOneResult) {
    const LayerWeights l = makeLayer(32, 5);
    const transformer::MoeLinearAttn w = weightsOf(l, false);
    const mx::array h = blockcheck::randn({1, 4, l.hidden}, mx::float32, 9);
    auto run = [&](std::optional<mx::Closure> closure) {
        transformer::Transformer model = layerModel(l);
        model.compiled_closures.gdn_gate = std::move(closure);
        kv::HybridState state;
        auto out = transformer::gatedDeltaNet(model, h, w, state);
        EXPECT_TRUE(out);
        return out ? floatsOf(*out) : Vec{};
    };
    const Vec plain = run(std::nullopt);
    const Vec two = run([](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{mx::zeros_like(in[1]), mx::zeros_like(in[1])};
    });
    // A single all-zero gate is something the built-in chain does not give for these weights, so a
    // changed output proves that the closure's result was used.
    const Vec one = run([](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{mx::astype(mx::zeros_like(in[1]), mx::bfloat16)};
    });
    EXPECT_EQ(maxDiff(plain, two), 0.0);
    EXPECT_GT(maxDiff(plain, one), 1e-3);
}

// With the capture switch on, the layer records every step's state and its
// whole padded convolution input.
TEST(GatedDeltaNetLayer, CaptureSwitchRecordsSteps) {
    const LayerWeights l = makeLayer(32, 8);
    transformer::Transformer model = layerModel(l);
    // Without this switch the capture stays invalid, as the two-call layer test checks.
    model.spec_capture = true;
    const mx::array h = blockcheck::randn({1, 4, l.hidden}, mx::float32, 10);
    kv::HybridState state;
    ASSERT_TRUE(transformer::gatedDeltaNet(model, h, weightsOf(l, false), state));
    ASSERT_TRUE(state.ssm_capture.valid());
    EXPECT_EQ(state.ssm_capture.shape(), (mx::Shape{4, 1, l.Hv, l.Dv, l.Dk}));
    // The convolution input is the K - 1 rows carried over plus the 4 new ones, across all q, k
    // and v channels. Keeping it whole lets a rollback cut out the rows that precede any step.
    EXPECT_EQ(state.conv_capture.shape(), (mx::Shape{1, l.K - 1 + 4, 2 * l.Hk * l.Dk + l.Hv * l.Dv}));
    const Vec seq = floatsOf(state.ssm_capture), last = floatsOf(state.ssm_state);
    // The last captured step and the returned state must agree exactly.
    EXPECT_EQ(maxDiff(Vec(seq.end() - static_cast<long>(last.size()), seq.end()), last), 0.0);
}

// Rolling back after a verify pass of four tokens gives the state that
// one-token steps over only the accepted tokens give: after step 3 that of
// the whole pass, after step 0 that of its first token.
TEST(GatedDeltaNetLayer, RollbackEqualsRecomputing) {
    const LayerWeights l = makeLayer(32, 12);
    const transformer::MoeLinearAttn w = weightsOf(l, false);
    transformer::Transformer model = layerModel(l);
    const mx::array h = blockcheck::randn({1, 7, l.hidden}, mx::float32, 13);
    // Capture is on only for the call that asks for it, so the prefix and the recomputed steps run
    // the ordinary way.
    auto run = [&](kv::HybridState& state, int from, int to, bool capture) {
        model.spec_capture = capture;
        ASSERT_TRUE(transformer::gatedDeltaNet(model, mx::slice(h, {0, from, 0}, {1, to, l.hidden}), w, state));
        model.spec_capture = false;
    };
    kv::HybridState prefix;
    run(prefix, 0, 3, false);
    // Works on a copy, because prefix is also the starting point of each recomputation below.
    kv::HybridState verified = prefix;
    run(verified, 3, 7, true);
    for (std::uint32_t a : {3u, 0u}) {
        SCOPED_TRACE(a);
        // Rollback changes its argument, so each value of a starts from a new copy of the verified
        // state.
        kv::HybridState rolled = verified;
        ASSERT_TRUE(kv::ssmRollbackFromCapture(rolled, a));
        kv::HybridState recomputed = prefix;
        // The rollback index counts from 0 and names the last step kept. For a = 3 this replays
        // tokens 3, 4, 5 and 6; for a = 0 only token 3.
        for (int t = 3; t < 4 + static_cast<int>(a); ++t) run(recomputed, t, t + 1, false);
        EXPECT_EQ(floatsOf(rolled.ssm_state), floatsOf(recomputed.ssm_state));
        EXPECT_EQ(floatsOf(rolled.conv_state), floatsOf(recomputed.conv_state));
        // Keeping all four steps must change nothing, so the rolled state also has to equal the
        // one the verify pass left.
        if (a == 3) {
            EXPECT_EQ(floatsOf(rolled.ssm_state), floatsOf(verified.ssm_state));
            EXPECT_EQ(floatsOf(rolled.conv_state), floatsOf(verified.conv_state));
        }
    }
}

}  // namespace gated_delta_net_test
