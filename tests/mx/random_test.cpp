// Counter-based random numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mx/random.h"
#include "random_transforms.h"
#include "test_util.h"
#include "thread_pool.h"

using namespace mx;
using namespace mx_test;

TEST(MxRandom, KeyedDrawsArePureFunctionsOfKeyAndShape) {
    array k = random::key(42);
    EXPECT_EQ(k.dtype(), uint32);
    EXPECT_EQ(values(k), (std::vector<double>{0, 42}));
    std::vector<double> a = values(random::normal({1000}, float32, 0.0f, 1.0f, k));
    std::vector<double> b = values(random::normal({1000}, float32, 0.0f, 1.0f, random::key(42)));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, values(random::normal({1000}, float32, 0.0f, 1.0f, random::key(43))));
    // Unkeyed draws advance the global key; seeding makes them repeatable.
    random::seed(7);
    std::vector<double> u1 = values(random::uniform({8}));
    std::vector<double> u2 = values(random::uniform({8}));
    random::seed(7);
    EXPECT_EQ(values(random::uniform({8})), u1);
    EXPECT_NE(u1, u2);
}

TEST(MxRandom, IdenticalAcrossThreadCounts) {
    array k = random::key(1234);
    std::vector<double> many = values(random::bits({1 << 18}, 4, k));
    mx::detail::set_thread_count(1);
    std::vector<double> one = values(random::bits({1 << 18}, 4, k));
    mx::detail::set_thread_count(3);
    std::vector<double> three = values(random::bits({1 << 18}, 4, k));
    mx::detail::set_thread_count(0);
    EXPECT_EQ(many, one);
    EXPECT_EQ(many, three);
}

// Threefry-2x32 with 20 rounds, one counter pair at a time.
std::pair<std::uint32_t, std::uint32_t> plainThreefry(std::uint32_t k0, std::uint32_t k1, std::uint64_t j) {
    const int rotations[8] = {13, 15, 26, 6, 17, 29, 16, 24};
    const std::uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
    std::uint32_t x0 = static_cast<std::uint32_t>(j) + ks[0], x1 = static_cast<std::uint32_t>(j >> 32) + ks[1];
    for (int r = 0; r < 20; ++r) {
        x0 += x1;
        x1 = (x1 << rotations[r % 8]) | (x1 >> (32 - rotations[r % 8]));
        x1 ^= x0;
        if (r % 4 == 3) {
            const std::uint32_t i = static_cast<std::uint32_t>(r + 1) / 4;
            x0 += ks[i % 3];
            x1 += ks[(i + 1) % 3] + i;
        }
    }
    return {x0, x1};
}

// Word pair j of a draw is the hash of counter j: the published answer for
// key 0 and counter 0, then draws whose sizes end inside a block of pairs
// and inside a pair against the plain hash.
TEST(MxRandom, BitsAreTheThreefryOfTheirCounters) {
    EXPECT_EQ(values(random::bits({2}, 4, random::key(0))), (std::vector<double>{0x6b200159, 0x99ba4efe}));
    const std::uint64_t seed = 0x0123456789abcdefULL;
    for (int count : {1, 3, 31, 33, 2048 + 7, 5000}) {
        std::vector<double> got = values(random::bits({count}, 4, random::key(seed)));
        for (int i = 0; i < count; ++i) {
            auto [w0, w1] = plainThreefry(0x01234567u, 0x89abcdefu, static_cast<std::uint64_t>(i / 2));
            ASSERT_EQ(got[static_cast<std::size_t>(i)], i % 2 ? w1 : w0) << "word " << i << " of " << count;
        }
    }
    auto [w0, w1] = plainThreefry(0x01234567u, 0x89abcdefu, 4);
    std::vector<double> bytes = values(random::bits({37}, 1, random::key(seed)));
    EXPECT_EQ(bytes[32], w0 & 0xff);
    EXPECT_EQ(bytes[36], w1 & 0xff);
}

