/*
 * Checks the GPU's Q8_0 matrix products against reference products, the CPU's result or each
 * other, and checks which kernel, constants and workgroup grid each choice leads to. The fixture
 * maps one set of weights, and its run() uploads activations, makes one product and can add the
 * dispatch to a trace. Tests of refusals, pairs, batches and profiling call the product functions
 * directly on their own buffers. Environment switches, quality mode and forced tensor operations
 * are process-wide, so tests that change them set them around the products concerned. The last
 * test stands apart and compares shader sum routines bit by bit through a small kernel of its own.
 */
#include <cstdlib>
#include <random>
#include <regex>

#include "dense_support.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace matmul_q8_test {

using fixtures::GgmlType;
using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Rounding;
using keel_gpu_test::Trace;
using keel_gpu_test::Weight;

// Tests pick weights by their place in `weights`, so a new shape belongs at the end; inserting one
// earlier would silently change what the others run.
class Q8Products : public keel_gpu_test::DenseFile {
protected:
    void SetUp() override {
        DenseFile::SetUp();
        start();
        // The table gives just type, inputs and outputs. The offsets the products need belong to
        // the mapped file, so this must come before any run.
        map_weights(weights);
    }
    // Runs the product of weight `w` over n_tok seeded rows; the dispatches in `trace`.
    std::vector<float> run(const Weight& w, std::uint64_t n_tok, std::vector<float>* x_out = nullptr, Trace* trace = nullptr) {
        // The row count doubles as the seed, so two runs with the same weight and count get the
        // same activations and can be compared.
        const std::vector<float> x = activations(w.in * n_tok, static_cast<unsigned>(n_tok));
        DeviceTensor dx(4 * x.size()), dout(4 * w.out * n_tok);
        dx.write(x);
        // Poisoned before the call, so that an output the kernel does not write cannot look like a
        // result.
        dout.poison();
        // A trace keeps growing over several runs, so the check is for one more dispatch, not for
        // one in total. Tests rely on this when they use the run's number as the dispatch index.
        const std::size_t before = trace ? trace->dispatches.size() : 0;
        EXPECT_EQ(keel_gpu_matmul_q8_0_tensor(dout.t, map_, size_, w.offset, w.in, w.out, dx.t, n_tok), 1);
        if (trace) EXPECT_EQ(trace->dispatches.size(), before + 1);
        if (x_out) *x_out = x;
        return dout.read(w.out * n_tok);
    }
    // The shapes aim at edges: 65 outputs leave a remainder for groups of 2, 4, 8 and 64; 4128 is
    // one 32-value block more than 4096; 32 is a single block per row; 65,540 lies just above
    // 65,536 outputs; and the last shares its input width with the first, which the pair product
    // needs.
    std::vector<Weight> weights = {{GgmlType::Q8_0, 4096, 65}, {GgmlType::Q8_0, 4128, 7}, {GgmlType::Q8_0, 32, 4096},
                                   {GgmlType::Q8_0, 256, 65540}, {GgmlType::Q8_0, 4096, 7}};
};

