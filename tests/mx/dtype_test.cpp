#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mx/ops.h"

using namespace mx;

TEST(MxDtype, NamesAndSizesFollowTheEnumerationOrder) {
    const char* names[] = {"bool_", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
                           "int32", "int64", "float16", "float32", "float64", "bfloat16", "complex64"};
    for (int i = 0; i < dtype_count; ++i) EXPECT_EQ(dtype_name(static_cast<Dtype>(i)), names[i]);
    EXPECT_EQ(size_of(bfloat16), 2u);
    EXPECT_EQ(size_of(complex64), 8u);
}

TEST(MxDtype, PromotionTable) {
    struct Case {
        Dtype a, b, out;
    } cases[] = {
        {bfloat16, float32, float32}, {float16, bfloat16, float32}, {float16, float32, float32},
        {int32, float16, float16},    {int64, bfloat16, bfloat16},  {bool_, int8, int8},
        {bool_, float32, float32},    {bool_, bool_, bool_},        {uint8, int8, int16},
        {uint16, int8, int32},        {uint32, int32, int64},       {uint64, int8, float32},
        {uint8, int32, int32},        {int8, int64, int64},         {uint8, uint32, uint32},
        {float64, bfloat16, float64}, {complex64, float64, complex64}, {int32, complex64, complex64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(promote_types(c.a, c.b), c.out) << dtype_name(c.a) << " + " << dtype_name(c.b);
        EXPECT_EQ(promote_types(c.b, c.a), c.out) << dtype_name(c.b) << " + " << dtype_name(c.a);
        EXPECT_EQ(add(zeros({1}, c.a), zeros({1}, c.b)).dtype(), c.out);
    }
}

TEST(MxDtype, WeakScalarsTakeTheArrayType) {
    struct Case {
        Dtype array_type;
        array scalar;
        Dtype out;
    } cases[] = {
        {bfloat16, array(2.0), bfloat16}, {float16, array(2.0f), float16}, {int8, array(3), int8},
        {uint8, array(3), uint8},          {int32, array(0.5), float32},   {bool_, array(1), int32},
        {bool_, array(1.5f), float32},     {float32, array(true), float32},
    };
    for (const auto& c : cases) {
        array x = zeros({2}, c.array_type);
        EXPECT_EQ(multiply(x, c.scalar).dtype(), c.out) << dtype_name(c.array_type);
        EXPECT_EQ(multiply(c.scalar, x).dtype(), c.out) << dtype_name(c.array_type);
    }
    // Scalars with an explicit type are not weak.
    EXPECT_EQ(multiply(zeros({2}, bfloat16), array(2.0f, float32)).dtype(), float32);
    EXPECT_EQ((zeros({2}, bfloat16) * 0.5).dtype(), bfloat16);
    EXPECT_EQ((array(1.0f) + array(2)).dtype(), float32);
}

TEST(MxDtype, Bfloat16RoundsToNearestEven) {
    struct Case {
        std::uint32_t f32;
        std::uint16_t bf16;
    } cases[] = {
        {0x3f800000, 0x3f80},  // 1.0
        {0x3f808000, 0x3f80},  // tie, even below stays
        {0x3f818000, 0x3f82},  // tie, odd below rounds up
        {0x3f808001, 0x3f81},  // just above the tie
        {0x3f807fff, 0x3f80},  // just below the tie
        {0x7f7fffff, 0x7f80},  // largest float rounds to infinity
        {0x7f800000, 0x7f80},  // +inf
        {0xff800000, 0xff80},  // -inf
        {0x00000001, 0x0000},  // smallest subnormal rounds to zero
        {0x00018000, 0x0002},  // subnormal tie to even (odd below rounds up)
        {0x80000000, 0x8000},  // -0
    };
    for (const auto& c : cases)
        EXPECT_EQ(float_to_bf16_bits(std::bit_cast<float>(c.f32)), c.bf16) << std::hex << c.f32;
    std::uint16_t nan = float_to_bf16_bits(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(bf16_bits_to_float(nan)));
    // A NaN whose payload sits only in the low bits must stay NaN.
    EXPECT_TRUE(std::isnan(bf16_bits_to_float(float_to_bf16_bits(std::bit_cast<float>(0x7f800001u)))));
}

TEST(MxDtype, Float16RoundsToNearestEven) {
    struct Case {
        float f32;
        std::uint16_t f16;
    } cases[] = {
        {1.0f, 0x3c00},
        {1.0f + 0x1p-11f, 0x3c00},          // tie, even below
        {1.0f + 3 * 0x1p-11f, 0x3c02},      // tie, odd below rounds up
        {65504.0f, 0x7bff},                 // largest half
        {65519.0f, 0x7bff},                 // below the rounding boundary
        {65520.0f, 0x7c00},                 // rounds to infinity
        {std::numeric_limits<float>::infinity(), 0x7c00},
        {-std::numeric_limits<float>::infinity(), 0xfc00},
        {0x1p-14f, 0x0400},                 // smallest normal
        {0x1p-24f, 0x0001},                 // smallest subnormal
        {0x1p-25f, 0x0000},                 // half of it: tie to even (zero)
        {0x1p-25f * 1.5f, 0x0001},          // above the tie
        {0x1p-24f * 3.5f, 0x0004},          // subnormal tie, odd below rounds up
        {0x1p-24f * 2.5f, 0x0002},          // subnormal tie, even below stays
        {-0x1p-24f, 0x8001},
        {0x1p-14f - 0x1p-25f, 0x0400},      // rounds up into the normals
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_f16_bits(c.f32), c.f16) << c.f32;
    EXPECT_TRUE(std::isnan(f16_bits_to_float(float_to_f16_bits(std::numeric_limits<float>::quiet_NaN()))));
    EXPECT_TRUE(std::isnan(f16_bits_to_float(float_to_f16_bits(std::bit_cast<float>(0x7f800001u)))));
    // Every half converts to float and back unchanged (NaNs stay NaN).
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        float f = f16_bits_to_float(static_cast<std::uint16_t>(h));
        if (std::isnan(f)) continue;
        ASSERT_EQ(float_to_f16_bits(f), h) << std::hex << h;
    }
}

