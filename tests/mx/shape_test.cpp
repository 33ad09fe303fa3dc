// Shape, slicing, joining and indexing operations.
#include <gtest/gtest.h>

#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace shape_test {
array iota(Shape shape, Dtype dtype = float32) {
    int n = 1;
    for (int d : shape) n *= d;
    return astype(reshape(arange(n), shape), dtype);
}

TEST(MxShape, ViewsShareTheBuffer) {
    array a = iota({2, 3, 4});
    a.eval();
    array t = transpose(a, {2, 0, 1});
    array s = slice(a, {0, 1, 0}, {2, 3, 4}, {1, 1, 2});
    array b = broadcast_to(slice(a, {0, 0, 0}, {1, 1, 4}), {3, 2, 4});
    array e = expand_dims(a, {0, 3});
    eval({t, s, b, e});
    const float* base = a.data<float>();
    EXPECT_EQ(t.data<float>(), base);
    EXPECT_EQ(s.data<float>(), base + 4);
    EXPECT_EQ(b.data<float>(), base);
    EXPECT_EQ(e.data<float>(), base);
    EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
    EXPECT_EQ(t.strides(), (Strides{1, 12, 4}));
    EXPECT_EQ(s.shape(), (Shape{2, 2, 2}));
    EXPECT_EQ(values(s), (std::vector<double>{4, 6, 8, 10, 16, 18, 20, 22}));
    EXPECT_EQ(b.strides()[0], 0);
    EXPECT_EQ(e.shape(), (Shape{1, 2, 3, 1, 4}));
    EXPECT_EQ(squeeze(e).shape(), (Shape{2, 3, 4}));
    EXPECT_FALSE(t.is_row_contiguous());
    // A reshape of a non-contiguous view copies and keeps the order.
    EXPECT_EQ(values(reshape(transpose(iota({2, 3})), {6})), (std::vector<double>{0, 3, 1, 4, 2, 5}));
    EXPECT_EQ(reshape(a, {-1, 4}).shape(), (Shape{6, 4}));
    EXPECT_THROW(reshape(a, {5, -1}), std::invalid_argument);
    EXPECT_EQ(values(contiguous(t)), values(t));
    EXPECT_EQ(values(slice(iota({5}), {-3}, {100})), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(values(swapaxes(iota({2, 3}), 0, 1)), (std::vector<double>{0, 3, 1, 4, 2, 5}));
    EXPECT_EQ(moveaxis(iota({2, 3, 4}), 0, -1).shape(), (Shape{3, 4, 2}));
    EXPECT_EQ(flatten(iota({2, 3, 4}), 1, 2).shape(), (Shape{2, 12}));
}

// A slice of an evaluated array is made at once, one of a pending array as
// a node: both give the same shape and values for starts and stops from
// either end, past the ends, empty, whole and strided, of a view too, and
// the same refusals.
TEST(MxShape, SlicesOfEvaluatedAndPendingArraysAgree) {
    struct Case {
        Shape start, stop, strides;
    };
    const std::vector<Case> cases = {{{0, 1, 0}, {2, 3, 4}, {1, 1, 2}}, {{-1, -2, 1}, {100, 3, -1}, {1, 1, 1}},
                                     {{1, 0, 3}, {1, 3, 4}, {1, 2, 3}},  {{0, 0, 0}, {2, 3, 5}, {1, 1, 1}},
                                     {{-5, 2, -4}, {5, -9, 9}, {2, 1, 3}}, {{0, 0, 0}, {2, 3, 5}, {2, 2, 2}}};
    for (bool view : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.start) + " " + ::testing::PrintToString(c.stop) +
                         (view ? " of a view" : ""));
            auto source = [&] { return view ? transpose(iota({5, 3, 2}), {2, 1, 0}) : iota({2, 3, 5}); };
            array evaluated = source();
            evaluated.eval();
            const array now = slice(evaluated, c.start, c.stop, c.strides);
            const array pending = slice(source(), c.start, c.stop, c.strides);
            EXPECT_EQ(now.shape(), pending.shape());
            EXPECT_EQ(values(now), values(pending));
        }
        array evaluated = iota({2, 3});
        evaluated.eval();
        EXPECT_THROW(slice(evaluated, {0}, {1}), std::invalid_argument);
        EXPECT_THROW(slice(evaluated, {0, 0}, {1, 1}, {1, 0}), std::invalid_argument);
    }
}

