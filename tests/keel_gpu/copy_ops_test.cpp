/*
 * Runs the GPU's copy, fill, concatenation, packing and row-sum encoders on small seeded inputs
 * and compares what they write with ggml's conversions or with values computed here on the CPU. A
 * test puts its inputs into Tensor objects, passes a lambda that encodes the work to run, and
 * reads the result back once run has returned. Many tensors begin at an odd offset or have gaps
 * between rows, so that a wrong offset or stride shows up as a misplaced value. Where two kernels
 * can do the same job, an environment switch picks one and is read again before encoding.
 */
#include <ggml.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_row_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace copy_ops_test {

using keel_gpu_test::GpuTest;

// A tensor holding `values` after `pad` bytes (an offset off the storage
// alignment), freed at scope end.
struct Tensor {
    keel_gpu_tensor t = nullptr;
    explicit Tensor(std::uint64_t bytes) : t(keel_gpu_tensor_alloc(bytes)) {}
    ~Tensor() { keel_gpu_tensor_free(t); }
    template <class T>
    void put(std::uint64_t at, const std::vector<T>& values) {
        // ASSERT returns from put only; the calling test goes on with the failure recorded.
        ASSERT_TRUE(keel_gpu_tensor_write(t, at, values.data(), values.size() * sizeof(T)));
    }
    template <class T>
    std::vector<T> get(std::uint64_t at, std::size_t n) {
        std::vector<T> out(n);
        // ASSERT cannot be used in a function that returns a value, so a failed read is recorded
        // and the vector is returned at its full length.
        EXPECT_TRUE(keel_gpu_tensor_read(t, at, out.data(), n * sizeof(T)));
        return out;
    }
};

// Records `encode` on its own command buffer and waits for it.
template <class Encode>
bool run(Encode&& encode) {
    // The callback receives a reference while the encoders take a pointer, hence the wrapping
    // lambda. The encoder's own result is handed back through it.
    return keel_gpu_encode_on_current("test", [&](gpu::CommandBuffer& cb) { return encode(&cb); });
}

class CopyOps : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // Both forms of the F32 to F16 copy are in the list because use_generic switches between
        // them.
        start_on({"kernel_cpy_f32_f32", "kernel_cpy_f32_f16", "kernel_cpy_contig_f32_f16_4", "kernel_cpy_f16_f32", "kernel_cpy_f16_f16",
                  "kernel_cpy_contig_f16_f32_4", "kernel_cpy_contig_f16_f16_bits_4", "kernel_unary_f32_f32_4", "kernel_unary_f16_f16",
                  "kernel_concat", "kernel_sum_rows_f32_f32"});
    }
    // Picks the kernel for the encodes that follow, so it has to be called before run. The setting
    // stays until it is changed again.
    void use_generic(bool generic) {
        ::setenv("KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY", generic ? "1" : "0", 1);
        reread_switches();
    }
};

// The standard does not fix the exact output of normal_distribution, so the values may differ
// between standard libraries. The tests therefore compare with the returned vector and not with
// stored numbers.
std::vector<float> seeded(std::size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = normal(random);
    return v;
}

// Five values make one group of four and a tail of one. The halves written by the first conversion
// are the input of the second, so each pass is a round trip; 1 + 1/2048 comes back as 1, and
// 3.0e-6 as 50 units of 2^-24.
TEST_F(CopyOps, FourWideAndGenericConversionsAgreeWithGgmlOnFiveValues) {
    // Two values on F16 halfway points (one rounds down to even, one up), a
    // subnormal, one past the largest half and a NaN.
    const std::vector<float> values = {1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 3.0e-6f, 70000.0f, std::bit_cast<float>(0x7fc00001u)};
    Tensor src(4 * 5 + 4);
    Tensor half(2 * 5 + 2);
    Tensor back(4 * 5 + 4);
    src.put(4, values);
    // Indexed by the generic flag: 0 is the four-wide pass, 1 the generic one.
    std::vector<std::uint16_t> halves[2];
    std::vector<std::uint32_t> widened[2];
    for (const bool generic : {false, true}) {
        use_generic(generic);
        ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) { return keel_gpu_encode_cpy_f32_f16_1d(cb, src.t->buffer, 4, half.t->buffer, 2, 5); }));
        ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) { return keel_gpu_encode_cpy_f16_f32_1d(cb, half.t->buffer, 2, back.t->buffer, 4, 5); }));
        halves[generic] = half.get<std::uint16_t>(2, 5);
        widened[generic] = back.get<std::uint32_t>(4, 5);
    }
    EXPECT_EQ(halves[0], halves[1]);
    // Compared as integers because a NaN is unequal to itself as a float.
    EXPECT_EQ(widened[0], widened[1]);
    // Stops before the fifth value, the NaN, which a float comparison would fail even when it is
    // right.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(halves[0][i], ggml_fp32_to_fp16(values[i])) << i;
        EXPECT_EQ(std::bit_cast<float>(widened[0][i]), ggml_fp16_to_fp32(halves[0][i])) << i;
    }
    EXPECT_EQ(halves[0][3], 0x7c00u);  // past the largest half: infinity
    // Exponent all ones and the top mantissa bit set: a quiet NaN, with its sign and lower payload
    // bits left open.
    EXPECT_EQ(halves[0][4] & 0x7e00u, 0x7e00u);
}

