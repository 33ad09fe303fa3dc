// A layer of the tiny DeepSeek-V4 file, mapped as keel's open maps it, run
// on the GPU: the q and kv projections, the shared expert (fused gate/up
// SwiGLU, then the down product fused with the hyper-connection expand)
// the grouped attention output over a few tokens and the routed experts'
// id rows of one token, each within its 8-bit-activation tolerance of
// keel's CPU forms.
#include <cstring>
#include <optional>
#include <random>

#include "../keel/keel_test_support.h"
#include "cpu_tolerance.h"
#include "dense_support.h"
#include "tiny_file_test.h"
#include "keel/cpu/keel_attention_batch.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_ffn.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/gpu/keel_gpu_attention_output.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_routed_mv.h"
#include "keel/gpu/keel_gpu_shared_expert.h"

namespace tiny_layer_test {

using keel_gpu_test::cpu_activation;
using keel_gpu_test::cpu_expected;
using keel_gpu_test::CpuExpected;
using keel_gpu_test::DeviceTensor;
using keel_gpu_test::q8_0_row;

// The hyper-connection streams of each token. A token's split row follows from it: 4 pre + 4 post
// + 4 x 4 comb = 24 floats.
constexpr std::uint32_t n_hc = 4;

// The clamped SwiGLU in float64.
double swiglu(double g, double u, double limit) {
    // A limit of 1e-6 or less means no clamp. The gate is capped from above only, as silu is
    // already near zero for very negative values, while up is cut on both sides: with limit 10, g
    // = 12 and u = -15 become 10 and -10, giving about -99.995.
    if (limit > 1e-6) {
        g = std::min(g, limit);
        u = std::clamp(u, -limit, limit);
    }
    return g / (1 + std::exp(-g)) * u;
}

class TinyLayer : public keel_gpu_test::TinyFileTest {
protected:
    // The layer the projection, shared expert and attention tests run on; the routed test takes
    // layer 0 instead.
    const keel_layer_weights* layer() const { return tiny_->layer(2); }
    // ggml's decoding of every row of a Q8_0 matrix.
    std::vector<std::vector<float>> rows(const keel_tensor* t) const {
        // dims[0] is the input width and dims[1] the number of rows, so r[o] holds the weights
        // that make output o.
        std::vector<std::vector<float>> r(t->dims[1]);
        for (std::uint64_t o = 0; o < r.size(); ++o) r[o] = keel_gpu_test::q8_0_row(base_ + t->offset, t->dims[0], o);
        return r;
    }
    // A fixed seed gives the same values on each run with one standard library, so a failing row
    // can be reproduced. Inputs of one test take different seeds to keep them unrelated.
    static std::vector<float> seeded(std::uint64_t n, unsigned seed, float low = -1.0f, float high = 1.0f) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> d(low, high);
        std::vector<float> v(n);
        for (float& f : v) f = d(gen);
        return v;
    }
};

TEST_F(TinyLayer, TheQAndKvProjectionsOfEightTokensAreWithinTheCpuProductsTolerance) {
    constexpr std::uint32_t n_tok = 8;
    for (const keel_tensor* t : {layer()->attn_q_a, layer()->attn_kv}) {
        ASSERT_NE(t, nullptr);
        const std::uint64_t in = t->dims[0], out = t->dims[1];
        const std::vector<float> x = seeded(in * n_tok, static_cast<unsigned>(out));
        DeviceTensor dx(4 * x.size()), dout(4 * out * n_tok);
        dx.write(x);
        // Poisoned before the run, so that output the kernel leaves unwritten is not taken for a
        // result.
        dout.poison();
        ASSERT_EQ(keel_gpu_matmul_q8_0_tensor(dout.t, base_, size_, t->offset, in, out, dx.t, n_tok), 1);
        const std::vector<float> got = dout.read(out * n_tok);
        const std::vector<std::vector<float>> w = rows(t);
        std::vector<float> cpu(out);
        for (std::uint32_t tok = 0; tok < n_tok; ++tok) {
            const float* xt = x.data() + tok * in;
            // The CPU takes one token at a time, where the GPU did all eight in one call; output o
            // of token tok lies at got[tok * out + o].
            matvec_q8_0(cpu.data(), tiny_->model(), t, xt);
            // Both sides read the same input here, so it is passed twice with no gap array. The
            // second stages further down pass the GPU's input, the CPU's input and how far the two
            // may differ.
            const keel_gpu_test::CpuActivation act = cpu_activation(xt, xt, nullptr, in);
            for (std::uint64_t o = 0; o < out; ++o) {
                // The CPU rounds its activations to 8 bits. The shift is the part of that error
                // that can be worked out for this row and is added to the GPU's value; the bound
                // covers what is left.
                const CpuExpected e = cpu_expected(w[o], act, in, false);
                ASSERT_NEAR(cpu[o], got[tok * out + o] + e.shift, e.bound) << keel_test::tensorName(t) << " token " << tok << " row " << o;
            }
        }
    }
}

