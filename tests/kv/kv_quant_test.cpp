// Quantized KV caches (affine and turbo) and the composed attention over
// packed keys and values, against float loops.
#include "kv/kv_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "kv/kv_cache.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "poisoned_blocks.h"
#include "quant_reference.h"

namespace kv_quant_test {

using kvref::floats;
using kv::KVCache;

// Drives quantized caches through appends, growth, windows, truncation and snapshots, and compares
// what they hold with the input rows or with a reference computed another way. quantCache builds
// the cache under test; update appends rows and hands back a view, and denseView or denseViewFrom
// reads the rows again later. Affine caches hand out packed words with scales and biases, the form
// quantAttention takes, while turbo caches hand out dense rows already rotated back. meanAbsDiff
// needs two vectors of equal, non-zero length.
double meanAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(double(a[i]) - b[i]);
    return sum / static_cast<double>(a.size());
}

// The group is fixed at 64 values, so a test that expects an affine append to succeed must use a
// head size that is a multiple of 64.
KVCache quantCache(std::uint32_t layers, kv_quant::Scheme scheme, std::uint8_t bits) {
    auto cache = KVCache::initWithConfigAndHeadDim(layers, {64, scheme, bits});
    EXPECT_TRUE(cache.has_value());
    return std::move(*cache);
}

TEST(KVQuant, AffineLayoutGrowthAndBound) {
    for (std::uint8_t bits : {4, 8}) {
        SCOPED_TRACE(int(bits));
        KVCache cache = quantCache(1, kv_quant::Scheme::affine, bits);
        mx::array k = kvref::randn({1, 2, 256, 128}, mx::bfloat16, 1);
        mx::array v = kvref::randn({1, 2, 256, 128}, mx::bfloat16, 2);
        auto view = cache.update(0, k, v, 0);
        ASSERT_TRUE(view) << view.error().name;
        // A reference to the live layer, so the checks after later updates and after the
        // truncation see its current buffers.
        const kv::KVEntry& e = cache.layers[0];
        // A row of 128 values fills 16 words at 4 bits and 32 words at 8 bits.
        const int words = 128 * bits / 32;
        EXPECT_EQ(e.k.shape(), (mx::Shape{1, 2, 256, words}));
        EXPECT_EQ(e.k.dtype(), mx::uint32);
        // 128 values make two groups of 64, and each group has its own scale and bias, hence the
        // last axis of 2.
        EXPECT_EQ(e.k_scales.shape(), (mx::Shape{1, 2, 256, 2}));
        EXPECT_EQ(e.v_biases.shape(), (mx::Shape{1, 2, 256, 2}));
        EXPECT_EQ(e.k_scales.dtype(), mx::bfloat16);
        // Bytes per token and head against bfloat16: 36/128 (4-bit), 68/128 (8-bit) per group of 64.
        const std::size_t stored = (e.k.nbytes() + e.k_scales.nbytes() + e.k_biases.nbytes()) / (2 * 256);
        // At 4 bits a row takes 64 packed bytes plus two scales and two biases of 2 bytes each:
        // 72, or 36 for each group. At 8 bits it is 128 + 8 = 136, or 68 for each group.
        EXPECT_EQ(stored * 128, (bits == 4 ? 36u : 68u) * 2 * 128);
        ASSERT_TRUE(view->quantized);
        EXPECT_EQ(view->bits, bits);
        EXPECT_TRUE(view->owned);

        // Dequantized keys within the affine bound: half a step of each group
        // plus the rounding of the bfloat16 result.
        const auto kv_in = floats(k), kv_out = floats(view->keys);
        const auto sc = floats(e.k_scales);
        for (std::size_t i = 0; i < kv_in.size(); ++i) {
            // Both arrays are flattened row by row, so value i belongs to group i / 64. Value 130
            // is in row 1, and 130 / 64 = 2 is the first scale of that row.
            const float step = sc[i / 64];
            ASSERT_LE(std::abs(kv_in[i] - kv_out[i]), step * 0.5f + std::abs(kv_in[i]) * 0.01f + 1e-3f) << i;
        }

        // The 257th token grows the buffers to 512 rows and keeps the first 256.
        const auto before = kvref::words(e.k);
        auto grown = cache.update(0, kvref::randn({1, 2, 1, 128}, mx::bfloat16, 3),
                                  kvref::randn({1, 2, 1, 128}, mx::bfloat16, 4), 0);
        ASSERT_TRUE(grown);
        // The storage has room for 512 rows while len and the returned view stop at 257, so the
        // shape of e.k does not tell how many rows are filled.
        EXPECT_EQ(e.k.shape(2), 512);
        EXPECT_EQ(e.len, 257u);
        EXPECT_EQ(grown->k_packed.shape(2), 257);
        const auto after = kvref::words(e.k);
        // The head axis comes before the rows, so growth moves the start of head 1. At 4 bits it
        // goes from word 256 * 16 = 4096 to word 512 * 16 = 8192, which is why the two sides use
        // different strides.
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 256 * words; ++i)
                ASSERT_EQ(after[h * 512 * words + i], before[h * 256 * words + i]) << h << " " << i;
        // A window sees the last rows only; truncation rebuilds all six views.
        auto windowed = cache.update(0, kvref::randn({1, 2, 1, 128}, mx::bfloat16, 5),
                                     kvref::randn({1, 2, 1, 128}, mx::bfloat16, 6), 100);
        ASSERT_TRUE(windowed);
        // 258 rows are stored by now, and the window of 100 limits the dequantized keys and the
        // packed parts alike.
        EXPECT_EQ(windowed->keys.shape(2), 100);
        EXPECT_EQ(windowed->v_scales.shape(2), 100);
        ASSERT_TRUE(cache.truncate(10));
        EXPECT_EQ(e.k_scales_view.shape(2), 10);
        auto dense = cache.denseView(0);
        ASSERT_TRUE(dense);
        EXPECT_EQ(dense->values.shape(), (mx::Shape{1, 2, 10, 128}));
    }
}

