// Hyper-connection mixing on seeded F16 projections: the fixed points of
// the formulas, a double-precision reference of HC pre, the serial and pool
// projections, the batch worker against the one-token form, and HC post
// against its grouping written out.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cpu_test_support.h"
#include "keel/cpu/keel_hc.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_pool.h"
#include "keel/keel_variant.h"
#include "keel/keel_variant_testing.h"

namespace hc_test {

using fixtures::GgmlType;
using keel_test::bitsOf;
using keel_test::MappedTensors;
using keel_test::ScopedPool;
using keel_test::seeded;

// Each stream needs one pre logit, one post logit and a row of kH comb logits, so four streams
// give 4 + 4 + 16 = 24. doublePre reads them at offsets 0, kH and 2 * kH, in that order.
constexpr std::uint32_t kE = 96, kH = 4, kMix = 2 * kH + kH * kH;
// Wide enough that the pool form splits the projection (2^18 products or more).
constexpr std::uint32_t kWide = 4096;

// Built on the first call and never deleted, so pointers taken from the mapping stay good until
// the process ends, whichever test runs first.
const MappedTensors& tensors() {
    static const MappedTensors* mapped = [] {
        fixtures::GgufWriter w;
        // With zero weights the projection is zero for any finite state, which leaves the logits
        // to the base tensor alone.
        w.addTensorF16("fn0", {kH * kE, kMix}, std::vector<float>(kH * kE * kMix, 0.0f));
        w.addTensorSeeded("fn", {kH * kE, kMix}, GgmlType::F16, 3, 1.0f / std::sqrt(float{kH * kE}));
        // The three factors belong to the pre, post and comb logits in turn.
        w.addTensorF32("scale1", {3}, {1.0f, 1.0f, 1.0f});
        w.addTensorF32("scale", {3}, {0.7f, 0.4f, 1.3f});
        w.addTensorF32("base0", {kMix}, std::vector<float>(kMix, 0.0f));
        w.addTensorF32("base", {kMix}, seeded(4, kMix, 0.5f));
        w.addTensorF32("norm", {kE}, seeded(5, kE, 2.0f));
        // 4 * 4096 * 24 = 393216 products, above 2^18, whereas "fn" has 384 * 24 = 9216 and stays
        // below it.
        w.addTensorSeeded("fn_wide", {kH * kWide, kMix}, GgmlType::F16, 6, 1.0f / std::sqrt(float{kH * kWide}));
        w.addTensorF32("norm_wide", {kWide}, seeded(7, kWide, 2.0f));
        return new MappedTensors(w);
    }();
    return *mapped;
}

// The kernels read their shape from the global keel_active_variant. saved_ copies it while the
// fixture is constructed, before SetUp overwrites it, and TearDown puts it back so that later
// tests see the variant they started with.
class Hc : public testing::Test {
protected:
    void SetUp() override {
        // The row is copied, so shrinking n_embd on the next line leaves the table as it was.
        keel_active_variant = keel_variant_rows[KEEL_VARIANT_FLASH];
        keel_active_variant.n_embd = kE;
    }
    void TearDown() override { keel_active_variant = saved_; }

