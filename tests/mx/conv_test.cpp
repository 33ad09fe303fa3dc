// Convolutions against direct loops written here.
#include "mx/conv.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "test_util.h"

namespace conv_test {

using mx_test::values;

// The values are read back from the finished array rather than kept from the generator. For
// bfloat16 the direct loop therefore starts from the same rounded numbers as the convolution, and
// a difference can only come from the arithmetic.
struct Input {
    mx::array a;
    std::vector<double> v;
};
Input input(const mx::Shape& shape, unsigned seed, mx::Dtype t = mx::float32) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    mx::array a = mx_test::make(mx_test::random_values(n, -1.0, 1.0, false, seed), shape, t);
    return {a, values(a)};
}

// Direct 3-D convolution (1-D and 2-D use unit leading axes): x [N, D, H, W, C],
// w [O, KD, KH, KW, C / groups].
struct Conv3 {
    // The three-element fields run in the order depth, height, width. A 1-D case sets its leading
    // axes to length 1, kernel 1, stride 1, padding 0 and dilation 1, which makes out(0) and
    // out(1) both 1.
    int n, in[3], c, o, k[3], stride[3], pad[3], dil[3], groups;
    // A dilated kernel spans dil * (k - 1) + 1 inputs, and the division drops a last partial
    // stride. Length 17 with kernel 3, stride 2 and padding 1 gives (17 + 2 - 2 - 1) / 2 + 1 = 9.
    // The kernel has to fit the padded input for the result to mean anything.
    int out(int d) const { return (in[d] + 2 * pad[d] - dil[d] * (k[d] - 1) - 1) / stride[d] + 1; }
    std::vector<double> run(const std::vector<double>& x, const std::vector<double>& w) const {
        int cg = c / groups, og = o / groups;
        std::vector<double> y(static_cast<std::size_t>(n) * out(0) * out(1) * out(2) * o, 0.0);
        // q simply counts up, so the loop nest must keep the order batch, depth, height, width,
        // channel to match the row-major output of the convolution.
        std::size_t q = 0;
        for (int b = 0; b < n; ++b)
            for (int z = 0; z < out(0); ++z)
                for (int r = 0; r < out(1); ++r)
                    for (int s = 0; s < out(2); ++s)
                        for (int co = 0; co < o; ++co, ++q) {
                            // With 4 input and 6 output channels in 2 groups, og is 3 and cg is 2:
                            // outputs 0 to 2 read inputs 0 and 1, outputs 3 to 5 read inputs 2 and
                            // 3.
                            int g = co / og;
                            for (int a = 0; a < k[0]; ++a)
                                for (int e = 0; e < k[1]; ++e)
                                    for (int f = 0; f < k[2]; ++f) {
                                        int p0 = z * stride[0] - pad[0] + a * dil[0];
                                        int p1 = r * stride[1] - pad[1] + e * dil[1];
                                        int p2 = s * stride[2] - pad[2] + f * dil[2];
                                        // Padding counts as zeros, so a kernel tap outside the
                                        // input adds nothing and is skipped. With padding 1,
                                        // output 0 puts tap 0 at position -1.
                                        if (p0 < 0 || p1 < 0 || p2 < 0 || p0 >= in[0] || p1 >= in[1] || p2 >= in[2])
                                            continue;
                                        // The group offset g * cg applies to x alone, because the
                                        // last axis of w holds just the channels of one group.
                                        for (int ci = 0; ci < cg; ++ci)
                                            y[q] += x[((((std::size_t)b * in[0] + p0) * in[1] + p1) * in[2] + p2) * c +
                                                      g * cg + ci] *
                                                    w[((((std::size_t)co * k[0] + a) * k[1] + e) * k[2] + f) * cg + ci];
                                    }
                        }
        return y;
    }
};

// A failed ASSERT returns from this helper only, so the calling test goes on. The size check comes
// first because the loop indexes both vectors by the size of got.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << i;
}

