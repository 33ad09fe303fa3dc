// The KV compressor's host pooling and the minifloat round trip, against
// plain loops written here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "deepseek_v4/compressor.h"
#include "deepseek_v4/minifloat.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace compressor_test {

using deepseek_v4::CompressorRing;
using deepseek_v4::CompressorWeights;

TEST(Dsv4Minifloat, HostAndArrayRoundTripsAgreeBitForBit) {
    for (const deepseek_v4::MinifloatProfile& profile : {deepseek_v4::kFp8, deepseek_v4::kFp4}) {
        for (float spread : {1e-6f, 0.01f, 3.0f, 900.0f}) {
            // 40 blocks: more than one chunk of the pool's split.
            const int n = static_cast<int>(profile.block) * 40;
            mx::array x = mx::multiply(mx::random::normal({n}), mx::array(spread));
            x.eval();
            std::vector<float> host(x.data<float>(), x.data<float>() + n);
            deepseek_v4::simInPlace(host, profile);
            auto y = deepseek_v4::gpuSim(mx::reshape(x, {40, -1}), profile);
            ASSERT_TRUE(y.has_value());
            y->eval();
            ASSERT_EQ(y->shape(), (mx::Shape{40, static_cast<int>(profile.block)}));
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(host[i]), std::bit_cast<std::uint32_t>(y->data<float>()[i]))
                    << profile.code_max << " " << spread << " " << i << " " << host[i];
        }
        // Only whole blocks can be rounded.
        EXPECT_FALSE(deepseek_v4::gpuSim(mx::zeros({static_cast<int>(profile.block) + 1}), profile));
    }
}

TEST(Dsv4Minifloat, TiesGoToEvenAndPowerOfTwoRatiosGiveThatScale) {
    struct Case {
        deepseek_v4::MinifloatProfile profile;
        std::vector<float> in, out;
    };
    // E4M3 with amax 448 (scale 1): between 8 and 9 the quantum is 1, so 8.5
    // goes to 8 and 9.5 to 10; E2M1 with amax 6 (scale 1): 2.5 lies between
    // 2 and 3 and goes to 2, 3.5 to 4; amax 12 makes the scale exactly 2.
    const std::vector<Case> cases = {
        {deepseek_v4::kFp8, {448.0f, 8.5f, 9.5f, -8.5f}, {448.0f, 8.0f, 10.0f, -8.0f}},
        {deepseek_v4::kFp4, {6.0f, 2.5f, 3.5f, 0.0f}, {6.0f, 2.0f, 4.0f, 0.0f}},
        {deepseek_v4::kFp4, {12.0f, 5.0f, 7.0f, -1.0f}, {12.0f, 4.0f, 8.0f, -1.0f}},
    };
    for (const Case& c : cases) {
        std::vector<float> v = c.in;
        deepseek_v4::simInPlace(v, c.profile);
        EXPECT_EQ(v, c.out) << c.in[0];
    }
}

// A compressor of head dim d and ratio r with zero positional bias, no norm
// weight and a rotary table of angle 0 (so the rotation is the identity).
struct Small {
    std::size_t d, rope;
    std::uint64_t ratio;
    std::vector<float> ape;
    CompressorWeights weights;
    CompressorRing ring;
    deepseek_v4::FreqTable table;

    Small(std::size_t d_, std::size_t rope_, std::uint64_t ratio_) : d(d_), rope(rope_), ratio(ratio_) {
        const std::size_t coff = ratio == 4 ? 2 : 1;
        ape.assign(ratio * coff * d, 0.0f);
        weights.ape_host = ape;
        weights.coff = coff;
        weights.head_dim = d;
        ring.rows = ratio * coff;
        ring.stride = coff * d;
        ring.kv.assign(ring.rows * ring.stride, 0.0f);
        ring.score.assign(ring.rows * ring.stride, -std::numeric_limits<float>::infinity());
        table.half = rope / 2;
        table.cos.assign(64 * table.half, 1.0f);
        table.sin.assign(64 * table.half, 0.0f);
    }
    void push(const std::vector<float>& kv, const std::vector<float>& score, std::uint64_t p, bool indexer = false) {
        deepseek_v4::PushShape shape{1e-6f, rope};
        ASSERT_TRUE(deepseek_v4::compressorPush(shape, weights, ring, kv.data(), score.data(), p, ratio, indexer,
                                                table));
    }
};

// RMS norm of a row (weight 1), as the compressor applies it.
std::vector<float> normed(std::vector<double> row) {
    double ssq = 0;
    for (double v : row) ssq += v * v;
    const float f = static_cast<float>(1.0 / std::sqrt(ssq / row.size() + 1e-6));
    std::vector<float> out;
    for (double v : row) out.push_back(static_cast<float>(v) * f);
    return out;
}

