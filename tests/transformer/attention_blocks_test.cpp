/*
 * Checks the attention blocks by comparing each fast path with a value worked out by hand or with
 * the same result composed from plain mx operations on seeded random arrays. Many of the calls
 * return a value inside a value: the outer layer tells whether the call failed, the inner one
 * whether the fast path accepted the input. A decline is therefore a normal result, and the tests
 * assert the outer layer before they look at the inner one. Some tests also capture stderr,
 * because a path announces itself once, on its first use, so the order of calls inside those tests
 * matters.
 */
#include "transformer/attention_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "array_checks.h"
#include "transformer/quantized_products.h"

namespace attention_blocks_test {

using blockcheck::randn;
using blockcheck::toFloats;
using blockcheck::maxAbsDiff;

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(AttentionBlocksTest, SlidingWindowMasksMatchHandBuiltBands) {
    // 3 query rows at key positions 3, 4, 5 of 6 keys, window 2.
    auto mask = transformer::createSlidingWindowMask(3, 6, 2);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->shape(), (mx::Shape{1, 1, 3, 6}));
    EXPECT_EQ(mask->dtype(), mx::bfloat16);
    const float n = -kInf;
    // The query rows are the last rows of the key range, so row r sits at key 6 - 3 + r and sees
    // keys p - 1 and p for a window of 2. Row 0 is at key 3 and sees keys 2 and 3; the rest of its
    // row is minus infinity.
    EXPECT_EQ(toFloats(*mask), (std::vector<float>{n, n, 0, 0, n, n,  //
                                                   n, n, n, 0, 0, n,  //
                                                   n, n, n, n, 0, 0}));

    // Window wider than the keys: plain causal.
    auto causal = transformer::createSlidingWindowMask(2, 3, 100);
    ASSERT_TRUE(causal.has_value());
    // Two rows over three keys sit at keys 1 and 2, so only key 2 is hidden, and only from row 0.
    EXPECT_EQ(toFloats(*causal), (std::vector<float>{0, 0, n, 0, 0, 0}));

    auto decode = transformer::createSlidingWindowDecodeMask(5, 3);
    ASSERT_TRUE(decode.has_value());
    EXPECT_EQ(decode->shape(), (mx::Shape{1, 1, 1, 5}));
    // A decode step has one row, at the last key. With 5 keys and a window of 3, keys 2 to 4 stay
    // visible and the first two are masked.
    EXPECT_EQ(toFloats(*decode), (std::vector<float>{n, n, 0, 0, 0}));
    auto full = transformer::createSlidingWindowDecodeMask(4, 4);  // Tk = W masks nothing
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(toFloats(*full), (std::vector<float>{0, 0, 0, 0}));
}

TEST(AttentionBlocksTest, AngleRowHoldsCosinesThenSines) {
    auto row = transformer::ropeAngleRow(8, 10000.0f, std::nullopt, 7);
    ASSERT_TRUE(row.has_value());
    ASSERT_EQ(row->shape(), (mx::Shape{8}));
    auto v = toFloats(*row);
    for (int i = 0; i < 4; ++i) {
        // Width 8 gives four angles, position * base^(-2i/8). Their cosines fill entries 0 to 3
        // and their sines entries 4 to 7, in the same order.
        double theta = 7.0 * std::pow(10000.0, -2.0 * i / 8);
        EXPECT_NEAR(v[i], std::cos(theta), 1e-4) << i;
        EXPECT_NEAR(v[4 + i], std::sin(theta), 1e-4) << i;
    }
    auto with_freqs = transformer::ropeAngleRow(4, std::nullopt, mx::array({1.0f, 4.0f}), 2);
    ASSERT_TRUE(with_freqs.has_value());
    auto f = toFloats(*with_freqs);
    // Explicit frequencies act as divisors of the position: entry 1 is 2 / 4 = 0.5. Width 4 puts
    // its cosine at index 1 and its sine two places on, at index 3.
    EXPECT_NEAR(f[1], std::cos(0.5), 1e-5);
    EXPECT_NEAR(f[3], std::sin(0.5), 1e-5);
    // Features are rotated in pairs, so an odd width has to be reported as a failure.
    EXPECT_FALSE(transformer::ropeAngleRow(7, 10000.0f, std::nullopt, 0).has_value());
}

