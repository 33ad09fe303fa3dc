// Hyper-connection mixing against the torch reference of its formulas, the
// chunk form against the one-token form, and the mixing kernels against the
// plain chain of products and host arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek_v4/hyper_connections.h"
#include "fixtures/temp_dir.h"
#include "every_isa.h"
#include "fixtures/torch_reference.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace hyper_connections_test {

using deepseek_v4::HcShape;

// Slices and reshaped views can be strided, so the copy is made contiguous before data() is walked
// linearly. Evaluation is lazy, so eval() has to come before the pointer is read.
std::vector<float> hostValues(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// fn laid out for the mixing kernels.
mx::array mixRows(const HcShape& hc, const mx::array& fn) {
    auto rows = deepseek_v4::hcMixRows(hc, fn);
    // A gtest ASSERT cannot be used in a function that returns a value, so a refused layout is
    // thrown instead and fails the calling test with the error's text.
    if (!rows) throw std::runtime_error(rows.error().describe());
    return *rows;
}

// The difference is divided by 1 + |want|, so tol acts as an absolute bound near zero and as a
// relative one for large values: 100.001 against 100 scores about 0.001 / 101, or 1e-5. Only
// element counts are matched, not shapes, so a caller that cares about shape must check it
// separately.
void expectClose(const mx::array& got, const mx::array& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    const std::vector<float> a = hostValues(got), b = hostValues(want);
    float worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]) / (1 + std::abs(b[i])));
    EXPECT_LE(worst, tol) << what;
}

// For n tokens, H streams of D values and M = (H + 2) × H: x is [n, H, D], fn is [H × D, M], f is
// [n, D], scale has 3 entries and base has M.
struct Inputs {
    mx::array x, fn, f;
    std::vector<float> scale, base;
};

Inputs inputs(std::uint32_t h, std::uint32_t d, int n) {
    // Every token needs H values for pre, H for post and H × H for the combination, hence (H + 2)
    // × H; H = 4 gives 24.
    const int m = static_cast<int>((h + 2) * h);
    Inputs in;
    in.x = mx::random::normal({n, static_cast<int>(h), static_cast<int>(d)});
    // With x normalized to unit mean square, a mix has a spread of about 0.3 × sqrt(H × D),
    // roughly 3.4 for H = 8 and D = 16, so the sigmoids and softmax see varied inputs without all
    // of them saturating.
    in.fn = mx::multiply(mx::random::normal({static_cast<int>(h * d), m}), mx::array(0.3f));
    in.f = mx::random::normal({n, static_cast<int>(d)});
    in.scale = {0.8f, 0.6f, 1.3f};
    const mx::array base = mx::random::normal({m});
    in.base = hostValues(base);
    // The draws are materialized here, before a caller starts changing thread counts or
    // instruction sets, so that later runs read the same stored values.
    mx::eval({in.x, in.fn, in.f});
    return in;
}