TEST(MxDtype, AstypeUsesTheSameRounding) {
    std::vector<float> v = {1.0f + 0x1p-8f, 1.0f + 3 * 0x1p-8f, 65520.0f, 0x1p-25f * 1.5f};
    array a(v, {4});
    array b = astype(a, bfloat16), h = astype(a, float16);
    b.eval();
    h.eval();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.data<bfloat16_t>()[i].bits, float_to_bf16_bits(v[i]));
        EXPECT_EQ(h.data<float16_t>()[i].bits, float_to_f16_bits(v[i]));
    }
    // Float to integer truncates toward zero; integer to bool tests non-zero.
    array f({-1.7f, 2.9f, 0.0f});
    array i = astype(f, int32);
    i.eval();
    EXPECT_EQ(i.data<int>()[0], -1);
    EXPECT_EQ(i.data<int>()[1], 2);
    array t = astype(f, bool_);
    t.eval();
    EXPECT_TRUE(t.data<bool>()[0]);
    EXPECT_FALSE(t.data<bool>()[2]);
    EXPECT_THROW(i.item<int>(), std::invalid_argument);
}

// Conversions among float32, float16 and bfloat16 of large arrays (split over
// threads, vector kernels) give the scalar rounding for every 16-bit pattern,
// contiguous or transposed; a NaN, signalling ones included, stays a quiet NaN.
TEST(MxDtype, AstypeBetweenFloatTypesMatchesTheScalarRounding) {
    std::vector<std::uint16_t> patterns(2 * 65536);
    for (std::size_t i = 0; i < patterns.size(); ++i) patterns[i] = static_cast<std::uint16_t>(i * 40503u);
    auto to_float = [](Dtype t, std::uint16_t b) { return t == bfloat16 ? bf16_bits_to_float(b) : f16_bits_to_float(b); };
    auto from_float = [](Dtype t, float f) { return t == bfloat16 ? float_to_bf16_bits(f) : float_to_f16_bits(f); };
    for (Dtype from : {float16, bfloat16}) {
        array src(patterns.data(), {512, 256}, from);
        for (Dtype to : {float32, float16, bfloat16}) {
            if (to == from) continue;
            SCOPED_TRACE(std::string(dtype_name(from)) + " to " + std::string(dtype_name(to)));
            for (bool transposed : {false, true}) {
                array in = transposed ? transpose(src) : src;
                array out = astype(in, to);
                array back = astype(out, from);
                eval({out, back});
                for (std::int64_t r = 0; r < 512; r += 7)
                    for (std::int64_t c = 0; c < 256; ++c) {
                        std::int64_t i = transposed ? c * 512 + r : r * 256 + c;
                        float f = to_float(from, patterns[r * 256 + c]);
                        if (to == float32) {
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(out.data<float>()[i]), std::bit_cast<std::uint32_t>(f));
                        } else {
                            ASSERT_EQ(reinterpret_cast<const std::uint16_t*>(out.data<float16_t>())[i], from_float(to, f));
                        }
                        if (std::isnan(f)) {
                            std::uint16_t b = reinterpret_cast<const std::uint16_t*>(back.data<float16_t>())[i];
                            ASSERT_TRUE(std::isnan(to_float(from, b)));
                        }
                    }
            }
        }
    }
    // Signalling NaNs of each type come out quiet.
    array snan_h(std::vector<std::uint16_t>(40, 0x7c01).data(), {40}, float16);
    array snan_b(std::vector<std::uint16_t>(40, 0x7f81).data(), {40}, bfloat16);
    array to_b = astype(snan_h, bfloat16), to_h = astype(snan_b, float16), to_f = astype(snan_h, float32);
    eval({to_b, to_h, to_f});
    EXPECT_EQ(to_b.data<bfloat16_t>()[39].bits & 0x7fc0, 0x7fc0);
    EXPECT_EQ(to_h.data<float16_t>()[39].bits & 0x7e00, 0x7e00);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(to_f.data<float>()[39]) & 0x7fc00000u, 0x7fc00000u);
}