TEST_F(Q8Products, EveryRowCountTakesItsKernelAndEqualsTheFloat64Product) {
    struct Case {
        std::size_t weight;
        std::uint64_t n_tok;
        const char* kernel;
    };
    // For the 4096-wide weight, 2 to 16 rows take the ext kernels: 6 rows go as threes, 7, 8, 9
    // and 16 to the four-row kernel, and from 17 the tile kernel takes over. The 4128-wide weight
    // already uses tiles at 6 rows, so the row count alone does not decide.
    const Case cases[] = {
        {0, 1, "kernel_mul_mv_q8_0_f32"},         {0, 2, "kernel_mul_mv_ext_q8_0_f32_r1_2"}, {0, 3, "kernel_mul_mv_ext_q8_0_f32_r1_3"},
        {0, 4, "kernel_mul_mv_ext_q8_0_f32_r1_4"}, {0, 5, "kernel_mul_mv_ext_q8_0_f32_r1_5"}, {0, 6, "kernel_mul_mv_ext_q8_0_f32_r1_3"},
        {0, 7, "kernel_mul_mv_ext_q8_0_f32_r1_4"}, {0, 8, "kernel_mul_mv_ext_q8_0_f32_r1_4"}, {0, 9, "kernel_mul_mv_ext_q8_0_f32_r1_4"},
        {0, 16, "kernel_mul_mv_ext_q8_0_f32_r1_4"}, {0, 17, "kernel_mul_mm_q8_0_f32"},       {0, 31, "kernel_mul_mm_q8_0_f32"},
        {0, 32, "kernel_mul_mm_q8_0_f32"},         {0, 33, "kernel_mul_mm_q8_0_f32"},         {1, 1, "kernel_mul_mv_q8_0_f32"},
        {1, 6, "kernel_mul_mm_q8_0_f32"},          {2, 96, "kernel_mul_mm_q8_0_f32"},         {2, 100, "kernel_mul_mm_q8_0_f32"},
    };
    for (const Case& c : cases) {
        const Weight& w = weights[c.weight];
        const std::string what = std::to_string(w.in) + "x" + std::to_string(w.out) + " at " + std::to_string(c.n_tok);
        Trace trace;
        std::vector<float> x;
        const std::vector<float> got = run(w, c.n_tok, &x, &trace);
        ASSERT_EQ(trace.dispatches.size(), 1u) << what;
        EXPECT_EQ(trace.dispatches[0].kernel, c.kernel) << what;
        // The tile kernels stage their operands in F16 and need the wider rounding; the "_mm_" in
        // the name tells them from the mv and ext kernels, which sum in F32.
        const bool tiles = std::string(c.kernel).find("_mm_") != std::string::npos;
        expect_product(w, x, c.n_tok, got, tiles ? Rounding::half_staged : Rounding::f32_sums, what);
    }
}

TEST_F(Q8Products, OneRowIsWithinTheCpuProductsActivationRounding) {
    // keel's CPU product rounds each 32-value block of x to 8 bits (step
    // amax / 127): the two differ by at most half a step times the block's |w|.
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        const Weight& w = weights[i];
        std::vector<float> x;
        const std::vector<float> got = run(w, 1, &x);
        // A minimal model over the fixture's mapping: it borrows the memory and has no file
        // descriptor, hence -1.
        keel_model model{};
        model.fd = -1;
        model.base = static_cast<const std::uint8_t*>(map_);
        model.size = size_;
        keel_tensor t{};
        t.type = KEEL_TYPE_Q8_0;
        t.n_dims = 2;
        t.dims[0] = w.in;
        t.dims[1] = w.out;
        t.offset = w.offset;
        std::vector<float> cpu(w.out);
        matvec_q8_0(cpu.data(), &model, &t, x.data());
        for (std::uint64_t o = 0; o < w.out; ++o) {
            const std::vector<float> row = row_values(w, o);
            double bound = 0, magnitude = 0;
            // The bound is built block by block because the CPU picks a step for each block of x
            // from that block's own largest value. One step for the whole row would be too loose
            // wherever a block's values are small.
            for (std::uint64_t b = 0; b < w.in / 32; ++b) {
                double amax = 0, wsum = 0;
                for (int k = 0; k < 32; ++k) {
                    amax = std::max(amax, static_cast<double>(std::fabs(x[32 * b + k])));
                    wsum += std::fabs(row[32 * b + k]);
                    magnitude += std::fabs(static_cast<double>(row[32 * b + k]) * x[32 * b + k]);
                }
                // Half a step for each value, times the block's summed |w|: with amax 1 the step
                // is 1/127, half of it about 0.0039, and a block whose |w| sum to 10 adds about
                // 0.039.
                bound += amax / 127 / 2 * wsum;
            }
            // On top of 1% slack comes the F32 summation error, which grows with the number of
            // terms: for 4096 inputs 2 * 4096 * 2^-23 is 2^-10 of the summed absolute products.
            bound = 1.01 * bound + 2.0 * static_cast<double>(w.in) * std::ldexp(1.0, -23) * magnitude;
            EXPECT_NEAR(got[o], cpu[o], bound) << w.in << " row " << o;
        }
    }
}