// Works in two passes. The first draws the inputs of nine cases (three stream counts by three
// iteration counts) and collects them for one reference process; the second runs the kernels on
// those same inputs and compares. The position of a case in the list ties the passes together, so
// both must walk it in the same order.
TEST(Dsv4HyperConnections, MatchTheTorchReference) {
    fixtures::TempDir dir;
    mx::random::seed(11);
    struct Case {
        std::uint32_t h, iters;
        Inputs in;
    };
    std::vector<Case> cases;
    fixtures::ReferenceInputs sent;
    // The two leading numbers must equal the two epsilons given to HcShape in the second pass. One
    // H:iterations pair per case follows, so the string starts "1e-6 1e-6 1:0 1:1 1:20 4:0".
    std::string args = "1e-6 1e-6";
    for (std::uint32_t h : {1u, 4u, 8u}) {
        for (std::uint32_t iters : {0u, 1u, 20u}) {
            // Taken before the push, so it is the index of the case about to be added: the first
            // case sends x0, fn0, f0, scale0 and base0, and its outputs are read back under the
            // same suffix.
            const std::string i = std::to_string(cases.size());
            cases.push_back({h, iters, inputs(h, 16, 3)});
            // This reference is good only until the next push_back, which may move the elements;
            // it is used within this iteration alone.
            const Inputs& in = cases.back().in;
            const int m = static_cast<int>((h + 2) * h);
            for (auto [name, value] : {std::pair{"x", in.x}, std::pair{"fn", in.fn}, std::pair{"f", in.f},
                                       std::pair{"scale", mx::array(in.scale.data(), {3})},
                                       std::pair{"base", mx::array(in.base.data(), {m})}})
                sent.emplace_back(name + i, value);
            args += " " + std::to_string(h) + ":" + std::to_string(iters);
        }
    }
    const mx::SafetensorsFile ref =
        fixtures::runTorchReference("deepseek_v4/dsv4_reference.py", "hc", dir.path(), "-", sent, args);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& [h, iters, in] = cases[c];
        const std::string i = std::to_string(c);
        const std::string what = "H " + std::to_string(h) + " I " + std::to_string(iters);
        const HcShape hc{h, 16, iters, 1e-6f, 1e-6f};
        const int n = 3, H = static_cast<int>(h);
        const mx::array rows = mixRows(hc, in.fn);
        auto pre = deepseek_v4::hcPreBatch(hc, in.x, rows, in.scale, in.base);
        ASSERT_TRUE(pre.has_value()) << what;
        // Post-mixing takes its post weights and combination from the pre-mixing result, so it
        // must be given the result made from the same x.
        auto next = deepseek_v4::hcPostBatch(in.x, in.f, *pre);
        ASSERT_TRUE(next.has_value()) << what;
        expectClose(pre->collapsed, fixtures::referenceOutput(ref, "collapsed" + i), 2e-6f, what + " collapsed");
        expectClose(pre->post, fixtures::referenceOutput(ref, "post" + i), 2e-6f, what + " post");
        expectClose(pre->combination, fixtures::referenceOutput(ref, "comb_t" + i), 2e-6f, what + " combination");
        expectClose(*next, fixtures::referenceOutput(ref, "new" + i), 2e-6f, what + " new streams");
        // Each token alone gives the chunk's rows.
        for (int t = 0; t < n; ++t) {
            // Slicing keeps a leading dimension of 1, which the reshape drops because the
            // one-token form takes [H, D].
            const mx::array xt = mx::reshape(mx::slice(in.x, {t, 0, 0}, {t + 1, H, 16}), {H, 16});
            auto one = deepseek_v4::hcPreGpu(hc, xt, rows, in.scale, in.base);
            ASSERT_TRUE(one.has_value()) << what;
            auto streams = deepseek_v4::hcPostGpu(xt, mx::slice(in.f, {t, 0}, {t + 1, 16}), *one);
            ASSERT_TRUE(streams.has_value()) << what;
            const std::string token = what + " token " + std::to_string(t);
            // array_equal demands the same shape as well as the same values, so the slice stays
            // [1, 16] to match the one-token result. No tolerance is allowed here, unlike for the
            // new streams below.
            EXPECT_TRUE(mx::array_equal(one->collapsed, mx::slice(pre->collapsed, {t, 0}, {t + 1, 16})).item<bool>())
                << token;
            EXPECT_TRUE(mx::array_equal(one->combination,
                                        mx::reshape(mx::slice(pre->combination, {t, 0, 0}, {t + 1, H, H}), {H, H}))
                            .item<bool>())
                << token;
            expectClose(*streams, mx::reshape(mx::slice(*next, {t, 0, 0}, {t + 1, H, 16}), {H, 16}), 1e-6f, token);
        }
    }
}