    // The width of x is read from the active variant when a Pre is constructed. A test that
    // changes the width must therefore set n_embd before it calls pre().
    struct Pre {
        std::vector<float> x = std::vector<float>(keel_active_variant.n_embd), post = std::vector<float>(kH),
                           comb = std::vector<float>(kH * kH);
    };
    // Runs the one-token form on a state of kH streams laid end to end. The tensor names select
    // the case, tmp is scratch as large as the state, and serial selects the projection that does
    // not go through the pool.
    static Pre pre(const std::vector<float>& state, const char* fn = "fn", const char* scale = "scale",
                   const char* base = "base", bool serial = false) {
        Pre p;
        std::vector<float> tmp(state.size());
        const MappedTensors& t = tensors();
        hc_pre_from_state_one_scratch(t.model(), t.tensor(fn), t.tensor(scale), t.tensor(base), state.data(),
                                      p.x.data(), p.post.data(), p.comb.data(), tmp.data(), serial);
        return p;
    }

private:
    keel_test::ScopedKeelHome home_;
    keel_model_variant saved_ = keel_active_variant;
};

// A zero logit gives sigmoid 0.5, so pre is 0.5 + 1e-6 and post is 2 * 0.5 = 1 exactly. Four equal
// comb logits give 0.25 each. Balancing divides by 4 * 0.25 + 1e-6 and settles near 0.24999975,
// hence a tolerance for comb but not for post.
TEST_F(Hc, ZeroLogitsGiveHalfPreUnitPostAndUniformComb) {
    const Pre p = pre(seeded(1, kH * kE, 1.0f), "fn0", "scale1", "base0");
    for (float v : p.post) EXPECT_EQ(v, 1.0f);
    for (float v : p.comb) EXPECT_NEAR(v, 0.25f, 1e-6f);
    // x is the stream sum times 0.5 + 1e-6.
    const std::vector<float> state = seeded(1, kH * kE, 1.0f);
    for (std::uint32_t e = 0; e < kE; ++e) {
        float v = 0.0f;
        // The comparison below is exact, so the sum has to be fused and has to run from stream 0
        // upwards, as the kernel's does. Another order could round differently.
        for (std::uint32_t h = 0; h < kH; ++h) v = std::fma(0.5f + 1e-6f, state[h * kE + e], v);
        ASSERT_EQ(p.x[e], v) << e;
    }
    // A state of zeros has no magnitude to normalise by. The 1e-6 under the root gives a divisor
    // of 0.001 instead of 0, and a NaN in x would fail the equality.
    const Pre zero = pre(std::vector<float>(kH * kE, 0.0f));
    for (float v : zero.x) EXPECT_EQ(v, 0.0f);
}

// HC pre in double precision from the F16 weights as written.
void doublePre(const std::vector<float>& state, std::vector<double>& x, std::vector<double>& post,
               std::vector<double>& comb) {
    const MappedTensors& t = tensors();
    const auto* fn = reinterpret_cast<const std::uint16_t*>(t.data("fn"));
    const auto* scale = reinterpret_cast<const float*>(t.data("scale"));
    const auto* base = reinterpret_cast<const float*>(t.data("base"));
    // The whole state, all streams together, is scaled by one root mean square, so the streams
    // keep their sizes relative to each other.
    double ss = 0;
    for (float v : state) ss += double{v} * v;
    const double r = std::sqrt(1e-6 + ss / state.size());
    std::vector<double> logit(kMix, 0.0);
    // Row i of the weights starts at i * kH * kE and spans every stream, so each logit depends on
    // the full state.
    for (std::uint32_t i = 0; i < kMix; ++i)
        for (std::uint32_t c = 0; c < kH * kE; ++c)
            logit[i] += keel_test::halfValue(fn[i * kH * kE + c]) * state[c] / r;
    const auto sigmoid = [](double z) { return 1.0 / (1.0 + std::exp(-z)); };
    std::vector<double> pre(kH);
    post.assign(kH, 0);
    for (std::uint32_t h = 0; h < kH; ++h) {
        // The added 1e-6 keeps a stream's gate above zero even when the sigmoid is tiny. Post has
        // no such floor and lies between 0 and 2.
        pre[h] = sigmoid(logit[h] * scale[0] + base[h]) + 1e-6;
        post[h] = 2 * sigmoid(logit[kH + h] * scale[1] + base[kH + h]);
    }
    comb.assign(kH * kH, 0);
    for (std::uint32_t k = 0; k < kH; ++k) {
        // Subtracting the row's largest logit makes the largest exponent 0, so exp cannot
        // overflow. The common shift cancels when the row is divided by its sum.
        double s = 0, m = -1e300;
        for (std::uint32_t h = 0; h < kH; ++h)
            m = std::max(m, logit[2 * kH + k * kH + h] * scale[2] + base[2 * kH + k * kH + h]);
        for (std::uint32_t h = 0; h < kH; ++h)
            s += comb[k * kH + h] = std::exp(logit[2 * kH + k * kH + h] * scale[2] + base[2 * kH + k * kH + h] - m);
        // The floor added after the division keeps the entries positive for the balancing below.
        // It also lifts the row sum to about 1 + 4e-6.
        for (std::uint32_t h = 0; h < kH; ++h) comb[k * kH + h] = comb[k * kH + h] / s + 1e-6;
    }
    // Alternating row and column division drives the matrix towards rows and columns that both sum
    // to one. The softmax has already normalised the rows, so the first pass skips them: 19 row
    // steps and 20 column steps in all. Ending on columns leaves each column sum S at S / (S +
    // 1e-6), while the rows are close to one only because the passes have converged.
    for (int it = 0; it < 20; ++it) {
        if (it > 0)
            for (std::uint32_t k = 0; k < kH; ++k) {
                double d = 1e-6;
                for (std::uint32_t h = 0; h < kH; ++h) d += comb[k * kH + h];
                for (std::uint32_t h = 0; h < kH; ++h) comb[k * kH + h] /= d;
            }
        for (std::uint32_t h = 0; h < kH; ++h) {
            double d = 1e-6;
            for (std::uint32_t k = 0; k < kH; ++k) d += comb[k * kH + h];
            for (std::uint32_t k = 0; k < kH; ++k) comb[k * kH + h] /= d;
        }
    }
    x.assign(kE, 0);
    // One gate per stream is applied to the stream's whole width, so x is a weighted sum of the
    // four streams.
    for (std::uint32_t e = 0; e < kE; ++e)
        for (std::uint32_t h = 0; h < kH; ++h) x[e] += pre[h] * state[h * kE + e];
}

// The tolerance for x grows with its size: at x = 3 it is 4e-5, near zero 1e-5. The sums are
// checked on the kernel's own comb, apart from the reference, so an error shared by both would
// still show there.
TEST_F(Hc, PreMatchesTheDoubleReferenceAndCombIsDoublyStochastic) {
    for (std::uint64_t seed : {10, 11, 12}) {
        const std::vector<float> state = seeded(seed, kH * kE, 3.0f);
        const Pre p = pre(state);
        std::vector<double> x, post, comb;
        doublePre(state, x, post, comb);
        for (std::uint32_t e = 0; e < kE; ++e) EXPECT_NEAR(p.x[e], x[e], 1e-5 * (1 + std::fabs(x[e])));
        for (std::uint32_t h = 0; h < kH; ++h) EXPECT_NEAR(p.post[h], post[h], 1e-5);
        for (std::uint32_t i = 0; i < kH * kH; ++i) EXPECT_NEAR(p.comb[i], comb[i], 1e-5);
        for (std::uint32_t a = 0; a < kH; ++a) {
            float row = 0, column = 0;
            for (std::uint32_t b = 0; b < kH; ++b) row += p.comb[a * kH + b], column += p.comb[b * kH + a];
            EXPECT_NEAR(row, 1.0f, 5e-6f);
            EXPECT_NEAR(column, 1.0f, 5e-6f);
        }
    }
}

// Comparing bit patterns tells -0 from +0 and lets a NaN equal an identical NaN, unlike a float
// comparison. A fatal failure here returns from this helper only; the calling test carries on.
void expectBits(const float* got, const float* want, std::size_t n, const char* what) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " " << i;
}

