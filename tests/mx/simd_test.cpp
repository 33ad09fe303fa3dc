// The SIMD kernels against their scalar reference (bit for bit), and
// products that must not depend on the thread count.
#include "simd/simd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/switches.h"
#include "mx/dtype.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "thread_pool.h"
#include "weight_gemm.h"

namespace simd_test {

using mx::simd::Isa;

std::vector<const mx::simd::Kernels*> vector_sets() {
    std::vector<const mx::simd::Kernels*> out;
    for (Isa isa : {Isa::avx2, Isa::avx512})
        if (auto* k = mx::simd::kernels_for(isa)) out.push_back(k);
    return out;
}

const mx::simd::Kernels& reference() { return *mx::simd::kernels_for(Isa::scalar); }

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * 4);
    return b;
}

// Rows [0, a.m) of a product kernel's output, each computed alone (a
// one-row call per row), the output n wide.
template <class Args>
std::vector<float> rows_alone(Args a, std::int64_t n, void (*product)(const Args&, std::int64_t, std::int64_t)) {
    std::vector<float> y(a.m * n);
    const float* x = a.x;
    const std::int64_t m = a.m;
    a.m = 1;
    a.y_stride = n;
    for (std::int64_t r = 0; r < m; ++r) {
        a.x = x + r * a.k;
        a.y = y.data() + r * n;
        product(a, 0, n);
    }
    return y;
}

// All the kernel sets this machine runs, the scalar one first.
std::vector<const mx::simd::Kernels*> all_sets() {
    std::vector<const mx::simd::Kernels*> sets = {&reference()};
    for (const auto* k : vector_sets()) sets.push_back(k);
    return sets;
}

TEST(Simd, HalfConversionsMatchTheScalarRounding) {
    ASSERT_FALSE(vector_sets().empty()) << "this machine has AVX2";
    // Every 16-bit pattern (65536 is a multiple of 16; one short to use the tail).
    std::vector<std::uint16_t> all(65535);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i + 1);
    std::vector<float> wide(all.size());
    // Floats: specials, ties, subnormals and random bit patterns.
    std::vector<float> floats = {0.0f, -0.0f, 1.0f, 65504.0f, 65520.0f, 1e-8f, 5.96e-8f, 2.98e-8f,
                                 std::bit_cast<float>(0x3f808000u), std::bit_cast<float>(0x3f818000u),
                                 std::bit_cast<float>(0x7f800000u), std::bit_cast<float>(0xff800000u),
                                 std::bit_cast<float>(0x7fc00001u), std::bit_cast<float>(0x7f800001u),
                                 std::bit_cast<float>(0x7f7fffffu), std::bit_cast<float>(0x00000001u)};
    std::mt19937 gen(4);
    while (floats.size() < 200003) floats.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(gen())));
    std::vector<std::uint16_t> narrow(floats.size());
    for (const auto* k : vector_sets()) {
        SCOPED_TRACE(k->name);
        k->bf16_to_f32(all.data(), wide.data(), static_cast<std::int64_t>(all.size()));
        for (std::size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(mx::bf16_bits_to_float(all[i])));
        // Signalling NaNs come out quiet with their payload, as F16C does.
        k->f16_to_f32(all.data(), wide.data(), static_cast<std::int64_t>(all.size()));
        for (std::size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(mx::f16_bits_to_float(all[i])))
                << std::hex << all[i];
        // Between the 16-bit types, as through float32.
        std::vector<std::uint16_t> other(all.size());
        k->f16_to_bf16(all.data(), other.data(), static_cast<std::int64_t>(all.size()));
        for (std::size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(other[i], mx::float_to_bf16_bits(mx::f16_bits_to_float(all[i]))) << std::hex << all[i];
        k->bf16_to_f16(all.data(), other.data(), static_cast<std::int64_t>(all.size()));
        for (std::size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(other[i], mx::float_to_f16_bits(mx::bf16_bits_to_float(all[i]))) << std::hex << all[i];
        k->f32_to_bf16(floats.data(), narrow.data(), static_cast<std::int64_t>(floats.size()));
        for (std::size_t i = 0; i < floats.size(); ++i)
            ASSERT_EQ(narrow[i], mx::float_to_bf16_bits(floats[i])) << std::hex << std::bit_cast<std::uint32_t>(floats[i]);
        k->f32_to_f16(floats.data(), narrow.data(), static_cast<std::int64_t>(floats.size()));
        for (std::size_t i = 0; i < floats.size(); ++i)
            ASSERT_EQ(narrow[i], mx::float_to_f16_bits(floats[i])) << std::hex << std::bit_cast<std::uint32_t>(floats[i]);
    }
}

struct QCase {
    mx::simd::QFormat format;
    int bits;
    mx::simd::ScaleType scale;
    int group;
    std::int64_t k = 256;  // long rows take the decode kernel's four-row path
};

TEST(Simd, QuantizedMatrixVectorIsBitIdenticalToScalar) {
    using F = mx::simd::QFormat;
    using S = mx::simd::ScaleType;
    std::vector<QCase> cases = {{F::affine2, 2, S::f32, 32},  {F::affine3, 3, S::bf16, 64}, {F::affine4, 4, S::bf16, 64},
                                {F::affine4, 4, S::f16, 128}, {F::affine5, 5, S::f32, 32},  {F::affine6, 6, S::bf16, 64},
                                {F::affine8, 8, S::bf16, 64}, {F::affine4, 4, S::f32, 32},  {F::affine8, 8, S::f16, 128},
                                {F::affine4, 4, S::bf16, 64, 8192}, {F::affine2, 2, S::bf16, 128, 8192},
                                {F::affine3, 3, S::f16, 128, 8192}, {F::affine5, 5, S::bf16, 64, 8192},
                                {F::affine6, 6, S::f32, 32, 8192},
                                {F::fp4, 4, S::e8m0, 32},     {F::fp4, 4, S::e4m3, 16},
                                {F::fp8, 8, S::e8m0, 32}};
    const std::int64_t n = 37;
    std::mt19937 gen(9);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        const std::int64_t k = c.k;
        std::int64_t words = k * c.bits / 32, groups = k / c.group;
        std::vector<std::uint32_t> w(n * words);
        for (auto& x : w) x = static_cast<std::uint32_t>(gen());
        bool byte_scales = c.scale == S::e8m0 || c.scale == S::e4m3;
        std::vector<std::uint8_t> scales8(n * groups);
        std::vector<float> scales32(n * groups), biases32(n * groups);
        std::vector<std::uint16_t> scales16(n * groups), biases16(n * groups);
        for (std::int64_t i = 0; i < n * groups; ++i) {
            scales8[i] = static_cast<std::uint8_t>(c.scale == S::e8m0 ? 120 + gen() % 10 : gen() % 120);
            scales32[i] = dist(gen) * 0.1f;
            biases32[i] = dist(gen);
            scales16[i] = c.scale == S::bf16 ? mx::float_to_bf16_bits(scales32[i]) : mx::float_to_f16_bits(scales32[i]);
            biases16[i] = c.scale == S::bf16 ? mx::float_to_bf16_bits(biases32[i]) : mx::float_to_f16_bits(biases32[i]);
        }
        mx::simd::QmvArgs weight;
        weight.k = k;
        weight.w = w.data();
        weight.w_stride = words;
        weight.scales = byte_scales ? static_cast<const void*>(scales8.data())
                        : c.scale == S::f32 ? static_cast<const void*>(scales32.data())
                                            : static_cast<const void*>(scales16.data());
        weight.biases = byte_scales ? nullptr
                        : c.scale == S::f32 ? static_cast<const void*>(biases32.data())
                                            : static_cast<const void*>(biases16.data());
        weight.s_stride = groups;
        weight.scale_type = c.scale;
        weight.group = c.group;
        weight.format = c.format;
        for (std::int64_t m : {1, 2, 3, 5, 11, 17}) {
            SCOPED_TRACE(m);
            std::vector<float> x(m * k);
            for (auto& v : x) v = dist(gen);
            mx::simd::QmvArgs a = weight;
            a.x = x.data();
            a.m = m;
            a.y_stride = n;
            std::vector<float> want(m * n), got(m * n);
            a.y = want.data();
            reference().qmv(a, 0, n);
            for (const auto* kern : all_sets()) {
                SCOPED_TRACE(kern->name);
                // Split where a thread's stretch may end: inside a tile.
                a.y = got.data();
                kern->qmv(a, 0, 13);
                kern->qmv(a, 13, n);
                EXPECT_EQ(bits_of(got), bits_of(want));
                // Each row gets the bits of its own one-row product.
                if (m > 1) {
                    EXPECT_EQ(bits_of(rows_alone(a, n, kern->qmv)), bits_of(want));
                }
            }
        }
        // Dequantized rows (the many-row product's input), rows 3..n.
        std::vector<float> want((n - 3) * k), got((n - 3) * k);
        reference().dequantize(weight, 3, n, want.data());
        for (const auto* kern : vector_sets()) {
            SCOPED_TRACE(kern->name);
            kern->dequantize(weight, 3, n, got.data());
            EXPECT_EQ(bits_of(got), bits_of(want));
        }
    }
}

