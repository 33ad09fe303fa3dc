// Reductions, scans and sorting against plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "mx/kernel_support.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace reduce_test {

// A [2, 3, 4] array of seeded values and its host copy.
struct Cube {
    array a;
    std::vector<double> v;
    double at(int i, int j, int k) const { return v[(i * 3 + j) * 4 + k]; }
};

Cube cube(Dtype dtype, unsigned seed = 5) {
    std::vector<double> v = random_values(24, -4, 4, !is_floating(dtype), seed);
    for (auto& x : v) x = stored(x, dtype);
    return {make(v, {2, 3, 4}, dtype), v};
}

// The flat (row-major) positions of every lane along `axis` of an array of
// `shape`, the lanes in row-major order of the other axes.
std::vector<std::vector<int>> lanes_along(const Shape& shape, int axis) {
    int size = 1, stride = 1;
    for (int d : shape) size *= d;
    for (int d = static_cast<int>(shape.size()) - 1; d > axis; --d) stride *= shape[d];
    std::vector<std::vector<int>> lanes;
    for (int flat = 0; flat < size; ++flat) {
        if (flat / stride % shape[axis] != 0) continue;
        std::vector<int>& lane = lanes.emplace_back();
        for (int i = 0; i < shape[axis]; ++i) lane.push_back(flat + i * stride);
    }
    return lanes;
}

TEST(MxReduce, SumMaxMinProdOverAxesMatchLoops) {
    for (Dtype dtype : {float32, bfloat16, int32, int8}) {
        Cube c = cube(dtype);
        // Over axes {0, 2}: result [3].
        std::vector<double> esum(3, 0), emax(3, -1e9), emin(3, 1e9), eprod(3, 1);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 4; ++k) {
                    double x = c.at(i, j, k);
                    esum[j] += x, emax[j] = std::max(emax[j], x), emin[j] = std::min(emin[j], x), eprod[j] *= x;
                }
        array s = sum(c.a, {0, 2});
        EXPECT_EQ(s.shape(), Shape{3});
        std::vector<double> got = values(s);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[j], esum[j], 0.05 * std::max(1.0, std::abs(esum[j]))) << dtype_name(dtype);
        EXPECT_EQ(values(max(c.a, {0, 2})), emax);
        EXPECT_EQ(values(min(c.a, {2, 0})), emin);
        if (dtype == int32) EXPECT_EQ(values(prod(c.a, {0, 2})), eprod);
        EXPECT_EQ(sum(c.a, {0, 2}, true).shape(), (Shape{1, 3, 1}));
    }
    // Small integers and bool sum to int32.
    EXPECT_EQ(sum(zeros({3}, int8)).dtype(), int32);
    EXPECT_EQ(sum(zeros({3}, bool_)).dtype(), int32);
    EXPECT_EQ(sum(zeros({3}, uint8)).dtype(), uint32);
    EXPECT_EQ(sum(greater(array({1.0f, -1.0f, 2.0f}), 0.0f)).item<int>(), 2);
}

TEST(MxReduce, MeanVarLogsumexpOnTransposedInput) {
    Cube c = cube(float32);
    array t = transpose(c.a, {2, 0, 1});  // [4, 2, 3], non-contiguous
    for (int k = 0; k < 4; ++k) {
        double m = 0, lse = 0, mxv = -1e9;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j) m += c.at(i, j, k) / 6, mxv = std::max(mxv, c.at(i, j, k));
        double v2 = 0;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j) v2 += (c.at(i, j, k) - m) * (c.at(i, j, k) - m) / 6, lse += std::exp(c.at(i, j, k) - mxv);
        lse = mxv + std::log(lse);
        EXPECT_NEAR(values(mean(t, {1, 2}))[k], m, 1e-5);
        EXPECT_NEAR(values(var(t, {1, 2}))[k], v2, 1e-5);
        EXPECT_NEAR(values(var(t, {1, 2}, false, 1))[k], v2 * 6 / 5, 1e-5);
        EXPECT_NEAR(values(logsumexp(t, {1, 2}))[k], lse, 1e-5);
    }
    EXPECT_EQ(mean(array({1, 2})).dtype(), float32);
    EXPECT_DOUBLE_EQ(mean(array({1, 2})).item<double>(), 1.5);
    float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(logsumexp(array({-inf, -inf})).item<float>(), -inf);
}

