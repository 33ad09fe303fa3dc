// Certified LM-head pruning: the passes against the dense bf16 head product
// and a double-precision dot product over random heads, the switch, the
// geometry it declines, and the forwards that use it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "base/switches.h"
#include "dense_reference.h"
#include "fixtures/switches.h"
#include "moe_sequence.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "thread_pool.h"
#include "transformer/lm_head_prune.h"

namespace {

std::vector<float> floatsOf(const mx::array& a) {
    mx::array f = mx::astype(mx::reshape(a, {-1}), mx::float32);
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

mx::array randomBf16(const mx::Shape& shape, std::uint32_t seed, float shift = 0.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    std::vector<float> v(n);
    for (float& x : v) x = normal(gen) + shift;
    mx::array a = mx::astype(mx::array(v, shape), mx::bfloat16);
    a.eval();
    return a;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Over random heads and hidden rows, on every instruction-set path: every row's coarse logit is within its
// bound of the exact dot product, the candidates are exactly the rows whose
// upper bound reaches thr, they carry the dense product's bits, and the
// arg-max is the dense one. Half the rows point at one head row, as a
// confident model's hidden state does, and then few rows are candidates
// (for noise rows the bound, some 3 % of Σ|a·w|, keeps most). The last head
// gives only negative logits.
TEST(LmHeadPrune, CandidatesMatchTheDenseHeadAndBoundsHold) {
    struct Shape {
        int V, H;
        int threads;
        float shift;  // of the hidden rows; with a negative head, all logits negative
        bool negative;
        bool spread;  // magnitudes over 2^-23 .. 1 within each group: every e4m3 code, subnormals too
    };
    const Shape shapes[] = {{512, 1024, 0, 0.0f, false, false}, {32, 2048, 1, 0.0f, false, true},
                            {160, 3072, 3, 0.0f, false, false}, {96, 1024, 0, 2.0f, true, false}};
    for (const char* isa : {"scalar", "avx2", static_cast<const char*>(nullptr)})
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(isa ? isa : "widest") + " " + std::to_string(s.V) + "x" + std::to_string(s.H) +
                     " threads " + std::to_string(s.threads));
        const base::ScopedSwitches simd(fixtures::switchesWith("MX_SIMD", isa));
        mx::detail::set_thread_count(s.threads);
        mx::array head = randomBf16({s.V, s.H}, 11u + static_cast<std::uint32_t>(s.V));
        if (s.negative) head = mx::astype(mx::negative(mx::abs(head)), mx::bfloat16);
        if (s.spread) {
            const mx::array k = mx::remainder(mx::arange(0.0, double(s.V) * s.H, 1.0, mx::float32), mx::array(24.0f));
            head = mx::astype(mx::multiply(head, mx::reshape(mx::power(mx::array(0.5f), k), {s.V, s.H})), mx::bfloat16);
        }
        head.eval();
        auto copy = transformer::buildLmHeadPruneCopy(head);
        ASSERT_TRUE(copy && *copy);
        const std::vector<float> w = floatsOf(head);
        // The copy's values and scale exponents, for the coarse pass's sums.
        const std::vector<float> wq =
            floatsOf(mx::dequantize((*copy)->codes, (*copy)->scales, std::nullopt, 32, 8, "mxfp8", mx::float32));
        const std::vector<float> scale_codes = floatsOf((*copy)->scales);
        const int rows = s.V == 512 && !isa ? 200 : 10;
        for (int row = 0; row < rows; ++row) {
            const bool aligned = row % 2 == 0 && !s.negative;
            mx::array h = randomBf16({1, 1, s.H}, 1000u + static_cast<std::uint32_t>(row), s.shift);
            if (aligned) {
                const int target = row * 7 % s.V;
                const mx::array w_row = mx::reshape(mx::slice(head, {target, 0}, {target + 1, s.H}), {1, 1, s.H});
                h = mx::astype(mx::multiply(mx::add(h, w_row), mx::array(0.2f)), mx::bfloat16);
                h.eval();
            }
            auto passes = transformer::lmHeadPrunePasses(**copy, head, h);
            ASSERT_TRUE(passes) << passes.error().name << " " << passes.error().detail;
            const mx::array dense = mx::matmul(h, mx::swapaxes(head, -1, -2));
            const std::vector<float> x = floatsOf(h), got = floatsOf(passes->logits), want = floatsOf(dense);
            const std::vector<float> coarse = floatsOf(passes->coarse), delta = floatsOf(passes->delta);
            const std::vector<float> cand = floatsOf(passes->is_cand);
            float best = -INFINITY;
            for (int r = 0; r < s.V; ++r) best = std::max(best, coarse[r] - delta[r]);
            const float thr = best - std::fabs(best) * 0.015625f;
            if (s.negative) ASSERT_LT(best, 0.0f);
            int candidates = 0;
            for (int r = 0; r < s.V && row < 4; ++r) {
                // c = Σ a·wq; d = Σ |a|·hs·sd with hs half the e4m3 spacing
                // at |wq / sd| (2^-10 below the normal range, 186 at 448);
                // m = Σ |a·wq|.
                double c = 0, d = 0, m = 0;
                for (int k = 0; k < s.H; ++k) {
                    const double sd = std::ldexp(1.0, static_cast<int>(scale_codes[r * s.H / 32 + k / 32]) - 127);
                    const double q = wq[r * s.H + k], v = std::fabs(q / sd);
                    const double hs = v == 448.0 ? 186.0 : v < 0x1p-6 ? 0x1p-10 : std::ldexp(1.0, std::ilogb(v) - 4);
                    c += x[k] * q, d += std::fabs(x[k]) * hs * sd, m += std::fabs(x[k] * q);
                }
                ASSERT_NEAR(coarse[r], c, 3e-6 * m + 1e-30) << "row " << r;
                ASSERT_NEAR(delta[r], d * (1 + 0x1p-15) + 0x1p-14 * m, 3e-6 * delta[r]) << "row " << r;
            }
            for (int r = 0; r < s.V; ++r) {
                double exact = 0;
                for (int k = 0; k < s.H; ++k) exact += double(w[r * s.H + k]) * x[k];
                ASSERT_LE(std::fabs(exact - coarse[r]), delta[r]) << "row " << r;
                ASSERT_EQ(cand[r] != 0, coarse[r] + delta[r] >= thr) << "row " << r;
                if (cand[r] != 0) {
                    ++candidates;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[r]), std::bit_cast<std::uint32_t>(want[r])) << "row " << r;
                }
            }
            EXPECT_GE(candidates, 1);
            if (aligned) EXPECT_LE(candidates, s.V / 8);
            const auto argmax = [](const std::vector<float>& v) {
                return std::max_element(v.begin(), v.end()) - v.begin();
            };
            ASSERT_EQ(argmax(got), argmax(want));
        }
    }
    mx::detail::set_thread_count(0);
}