// A copy that went through float arithmetic could turn the signalling NaN 0x7c01 into the quiet
// 0x7e01, so the halves are compared as raw bits. Seven values give a group of four and a tail of
// three.
TEST_F(CopyOps, HalfCopiesKeepNanPayloadsAndNegativeZeroOnEveryPath) {
    const std::vector<std::uint16_t> bits = {0x7c01, 0xfd55, 0x8000, 0x0001, 0x7bff, 0x3c00, 0xfc00};
    Tensor src(2 * 7 + 2);
    Tensor dst(2 * 7 + 6);
    src.put(2, bits);
    struct Path {
        const char* what;
        // The text for the switch that disables the contiguous F16 kernel: "1" leads to the blit.
        const char* blit;
        bool three_d;
    };
    for (const Path& path : {Path{"bit kernel", "0", false}, Path{"blit", "1", false}, Path{"strided kernel", "0", true}}) {
        ::setenv("KEEL_METAL_DISABLE_CONTIG_F16_F16_COPY", path.blit, 1);
        reread_switches();
        // All paths should write the same bits, so without this clearing a path that wrote nothing
        // would succeed on the result of the one before.
        ASSERT_TRUE(keel_gpu_tensor_fill_f32(dst.t, 5, 0.0f));
        ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) {
            // One row in one plane, so each stride is just the row's 7 * 2 = 14 bytes.
            if (path.three_d) return keel_gpu_encode_cpy_f16_f16_3d(cb, src.t->buffer, 2, dst.t->buffer, 6, 7, 1, 1, {14, 14, 14, 14});
            return keel_gpu_encode_copy_to_f16_1d(cb, src.t->buffer, 2, true, dst.t->buffer, 6, 7);
        })) << path.what;
        EXPECT_EQ(dst.get<std::uint16_t>(6, 7), bits) << path.what;
    }
}

// A run of rows that crosses the end of the ring takes two dispatches: start 4 with 3 rows in a
// ring of 5 reads row 4, then rows 0 and 1. Start 1 reads rows 1 to 3 in one. The 0.25 is exact in
// F16, so each row can be told by its value.
TEST_F(CopyOps, TheRingCopyUnrollsFromTheLastRowAcrossTheWrap) {
    constexpr std::uint32_t cap = 5;
    constexpr std::uint64_t w = keel_gpu_raw_row_values;
    std::vector<float> ring(cap * w);
    for (std::size_t i = 0; i < ring.size(); ++i) ring[i] = static_cast<float>(i / w) + 0.25f;  // row r holds r + 0.25
    Tensor src(4 * cap * w);
    Tensor dst(2 * 3 * w);
    src.put(0, ring);
    struct Case {
        std::uint32_t start;
        std::vector<float> rows;
        std::size_t dispatches;
    };
    for (const Case& c : {Case{cap - 1, {4.25f, 0.25f, 1.25f}, 2}, Case{1, {1.25f, 2.25f, 3.25f}, 1}}) {
        std::vector<gpu::TracedDispatch> trace;
        gpu::dispatch_trace = &trace;
        ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) {
            return keel_gpu_encode_copy_raw_ring_to_f16(cb, src.t->buffer, 0, cap, c.start, 3, dst.t->buffer, 0);
        }));
        gpu::dispatch_trace = nullptr;
        EXPECT_EQ(trace.size(), c.dispatches) << c.start;
        const std::vector<std::uint16_t> got = dst.get<std::uint16_t>(0, 3 * w);
        for (std::size_t r = 0; r < 3; ++r) {
            // The first and last value of a row together show a copy that begins or ends in the
            // wrong row.
            EXPECT_EQ(got[r * w], ggml_fp32_to_fp16(c.rows[r])) << c.start << " row " << r;
            EXPECT_EQ(got[r * w + w - 1], ggml_fp32_to_fp16(c.rows[r])) << c.start << " row " << r;
        }
    }
    int must_commit = 0;
    // Taken by hand instead of through run, so that the dispatch count can be read after the
    // refused calls.
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    EXPECT_FALSE(keel_gpu_encode_copy_raw_ring_to_f16(cb, src.t->buffer, 0, 2, 0, 3, dst.t->buffer, 0));  // more rows than the ring
    // A start equal to the capacity is refused; the last valid one is cap - 1.
    EXPECT_FALSE(keel_gpu_encode_copy_raw_ring_to_f16(cb, src.t->buffer, 0, cap, cap, 1, dst.t->buffer, 0));
    // Refusal has to come before anything is recorded, or part of a copy would still run.
    EXPECT_EQ(cb->dispatch_count(), 0u);
    EXPECT_TRUE(keel_gpu_finish_command_buffer(cb, must_commit, "test"));
}