// One activation row against weight rows of the fixed-group widths: row
// lengths no block fits, row counts around the stretches of 16 rows whose
// sums are reduced together, group parameters one row after another or each
// row's apart (a stride past its groups), the rows cut where 1, 3 and 16
// threads would cut them. Each output is within the rounding of plain loops
// over the decoded weights, has the scalar set's bits on every set, and the
// bits a many-row product gives the same row.
TEST(Simd, OneRowProductMatchesPlainLoops) {
    using F = mx::simd::QFormat;
    using S = mx::simd::ScaleType;
    const std::vector<QCase> formats = {{F::affine4, 4, S::bf16, 32}, {F::affine4, 4, S::f32, 64},
                                        {F::affine8, 8, S::f16, 32},  {F::affine2, 2, S::bf16, 64},
                                        {F::affine3, 3, S::bf16, 32}, {F::affine5, 5, S::f32, 64},
                                        {F::affine6, 6, S::f16, 32}};
    std::mt19937 gen(21);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (const QCase& c : formats)
        for (std::int64_t k : {64, 192, 256, 320, 4160})
            for (std::int64_t n : {1, 3, 17, 37})
                for (bool own_stride : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "bits " << c.bits << " group " << c.group << " k " << k << " n "
                                                    << n << (own_stride ? " strided parameters" : ""));
                    const std::int64_t words = k * c.bits / 32, groups = k / c.group;
                    const std::int64_t stride = own_stride ? groups + 3 : groups;
                    std::vector<std::uint32_t> w(n * words);
                    for (auto& v : w) v = static_cast<std::uint32_t>(gen());
                    std::vector<float> scales(n * stride), biases(n * stride);
                    std::vector<std::uint16_t> scales16(n * stride), biases16(n * stride);
                    for (std::int64_t i = 0; i < n * stride; ++i) {
                        const float sv = dist(gen) * 0.1f, bv = dist(gen);
                        if (c.scale == S::f32) {
                            scales[i] = sv, biases[i] = bv;
                            continue;
                        }
                        const bool b16 = c.scale == S::bf16;
                        scales16[i] = b16 ? mx::float_to_bf16_bits(sv) : mx::float_to_f16_bits(sv);
                        biases16[i] = b16 ? mx::float_to_bf16_bits(bv) : mx::float_to_f16_bits(bv);
                        scales[i] = b16 ? mx::bf16_bits_to_float(scales16[i]) : mx::f16_bits_to_float(scales16[i]);
                        biases[i] = b16 ? mx::bf16_bits_to_float(biases16[i]) : mx::f16_bits_to_float(biases16[i]);
                    }
                    // Three activation rows; the first is the one-row product's.
                    std::vector<float> x(3 * k);
                    for (auto& v : x) v = dist(gen);
                    std::vector<double> want(n), magnitude(n);
                    for (std::int64_t j = 0; j < n; ++j)
                        for (std::int64_t t = 0; t < k; ++t) {
                            const std::int64_t bit = t * c.bits, word = j * words + bit / 32;
                            std::uint64_t stream = w[word];
                            if (bit % 32 + c.bits > 32) stream |= static_cast<std::uint64_t>(w[word + 1]) << 32;
                            const auto code = static_cast<float>((stream >> (bit % 32)) & ((1u << c.bits) - 1u));
                            const std::int64_t g = j * stride + t / c.group;
                            const double term = double(x[t]) * std::fma(code, scales[g], biases[g]);
                            want[j] += term;
                            magnitude[j] += std::fabs(term);
                        }
                    mx::simd::QmvArgs a;
                    a.x = x.data();
                    a.m = 1;
                    a.k = k;
                    a.w = w.data();
                    a.w_stride = words;
                    a.scales = c.scale == S::f32 ? static_cast<const void*>(scales.data()) : scales16.data();
                    a.biases = c.scale == S::f32 ? static_cast<const void*>(biases.data()) : biases16.data();
                    a.s_stride = stride;
                    a.scale_type = c.scale;
                    a.group = c.group;
                    a.format = c.format;
                    a.y_stride = n;
                    std::vector<float> scalar(n), many(3 * n);
                    a.y = scalar.data();
                    reference().qmv(a, 0, n);
                    for (std::int64_t j = 0; j < n; ++j)
                        ASSERT_LE(std::fabs(scalar[j] - want[j]), 1e-5 * magnitude[j] + 1e-6) << "row " << j;
                    for (const auto* kern : all_sets()) {
                        SCOPED_TRACE(kern->name);
                        for (std::int64_t parts : {1, 3, 16}) {
                            std::vector<float> got(n, std::numeric_limits<float>::quiet_NaN());
                            a.m = 1;
                            a.y = got.data();
                            for (std::int64_t p = 0; p < parts; ++p) kern->qmv(a, n * p / parts, n * (p + 1) / parts);
                            ASSERT_EQ(bits_of(got), bits_of(scalar)) << parts << " parts";
                        }
                        a.m = 3;
                        a.y = many.data();
                        kern->qmv(a, 0, n);
                        ASSERT_EQ(bits_of(std::vector<float>(many.begin(), many.begin() + n)), bits_of(scalar));
                    }
                }
}