// Values spread over many octaves, so a head's sum of squares rounds and
// the order of its terms shows in the normalised values.
mx::array spreadValues(int n, std::uint64_t seed) {
    // The exponent draws from seed + 1, so each call uses up two seeds. Callers must leave a gap:
    // the fused test passes 10s + 1 and 10s + 3, and its other draws start at 10s + 5.
    const mx::array octaves = mx::exp(randn({n}, mx::float32, seed + 1, 2.0f));
    // The product is formed in float32 and narrowed once, at the end.
    return mx::astype(mx::multiply(randn({n}, mx::float32, seed), octaves), mx::bfloat16);
}

TEST(AttentionBlocksTest, FusedQkNormRopeGivesTheBitsOfNormThenRotate) {
    // A one-token step takes the fused kernel and a pass of many rows takes
    // rms_norm then rope: the two must agree bit for bit, or a verify pass
    // and plain decoding part ways.
    const int HQ = 64, HK = 16, position = 37;
    const float eps = 1e-6f;
    // The capture must start before the first fused call, as it has to hold the output of all 48
    // calls in the loops.
    testing::internal::CaptureStderr();
    for (int RD : {32, 64, 128}) {
        for (std::uint64_t seed = 0; seed < 16; ++seed) {
            mx::array q = mx::reshape(spreadValues(HQ * 128, 10 * seed + 1), {1, 1, HQ * 128});
            mx::array k = mx::reshape(spreadValues(HK * 128, 10 * seed + 3), {1, 1, HK * 128});
            // Query weights lie around 1 and key weights around 0, so the key side also covers
            // negative and very small norm weights.
            mx::array qw = mx::add(randn({128}, mx::bfloat16, 10 * seed + 5, 0.1f), mx::array(1.0f, mx::bfloat16));
            mx::array kw = randn({128}, mx::bfloat16, 10 * seed + 6);
            auto angles = transformer::ropeAngleRow(RD, 10000.0f, std::nullopt, position);
            ASSERT_TRUE(angles.has_value());
            mx::array scale = randn({128}, mx::bfloat16, 10 * seed + 7);
            // Odd seeds pass the extra scale and even ones do not, so both variants run at each
            // rotary width.
            const bool scaled = seed % 2 == 1;
            auto fused = transformer::fusedQkNormRope(q, k, qw, kw, *angles,
                                                      scaled ? std::optional(scale) : std::nullopt, eps, HQ, HK, RD);
            ASSERT_TRUE(fused.has_value());
            ASSERT_TRUE(fused->has_value()) << RD;
            auto composed = [&](const mx::array& x, const mx::array& w, int heads) {
                // With a single token, splitting the last axis into heads needs no transpose: {1,
                // 1, heads * 128} holds the same order of values as {1, heads, 1, 128}.
                mx::array n = mx::fast::rms_norm(mx::reshape(x, {1, heads, 1, 128}), w, eps);
                // The offset must be the position the angle row was built for, with the same base,
                // or the two sides would rotate by different angles.
                mx::array r = mx::fast::rope(n, RD, false, 10000.0f, 1.0f, position);
                return scaled ? mx::multiply(r, scale) : r;
            };
            EXPECT_EQ((*fused)->q.shape(), (mx::Shape{1, HQ, 1, 128}));
            EXPECT_EQ((*fused)->k.shape(), (mx::Shape{1, HK, 1, 128}));
            // Widening bfloat16 to float32 loses nothing, so comparing the floats with no
            // tolerance shows any rounding difference between the two paths.
            EXPECT_EQ(toFloats((*fused)->q), toFloats(composed(q, qw, HQ))) << "rd " << RD << " seed " << seed;
            EXPECT_EQ(toFloats((*fused)->k), toFloats(composed(k, kw, HK))) << "rd " << RD << " seed " << seed;
        }
    }
    // Every application, one line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[attn] fused QK-norm+RoPE engaged: hq=64 hk=16 rd=32 scaled=false\n");

    mx::array q = randn({4 * 128}, mx::bfloat16, 6), k = randn({2 * 128}, mx::bfloat16, 7);
    mx::array w = mx::ones({128}, mx::bfloat16);
    mx::array angles = *transformer::ropeAngleRow(64, 10000.0f, std::nullopt, 0);
    struct Case {
        const char* what;
        mx::array q;
        int rd, hq;
    };
    // Each case changes one thing from a call with bfloat16 arrays, width 64 and 4 query heads. In
    // the last one, 3 heads of 128 need 384 values while q holds 512.
    const Case declines[] = {{"float32 q", mx::astype(q, mx::float32), 64, 4},
                             {"rotary width 48", q, 48, 4},
                             {"head count does not match", q, 64, 3}};
    // This decline stands apart because the table has no column for the norm weights; only the key
    // weight is float32 here.
    auto fw = transformer::fusedQkNormRope(q, k, w, mx::astype(w, mx::float32), angles, std::nullopt, eps, 4, 2, 64);
    ASSERT_TRUE(fw.has_value());
    EXPECT_FALSE(fw->has_value()) << "float32 norm weight";
    for (const Case& c : declines) {
        auto r = transformer::fusedQkNormRope(c.q, k, w, w, angles, std::nullopt, eps, c.hq, 2, c.rd);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_FALSE(r->has_value()) << c.what;
    }
}

