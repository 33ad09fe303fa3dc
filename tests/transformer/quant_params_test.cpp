/*
 * Checks how bits, group size and mode are worked out from array shapes, how the result is
 * remembered, and how weights are reshaped for use. The geometry tests pass zero-filled arrays,
 * since only shapes and types matter there, and compare whole `QuantParams` values of bits, group
 * and mode. The cache test goes from raw slots to the memoised lookup, and the transform test uses
 * counting arrays so that one element shows where it came from.
 */
#include "transformer/quant_params.h"

#include <gtest/gtest.h>

#include "mx/ops.h"

namespace quant_params_test {

using transformer::QuantParams;

// Each uint32 column holds 32 bits of packed codes, so 512 columns carry 4096 weights at 4 bits.
mx::array packed(int rows, int cols) { return mx::zeros({rows, cols}, mx::uint32); }
mx::array scalesOf(int rows, int cols, mx::Dtype t = mx::bfloat16) { return mx::zeros({rows, cols}, t); }

model::ModelConfig configWith(std::uint32_t bits, std::uint32_t group, model::QuantMode mode) {
    model::ModelConfig c;
    c.quant_bits = bits;
    c.quant_group_size = group;
    c.quant_mode = mode;
    return c;
}

// Group is the width over the scale columns, and bits are the packed columns times 32 over the
// width. The first case gives 4096 / 64 = 64 and 512 · 32 / 4096 = 4.
TEST(QuantParamsTest, AffineGeometry) {
    struct Case {
        int packed_cols, scale_cols;
        std::uint32_t in_width;
        std::optional<QuantParams> expected;
    };
    const Case cases[] = {
        {512, 64, 4096, QuantParams{4, 64, 0}},
        {1024, 32, 4096, QuantParams{8, 128, 0}},
        {512, 100, 4096, std::nullopt},  // 4096 not a multiple of 100
        {896, 64, 4096, std::nullopt},   // bits 7
        {128, 64, 4096, std::nullopt},   // bits 1
        {512, 256, 4096, std::nullopt},  // group 16
        {512, 64, 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transformer::affineParamsFromGeometry(packed(8, c.packed_cols), scalesOf(8, c.scale_cols), c.in_width),
                  c.expected)
            << c.packed_cols << "/" << c.scale_cols << "/" << c.in_width;
    // An empty scales array gives no result either.
    EXPECT_EQ(transformer::affineParamsFromGeometry(packed(8, 512), mx::array(), 4096), std::nullopt);
}

// Scales of type uint8 mark the microscaling modes, 1 nvfp4, 2 mxfp4 and 3 mxfp8; float scales
// mean affine, mode 0, even when the config names another mode.
TEST(QuantParamsTest, ComputeFromConfigAndShapes) {
    using model::QuantMode;
    struct Case {
        const char* what;
        model::ModelConfig config;
        mx::array weight, scales;
        std::optional<std::uint32_t> width;
        QuantParams expected;
    };
    // In the fallback case the config's group gives a width of 64 · 64 = 4096, and 896 packed
    // columns then mean 7 bits, which the geometry check alone refuses. In the last case 512 · 32
    // / 64 = 256 bits per scale fit 4 bits in groups of 64, not the config's 32.
    const Case cases[] = {
        {"geometry wins", configWith(8, 32, QuantMode::affine), packed(8, 512), scalesOf(8, 64), 4096u, {4, 64, 0}},
        {"no width: config group", configWith(4, 64, QuantMode::affine), packed(8, 512), scalesOf(8, 64), {}, {4, 64, 0}},
        {"bad geometry falls back", configWith(4, 64, QuantMode::affine), packed(8, 896), scalesOf(8, 64), 4096u,
         {7, 64, 0}},
        {"uint8 scales, affine config", configWith(4, 64, QuantMode::affine), packed(8, 1024),
         scalesOf(8, 128, mx::uint8), 4096u, {8, 32, 3}},
        {"uint8 scales, mxfp4 pair", configWith(8, 32, QuantMode::mxfp8), packed(8, 512), scalesOf(8, 128, mx::uint8),
         4096u, {4, 32, 2}},
        {"uint8 scales, nvfp4 pair", configWith(8, 32, QuantMode::mxfp8), packed(8, 512), scalesOf(8, 256, mx::uint8),
         4096u, {4, 16, 1}},
        {"uint8 scales, config pair", configWith(4, 32, QuantMode::mxfp4), packed(8, 512), scalesOf(8, 128, mx::uint8),
         4096u, {4, 32, 2}},
        {"float scales in mx model", configWith(4, 32, QuantMode::mxfp4), packed(8, 1024), scalesOf(8, 64), 4096u,
         {8, 64, 0}},
        {"float scales, no width", configWith(4, 32, QuantMode::mxfp4), packed(8, 512), scalesOf(8, 64), {}, {4, 64, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transformer::computeQuantParams(c.config, c.weight, c.scales, c.width), c.expected) << c.what;
}

TEST(QuantParamsTest, CacheProbesFourSlots) {
    transformer::QuantParamsCache cache;
    // Five keys that hash to one slot: multiples of the inverse of the hash
    // multiplier modulo 2^64 map to consecutive products.
    std::vector<std::uint64_t> same_slot;
    for (std::uint64_t k = 1; same_slot.size() < 5; ++k)
        if (transformer::QuantParamsCache::slotOf(k) == 7) same_slot.push_back(k);
    // Each entry has its own group, 32 to 64 in steps of 8, so a lookup that returned a
    // neighbour's entry would fail.
    for (std::size_t i = 0; i < 5; ++i) cache.put(same_slot[i], {4, static_cast<std::uint32_t>(32 + 8 * i), 0});
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(cache.find(same_slot[i]), (QuantParams{4, static_cast<std::uint32_t>(32 + 8 * i), 0}));
    // The fifth key finds its four slots taken: it is not stored, and it pushes none of the others
    // out.
    EXPECT_EQ(cache.find(same_slot[4]), std::nullopt);

    const auto config = configWith(4, 64, model::QuantMode::affine);
    transformer::QuantParamsCache memo;
    // Kept in a variable because both calls must pass the same array. Worked out afresh, the
    // second weight's 1024 columns would give 8 bits, so an answer of 4 can only come from the
    // memo.
    mx::array scales = scalesOf(8, 64);
    EXPECT_EQ(transformer::quantParamsFor(memo, config, packed(8, 512), scales, 4096u), (QuantParams{4, 64, 0}));
    // The memo answers by the scales' identity, whatever the weight now says.
    EXPECT_EQ(transformer::quantParamsFor(memo, config, packed(8, 1024), scales, 4096u), (QuantParams{4, 64, 0}));
}

TEST(QuantParamsTest, WeightTransforms) {
    mx::array x = mx::array({0.5f, -1.0f}, mx::Shape{2});
    auto plus = transformer::addOne(mx::astype(x, mx::bfloat16));
    ASSERT_TRUE(plus.has_value());
    EXPECT_EQ(plus->dtype(), mx::bfloat16);
    EXPECT_FLOAT_EQ(mx::take(*plus, 0, 0).item<float>(), 1.5f);
    EXPECT_FLOAT_EQ(mx::take(*plus, 1, 0).item<float>(), 0.0f);

    mx::array w = mx::reshape(mx::arange(24), {2, 3, 4});
    auto t = transformer::transposeBf16Weight(w);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->shape(), (mx::Shape{2, 4, 3}));
    // Element (i, j, k) of w is 12i + 4j + k, and (1, 2, 1) of the result is (1, 1, 2) of w: 12 +
    // 4 + 2 = 18.
    EXPECT_EQ(mx::slice(*t, {1, 2, 1}, {2, 3, 2}).item<int>(), 12 + 4 + 2);

    mx::array slot = w;
    ASSERT_TRUE(transformer::maybeTransposeForBf16(slot, scalesOf(1, 1)).has_value());
    EXPECT_EQ(slot.id(), w.id());  // quantized weights stay as they are
    // Empty scales mean a dense weight, and the slot itself is replaced by the transposed array.
    ASSERT_TRUE(transformer::maybeTransposeForBf16(slot, mx::array()).has_value());
    EXPECT_EQ(slot.shape(), (mx::Shape{2, 4, 3}));

    auto split = transformer::splitPackedGateUp(mx::reshape(mx::arange(2 * 5 * 3), {2, 5, 3}));
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first.shape(), (mx::Shape{2, 2, 3}));
    EXPECT_EQ(split->second.shape(), (mx::Shape{2, 3, 3}));
    // Five rows split into 2 and 3, the odd one going to the second half. Its first row in block 1
    // is packed row 2, which starts at 15 + 2 · 3 = 21.
    EXPECT_EQ(mx::slice(split->second, {1, 0, 0}, {2, 1, 1}).item<int>(), 15 + 6);
    EXPECT_EQ(transformer::splitPackedGateUp(mx::zeros({4, 4})).error().name,
              "BadPackedGateUpShape");
}

}  // namespace quant_params_test
