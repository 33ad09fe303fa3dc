/*
 * Runs the GPU RMS norm entry points on device tensors and compares what they write with two CPU
 * references. emulated_norm repeats the kernels' order of float additions, so its results must
 * match bit for bit, while expect_near_cpu allows the rounding gap to keel_rms_norm_row. The fused
 * q/kv, per-head and add-then-norm forms are compared with the GPU's own row norm, so they lean on
 * the first test having tied that norm to the emulation. The fixtures map their weights in SetUp,
 * and the tests reach them by position in `weights`. Switches live in the process environment, so
 * a change is followed by reread_switches() and undone at the end of the test.
 */
#include <bit>
#include <cmath>
#include <cstdlib>

#include "dense_support.h"
#include "keel/cpu/keel_norms.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_testing.h"

namespace norms_test {

using fixtures::GgmlType;
using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Trace;
using keel_gpu_test::Weight;

// The GPU calls, the emulation and the CPU norm all take this one value; a different eps on one
// side would change the scale and break the bit comparison.
constexpr float eps = 1e-6f;

// The kernels' scale for a row: `threads` partial sums of 4-vector squares,
// the 32-lane butterfly per simdgroup, then the butterfly of the partials.
float emulated_scale(const float* x, std::uint32_t n, std::uint32_t threads) {
    // 1024 slots are 32 groups of 32 lanes. Slots at or past `threads` keep 0 and add nothing to
    // the sums, and `threads` must not exceed 1024 or own[t] runs off the end.
    std::vector<float> own(1024, 0.0f);
    for (std::uint32_t t = 0; t < threads; ++t) {
        // Thread t takes every `threads`-th 4-vector. With n = 8192 there are 2048 vectors for
        // 1024 threads, so thread 0 sums vectors 0 and 1024; with n = 100 there are 25 threads
        // with one vector apiece.
        for (std::uint32_t i = t; i < n / 4; i += threads) {
            const float* v = x + 4 * i;
            // Float addition is not associative, so the squares are added one statement at a time,
            // left to right. Regrouping them can change the last bits.
            float s = v[0] * v[0];
            s = s + v[1] * v[1];
            s = s + v[2] * v[2];
            s = s + v[3] * v[3];
            own[t] = own[t] + s;
        }
    }
    auto butterfly = [](std::vector<float> lanes) {
        // Steps 16, 8, 4, 2, 1 pair each lane with the one whose index differs in that bit, so
        // after five rounds lane 0 holds the sum of all 32. A separate `next` is needed because
        // lanes l and l ^ step both read the values from before the round.
        for (std::uint32_t step = 16; step > 0; step >>= 1) {
            std::vector<float> next(32);
            for (std::uint32_t l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ step];
            lanes = next;
        }
        return lanes[0];
    };
    std::vector<float> partials(32, 0.0f);
    // Group g reduces slots 32g to 32g + 31, and its result becomes lane g of the second
    // butterfly.
    for (std::uint32_t g = 0; g < 32; ++g) partials[g] = butterfly(std::vector<float>(own.begin() + 32 * g, own.begin() + 32 * g + 32));
    const float mean = butterfly(partials) / static_cast<float>(n);
    // eps sits inside the root, so a row of zeros gets a finite scale of about 1000 instead of a
    // division by zero.
    return 1.0f / std::sqrt(mean + eps);
}

std::vector<float> emulated_norm(const std::vector<float>& x, const float* w, std::uint32_t n, std::uint32_t rows) {
    std::vector<float> out(x.size());
    for (std::uint32_t r = 0; r < rows; ++r) {
        // One thread per 4-vector, capped at 1024: widths 4, 100, 4096 and 8192 give 1, 25, 1024
        // and 1024 threads.
        const float scale = emulated_scale(x.data() + r * n, n, std::min(n / 4, 1024u));
        for (std::uint32_t i = 0; i < n; ++i) {
            const float y = x[r * n + i] * scale;
            // A null `w` means the plain norm. The weight multiplies the already scaled value,
            // since x * (scale * w) can round differently from (x * scale) * w. The same `w`
            // serves all rows.
            out[r * n + i] = w ? y * w[i] : y;
        }
    }
    return out;
}

// Compares bit patterns, so +0 and -0 differ and a NaN equals an identical NaN. `first` starts at
// the size, which stands for no difference, and the loop stops at the first mismatch so that one
// index is reported instead of thousands of failures.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t first = got.size();
    for (std::size_t i = 0; i < got.size() && first == got.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) first = i;
    }
    EXPECT_EQ(first, got.size()) << what << ": first difference at " << first;
}