// Growing quantized storage keeps exactly the rows written before and takes
// every later append, in layouts no 16- or 64-wide block fits, with the
// storage past the length left unwritten (here NaN): the packed rows, scales
// and biases read back as one quantization of all the rows would give them,
// and so do the dequantized keys and values.
TEST(KVQuant, GrowthKeepsEveryRowExactly) {
    struct Case {
        std::uint8_t bits;
        int H, D;
    };
    for (const Case& c : {Case{4, 3, 64}, Case{8, 1, 192}, Case{4, 5, 128}}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.H) + " heads of " + std::to_string(c.D));
        // Bytes for one position across all heads; storage for cap rows takes cap times this. For
        // 3 heads of 64 at 4 bits that is 96 packed bytes and, with one 2-byte scale per head, 6
        // bytes of scales. The biases take as much as the scales.
        const std::size_t packed_row = static_cast<std::size_t>(c.H) * c.D * c.bits / 8;
        const std::size_t scale_row = static_cast<std::size_t>(c.H) * (c.D / 64) * 2;
        for (std::size_t cap : {256, 512, 768})
            for (std::size_t row : {packed_row, scale_row}) kvtest::poisonBlocks(cap * row, 6);
        // The cache must come after the poisoning, since its storage has to be allocated from the
        // blocks left behind. A row that growth failed to copy then shows up as a mismatch instead
        // of passing as zeros.
        KVCache cache = quantCache(1, kv_quant::Scheme::affine, c.bits);
        // The sum is 560 and must match the append sizes in the loop below, or the slices and the
        // final length check no longer agree.
        const int total = 7 + 249 + 1 + 300 + 3;
        const mx::array keys = kvref::randn({1, c.H, total, c.D}, mx::bfloat16, 11);
        const mx::array values = kvref::randn({1, c.H, total, c.D}, mx::bfloat16, 12);
        int len = 0;
        // The appends end at 7, 256, 257, 557 and 560 rows. One fills the first capacity exactly,
        // the next crosses it by a single row, and the 300 rows cross the second capacity in one
        // call.
        for (int T : {7, 249, 1, 300, 3}) {  // 256, then 512, then 768 positions
            const mx::Shape from{0, 0, len, 0}, to{1, c.H, len + T, c.D};
            ASSERT_TRUE(cache.update(0, mx::slice(keys, from, to), mx::slice(values, from, to), 0).has_value());
            len += T;
        }
        EXPECT_EQ(cache.layers[0].capacity(), 768u);

        // A start of 0 asks for the whole length, so the comparison covers rows copied by both
        // growths as well as those appended afterwards.
        auto view = cache.denseViewFrom(0, 0);
        ASSERT_TRUE(view.has_value());
        ASSERT_EQ(view->k_packed.shape(2), total);
        // A group lies within one row of one head, so quantizing all 560 rows at once must give
        // the same words, scales and biases as quantizing them in five appends. This is what
        // allows the exact comparisons below.
        auto qk = kv::quantizeAffine(keys, 64, c.bits);
        auto qv = kv::quantizeAffine(values, 64, c.bits);
        ASSERT_TRUE(qk && qv);
        EXPECT_EQ(kvref::words(view->k_packed), kvref::words(qk->w));
        EXPECT_EQ(kvref::words(view->v_packed), kvref::words(qv->w));
        EXPECT_EQ(floats(view->k_scales), floats(qk->scales));
        EXPECT_EQ(floats(view->k_biases), floats(qk->biases));
        EXPECT_EQ(floats(view->v_scales), floats(qv->scales));
        EXPECT_EQ(floats(view->v_biases), floats(qv->biases));
        // Dequantizing to bfloat16 gives the reference the same rounding as the view, which an
        // exact comparison needs.
        const auto dequantized = [&](const kv::QuantizedKV& q) {
            return floats(mx::dequantize(q.w, q.scales, q.biases, 64, c.bits, "affine", mx::bfloat16));
        };
        EXPECT_EQ(floats(view->keys), dequantized(*qk));
        EXPECT_EQ(floats(view->values), dequantized(*qv));
    }
}

