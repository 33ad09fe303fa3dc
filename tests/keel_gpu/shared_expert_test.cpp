/*
 * Runs the fused shared-expert kernels and compares their output bit for bit with the same work
 * done by separate product, SwiGLU and expand calls. Both paths read the same weights out of one
 * mapped model, so a difference can come only from the kernels. A trace started before the fused
 * call gives the name of the kernel it dispatched, which shows that the intended variant ran.
 * Calls with bad arguments must return 0, and the captured stderr shows which of them explain
 * themselves.
 */
#include <cstdlib>

#include "dense_support.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_shared_expert.h"

namespace shared_expert_test {

using fixtures::GgmlType;
using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Rounding;
using keel_gpu_test::Trace;
using keel_gpu_test::Weight;

// Compares bytes, not values, so even 0.0 against -0.0 is a failure. n counts floats, 4 bytes
// each.
void expect_same(DeviceTensor& a, DeviceTensor& b, std::size_t n, const std::string& what) {
    const std::vector<float> x = a.read(n), y = b.read(n);
    EXPECT_EQ(std::memcmp(x.data(), y.data(), 4 * n), 0) << what;
}

// Holds the mapped weights and the comparison shared by the gate/up cases. The base set-up runs
// first, then the device start, then the mapping.
class SharedExpert : public keel_gpu_test::DenseFile {
protected:
    void SetUp() override {
        DenseFile::SetUp();
        start_on({"kernel_swiglu_flat_f32", "kernel_dsv4_hc_expand", "kernel_dsv4_hc_expand4"});
        map_weights(weights);
    }
    // Gate, up, mid of the fused entry against two Q8_0 products and the SwiGLU.
    void check_gate_up(std::uint64_t n_tok, const std::string& what) {
        const Weight& g = weights[0];
        const Weight& u = weights[1];
        // Outputs hold one row of g.out floats per token, so three tokens need three times the
        // buffer of one.
        const std::uint64_t n = g.out * n_tok;
        const std::vector<float> x = activations(g.in * n_tok, static_cast<unsigned>(n_tok));
        DeviceTensor dx(4 * x.size()), fg(4 * n), fu(4 * n), fm(4 * n), sg(4 * n), su(4 * n), sm(4 * n);
        dx.write(x);
        Trace trace;
        // This call must stay the first one after the trace starts, since the kernel name is taken
        // from dispatch 0.
        ASSERT_EQ(keel_gpu_shared_gate_up_swiglu_q8_0_rows_tensor(fg.t, fu.t, fm.t, map_, size_, g.offset, u.offset, g.in, 0.8f, g.out, dx.t, n_tok), 1)
            << what;
        ASSERT_EQ(keel_gpu_matmul_q8_0_tensor(sg.t, map_, size_, g.offset, g.in, g.out, dx.t, n_tok), 1);
        ASSERT_EQ(keel_gpu_matmul_q8_0_tensor(su.t, map_, size_, u.offset, u.in, u.out, dx.t, n_tok), 1);
        // Works on the reference gate and up, not the fused ones, so the reference path stays
        // independent. The 0.8f must match the value given to the fused call.
        ASSERT_EQ(keel_gpu_swiglu_tensor(sm.t, sg.t, su.t, static_cast<std::uint32_t>(n), 0.8f, 1.0f), 1);
        traced_ = trace.dispatches.at(0).kernel;
        expect_same(fg, sg, n, what + " gate");
        expect_same(fu, su, n, what + " up");
        expect_same(fm, sm, n, what + " mid");
        // The gate is also checked against the weight and the input themselves, as two kernels
        // with the same mistake would still agree with each other.
        expect_product(g, x, n_tok, fg.read(n), Rounding::f32_sums, what);
    }
    // The first two have the same shape because the fused entry takes a single input and output
    // width for both. The third is used by the expand fusions.
    std::vector<Weight> weights = {{GgmlType::Q8_0, 4096, 100}, {GgmlType::Q8_0, 4096, 100}, {GgmlType::Q8_0, 512, 64}};
    std::string traced_;
};

// Which kernel runs depends on the row count and, for one row, on a switch. The results must agree
// with the reference in each variant.
TEST_F(SharedExpert, TheFusedGateUpSwigluIsTheProductsThenSwiglu) {
    check_gate_up(1, "one row");
    EXPECT_EQ(traced_, "kernel_dsv4_shared_gate_up_swiglu_q8_0");
    ::setenv("KEEL_METAL_Q8_MV_ROWS", "4", 1);
    // Changing the variable alone isn't enough; the switch record has to be read again, both here
    // and after the unset below.
    reread_switches();
    check_gate_up(1, "four rows");
    EXPECT_EQ(traced_, "kernel_dsv4_shared_gate_up_swiglu_q8_0_r4");
    ::unsetenv("KEEL_METAL_Q8_MV_ROWS");
    reread_switches();
    // More than one row takes the pair kernel, whose name ends in a number derived from the row
    // count.
    for (const std::uint64_t n_tok : {3u, 6u}) {
        check_gate_up(n_tok, std::to_string(n_tok) + " rows");
        EXPECT_EQ(traced_, "kernel_mul_mv_ext_q8_0_pair_swiglu_f32_r1_" + std::to_string(keel_gpu_mv_ext_r1ptg(n_tok)));
    }
}

TEST_F(SharedExpert, TheMidOnlyFormAndTheRefusals) {
    const Weight& g = weights[0];
    const Weight& u = weights[1];
    const std::vector<float> x = activations(g.in, 9);
    DeviceTensor dx(4 * g.in), a(4 * g.out), b(4 * g.out), mid(4 * g.out), only(4 * g.out);
    dx.write(x);
    // This form takes no row count and works on one row. Its mid output is the reference for the
    // entry that returns mid alone.
    ASSERT_EQ(keel_gpu_shared_gate_up_swiglu_q8_0_model_view_tensor(a.t, b.t, mid.t, map_, size_, g.offset, u.offset, g.in, 0.0f, g.out, dx.t), 1);
    ASSERT_EQ(keel_gpu_shared_mid_swiglu_q8_0_tensor(only.t, map_, size_, g.offset, u.offset, g.in, g.out, dx.t, 0.0f), 1);
    expect_same(mid, only, g.out, "mid only");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_shared_mid_swiglu_q8_0_tensor(only.t, map_, size_, g.offset, u.offset, g.in, g.out, dx.t, -1.0f), 0);  // silent
    // 17 rows are refused without a message, although the buffers are too small as well: the row
    // limit is checked before the sizes.
    EXPECT_EQ(keel_gpu_shared_gate_up_swiglu_q8_0_rows_tensor(a.t, b.t, mid.t, map_, size_, g.offset, u.offset, g.in, 0.0f, g.out, dx.t, 17), 0);
    // Only 8 bytes of the mapping follow this up offset, which gives the first message below.
    EXPECT_EQ(keel_gpu_shared_mid_swiglu_q8_0_tensor(only.t, map_, size_, g.offset, size_ - 8, g.in, g.out, dx.t, 0.0f), 0);
    // Three rows are allowed, but the buffers hold one, which gives the second message.
    EXPECT_EQ(keel_gpu_shared_gate_up_swiglu_q8_0_rows_tensor(a.t, b.t, mid.t, map_, size_, g.offset, u.offset, g.in, 0.0f, g.out, dx.t, 3), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal shared expert fused gate/up range is outside the mapped model\n"
              "keel: Metal fused Q8_0 gate/up rows received undersized activation buffers\n");
}

