// Key/value rows on lavapipe: the FP8 and FP4 round trips and the Hadamard
// rotation equal keel's CPU routines bit for bit, the raw ring gets
// half-rounded rows at the right ring rows, and the fused FP8 store equals
// its two steps.
#include <ggml.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_kv_store.h"

namespace kv_store_test {

using keel_gpu_test::GpuTest;

// Rows whose 64-value blocks span many scales: each block's values are
// uniform in [-1, 1] times 2^k, k from -20 to 12.
std::vector<float> seeded_rows(std::size_t rows, std::size_t width, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-20, 12);
    std::vector<float> v(rows * width);
    for (std::size_t b = 0; b < v.size(); b += 32) {
        const float scale = std::ldexp(1.0f, exponent(random));
        for (std::size_t i = b; i < std::min(v.size(), b + 32); ++i) v[i] = value(random) * scale;
    }
    return v;
}

keel_gpu_tensor upload(const std::vector<float>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    EXPECT_TRUE(keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()));
    return t;
}

std::vector<float> download(keel_gpu_tensor t, std::size_t n) {
    std::vector<float> v(n);
    EXPECT_TRUE(keel_gpu_tensor_read(t, 0, v.data(), 4 * n));
    return v;
}

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], 4) != 0 && wrong++ < 5) ADD_FAILURE() << what << " value " << i << ": " << got[i] << " want " << want[i];
    }
    EXPECT_EQ(wrong, 0u) << what;
}

// keel's CPU round trip of a row's prefix: whole blocks of 64 as the CPU
// takes them, and a last short block as a block of its own values padded
// with zeros (which leave its maximum alone).
void cpu_fp8_prefix(float* row, std::uint32_t n_nope) {
    const std::uint32_t whole = n_nope / 64 * 64;
    dsv4_fp8_kv_quantize_row_inplace_cpu(row, whole, 0);
    if (whole == n_nope) return;
    float block[64] = {};
    std::memcpy(block, row + whole, 4 * (n_nope - whole));
    dsv4_fp8_kv_quantize_row_inplace_cpu(block, 64, 0);
    std::memcpy(row + whole, block, 4 * (n_nope - whole));
}