TEST(AttentionBlocksTest, Attention256MatchesScaledDotProductAttention) {
    const int B = 2, Hq = 4, Hk = 2, qL = 20, kL = 70;
    const float scale = 1.0f / 16.0f;
    mx::array q = randn({B, Hq, qL, 256}, mx::bfloat16, 10);
    // Keys and values as transposed views, as a cache hands them over.
    mx::array k = mx::transpose(randn({B, kL, Hk, 256}, mx::bfloat16, 11), {0, 2, 1, 3});
    mx::array v = mx::transpose(randn({B, kL, Hk, 256}, mx::bfloat16, 12), {0, 2, 1, 3});

    // A window of 0 means plain causal attention. The 20 rows stand at the end of the 70 keys, so
    // row 0 sees keys 0 to 50. Four query heads over two key heads also make each key head serve
    // two query heads.
    auto causal = transformer::fusedSdpa256Prefill(q, k, v, 0, scale);
    ASSERT_TRUE(causal.has_value());
    ASSERT_TRUE(causal->has_value());
    mx::array want = mx::fast::scaled_dot_product_attention(q, k, v, scale, "causal");
    EXPECT_EQ((*causal)->shape(), (mx::Shape{B, Hq, qL, 256}));
    // The fused path may add its terms in another order than the reference, so this comparison has
    // a tolerance, unlike the one between chunk sizes below.
    EXPECT_LT(maxAbsDiff(**causal, want), 2e-2);

    const int W = 24;
    auto windowed = transformer::fusedSdpa256Prefill(q, k, v, W, scale);
    ASSERT_TRUE(windowed.has_value());
    ASSERT_TRUE(windowed->has_value());
    // The reference gets the window as an explicit mask: row 0, at key 50, sees keys 27 to 50, and
    // the last row sees 46 to 69.
    mx::array band = *transformer::createSlidingWindowMask(qL, kL, W);
    mx::array want_band = mx::fast::scaled_dot_product_attention(q, k, v, scale, "", band);
    EXPECT_LT(maxAbsDiff(**windowed, want_band), 2e-2);

    // Key chunks of 32 (the smallest budget) give the single dispatch's bits.
    EXPECT_EQ(transformer::fused256KeyChunk(1, B, Hq, qL, kL), 32);
    // 70 is not a multiple of 32, so the split also has to cope with an uneven remainder.
    auto chunked = transformer::fusedSdpa256Dispatches(q, k, v, 0, scale, 32);
    auto single = transformer::fusedSdpa256Dispatches(q, k, v, 0, scale, kL);
    ASSERT_TRUE(chunked.has_value() && single.has_value());
    EXPECT_TRUE(mx::array_equal(**chunked, **single).item<bool>());
}