// The ranged view of a quantized layer dequantizes the asked rows only.
TEST(KVQuant, RangedViewOfAQuantizedLayer) {
    KVCache cache = quantCache(1, kv_quant::Scheme::affine, 8);
    // The last argument is a window of 4, which the layer keeps after the call and denseView
    // applies at the end of the test.
    ASSERT_TRUE(cache.update(0, kvref::randn({1, 2, 20, 128}, mx::bfloat16, 7),
                             kvref::randn({1, 2, 20, 128}, mx::bfloat16, 8), 4));
    auto all = cache.denseViewFrom(0, 0);
    // Starting at 15 leaves rows 15 to 19, five of the twenty, and reaches past the window of 4.
    auto tail = cache.denseViewFrom(0, 15);
    ASSERT_TRUE(all && tail);
    EXPECT_EQ(all->keys.shape(), (mx::Shape{1, 2, 20, 128}));
    EXPECT_EQ(tail->values.shape(), (mx::Shape{1, 2, 5, 128}));
    // Exact equality can hold because a row is dequantized from its own groups alone, whatever
    // range is asked for.
    EXPECT_EQ(floats(tail->keys), floats(mx::slice(all->keys, {0, 0, 15, 0}, {1, 2, 20, 128})));
    EXPECT_EQ(cache.denseView(0)->keys.shape(2), 4);
}

TEST(KVQuant, HeadSizeTheGroupDoesNotDivideFailsClearly) {
    KVCache cache = quantCache(1, kv_quant::Scheme::affine, 4);
    // 96 is one group of 64 with 32 values left over.
    mx::array k = kvref::randn({1, 1, 1, 96}, mx::bfloat16, 1);
    auto r = cache.update(0, k, k, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().name, "KVHeadDimNotGrouped");
    EXPECT_EQ(r.error().detail, "the model's head size 96 is not a multiple of the group 64");
    // The refusal must come before the layer counts the row, so a failed update leaves the length
    // at 0.
    EXPECT_EQ(cache.layers[0].len, 0u);
}