// A bare model around a head, for the call's eligibility rules.
transformer::Transformer modelWithHead(const mx::array& head) {
    transformer::Transformer m;
    m.lm_head = head;
    return m;
}

TEST(LmHeadPrune, SwitchAndEligibility) {
    EXPECT_FALSE(fixtures::switchesWith("VANTOR_LMHEAD_PRUNE", nullptr).lmhead_prune);
    EXPECT_FALSE(fixtures::switchesWith("VANTOR_LMHEAD_PRUNE", "0").lmhead_prune);
    for (const char* on : {"1", "false", "", "00"}) EXPECT_TRUE(fixtures::switchesWith("VANTOR_LMHEAD_PRUNE", on).lmhead_prune) << on;
    EXPECT_FALSE(fixtures::switchesWith("VANTOR_LMHEAD_PRUNE_TRACE", "true").lmhead_prune_trace);

    const mx::array head = randomBf16({2048, 2048}, 5);
    const mx::array h = randomBf16({1, 1, 2048}, 6);
    {
        const base::ScopedSwitches off(fixtures::switchesWith("VANTOR_LMHEAD_PRUNE", "0"));
        transformer::Transformer m = modelWithHead(head);
        auto r = transformer::lmHeadPruneFor(m, h);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_FALSE(m.lm_head_prune_checked);
    }
    const base::ScopedSwitches on(fixtures::switchesWith("VANTOR_LMHEAD_PRUNE", "1"));
    transformer::Transformer m = modelWithHead(head);
    testing::internal::CaptureStderr();
    auto first = transformer::lmHeadPruneFor(m, h);
    auto second = transformer::lmHeadPruneFor(m, h);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->shape(), (mx::Shape{1, 1, 2048}));
    // 2048 · 2048 · 9 / 8388608 = 4.5 MiB.
    EXPECT_EQ(count(log, "[lm_head] certified prune engaged: vocab=2048 hidden=2048 (mxfp8 coarse copy ~4 MB; "
                         "VANTOR_LMHEAD_PRUNE=0 restores dense)\n"),
              1u)
        << log;

    // Prefill rows, batches, other hidden widths: the dense head.
    for (const mx::Shape& shape : {mx::Shape{1, 2, 2048}, mx::Shape{2, 1, 2048}, mx::Shape{1, 1, 1024}}) {
        auto r = transformer::lmHeadPruneFor(m, randomBf16(shape, 7));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    auto f16 = transformer::lmHeadPruneFor(m, mx::astype(h, mx::float16));
    ASSERT_TRUE(f16);
    EXPECT_FALSE(*f16);
}