TEST(MxReduce, ArgmaxTakesTheFirstOfEqualValues) {
    array a(std::vector<float>{1, 5, 5, 2, 0, 0, -1, 0}, {2, 4});
    EXPECT_EQ(argmax(a, 1).dtype(), uint32);
    EXPECT_EQ(values(argmax(a, 1)), (std::vector<double>{1, 0}));
    EXPECT_EQ(values(argmin(a, 1)), (std::vector<double>{0, 2}));
    EXPECT_EQ(values(argmax(a, 0)), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(argmax(a).item<int>(), 1);
    EXPECT_EQ(argmax(a, 1, true).shape(), (Shape{2, 1}));
}

// Rows long enough for the vectorised search (and a tail): the first of
// equal values wins, -0 and +0 are equal, a NaN wins wherever it is.
TEST(MxReduce, ArgmaxArgminOfLongRowsMatchASequentialScan) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> set;  // positions given a value over a row of small values
        bool zeros = false;                       // the row is -0 and +0 in turn instead
    };
    const Case cases[] = {
        {"tie", {{70, 9.0}, {30, 9.0}, {100, -9.0}, {12, -9.0}}},
        {"tie across blocks", {{4500, 9.0}, {2100, 9.0}, {4999, -9.0}, {2048, -9.0}}},
        {"signed zeros", {}, true},
        {"nan after the extreme", {{5, 9.0}, {3000, nan}, {90, -9.0}}},
        {"nan first of two", {{64, nan}, {65, nan}}},
        {"infinities", {{99, inf}, {3, -inf}, {100, inf}}},
        {"extreme in the tail", {{4999, 9.0}, {4998, -9.0}}},
    };
    for (Dtype dtype : {float32, bfloat16, float16}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(dtype_name(dtype)) + " " + c.name);
            std::vector<double> v(5000);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = c.zeros ? (i % 2 ? 0.0 : -0.0) : std::sin(0.3 * i);
            for (auto [at, x] : c.set) v[at] = x;
            std::size_t first_max = 0, first_min = 0;
            for (std::size_t i = 1; i < v.size() && !std::isnan(v[first_max]); ++i)
                if (std::isnan(v[i]) || stored(v[i], dtype) > stored(v[first_max], dtype)) first_max = i;
            for (std::size_t i = 1; i < v.size() && !std::isnan(v[first_min]); ++i)
                if (std::isnan(v[i]) || stored(v[i], dtype) < stored(v[first_min], dtype)) first_min = i;
            array a = make(v, {2, 2500}, dtype);
            EXPECT_EQ(argmax(a).item<int>(), static_cast<int>(first_max));
            EXPECT_EQ(argmin(a).item<int>(), static_cast<int>(first_min));
        }
    }
}

// A single long row is cut into pieces for the threads: the sum's bits and
// the arg-extreme's answer must not depend on how many threads there are.
TEST(MxReduce, LongRowsGiveTheSameResultForAnyThreadCount) {
    const int n = 70000;
    std::vector<double> v = random_values(n, -4, 4, false, 11);
    v[69000] = 9.0, v[40000] = 9.0, v[5] = -9.0, v[60001] = -9.0;
    std::vector<double> with_nan = v;
    with_nan[50000] = std::numeric_limits<double>::quiet_NaN();
    for (Dtype dtype : {float32, bfloat16}) {
        SCOPED_TRACE(dtype_name(dtype));
        array a = make(v, {1, n}, dtype), b = make(with_nan, {n}, dtype);
        a.eval(), b.eval();
        auto results = [&] {
            return std::vector<double>{sum(a).item<float>(), static_cast<double>(argmax(a).item<int>()),
                                       static_cast<double>(argmin(a).item<int>()),
                                       static_cast<double>(argmax(b).item<int>())};
        };
        mx::cpu::set_thread_count(1);
        std::vector<double> one = results();
        mx::cpu::set_thread_count(3);
        std::vector<double> three = results();
        mx::cpu::set_thread_count(0);
        EXPECT_EQ(one, three);
        EXPECT_EQ(results(), one);
        EXPECT_EQ(one[1], 40000);
        EXPECT_EQ(one[2], 5);
        EXPECT_EQ(one[3], 50000);
    }
}

TEST(MxReduce, SoftmaxAccumulatesInFloat32) {
    std::vector<double> v = random_values(24, -6, 6, false, 7);
    for (Dtype dtype : {float32, bfloat16, float16}) {
        array a = make(v, {4, 6}, dtype);
        array s = softmax(a, 0);  // along a non-last axis
        EXPECT_EQ(s.dtype(), dtype);
        std::vector<double> got = values(s);
        for (int j = 0; j < 6; ++j) {
            double m = -1e9, z = 0;
            for (int i = 0; i < 4; ++i) m = std::max(m, stored(v[i * 6 + j], dtype));
            for (int i = 0; i < 4; ++i) z += std::exp(stored(v[i * 6 + j], dtype) - m);
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(got[i * 6 + j], std::exp(stored(v[i * 6 + j], dtype) - m) / z, tolerance(dtype)) << dtype_name(dtype);
        }
    }
    // A row of -inf but one finite value still sums to one.
    float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(values(softmax(array({-inf, 0.0f, -inf}), -1)), (std::vector<double>{0, 1, 0}));
}

