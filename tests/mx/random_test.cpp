// Counter-based random numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "mx/random.h"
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