// The 4-bit products of bfloat16 rows on the bfloat16 dot products: the
// scalar reference is the product with each weight rounded to bfloat16 (a
// subnormal one flushed to zero), the dot-product set gives its bits, split
// inside a tile, and every row of a few-row product the bits of its own
// one-row product.
TEST(Simd, QuantizedBfloat16RowsAreBitIdenticalToScalar) {
    using S = mx::simd::ScaleType;
    std::vector<const mx::simd::Kernels*> sets = {&reference()};
    if (auto* k = mx::simd::kernels_for(Isa::avx512_bf16)) sets.push_back(k);
    struct Case {
        S scale;
        int group;
        std::int64_t k;
    };
    const std::int64_t n = 37;
    const mx::simd::Kernels* tiles = mx::simd::kernels_for(Isa::avx512_bf16);
    if (tiles && (!tiles->qmv_bf16_tiles || !mx::detail::use_amx_tiles(true))) tiles = nullptr;
    std::mt19937 gen(21);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    auto bf = [](float v) { return mx::bf16_bits_to_float(mx::float_to_bf16_bits(v)); };
    // From 13 activation rows, rows of 2,048 values take tiles of fewer
    // weight rows than the shorter ones, and rows of 8,256 values stretch
    // after stretch; from 7 rows those stretch too, and from 10 rows
    // (group 128) rows of 2,688 values.
    for (const Case& c : {Case{S::bf16, 64, 192}, Case{S::f16, 128, 384}, Case{S::bf16, 128, 2048},
                          Case{S::f16, 128, 128 * 21}, Case{S::f32, 64, 64 * 129}}) {
        SCOPED_TRACE(c.k);
        const std::int64_t words = c.k / 8, groups = c.k / c.group;
        std::vector<std::uint32_t> w(n * words);
        for (auto& v : w) v = static_cast<std::uint32_t>(gen());
        std::vector<float> scales(n * groups), biases(n * groups);
        for (std::int64_t i = 0; i < n * groups; ++i) {
            scales[i] = dist(gen) * 0.1f, biases[i] = dist(gen);
            if (c.scale == S::bf16) scales[i] = bf(scales[i]), biases[i] = bf(biases[i]);
            if (c.scale == S::f16)
                scales[i] = mx::f16_bits_to_float(mx::float_to_f16_bits(scales[i])),
                biases[i] = mx::f16_bits_to_float(mx::float_to_f16_bits(biases[i]));
        }
        // A group whose values are all below the normal range.
        if (c.scale == S::f32) scales[5] = 1e-40f, biases[5] = 2e-39f;
        std::vector<std::uint16_t> scales16(n * groups), biases16(n * groups);
        for (std::int64_t i = 0; i < n * groups; ++i) {
            const bool b16 = c.scale == S::bf16;
            scales16[i] = b16 ? mx::float_to_bf16_bits(scales[i]) : mx::float_to_f16_bits(scales[i]);
            biases16[i] = b16 ? mx::float_to_bf16_bits(biases[i]) : mx::float_to_f16_bits(biases[i]);
        }
        mx::simd::QmvArgs weight;
        weight.k = c.k;
        weight.w = w.data();
        weight.w_stride = words;
        weight.scales = c.scale == S::f32 ? static_cast<const void*>(scales.data()) : scales16.data();
        weight.biases = c.scale == S::f32 ? static_cast<const void*>(biases.data()) : biases16.data();
        weight.s_stride = groups;
        weight.scale_type = c.scale;
        weight.group = c.group;
        weight.format = mx::simd::QFormat::affine4;
        ASSERT_TRUE(mx::simd::qmv_bf16_takes(weight));
        // The weights as the pairs the many-row products take, rows 2..n at
        // a row stride wider than the row: each value fma(q, scale, bias)
        // rounded, a subnormal one flushed to zero.
        {
            const std::int64_t ld = c.k / 2 + 3;
            std::vector<std::uint32_t> want((n - 2) * ld, 7u);
            for (std::int64_t j = 2; j < n; ++j)
                for (std::int64_t i = 0; i < c.k; ++i) {
                    const std::uint32_t q = w[j * words + i / 8] >> (4 * (i % 8)) & 15u;
                    const std::int64_t g = j * groups + i / c.group;
                    float wv = std::fma(static_cast<float>(q), scales[g], biases[g]);
                    if (std::fabs(wv) < 1.17549435e-38f) wv = std::copysign(0.0f, wv);
                    std::uint32_t& word = want[(j - 2) * ld + i / 2];
                    if (i % 2 == 0) word = 0;
                    word |= static_cast<std::uint32_t>(mx::float_to_bf16_bits(wv)) << (16 * (i % 2));
                }
            for (const auto* kern : sets) {
                SCOPED_TRACE(kern->name);
                std::vector<std::uint32_t> got((n - 2) * ld, 7u);
                kern->dequantize_bf16(weight, 2, n, got.data(), ld);
                EXPECT_EQ(got, want);
            }
        }
        for (std::int64_t m : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 24, 32}) {
            SCOPED_TRACE(m);
            std::vector<float> x(m * c.k);
            for (auto& v : x) v = bf(dist(gen));
            std::vector<std::uint16_t> xw(x.size());
            mx::simd::dot_order(x.data(), m, c.k, xw.data());
            mx::simd::QmvArgs a = weight;
            a.x_words = xw.data();
            a.m = m;
            a.y_stride = n;
            std::vector<float> want(m * n), got(m * n);
            std::vector<double> exact(m * n), magnitude(m * n);
            a.y = want.data();
            reference().qmv_bf16(a, 0, n);
            for (std::int64_t r = 0; r < m; ++r)
                for (std::int64_t j = 0; j < n; ++j) {
                    double& sum = exact[r * n + j];
                    for (std::int64_t i = 0; i < c.k; ++i) {
                        const std::uint32_t q = w[j * words + i / 8] >> (4 * (i % 8)) & 15u;
                        const std::int64_t g = j * groups + i / c.group;
                        float wv = bf(std::fma(static_cast<float>(q), scales[g], biases[g]));
                        if (std::fabs(wv) < 1.17549435e-38f) wv = 0.0f;
                        sum += double(x[r * c.k + i]) * wv;
                        magnitude[r * n + j] += std::fabs(double(x[r * c.k + i]) * wv);
                    }
                    ASSERT_NEAR(want[r * n + j], sum, 1e-6 * magnitude[r * n + j]) << r << " " << j;
                }
            // The matrix tiles sum in their own order: near the exact sums,
            // and every row with the bits of its one-row product (weight
            // ranges that end inside a block of rows included).
            if (tiles) {
                const std::vector<std::uint32_t> pairs = mx::simd::tile_pairs(xw.data(), m, c.k);
                mx::simd::QmvArgs t = a;
                t.x_pairs = pairs.data();
                t.x_pairs_stride = m;
                t.y = got.data();
                tiles->qmv_bf16_tiles(t, 0, 13);
                tiles->qmv_bf16_tiles(t, 13, n);
                for (std::int64_t i = 0; i < m * n; ++i) ASSERT_NEAR(got[i], exact[i], 1e-6 * magnitude[i]) << i;
                std::vector<float> alone(m * n);
                for (std::int64_t r = 0; r < m; ++r) {
                    const std::vector<std::uint32_t> row = mx::simd::tile_pairs(xw.data() + r * c.k, 1, c.k);
                    mx::simd::QmvArgs one = t;
                    one.m = 1;
                    one.x_pairs = row.data();
                    one.x_pairs_stride = 1;
                    one.y = alone.data() + r * n;
                    tiles->qmv_bf16_tiles(one, 0, n);
                }
                EXPECT_EQ(bits_of(alone), bits_of(got));
            }
            for (const auto* kern : sets) {
                SCOPED_TRACE(kern->name);
                a.y = got.data();
                kern->qmv_bf16(a, 0, 13);
                kern->qmv_bf16(a, 13, n);
                EXPECT_EQ(bits_of(got), bits_of(want));
                std::vector<float> alone(m * n);
                for (std::int64_t r = 0; r < m; ++r) {
                    mx::simd::QmvArgs one = a;
                    one.m = 1;
                    one.x_words = xw.data() + r * c.k;
                    one.y = alone.data() + r * n;
                    kern->qmv_bf16(one, 0, n);
                }
                EXPECT_EQ(bits_of(alone), bits_of(want));
            }
        }
    }
}