TEST(Dsv4HyperConnections, SinkhornEdgeCases) {
    // H = 1: the softmax entry is 1 + ε and each pass divides it by itself plus ε.
    const float eps = 0.01f;
    // With H = 1 the three inputs are one pre value, one post value and one combination logit.
    // Unit scale and zero base pass them through unchanged.
    const std::vector<float> z = {0.3f, -0.2f, 0.7f}, scale = {1, 1, 1}, base = {0, 0, 0};
    for (std::uint32_t iters : {0u, 1u, 2u}) {
        const deepseek_v4::SinkhornSplit s = deepseek_v4::hcSplitSinkhorn(z, scale, base, 1, iters, eps);
        // The softmax of a single logit is 1 whatever its value, so the 0.7 has no influence and
        // the start is 1.01.
        float comb = 1 + eps;
        for (std::uint32_t it = 0; it < iters; ++it) {
            // The softmax has already normalized the rows, so the first pass divides by columns
            // only. Two passes therefore make three divisions: 1.01 becomes 0.990196, then
            // 0.990002, then about 0.99.
            if (it > 0) comb = comb / (comb + eps);
            comb = comb / (comb + eps);
        }
        EXPECT_FLOAT_EQ(s.comb[0], comb) << iters;
        // pre is the sigmoid of its input plus ε: about 0.5744 + 0.01 for 0.3.
        EXPECT_FLOAT_EQ(s.pre[0], 1 / (1 + std::exp(-0.3f)) + eps);
        // Only the open range (0, 2) is checked for post here; its values are compared in the
        // reference test.
        EXPECT_GT(s.post[0], 0.0f);
        EXPECT_LT(s.post[0], 2.0f);
        EXPECT_EQ(s.pre[1], 0.0f);  // entries beyond H stay zero
    }
    // I = 0: the row softmax plus ε; I = 1 divides each column by its sum + ε.
    const std::vector<float> z2 = {0, 0, 0, 0, 1.0f, 2.0f, -1.0f, 0.5f};
    // The last four entries of z2 are the 2 × 2 logits in row order, [1, 2] and [-1, 0.5]; the
    // four zeros before them feed pre and post.
    const std::vector<float> s2 = {1, 1, 1}, b2(8, 0.0f);
    const deepseek_v4::SinkhornSplit soft = deepseek_v4::hcSplitSinkhorn(z2, s2, b2, 2, 0, eps);
    const float e1 = std::exp(1.0f), e2 = std::exp(2.0f);
    // About 0.2689 + 0.01. The ε is added after the softmax, so a row sums to 1 + 2ε rather than
    // 1.
    EXPECT_FLOAT_EQ(soft.comb[0], e1 / (e1 + e2) + eps);
    const deepseek_v4::SinkhornSplit col = deepseek_v4::hcSplitSinkhorn(z2, s2, b2, 2, 1, eps);
    // In row order, entries 0 and 2 form the first column: 0.2789 / (0.2789 + 0.1924 + 0.01) is
    // about 0.579. Dividing by the row instead would use entries 0 and 1 and give another value.
    EXPECT_FLOAT_EQ(col.comb[0], soft.comb[0] / (soft.comb[0] + soft.comb[2] + eps));
    EXPECT_FLOAT_EQ(col.comb[3], soft.comb[3] / (soft.comb[1] + soft.comb[3] + eps));
}

}  // namespace hyper_connections_test