// The plain pass expands the product as it is; the other also adds the routed output during the
// expand.
TEST_F(SharedExpert, BothHcFusionsAreTheProductThenTheExpand) {
    const Weight& w = weights[2];
    const std::uint32_t n = static_cast<std::uint32_t>(w.out);
    const std::vector<float> x = activations(w.in, 31), residual = activations(4 * n, 32), routed = activations(n, 33);
    std::vector<float> split = activations(24, 34);
    // The residual and the result hold 4 streams of n floats, hence 16 * n bytes, while the
    // product holds one, 4 * n. The split is 24 floats, 96 bytes.
    DeviceTensor dx(4 * w.in), dres(16 * n), drouted(4 * n), dsplit(96), block(4 * n), dst(16 * n), ref_block(4 * n), ref_dst(16 * n);
    dx.write(x);
    dres.write(residual);
    drouted.write(routed);
    dsplit.write(split);
    for (const bool add : {false, true}) {
        const std::string what = add ? "shared down" : "plain";
        // A new trace for each pass, so that dispatch 0 is this pass's fused call.
        Trace trace;
        if (add) {
            ASSERT_EQ(keel_gpu_shared_down_hc_expand_q8_0_tensor(dst.t, block.t, map_, size_, w.offset, w.in, n, dx.t, drouted.t, dres.t, dsplit.t, n, 4),
                      1);
        } else {
            ASSERT_EQ(keel_gpu_matmul_q8_0_hc_expand_tensor(dst.t, block.t, map_, size_, w.offset, w.in, n, dx.t, dres.t, dsplit.t, n, 4), 1);
        }
        EXPECT_EQ(trace.dispatches.at(0).kernel, add ? "kernel_dsv4_shared_down_hc_expand4_q8_0" : "kernel_dsv4_q8_hc_expand4_q8_0");
        // Has to come before either reference expand, which reads ref_block.
        ASSERT_EQ(keel_gpu_matmul_q8_0_tensor(ref_block.t, map_, size_, w.offset, w.in, n, dx.t, 1), 1);
        if (add) {
            ASSERT_EQ(keel_gpu_hc_expand_add_split_tensor(ref_dst.t, ref_block.t, drouted.t, dres.t, dsplit.t, n, 4), 1);
        } else {
            ASSERT_EQ(keel_gpu_hc_expand_split_tensor(ref_dst.t, ref_block.t, dres.t, dsplit.t, n, 4), 1);
        }
        // The block must equal the bare product in both passes: the routed output goes into the
        // expand and not into the block.
        expect_same(block, ref_block, n, what + " block");
        expect_same(dst, ref_dst, 4 * n, what + " expand");
    }
    ::testing::internal::CaptureStderr();
    // The expand is refused for 3 streams; 4 is what the other calls pass.
    EXPECT_EQ(keel_gpu_matmul_q8_0_hc_expand_tensor(dst.t, block.t, map_, size_, w.offset, w.in, n, dx.t, dres.t, dsplit.t, n, 3), 0);  // silent
    EXPECT_EQ(keel_gpu_matmul_q8_0_hc_expand_tensor(dst.t, block.t, map_, size_, size_ - 4, w.in, n, dx.t, dres.t, dsplit.t, n, 4), 0);
    // dx stands in for the split here. It is larger than 96 bytes and accepted, so the size check
    // is a minimum, not an exact match.
    EXPECT_EQ(keel_gpu_shared_down_hc_expand_q8_0_tensor(dst.t, block.t, map_, size_, w.offset, w.in, n, dx.t, drouted.t, dres.t, dx.t, n, 4), 1);
    // 64 bytes are fewer than the 96 the split needs.
    DeviceTensor tiny(64);
    EXPECT_EQ(keel_gpu_shared_down_hc_expand_q8_0_tensor(dst.t, block.t, map_, size_, w.offset, w.in, n, dx.t, drouted.t, dres.t, tiny.t, n, 4), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal Q8 HC fusion weight range is outside the mapped model\n"
              "keel: Metal shared-down HC fusion received undersized buffers\n");
}

}  // namespace shared_expert_test