TEST(AttentionBlocksTest, Attention256PreconditionsAndBudget) {
    mx::array k = randn({1, 2, 40, 256}, mx::bfloat16, 20);
    struct Case {
        const char* what;
        mx::array q, k;
        bool applied;
    };
    // The second case is the accepted one, and the others each break one condition. 15 against 16
    // rows pins the lower limit, and 41 rows over 40 keys breaks the rule that rows are the last
    // of the keys.
    const Case cases[] = {
        {"15 rows", randn({1, 2, 15, 256}, mx::bfloat16, 21), k, false},
        {"16 rows", randn({1, 2, 16, 256}, mx::bfloat16, 22), k, true},
        {"head dim 128", randn({1, 2, 16, 128}, mx::bfloat16, 23), randn({1, 2, 40, 128}, mx::bfloat16, 24), false},
        {"3 query heads over 2", randn({1, 3, 16, 256}, mx::bfloat16, 25), k, false},
        {"fewer keys than rows", randn({1, 2, 41, 256}, mx::bfloat16, 26), k, false},
        {"float16", randn({1, 2, 16, 256}, mx::float16, 27), k, false},
    };
    for (const Case& c : cases) {
        auto r = transformer::fusedSdpa256Prefill(c.q, c.k, c.k, 0, 0.1f);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(r->has_value(), c.applied) << c.what;
    }
    // Missing or unreadable text gives the default budget, while a negative number is passed on as
    // it stands.
    EXPECT_EQ(transformer::parseFused256Budget("abc"), 250'000'000);
    EXPECT_EQ(transformer::parseFused256Budget(nullptr), 250'000'000);
    EXPECT_EQ(transformer::parseFused256Budget("-5"), -5);
    // A budget of 0 turns splitting off and returns the full key length, whereas a budget of 1
    // gave the smallest chunk, 32, in the test above.
    EXPECT_EQ(transformer::fused256KeyChunk(0, 1, 8, 512, 4000), 4000);
    EXPECT_EQ(transformer::fused256KeyChunk(250'000'000, 1, 8, 512, 100'000), 61024);  // 61035 down to 32s
    // When the keys fit the budget their count comes back unrounded: 1000, not 992.
    EXPECT_EQ(transformer::fused256KeyChunk(250'000'000, 1, 8, 512, 1000), 1000);
}

TEST(AttentionBlocksTest, MultimodalRotaryTables) {
    transformer::MropeParams params;
    params.rope_theta = 100.0f;
    params.head_dim = 12;
    params.partial_rotary_factor = 1.0f;  // rd 12, h 6
    // Frequencies are dealt to the axes in turn by i mod 3, and an axis with section s keeps its
    // share only for i < 3s. What height and width do not claim falls back to the temporal
    // position.
    params.mrope_section[0] = 1;
    params.mrope_section[1] = 1;  // height frequencies: i = 1 only
    params.mrope_section[2] = 2;  // width frequencies: i = 2, 5
    transformer::MropePositions pos;
    pos.n = 2;
    // The ids lie axis by axis, n to each, so token r on axis a is ids[a * n + r]; token 1 is (11,
    // 21, 31).
    pos.ids = {10, 11, 20, 21, 30, 31};  // temporal, height, width
    pos.first = 0;
    pos.text_offset = 100;
    // Index 1 is still inside the two stored tokens, while index 2 is past them and takes 100 + 2
    // = 102 on all three axes.
    auto cs = transformer::buildMropeCosSin(params, pos, 1, 2);  // rows at idx 1 and 2
    ASSERT_TRUE(cs.has_value());
    EXPECT_EQ(cs->cos.shape(), (mx::Shape{1, 1, 2, 12}));
    EXPECT_EQ(cs->sin.dtype(), mx::bfloat16);
    auto c = toFloats(cs->cos), s = toFloats(cs->sin);
    // Works out one angle from the position its axis should supply, for example 100^(-1/6) * 21
    // for row 0, i = 1. The cosine is read at i and again at i + 6, as the second half of the
    // table repeats the first.
    auto expect = [&](int row, int i, double position) {
        double angle = std::pow(100.0, -2.0 * i / 12) * position;
        EXPECT_NEAR(c[row * 12 + i], std::cos(angle), 8e-3) << row << "," << i;
        EXPECT_NEAR(c[row * 12 + i + 6], std::cos(angle), 8e-3) << row << "," << i;
        EXPECT_NEAR(s[row * 12 + i], std::sin(angle), 8e-3) << row << "," << i;
    };
    expect(0, 0, 11);   // temporal
    expect(0, 1, 21);   // height
    expect(0, 2, 31);   // width
    expect(0, 3, 11);   // i mod 3 = 0
    expect(0, 4, 11);   // height section covers i < 3 only
    expect(0, 5, 31);   // width section covers i < 6
    expect(1, 0, 102);  // past the rows: text offset + index
    expect(1, 5, 102);

    // Rotation of the first rd features; the rest pass through.
    mx::array x = randn({1, 2, 2, 16}, mx::bfloat16, 30);
    auto y = transformer::applyMrope(x, cs->cos, cs->sin, 12);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->shape(), (mx::Shape{1, 2, 2, 16}));
    auto xv = toFloats(x), yv = toFloats(*y);
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 6; ++i) {
            // Feature i is paired with i + 6, half the rotary width, not with its neighbour. The
            // array steps 16 values a row and the tables 12, so the two need different indices.
            int at = row * 16 + i;  // head 0
            double cv = c[row * 12 + i], sv = s[row * 12 + i];
            EXPECT_NEAR(yv[at], xv[at] * cv - xv[at + 6] * sv, 3e-2);
            EXPECT_NEAR(yv[at + 6], xv[at + 6] * cv + xv[at] * sv, 3e-2);
        }
    // These features lie beyond the rotary width, so they must come through exactly, with no
    // tolerance.
    for (int d = 12; d < 16; ++d) EXPECT_EQ(yv[d], xv[d]);

    // Three axes of two tokens need six ids; five must be reported as a failure instead of being
    // read past the end.
    pos.ids.resize(5);
    EXPECT_FALSE(transformer::buildMropeCosSin(params, pos, 0, 1).has_value());
}