// The trace is shared by all the runs here, so the first number given to constant() and
// dispatches[] is the run's place in this test; adding a run in the middle shifts the later ones.
TEST_F(Q8Products, TheTraceTableOfTheChoices) {
    Trace trace;
    run(weights[0], 6, nullptr, &trace);
    EXPECT_EQ(trace.constant(0, 601), 8);
    EXPECT_EQ(trace.dispatches[0].grid, (std::array<std::uint32_t, 3>{9, 2, 1}));  // ceil(65 / 8), ceil(6 / 3)
    run(weights[0], 17, nullptr, &trace);
    // Tiles cover 32 rows by 64 outputs: 17 rows and 65 outputs give 1 x 2 groups, and 100 rows
    // with 4096 outputs give 4 x 64.
    EXPECT_EQ(trace.dispatches[1].grid, (std::array<std::uint32_t, 3>{1, 2, 1}));
    run(weights[2], 100, nullptr, &trace);
    EXPECT_EQ(trace.dispatches[2].grid, (std::array<std::uint32_t, 3>{4, 64, 1}));
    EXPECT_EQ(trace.constant(2, 700), 0);
    EXPECT_EQ(trace.constant(2, 701), 1);  // 100 rows are no whole tile
    run(weights[2], 96, nullptr, &trace);
    // 96 rows are exactly three tiles of 32, so the flag for a partial tile is off.
    EXPECT_EQ(trace.constant(3, 701), 0);

    // Rows 1 is below the range (2), NSG 12 above it (8); rows 4 the four-row kernel.
    ::setenv("KEEL_METAL_Q8_MV_ROWS", "1", 1);
    ::setenv("KEEL_METAL_Q8_MV_NSG", "12", 1);
    reread_switches();
    std::vector<float> x;
    std::vector<float> got = run(weights[0], 1, &x, &trace);
    EXPECT_EQ(trace.dispatches[4].kernel, "kernel_mul_mv_q8_0_f32");
    EXPECT_EQ(trace.constant(4, 600), 8);
    // The row setting of 1 is raised to 2, so 65 outputs take ceil(65 / 2) = 33 groups; left at 1
    // it would be 65.
    EXPECT_EQ(trace.dispatches[4].grid[0], 33u);
    expect_product(weights[0], x, 1, got, Rounding::f32_sums, "nsg 8");
    ::setenv("KEEL_METAL_Q8_MV_ROWS", "4", 1);
    ::unsetenv("KEEL_METAL_Q8_MV_NSG");
    reread_switches();
    got = run(weights[0], 1, &x, &trace);
    EXPECT_EQ(trace.dispatches[5].kernel, "kernel_mul_mv_q8_0_f32_r4");
    // With the NSG variable gone the count returns to 4, and four rows a group give ceil(65 / 4) =
    // 17 groups.
    EXPECT_EQ(trace.constant(5, 600), 4);
    EXPECT_EQ(trace.dispatches[5].grid[0], 17u);
    expect_product(weights[0], x, 1, got, Rounding::f32_sums, "four rows");
    ::unsetenv("KEEL_METAL_Q8_MV_ROWS");
    // Read again after the variables are removed, so that later products in the process do not
    // keep the forced rows.
    reread_switches();
}