// The many-row products' write of a block laid out by column: every size
// around the 16 x 16 blocks, strides wider than the block.
TEST(Simd, TransposeFloatsTurnsColumnsIntoRows) {
    std::vector<const mx::simd::Kernels*> sets = {&reference()};
    if (auto* k = mx::simd::kernels_for(Isa::avx512_bf16)) sets.push_back(k);
    for (std::int64_t rows : {1, 15, 16, 17, 40})
        for (std::int64_t cols : {1, 16, 23, 48}) {
            const std::int64_t ldc = rows + 5, ld = cols + 3;
            std::vector<float> c(cols * ldc);
            for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<float>(i);
            for (const auto* kern : sets) {
                SCOPED_TRACE(std::string(kern->name) + " " + std::to_string(rows) + "x" + std::to_string(cols));
                std::vector<float> out(rows * ld, -1.0f);
                kern->transpose_floats(c.data(), ldc, rows, cols, out.data(), ld);
                for (std::int64_t i = 0; i < rows; ++i)
                    for (std::int64_t j = 0; j < ld; ++j)
                        ASSERT_EQ(out[i * ld + j], j < cols ? c[j * ldc + i] : -1.0f) << i << " " << j;
            }
        }
}

TEST(Simd, HalfMatrixVectorAndDotAreBitIdenticalToScalar) {
    std::mt19937 gen(12);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (std::int64_t k : {16, 100, 257}) {
        const std::int64_t n = 23, m = 5;
        std::vector<float> x(m * k), wf(n * k);
        for (auto& v : x) v = dist(gen);
        for (auto& v : wf) v = dist(gen);
        std::vector<std::uint16_t> w(n * k);
        for (bool bf16 : {true, false}) {
            for (std::size_t i = 0; i < w.size(); ++i)
                w[i] = bf16 ? mx::float_to_bf16_bits(wf[i]) : mx::float_to_f16_bits(wf[i]);
            mx::simd::HalfMvArgs a{x.data(), m, k, w.data(), k, bf16, nullptr, n};
            std::vector<float> want(m * n), got(m * n);
            a.y = want.data();
            reference().half_mv(a, 0, n);
            // The scalar reference itself against a plain sum.
            for (std::int64_t j = 0; j < n; ++j) {
                double s = 0;
                for (std::int64_t i = 0; i < k; ++i)
                    s += double(x[i]) * (bf16 ? mx::bf16_bits_to_float(w[j * k + i]) : mx::f16_bits_to_float(w[j * k + i]));
                EXPECT_NEAR(want[j], s, 1e-4 * k);
            }
            for (const auto* kern : all_sets()) {
                SCOPED_TRACE(kern->name);
                a.y = got.data();
                kern->half_mv(a, 0, 3);
                kern->half_mv(a, 3, n);
                EXPECT_EQ(bits_of(got), bits_of(want));
                EXPECT_EQ(bits_of(rows_alone(a, n, kern->half_mv)), bits_of(want));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(kern->dot(x.data(), wf.data(), k)),
                          std::bit_cast<std::uint32_t>(reference().dot(x.data(), wf.data(), k)));
            }
        }
    }
}