// The GPU's gate and up rows are read back; the CPU's lie within their
// product gaps, and its mid within what those gaps move the clamped SwiGLU.
TEST_F(TinyLayer, TheSharedExpertAndItsExpandOfEightTokensAreWithinTheCpusTolerance) {
    constexpr std::uint32_t n_tok = 8;
    const keel_tensor* gate = layer()->ffn_gate_shexp;
    const keel_tensor* up = layer()->ffn_up_shexp;
    const keel_tensor* down = layer()->ffn_down_shexp;
    const std::uint64_t E = gate->dims[0], F = gate->dims[1];
    const float limit = keel_active_variant.swiglu_clamp;
    const std::vector<float> x = seeded(E * n_tok, 1), routed = seeded(E * n_tok, 2), residual = seeded(n_hc * E * n_tok, 3);
    // Drawn from [0, 1) because the expand's bound multiplies by post[h] without taking its
    // magnitude, so post must not be negative.
    std::vector<float> split = seeded(24 * n_tok, 4, 0.0f, 1.0f);  // pre, post, comb of each token
    DeviceTensor dx(4 * x.size()), dgate(4 * F * n_tok), dup(4 * F * n_tok), dmid(4 * F * n_tok), droute(4 * routed.size()),
        dres(4 * residual.size()), dsplit(4 * split.size()), dshared(4 * E * n_tok), ddst(4 * n_hc * E * n_tok);
    dx.write(x);
    droute.write(routed);
    dres.write(residual);
    dsplit.write(split);
    ASSERT_EQ(keel_gpu_shared_gate_up_swiglu_q8_0_rows_tensor(dgate.t, dup.t, dmid.t, base_, size_, gate->offset, up->offset, E, limit, F, dx.t,
                                                              n_tok),
              1);
    for (std::uint32_t tok = 0; tok < n_tok; ++tok) {
        // A view of one token's part of a batch tensor, in bytes. For dsplit, token 3 starts at 4
        // x 24 x 3 = 288 and spans 96 bytes.
        const auto view = [tok](DeviceTensor& d, std::uint64_t floats) { return keel_gpu_tensor_view(d.t, 4 * floats * tok, 4 * floats); };
        keel_gpu_tensor views[] = {view(ddst, n_hc * E), view(dshared, E), view(dmid, F), view(droute, E), view(dres, n_hc * E), view(dsplit, 24)};
        // EXPECT rather than ASSERT: a failure must not leave the test before the six views are
        // freed below.
        EXPECT_EQ(keel_gpu_shared_down_hc_expand_q8_0_tensor(views[0], views[1], base_, size_, down->offset, F, E, views[2], views[3], views[4],
                                                             views[5], static_cast<std::uint32_t>(E), n_hc),
                  1)
            << "token " << tok;
        for (keel_gpu_tensor v : views) keel_gpu_tensor_free(v);
    }
    const std::vector<float> g = dgate.read(F * n_tok), u = dup.read(F * n_tok), mid = dmid.read(F * n_tok);
    const std::vector<float> shared = dshared.read(E * n_tok), dst = ddst.read(n_hc * E * n_tok);
    const std::vector<std::vector<float>> wg = rows(gate), wu = rows(up), wd = rows(down);
    std::vector<float> cpu(E), y(E), cpu_dst(n_hc * E), cpu_mid(F);
    std::vector<double> dmid_gap(F), dy(E);
    for (std::uint32_t tok = 0; tok < n_tok; ++tok) {
        const float* xt = x.data() + tok * E;
        // The CPU's gate and up rows lie within their bounds of the GPU's plus
        // their shifts; its mid within what those bounds move the SwiGLU
        // (silu' lies in [-0.1, 1.1], the clamps only shrink the change).
        const keel_gpu_test::CpuActivation act_x = cpu_activation(xt, xt, nullptr, E);
        for (std::uint64_t j = 0; j < F; ++j) {
            const CpuExpected eg = cpu_expected(wg[j], act_x, E, false), eu = cpu_expected(wu[j], act_x, E, false);
            // The estimate of the CPU's gate and up values, which layer_shared_ffn_one does not
            // hand out: the GPU's value plus the shift.
            const double gc = g[tok * F + j] + eg.shift, uc = u[tok * F + j] + eu.shift;
            const double mc = swiglu(gc, uc, limit);
            cpu_mid[j] = static_cast<float>(mc);
            // The change of a product: the gate's move times the largest up, plus the largest gate
            // times up's move, using |silu(g)| <= |g|. With gc = 2, uc = 3 and both bounds 0.01
            // that is 0.0331 + 0.0201 = 0.0532. The relative 1e-5 allows for float arithmetic, and
            // 1e-30 keeps the gap above zero.
            dmid_gap[j] = 1.1 * eg.bound * (std::fabs(uc) + eu.bound) + (std::fabs(gc) + 1.1 * eg.bound) * eu.bound + 1e-5 * std::fabs(mc) + 1e-30;
        }
        layer_shared_ffn_one(cpu.data(), tiny_->engine(), layer(), xt);
        // The down product's inputs differ between the sides: the GPU used its own mid, the CPU
        // one that lies within dmid_gap of cpu_mid. All three go in, so the bound covers both that
        // gap and the 8-bit rounding.
        const keel_gpu_test::CpuActivation act_mid = cpu_activation(mid.data() + tok * F, cpu_mid.data(), dmid_gap.data(), F);
        for (std::uint64_t o = 0; o < E; ++o) {
            const CpuExpected e = cpu_expected(wd[o], act_mid, F, false);
            ASSERT_NEAR(cpu[o], shared[tok * E + o] + e.shift, e.bound) << "shared expert token " << tok << " row " << o;
            // The measured gap, not the bound, goes into the expand's tolerance, which keeps that
            // check tight. The expand's input is the shared row plus the routed row, and the
            // routed part is the same on both sides.
            dy[o] = std::fabs(cpu[o] - shared[tok * E + o]);
            y[o] = cpu[o] + routed[tok * E + o];
        }
        // Skips the 4 pre values; the 16 comb values follow post. The expand's reference uses only
        // these two parts.
        const float* post = split.data() + 24 * tok + 4;
        const float* comb = split.data() + 24 * tok + 8;
        hc_post_one(cpu_dst.data(), y.data(), residual.data() + tok * n_hc * E, post, comb, static_cast<std::uint32_t>(E), n_hc);
        for (std::uint32_t h = 0; h < n_hc; ++h) {
            for (std::uint64_t d = 0; d < E; ++d) {
                // The sum of the magnitudes of all terms, which scales the rounding error even
                // where the terms cancel. comb[k * n_hc + h] weighs stream k's share of output
                // stream h, so stream 2 into stream 1 is comb[9].
                double terms = std::fabs(post[h] * y[d]);
                for (std::uint32_t k = 0; k < n_hc; ++k) terms += std::fabs(comb[k * n_hc + h] * residual[tok * n_hc * E + k * E + d]);
                // With post 0.5, dy 0.001 and terms 2 this is 0.000505 + 8 x 2^-24 x 2, about
                // 0.000506. The factor 1.01 leaves room for rounding in the gap itself.
                const double bound = post[h] * dy[d] * 1.01 + 8 * std::ldexp(1.0, -24) * terms + 1e-30;  // the rows' gap moves only the post term
                ASSERT_NEAR(dst[tok * n_hc * E + h * E + d], cpu_dst[h * E + d], bound) << "expand token " << tok << " stream " << h << " " << d;
            }
        }
    }
}

