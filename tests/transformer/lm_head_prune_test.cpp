// Certified LM-head pruning: the passes against the dense bf16 head product
// and a double-precision dot product over random heads, the switch, the
// geometry it declines, and the forwards that use it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "base/switches.h"
#include "dense_reference.h"
#include "fixtures/instruction_sets.h"
#include "fixtures/switches.h"
#include "moe_sequence.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/lm_head_prune.h"
#include "transformer/lm_head_prune_coarse.h"

namespace lm_head_prune_test {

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

std::vector<std::uint16_t> bf16Bits(const std::vector<float>& v) {
    std::vector<std::uint16_t> bits(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) bits[i] = mx::float_to_bf16_bits(v[i]);
    return bits;
}

float bf16Value(std::uint16_t bits) { return mx::bf16_bits_to_float(bits); }

std::vector<std::uint32_t> bitsOf(const std::vector<float>& v) {
    std::vector<std::uint32_t> bits(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) bits[i] = std::bit_cast<std::uint32_t>(v[i]);
    return bits;
}

// The copy and the coarse rows against double-precision sums, for widths
// of any number of groups (the kernels take 16 groups at a time) and for
// groups whose magnitudes span 2^-23 .. 1 (most codes 0; hidden values far
// below their group's largest are rounded), whole runs of 16 groups and
// groups after them; every instruction set gives the same bits. For each
// row and group of 32: 127·s ≥ max|w| with s the smallest such bf16,
// |w − s·q| ≤ s/2; the coarse logit lies within the quantization error of
// the hidden row of Σ ŵ·x, and within delta of the exact Σ w·x; delta is
// at most the bound's own terms, Σ_g s·Σ|x|/2 plus at most
// 127·s·32·2^-15·max|x| for the hidden row's rounding, with 2 % to spare
// for the float rounding terms.
//
// The last case is the worst one for the bound: in every group one weight
// of 127·s (hidden value 0) sets the scale, the others are 126.5·s (a tie,
// rounded down by s/2) against a hidden value of 1 (which sets the hidden
// scale t = 2^-14) and 1.46875·t (rounded down by 0.46875·t), all errors of
// one sign: the true error is 99.8 % of the bound, and each of its terms
// is needed.
TEST(LmHeadPrune, CoarseRowsAgainstDoubleSums) {
    struct Case {
        int V, groups;
        bool spread, worst;
    };
    const Case cases[] = {{1, 1, false, false},  {37, 5, false, false}, {9, 37, false, false},
                          {20, 64, false, false}, {6, 131, true, false}, {3, 37, false, true},
                          {2, 48, false, true}};
    std::mt19937 gen(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.V) + " rows of " + std::to_string(c.groups) + " groups");
        const std::int64_t H = 32 * c.groups;
        const auto spread = [&](std::int64_t k) { return c.spread ? std::ldexp(1.0f, -static_cast<int>(k % 24)) : 1.0f; };
        std::vector<float> wf(static_cast<std::size_t>(c.V * H)), xf(static_cast<std::size_t>(H));
        for (std::size_t k = 0; k < wf.size(); ++k) wf[k] = normal(gen) * 0.02f * spread(static_cast<std::int64_t>(k));
        for (std::int64_t k = 0; k < H; ++k) xf[k] = normal(gen) * spread(k * 7);
        if (c.worst) {
            for (std::size_t k = 0; k < wf.size(); ++k) wf[k] = (k % 32 == 0 ? 127.0f : 126.5f) / 128;
            for (std::int64_t k = 0; k < H; ++k) xf[k] = k % 32 == 0 ? 0.0f : k % 32 == 1 ? 1.0f : 1.46875f * 0x1p-14f;
        }
        const std::vector<std::uint16_t> w = bf16Bits(wf), x = bf16Bits(xf);
        std::vector<std::uint8_t> codes(w.size());
        std::vector<std::uint16_t> scales(static_cast<std::size_t>(c.V * c.groups));
        for (int r = 0; r < c.V; ++r)
            ASSERT_TRUE(transformer::quantizeCoarseRow(&w[r * H], H, &codes[r * H], &scales[r * c.groups]));
        const transformer::CoarseHidden hidden = transformer::prepareCoarseHidden(x.data(), H);
        std::vector<float> coarse(c.V), delta(c.V), first_coarse, first_delta;
        std::vector<std::uint16_t> coarse_bf(c.V);
        fixtures::forEachIsa([&] {
            SCOPED_TRACE(mx::cpu::isa_name(mx::cpu::current_isa()));
            transformer::coarseRows(codes.data(), scales.data(), hidden, 0, c.V,
                                    {coarse.data(), delta.data(), coarse_bf.data()});
            if (first_coarse.empty()) first_coarse = coarse, first_delta = delta;
            EXPECT_EQ(bitsOf(coarse), bitsOf(first_coarse));
            EXPECT_EQ(bitsOf(delta), bitsOf(first_delta));
        });
        for (int r = 0; r < c.V; ++r) {
            double exact = 0, approx = 0, weight_term = 0, hidden_term = 0;
            for (int g = 0; g < c.groups; ++g) {
                const double s = bf16Value(scales[r * c.groups + g]);
                double wmax = 0, xmax = 0, xsum = 0;
                for (std::int64_t k = g * 32; k < g * 32 + 32; ++k) {
                    const double wk = bf16Value(w[r * H + k]), xk = bf16Value(x[k]);
                    const double q = codes[r * H + mx::cpu::interleaved_byte_index(H, g, static_cast<int>(k - g * 32))] - 128;
                    ASSERT_LE(std::fabs(wk - s * q), s / 2) << "row " << r << " element " << k;
                    wmax = std::max(wmax, std::fabs(wk)), xmax = std::max(xmax, std::fabs(xk)), xsum += std::fabs(xk);
                    exact += wk * xk, approx += s * q * xk;
                }
                const std::uint16_t below = static_cast<std::uint16_t>(scales[r * c.groups + g] - 1);
                ASSERT_GE(127 * s, wmax);
                if (s > 0) {
                    ASSERT_LT(127.0 * bf16Value(below), wmax);
                }
                weight_term += s * xsum / 2, hidden_term += 127 * s * 32 * 0x1p-15 * xmax;
            }
            EXPECT_LE(std::fabs(coarse[r] - approx), hidden_term + 0.02 * weight_term + 1e-30) << "row " << r;
            EXPECT_LE(std::fabs(exact - coarse[r]), delta[r]) << "row " << r;
            EXPECT_LE(delta[r], 1.02 * (weight_term + hidden_term) + 1e-29) << "row " << r;
            EXPECT_EQ(coarse_bf[r], mx::float_to_bf16_bits(coarse[r]));
        }
    }
}