// One draw per row is the argmax of the row plus the Gumbel noise of the
// same key and shape, whatever the rows hold (masked entries, a NaN, all
// masked), their type and length (pieces of rows, pairs of words across
// rows) and the thread count; many arrays drawn together give each its own.
TEST(MxRandom, CategoricalIsTheArgmaxOfTheLogitsPlusTheirNoise) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        Shape shape;
        Dtype dtype;
    };
    const Case cases[] = {{{1, 32000}, float32}, {{3, 7}, float32}, {{2, 4097}, bfloat16}, {{2, 3, 2049}, float16},
                          {{5}, float32}};
    std::vector<array> all;
    std::vector<std::optional<array>> keys;
    std::vector<double> alone;
    for (const Case& c : cases) {
        std::size_t n = 1;
        for (int d : c.shape) n *= static_cast<std::size_t>(d);
        std::vector<float> x;
        for (double v : random_values(n, -4.0, 4.0, false, static_cast<unsigned>(n))) x.push_back(static_cast<float>(v));
        for (std::size_t i = 0; i < n; i += 5) x[i] = -inf;
        if (n > 40) x[n - 3] = std::numeric_limits<float>::quiet_NaN();
        if (c.shape.size() > 1 && c.shape.back() < 10) std::fill(x.begin(), x.begin() + c.shape.back(), -inf);
        array logits = astype(array(x, c.shape), c.dtype);
        array key = random::key(n);
        array composed = argmax(add(astype(logits, float32), random::gumbel(c.shape, float32, key)), -1);
        for (int threads : {1, 3, 16}) {
            mx::detail::set_thread_count(threads);
            array fused = random::categorical(logits, -1, key);
            EXPECT_EQ(fused.shape(), composed.shape());
            EXPECT_EQ(values(fused), values(composed)) << c.shape.back() << " logits a row, " << threads << " threads";
        }
        mx::detail::set_thread_count(0);
        for (double v : values(composed)) alone.push_back(v);
        all.push_back(logits);
        keys.push_back(key);
    }
    EXPECT_EQ(values(random::categorical(all, keys)), alone);
}

TEST(MxRandom, DistributionsHaveTheirMoments) {
    array k = random::key(3);
    auto [k1, k2] = random::split(k);
    EXPECT_NE(values(k1), values(k2));
    EXPECT_EQ(random::split(k, 3).shape(), (Shape{3, 2}));

    std::vector<double> n = values(random::normal({20000}, float32, 2.0f, 3.0f, k1));
    double mean = 0, var = 0;
    for (double x : n) mean += x / n.size();
    for (double x : n) var += (x - mean) * (x - mean) / n.size();
    EXPECT_NEAR(mean, 2.0, 0.1);
    EXPECT_NEAR(std::sqrt(var), 3.0, 0.1);

    std::vector<double> u = values(random::uniform(array(-2.0f), array(4.0f), {20000}, float32, k2));
    double lo = 1e9, hi = -1e9, um = 0;
    for (double x : u) lo = std::min(lo, x), hi = std::max(hi, x), um += x / u.size();
    EXPECT_GE(lo, -2.0);
    EXPECT_LT(hi, 4.0);
    EXPECT_NEAR(um, 1.0, 0.1);

    std::vector<double> r = values(random::randint(array(3), array(6), {3000}, int32, k));
    for (double x : r) ASSERT_TRUE(x == 3 || x == 4 || x == 5);
    EXPECT_NEAR(values(mx::mean(astype(random::bernoulli(array(0.25f), {20000}, k), float32)))[0], 0.25, 0.02);
    EXPECT_EQ(random::normal({2, 2}, bfloat16, 0, 1, k).dtype(), bfloat16);
}

TEST(MxRandom, CategoricalFollowsTheLogits) {
    array logits = log(array({0.1f, 0.6f, 0.3f}));
    array samples = random::categorical(logits, 0, 6000, random::key(9));
    EXPECT_EQ(samples.shape(), (Shape{6000}));
    std::vector<double> s = values(samples);
    std::vector<double> counts(3, 0);
    for (double x : s) counts[static_cast<int>(x)] += 1.0 / s.size();
    EXPECT_NEAR(counts[0], 0.1, 0.02);
    EXPECT_NEAR(counts[1], 0.6, 0.03);
    EXPECT_NEAR(counts[2], 0.3, 0.03);
    // One sample per row; a -inf logit is never drawn.
    float inf = std::numeric_limits<float>::infinity();
    array rows(std::vector<float>{0, -inf, -inf, -inf, -inf, 0}, {2, 3});
    EXPECT_EQ(values(random::categorical(rows, -1, random::key(1))), (std::vector<double>{0, 2}));
}