// A model is checked at every head size it has: its global layers' own too.
TEST(KVQuant, EveryHeadSizeOfAModelMustBeWholeGroups) {
    struct Case {
        std::uint32_t head, globalHead;
        kv_quant::Options opts;
        const char* detail;  // null: accepted
    };
    const kv_quant::Options affine{64, kv_quant::Scheme::affine, 4}, turbo{64, kv_quant::Scheme::turboquant_2, 2};
    const Case cases[] = {
        {128, 0, affine, nullptr},
        {128, 256, turbo, nullptr},
        {80, 0, affine, "the model's head size 80 is not a multiple of the group 64"},
        {64, 80, turbo, "the model's head size 80 is not a multiple of the group 64"},
        {80, 80, {}, nullptr},  // a dense cache takes any head size
    };
    // The pair 64 and 80 shows that the global size is looked at, since 64 alone would pass. A
    // global size of 0 adds no constraint.
    for (const Case& c : cases) {
        model::ModelConfig config;
        config.head_dim = c.head;
        config.global_head_dim = c.globalHead;
        auto r = kv::checkModelHeadsGrouped(c.opts, config);
        EXPECT_EQ(r.has_value(), c.detail == nullptr) << c.head << "/" << c.globalHead;
        // A success has no error to read and a null detail cannot be compared, so the text is
        // checked when both exist; a disagreement is already recorded above.
        if (!r && c.detail) {
            EXPECT_EQ(r.error().detail, c.detail);
        }
    }
}

TEST(KVQuant, TurboShapeErrors) {
    // A second size of 0 means that the first append itself must fail. Otherwise the first must
    // succeed and the second must fail.
    struct Case {
        int first, second;
        const char* error;
    };
    // 96 lies between the powers 64 and 128, 8192 is a power of two but past the size limit, and
    // 256 fails because the layer already holds heads of 128.
    const Case cases[] = {{96, 0, "NonPowerOfTwoHeadDim"}, {8192, 0, "HeadDimTooLarge"}, {128, 256, "TurboShapeMismatch"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        KVCache cache = quantCache(1, kv_quant::Scheme::turboquant_4, 4);
        ASSERT_TRUE(cache.turbo.has_value());
        mx::array k = kvref::randn({1, 1, 1, c.first}, mx::bfloat16, 1);
        auto first = cache.update(0, k, k, 0);
        if (c.second != 0) {
            ASSERT_TRUE(first) << first.error().name;
            k = kvref::randn({1, 1, 1, c.second}, mx::bfloat16, 2);
            first = cache.update(0, k, k, 0);
        }
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().name, c.error);
    }
    KVCache none = quantCache(1, kv_quant::Scheme::turboquant_2, 2);
    // Dropping the rotation state by hand checks that an update reports its absence as an error
    // instead of reading an empty optional.
    none.turbo.reset();
    mx::array k = kvref::randn({1, 1, 1, 64}, mx::bfloat16, 1);
    auto missing = none.update(0, k, k, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "MissingTurboState");
}