TEST(Simd, AttentionRowKernelsAreBitIdenticalToScalar) {
    using E = mx::simd::Elem;
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    // Value rows with a stride of 130, as in a cache view, 77 keys; widths
    // below one block, of one and a half, with a ragged block after whole
    // ones, and the whole stride. Columns past the width stay as they were.
    const std::int64_t n = 77, stride = 130;
    std::vector<float> vf(n * stride), p(n), acc0(stride);
    for (auto* vec : {&vf, &p, &acc0})
        for (auto& x : *vec) x = dist(gen);
    std::vector<std::uint16_t> vb(vf.size()), vh(vf.size());
    for (std::size_t i = 0; i < vf.size(); ++i) vb[i] = mx::float_to_bf16_bits(vf[i]), vh[i] = mx::float_to_f16_bits(vf[i]);
    for (const std::int64_t dv : {7, 24, 100, 130})
        for (auto [v, t] : {std::pair<const void*, E>{vf.data(), E::f32}, {vb.data(), E::bf16}, {vh.data(), E::f16}}) {
            SCOPED_TRACE("width " + std::to_string(dv));
            std::vector<float> want = acc0;
            reference().weighted_rows(p.data(), n, 1, v, t, stride, n, dv, 0.5f, want.data(), dv);
            for (std::int64_t c = 0; c < stride; ++c) {
                double ref = 0.5 * acc0[c];
                for (std::int64_t j = 0; c < dv && j < n; ++j) {
                    const std::int64_t i = j * stride + c;
                    ref += p[j] * (t == E::f32 ? vf[i] : t == E::bf16 ? mx::bf16_bits_to_float(vb[i]) : mx::f16_bits_to_float(vh[i]));
                }
                if (c < dv) EXPECT_NEAR(want[c], ref, 1e-4) << "column " << c;
                else EXPECT_EQ(want[c], acc0[c]) << "column " << c;
            }
            for (const auto* kern : vector_sets()) {
                SCOPED_TRACE(kern->name);
                std::vector<float> got = acc0;
                kern->weighted_rows(p.data(), n, 1, v, t, stride, n, dv, 0.5f, got.data(), dv);
                EXPECT_EQ(bits_of(got), bits_of(want));
                // Three rows at once (the second and third with other weights)
                // give each row the bits it gets alone.
                std::vector<float> p3(3 * n), acc3(3 * dv), alone(3 * dv);
                for (std::size_t i = 0; i < p3.size(); ++i) p3[i] = p[i % n] * (1.0f + float(i / n));
                for (std::size_t i = 0; i < acc3.size(); ++i) acc3[i] = alone[i] = acc0[i % dv];
                kern->weighted_rows(p3.data(), n, 3, v, t, stride, n, dv, 0.5f, acc3.data(), dv);
                for (int r = 0; r < 3; ++r) reference().weighted_rows(p3.data() + r * n, n, 1, v, t, stride, n, dv, 0.5f, alone.data() + r * dv, dv);
                EXPECT_EQ(bits_of(acc3), bits_of(alone));
            }
        }
    // Scores of three query rows against the same rows used as keys: 77
    // keys (a last block of 13, read in place), head sizes with and without
    // a ragged block; every key against a plain loop.
    for (std::int64_t d : {64, 100}) {
        std::vector<float> q(3 * d);
        for (auto& x : q) x = dist(gen);
        for (auto [k, t] : {std::pair<const void*, E>{vf.data(), E::f32}, {vb.data(), E::bf16}, {vh.data(), E::f16}}) {
            const std::int64_t s_stride = 80;
            std::vector<float> want(3 * s_stride, -1.0f);
            reference().key_scores(q.data(), 3, k, t, stride, d, n, want.data(), s_stride);
            for (std::int64_t r : {0, 2})
                for (std::int64_t j = 0; j < n; ++j) {
                    double ref = 0;
                    for (std::int64_t c = 0; c < d; ++c) {
                        std::int64_t e = j * stride + c;
                        double x = t == E::f32 ? vf[e] : t == E::bf16 ? mx::bf16_bits_to_float(vb[e]) : mx::f16_bits_to_float(vh[e]);
                        ref += q[r * d + c] * x;
                    }
                    EXPECT_NEAR(want[r * s_stride + j], ref, 1e-4) << r << " " << j;
                }
            EXPECT_EQ(want[s_stride - 1], -1.0f);  // past the keys: untouched
            for (const auto* kern : vector_sets()) {
                SCOPED_TRACE(kern->name);
                std::vector<float> got(3 * s_stride, -1.0f);
                kern->key_scores(q.data(), 3, k, t, stride, d, n, got.data(), s_stride);
                EXPECT_EQ(bits_of(got), bits_of(want));
            }
        }
    }
    // One softmax step over 37 scores (two hidden by the mask) after an
    // earlier block whose maximum was 1.5 and sum 2.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> scores(37);
    for (auto& x : scores) x = 3.0f * dist(gen);
    scores[4] = scores[30] = -inf;
    float m = 1.5f, l = 2.0f;
    std::vector<float> want = scores;
    float alpha = reference().softmax_step(want.data(), 37, &m, &l);
    float top = *std::max_element(scores.begin(), scores.end());
    ASSERT_GT(top, 1.5f);
    EXPECT_EQ(m, top);
    EXPECT_NEAR(alpha, std::exp(1.5 - top), 1e-6);
    double sum = 0;
    for (int j = 0; j < 37; ++j) {
        EXPECT_NEAR(want[j], std::exp(double(scores[j]) - top), 1e-6);
        sum += std::exp(double(scores[j]) - top);
    }
    EXPECT_EQ(want[4], 0.0f);
    EXPECT_NEAR(l, 2.0 * alpha + sum, 1e-5);
    for (const auto* kern : vector_sets()) {
        SCOPED_TRACE(kern->name);
        std::vector<float> got = scores;
        float gm = 1.5f, gl = 2.0f;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(kern->softmax_step(got.data(), 37, &gm, &gl)), std::bit_cast<std::uint32_t>(alpha));
        EXPECT_EQ(bits_of(got), bits_of(want));
        EXPECT_EQ(gm, m);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(gl), std::bit_cast<std::uint32_t>(l));
    }
    // A row that sees no key yet keeps its state and weighs nothing.
    std::vector<float> hidden(20, -inf);
    float hm = -inf, hl = 0.0f;
    EXPECT_EQ(reference().softmax_step(hidden.data(), 20, &hm, &hl), 1.0f);
    EXPECT_EQ(hm, -inf);
    EXPECT_EQ(hl, 0.0f);
    EXPECT_EQ(hidden, std::vector<float>(20, 0.0f));
}

