/*
 * Runs dense matrix products on the GPU over a mapped set of weights, checking which kernel was
 * dispatched and whether the floats agree with a reference product. The fixture starts the device
 * and maps its weight list before each test; the tests then pass map_, size_ and a weight's offset
 * to the entries under test. A Trace made before a call records the dispatches, and the kernel
 * name, grid and constants are read from it afterwards. Refused calls are checked by their return
 * of 0 and by the exact text on standard error.
 */
#include <cstdlib>

#include "dense_support.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"

namespace matmul_variants_test {

using fixtures::GgmlType;
using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Rounding;
using keel_gpu_test::Trace;
using keel_gpu_test::Weight;

// These values index the weights list by position, so a new entry has to go in at the same place
// in both. The number in a name isn't always the input width: f16_1024 is 4096 wide with 1024
// rows, and q4k_4000 is 4096 wide with one row.
enum : std::size_t { q4k_4096, q4k_4000, q40_100, q40_4096, f16_20, f16_4096, f16_4096_b, f16_1024, f32_4096, f32_101, q80_4096 };

class DenseVariants : public keel_gpu_test::DenseFile {
protected:
    // The weights list is already filled here, because member initialisers run before SetUp.
    void SetUp() override {
        DenseFile::SetUp();
        start();
        map_weights(weights);
    }
    // The entry of the weight's type over n_tok seeded rows.
    int call(const Weight& w, keel_gpu_tensor out, keel_gpu_tensor x, std::uint64_t n_tok) {
        // F16 and F32 have entries of their own; every other type goes to the quantised entry,
        // which takes the type number as an extra argument.
        switch (w.type) {
        case GgmlType::F16: return keel_gpu_matmul_f16_tensor(out, map_, size_, w.offset, w.in, w.out, x, n_tok);
        case GgmlType::F32: return keel_gpu_matmul_f32_tensor(out, map_, size_, w.offset, w.in, w.out, x, n_tok);
        default: return keel_gpu_matmul_quant_tensor(out, map_, size_, w.offset, static_cast<std::uint32_t>(w.type), w.in, w.out, x, n_tok);
        }
    }
    // The Trace has to be alive before this is called, or the dispatch check below has nothing to
    // look at. The seed is n_tok + in, so a 4096-wide weight with 6 rows uses seed 4102 each time.
    // The input goes back through x_out because the reference product must be built from the same
    // values.
    std::vector<float> run(const Weight& w, std::uint64_t n_tok, std::vector<float>* x_out, Trace* trace) {
        const std::vector<float> x = activations(w.in * n_tok, static_cast<unsigned>(n_tok + w.in));
        // Sizes are in bytes, four per float: 65 outputs over 6 rows take 4 * 65 * 6 = 1560.
        DeviceTensor dx(4 * x.size()), dout(4 * w.out * n_tok);
        dx.write(x);
        dout.poison();
        EXPECT_EQ(call(w, dout.t, dx.t, n_tok), 1);
        *x_out = x;
        EXPECT_FALSE(trace->dispatches.empty());
        return dout.read(w.out * n_tok);
    }
    std::vector<Weight> weights = {{GgmlType::Q4_K, 4096, 65}, {GgmlType::Q4_K, 4096, 1}, {GgmlType::Q4_0, 100, 7, 128},
                                   {GgmlType::Q4_0, 4096, 65}, {GgmlType::F16, 20, 65},   {GgmlType::F16, 4096, 65},
                                   {GgmlType::F16, 4096, 65},  {GgmlType::F16, 4096, 1024}, {GgmlType::F32, 4096, 65},
                                   {GgmlType::F32, 101, 7},    {GgmlType::Q8_0, 4096, 65}};
};

TEST_F(DenseVariants, EachTypeAndRowCountTakesItsKernelAndEqualsTheFloat64Product) {
    struct Case {
        std::size_t weight;
        std::uint64_t n_tok;
        const char* disable_classic;  // KEEL_METAL_DISABLE_Q4_MV_CLASSIC's value, null unset
        const char* kernel;
        int nsg_or_nxpsg;  // constant 600 (601 for the small-batch getter's kernels); -1 not checked
        std::array<std::uint32_t, 3> grid;
    };
    // Grids are rounded-up divisions. With 65 outputs the dense Q4_K kernel takes four rows a
    // group, giving 17, and the token count is the second number. The _ext_ kernels take four rows
    // a group at constant 16 and eight at 8, hence 17 or 9, and divide the tokens by the r1
    // suffix: 6 tokens at r1_3 make 2. The _mm_ kernels put tokens by 32 first and outputs by 64
    // second, so 33 tokens with 7 outputs give {2, 1, 1}.
    const Case cases[] = {
        {q4k_4096, 1, nullptr, "kernel_mul_mv_q4_K_dense_f32", 8, {17, 1, 1}},
        {q4k_4096, 1, "", "kernel_mul_mv_ext_q4_K_f32_r1_1", 16, {17, 1, 1}},
        {q4k_4096, 6, "0", "kernel_mul_mv_ext_q4_K_f32_r1_3", 8, {9, 2, 1}},
        {q4k_4096, 8, nullptr, "kernel_mul_mv_q4_K_dense_f32", 8, {17, 8, 1}},
        {q4k_4096, 9, nullptr, "kernel_mul_mm_q4_K_f32", -1, {1, 2, 1}},
        {q40_4096, 2, nullptr, "kernel_mul_mv_ext_q4_0_f32_r1_2", 16, {17, 1, 1}},
        {q40_100, 1, nullptr, "kernel_mul_mm_q4_0_f32", -1, {1, 1, 1}},
        {q40_100, 33, nullptr, "kernel_mul_mm_q4_0_f32", -1, {2, 1, 1}},
        {f16_20, 1, nullptr, "kernel_mul_mv_f16_f32_short", 1, {3, 1, 1}},
        {f16_4096, 1, nullptr, "kernel_mul_mv_f16_f32_4", 8, {33, 1, 1}},
        {f16_1024, 1, nullptr, "kernel_mul_mv_f16_f32_4", 8, {256, 1, 1}},  // four rows a group
        {f16_4096, 5, nullptr, "kernel_mul_mv_ext_f16_f32_r1_5", 8, {9, 1, 1}},
        {f16_4096, 32, nullptr, "kernel_mul_mm_f16_f32", -1, {1, 2, 1}},
        {f32_101, 1, nullptr, "kernel_mul_mv_f32_f32", 1, {4, 1, 1}},
        {f32_4096, 3, nullptr, "kernel_mul_mv_ext_f32_f32_r1_3", 8, {9, 1, 1}},
        {f32_4096, 40, nullptr, "kernel_mul_mv_f32_f32_4", 8, {33, 40, 1}},
        {q80_4096, 7, nullptr, "kernel_mul_mv_ext_q8_0_f32_r1_4", 8, {9, 2, 1}},
    };
    for (const Case& c : cases) {
        // Being set is what counts, not the value: the rows with an empty string and with "0" both
        // expect the _ext_ kernel instead of the dense one. Null therefore has to unset the
        // variable.
        if (c.disable_classic != nullptr) {
            ::setenv("KEEL_METAL_DISABLE_Q4_MV_CLASSIC", c.disable_classic, 1);
        } else {
            ::unsetenv("KEEL_METAL_DISABLE_Q4_MV_CLASSIC");
        }
        // Sits between the environment change and the run so that the run sees the new value.
        reread_switches();
        const Weight& w = weights[c.weight];
        const std::string what = std::string(c.kernel) + " " + std::to_string(w.in) + "x" + std::to_string(w.out) + " at " + std::to_string(c.n_tok);
        Trace trace;
        std::vector<float> x;
        const std::vector<float> got = run(w, c.n_tok, &x, &trace);
        // Fatal, because the checks below index dispatches[0].
        ASSERT_EQ(trace.dispatches.size(), 1u) << what;
        EXPECT_EQ(trace.dispatches[0].kernel, c.kernel) << what;
        EXPECT_EQ(trace.dispatches[0].grid, c.grid) << what;
        // The small-batch getter serves the classic Q4_K kernel too.
        const bool ext = std::string(c.kernel).find("_ext_") != std::string::npos || std::string(c.kernel).find("_dense_") != std::string::npos;
        if (c.nsg_or_nxpsg >= 0) EXPECT_EQ(trace.constant(0, ext ? 601 : 600), c.nsg_or_nxpsg) << what;
        const bool tiles = std::string(c.kernel).find("_mm_") != std::string::npos;
        // The constant is 1 when the width isn't a multiple of 32: 100 % 32 is 4, so the Q4_0
        // weight of width 100 expects 1, while 4096 expects 0.
        if (tiles) EXPECT_EQ(trace.constant(0, 700), w.in % 32 != 0 ? 1 : 0) << what;
        expect_product(w, x, c.n_tok, got, tiles ? Rounding::half_staged : Rounding::f32_sums, what);
    }
    ::unsetenv("KEEL_METAL_DISABLE_Q4_MV_CLASSIC");
    reread_switches();
}

TEST_F(DenseVariants, UnsupportedShapesAndRangesSayWhy) {
    // The input holds two rows, so a call for three tokens runs short: 3 * 4096 * 4 is 49152 bytes
    // against 32768.
    DeviceTensor x(4 * 4096 * 2), out(4 * 1024 * 2);
    const Weight& w = weights[q4k_4000];
    ::testing::internal::CaptureStderr();
    // A Q4_K block holds 256 values, and 4000 / 256 is 15.625, not a whole number of blocks.
    EXPECT_EQ(keel_gpu_matmul_quant_tensor(out.t, map_, size_, w.offset, keel_gguf_q4_k, 4000, 1, x.t, 1), 0);
    EXPECT_EQ(keel_gpu_matmul_quant_tensor(out.t, map_, size_, w.offset, 10, 4096, 1, x.t, 1), 0);
    EXPECT_EQ(keel_gpu_matmul_quant_tensor(out.t, map_, size_, w.offset, keel_gguf_q4_k, 4096, 1, x.t, 3), 0);
    // Just 100 bytes are left after this offset, less than one row; the F16 row in the next call
    // needs 8192.
    EXPECT_EQ(keel_gpu_matmul_quant_tensor(out.t, map_, size_, size_ - 100, keel_gguf_q4_k, 4096, 1, x.t, 1), 0);
    EXPECT_EQ(keel_gpu_matmul_f16_tensor(out.t, map_, size_, size_ - 100, 4096, 1, x.t, 1), 0);
    EXPECT_EQ(keel_gpu_matmul_f32_tensor(out.t, map_, size_, 0, 4096, 1, x.t, 3), 0);
    EXPECT_EQ(keel_gpu_matmul_quant_tensor(out.t, map_, size_, w.offset, keel_gguf_q4_k, 0, 1, x.t, 1), 0);  // silent
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal quant matmul received unsupported type/dim (12, in=4000)\n"
              "keel: Metal quant matmul received unsupported type/dim (10, in=4096)\n"
              "keel: Metal quant tensor matmul received undersized activation buffers\n"
              "keel: Metal quant tensor matmul range is outside the mapped model\n"
              "keel: Metal F16 tensor matmul range is outside the mapped model\n"
              "keel: Metal F32 tensor matmul received undersized activation buffers\n");
}