TEST(KVQuant, TurboRotationsAreFixedOrthogonalAndDistinct) {
    // The rotation is a Hadamard matrix with signs on both sides, R[i][j] = s[i]·H[i][j]·s[j] /
    // sqrt(n). H is symmetric, so R is too, and being orthogonal it is its own inverse.
    auto r = kv::turboRotation(3, 128, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dtype(), mx::bfloat16);
    // R·R = I within bfloat16 precision.
    const auto rr = floats(mx::matmul(mx::astype(*r, mx::float32), mx::astype(*r, mx::float32)));
    for (int i = 0; i < 128; ++i)
        for (int j = 0; j < 128; ++j) ASSERT_NEAR(rr[i * 128 + j], i == j ? 1.0 : 0.0, 2e-2) << i << " " << j;
    // Entries are ±1/sqrt(n) with the drawn signs on both sides.
    const auto rv = floats(*r);
    // The seed is the layer index 3 xored with the key seed, which matches the false passed to
    // turboRotation above.
    const auto s = kv::turboSigns(128, 3 ^ kv::kTurboKeySeed);
    // On the diagonal the same sign is applied twice and cancels, leaving entries of size
    // 1/sqrt(128), about 0.0884.
    for (int i = 0; i < 128; ++i) EXPECT_NEAR(std::abs(rv[i * 128 + i]), 1.0 / std::sqrt(128.0), 1e-3);
    EXPECT_EQ(rv[1] > 0, s[0] * s[1] > 0);  // H[0][1] = +1

    // Two caches build equal rotations per layer; keys and values differ.
    KVCache a = quantCache(2, kv_quant::Scheme::turboquant_4, 4), b = quantCache(2, kv_quant::Scheme::turboquant_4, 4);
    mx::array k = kvref::randn({1, 2, 3, 64}, mx::bfloat16, 7);
    // The same k goes in as keys and as values, and to both layers, so the differences found below
    // cannot come from the data.
    for (std::uint32_t layer : {0u, 1u}) {
        ASSERT_TRUE(a.update(layer, k, k, 0));
        ASSERT_TRUE(b.update(layer, k, k, 0));
    }
    EXPECT_EQ(floats(a.turbo->k_rot[1]), floats(b.turbo->k_rot[1]));
    EXPECT_NE(floats(a.turbo->k_rot[1]), floats(a.turbo->v_rot[1]));
    EXPECT_NE(floats(a.turbo->k_rot[0]), floats(a.turbo->k_rot[1]));
    // 8192 is the head size that update refuses as HeadDimTooLarge, and it is refused here too.
    EXPECT_FALSE(kv::cloneWithSignFlip(mx::zeros({1, 1}), 8192, 1));
}

TEST(KVQuant, TurboViewsReadBackAndSurviveRestoreElsewhere) {
    // Coarser codes need a looser limit: the mean error may reach 0.15 at 4 bits and 0.8 at 2
    // bits.
    for (auto [scheme, bits, tolerance] : {std::tuple{kv_quant::Scheme::turboquant_4, 4, 0.15},
                                           std::tuple{kv_quant::Scheme::turboquant_2, 2, 0.8}}) {
        SCOPED_TRACE(int(bits));
        KVCache cache = quantCache(1, scheme, static_cast<std::uint8_t>(bits));
        mx::array k = kvref::randn({1, 2, 20, 64}, mx::bfloat16, 11);
        mx::array v = kvref::randn({1, 2, 20, 64}, mx::bfloat16, 12);
        auto view = cache.update(0, k, v, 0);
        ASSERT_TRUE(view) << view.error().name;
        // Turbo rows come back dense, so unlike the affine view there are no packed parts to
        // attend over.
        EXPECT_FALSE(view->quantized);
        EXPECT_TRUE(view->owned);
        // The quantization error, rotated back, averaged over the rows.
        EXPECT_LT(meanAbsDiff(floats(view->keys), floats(k)), tolerance);
        EXPECT_LT(meanAbsDiff(floats(view->values), floats(v)), tolerance);
        const auto keys = floats(view->keys);

        auto snap = cache.snapshot();
        ASSERT_TRUE(snap);
        // This cache gets no update before it is read, so restoring must be enough to rotate the
        // rows back. Its rotations have to equal those of the first cache, or the exact comparison
        // of the keys would fail.
        KVCache other = quantCache(1, scheme, static_cast<std::uint8_t>(bits));
        ASSERT_TRUE(other.restore(*snap));
        auto read = other.denseView(0);
        ASSERT_TRUE(read) << read.error().name;
        EXPECT_EQ(floats(read->keys), keys);
    }
}

// q [1, Hq, L, D] over a packed cache, against loops over the unpacked rows.
struct AttnCase {
    // Hq must be a whole multiple of Hkv, as each key and value head serves Hq / Hkv query heads:
    // 32 over 8 gives 4.
    int Hq, Hkv, L, Tk, bits;
    const char* mode;
};