// Every bit pattern a word can hold: the unit uniform behind all draws lies
// strictly inside (0, 1), and the Gumbel and normal values made from it are
// finite. Only the top 23 bits of a word are read, so the 2^23 prefixes with
// the low bits all clear and all set cover every word.
TEST(MxRandom, EveryBitPatternGivesAnInteriorUnitAndFiniteNoise) {
    std::vector<std::uint32_t> words;
    words.reserve(std::size_t{1} << 24);
    for (std::uint32_t top = 0; top < (1u << 23); ++top) {
        words.push_back(top << 9);
        words.push_back((top << 9) | 0x1FFu);
    }
    array w(words.data(), {static_cast<int>(words.size())}, uint32);
    array u = mx::detail::unit_uniform_from_bits(w);
    array g = mx::detail::gumbel_from_unit(u);
    array n = mx::detail::normal_from_unit(u);
    array lo = mx::min(u), hi = mx::max(u), mean = mx::mean(astype(u, float64));
    array finite = logical_and(mx::all(isfinite(g)), mx::all(isfinite(n)));
    mx::eval({lo, hi, mean, finite});
    EXPECT_GT(lo.item<float>(), 0.0f);
    EXPECT_LT(hi.item<float>(), 1.0f);
    EXPECT_EQ(lo.item<float>(), 0x1p-24f);
    EXPECT_EQ(hi.item<float>(), 1.0f - 0x1p-24f);
    EXPECT_NEAR(mean.item<double>(), 0.5, 1e-9);  // cell centres: no bias towards either end
    EXPECT_TRUE(finite.item<bool>());
}

TEST(MxRandom, UniformNeverReturnsABound) {
    array u = random::uniform({10'000'000}, float32, random::key(11));
    EXPECT_GT(mx::min(u).item<float>(), 0.0f);
    EXPECT_LT(mx::max(u).item<float>(), 1.0f);

    // Rounding to the output type, or of low + (high - low) u, must not land
    // on high either: bf16 holds no value between 1 - 2^-9 and 1, and the
    // float range below has a single value inside it.
    array b = random::uniform(array(0.0f), array(1.0f), {1'000'000}, bfloat16, random::key(12));
    EXPECT_EQ(b.dtype(), bfloat16);
    EXPECT_EQ(mx::max(b).item<float>(), 1.0f - 0x1p-8f);
    const float low = 1.0f, high = 1.0f + 0x1p-22f;
    std::vector<double> narrow = values(random::uniform(array(low), array(high), {100'000}, float32, random::key(13)));
    for (double x : narrow) ASSERT_TRUE(x >= low && x < high) << x;
}

TEST(MxRandom, NextBelowStepsTowardsMinusInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        Dtype dtype;
        float in, out;
    };
    const Case cases[] = {
        {float32, 1.0f, 1.0f - 0x1p-24f}, {float32, -1.0f, -1.0f - 0x1p-23f}, {float32, 0.0f, -0x1p-149f},
        {float32, inf, std::numeric_limits<float>::max()}, {float32, -inf, -inf},
        {bfloat16, 1.0f, 1.0f - 0x1p-8f}, {bfloat16, -2.0f, -2.0f - 0x1p-6f}, {bfloat16, 0.0f, -0x1p-133f},
        {bfloat16, -inf, -inf},
        {float16, 1.0f, 1.0f - 0x1p-11f}, {float16, -0.5f, -0.5f - 0x1p-11f}, {float16, 0.0f, -0x1p-24f},
        {float16, inf, 65504.0f},
    };
    for (const Case& c : cases) {
        array out = mx::detail::next_below(astype(array(c.in), c.dtype));
        EXPECT_EQ(out.dtype(), c.dtype);
        EXPECT_EQ(out.item<float>(), c.out) << dtype_name(c.dtype) << " below " << c.in;
    }
    EXPECT_EQ(mx::detail::next_below(array(1.0, float64)).item<double>(), 1.0 - 0x1p-53);
}

// Sampling with all but two of 151,936 logits masked to -inf: the draw is
// always one of the two, in about equal shares. (Before the unit uniform
// stayed inside (0, 1), about one draw in 125 here was a masked id.) Four
// threads leave the other cores to the tests that run beside this one.
TEST(MxRandom, CategoricalNeverDrawsAMaskedLogit) {
    constexpr int vocab = 151936, draws = 1000, batch = 50;
    mx::detail::set_thread_count(4);
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> row(vocab, -inf);
    row[17] = 0.0f;
    row[151000] = 0.0f;
    array logits(row, {1, vocab});
    int first = 0;
    array key = random::key(2024);
    for (int done = 0; done < draws; done += batch) {
        auto [next, sub] = random::split(key);
        key = next;
        for (double s : values(random::categorical(logits, -1, batch, sub))) {
            ASSERT_TRUE(s == 17 || s == 151000) << "drew masked id " << s;
            first += s == 17;
        }
    }
    mx::detail::set_thread_count(0);
    EXPECT_NEAR(first, draws / 2, 90);
}