// Within the CPU norm's rounding (a double sum, a different order).
void expect_near_cpu(const std::vector<float>& got, const std::vector<float>& x, const float* w, std::uint32_t n, std::uint32_t rows,
                     const std::string& what) {
    std::vector<float> cpu(n);
    for (std::uint32_t r = 0; r < rows; ++r) {
        keel_rms_norm_row(cpu.data(), x.data() + r * n, w, n, eps);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The relative part scales with the value, and the 1e-30 floor keeps the tolerance
            // above zero when the CPU result is 0.
            ASSERT_NEAR(got[r * n + i], cpu[i], 1e-5f * std::fabs(cpu[i]) + 1e-30f) << what << " row " << r << " value " << i;
        }
    }
}

class Norms : public keel_gpu_test::DenseFile {
protected:
    void SetUp() override {
        // The base fixture is set up and the device started before the weights are mapped; the
        // tests then use map_ and size_ for the mapped file.
        DenseFile::SetUp();
        start();
        map_weights(weights);
    }
    std::vector<float> weight_values(std::size_t i) const { return row_values(weights[i], 0); }
    // Tests pick entries by index: 0 to 3 are the widths of the row test, 4 and 5 the q and kv
    // weights, 6 the F16 projection. New entries belong at the end, or those indices shift.
    std::vector<Weight> weights = {{GgmlType::F32, 4, 1},    {GgmlType::F32, 100, 1},     {GgmlType::F32, 4096, 1},
                                   {GgmlType::F32, 8192, 1}, {GgmlType::F32, 1024, 1},    {GgmlType::F32, 512, 1},
                                   {GgmlType::F16, 16384, 24}};
};

TEST_F(Norms, RowsTakeTheRowRuleThreadsAndEqualTheCpuNorm) {
    // The widths cover a single thread, a partly filled first group, exactly 1024 threads, and
    // more 4-vectors than threads.
    for (const std::size_t i : {0, 1, 2, 3}) {
        const std::uint32_t n = static_cast<std::uint32_t>(weights[i].in);
        const std::uint32_t rows = 3;
        const std::vector<float> x = activations(n * rows, n);
        const std::vector<float> w = weight_values(i);
        DeviceTensor in(4 * x.size()), plain(4 * x.size()), weighted(4 * x.size());
        in.write(x);
        ASSERT_EQ(keel_gpu_rms_norm_plain_rows_tensor(plain.t, in.t, n, rows, eps), 1);
        ASSERT_EQ(keel_gpu_rms_norm_weight_rows_tensor(weighted.t, in.t, map_, size_, weights[i].offset, n, rows, eps), 1);
        const std::string what = "width " + std::to_string(n);
        expect_bits(plain.read(x.size()), emulated_norm(x, nullptr, n, rows), what + " plain");
        expect_bits(weighted.read(x.size()), emulated_norm(x, w.data(), n, rows), what + " weighted");
        expect_near_cpu(plain.read(x.size()), x, nullptr, n, rows, what + " plain");
        expect_near_cpu(weighted.read(x.size()), x, w.data(), n, rows, what + " weighted");
        // In place gives the out-of-place bits.
        ASSERT_EQ(keel_gpu_rms_norm_weight_rows_tensor(in.t, in.t, map_, size_, weights[i].offset, n, rows, eps), 1);
        // This comparison has to come last in the loop, because the call above overwrites `in`,
        // which the earlier norms read.
        expect_bits(in.read(x.size()), weighted.read(x.size()), what + " in place");
    }
}