// The batch worker must give the same bits however the positions are shared out. Eleven positions
// do not divide evenly over 3 or 7 threads, and 16 threads are more than there are positions.
TEST_F(Hc, BatchWorkerAndSerialProjectionEqualTheOneTokenForm) {
    constexpr std::uint32_t kPositions = 11;
    const MappedTensors& t = tensors();
    for (std::uint32_t E : {kE, kWide}) {
        // This has to come before pre() is called below, because Pre sizes x from it and the
        // kernels take their width from it.
        keel_active_variant.n_embd = E;
        const char* fn = E == kE ? "fn" : "fn_wide";
        const char* norm = E == kE ? "norm" : "norm_wide";
        const std::vector<float> states = seeded(20 + E, kPositions * kH * E, 2.0f);
        std::vector<float> copy(states.size()), x(kPositions * E), normed(kPositions * E), post(kPositions * kH),
            comb(kPositions * kH * kH);
        std::vector<float> plain_x;  // the first form's (plain C++) x, which every form must give
        for (std::int32_t threads : {1, 3, 7, 16}) {
            ScopedPool pool(threads);
            keel_test::forEachForm([&](keel_cpu_isa) {
                // The buffers are reused by every form and thread count. Without the NaN fill, a
                // position the worker skipped would still hold the previous run's correct x and
                // pass.
                std::fill(x.begin(), x.end(), NAN);
                hc_pre_norm_batch_task task{
                    t.model(),   t.tensor(fn), t.tensor("scale"), t.tensor("base"), t.tensor(norm), states.data(),
                    copy.data(), x.data(),     normed.data(),     post.data(),      comb.data(),    kH * E,
                    kH};
                keel_parallel_for_min_rows(kPositions, hc_pre_norm_batch_worker, &task, 1);
                expectBits(copy.data(), states.data(), states.size(), "copy");
                // Captured once per width, on one thread with the first form. Later forms and
                // thread counts are held to these bits.
                if (plain_x.empty()) plain_x = x;
                expectBits(x.data(), plain_x.data(), x.size(), "x of the plain form");
                for (std::uint32_t p = 0; p < kPositions; ++p) {
                    SCOPED_TRACE(testing::Message() << "width " << E << ", position " << p << " on " << threads);
                    const std::vector<float> state(states.begin() + p * kH * E, states.begin() + (p + 1) * kH * E);
                    // At width 96 the projection is too small to be split, so the wide pass is
                    // where the serial and pool paths really differ.
                    const Pre serial = pre(state, fn, "scale", "base", true), pooled = pre(state, fn);
                    expectBits(serial.x.data(), pooled.x.data(), E, "serial x");
                    expectBits(serial.comb.data(), pooled.comb.data(), kH * kH, "serial comb");
                    expectBits(x.data() + p * E, serial.x.data(), E, "x");
                    expectBits(post.data() + p * kH, serial.post.data(), kH, "post");
                    expectBits(comb.data() + p * kH * kH, serial.comb.data(), kH * kH, "comb");
                    std::vector<float> want(E);
                    // The batch worker normalises x in the same step. The expected row applies the
                    // plain norm to the serial x, so a failure here with x correct points at the
                    // norm.
                    keel_rms_norm_row(want.data(), serial.x.data(), reinterpret_cast<const float*>(t.data(norm)), E,
                                      keel_active_variant.rms_eps);
                    expectBits(normed.data() + p * E, want.data(), E, "normed");
                }
            });
        }
    }
}