// Over random heads and hidden rows, on every instruction set and thread
// count: every row's coarse logit is within its bound of the exact
// dot product, the candidates are exactly the rows whose upper bound
// reaches thr, they carry the dense product's bits, and the arg-max is the
// dense one. Half the rows point at one head row, as a confident model's
// hidden state does, and then few rows are candidates. The last head gives
// only negative logits.
TEST(LmHeadPrune, CandidatesMatchTheDenseHeadAndBoundsHold) {
    struct Shape {
        int V, H;
        int threads;
        float shift;  // of the hidden rows; with a negative head, all logits negative
        bool negative;
        bool spread;  // magnitudes over 2^-23 .. 1 within each group: most codes 0
    };
    const Shape shapes[] = {{512, 1024, 0, 0.0f, false, false}, {32, 2048, 1, 0.0f, false, true},
                            {160, 3072, 3, 0.0f, false, false}, {96, 1024, 0, 2.0f, true, false}};
    const mx::cpu::Isa widest = mx::cpu::current_isa();
    fixtures::forEachIsa([&] {
        for (const Shape& s : shapes) {
            const mx::cpu::Isa isa = mx::cpu::current_isa();
            SCOPED_TRACE(std::string(mx::cpu::isa_name(isa)) + " " + std::to_string(s.V) + "x" + std::to_string(s.H) +
                         " threads " + std::to_string(s.threads));
            mx::cpu::set_thread_count(s.threads);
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
            const int rows = s.V == 512 && isa == widest ? 200 : 10;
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
                if (s.negative) {
                    ASSERT_LT(best, 0.0f);
                }
                int candidates = 0;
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
                if (aligned) {
                    EXPECT_LE(candidates, s.V / 8);
                }
                const auto argmax = [](const std::vector<float>& v) {
                    return std::max_element(v.begin(), v.end()) - v.begin();
                };
                ASSERT_EQ(argmax(got), argmax(want));
            }
        }
    });
    mx::cpu::set_thread_count(0);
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

// Heads outside the geometry, and a head with a non-finite weight, are
// declined once per model with their shape (a broadcast scalar stands for
// the large head: no memory, no data read).
TEST(LmHeadPrune, DeclinedHeads) {
    const base::ScopedSwitches on(fixtures::switchesWith("VANTOR_LMHEAD_PRUNE", "1"));
    const mx::array wide = mx::broadcast_to(mx::astype(mx::array(0.5f), mx::bfloat16), {262144, 2560});
    const mx::array f16_head = mx::astype(randomBf16({64, 1024}, 8), mx::float16);
    transformer::Transformer quantized = modelWithHead(randomBf16({64, 1024}, 9));
    quantized.lm_head_scales = mx::ones({64, 16}, mx::bfloat16);
    // One infinite weight: no finite bound exists for its row.
    std::vector<float> with_inf(64 * 1024, 0.01f);
    with_inf[5 * 1024 + 77] = INFINITY;
    const mx::array inf_head = mx::astype(mx::array(with_inf, {64, 1024}), mx::bfloat16);
    struct Case {
        const char* name;
        transformer::Transformer model;
        int H;
        const char* shape;
    };
    Case cases[] = {{"wide", modelWithHead(wide), 2560, "{ 262144, 2560 }"},
                    {"float16", modelWithHead(f16_head), 1024, "{ 64, 1024 }"},
                    {"quantized", std::move(quantized), 1024, "{ 64, 1024 }"},
                    {"rows not of 32", modelWithHead(randomBf16({48, 1024}, 10)), 1024, "{ 48, 1024 }"},
                    {"non-finite", modelWithHead(inf_head), 1024, "{ 64, 1024 }"}};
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

}  // namespace lm_head_prune_test