TEST_F(Norms, AZeroRowStaysZeroAndSizesAreChecked) {
    DeviceTensor zero(4 * 100), out(4 * 100);
    zero.write(std::vector<float>(100, 0.0f));
    ASSERT_EQ(keel_gpu_rms_norm_weight_tensor(out.t, zero.t, map_, size_, weights[1].offset, 100, eps), 1);
    // The mask drops the sign bit, so -0 passes too: zero times a negative weight gives -0.
    for (float v : out.read(100)) EXPECT_EQ(std::bit_cast<std::uint32_t>(v) & 0x7fffffffu, 0u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_rms_norm_plain_rows_tensor(out.t, zero.t, 102, 1, eps), 0);  // not a multiple of 4: silent
    // Two rows of 100 floats need 800 bytes, and both tensors hold 400.
    EXPECT_EQ(keel_gpu_rms_norm_plain_rows_tensor(out.t, zero.t, 100, 2, eps), 0);
    // An offset of size_ - 4 leaves room for one float of the 100 the weight needs.
    EXPECT_EQ(keel_gpu_rms_norm_weight_tensor(out.t, zero.t, map_, size_, size_ - 4, 100, eps), 0);
    // 2 x 2 x 32 floats are 512 bytes, again more than the 400 in `out`.
    EXPECT_EQ(keel_gpu_head_rms_norm_tensor(out.t, 2, 2, 32, eps), 0);
    // Comparing the whole text also checks that the width 102 call printed nothing and that the
    // other three printed one line apiece, in call order.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal plain RMS norm received undersized activation buffers\n"
              "keel: Metal weighted RMS norm range is outside the mapped model\n"
              "keel: Metal head RMS norm received undersized activation buffer\n");
}