// Widths with and without a tail past the vector lanes, every form.
TEST_F(Hc, PostFollowsItsGroupingAndTheSumFormEqualsIt) {
    constexpr std::uint32_t kPositions = 5;
    for (std::uint32_t E : {kE, kE + 5}) {
        // Seven spare floats separate the positions: for width 96 the stride is 391 and the
        // streams fill 384. This shows that the workers step by stride rather than by kH * E.
        const std::uint32_t stride = kH * E + 7;
        const std::vector<float> y = seeded(30, kPositions * E, 2.0f), residual = seeded(31, kPositions * stride, 1.0f);
        const std::vector<float> post = seeded(32, kPositions * kH, 2.0f), comb = seeded(33, kPositions * kH * kH, 1.f);
        std::vector<float> halves(y.size());
        // Halving is exact for values of this size, so the sum form's two halves add up to y
        // without rounding and its result can be compared bit for bit.
        for (std::size_t i = 0; i < y.size(); ++i) halves[i] = y[i] * 0.5f;
        // The -7 filler survives in the gaps of want and out alike. Since the whole buffers are
        // compared, a write past the streams fails the test.
        std::vector<float> want(kPositions * stride, -7.0f);
        for (std::uint32_t p = 0; p < kPositions; ++p)
            for (std::uint32_t i = 0; i < kH; ++i)
                for (std::uint32_t j = 0; j < E; ++j) {
                    const float* s = residual.data() + p * stride;
                    const float* c = comb.data() + p * kH * kH;
                    // Output stream i takes column i of comb: entry k * kH + i weights source
                    // stream k. The post product is rounded first, then fused with stream 0.
                    const float v = std::fma(s[j], c[i], post[p * kH + i] * y[p * E + j]);
                    // Float addition is not associative, so the brackets are part of the expected
                    // result: streams 1, 2 and 3 are added one after another.
                    want[p * stride + i * E + j] =
                        ((v + s[E + j] * c[kH + i]) + s[2 * E + j] * c[2 * kH + i]) + s[3 * E + j] * c[3 * kH + i];
                }
        for (std::int32_t threads : {1, 3, 7}) {
            ScopedPool pool(threads);
            keel_test::forEachForm([&](keel_cpu_isa) {
                SCOPED_TRACE(testing::Message() << "width " << E << " on " << threads);
                std::vector<float> out(kPositions * stride, -7.0f), sum(kPositions * stride, -7.0f);
                hc_post_batch_task task{out.data(), y.data(), residual.data(), post.data(), comb.data(), stride, E, kH};
                keel_parallel_for_min_rows(kPositions, hc_post_batch_worker, &task, 1);
                expectBits(out.data(), want.data(), want.size(), "post");
                hc_post_sum_batch_task sum_task{
                    sum.data(), halves.data(), halves.data(), residual.data(), post.data(), comb.data(), stride, E, kH};
                keel_parallel_for_min_rows(kPositions, hc_post_sum_batch_worker, &sum_task, 1);
                expectBits(sum.data(), want.data(), want.size(), "sum form");
                // The one-token form has no stride, so its output matches position 0 of want up to
                // where the gap begins.
                std::vector<float> one(kH * E);
                hc_post_one(one.data(), y.data(), residual.data(), post.data(), comb.data(), E, kH);
                expectBits(one.data(), want.data(), kH * E, "one token");
            });
        }
    }
}

}  // namespace hc_test