// The grouped low projection (8 groups of 1,024 rows over 1,024 head
// values), then the dense second stage: the grouped kernel at 3 tokens, the
// id tiles and the tile product at 33.
TEST_F(TinyLayer, TheAttentionOutputIsWithinTheCpuGroupedProjectionsTolerance) {
    const keel_tensor* a = layer()->attn_output_a;
    const keel_tensor* b = layer()->attn_output_b;
    const std::uint64_t group_in = a->dims[0], low_width = a->dims[1], out_dim = b->dims[1];
    const std::uint32_t groups = 8;
    // The low rows are shared out evenly, so row r belongs to group r / rank.
    const std::uint64_t rank = low_width / groups;
    // One count on each side of the 32 tokens at which the tile path starts; cpu_expected is told
    // which path made the GPU's values.
    for (const std::uint32_t n_tok : {3u, 33u}) {
        const bool tiles = n_tok >= 32;
        const std::vector<float> heads = seeded(group_in * groups * n_tok, n_tok);
        DeviceTensor dh(4 * heads.size()), dlow(4 * low_width * n_tok), dout(4 * out_dim * n_tok), spare(4);
        dh.write(heads);
        dout.poison();
        ASSERT_EQ(keel_gpu_attention_output_q8_batch_tensor(dout.t, dlow.t, spare.t, spare.t, base_, size_, a->offset, b->offset, group_in, rank,
                                                            groups, out_dim, dh.t, n_tok),
                  1);
        const std::vector<float> low = dlow.read(low_width * n_tok), got = dout.read(out_dim * n_tok);
        std::vector<float> cpu(out_dim * n_tok);
        layer_grouped_out_batch(cpu.data(), tiny_->engine(), layer(), heads.data(), n_tok);
        // The CPU's low rows lie within their bounds of the GPU's plus their
        // shifts; its second stage rounds those.
        std::vector<float> cpu_low(low_width * n_tok);
        std::vector<double> dlow_gap(low_width * n_tok);
        std::vector<keel_gpu_test::CpuActivation> act_heads;
        for (std::uint32_t i = 0; i < n_tok * groups; ++i) {
            // One entry per token and group, in the order of the heads: group g of token t is
            // entry t * groups + g and reads group_in values from there.
            act_heads.push_back(cpu_activation(heads.data() + i * group_in, heads.data() + i * group_in, nullptr, group_in));
        }
        for (std::uint64_t r = 0; r < low_width; ++r) {
            // Decoded once per row, outside the token loop, as the weights are the same for each
            // token.
            const std::vector<float> row = keel_gpu_test::q8_0_row(base_ + a->offset, group_in, r);
            for (std::uint32_t t = 0; t < n_tok; ++t) {
                // With rank 1,024, row 2,500 falls in group 2, so token 1 uses entry 1 x 8 + 2 =
                // 10.
                const CpuExpected e = cpu_expected(row, act_heads[t * groups + r / rank], group_in, tiles);
                cpu_low[t * low_width + r] = static_cast<float>(low[t * low_width + r] + e.shift);
                // The added 2^-24 of the value covers rounding the double estimate to float on the
                // line above.
                dlow_gap[t * low_width + r] = e.bound + std::fabs(cpu_low[t * low_width + r]) * std::ldexp(1.0, -24);
            }
        }
        const std::vector<std::vector<float>> wb = rows(b);
        for (std::uint32_t t = 0; t < n_tok; ++t) {
            const keel_gpu_test::CpuActivation act = cpu_activation(low.data() + t * low_width, cpu_low.data() + t * low_width,
                                                                    dlow_gap.data() + t * low_width, low_width);
            for (std::uint64_t o = 0; o < out_dim; ++o) {
                const CpuExpected e = cpu_expected(wb[o], act, low_width, tiles);
                ASSERT_NEAR(cpu[t * out_dim + o], got[t * out_dim + o] + e.shift, e.bound) << n_tok << " tokens: token " << t << " row " << o;
            }
        }
    }
}