TEST_F(Norms, TheFusedQkvNormEqualsTheWeightedRowsBitForBit) {
    const std::uint32_t rows = 3;
    const std::vector<float> q = activations(1024 * rows, 1), kv = activations(512 * rows, 2);
    DeviceTensor dq(4 * q.size()), dkv(4 * kv.size()), qo(4 * q.size()), kvo(4 * kv.size()), qr(4 * q.size()), kvr(4 * kv.size());
    dq.write(q);
    dkv.write(kv);
    // The trace is created before the fused call, so that dispatches[0] belongs to it and not to
    // the row norms that follow.
    Trace trace;
    ASSERT_EQ(keel_gpu_dsv4_qkv_rms_norm_rows_tensor(qo.t, dq.t, map_, size_, weights[4].offset, 1024, kvo.t, dkv.t, eps, weights[5].offset,
                                                     512, rows),
              1);
    EXPECT_EQ(trace.dispatches[0].grid, (std::array<std::uint32_t, 3>{rows, 2, 1}));
    ASSERT_EQ(keel_gpu_rms_norm_weight_rows_tensor(qr.t, dq.t, map_, size_, weights[4].offset, 1024, rows, eps), 1);
    ASSERT_EQ(keel_gpu_rms_norm_weight_rows_tensor(kvr.t, dkv.t, map_, size_, weights[5].offset, 512, rows, eps), 1);
    expect_bits(qo.read(q.size()), qr.read(q.size()), "q rows");
    expect_bits(kvo.read(kv.size()), kvr.read(kv.size()), "kv rows");
    ::testing::internal::CaptureStderr();
    // The q range is still valid and only the kv weight starts at the end of the mapping, so the
    // refusal shows that the second range is checked as well.
    EXPECT_EQ(keel_gpu_dsv4_qkv_rms_norm_rows_tensor(qo.t, dq.t, map_, size_, weights[4].offset, 1024, kvo.t, dkv.t, eps, size_, 512, rows), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal fused q/kv RMS norm weight range is outside the mapped model\n");
}

TEST_F(Norms, HeadsAndTheAddedRowNormLikeTheirRows) {
    // 2 x 3 heads of 64 values are the same data as 6 rows of 64. The head norm works in place, so
    // the row norm gets a copy of its own to read.
    const std::vector<float> x = activations(2 * 3 * 64, 4);
    DeviceTensor heads(4 * x.size()), rows(4 * x.size()), out(4 * x.size());
    heads.write(x);
    rows.write(x);
    ASSERT_EQ(keel_gpu_head_rms_norm_tensor(heads.t, 2, 3, 64, eps), 1);
    ASSERT_EQ(keel_gpu_rms_norm_plain_rows_tensor(out.t, rows.t, 64, 6, eps), 1);
    expect_bits(heads.read(x.size()), out.read(x.size()), "heads");

    const std::vector<float> a = activations(100, 5), b = activations(100, 6);
    DeviceTensor da(400), db(400), sum(400), norm(400), check(400);
    da.write(a);
    db.write(b);
    // One call fills both `sum` and `norm`; the sum is checked against CPU addition, the norm
    // against a separate weighted norm of that sum.
    ASSERT_EQ(keel_gpu_add_rms_norm_weight_tensor(norm.t, sum.t, da.t, db.t, map_, size_, weights[1].offset, 100, eps), 1);
    std::vector<float> want(100);
    for (int i = 0; i < 100; ++i) want[i] = a[i] + b[i];
    expect_bits(sum.read(100), want, "sum");
    ASSERT_EQ(keel_gpu_rms_norm_weight_tensor(check.t, sum.t, map_, size_, weights[1].offset, 100, eps), 1);
    expect_bits(norm.read(100), check.read(100), "added norm");
}

TEST_F(Norms, TheHcProjectionFusesOnM3PastEightRowsWithTheGenericBits) {
    const Weight& w = weights[6];
    struct Case {
        int rows;
        const char* device;
        bool enable, disable;
        const char* first_kernel;
    };
    // Order matters here: a case with the plain first kernel must come before the fused cases of
    // the same row count, because those look up its result. The 9-row baseline comes from the
    // second case.
    const Case cases[] = {
        {8, "Apple M3 Max", false, false, "kernel_rms_norm_f32_4"},
        {9, "llvmpipe", false, false, "kernel_rms_norm_f32_4"},
        {9, "Apple M3 Max", false, false, "kernel_rms_norm_scale_f32_4"},
        {9, "llvmpipe", true, false, "kernel_rms_norm_scale_f32_4"},
        {9, "Apple M3 Max", true, true, "kernel_rms_norm_f32_4"},
    };
    std::map<int, std::vector<float>> generic;
    for (const Case& c : cases) {
        keel_gpu_set_device_name_for_testing(c.device);
        c.enable ? ::setenv("KEEL_METAL_ENABLE_HC_RMS_SCALE_PROJ", "", 1) : ::unsetenv("KEEL_METAL_ENABLE_HC_RMS_SCALE_PROJ");
        c.disable ? ::setenv("KEEL_METAL_DISABLE_M3_HC_RMS_SCALE_PROJ", "", 1) : ::unsetenv("KEEL_METAL_DISABLE_M3_HC_RMS_SCALE_PROJ");
        reread_switches();
        const auto rows = static_cast<std::uint32_t>(c.rows);
        // The same count and second argument give the same input in each 9-row case, which is what
        // makes their outputs comparable.
        const std::vector<float> x = activations(16384ull * rows, 8);
        DeviceTensor in(4 * x.size()), aux(4 * x.size()), out(4 * 24 * rows);
        in.write(x);
        Trace trace;
        ASSERT_EQ(keel_gpu_hc_rms_scale_project_f16_tensor(out.t, aux.t, map_, size_, w.offset, 16384, 24, in.t, eps, c.rows), 1);
        const std::string what = std::string(c.device) + " rows " + std::to_string(c.rows);
        // Both paths take two dispatches, so the count cannot tell them apart; the first kernel's
        // name does.
        ASSERT_EQ(trace.dispatches.size(), 2u) << what;
        EXPECT_EQ(trace.dispatches[0].kernel, c.first_kernel) << what;
        const std::vector<float> got = out.read(24 * rows);
        const bool fused = std::string(c.first_kernel) == "kernel_rms_norm_scale_f32_4";
        if (fused) {
            EXPECT_EQ(trace.dispatches[1].kernel, "kernel_mul_mm_f16_f32_scaled");
            // The fused path has to reproduce the stored generic bits; at() throws if no generic
            // case with this row count ran before.
            expect_bits(got, generic.at(c.rows), what);
        } else if (!generic.contains(c.rows)) {
            // Only the first generic result per row count is stored and checked. The last case
            // finds 9 present already, so it tests the choice of kernels alone.
            generic[c.rows] = got;
            // The norm, then the F16 product, within its bound.
            std::vector<float> normed = emulated_norm(x, nullptr, 16384, rows);
            // The expected rounding of the product changes with the row count: the 8-row case uses
            // f32_sums, the 9-row case half_staged.
            expect_product(w, normed, rows, got, c.rows > 8 ? keel_gpu_test::Rounding::half_staged : keel_gpu_test::Rounding::f32_sums,
                           what);
        }
    }
    ::unsetenv("KEEL_METAL_ENABLE_HC_RMS_SCALE_PROJ");
    ::unsetenv("KEEL_METAL_DISABLE_M3_HC_RMS_SCALE_PROJ");
    reread_switches();
}

}  // namespace norms_test