TEST(Simd, ExpIsWithinTwoUlpAndIdenticalOnEveryInstructionSet) {
    // Every 997th float from -104 to 89 (subnormal, tiny, near-one and
    // overflowing results), then the ends, specials and a ragged tail.
    std::vector<float> x;
    for (std::uint32_t b = 0; b <= std::bit_cast<std::uint32_t>(104.0f); b += 997) x.push_back(-std::bit_cast<float>(b));
    for (std::uint32_t b = 0; b <= std::bit_cast<std::uint32_t>(89.0f); b += 997) x.push_back(std::bit_cast<float>(b));
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> ends = {0.0f, -0.0f, 88.72283f, 88.72284f, 89.5f, 1e30f, inf, -103.2f, -103.98f, -110.0f, -inf};
    x.insert(x.end(), ends.begin(), ends.end());
    x.push_back(std::numeric_limits<float>::quiet_NaN());
    x.push_back(0.5f);  // n is not a multiple of 16
    std::vector<float> want(x.size());
    reference().exp(x.data(), want.data(), static_cast<std::int64_t>(x.size()));
    const std::size_t nan_at = x.size() - 2;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i == nan_at) continue;
        float exact = static_cast<float>(std::exp(static_cast<double>(x[i])));
        std::int64_t ulps = std::int64_t(std::bit_cast<std::uint32_t>(want[i])) - std::bit_cast<std::uint32_t>(exact);
        ASSERT_LE(std::abs(ulps), 2) << x[i] << " gives " << want[i] << ", exp is " << exact;
    }
    EXPECT_EQ(want[nan_at - ends.size()], 1.0f);
    EXPECT_TRUE(std::isnan(want[nan_at]));
    for (const auto* kern : vector_sets()) {
        SCOPED_TRACE(kern->name);
        std::vector<float> got(x.size());
        kern->exp(x.data(), got.data(), static_cast<std::int64_t>(x.size()));
        EXPECT_TRUE(std::isnan(got[nan_at]));
        got[nan_at] = want[nan_at] = 0.0f;
        EXPECT_EQ(bits_of(got), bits_of(want));
    }
}