TEST_F(Q8Products, TheFourRowHeadKernelIsForcedOutsideQualityMode) {
    const Weight& head = weights[3];
    ::setenv("KEEL_METAL_ENABLE_OUTPUT_Q8_NR4", "", 1);
    reread_switches();
    Trace trace;
    std::vector<float> x;
    const std::vector<float> got = run(head, 1, &x, &trace);
    EXPECT_EQ(trace.dispatches[0].kernel, "kernel_mul_mv_q8_0_f32_nr4");
    EXPECT_EQ(trace.constant(0, 600), 8);  // above 65,536 outputs
    // 65,540 divides evenly by 4, giving 16,385 groups with no short one at the end.
    EXPECT_EQ(trace.dispatches[0].grid[0], 65540u / 4);
    expect_product(head, x, 1, got, Rounding::f32_sums, "nr4 head");
    // Quality mode wins over the enabling variable, which is still set here: the same product goes
    // back to the plain kernel.
    keel_gpu_set_quality(1);
    run(head, 1, nullptr, &trace);
    keel_gpu_set_quality(0);
    EXPECT_EQ(trace.dispatches[1].kernel, "kernel_mul_mv_q8_0_f32");
    ::setenv("KEEL_METAL_DISABLE_M3_OUTPUT_Q8_NR4", "0", 1);
    reread_switches();
    run(head, 1, nullptr, &trace);
    // The disabling variable works even with the value "0" and wins over the enabling one, which
    // in turn works with an empty value. Neither is read as a number.
    EXPECT_EQ(trace.dispatches[2].kernel, "kernel_mul_mv_q8_0_f32");
    ::unsetenv("KEEL_METAL_ENABLE_OUTPUT_Q8_NR4");
    ::unsetenv("KEEL_METAL_DISABLE_M3_OUTPUT_Q8_NR4");
    reread_switches();
}

TEST_F(Q8Products, RefusalsAndRangeMessages) {
    // Room for two rows of 4096 inputs and 65 outputs, so a call with 3 rows is refused for its
    // activations while its weight range is valid.
    DeviceTensor x(4 * 4096 * 2), out(4 * 65 * 2);
    ::testing::internal::CaptureStderr();
    // 48 inputs are one and a half blocks of 32. This refusal prints nothing, unlike the two range
    // checks below.
    EXPECT_EQ(keel_gpu_matmul_q8_0_tensor(out.t, map_, size_, weights[0].offset, 48, 65, x.t, 1), 0);  // no whole blocks
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_matmul_q8_0_tensor(out.t, map_, size_, weights[0].offset, 4096, 65, x.t, 3), 0);
    EXPECT_EQ(keel_gpu_matmul_q8_0_tensor(out.t, map_, size_, size_ - 10, 4096, 65, x.t, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal Q8_0 tensor matmul received undersized activation buffers\n"
              "keel: Metal Q8_0 tensor matmul range is outside the mapped model\n");
    // A range ending at the mapping's end is inside it.
    const std::uint64_t bytes = 4096 / 32 * 34;
    // A row of 4096 values is 128 blocks of 34 bytes, 4,352 in all, so offset plus length equals
    // the mapping's size exactly. A bounds check that used >= where it needs > would refuse this
    // call.
    EXPECT_EQ(keel_gpu_matmul_q8_0_tensor(out.t, map_, size_, size_ - bytes, 4096, 1, x.t, 1), 1);
    EXPECT_EQ(keel_gpu_matmul_q8_0_f16_out_tensor(out.t, map_, size_, weights[0].offset, 4096, 65, x.t, 1), 0);
}

TEST_F(Q8Products, ForcedTensorOperationsFallBackWithOneLine) {
    keel_gpu_set_tensor_ops_for_testing(true);
    ::setenv("KEEL_METAL_Q8_DECODE_MPP", "", 1);
    reread_switches();
    ::testing::internal::CaptureStderr();
    std::vector<float> x;
    Trace trace;
    // x is kept from this run alone, because its result is the one compared with the reference
    // product at the end.
    const std::vector<float> got = run(weights[2], 1, &x, &trace);  // 32 inputs: no tensor path
    run(weights[0], 1, nullptr, &trace);
    run(weights[0], 32, nullptr, &trace);
    const std::string log = keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr());
    // Both switches are put back before the checks, so the forced path is off again whatever they
    // find.
    keel_gpu_set_tensor_ops_for_testing(false);
    ::unsetenv("KEEL_METAL_Q8_DECODE_MPP");
    reread_switches();
    const std::string line = "keel: accelerated Metal prefill matmul unavailable; falling back to legacy kernel\n";
    // Once per process: an earlier test of this process may have said it.
    EXPECT_LE(log.size(), line.size());
    // An empty log is accepted as well; the size check above already rules out the line appearing
    // twice.
    if (!log.empty()) EXPECT_EQ(log, line);
    // The 4096-wide weight with 1 and 32 rows must land on the ordinary kernels, which shows that
    // falling back still makes the product.
    EXPECT_EQ(trace.dispatches[1].kernel, "kernel_mul_mv_q8_0_f32");
    EXPECT_EQ(trace.dispatches[2].kernel, "kernel_mul_mm_q8_0_f32");
    expect_product(weights[2], x, 1, got, Rounding::f32_sums, "fallback");
}