TEST_F(CopyOps, StridedCopiesKeepEachValuesPlace) {
    // Planes of 4 rows of 5 values: source rows 8 floats apart and planes 40,
    // destination rows 6 floats apart and planes 24.
    constexpr std::uint32_t width = 5, planes = 3;
    const std::vector<float> src_values = seeded(40 * planes, 4);
    Tensor src(4 * 40 * planes);
    Tensor f32(4 * 24 * planes);
    Tensor f16(2 * 24 * planes);
    src.put(0, src_values);
    // Only the F32 result is cleared, as only its row gaps are checked below.
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(f32.t, 24 * planes, 0.0f));
    ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) {
        // Strides are in bytes: source row and plane, then destination row and plane. For F32 they
        // are 8 * 4, 40 * 4, 6 * 4 and 24 * 4; the F16 destination halves the last two. The F32
        // call takes no row count, yet four rows a plane are expected from it.
        return keel_gpu_encode_cpy_f32_f32_3d(cb, src.t->buffer, 0, f32.t->buffer, 0, width, planes, {32, 160, 24, 96}) &&
               keel_gpu_encode_cpy_f32_f16_3d(cb, src.t->buffer, 0, f16.t->buffer, 0, width, 4, planes, {32, 160, 12, 48});
    }));
    const std::vector<float> copied = f32.get<float>(0, 24 * planes);
    const std::vector<std::uint16_t> halves = f16.get<std::uint16_t>(0, 24 * planes);
    for (std::uint32_t p = 0; p < planes; ++p) {
        for (std::uint32_t r = 0; r < 4; ++r) {
            for (std::uint32_t i = 0; i < width; ++i) {
                // For plane 1, row 2, value 3 the source index is 40 + 16 + 3 = 59 and the
                // destination index 24 + 12 + 3 = 39.
                const float want = src_values[p * 40 + r * 8 + i];
                ASSERT_EQ(copied[p * 24 + r * 6 + i], want) << p << " " << r << " " << i;
                ASSERT_EQ(halves[p * 24 + r * 6 + i], ggml_fp32_to_fp16(want)) << p << " " << r << " " << i;
            }
            EXPECT_EQ(copied[p * 24 + r * 6 + 5], 0.0f);  // the gap between rows stays
        }
    }
}

TEST_F(CopyOps, RowSumsOverTheFixtureShapes) {
    for (const std::uint32_t width : {1u, 5u, 33u, 100u, 4100u}) {
        for (const std::uint32_t rows : {1u, 3u, 7u, 257u, 1025u}) {
            // Drops only 4100 x 1025, about 4.2 million values; 4100 x 257 is 1,053,700 and stays.
            if (std::uint64_t{width} * rows > 1'100'000) continue;
            const std::vector<float> x = seeded(std::size_t{width} * rows, width + rows);
            Tensor src(4ull * width * rows + 8);
            Tensor dst(4ull * rows + 4);
            src.put(8, x);
            ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) { return keel_gpu_encode_sum_rows_f32(cb, src.t->buffer, src.t->offset + 8, dst.t->buffer, 4, width, rows); }));
            const std::vector<float> got = dst.get<float>(4, rows);
            for (std::uint32_t r = 0; r < rows; ++r) {
                double want = 0;
                // The tolerance scales with the sum of absolute values because positive and
                // negative terms can cancel, leaving a sum near zero whose rounding error is still
                // that of the large terms.
                double magnitude = 0;
                for (std::uint32_t i = 0; i < width; ++i) {
                    want += x[std::size_t{r} * width + i];
                    magnitude += std::fabs(x[std::size_t{r} * width + i]);
                }
                // F32 partial sums: a few units of F32 rounding on the sum of magnitudes.
                ASSERT_NEAR(got[r], want, 1e-6 * magnitude + 1e-30) << width << " x " << rows << " row " << r;
            }
            if (width == 1) {
                // A single value needs no addition, so it must come through exactly.
                EXPECT_EQ(got[0], x[0]);
            }
        }
    }
    // Past 65,535 rows the grid folds over y.
    constexpr std::uint32_t many = 70000;
    const std::vector<float> x = seeded(2 * many, 9);
    Tensor src(8 * many);
    Tensor dst(4 * many);
    src.put(0, x);
    ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) { return keel_gpu_encode_sum_rows_f32(cb, src.t->buffer, src.t->offset, dst.t->buffer, dst.t->offset, 2, many); }));
    const std::vector<float> got = dst.get<float>(0, many);
    // Two terms take one F32 addition, which rounds the same in either order, so equality is exact
    // here.
    for (std::uint32_t r = 0; r < many; ++r) ASSERT_EQ(got[r], x[2 * r] + x[2 * r + 1]) << r;
}