TEST(MxShape, ConcatenateStackSplit) {
    array a = iota({2, 2}), b = astype(iota({2, 1}), int32);
    array c = concatenate({a, transpose(a), b}, 1);
    EXPECT_EQ(c.dtype(), float32);
    EXPECT_EQ(values(c), (std::vector<double>{0, 1, 0, 2, 0, 2, 3, 1, 3, 1}));
    EXPECT_EQ(values(stack({array({1, 2}), array({3, 4})}, 1)), (std::vector<double>{1, 3, 2, 4}));
    auto parts = split(iota({6}), 3);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(values(parts[2]), (std::vector<double>{4, 5}));
    auto uneven = split(iota({6}), Shape{1, 4});
    EXPECT_EQ(values(uneven[1]), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(values(uneven[2]), (std::vector<double>{4, 5}));
    EXPECT_THROW(concatenate({iota({2, 2}), iota({3, 3})}, 0), std::invalid_argument);
}

TEST(MxShape, RepeatTilePad) {
    array a = iota({2, 2});
    EXPECT_EQ(values(repeat(a, 2, 1)), (std::vector<double>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(values(repeat(a, 2, 0)), (std::vector<double>{0, 1, 0, 1, 2, 3, 2, 3}));
    EXPECT_EQ(values(tile(array({1, 2}), {2, 2})), (std::vector<double>{1, 2, 1, 2, 1, 2, 1, 2}));
    array p = pad(a, {{1, 0}, {0, 2}}, array(9.0f));
    EXPECT_EQ(p.shape(), (Shape{3, 4}));
    EXPECT_EQ(values(p), (std::vector<double>{9, 9, 9, 9, 0, 1, 9, 9, 2, 3, 9, 9}));
    EXPECT_EQ(values(pad(array({1, 2, 3}), {{2, 2}}, array(0), "reflect")), (std::vector<double>{3, 2, 1, 2, 3, 2, 1}));
    EXPECT_EQ(values(pad(array({1, 2, 3}), {{2, 1}}, array(0), "edge")), (std::vector<double>{1, 1, 1, 2, 3, 3}));
    EXPECT_THROW(pad(array({1, 2}), {{2, 0}}, array(0), "reflect"), std::invalid_argument);
}

TEST(MxShape, ConstructionHelpers) {
    EXPECT_EQ(values(arange(1.0, 2.0, 0.25, float32)), (std::vector<double>{1, 1.25, 1.5, 1.75}));
    EXPECT_EQ(arange(5).dtype(), int32);
    EXPECT_EQ(values(linspace(0, 8, 5)), (std::vector<double>{0, 2, 4, 6, 8}));
    EXPECT_EQ(values(linspace(1, 1, 1)), (std::vector<double>{1}));
    EXPECT_EQ(values(eye(2, 3, 1)), (std::vector<double>{0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(values(tri(2, 3)), (std::vector<double>{1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(values(triu(iota({3, 3}) + 1.0f)), (std::vector<double>{1, 2, 3, 0, 5, 6, 0, 0, 9}));
    EXPECT_EQ(values(tril(iota({2, 3}) + 1.0f, -1)), (std::vector<double>{0, 0, 0, 4, 0, 0}));
    EXPECT_EQ(values(full({2}, array(7, int32))), (std::vector<double>{7, 7}));
    EXPECT_EQ(ones({2, 2}, bfloat16).dtype(), bfloat16);
}

TEST(MxIndexing, TakeAlongAxisWithNegativeIndices) {
    array a = iota({3, 4});
    array idx(std::vector<int>{2, -1, 0}, {3});
    EXPECT_EQ(take(a, idx, 0).shape(), (Shape{3, 4}));
    EXPECT_EQ(values(take(a, idx, 0)), (std::vector<double>{8, 9, 10, 11, 8, 9, 10, 11, 0, 1, 2, 3}));
    EXPECT_EQ(values(take(a, idx, 1)), (std::vector<double>{2, 3, 0, 6, 7, 4, 10, 11, 8}));
    EXPECT_EQ(values(take(transpose(a), idx, 1)), (std::vector<double>{8, 8, 0, 9, 9, 1, 10, 10, 2, 11, 11, 3}));
    array idx2(std::vector<int>{1, 0, 3, 3}, {2, 2});
    EXPECT_EQ(take(a, idx2, 1).shape(), (Shape{3, 2, 2}));
    EXPECT_EQ(values(take(a, idx2)), (std::vector<double>{1, 0, 3, 3}));
    array bad = take(a, array({5}), 0);
    EXPECT_THROW(bad.eval(), std::out_of_range);
}

TEST(MxIndexing, TakeAndPutAlongAxis) {
    array a = iota({2, 3});
    array idx(std::vector<int>{2, 0, 1, 1}, {2, 2});
    EXPECT_EQ(values(take_along_axis(a, idx, 1)), (std::vector<double>{2, 0, 4, 4}));
    // Broadcast indices: one column index for every row.
    EXPECT_EQ(values(take_along_axis(a, array(std::vector<int>{1}, {1, 1}), 1)), (std::vector<double>{1, 4}));
    array put = put_along_axis(a, idx, array(-1.0f), 1);
    EXPECT_EQ(values(put), (std::vector<double>{-1, 1, -1, 3, -1, 5}));
    EXPECT_EQ(values(a), (std::vector<double>{0, 1, 2, 3, 4, 5})) << "the source is unchanged";
}

TEST(MxIndexing, ScatterRowsReplaceAndAdd) {
    array a = zeros({4, 2});
    array idx({3, 1, 3});
    array upd = astype(reshape(arange(6), {3, 2}), float32);
    EXPECT_EQ(values(scatter(a, idx, upd, 0)), (std::vector<double>{0, 0, 2, 3, 0, 0, 4, 5}));
    EXPECT_EQ(values(scatter_add(a, idx, upd, 0)), (std::vector<double>{0, 0, 2, 3, 0, 0, 4, 6}));
    // Along axis 1 of a transposed source.
    array t = transpose(zeros({2, 3}));  // [3, 2]
    array r = scatter_add(t, array({1}), array(std::vector<float>{1, 2, 3}, {3, 1}), 1);
    EXPECT_EQ(values(r), (std::vector<double>{0, 1, 0, 2, 0, 3}));
}

TEST(MxIndexing, LongCopiesKeepEveryElement) {
    // Copies long enough to be cut into pieces across the threads: a
    // contiguous source under an update (kept, so copied first), a long
    // strided view made contiguous, and a transposed matrix.
    const int n = 100003;
    const array a = iota({n});
    const std::vector<double> host = values(a);
    const std::vector<double> updated = values(slice_update(a, array(-1.0f), {n - 2}, {n}));
    const std::vector<double> strided = values(contiguous(slice(a, {1}, {n}, {3})));
    const array m = iota({3, 40001});
    const std::vector<double> transposed = values(contiguous(transpose(m)));
    for (int i = 0; i < n; ++i) ASSERT_EQ(updated[i], i < n - 2 ? host[i] : -1.0) << i;
    EXPECT_EQ(values(a), host) << "the source is left as it was";
    ASSERT_EQ(strided.size(), static_cast<std::size_t>((n - 1 + 2) / 3));
    for (std::size_t i = 0; i < strided.size(); ++i) ASSERT_EQ(strided[i], host[1 + 3 * i]) << i;
    for (int j = 0; j < 40001; ++j)
        for (int r = 0; r < 3; ++r) ASSERT_EQ(transposed[j * 3 + r], r * 40001 + j) << j << ", " << r;
}

TEST(MxIndexing, SliceUpdate) {
    array a = zeros({3, 4}, int32);
    array u(std::vector<int>{1, 2, 3, 4}, {2, 2});
    array r = slice_update(a, u, {1, 0}, {3, 4}, {1, 2});
    EXPECT_EQ(values(r), (std::vector<double>{0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0}));
    EXPECT_EQ(values(a), std::vector<double>(12, 0.0)) << "a live source is not overwritten";
    // Broadcast update and dtype conversion.
    EXPECT_EQ(values(slice_update(a, array(2.7f), {0, 3}, {3, 4})), (std::vector<double>{0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2}));
}

TEST(MxMatmul, MatchesLoopsForLayoutsAndDtypes) {
    std::vector<double> av = random_values(2 * 3 * 5, -1, 1, false, 11), bv = random_values(5 * 4, -1, 1, false, 12);
    for (Dtype dtype : {float32, bfloat16, float16, float64}) {
        array a = make(av, {2, 3, 5}, dtype), b = make(bv, {5, 4}, dtype);
        std::vector<double> ah = values(a), bh = values(b);
        auto ref = [&](int batch, int i, int j) {
            double s = 0;
            for (int k = 0; k < 5; ++k) s += ah[(batch * 3 + i) * 5 + k] * bh[k * 4 + j];
            return s;
        };
        // b as given, and b as the transpose of a [4, 5] weight.
        array bt = transpose(contiguous(transpose(b)));
        for (const array& right : {b, bt}) {
            array c = matmul(a, right);
            EXPECT_EQ(c.shape(), (Shape{2, 3, 4}));
            EXPECT_EQ(c.dtype(), dtype);
            std::vector<double> got = values(c);
            for (int n = 0; n < 2; ++n)
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 4; ++j)
                        EXPECT_NEAR(got[(n * 3 + i) * 4 + j], ref(n, i, j), 4 * tolerance(dtype) + 1e-6) << dtype_name(dtype);
        }
    }
    // Vector operands and broadcast batches.
    array m = astype(reshape(arange(6), {2, 3}), float32);
    EXPECT_EQ(values(matmul(array({1.0f, 1.0f}), m)), (std::vector<double>{3, 5, 7}));
    EXPECT_EQ(values(matmul(m, array({1.0f, 0.0f, 1.0f}))), (std::vector<double>{2, 8}));
    EXPECT_EQ(matmul(ones({4, 1, 2, 3}), ones({5, 3, 2})).shape(), (Shape{4, 5, 2, 2}));
    EXPECT_EQ(matmul(array({1, 2}), reshape(array({1, 2, 3, 4}), {2, 2})).dtype(), float32);
    EXPECT_THROW(matmul(ones({2, 3}), ones({2, 3})), std::invalid_argument);
    // addmm: alpha * a @ b + beta * c with c broadcast.
    array r = addmm(array({1.0f, 2.0f}), eye(2), slice(m, {0, 0}, {2, 2}), 2.0f, 0.5f);
    EXPECT_EQ(values(r), (std::vector<double>{0.5, 3, 6.5, 9}));
    array rb = addmm(astype(array({1.0f, 2.0f}), bfloat16), astype(eye(2), bfloat16), astype(slice(m, {0, 0}, {2, 2}), bfloat16), 2.0f, 0.5f);
    EXPECT_EQ(values(rb), (std::vector<double>{0.5, 3, 6.5, 9}));
}

// A few rows against a transposed 16-bit weight (the decode product, one
// weight row per output) and many rows (the blocked product), with addmm's
// alpha and beta, against a double sum of the stored values.
TEST(MxMatmul, SixteenBitRowsAgainstATransposedWeight) {
    const int k = 70, n = 300;
    std::vector<double> wv = random_values(n * k, -1, 1, false, 21);
    for (Dtype dtype : {bfloat16, float16}) {
        array w = make(wv, {n, k}, dtype);
        std::vector<double> wh = values(w);
        for (int rows : {1, 5, 40}) {
            SCOPED_TRACE(std::string(dtype_name(dtype)) + " rows " + std::to_string(rows));
            array x = make(random_values(rows * k, -1, 1, false, 22 + rows), {rows, k}, dtype);
            array c = make(random_values(rows * n, -1, 1, false, 23 + rows), {rows, n}, dtype);
            std::vector<double> xh = values(x), ch = values(c);
            std::vector<double> got = values(addmm(c, x, transpose(w), 0.5f, 2.0f));
            for (int r = 0; r < rows; ++r)
                for (int j = 0; j < n; ++j) {
                    double s = 0;
                    for (int i = 0; i < k; ++i) s += xh[r * k + i] * wh[j * k + i];
                    double want = 0.5 * s + 2.0 * ch[r * n + j];
                    ASSERT_NEAR(got[r * n + j], want, 2 * tolerance(dtype) * (std::abs(want) + 1)) << r << ", " << j;
                }
        }
    }
}

}  // namespace shape_test