// Heads outside the geometry are declined once per model with their shape
// (a broadcast scalar stands for the large head: no memory, no data read).
TEST(LmHeadPrune, DeclinedHeads) {
    const base::ScopedSwitches on(fixtures::switchesWith("VANTOR_LMHEAD_PRUNE", "1"));
    const mx::array wide = mx::broadcast_to(mx::astype(mx::array(0.5f), mx::bfloat16), {262144, 2560});
    const mx::array f16_head = mx::astype(randomBf16({64, 1024}, 8), mx::float16);
    transformer::Transformer quantized = modelWithHead(randomBf16({64, 1024}, 9));
    quantized.lm_head_scales = mx::ones({64, 16}, mx::bfloat16);
    struct Case {
        const char* name;
        transformer::Transformer model;
        int H;
        const char* shape;
    };
    Case cases[] = {{"wide", modelWithHead(wide), 2560, "{ 262144, 2560 }"},
                    {"float16", modelWithHead(f16_head), 1024, "{ 64, 1024 }"},
                    {"quantized", std::move(quantized), 1024, "{ 64, 1024 }"},
                    {"rows not of 32", modelWithHead(randomBf16({48, 1024}, 10)), 1024, "{ 48, 1024 }"}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mx::array h = randomBf16({1, 1, c.H}, 12);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 2; ++i) {
            auto r = transformer::lmHeadPruneFor(c.model, h);
            ASSERT_TRUE(r);
            EXPECT_FALSE(*r);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(log, std::string("[lm_head] certified prune declined: dense head ") + c.shape +
                                 " outside the kernel geometry (bf16 [V%32==0, K%1024==0])\n"),
                  1u)
            << log;
        EXPECT_FALSE(c.model.lm_head_prune);
    }
}

// The standard and the expert forwards take the pruned head for a
// single-token step when the context asks for it: greedy decoding gives
// the dense head's tokens. (Prefill rows stay dense.)
TEST(LmHeadPrune, ForwardsUseThePrunedHead) {
    fixtures::DenseModelSpec dense = fixtures::tinyLlamaSpec();
    dense.hidden = 1024, dense.vocab = 288, dense.layers = 1;
    fixtures::MoeModelSpec experts = fixtures::tinyQwen3MoeSpec();
    experts.hidden = 1024, experts.vocab = 288, experts.layers = 1;
    std::vector<std::unique_ptr<dense_test::LoadedDense>> models;
    models.push_back(dense_test::loadDense(dense));
    models.push_back(moe_test::loadMoe(experts));
    base::Switches s = fixtures::switchesWith("VANTOR_LMHEAD_PRUNE", "1");
    s.lmhead_prune_trace = true;
    const base::ScopedSwitches on(s);
    for (auto& loaded : models) {
        ASSERT_TRUE(loaded);
        SCOPED_TRACE(loaded->config.model_type);
        auto greedy = [&](bool prune) {
            moe_test::Sequence seq(loaded->model);
            seq.ctx.prune_lm_head = prune;
            std::vector<int> ids = dense_test::promptTokens(5, 288);
            moe_test::Seq rows = seq.run(loaded->model, ids, {5});
            for (int step = 0; step < 4; ++step) {
                const std::vector<float>& last = rows.back();
                ids.push_back(static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin()));
                rows = seq.step(loaded->model, ids, static_cast<int>(ids.size()) - 1, static_cast<int>(ids.size()));
            }
            return ids;
        };
        testing::internal::CaptureStderr();
        const std::vector<int> pruned = greedy(true);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pruned, greedy(false));
        EXPECT_EQ(count(log, "[lm_head] prune trace: candidates="), 4u) << log;
        EXPECT_TRUE(loaded->model.lm_head_prune);
    }
}

}  // namespace