namespace norms_test {

// The decode norm's exact weight view: one row of at most 262,144 values
// takes a view of its own when the switch asks and its DISABLE does not.
class NormViews : public keel_gpu_test::DenseFile {
protected:
    void SetUp() override {
        DenseFile::SetUp();
        start();
        map_weights(weights);
    }
    // The exact views one norm of weight `i` adds.
    std::uint64_t exact_views_of(std::size_t i) {
        const auto n = static_cast<std::uint32_t>(weights[i].in);
        DeviceTensor x(4 * n), out(4 * n);
        x.write(activations(n, 81));
        // The counter keeps running across calls, so the norm's share is the difference between
        // the readings before and after it.
        const std::uint64_t before = keel_gpu_model_view_stats_read().exact_entries;
        EXPECT_EQ(keel_gpu_rms_norm_weight_tensor(out.t, x.t, map_, size_, weights[i].offset, n, eps), 1);
        const std::vector<float> got = out.read(n), w = row_values(weights[i], 0), xv = activations(n, 81);
        // The result is checked against the CPU as well, so the choice of view may not change what
        // the norm reads.
        expect_near_cpu(got, xv, w.data(), n, 1, "norm of " + std::to_string(n));
        return keel_gpu_model_view_stats_read().exact_entries - before;
    }
    // The first width sits exactly on the bound; the second is the next multiple of 4, the step
    // that the row norm's widths must keep.
    std::vector<Weight> weights = {{GgmlType::F32, 262144, 1}, {GgmlType::F32, 262148, 1}};
};

TEST_F(NormViews, ExactViewsStopPast262144ValuesAndNeedTheSwitch) {
    EXPECT_EQ(exact_views_of(0), 0u) << "not asked";
    ::setenv("KEEL_METAL_ENABLE_DECODE_NORM_EXACT_VIEWS", "1", 1);
    reread_switches();
    // Weight 0 again, now with the switch read: at exactly 262144 values it still gets its own
    // view.
    EXPECT_EQ(exact_views_of(0), 1u);
    EXPECT_EQ(exact_views_of(1), 0u) << "past the bound";
    ::setenv("KEEL_METAL_DISABLE_DECODE_NORM_EXACT_VIEWS", "1", 1);
    reread_switches();
    EXPECT_EQ(exact_views_of(0), 0u) << "the DISABLE wins";
    ::unsetenv("KEEL_METAL_ENABLE_DECODE_NORM_EXACT_VIEWS");
    ::unsetenv("KEEL_METAL_DISABLE_DECODE_NORM_EXACT_VIEWS");
    reread_switches();
}

}  // namespace norms_test