// The two weights must share the input width, since one x feeds both. A is compared with its
// single product, and B also with the reference product.
TEST_F(Q8Products, ThePairEqualsTwoMatvecsBitForBit) {
    const Weight& a = weights[0];
    const Weight& b = weights[4];
    const std::vector<float> x = activations(4096, 7);
    DeviceTensor dx(4 * 4096), pa(4 * 65), pb(4 * 7), sa(4 * 65), sb(4 * 7);
    dx.write(x);
    Trace trace;
    ASSERT_EQ(keel_gpu_matmul_q8_0_pair_tensor(pa.t, pb.t, map_, size_, a.offset, b.offset, 4096, 65, 7, dx.t, 1), 1);
    EXPECT_EQ(trace.dispatches[0].kernel, "kernel_mul_mv_q8_0_f32_pair");
    // The larger matrix sets the grid: 65 outputs at two rows a group need 33 groups, although B's
    // 7 would need just 4.
    EXPECT_EQ(trace.dispatches[0].grid[0], 33u);
    ASSERT_EQ(keel_gpu_matmul_q8_0_tensor(sa.t, map_, size_, a.offset, 4096, 65, dx.t, 1), 1);
    ASSERT_EQ(keel_gpu_matmul_q8_0_tensor(sb.t, map_, size_, b.offset, 4096, 7, dx.t, 1), 1);
    const std::vector<float> ga = pa.read(65), gb = pb.read(7);
    EXPECT_EQ(std::memcmp(ga.data(), sa.read(65).data(), 4 * 65), 0);
    EXPECT_EQ(std::memcmp(gb.data(), sb.read(7).data(), 4 * 7), 0);
    expect_product(b, x, 1, gb, Rounding::f32_sums, "pair B");
    // Differing simdgroup counts (8 above 65,536 rows, else 4) refuse silently; so do two rows.
    DeviceTensor big(4 * 65540);
    ::testing::internal::CaptureStderr();
    // 256 inputs fit both weights' ranges and the activation buffer, leaving the differing
    // simdgroup counts as the reason for the refusal.
    EXPECT_EQ(keel_gpu_matmul_q8_0_pair_tensor(big.t, pb.t, map_, size_, weights[3].offset, b.offset, 256, 65540, 7, dx.t, 1), 0);
    EXPECT_EQ(keel_gpu_matmul_q8_0_pair_tensor(pa.t, pb.t, map_, size_, a.offset, b.offset, 4096, 65, 7, dx.t, 2), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Q8Products, InsideABatchTheResultArrivesWhenTheBatchEnds) {
    const Weight& w = weights[1];
    const std::vector<float> x = activations(w.in, 3);
    DeviceTensor dx(4 * w.in), out(4 * w.out);
    dx.write(x);
    out.poison();
    ASSERT_EQ(keel_gpu_begin_commands(), 1);
    ASSERT_EQ(keel_gpu_matmul_q8_0_tensor(out.t, map_, size_, w.offset, w.in, w.out, dx.t, 1), 1);
    ASSERT_EQ(keel_gpu_end_commands(), 1);
    // Read after end_commands, since inside an open batch the product is only recorded and its
    // output need not be there yet.
    expect_product(w, x, 1, out.read(w.out), Rounding::f32_sums, "batched");
}

// The profile runs the product alone: inside a batch the result is there
// before the batch ends, and a batch is open again afterwards.
TEST_F(Q8Products, ThePrefillProfileTimesTheProductAloneAndKeepsTheBatchOpen) {
    const Weight& w = weights[0];
    struct Case {
        const char* value;
        const char* filter;
        std::uint64_t n_tok;
        bool profiled;
    };
    // "", "on", "1" and "true" switch profiling on and "off" does not. It also needs more than 8
    // rows, so "1" at 8 stays quiet. The filter is matched as part of the shape text: "out=7 " is
    // not in "in=4096 out=65 tok=9", and an empty filter lets each shape through.
    const Case cases[] = {
        {"", nullptr, 9, true},      {"on", "in=4096 out=65", 17, true}, {"1", nullptr, 8, false},
        {"off", nullptr, 9, false},  {"yes", "out=7 ", 9, false},         {"true", "", 33, true},
    };
    for (const Case& c : cases) {
        const std::string what = std::string("value '") + c.value + "' at " + std::to_string(c.n_tok);
        ::setenv("KEEL_METAL_Q8_PREFILL_PROFILE", c.value, 1);
        if (c.filter != nullptr) ::setenv("KEEL_METAL_Q8_PREFILL_PROFILE_FILTER", c.filter, 1);
        reread_switches();
        const std::vector<float> x = activations(w.in * c.n_tok, 4);
        DeviceTensor dx(4 * x.size()), out(4 * w.out * c.n_tok);
        dx.write(x);
        // Without the poison, the read before the batch ends could not tell a finished product
        // from old memory.
        out.poison();
        ASSERT_EQ(keel_gpu_begin_commands(), 1);
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(keel_gpu_matmul_q8_0_tensor(out.t, map_, size_, w.offset, w.in, w.out, dx.t, c.n_tok), 1) << what;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Checked in both kinds of case: the caller began a batch and will end it, so the profiled
        // product must leave one open.
        EXPECT_EQ(keel_gpu_commands_active(), 1) << what;
        if (c.profiled) {
            const std::string shape = "in=4096 out=65 tok=" + std::to_string(c.n_tok);
            const std::regex line("keel: Metal Q8_0 prefill profile q8 weight_off=" + std::to_string(w.offset) + " " + shape + " " + shape +
                                  " [0-9]+\\.[0-9]{3} ms\n");
            EXPECT_TRUE(std::regex_match(err, line)) << what << ": " << err;
            // This early read is valid only for a profiled product; in the other cases the work is
            // still waiting in the open batch.
            expect_product(w, x, c.n_tok, out.read(w.out * c.n_tok), Rounding::half_staged, what);  // there before the batch ends
        } else {
            EXPECT_EQ(err, "") << what;
        }
        ASSERT_EQ(keel_gpu_end_commands(), 1);
        // Read a second time after the end, so the profiled result must also survive the rest of
        // the batch.
        expect_product(w, x, c.n_tok, out.read(w.out * c.n_tok), Rounding::half_staged, what);
        ::unsetenv("KEEL_METAL_Q8_PREFILL_PROFILE_FILTER");
    }
    ::unsetenv("KEEL_METAL_Q8_PREFILL_PROFILE");
}

// A kernel that reduces each simdgroup's 32 values of two rows both ways,
// keel_simd_sum row by row and keel_simd_sum_rows for both at once, and its
// first n (0 to 8) values with the rest zero by keel_simd_sum and by
// keel_simd_sum_first8.
constexpr const char* sum_kernel = R"glsl(
#ifdef KEEL_KERNEL_kernel_test_sum_rows
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer In { float v[]; };
layout(std430, binding = 1) buffer Out { float sums[]; };
KEEL_SIMD_ROUTINES(256)
KEEL_SIMD_SUM_ROWS(2u, 256u)
shared float firsts[256];
KEEL_SIMD_SUM_FIRST8(firsts)
void main() {
    const uint me = gl_LocalInvocationIndex, group = gl_WorkGroupID.x * 8u + me / 32u, n = group % 9u;
    float rows[2] = float[2](v[gl_WorkGroupID.x * 512u + me], v[gl_WorkGroupID.x * 512u + 256u + me]);
    const float one = keel_simd_sum(rows[0]), two = keel_simd_sum(rows[1]);
    keel_simd_sum_rows(rows);
    firsts[me] = me % 32u < n ? v[gl_WorkGroupID.x * 512u + me] : 0.0f;
    const float first = keel_simd_sum(firsts[me]);
    if (me % 32u != 0u) return;
    sums[6u * group] = one;
    sums[6u * group + 1u] = two;
    sums[6u * group + 2u] = rows[0];
    sums[6u * group + 3u] = rows[1];
    sums[6u * group + 4u] = first;
    sums[6u * group + 5u] = keel_simd_sum_first8(me, n);
}
#endif
)glsl";