TEST_F(DenseVariants, TwoKSlicesSumToTheProduct) {
    const std::vector<float> x = activations(4096, 5);
    DeviceTensor dx(4 * 4096), a(4 * 65), b(4 * 65);
    dx.write(x);
    for (const std::size_t index : {q80_4096, q4k_4096}) {
        const Weight& w = weights[index];
        const auto type = static_cast<std::uint32_t>(w.type);
        // The cut falls on a block boundary for each type: 2048 is 64 Q8_0 blocks of 32, and 1024
        // is 4 Q4_K blocks of 256.
        const std::uint64_t split = index == q80_4096 ? 2048 : 1024;
        Trace trace;
        ASSERT_EQ(keel_gpu_matmul_quant_kslice_tensor(a.t, map_, size_, w.offset, type, 4096, 0, split, 65, dx.t, 0), 1);
        // The last argument is the slice's first position in x, counted in floats. Both calls
        // share the full input buffer, so the high slice passes split where the low one passes 0.
        ASSERT_EQ(keel_gpu_matmul_quant_kslice_tensor(b.t, map_, size_, w.offset, type, 4096, split, 4096 - split, 65, dx.t, split), 1);
        EXPECT_EQ(trace.dispatches[0].kernel, index == q80_4096 ? "kernel_mul_mv_q8_0_f32" : "kernel_mul_mv_q4_K_dense_f32");
        std::vector<float> low = a.read(65), high = b.read(65);
        expect_product(w, std::vector<float>(x.begin(), x.begin() + split), 1, low, Rounding::f32_sums, "low slice", 0, split);
        expect_product(w, std::vector<float>(x.begin() + split, x.end()), 1, high, Rounding::f32_sums, "high slice", split, 4096 - split);
        std::vector<float> sum(65);
        for (int o = 0; o < 65; ++o) sum[o] = low[o] + high[o];
        expect_product(w, x, 1, sum, Rounding::f32_sums, "slices summed");
    }
    ::testing::internal::CaptureStderr();
    const Weight& q40 = weights[q40_4096];
    // This slice is block aligned and is refused for want of a kernel. The next starts at 16, half
    // a Q4_0 block of 32, and gets the alignment message instead.
    EXPECT_EQ(keel_gpu_matmul_quant_kslice_tensor(a.t, map_, size_, q40.offset, keel_gguf_q4_0, 4096, 0, 1024, 65, dx.t, 0), 0);
    EXPECT_EQ(keel_gpu_matmul_quant_kslice_tensor(a.t, map_, size_, q40.offset, keel_gguf_q4_0, 4096, 16, 1024, 65, dx.t, 0), 0);
    EXPECT_EQ(keel_gpu_matmul_quant_kslice_tensor(a.t, map_, size_, q40.offset, keel_gguf_f16, 4096, 0, 1024, 65, dx.t, 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal quant kslice has no kernel for type 2\n"
              "keel: Metal quant kslice dimensions are not block aligned\n"
              "keel: Metal quant kslice received unsupported type 1\n");
}

TEST_F(DenseVariants, TheF16PairEqualsTwoF16MatvecsBitForBit) {
    const Weight& a = weights[f16_4096];
    const Weight& b = weights[f16_4096_b];
    const std::vector<float> x = activations(4096, 9);
    DeviceTensor dx(4 * 4096), pa(4 * 65), pb(4 * 65), sa(4 * 65), sb(4 * 65);
    dx.write(x);
    Trace trace;
    // One call fills both outputs from the same x; the two single calls below give the values to
    // compare with.
    ASSERT_EQ(keel_gpu_matmul_f16_pair_tensor(pa.t, pb.t, map_, size_, a.offset, b.offset, 4096, 65, dx.t, 1), 1);
    EXPECT_EQ(trace.dispatches[0].kernel, "kernel_mul_mv_f16_f32_pair_4");
    EXPECT_EQ(trace.constant(0, 600), 8);
    ASSERT_EQ(keel_gpu_matmul_f16_tensor(sa.t, map_, size_, a.offset, 4096, 65, dx.t, 1), 1);
    ASSERT_EQ(keel_gpu_matmul_f16_tensor(sb.t, map_, size_, b.offset, 4096, 65, dx.t, 1), 1);
    const std::vector<float> ga = pa.read(65), gb = pb.read(65);
    // Compares bytes with no tolerance, so the paired kernel has to round exactly as the single
    // one does.
    EXPECT_EQ(std::memcmp(ga.data(), sa.read(65).data(), 4 * 65), 0);
    EXPECT_EQ(std::memcmp(gb.data(), sb.read(65).data(), 4 * 65), 0);
    expect_product(b, x, 1, gb, Rounding::f32_sums, "F16 pair B");
    ::testing::internal::CaptureStderr();
    // 4094 leaves 2 over when divided by four and is refused without text. The next call leaves 4
    // bytes for the second matrix, which needs 4096 * 65 * 2 = 532480, and prints the one expected
    // message.
    EXPECT_EQ(keel_gpu_matmul_f16_pair_tensor(pa.t, pb.t, map_, size_, a.offset, b.offset, 4094, 65, dx.t, 1), 0);
    EXPECT_EQ(keel_gpu_matmul_f16_pair_tensor(pa.t, pb.t, map_, size_, a.offset, size_ - 4, 4096, 65, dx.t, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal F16 paired matvec range is outside the mapped model\n");
}

}  // namespace matmul_variants_test