TEST_F(CopyOps, FillsConcatenationAndStridedCopies) {
    constexpr std::uint32_t width = 100;
    Tensor rows(4 * width * 3 + 16);
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(rows.t, width * 3 + 4, 1.0f));
    ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) {
        return keel_gpu_encode_fill_f32_rows(cb, rows.t->buffer, 16, width, 3, -std::numeric_limits<float>::infinity());
    }));
    const std::vector<float> filled = rows.get<float>(0, width * 3 + 4);
    // The four floats before the 16-byte offset must keep their 1.0.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(filled[i], 1.0f);
    for (std::size_t i = 4; i < filled.size(); ++i) ASSERT_EQ(std::bit_cast<std::uint32_t>(filled[i]), 0xff800000u) << i;

    Tensor halves(2 * 33 + 2);
    // -1.0f is 0xbf800000, stored as the halves 0x0000 and 0xbf80, so the odd positions are the
    // ones that show the fill at work. With 33 halves the fill ends in the middle of a 32-bit
    // word.
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(halves.t, 17, -1.0f));
    ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) { return keel_gpu_encode_fill_f16_1d(cb, halves.t->buffer, 33); }));
    const std::vector<std::uint16_t> h = halves.get<std::uint16_t>(0, 34);
    for (std::size_t i = 0; i < 33; ++i) ASSERT_EQ(h[i], 0u) << i;
    EXPECT_EQ(h[33], 0xbf80u);  // the high half of -1.0f, past n

    // Concatenation: src0 rows at a stride of 40 floats, src1 at 36, dst at 34.
    constexpr std::uint32_t w = 33;
    const std::vector<float> a = seeded(40 * 4, 1);
    const std::vector<float> b = seeded(36 * 4, 2);
    Tensor ta(4 * 40 * 4);
    Tensor tb(4 * 36 * 4);
    Tensor td(4 * 34 * 8);
    ta.put(0, a);
    tb.put(0, b);
    ASSERT_TRUE(run([&](gpu::CommandBuffer* cb) {
        return keel_gpu_encode_concat_f32_dim1(cb, ta.t->buffer, ta.t->offset, 160, tb.t->buffer, tb.t->offset, 144, td.t->buffer, w, 136);
    }));
    const std::vector<float> cat = td.get<float>(0, 34 * 8);
    for (std::size_t r = 0; r < 8; ++r) {
        // Rows 0 to 3 come from a and 4 to 7 from b; row 5 is row 1 of b, starting at value 36.
        for (std::size_t i = 0; i < w; ++i) ASSERT_EQ(cat[r * 34 + i], r < 4 ? a[r * 40 + i] : b[(r - 4) * 36 + i]) << r << " " << i;
    }

    // Packing [rows 3][cap 4][width 5] into [slots][rows][width].
    constexpr std::uint32_t cap = 4;
    const std::vector<float> slots = seeded(3 * cap * 5, 3);
    Tensor ts(4 * 3 * cap * 5);
    Tensor tp(4 * 3 * cap * 5);
    ts.put(0, slots);
    // With 2 slots only the first two of each row's four are taken, so the source has entries to
    // skip.
    for (const std::uint32_t n_slots : {cap, 2u}) {
        ASSERT_EQ(keel_gpu_pack_slot_rows_f32_tensor(tp.t, ts.t, n_slots, 5, 3, cap), 1);
        const std::vector<float> packed = tp.get<float>(0, n_slots * 3 * 5);
        for (std::uint32_t s = 0; s < n_slots; ++s) {
            for (std::uint32_t r = 0; r < 3; ++r) {
                // Slot 1, row 2 lands at (1 * 3 + 2) * 5 = 25 and is read from (2 * 4 + 1) * 5 =
                // 45.
                for (std::uint32_t i = 0; i < 5; ++i) ASSERT_EQ(packed[(s * 3 + r) * 5 + i], slots[(r * cap + s) * 5 + i]);
            }
        }
    }
    EXPECT_EQ(keel_gpu_pack_slot_rows_f32_tensor(tp.t, ts.t, cap + 1, 5, 3, cap), 0);
    // One float short of the 240 bytes that the full pack reads.
    Tensor short_src(4 * 3 * cap * 5 - 4);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_pack_slot_rows_f32_tensor(tp.t, short_src.t, cap, 5, 3, cap), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal slot-row pack received undersized buffers\n");
}

}  // namespace copy_ops_test