TEST(Simd, LogIsWithinOneUlpAndIdenticalOnEveryInstructionSet) {
    // Every 997th positive normal float, the unit uniforms' cells and the
    // logs of them (what Gumbel noise takes), the ends, and a ragged tail.
    std::vector<float> x;
    for (std::uint32_t b = 0x00800000u; b <= 0x7f7fffffu; b += 997) x.push_back(std::bit_cast<float>(b));
    for (std::uint32_t k = 0; k < (1u << 23); k += 61) {
        const float u = (static_cast<float>(k) + 0.5f) * 0x1p-23f;
        x.push_back(u);
        x.push_back(-static_cast<float>(std::log(static_cast<double>(u))));
    }
    const std::vector<float> ends = {std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                                     1.0f, 2.0f, 0.5f, 0.70710677f, 0.70710683f, 1.4142135f, 1.4142137f,
                                     1.0f - 0x1p-24f, 1.0f + 0x1p-23f, 0.5f * 0x1p-23f};
    x.insert(x.end(), ends.begin(), ends.end());
    x.push_back(3.0f);  // n is not a multiple of 16
    std::vector<float> want(x.size());
    reference().log(x.data(), want.data(), static_cast<std::int64_t>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double exact = std::log(static_cast<double>(x[i]));
        const float near = static_cast<float>(exact);
        // One ulp of the result's size: the float distance from the nearest value.
        const double ulp = std::nextafter(std::abs(near), std::numeric_limits<float>::infinity()) - std::abs(near);
        ASSERT_LE(std::abs(want[i] - exact), ulp) << x[i] << " gives " << want[i] << ", ln is " << exact;
    }
    EXPECT_EQ(want[x.size() - 1 - ends.size() + 2], 0.0f);  // ln 1 (ends[2])
    for (const auto* kern : vector_sets()) {
        SCOPED_TRACE(kern->name);
        std::vector<float> got(x.size());
        kern->log(x.data(), got.data(), static_cast<std::int64_t>(x.size()));
        EXPECT_EQ(bits_of(got), bits_of(want));
    }
}

TEST(Simd, RmsNormRowIsBitIdenticalToScalar) {
    using E = mx::simd::Elem;
    std::mt19937 gen(6);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    for (std::int64_t d : {1024, 67}) {
        std::vector<float> xf(d), wf(d);
        for (auto& v : xf) v = dist(gen);
        for (auto& v : wf) v = dist(gen);
        std::vector<std::uint16_t> xb(d), wh(d);
        for (std::int64_t i = 0; i < d; ++i) xb[i] = mx::float_to_bf16_bits(xf[i]), wh[i] = mx::float_to_f16_bits(wf[i]);
        struct Case {
            const void* x;
            E xt;
            const void* w;
            E wt, ot;
        };
        for (const Case& c : {Case{xb.data(), E::bf16, xb.data(), E::bf16, E::bf16}, Case{xf.data(), E::f32, wh.data(), E::f16, E::f16},
                              Case{xb.data(), E::bf16, nullptr, E::f32, E::f32}}) {
            std::vector<float> want(d), got(d);  // room for d values of any type
            reference().rms_norm_row(c.x, c.xt, c.w, c.wt, 1e-5f, d, want.data(), c.ot);
            for (const auto* kern : vector_sets()) {
                SCOPED_TRACE(kern->name);
                std::fill(got.begin(), got.end(), 0.0f);
                kern->rms_norm_row(c.x, c.xt, c.w, c.wt, 1e-5f, d, got.data(), c.ot);
                EXPECT_EQ(bits_of(got), bits_of(want));
            }
        }
    }
}

TEST(Simd, QuantizedProductsDoNotDependOnThreadCount) {
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> wv(512 * 256), xv(40 * 256);
    for (auto& v : wv) v = dist(gen);
    for (auto& v : xv) v = dist(gen);
    mx::array w = mx::astype(mx::array(wv.data(), {512, 256}), mx::bfloat16);
    // Three rows (the matrix-vector kernel) and forty (the many-row weight product).
    mx::array few = mx::astype(mx::array(xv.data(), {3, 256}), mx::bfloat16);
    mx::array many = mx::astype(mx::array(xv.data(), {40, 256}), mx::bfloat16);
    auto run = [&](int threads) {
        mx::detail::set_thread_count(threads);
        std::vector<mx::array> outs;
        for (const char* mode : {"affine", "mxfp4", "nvfp4"}) {
            int group = std::string(mode) == "nvfp4" ? 16 : 32;
            auto q = mx::quantize(w, group, 4, mode);
            std::optional<mx::array> b;
            if (q.size() == 3) b = q[2];
            for (const mx::array& x : {few, many})
                outs.push_back(mx::quantized_matmul(x, q[0], q[1], b, true, group, 4, mode));
        }
        mx::eval(outs);
        std::vector<std::uint16_t> bits;
        for (auto& o : outs) {
            const auto* p = reinterpret_cast<const std::uint16_t*>(o.data<mx::bfloat16_t>());
            bits.insert(bits.end(), p, p + o.size());
        }
        mx::detail::set_thread_count(0);
        return bits;
    };
    EXPECT_EQ(run(1), run(16));
}