TEST(AttentionBlocksTest, OutputGateKernelAppliesSoftplusPerHead) {
    const int rows = 3, NH = 2, HD = 64;
    auto kernel = transformer::getAttnGateKernel();
    ASSERT_TRUE(kernel.has_value());
    for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
        mx::array attn = randn({rows, NH * HD}, t, 40);
        // One logit per row and head. 0 should give ln 2, about 0.693, 50 should stay about 50
        // without overflowing, and the infinities should give gates of 0 and infinity.
        mx::array logits = mx::astype(mx::array({-3.0f, 0.0f, 2.0f, 50.0f, -kInf, kInf}, {rows, NH}), t);
        mx::KernelConfig config;
        config.add_output_arg(attn.shape(), t);
        config.add_template_arg("T", t);
        config.add_template_arg("NH", NH);
        config.add_template_arg("HD", HD);
        config.add_template_arg("TG", 128);
        // One thread per feature, with a thread group spanning a whole row of 2 * 64 = 128. The TG
        // template value has to agree with the group width set below.
        config.set_grid(NH * HD, rows, 1);
        config.set_thread_group(128, 1, 1);
        mx::array y = (*kernel)->apply({attn, logits}, config).at(0);
        mx::array g = mx::astype(logits, mx::float32);
        // Softplus written so that the exponent is -|g|, which cannot overflow: for 2 it is 2 +
        // log1p(e^-2), about 2.127, and for -3 it is log1p(e^-3), about 0.049.
        mx::array softplus = mx::add(mx::maximum(g, mx::array(0.0f)),
                                     mx::log1p(mx::exp(mx::subtract(mx::minimum(g, mx::array(0.0f)),
                                                                    mx::maximum(g, mx::array(0.0f))))));
        softplus = mx::where(mx::isinf(g), mx::maximum(g, mx::array(0.0f)), softplus);
        // The gate is rounded to the tested type before the product, as the exact comparison below
        // depends on where rounding happens. Each head's value is then repeated over its 64
        // features.
        mx::array gate = mx::repeat(mx::astype(softplus, t), HD, 1);
        mx::array want = mx::multiply(attn, gate);
        auto got = toFloats(y), expected = toFloats(want);
        // The infinite gate makes the last head of the last row infinite, or NaN where the
        // attention value is zero. NaN never equals itself, so those entries are compared by
        // whether they are NaN, and the finite ones exactly.
        for (std::size_t i = 0; i < got.size(); ++i)
            if (std::isinf(expected[i]) || std::isnan(expected[i]))
                EXPECT_EQ(std::isnan(got[i]), std::isnan(expected[i])) << i;
            else
                EXPECT_EQ(got[i], expected[i]) << mx::dtype_name(t) << " at " << i;
    }
}