TEST(Conv, OneDimensionalWithStridePaddingDilationGroups) {
    struct Case {
        int len, c, o, k, stride, pad, dil, groups;
    };
    // The fields are len, c, o, k, stride, pad, dil and groups. Length 2 with kernel 4 and padding
    // 1 yields a single output whose taps sit at -1 to 2, so both ends fall in the padding.
    std::vector<Case> cases = {{10, 3, 4, 3, 1, 0, 1, 1}, {17, 4, 6, 3, 2, 1, 1, 2}, {12, 2, 2, 2, 1, 2, 3, 1},
                               {9, 6, 6, 4, 1, 3, 1, 6},   // depthwise with causal-style padding
                               {300, 8, 8, 3, 2, 1, 2, 8}, // depthwise, strided and dilated
                               {4, 6, 6, 4, 1, 0, 1, 6},   // depthwise, one position per batch row (a decode step)
                               {2, 6, 6, 4, 1, 1, 1, 6},   // the same inside the padding
                               {5, 300, 300, 4, 1, 0, 1, 300},  // two positions, channels past one block
                               {9, 600, 600, 4, 1, 0, 1, 600},  // six positions (a verify pass), blocks over threads
                               {5, 4, 8, 5, 1, 2, 1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE("L " + std::to_string(c.len) + " groups " + std::to_string(c.groups));
        Input x = input({2, c.len, c.c}, 1), w = input({c.o, c.k, c.c / c.groups}, 2);
        // The literal 2 is the batch size and must agree with the leading axis of x above.
        Conv3 ref{2, {1, 1, c.len}, c.c, c.o, {1, 1, c.k}, {1, 1, c.stride}, {0, 0, c.pad}, {1, 1, c.dil}, c.groups};
        mx::array y = mx::conv1d(x.a, w.a, c.stride, c.pad, c.dil, c.groups);
        ASSERT_EQ(y.shape(), (mx::Shape{2, ref.out(2), c.o}));
        expect_close(values(y), ref.run(x.v, w.v), 1e-5);
    }
}

// Tiles of output positions by blocks of each group's output channels, both
// past one and ragged (400 positions of 80 channels a group in 1-D, 286 of
// 150 in 2-D): the direct loop's values, the same bits on any thread count.
TEST(Conv, TilesAndChannelBlocksMatchTheLoopsOnAnyThreadCount) {
    // ref repeats the stride, padding, dilation and groups that the conv lambda passes as
    // literals, so a change to one needs the same change in the other.
    struct Case {
        mx::Shape x, w;
        Conv3 ref;
        std::function<mx::array(const mx::array&, const mx::array&)> conv;
    };
    const Case cases[] = {
        {{2, 200, 24}, {160, 5, 12}, {2, {1, 1, 200}, 24, 160, {1, 1, 5}, {1, 1, 1}, {0, 0, 4}, {1, 1, 2}, 2},
         [](const mx::array& x, const mx::array& w) { return mx::conv1d(x, w, 1, 4, 2, 2); }},
        {{2, 13, 11, 6}, {300, 3, 3, 3}, {2, {1, 13, 11}, 6, 300, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, 2},
         [](const mx::array& x, const mx::array& w) { return mx::conv2d(x, w, {1, 1}, {1, 1}, {1, 1}, 2); }},
    };
    for (const Case& c : cases) {
        Input x = input(c.x, 3), w = input(c.w, 4);
        std::vector<double> first;
        // The single-threaded run comes first and is the one held against the direct loop within a
        // tolerance. Later runs must equal it exactly, which is stricter than comparing each with
        // the loop.
        for (int threads : {1, 3, 7, 16}) {
            // The count is set before the convolution is built and read, and the convolution is
            // built anew in each round so that it is really computed with that count.
            mx::cpu::set_thread_count(threads);
            const std::vector<double> y = values(c.conv(x.a, w.a));
            if (first.empty()) {
                expect_close(y, c.ref.run(x.v, w.v), 1e-5);
                first = y;
            }
            EXPECT_EQ(y, first) << threads << " threads";
        }
    }
    // The setting outlives this test, so it must not stay at 16 for the tests that follow.
    mx::cpu::set_thread_count(0);
}

// A decode step (one output) or a verify pass (six) convolves the last few
// inputs alone; it gives each output the bits the convolution of the whole
// sequence gives it there. 600 channels: blocks of them on several threads.
TEST(Conv, DepthwiseStepGivesTheBitsOfTheWholeSequence) {
    for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
        SCOPED_TRACE(mx::dtype_name(t));
        const int c = 600, k = 4, len = 40;  // the whole sequence past the short path
        Input x = input({1, len, c}, 11, t), w = input({c, k, 1}, 12, t);
        // Without padding, output i depends on inputs i to i + 3 alone, and 40 inputs give 37
        // outputs. That locality is what lets a short slice reproduce part of the whole.
        const mx::array whole = mx::conv1d(x.a, w.a, 1, 0, 1, c);
        for (int outputs : {1, 6})
            for (int at = 0; at + k - 1 + outputs <= len; ++at) {
                SCOPED_TRACE(std::to_string(outputs) + " outputs from " + std::to_string(at));
                // A slice of k - 1 + outputs inputs yields exactly that many outputs: 9 inputs for
                // six. The last start for six is 31, which covers outputs 31 to 36.
                const mx::array step =
                    mx::conv1d(mx::slice(x.a, {0, at, 0}, {1, at + k - 1 + outputs, c}), w.a, 1, 0, 1, c);
                EXPECT_EQ(values(step), values(mx::slice(whole, {0, at, 0}, {1, at + outputs, c})));
            }
    }
}