namespace hyper_connections_test {

// The mixing as host arithmetic and separate array operations: the mixing
// product and the square sums in double and the split on the host, then pre
// · x and post × f + combination · x as products.
struct PlainMix {
    // Shapes are [n, D], [n, H, 1], [n, H, H] and [n, H, D], in this order.
    mx::array collapsed, post, combination, next;
};

PlainMix plainMix(const HcShape& hc, const Inputs& in, int n) {
    const int h = static_cast<int>(hc.streams), d = static_cast<int>(hc.hidden), m = static_cast<int>(hc.mixWidth());
    const std::vector<float> x = hostValues(in.x), fn = hostValues(in.fn);
    std::vector<float> mixes(static_cast<std::size_t>(n * m));
    for (int t = 0; t < n; ++t)
        for (int k = 0; k < m; ++k) {
            // Summing in double leaves the rounding to the final cast, so the comparison mostly
            // measures the error of the kernel's own float sums.
            double sum = 0;
            for (int i = 0; i < h * d; ++i) sum += static_cast<double>(x[t * h * d + i]) * fn[i * m + k];
            mixes[t * m + k] = static_cast<float>(sum);
        }
    std::vector<float> pre(n * h), post(n * h), comb_t(n * h * h);
    for (int t = 0; t < n; ++t) {
        double squares = 0;
        for (int i = 0; i < h * d; ++i) squares += static_cast<double>(x[t * h * d + i]) * x[t * h * d + i];
        // The reciprocal root mean square over all H × D values of the token, not per stream. The
        // epsilon inside the root keeps it finite when the token is all zeros.
        const double r = 1.0 / std::sqrt(static_cast<float>(squares) / (static_cast<double>(h) * d) + hc.rms_eps);
        std::vector<float> z(m);
        // The product with fn is linear, so scaling the mixes gives what normalizing x beforehand
        // would, up to rounding.
        for (int k = 0; k < m; ++k) z[k] = mixes[t * m + k] * static_cast<float>(r);
        const deepseek_v4::SinkhornSplit s =
            deepseek_v4::hcSplitSinkhorn(z, in.scale, in.base, hc.streams, hc.iters, hc.hc_eps);
        for (int c = 0; c < h; ++c) {
            pre[t * h + c] = s.pre[c];
            post[t * h + c] = s.post[c];
            // The split returns its matrix in row order and the kernels hand out the transpose, so
            // row c here collects column c: with H = 2, entry (0, 1) reads s.comb[2]. The product
            // with x below depends on this orientation.
            for (int q = 0; q < h; ++q) comb_t[(t * h + c) * h + q] = s.comb[q * h + c];
        }
    }
    PlainMix out;
    // [n, 1, H] times [n, H, D] is the pre-weighted sum of the streams, one row of D values per
    // token.
    out.collapsed = mx::reshape(mx::matmul(mx::array(pre.data(), {n, 1, h}), in.x), {n, d});
    out.post = mx::array(post.data(), {n, h, 1});
    out.combination = mx::array(comb_t.data(), {n, h, h});
    // The [n, H, 1] weights broadcast against f as [n, 1, D], so each stream gets the same
    // sub-layer output scaled by its own post weight.
    out.next = mx::add(mx::matmul(out.combination, in.x),
                       mx::multiply(out.post, mx::reshape(in.f, {n, 1, d})));
    return out;
}

// A mixing kernel check's shape: H streams of D values, n tokens.
struct MixCase {
    std::uint32_t h, d;
    int n;
};

std::string caseName(const MixCase& c, const std::string& run) {
    return "H " + std::to_string(c.h) + " D " + std::to_string(c.d) + " n " + std::to_string(c.n) + " " + run;
}

TEST(Dsv4HyperConnections, MixingKernelsMatchThePlainChainOnAnyThreadCountAndInstructionSet) {
    mx::random::seed(23);
    // Widths below, at and beyond one block of the kernels' sums, none a
    // multiple of a vector width; enough tokens to split post-mixing.
    for (const MixCase c : {MixCase{1, 1, 1}, MixCase{3, 17, 2}, MixCase{4, 300, 5}, MixCase{2, 515, 40},
                            MixCase{8, 33, 1}}) {
        const HcShape hc{c.h, c.d, 7, 1e-6f, 1e-6f};
        const Inputs in = inputs(c.h, c.d, c.n);
        const mx::array rows = mixRows(hc, in.fn);
        // Computed once outside the sweep, so all runs of a case are held to one fixed
        // expectation.
        const PlainMix want = plainMix(hc, in, c.n);
        // Lives across the callbacks of one case: the first run fills it and the later ones must
        // match it bit for bit.
        std::vector<float> first;
        // Results are read to the host inside the callback, so work still pending is evaluated
        // while the run's settings are in force. An ASSERT in the lambda ends just that run, not
        // the test.
        dsv4_test::onEveryIsaAndThreadCount([&](const std::string& run) {
            const std::string what = caseName(c, run);
            auto pre = deepseek_v4::hcPreBatch(hc, in.x, rows, in.scale, in.base);
            ASSERT_TRUE(pre.has_value()) << what;
            auto next = deepseek_v4::hcPostBatch(in.x, in.f, *pre);
            ASSERT_TRUE(next.has_value()) << what;
            // The kernel's mixes are float sums of up to 1,030 products.
            expectClose(pre->collapsed, want.collapsed, 1e-5f, what + " collapsed");
            expectClose(pre->post, want.post, 1e-5f, what + " post");
            expectClose(pre->combination, want.combination, 1e-5f, what + " combination");
            expectClose(*next, want.next, 1e-5f, what + " new streams");
            std::vector<float> all = hostValues(pre->collapsed);
            for (const mx::array& a : {pre->post, pre->combination, *next}) {
                const std::vector<float> v = hostValues(a);
                all.insert(all.end(), v.begin(), v.end());
            }
            if (first.empty()) first = all;
            EXPECT_EQ(all, first) << what << ": the bits depend on the thread count or the instruction set";
        });
    }
}

// Post-mixing with the next sub-layer's pre-mixing in one node gives the
// bits of the two kernels one after the other, for a chunk and for one
// token, on every set and thread count; widths below, at and beyond a
// segment of the mixes (512 stream values) and across a stream's end.
TEST(Dsv4HyperConnections, PostThenPreInOneNodeHasTheBitsOfBothKernels) {
    mx::random::seed(29);
    // In stream values H × D these are 5, 512, 900, 8192 and 1030. For 3 × 300 the first 512-value
    // segment ends inside the second stream, which covers values 300 to 599.
    for (const MixCase c : {MixCase{1, 5, 1}, MixCase{4, 128, 3}, MixCase{3, 300, 2}, MixCase{4, 2048, 1},
                            MixCase{2, 515, 4}}) {
        const HcShape hc{c.h, c.d, 3, 1e-6f, 1e-6f};
        // From next, just fn, scale and base are used: the second pre-mixing reads the streams
        // that the first post-mixing produced, not a fresh x.
        const Inputs in = inputs(c.h, c.d, c.n), next = inputs(c.h, c.d, c.n);
        const mx::array rows = mixRows(hc, in.fn), nextRows = mixRows(hc, next.fn);
        dsv4_test::onEveryIsaAndThreadCount([&](const std::string& run) {
            const std::string what = caseName(c, run);
            auto pre = deepseek_v4::hcPreBatch(hc, in.x, rows, in.scale, in.base);
            ASSERT_TRUE(pre.has_value()) << what;
            auto streams = deepseek_v4::hcPostBatch(in.x, in.f, *pre);
            ASSERT_TRUE(streams.has_value()) << what;
            // The expected values come from chaining the separate kernels, pre, post, then pre
            // with the next weights, so this call must be fed *streams.
            auto want = deepseek_v4::hcPreBatch(hc, *streams, nextRows, next.scale, next.base);
            ASSERT_TRUE(want.has_value()) << what;
            // The combined node gets the old x and the first pre-mixing result, and must form the
            // new streams itself before mixing them.
            auto got = deepseek_v4::hcPostPre(hc, in.x, in.f, *pre, nextRows, next.scale, next.base);
            ASSERT_TRUE(got.has_value()) << what;
            EXPECT_EQ(hostValues(got->streams), hostValues(*streams)) << what << " streams";
            EXPECT_EQ(hostValues(got->next.collapsed), hostValues(want->collapsed)) << what << " collapsed";
            EXPECT_EQ(hostValues(got->next.post), hostValues(want->post)) << what << " post";
            EXPECT_EQ(hostValues(got->next.combination), hostValues(want->combination)) << what << " combination";
            // hostValues flattens its input, so the equal values above would not reveal a lost or
            // added dimension.
            EXPECT_EQ(got->next.post.shape(), want->post.shape()) << what;
            // One token [H, D], as a decode step mixes it.
            const int h = static_cast<int>(c.h), d = static_cast<int>(c.d);
            const mx::array xt = mx::reshape(mx::slice(in.x, {0, 0, 0}, {1, h, d}), {h, d});
            const mx::array ft = mx::slice(in.f, {0, 0}, {1, d});
            auto one = deepseek_v4::hcPreGpu(hc, xt, rows, in.scale, in.base);
            ASSERT_TRUE(one.has_value()) << what;
            auto oneStreams = deepseek_v4::hcPostGpu(xt, ft, *one);
            ASSERT_TRUE(oneStreams.has_value()) << what;
            auto oneWant = deepseek_v4::hcPreGpu(hc, *oneStreams, nextRows, next.scale, next.base);
            ASSERT_TRUE(oneWant.has_value()) << what;
            auto oneGot = deepseek_v4::hcPostPre(hc, xt, ft, *one, nextRows, next.scale, next.base);
            ASSERT_TRUE(oneGot.has_value()) << what;
            // The one-token form must return [H, D] without a leading token dimension, so that it
            // can serve as the next step's x.
            EXPECT_EQ(oneGot->streams.shape(), (mx::Shape{h, d})) << what;
            EXPECT_EQ(oneGot->next.post.shape(), oneWant->post.shape()) << what;
            EXPECT_EQ(hostValues(oneGot->streams), hostValues(*oneStreams)) << what << " one token's streams";
            EXPECT_EQ(hostValues(oneGot->next.collapsed), hostValues(oneWant->collapsed)) << what << " one token";
            EXPECT_EQ(hostValues(oneGot->next.combination), hostValues(oneWant->combination)) << what << " one token";
        });
    }
}

// The kernels' layout is made only from a projection [H × D, M].
TEST(Dsv4HyperConnections, MixRowsRefuseAProjectionOfAnotherShape) {
    const HcShape hc{4, 16, 1, 1e-6f, 1e-6f};
    // H × D = 64 rows and (4 + 2) × 4 = 24 columns.
    EXPECT_TRUE(deepseek_v4::hcMixRows(hc, mx::zeros({64, 24})).has_value());
    EXPECT_FALSE(deepseek_v4::hcMixRows(hc, mx::zeros({64, 23})).has_value());
    // The transposed projection has the same 1,536 elements, so a check of the element count alone
    // would let it through.
    EXPECT_FALSE(deepseek_v4::hcMixRows(hc, mx::zeros({24, 64})).has_value());
}

}  // namespace hyper_connections_test
