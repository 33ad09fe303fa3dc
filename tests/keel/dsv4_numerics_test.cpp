// The attention path's row kernels against references written from their
// definitions: E4M3 and E2M1 rounding by brute force over every code, the
// Hadamard transform as a Sylvester matrix product in double, and the
// rotary tail against a float64 YaRN rotation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "cpu_test_support.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/keel_variant.h"
#include "keel/keel_variant_testing.h"

namespace dsv4_numerics_test {

// The E4M3 value of code c (0..126), straight from the bit layout.
double fp8Value(int c) {
    const int e = c >> 3, m = c & 7;
    return e == 0 ? m * std::ldexp(1.0, -9) : (1.0 + m / 8.0) * std::ldexp(1.0, e - 7);
}

// The nearest code's value to a >= 0 by trying all of them, ties to the even code.
double fp8Nearest(double a) {
    int best = 0;
    for (int c = 1; c <= 126; ++c) {
        const double d = std::fabs(a - fp8Value(c)), db = std::fabs(a - fp8Value(best));
        if (d < db || (d == db && c % 2 == 0 && best % 2 != 0)) best = c;
    }
    return fp8Value(best);
}

std::vector<float> fp8Row(std::vector<float> row) {
    row.resize(512, 0.0f);
    dsv4_fp8_kv_quantize_row_inplace_cpu(row.data(), 512, 64);
    return row;
}

TEST(Fp8KvRow, KeepsTheMaximumRoundsTiesToEvenAndLeavesTheTail) {
    std::vector<float> row(512, 0.0f);
    row[0] = 448.0f;
    row[1] = 0.53125f;   // halfway between 0.5 (code 48) and 0.5625 (code 49)
    row[2] = -0.59375f;  // halfway between 0.5625 (49) and 0.625 (50)
    row[64] = NAN;       // second block: NaN is ignored by the maximum and stored as +448 x scale
    row[65] = 3.0f;
    row[448] = 0.123456f;  // rotary tail
    const std::vector<float> out = fp8Row(row);
    EXPECT_EQ(out[0], 448.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], -0.625f);
    const float scale = std::ldexp(1.0f, static_cast<int>(std::ceil(std::log2(3.0f / 448.0f))));
    EXPECT_EQ(out[64], 448.0f * scale);
    EXPECT_EQ(out[65], 3.0f);
    EXPECT_EQ(out[448], 0.123456f);
    for (int i = 128; i < 448; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), 0u) << "zero block " << i;
}

TEST(Fp8KvRow, EveryValueIsTheNearestCodeByBruteForce) {
    const std::vector<float> row = keel_test::seeded(31, 448, 5.0f);
    std::vector<float> in = row;
    in.resize(512, 0.0f);
    const std::vector<float> out = fp8Row(in);
    for (int b = 0; b < 448; b += 64) {
        float amax = 0.0f;
        for (int i = 0; i < 64; ++i) amax = std::max(amax, std::fabs(row[b + i]));
        const double scale = std::ldexp(1.0, static_cast<int>(std::ceil(std::log2(amax * (1.0f / 448.0f)))));
        for (int i = b; i < b + 64; ++i) {
            const double a = std::fabs(static_cast<double>(row[i] * static_cast<float>(1.0 / scale)));
            const double want = std::copysign(fp8Nearest(std::min(a, 448.0)) * scale, row[i]);
            EXPECT_EQ(out[i], static_cast<float>(want)) << i << " from " << row[i];
        }
    }
}

TEST(Fp8KvRow, TheMidpointsOfEveryPairOfCodesAndTheirNeighboursRoundAsTheBruteForce) {
    // Blocks led by 448 keep scale 1, so each value meets the grid as it is:
    // every midpoint (a tie, exact in float) and the floats either side of it.
    std::vector<float> values;
    for (int c = 0; c < 126; ++c) {
        const float mid = static_cast<float>((fp8Value(c) + fp8Value(c + 1)) / 2.0);
        for (float v : {std::nextafter(mid, 0.0f), mid, std::nextafter(mid, 448.0f)}) values.push_back(v);
    }
    for (std::size_t first = 0; first < values.size(); first += 7 * 63) {
        std::vector<float> row(448, 0.0f), want(448, 0.0f);
        for (int b = 0; b < 7; ++b) row[b * 64] = want[b * 64] = 448.0f;
        for (std::size_t k = first; k < values.size() && k < first + 7 * 63; ++k) {
            const std::size_t at = (k - first) / 63 * 64 + 1 + (k - first) % 63;
            row[at] = values[k];
            want[at] = static_cast<float>(fp8Nearest(values[k]));
        }
        const std::vector<float> out = fp8Row(row);
        for (std::size_t i = 0; i < 448; ++i) EXPECT_EQ(out[i], want[i]) << i << " from " << row[i];
    }
}

TEST(Fp4Activation, RoundsToTheE2M1GridWithEvenTies) {
    std::vector<float> row = {6.0f, 5.0f, 2.5f, -2.5f, 0.25f, 0.75f, 1.25f, 1.75f, 3.5f, -0.1f, NAN};
    row.resize(32, 0.0f);
    dsv4_fp4_act_quantize_row_inplace_cpu(row.data(), 32);
    const std::vector<float> want = {6.0f, 4.0f, 2.0f, -2.0f, 0.0f, 1.0f, 1.0f, 2.0f, 4.0f, -0.0f, 6.0f};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(row[i], want[i]) << i;
    // A block of maximum 12 takes scale 2.
    std::vector<float> scaled(32, 0.0f);
    scaled[0] = 12.0f;
    scaled[1] = 5.0f;
    dsv4_fp4_act_quantize_row_inplace_cpu(scaled.data(), 32);
    EXPECT_EQ(scaled[0], 12.0f);
    EXPECT_EQ(scaled[1], 4.0f);
}