TEST(KVQuant, QuantAttentionEqualsAttentionOverTheDequantizedCache) {
    const AttnCase cases[] = {
        {32, 8, 1, 40, 4, ""}, {32, 8, 3, 40, 8, "causal"}, {4, 4, 4, 10, 4, "causal"}, {8, 2, 4, 10, 8, "causal"},
        {8, 2, 3, 17, 4, "array"},
    };
    const int D = 64;
    for (const AttnCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Hq) + "/" + std::to_string(c.Hkv) + " L " + std::to_string(c.L) + " " + c.mode);
        kvref::PackedKV p = kvref::packedKV(c.Hkv, c.Tk, D, c.bits, 64, 21);
        mx::array q = kvref::randn({1, c.Hq, c.L, D}, mx::bfloat16, 22);
        // The mask is passed in each mode, but the reference adds it in array mode alone, so a
        // causal or unmasked call that applied it would miss the expected result.
        mx::array mask = kvref::randn({c.L, c.Tk}, mx::float32, 23);
        const auto mv = floats(mask);
        const float scale = 0.125f;
        auto out = kv::quantAttention(q, p.k.w, p.k.scales, p.k.biases, p.v.w, p.v.scales, p.v.biases,
                                      static_cast<std::uint8_t>(c.bits), 64, scale, c.mode, mask);
        ASSERT_TRUE(out) << out.error().name << " " << out.error().detail;
        ASSERT_EQ(out->shape(), (mx::Shape{1, c.Hq, c.L, D}));
        const std::string mode = c.mode;
        // The reference works on the unpacked rows, so the quantization error is the same on both
        // sides and the tolerance covers just the attention arithmetic.
        auto want = kvref::attention(floats(q), kvref::unpack(p.k.w, p.k.scales, p.k.biases, c.bits, 64),
                                     kvref::unpack(p.v.w, p.v.scales, p.v.biases, c.bits, 64), c.Hq, c.Hkv, c.L, c.Tk,
                                     D, D, scale, [&](int, int r, int j) -> double {
                                         // The L queries stand for the newest rows, so query r
                                         // sits at cache position Tk - L + r. With Tk = 10 and L =
                                         // 4, query 0 sees columns 0 to 6 and query 3 sees all
                                         // ten.
                                         if (mode == "causal" && c.L > 1 && j > c.Tk - c.L + r)
                                             return -std::numeric_limits<double>::infinity();
                                         return mode == "array" ? mv[r * c.Tk + j] : 0.0;
                                     });
        EXPECT_LT(kvref::maxAbsDiff(floats(*out), want), 0.03);
    }
}

TEST(KVQuant, QuantAttentionRejectsShapes) {
    kvref::PackedKV p = kvref::packedKV(8, 5, 64, 4, 64, 31);
    // Fixes the value side, bits, group and scale, so that a case varies just the query, the
    // packed keys, the mode and the mask.
    auto call = [&](const mx::array& q, const mx::array& kq, const std::string& mode, const mx::array& mask) {
        return kv::quantAttention(q, kq, p.k.scales, p.k.biases, p.v.w, p.v.scales, p.v.biases, 4, 64, 1.0f, mode,
                                  mask);
    };
    struct Case {
        base::Result<mx::array> result;
        const char* error;
    };
    // The calls run while the table is built. In turn, 30 query heads do not divide over 8, the
    // query lacks its batch axis, the packed keys lack theirs, and the mask has one axis where 2
    // queries over 5 rows call for two.
    const Case cases[] = {
        {call(kvref::randn({1, 30, 1, 64}, mx::bfloat16, 1), p.k.w, "", {}), "UnsupportedGqaRatio"},
        {call(kvref::randn({30, 1, 64}, mx::bfloat16, 1), p.k.w, "", {}), "UnexpectedQShape"},
        {call(kvref::randn({1, 32, 1, 64}, mx::bfloat16, 1), mx::zeros({8, 5, 8}, mx::uint32), "", {}),
         "UnexpectedKShape"},
        {call(kvref::randn({1, 32, 2, 64}, mx::bfloat16, 1), p.k.w, "array", mx::zeros({5})), "UnexpectedMaskShape"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.error;
        EXPECT_EQ(c.result.error().name, c.error);
    }
}

}  // namespace kv_quant_test