TEST(AttentionBlocksTest, DecodeSideCopies) {
    // One cache serves the whole test, and its entries are keyed by the id of the weight array.
    transformer::AttnDqCopies copies;
    mx::array w = randn({64, 96}, mx::bfloat16, 50, 0.05f);  // stored [K, N]
    testing::internal::CaptureStderr();
    auto copy = transformer::attnDqFor(copies, w, {}, 0, 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[decode-attn-quant] engaged: dense attention projections -> int8 g32 side copies (decode-only, lossy; "
              "--no-decode-attn-quant restores dense)\n");
    ASSERT_TRUE(copy.has_value());
    ASSERT_TRUE(copy->has_value());
    EXPECT_EQ((*copy)->bits, 8u);
    EXPECT_EQ((*copy)->group, 32u);
    EXPECT_FALSE((*copy)->nvfp4);
    // The copy multiplies like the dense weight.
    mx::array x = randn({1, 1, 64}, mx::bfloat16, 51);
    auto y = transformer::qmatmulBits(x, (*copy)->weight, (*copy)->scales, (*copy)->biases, 8, 32, 0);
    ASSERT_TRUE(y.has_value());
    EXPECT_LT(maxAbsDiff(*y, mx::matmul(x, w)), 2e-2);
    // Looked up, not rebuilt.
    auto again = transformer::attnDqFor(copies, w, {}, 0, 10);
    ASSERT_TRUE(again.has_value() && again->has_value());
    // Comparing ids proves the cached array came back; a rebuilt copy would hold equal values
    // under a new id.
    EXPECT_EQ((*again)->weight.id(), (*copy)->weight.id());

    // Layers from 4/5 of the stack use nvfp4 (default boundary 8 of 10).
    testing::internal::CaptureStderr();
    // Needs a weight not seen before, since the first one already has its int8 copy in the cache.
    // The captured text also shows that the int8 notice is not repeated.
    auto tail = transformer::attnDqFor(copies, randn({64, 32}, mx::bfloat16, 52), {}, 8, 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[decode-attn-quant] nvfp4-g16 tail engaged from layer 8 (VANTOR_DECODE_ATTN_QUANT_NVFP4_FROM=off "
              "restores int8-only)\n");
    ASSERT_TRUE(tail.has_value() && tail->has_value());
    EXPECT_TRUE((*tail)->nvfp4);
    // This format carries scales but no biases, so code that uses the copy must check before it
    // reads them.
    EXPECT_FALSE((*tail)->biases.valid());
    EXPECT_EQ((*tail)->group, 16u);

    struct Case {
        const char* what;
        mx::array weight, scales;
    };
    // The layer is 0 for all of these, so they are measured against the int8 path. A weight that
    // comes with scales counts as already quantized.
    const Case declined[] = {
        {"first dimension 48", randn({48, 64}, mx::bfloat16, 53), {}},
        {"float32", randn({64, 64}, mx::float32, 54), {}},
        {"already quantized", randn({64, 64}, mx::bfloat16, 55), mx::ones({64, 2}, mx::bfloat16)},
        {"three dimensions", randn({2, 64, 64}, mx::bfloat16, 56), {}},
    };
    for (const Case& c : declined) {
        auto r = transformer::attnDqFor(copies, c.weight, c.scales, 0, 10);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_FALSE(r->has_value()) << c.what;
        EXPECT_TRUE(copies.entries.contains(c.weight.id())) << c.what;  // examined once
    }
    // An empty weight is declined, not treated as an error.
    EXPECT_FALSE(transformer::attnDqFor(copies, mx::array(), {}, 0, 10)->has_value());

    // The default boundary is four fifths of the layer count, rounded down: 8 of 10, and 38 of 48
    // (38.4). Unreadable text falls back to it, "off" and negative numbers disable the tail, 0
    // puts every layer in it, and a stack of no layers has none.
    EXPECT_EQ(transformer::parseNvfp4From(nullptr, 10), 8u);
    EXPECT_EQ(transformer::parseNvfp4From("junk", 48), 38u);
    EXPECT_EQ(transformer::parseNvfp4From("off", 10), std::nullopt);
    EXPECT_EQ(transformer::parseNvfp4From("-1", 10), std::nullopt);
    EXPECT_EQ(transformer::parseNvfp4From("0", 10), 0u);
    EXPECT_EQ(transformer::parseNvfp4From(nullptr, 0), std::nullopt);

    // The text setting wins over the flag whenever it is present, and of the values tried only "1"
    // turns the copies on. Without text the flag decides, and with neither the copies are on.
    EXPECT_TRUE(transformer::decodeAttnQuantFrom(nullptr, std::nullopt));
    EXPECT_FALSE(transformer::decodeAttnQuantFrom(nullptr, false));
    EXPECT_TRUE(transformer::decodeAttnQuantFrom(nullptr, true));
    EXPECT_TRUE(transformer::decodeAttnQuantFrom("1", false));
    EXPECT_FALSE(transformer::decodeAttnQuantFrom("yes", true));
    EXPECT_FALSE(transformer::decodeAttnQuantFrom("0", std::nullopt));
}

}  // namespace attention_blocks_test