// Rows of lengths no vector width fits, and enough rows that the pool
// splits them: every probability within a few steps of its type of the
// double reference taken from the same rounded differences x - max
// (relative), each row summing to one.
TEST(MxReduce, SoftmaxRowsOfEveryLengthMatchTheReference) {
    for (const int len : {1, 7, 16, 17, 31, 193, 1000}) {
        const int rows = len < 100 ? 300 : 3;
        const std::vector<double> v = random_values(static_cast<std::size_t>(rows * len), -20, 20, false, len);
        for (const Dtype dtype : {float32, float64}) {
            const std::vector<double> got = values(softmax(make(v, {rows, len}, dtype), -1));
            const double tol = dtype == float32 ? 1e-6 : 1e-14;
            for (int r = 0; r < rows; ++r) {
                const double* x = v.data() + r * len;
                double m = -1e300, z = 0, sum = 0;
                for (int i = 0; i < len; ++i) m = std::max(m, stored(x[i], dtype));
                const auto diff = [&](int i) { return stored(stored(x[i], dtype) - m, dtype); };
                for (int i = 0; i < len; ++i) z += std::exp(diff(i));
                for (int i = 0; i < len; ++i) {
                    const double want = std::exp(diff(i)) / z, p = got[r * len + i];
                    ASSERT_NEAR(p, want, tol * want + 1e-300) << len << " " << dtype_name(dtype) << " " << r << " " << i;
                    sum += p;
                }
                ASSERT_NEAR(sum, 1.0, dtype == float32 ? 1e-5 : 1e-12) << len << " " << dtype_name(dtype) << " " << r;
            }
        }
    }
}

// Masked scores (-inf) around a row change none of its weights: a
// decode step's row and the same row inside a masked chunk give the same
// bits, wherever the mask pads it.
TEST(MxReduce, SoftmaxWeightsDoNotDependOnMaskedPadding) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<double> v = random_values(17, -8, 8, false, 3);
    const std::vector<double> alone = values(softmax(make(v, {1, 17}, float32), -1));
    for (const int before : {0, 5, 23}) {
        std::vector<float> padded(static_cast<std::size_t>(before), -inf);
        for (double x : v) padded.push_back(static_cast<float>(x));
        padded.resize(40, -inf);
        const std::vector<double> got = values(softmax(array(padded.data(), {1, 40}), -1));
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(got[i], i >= before && i < before + 17 ? alone[i - before] : 0.0) << before << " " << i;
    }
}