// Few bfloat16 rows against 4-bit weights (the products on the bfloat16 dot
// product, or its matrix tiles, where the machine has them): every row of a
// product of 2 to 32 rows has the bits of that row's product alone,
// whatever the thread count (which splits the output rows into tiles of its
// own, the last one short; 300 rows end in a partial block of 16 on the
// matrix tiles).
// Float32 scales make the result float32, so that no rounding to bfloat16
// hides a sum added in another order.
TEST(Simd, Bfloat16RowsOfABatchMatchTheirOneRowProductOnAnyThreadCount) {
    constexpr int n = 300, k = 640, rows = 32;
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> wv(n * k), xv(rows * k);
    for (auto& v : wv) v = dist(gen);
    for (auto& v : xv) v = dist(gen);
    const mx::array w(wv.data(), {n, k});
    const mx::array x = mx::astype(mx::array(xv.data(), {rows, k}), mx::bfloat16);
    auto bits = [](const mx::array& a) {
        const float* p = a.data<float>();
        return bits_of(std::vector<float>(p, p + a.size()));
    };
    base::Switches dots = base::switches();
    dots.mx_row_dots = true;
    const base::ScopedSwitches scoped(dots);
    const bool has_tiles = mx::detail::use_amx_tiles(true);
    for (auto [group, tiles] : {std::pair{64, true}, {128, true}, {64, false}, {128, false}}) {
        if (tiles && !has_tiles) continue;
        SCOPED_TRACE(std::to_string(group) + (tiles ? " on the matrix tiles" : " on the dot products"));
        mx::detail::use_amx_tiles(tiles);
        const auto q = mx::quantize(w, group, 4, "affine");
        auto product = [&](int first, int m) {
            mx::array y = mx::quantized_matmul(mx::slice(x, {first, 0}, {first + m, k}), q[0], q[1], q[2], true, group,
                                               4, "affine");
            y.eval();
            EXPECT_EQ(y.dtype(), mx::float32);
            return bits(y);
        };
        std::vector<std::uint32_t> alone;
        for (int r = 0; r < rows; ++r) {
            const std::vector<std::uint32_t> one = product(r, 1);
            alone.insert(alone.end(), one.begin(), one.end());
        }
        for (int threads : {1, 3, 16}) {
            SCOPED_TRACE(threads);
            mx::detail::set_thread_count(threads);
            for (int m : {2, 3, 7, 16, 24, 32}) {
                SCOPED_TRACE(m);
                EXPECT_EQ(product(0, m), std::vector<std::uint32_t>(alone.begin(), alone.begin() + m * n));
            }
        }
        mx::detail::set_thread_count(0);
    }
    mx::detail::use_amx_tiles(true);
}

// Rows of byte codes against interleaved words: on every set the bits of
// the documented order, written here from the values by group (laid out
// through the index functions), for widths of whole runs of 16 groups,
// groups after them and no whole run, over a range of rows that leaves its
// neighbours untouched. Codes, words and offsets reach their extremes.
TEST(Simd, InterleavedRowSumsFollowTheirOrderOnEverySet) {
    std::mt19937 gen(8);
    std::uniform_int_distribution<int> byte(0, 255), word(-32768, 32767), offset(-(1 << 27), 1 << 27);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const int rows = 5;
    for (std::int64_t groups : {1, 15, 16, 17, 48, 131}) {
        SCOPED_TRACE(groups);
        const std::int64_t n = 32 * groups;
        std::vector<std::uint8_t> q(rows * n), codes(rows * n);
        std::vector<std::int16_t> x(n), words(n);
        std::vector<std::uint16_t> scales(rows * groups);
        std::vector<std::int32_t> offsets(groups);
        std::vector<float> t(groups), weight(groups);
        for (std::int64_t i = 0; i < rows * n; ++i) q[i] = static_cast<std::uint8_t>(i % 97 == 0 ? 255 : byte(gen));
        for (std::int64_t i = 0; i < n; ++i) x[i] = static_cast<std::int16_t>(i % 89 == 0 ? -32768 : i % 83 == 0 ? 32767 : word(gen));
        for (auto& s : scales) s = mx::float_to_bf16_bits(std::ldexp(dist(gen), -8));
        for (std::int64_t g = 0; g < groups; ++g) {
            offsets[g] = offset(gen);
            t[g] = std::ldexp(dist(gen), -15);
            weight[g] = std::fabs(dist(gen));
        }
        for (std::int64_t g = 0; g < groups; ++g)
            for (int k = 0; k < 32; ++k) {
                words[mx::cpu::interleaved_word_index(n, g, k)] = x[g * 32 + k];
                for (int r = 0; r < rows; ++r) codes[r * n + mx::cpu::interleaved_byte_index(n, g, k)] = q[r * n + g * 32 + k];
            }
        // The order: lane i of 16 takes group i of each whole run, reduced
        // pairwise; the later groups one at a time.
        std::vector<float> want_dot(rows, -1.0f), want_weighted(rows, -1.0f);
        for (int r = 1; r < 4; ++r) {
            float lanes[16] = {}, weight_lanes[16] = {};
            const std::int64_t runs = groups / 16;
            auto group_sum = [&](std::int64_t g) {
                std::int32_t sum = -offsets[g];
                for (int k = 0; k < 32; ++k) sum += q[r * n + g * 32 + k] * x[g * 32 + k];
                return static_cast<float>(sum);
            };
            for (std::int64_t g = 0; g < runs * 16; ++g) {
                const float s = mx::bf16_bits_to_float(scales[r * groups + g]);
                lanes[g % 16] = std::fma(group_sum(g), s * t[g], lanes[g % 16]);
                weight_lanes[g % 16] = std::fma(s, weight[g], weight_lanes[g % 16]);
            }
            for (int w = 8; w >= 1; w /= 2)
                for (int i = 0; i < w; ++i) lanes[i] += lanes[i + w], weight_lanes[i] += weight_lanes[i + w];
            float dot = lanes[0], weighted = weight_lanes[0];
            for (std::int64_t g = runs * 16; g < groups; ++g) {
                const float s = mx::bf16_bits_to_float(scales[r * groups + g]);
                const float product = group_sum(g) * (s * t[g]), weight_product = s * weight[g];
                dot += product;
                weighted += weight_product;
            }
            want_dot[r] = dot, want_weighted[r] = weighted;
        }
        const mx::simd::InterleavedWords row{n, words.data(), offsets.data(), t.data(), weight.data()};
        for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512, Isa::avx512_bf16}) {
            const mx::simd::Kernels* kern = mx::simd::kernels_for(isa);
            if (!kern) continue;
            SCOPED_TRACE(kern->name);
            std::vector<float> dot(rows, -1.0f), weighted(rows, -1.0f);
            kern->interleaved_rows(codes.data(), scales.data(), row, 1, 4, dot.data(), weighted.data());
            EXPECT_EQ(bits_of(dot), bits_of(want_dot));
            EXPECT_EQ(bits_of(weighted), bits_of(want_weighted));
        }
    }
}

}  // namespace simd_test