// The routed id rows of the first layer's Q8_0 experts for one token's six
// selections: the gate and up rows against keel_experts' mid (the clamped
// SwiGLU times the route weight), the down rows over that mid summed in
// slot order against its accumulation.
TEST_F(TinyLayer, TheRoutedRowsAreWithinKeelExpertsTolerance) {
    const keel_layer_weights* l = tiny_->layer(0);
    const keel_tensor* gate = l->ffn_gate_exps;
    const keel_tensor* up = l->ffn_up_exps;
    const keel_tensor* down = l->ffn_down_exps;
    // The decoding, the record's strides and the CPU calls below all take Q8_0 blocks, so another
    // type must stop the test here.
    ASSERT_EQ(gate->type, KEEL_TYPE_Q8_0);
    ASSERT_EQ(down->type, KEEL_TYPE_Q8_0);
    const std::uint64_t E = gate->dims[0], F = gate->dims[1], n_exp = gate->dims[2];
    constexpr std::int32_t slots = 6;
    // Out of order and including expert 0, so slot number and expert number cannot be mixed up
    // unnoticed. Expert 15 needs at least 16 experts in the file.
    const std::vector<std::int32_t> ids = {5, 0, 15, 7, 9, 3};
    const std::vector<float> route = {0.5f, 0.25f, 1.5f, 1.0f, 0.75f, 0.125f};
    const float limit = keel_active_variant.swiglu_clamp;
    const std::vector<float> x = seeded(E, 21);
    // One record for `in` -> `out` rows of each selection, with `inputs` input rows.
    const auto record = [&](std::uint64_t in, std::uint64_t out, std::int32_t inputs) {
        keel_gpu_args_mul_mv_id a{};
        a.nei0 = slots, a.nei1 = 1, a.nbi1 = 4ull * slots;
        a.ne00 = a.ne10 = static_cast<std::int32_t>(in), a.ne01 = a.ne0 = static_cast<std::int32_t>(out), a.ne02 = static_cast<std::int32_t>(n_exp);
        // A Q8_0 block packs 32 weights into 34 bytes, a 2-byte scale and 32 signed bytes. A row
        // of 256 inputs is 8 x 34 = 272 bytes, and the next expert starts `out` rows later. The
        // width must be a multiple of 32.
        a.nb00 = 34, a.nb01 = in / 32 * 34, a.nb02 = in / 32 * 34 * out;
        // With one input row all slots share it, as for gate and up; with `slots` rows each slot
        // reads its own, as for down.
        a.ne11 = inputs, a.ne12 = 1, a.ne13 = 1;
        a.nb10 = 4, a.nb11 = 4 * in, a.nb12 = 4 * in * static_cast<std::uint64_t>(inputs);
        a.ne1 = slots, a.nb1 = 4 * out;
        a.nr0 = keel_gpu_routed_rows_per_simdgroup(keel_gguf_q8_0);
        a.tp_world = 1;
        return a;
    };
    const auto rows_of = [&](const keel_tensor* blob, const keel_gpu_args_mul_mv_id& args, DeviceTensor& in, DeviceTensor& out, DeviceTensor& dids) {
        keel_gpu_window w;
        // The window spans all experts, not just the selected ones, because the kernel finds each
        // expert from its id.
        ASSERT_TRUE(keel_gpu_model_window(base_, size_, blob->offset, static_cast<std::uint64_t>(args.nb02) * n_exp, "expert blob", &w));
        ASSERT_EQ(keel_gpu_encode_on_current("routed rows", [&](gpu::CommandBuffer& cb) {
                      return keel_gpu_encode_mul_mv_id(cb, keel_gpu_routed_mv_pipeline(keel_gguf_q8_0), args, w, {in.t->buffer, in.t->offset},
                                                       {out.t->buffer, out.t->offset}, {dids.t->buffer, dids.t->offset});
                  }),
                  1);
    };
    DeviceTensor dx(4 * E), dids(4 * slots), dg(4 * F * slots), du(4 * F * slots), dmid(4 * F * slots), ddown(4 * E * slots);
    dx.write(x);
    ASSERT_TRUE(keel_gpu_tensor_write(dids.t, 0, ids.data(), 4 * ids.size()));
    rows_of(gate, record(E, F, 1), dx, dg, dids);
    rows_of(up, record(E, F, 1), dx, du, dids);
    const std::vector<float> g = dg.read(F * slots), u = du.read(F * slots);

    std::vector<std::int8_t> xq(E);
    std::vector<float> xd(E / 32), mid(F * slots);
    keel_quantize_row_q8_0(x.data(), xq.data(), xd.data(), E);
    matvec_q8_0_experts_mid_prequant(mid.data(), tiny_->model(), gate, up, xq.data(), xd.data(), ids.data(), route.data(), limit, slots);
    const keel_gpu_test::CpuActivation act_x = cpu_activation(x.data(), x.data(), nullptr, E);
    for (std::int32_t s = 0; s < slots; ++s) {
        for (std::uint64_t j = 0; j < F; ++j) {
            // Experts lie end to end, so row j of slot 2, which selects expert 15, is row 15 * F +
            // j of the whole tensor.
            const std::uint64_t row = static_cast<std::uint64_t>(ids[s]) * F + j;
            const CpuExpected eg = cpu_expected(keel_gpu_test::q8_0_row(base_ + gate->offset, E, row), act_x, E, false);
            const CpuExpected eu = cpu_expected(keel_gpu_test::q8_0_row(base_ + up->offset, E, row), act_x, E, false);
            const double gc = g[s * F + j] + eg.shift, uc = u[s * F + j] + eu.shift;
            // The GPU's gate and up rows carry no route weight, while the CPU's mid does, so both
            // the value and its bound are scaled here. The weights are positive, so the bound
            // needs no magnitude.
            const double want = swiglu(gc, uc, limit) * route[s];
            const double bound = route[s] * (1.1 * eg.bound * (std::fabs(uc) + eu.bound) + (std::fabs(gc) + 1.1 * eg.bound) * eu.bound) +
                                 1e-5 * std::fabs(want) + 1e-30;
            ASSERT_NEAR(mid[s * F + j], want, bound) << "slot " << s << " row " << j;
        }
    }

    // The down rows over the CPU's mid, each slot its own input row.
    dmid.write(mid);
    rows_of(down, record(F, E, slots), dmid, ddown, dids);
    const std::vector<float> rows_down = ddown.read(E * slots);
    std::vector<std::int8_t> mq(F * slots);
    std::vector<float> md(F * slots / 32), cpu(E);
    // One call quantizes all six slots. No block of 32 crosses from one slot into the next as long
    // as F is a multiple of 32.
    keel_quantize_row_q8_0(mid.data(), mq.data(), md.data(), F * slots);
    matvec_q8_0_experts_accum_prequant(cpu.data(), tiny_->model(), down, mq.data(), md.data(), ids.data(), slots);
    std::vector<keel_gpu_test::CpuActivation> act_mid;
    for (std::int32_t s = 0; s < slots; ++s) act_mid.push_back(cpu_activation(mid.data() + s * F, mid.data() + s * F, nullptr, F));
    for (std::uint64_t o = 0; o < E; ++o) {
        double sum = 0, shift = 0, bound = 0, magnitude = 0;
        for (std::int32_t s = 0; s < slots; ++s) {
            const CpuExpected e = cpu_expected(keel_gpu_test::q8_0_row(base_ + down->offset, F, static_cast<std::uint64_t>(ids[s]) * E + o), act_mid[s], F,
                                               false);
            // The GPU leaves one row per slot, and they are summed here in double. The CPU adds in
            // float, so the slots' shifts and bounds add up, and rounding adds 6 x 2^-23, about
            // 7.2e-7, of the summed magnitudes.
            sum += rows_down[s * E + o];
            shift += e.shift;
            bound += e.bound;
            magnitude += std::fabs(rows_down[s * E + o]);
        }
        ASSERT_NEAR(cpu[o], sum + shift, bound + slots * std::ldexp(1.0, -23) * magnitude) << "down row " << o;
    }
}

}  // namespace tiny_layer_test