TEST(MxReduce, ScansInclusiveExclusiveReverse) {
    array a(std::vector<int>{1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(values(cumsum(a, 1)), (std::vector<double>{1, 3, 6, 4, 9, 15}));
    EXPECT_EQ(values(cumsum(a, 1, true)), (std::vector<double>{6, 5, 3, 15, 11, 6}));
    EXPECT_EQ(values(cumsum(a, 1, false, false)), (std::vector<double>{0, 1, 3, 0, 4, 9}));
    EXPECT_EQ(values(cumsum(a, 0)), (std::vector<double>{1, 2, 3, 5, 7, 9}));
    EXPECT_EQ(values(cumsum(transpose(a), 1)), (std::vector<double>{1, 5, 2, 7, 3, 9}));
    array b({3.0f, 1.0f, 4.0f, 1.0f, 5.0f});
    EXPECT_EQ(values(cummax(b, 0)), (std::vector<double>{3, 3, 4, 4, 5}));
    EXPECT_EQ(values(cummax(b, 0, true)), (std::vector<double>{5, 5, 5, 5, 5}));
    EXPECT_EQ(values(cummin(b, 0)), (std::vector<double>{3, 1, 1, 1, 1}));
    EXPECT_EQ(values(cumprod(array({1, 2, 3, 4}), 0)), (std::vector<double>{1, 2, 6, 24}));
}

TEST(MxReduce, SortArgsortPartitionTopk) {
    std::vector<double> v = random_values(40, -20, 20, true, 9);  // many ties
    for (Dtype dtype : {float32, int32, bfloat16}) {
        array a = transpose(make(v, {5, 8}, dtype));  // [8, 5], sort along the strided axis 1
        std::vector<double> host = values(a);
        array s = sort(a, 1), idx = argsort(a, 1);
        std::vector<double> sv = values(s), iv = values(idx);
        for (int r = 0; r < 8; ++r) {
            std::vector<int> order(5);
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return host[r * 5 + x] < host[r * 5 + y]; });
            for (int k = 0; k < 5; ++k) {
                EXPECT_EQ(iv[r * 5 + k], order[k]) << "ties must keep the lower index first";
                EXPECT_EQ(sv[r * 5 + k], host[r * 5 + order[k]]);
            }
        }
        // argpartition: the kth element is in place, smaller ones before.
        array p = argpartition(a, 2, 1);
        std::vector<double> pv = values(p);
        for (int r = 0; r < 8; ++r) {
            std::vector<double> row(host.begin() + r * 5, host.begin() + r * 5 + 5);
            std::vector<double> sorted = row;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(row[pv[r * 5 + 2]], sorted[2]);
            for (int k = 0; k < 2; ++k) EXPECT_LE(row[pv[r * 5 + k]], sorted[2]);
            for (int k = 3; k < 5; ++k) EXPECT_GE(row[pv[r * 5 + k]], sorted[2]);
        }
        // topk: the k largest values.
        std::vector<double> tk = values(topk(a, 2, 1));
        for (int r = 0; r < 8; ++r) {
            std::vector<double> row(host.begin() + r * 5, host.begin() + r * 5 + 5);
            std::sort(row.begin(), row.end());
            std::vector<double> got(tk.begin() + r * 2, tk.begin() + r * 2 + 2);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<double>{row[3], row[4]}));
        }
    }
    // Ties in argpartition resolve to the lower indices, as a full argsort does.
    array t({1.0f, 3.0f, 3.0f, 3.0f, 0.0f});
    std::vector<double> tp = values(argpartition(negative(t), 1));
    std::sort(tp.begin(), tp.begin() + 2);
    EXPECT_EQ(std::vector<double>(tp.begin(), tp.begin() + 2), (std::vector<double>{1, 2}));
    float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<double> ns = values(sort(array({2.0f, nan, 1.0f}), 0));
    EXPECT_EQ(ns[0], 1.0);
    EXPECT_TRUE(std::isnan(ns[2]));
}

TEST(MxReduce, SortsAndScansOfManyLanesMatchPlainLoops) {
    // Enough lanes that they spread over the threads: every lane of a
    // contiguous array (one long row of lanes cut into pieces), the strided
    // lanes of its transpose, and a 3-D array along its middle axis (rows of
    // lanes).
    std::vector<double> v = random_values(600 * 37, -30, 30, true, 21);  // many ties
    const array flat = make(v, {600, 37}, float32);
    struct Case {
        array a;
        int axis;
    };
    const Case cases[] = {{flat, 1}, {transpose(flat), 0}, {reshape(flat, {3, 200, 37}), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("shape " + std::to_string(c.a.shape(0)) + " x " + std::to_string(c.a.shape(1)) + ", axis " +
                     std::to_string(c.axis));
        const std::vector<double> host = values(c.a);
        const std::vector<double> order = values(argsort(c.a, c.axis)), sums = values(cumsum(c.a, c.axis));
        for (const std::vector<int>& lane : lanes_along(c.a.shape(), c.axis)) {
            std::vector<int> expected(lane.size());
            std::iota(expected.begin(), expected.end(), 0);
            std::stable_sort(expected.begin(), expected.end(),
                             [&](int x, int y) { return host[lane[x]] < host[lane[y]]; });
            double running = 0;
            for (std::size_t i = 0; i < lane.size(); ++i) {
                ASSERT_EQ(order[lane[i]], expected[i]) << "lane from " << lane[0] << ", place " << i;
                running += host[lane[i]];
                ASSERT_EQ(sums[lane[i]], running) << "lane from " << lane[0] << ", place " << i;
            }
        }
    }
}

TEST(MxReduce, LongRowsSplitAcrossThreads) {
    // One row long enough to be reduced in pieces.
    int n = 1 << 18;
    array a = astype(remainder(arange(n), array(7)), float32);  // 0..6 repeating
    double expected = 0;
    for (int i = 0; i < n; ++i) expected += i % 7;
    EXPECT_DOUBLE_EQ(sum(a).item<double>(), expected);
    EXPECT_EQ(max(a).item<float>(), 6.0f);
    EXPECT_EQ(min(slice(a, {1}, {n})).item<float>(), 0.0f);
    EXPECT_TRUE(any(equal(a, 6.0f)).item<bool>());
    EXPECT_FALSE(all(equal(a, 6.0f)).item<bool>());
    EXPECT_EQ(sum(astype(a, bfloat16)).dtype(), bfloat16);
    EXPECT_EQ(sum(astype(a, int8)).item<std::int64_t>(), static_cast<std::int64_t>(expected));
}

}  // namespace reduce_test