TEST(Hadamard128, IsTheScaledSylvesterProductAndItsOwnInverse) {
    std::vector<float> e0(128, 0.0f);
    e0[0] = 1.0f;
    dsv4_hadamard128_inplace_cpu(e0.data());
    for (float v : e0) EXPECT_EQ(v, 0.088388346f);
    const std::vector<float> x = keel_test::seeded(8, 128, 2.0f);
    std::vector<float> y = x;
    dsv4_hadamard128_inplace_cpu(y.data());
    for (int i = 0; i < 128; ++i) {
        double want = 0.0;
        for (int j = 0; j < 128; ++j) want += (std::popcount(static_cast<unsigned>(i & j)) % 2 ? -1.0 : 1.0) * x[j];
        EXPECT_NEAR(y[i], want / std::sqrt(128.0), 1e-6) << i;
    }
    dsv4_hadamard128_inplace_cpu(y.data());
    for (int i = 0; i < 128; ++i) EXPECT_NEAR(y[i], x[i], 1e-6) << i;
}

// The rotary tail in float64: base 10,000 without scaling on a layer
// without compression, base 160,000 with YaRN (factor 16, betas 32 and 1,
// original context 65,536) on compressed layers.
std::vector<double> ropeReference(const std::vector<float>& x, std::uint32_t D, std::uint32_t pos, bool compressed) {
    const double R = 64, base = compressed ? 160000.0 : 10000.0, factor = 16.0, n = 65536.0;
    const double low = std::max(0.0, std::floor(R * std::log(n / (32.0 * 2 * M_PI)) / (2 * std::log(base))));
    const double high = std::min(R - 1, std::ceil(R * std::log(n / (1.0 * 2 * M_PI)) / (2 * std::log(base))));
    std::vector<double> out(x.begin(), x.end());
    for (std::uint32_t k = 0; k < 32; ++k) {
        const double extrap = pos * std::pow(base, -2.0 * k / R);
        double theta = extrap;
        if (compressed) {
            const double y = std::clamp((k - low) / std::max(high - low, 0.001), 0.0, 1.0);
            theta = extrap / factor * y + extrap * (1 - y);
        }
        const double a = x[D - 64 + 2 * k], b = x[D - 64 + 2 * k + 1];
        out[D - 64 + 2 * k] = a * std::cos(theta) - b * std::sin(theta);
        out[D - 64 + 2 * k + 1] = a * std::sin(theta) + b * std::cos(theta);
    }
    return out;
}

TEST(RopeTail, MatchesTheFloat64YarnRotationAndInverseUndoesIt) {
    const keel_model_variant saved = keel_active_variant;
    keel_active_variant = keel_variant_rows[KEEL_VARIANT_FLASH];
    keel_active_variant.n_layer = 3;
    const std::uint32_t saved_ratios[3] = {keel_layer_compress_ratio[0], keel_layer_compress_ratio[1],
                                           keel_layer_compress_ratio[2]};
    keel_layer_compress_ratio[0] = 0;
    keel_layer_compress_ratio[1] = 4;
    keel_layer_compress_ratio[2] = 128;
    const std::uint32_t D = 128;
    for (std::uint32_t layer : {0u, 1u, 2u})
        for (std::uint32_t pos : {0u, 1u, 7u, 300u}) {
            SCOPED_TRACE(testing::Message() << "layer " << layer << " pos " << pos);
            const std::vector<float> x = keel_test::seeded(40 + pos, 2 * D, 1.0f);
            std::vector<float> y = x;
            rope_tail_layer_inplace(y.data(), 2, D, 64, pos, layer, false);
            for (std::uint32_t h = 0; h < 2; ++h) {
                const std::vector<float> head(x.begin() + h * D, x.begin() + (h + 1) * D);
                const std::vector<double> want = ropeReference(head, D, pos, layer != 0);
                for (std::uint32_t i = 0; i < D; ++i) ASSERT_NEAR(y[h * D + i], want[i], 2e-3) << i;
                for (std::uint32_t i = 0; i < D - 64; ++i) ASSERT_EQ(y[h * D + i], x[h * D + i]);
            }
            rope_tail_layer_inplace(y.data(), 2, D, 64, pos, layer, true);
            for (std::uint32_t i = 0; i < 2 * D; ++i) ASSERT_NEAR(y[i], x[i], 1e-5) << i;
        }
    // The batch worker rotates row t at first position + t.
    std::vector<float> rows = keel_test::seeded(5, 3 * D, 1.0f), one = rows;
    rope_tail_batch_task task{rows.data(), D, 1, D, 64, 10, 1, false};
    rope_tail_batch_worker(&task, 0, 3);
    for (std::uint32_t t = 0; t < 3; ++t) rope_tail_layer_inplace(one.data() + t * D, 1, D, 64, 10 + t, 1, false);
    for (std::uint32_t i = 0; i < 3 * D; ++i) ASSERT_EQ(keel_test::bitsOf(rows[i]), keel_test::bitsOf(one[i]));
    for (std::uint32_t l = 0; l < 3; ++l) keel_layer_compress_ratio[l] = saved_ratios[l];
    keel_active_variant = saved;
}

}  // namespace dsv4_numerics_test
