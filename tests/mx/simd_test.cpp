// The SIMD kernels against their scalar reference (bit for bit), and
// products that must not depend on the thread count.
#include "simd/simd.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "mx/dtype.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "thread_pool.h"

namespace {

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
                                {F::affine4, 4, S::bf16, 64, 8192},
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
        for (std::int64_t m : {1, 3, 11}) {
            std::vector<float> x(m * k);
            for (auto& v : x) v = dist(gen);
            mx::simd::QmvArgs a = weight;
            a.x = x.data();
            a.m = m;
            a.y_stride = n;
            std::vector<float> want(m * n), got(m * n);
            a.y = want.data();
            reference().qmv(a, 0, n);
            for (const auto* kern : vector_sets()) {
                SCOPED_TRACE(kern->name);
                a.y = got.data();
                kern->qmv(a, 0, n);
                EXPECT_EQ(bits_of(got), bits_of(want));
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

TEST(Simd, HalfMatrixVectorAndDotAreBitIdenticalToScalar) {
    std::mt19937 gen(12);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (std::int64_t k : {16, 100, 257}) {
        const std::int64_t n = 9, m = 5;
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
            for (const auto* kern : vector_sets()) {
                SCOPED_TRACE(kern->name);
                a.y = got.data();
                kern->half_mv(a, 0, n);
                EXPECT_EQ(bits_of(got), bits_of(want));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(kern->dot(x.data(), wf.data(), k)),
                          std::bit_cast<std::uint32_t>(reference().dot(x.data(), wf.data(), k)));
            }
        }
    }
}

TEST(Simd, AttentionRowKernelsAreBitIdenticalToScalar) {
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    const std::int64_t d = 40, stride = 80, dv = 96;
    std::vector<float> q(d), kt(d * stride), v(stride * dv), p(stride), acc0(dv);
    for (auto* vec : {&q, &kt, &v, &p, &acc0})
        for (auto& x : *vec) x = dist(gen);
    std::vector<float> want(stride), got(stride), acc_want = acc0, acc_got = acc0;
    reference().row_scores(q.data(), kt.data(), d, stride, 80, want.data());
    reference().weighted_rows(p.data(), v.data(), 77, dv, 0.5f, acc_want.data());
    double s5 = 0;
    for (std::int64_t c = 0; c < d; ++c) s5 += double(q[c]) * kt[c * stride + 5];
    EXPECT_NEAR(want[5], s5, 1e-4);
    for (const auto* kern : vector_sets()) {
        SCOPED_TRACE(kern->name);
        kern->row_scores(q.data(), kt.data(), d, stride, 80, got.data());
        EXPECT_EQ(bits_of(got), bits_of(want));
        acc_got = acc0;
        kern->weighted_rows(p.data(), v.data(), 77, dv, 0.5f, acc_got.data());
        EXPECT_EQ(bits_of(acc_got), bits_of(acc_want));
    }
}

TEST(Simd, QuantizedProductsDoNotDependOnThreadCount) {
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> wv(512 * 256), xv(40 * 256);
    for (auto& v : wv) v = dist(gen);
    for (auto& v : xv) v = dist(gen);
    mx::array w = mx::astype(mx::array(wv.data(), {512, 256}), mx::bfloat16);
    // Three rows (the matrix-vector kernel) and forty (dequantized blocks and sgemm).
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

}  // namespace