TEST(Dsv4Compressor, RatioOneMakesOneRowPerPositionWithWeightOne) {
    Small c(64 + 8, 8, 1);
    std::vector<float> kv(c.d), score(c.d, 5.0f);
    for (std::size_t j = 0; j < c.d; ++j) kv[j] = std::sin(0.7 * j) * 3;
    c.push(kv, score, 0);
    c.push(kv, score, 1);
    ASSERT_EQ(c.ring.output.size(), 2 * c.d);
    std::vector<float> want = normed(std::vector<double>(kv.begin(), kv.end()));
    std::vector<float> tail(want.end() - 8, want.end());
    deepseek_v4::simInPlace(std::span(want).first(64), deepseek_v4::kFp8);
    for (std::size_t j = 0; j < c.d; ++j) EXPECT_FLOAT_EQ(c.ring.output[j], want[j]) << j;
    // The rotary tail stays unrounded.
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(c.ring.output[64 + j], tail[j]);
}

TEST(Dsv4Compressor, OverlappedWindowsPoolTheirOwnAndThePreviousFirstHalf) {
    Small c(66, 2, 4);
    const std::size_t d = c.d;
    // Position p: kv first half p + 1 + j/100, second half 10 × (p + 1); scores p / 4 (first half) and
    // −p / 3 (second half).
    auto kv_of = [&](std::uint64_t p) {
        std::vector<float> kv(2 * d);
        for (std::size_t j = 0; j < d; ++j) {
            kv[j] = static_cast<float>(p + 1) + j / 100.0f;
            kv[d + j] = 10.0f * static_cast<float>(p + 1) + j / 50.0f;
        }
        return kv;
    };
    auto score_of = [&](std::uint64_t p) {
        std::vector<float> s(2 * d);
        for (std::size_t j = 0; j < d; ++j) {
            s[j] = static_cast<float>(p) / 4.0f;
            s[d + j] = -static_cast<float>(p) / 3.0f;
        }
        return s;
    };
    for (std::uint64_t p = 0; p < 8; ++p) c.push(kv_of(p), score_of(p), p);
    ASSERT_EQ(c.ring.output.size(), 2 * d);
    // Window k pools, per feature j, its own positions' second-half columns
    // and (k > 0) the previous window's first-half columns.
    for (std::uint64_t k = 0; k < 2; ++k) {
        std::vector<double> pooled(d);
        for (std::size_t j = 0; j < d; ++j) {
            std::vector<std::pair<double, double>> rows;  // score, kv
            for (std::uint64_t p = 4 * k; p < 4 * k + 4; ++p) rows.push_back({score_of(p)[d + j], kv_of(p)[d + j]});
            if (k > 0)
                for (std::uint64_t p = 0; p < 4; ++p) rows.push_back({score_of(p)[j], kv_of(p)[j]});
            double m = -1e300, s = 0, a = 0;
            for (auto [sc, v] : rows) m = std::max(m, sc);
            for (auto [sc, v] : rows) {
                s += std::exp(sc - m);
                a += std::exp(sc - m) * v;
            }
            pooled[j] = static_cast<float>(a / s);
        }
        std::vector<float> want = normed(pooled);
        deepseek_v4::simInPlace(std::span(want).first(64), deepseek_v4::kFp8);
        for (std::size_t j = 0; j < d; ++j) EXPECT_NEAR(c.ring.output[k * d + j], want[j], 1e-6) << k << " " << j;
    }
}

TEST(Dsv4Compressor, IndexerRowsAreHadamardRotatedThenRoundedWhole) {
    Small c(32, 2, 4);
    std::vector<float> kv(64), score(64, 0.0f);
    for (std::size_t j = 0; j < 64; ++j) kv[j] = std::cos(1.3 * j);
    for (std::uint64_t p = 0; p < 4; ++p) c.push(kv, score, p, true);
    ASSERT_EQ(c.ring.output.size(), 32u);
    std::vector<float> row = normed(std::vector<double>(kv.begin() + 32, kv.end()));
    std::vector<float> h(32, 0.0f);
    for (std::size_t j = 0; j < 32; ++j)
        for (std::size_t i = 0; i < 32; ++i)
            h[j] += row[i] * ((std::popcount(i & j) % 2 == 0) ? 1.0f : -1.0f) / std::sqrt(32.0f);
    deepseek_v4::simInPlace(h, deepseek_v4::kFp4);
    for (std::size_t j = 0; j < 32; ++j) EXPECT_NEAR(c.ring.output[j], h[j], 1e-5) << j;
}

}  // namespace compressor_test