float half_rounded(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

TEST_F(GpuTest, Fp8RoundTripEqualsTheCpusOnSeededRowsTiesAndShortBlocks) {
    start();
    struct Shape {
        std::uint32_t rows, head_dim, rot;
    };
    for (const Shape s : {Shape{7, 512, 64}, Shape{3, 100, 4}, Shape{257, 64, 0}}) {
        std::vector<float> rows = seeded_rows(s.rows, s.head_dim, s.head_dim);
        // Row 0's first block at scale s = 2^-3: 448 s stays, 1.0625 s is a
        // tie kept on the even code (s), 1.1875 s one moved to it (1.25 s);
        // its second block is all zeros.
        const float scale = 0.125f;
        rows[0] = 448 * scale, rows[1] = 1.0625f * scale, rows[2] = -1.1875f * scale, rows[3] = NAN;
        for (std::uint32_t i = 64; i < std::min(128u, s.head_dim - s.rot); ++i) rows[i] = 0.0f;
        std::vector<float> want = rows;
        for (std::uint32_t r = 0; r < s.rows; ++r) cpu_fp8_prefix(want.data() + std::size_t{r} * s.head_dim, s.head_dim - s.rot);
        EXPECT_EQ(want[0], 448 * scale);
        EXPECT_EQ(want[1], scale);
        EXPECT_EQ(want[2], -1.25f * scale);
        keel_gpu_tensor x = upload(rows);
        ASSERT_EQ(keel_gpu_dsv4_fp8_kv_quantize_tensor(x, s.rows, s.head_dim, s.rot), 1);
        expect_same_bits(download(x, rows.size()), want, "FP8");
        keel_gpu_tensor_free(x);
    }
}

TEST_F(GpuTest, HadamardAndFp4RoundTripEqualTheCpusAndAOneHotRow) {
    start();
    std::vector<float> rows = seeded_rows(9, 128, 4);
    std::fill(rows.begin(), rows.begin() + 128, 0.0f);
    rows[0] = 1.0f;
    std::vector<float> want = rows;
    for (std::size_t r = 0; r < 9; ++r) {
        dsv4_hadamard128_inplace_cpu(want.data() + r * 128);
        dsv4_fp4_act_quantize_row_inplace_cpu(want.data() + r * 128, 128);
    }
    keel_gpu_tensor x = upload(rows);
    EXPECT_EQ(keel_gpu_dsv4_indexer_qat_tensor(x, 9, 64), 0);
    ASSERT_EQ(keel_gpu_dsv4_indexer_qat_tensor(x, 9, 128), 1);
    const std::vector<float> got = download(x, rows.size());
    expect_same_bits(got, want, "Hadamard+FP4");
    // 1/sqrt(128) everywhere, scale 2^-6, 5.66 steps round to the FP4 value 6.
    for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(got[i], 0.09375f) << i;
    keel_gpu_tensor_free(x);
}

TEST_F(GpuTest, RawStoresWriteHalfRoundedRowsAtTheirRingRows) {
    start();
    constexpr std::uint32_t cap = 5, width = 33;
    const std::vector<float> before(cap * width, -7.0f);
    std::vector<float> kv = seeded_rows(3, width, 9);
    kv[0] = 1.0001f;
    keel_gpu_tensor raw = upload(before);
    keel_gpu_tensor rows = upload(kv);
    // From cap - 1 the three rows go to ring rows cap - 1, 0 and 1.
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_EQ(keel_gpu_store_raw_kv_batch_tensor(raw, rows, cap, cap - 1, 3, width), 1);
    ASSERT_TRUE(keel_gpu_end_commands());
    std::vector<float> want = before;
    const std::uint32_t ring_rows[] = {cap - 1, 0, 1};
    for (std::uint32_t t = 0; t < 3; ++t) {
        for (std::uint32_t i = 0; i < width; ++i) want[ring_rows[t] * width + i] = half_rounded(kv[t * width + i]);
    }
    std::vector<float> got = download(raw, want.size());
    expect_same_bits(got, want, "batch store");
    EXPECT_EQ(got[(cap - 1) * width], 1.0f);
    // One row, alone.
    ASSERT_EQ(keel_gpu_store_raw_kv_tensor(raw, rows, cap, 2, width), 1);
    for (std::uint32_t i = 0; i < width; ++i) want[2 * width + i] = half_rounded(kv[i]);
    expect_same_bits(download(raw, want.size()), want, "row store");
    keel_gpu_tensor_free(raw);
    keel_gpu_tensor_free(rows);
}

TEST_F(GpuTest, FusedFp8StoreEqualsTheQuantizeThenTheStore) {
    start();
    constexpr std::uint32_t cap = 3;
    struct Shape {
        std::uint32_t head_dim, rot;
    };
    for (const Shape s : {Shape{512, 64}, Shape{100, 4}}) {
        const std::vector<float> kv = seeded_rows(1, s.head_dim, 21);
        const std::vector<float> ring(cap * s.head_dim, 0.0f);
        keel_gpu_tensor fused_kv = upload(kv), fused_ring = upload(ring);
        keel_gpu_tensor split_kv = upload(kv), split_ring = upload(ring);
        ASSERT_EQ(keel_gpu_kv_fp8_store_raw_tensor(fused_kv, fused_ring, cap, 1, s.head_dim, s.rot), 1);
        ASSERT_EQ(keel_gpu_dsv4_fp8_kv_quantize_tensor(split_kv, 1, s.head_dim, s.rot), 1);
        ASSERT_EQ(keel_gpu_store_raw_kv_tensor(split_ring, split_kv, cap, 1, s.head_dim), 1);
        expect_same_bits(download(fused_kv, kv.size()), download(split_kv, kv.size()), "row");
        expect_same_bits(download(fused_ring, ring.size()), download(split_ring, ring.size()), "ring");
        for (keel_gpu_tensor t : {fused_kv, fused_ring, split_kv, split_ring}) keel_gpu_tensor_free(t);
    }
    ::testing::internal::CaptureStderr();
    keel_gpu_tensor small = keel_gpu_tensor_alloc(4 * 511);
    EXPECT_EQ(keel_gpu_kv_fp8_store_raw_tensor(small, small, 1, 0, 512, 64), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal fused KV FP8/raw-store received undersized buffers\n");
    keel_gpu_tensor_free(small);
}

}  // namespace kv_store_test