TEST(Conv, TwoAndThreeDimensional) {
    Input x = input({2, 7, 6, 4}, 3), w = input({6, 3, 2, 2}, 4);
    // Stride, padding and dilation differ between height and width, so swapped axes would show.
    // Height gives (7 + 2 - 2 - 1) / 2 + 1 = 4 and width (6 - 2 - 1) / 1 + 1 = 4.
    Conv3 ref2{2, {1, 7, 6}, 4, 6, {1, 3, 2}, {1, 2, 1}, {0, 1, 0}, {1, 1, 2}, 2};
    mx::array y = mx::conv2d(x.a, w.a, {2, 1}, {1, 0}, {1, 2}, 2);
    ASSERT_EQ(y.shape(), (mx::Shape{2, ref2.out(1), ref2.out(2), 6}));
    expect_close(values(y), ref2.run(x.v, w.v), 1e-5);

    Input x3 = input({1, 5, 6, 4, 3}, 5, mx::bfloat16), w3 = input({4, 2, 3, 2, 3}, 6, mx::bfloat16);
    Conv3 ref3{1, {5, 6, 4}, 3, 4, {2, 3, 2}, {1, 2, 1}, {1, 0, 1}, {2, 1, 1}, 1};
    mx::array y3 = mx::conv3d(x3.a, w3.a, {1, 2, 1}, {1, 0, 1}, {2, 1, 1});
    EXPECT_EQ(y3.dtype(), mx::bfloat16);
    ASSERT_EQ(y3.shape(), (mx::Shape{1, ref3.out(0), ref3.out(1), ref3.out(2), 4}));
    // The wider tolerance allows for the coarse bfloat16 result, while the reference sums in
    // double.
    expect_close(values(y3), ref3.run(x3.v, w3.v), 0.05);
}

TEST(Conv, TransposeScattersEachInputThroughTheKernel) {
    struct Case {
        int len, c, o, k, stride, pad, dil, out_pad, groups;
    };
    std::vector<Case> cases = {{6, 2, 3, 3, 1, 0, 1, 0, 1}, {5, 4, 2, 4, 2, 1, 1, 1, 2}, {7, 3, 3, 3, 3, 2, 2, 0, 1},
                               {2, 4, 4, 3, 1, 1, 1, 0, 4},   // depthwise, two outputs per batch row
                               {40, 4, 4, 3, 1, 1, 1, 0, 4}};  // depthwise, many outputs
    for (const auto& c : cases) {
        SCOPED_TRACE("stride " + std::to_string(c.stride));
        Input x = input({2, c.len, c.c}, 7), w = input({c.o, c.k, c.c / c.groups}, 8);
        // This inverts the length formula of the forward convolution, with out_pad added at the
        // end. The second case gives 4 * 2 - 2 + 3 + 1 + 1 = 11.
        int out_len = (c.len - 1) * c.stride - 2 * c.pad + c.dil * (c.k - 1) + c.out_pad + 1;
        std::vector<double> ref(2 * out_len * c.o, 0.0);
        int cg = c.c / c.groups, og = c.o / c.groups;
        for (int b = 0; b < 2; ++b)
            for (int l = 0; l < c.len; ++l)
                for (int k = 0; k < c.k; ++k) {
                    // Each input is spread over the positions its kernel reaches, and overlapping
                    // contributions add up. Padding crops here instead of extending: with padding
                    // 1, tap 0 of input 0 lands at -1 and is dropped.
                    int pos = l * c.stride + k * c.dil - c.pad;
                    if (pos < 0 || pos >= out_len) continue;
                    for (int co = 0; co < c.o; ++co)
                        for (int ci = 0; ci < cg; ++ci)
                            ref[(b * out_len + pos) * c.o + co] +=
                                x.v[(b * c.len + l) * c.c + (co / og) * cg + ci] * w.v[(co * c.k + k) * cg + ci];
                }
        mx::array y = mx::conv_transpose1d(x.a, w.a, c.stride, c.pad, c.dil, c.out_pad, c.groups);
        ASSERT_EQ(y.shape(), (mx::Shape{2, out_len, c.o}));
        expect_close(values(y), ref, 1e-5);
    }
}

// Nothing here reads a result, so the exception has to come from the call that builds the
// operation.
TEST(Conv, BadShapesAreRefused) {
    Input x = input({1, 8, 4}, 1);
    EXPECT_THROW(mx::conv1d(x.a, input({2, 3, 3}, 2).a), std::invalid_argument);        // channels
    // The weight's 2 channels do match 4 inputs over 2 groups, which leaves the output count as
    // the sole reason for refusal.
    EXPECT_THROW(mx::conv1d(x.a, input({3, 3, 2}, 2).a, 1, 0, 1, 2), std::invalid_argument);  // 3 outputs, 2 groups
    EXPECT_THROW(mx::conv1d(x.a, input({2, 9, 4}, 2).a), std::invalid_argument);        // kernel too long
    EXPECT_THROW(mx::conv1d(x.a, input({2, 3, 4}, 2).a, 0), std::invalid_argument);      // stride 0
    EXPECT_THROW(mx::conv2d(x.a, input({2, 3, 4}, 2).a), std::invalid_argument);         // rank
}

}  // namespace conv_test