using SumRows = keel_gpu_test::GpuTest;

// Values of magnitudes 2^-20..2^20 and both signs, where the order of the
// additions shows in the bits.
TEST_F(SumRows, EachRowAndTheFirstValuesHaveTheButterflysBits) {
    start_with_test_kernels(sum_kernel);
    // Each workgroup has 256 invocations, that is 8 simdgroups of 32, and reads two rows of 256
    // values. 32 groups therefore use 16,384 inputs and write 6 sums for each of 256 simdgroups.
    constexpr std::uint32_t groups = 32;
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::vector<float> v(groups * 512);
    for (float& f : v) f = std::ldexp(mantissa(gen), exponent(gen));
    // 37 shares no factor with 32, so over the whole buffer the negative zeros fall on each of the
    // 32 places in a simdgroup.
    for (std::size_t i = 0; i < v.size(); i += 37) v[i] = -0.0f;  // the zero steps turn -0 into +0
    DeviceTensor in(4 * v.size()), out(4 * 6 * groups * 8);
    in.write(v);
    // The name must match the one in the kernel source's #ifdef, or the block is left out of the
    // shader.
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_test_sum_rows");
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(keel_gpu_encode_on_current("row sums", [&](gpu::CommandBuffer& cb) {
                  keel_gpu_bind_tensor(cb, 0, in.t);
                  keel_gpu_bind_tensor(cb, 1, out.t);
                  cb.dispatch(*pipeline, {groups, 1, 1}, "row sums");
                  return true;
              }),
              1);
    const std::vector<float> sums = out.read(6 * groups * 8);
    int order_shows = 0;
    for (std::uint32_t g = 0; g < groups * 8; ++g) {
        for (int r = 0; r < 2; ++r) {
            // Slots 0 and 1 hold the sums made row by row, 2 and 3 those made together. Bits are
            // compared because a different order of additions would still be close in value.
            EXPECT_EQ(std::memcmp(&sums[6 * g + r], &sums[6 * g + 2 + r], 4), 0) << "simdgroup " << g << " row " << r;
        }
        // g % 9 is the shader's n, so the 256 simdgroups cover each length from 0, an empty sum,
        // to 8.
        EXPECT_EQ(std::memcmp(&sums[6 * g + 4], &sums[6 * g + 5], 4), 0) << "simdgroup " << g << " first " << g % 9;
        float in_order = 0.0f;
        // The index finds the simdgroup's values in the first row: simdgroup 10 is the third of
        // workgroup 1 and starts at 512 + 2 * 32 = 576.
        for (int i = 0; i < 32; ++i) in_order += v[(g / 8) * 512 + (g % 8) * 32 + i];
        order_shows += in_order != sums[6 * g];
    }
    // If a plain left-to-right sum always gave the same value, the bit comparisons above would
    // prove nothing about the order, so at least one must differ.
    EXPECT_GT(order_shows, 0) << "the values do not tell the orders apart";
}

}  // namespace matmul_q8_test
