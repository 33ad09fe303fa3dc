// The latent layouts, position-id tables, noise draws and normalisations.
#include <gtest/gtest.h>

#include <vector>

#include "flux2/latent_utils.h"
#include "flux2_test_models.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace latent_utils_test {

using pictrel_test::values;

// Arrays are lazy and may be strided views, so the copy is made contiguous and evaluated before
// its memory is read. The braces hold two pointers, which selects the vector's range constructor.
std::vector<int> ints(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::int32));
    c.eval();
    return {c.data<int>(), c.data<int>() + c.size()};
}

// Each element equals its row-major index, so no two are alike and a misplaced one shows up in a
// round trip.
mx::array ramp(const mx::Shape& shape) {
    int n = 1;
    for (auto d : shape) n *= static_cast<int>(d);
    return mx::reshape(mx::astype(mx::arange(0, n), mx::float32), shape);
}

TEST(LatentUtils, ValidateDimensionsRoundsUpToSixteen) {
    // 1000 / 16 = 62.5 rounds up to 63 · 16 = 1008, multiples of 16 stay as they are, and 1
    // becomes 16.
    EXPECT_EQ(latent_utils::validateDimensions(1000, 1000), std::make_pair(1008, 1008));
    EXPECT_EQ(latent_utils::validateDimensions(768, 1024), std::make_pair(768, 1024));
    EXPECT_EQ(latent_utils::validateDimensions(200, 1), std::make_pair(208, 16));
}

TEST(LatentUtils, PositionIdTables) {
    // One token covers 16 × 16 pixels, so 64 × 32 gives 4 rows of 2. The second and third columns
    // hold the token's row and column.
    EXPECT_EQ(ints(latent_utils::generateImagePositionIDs(64, 32)),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0,
                                0, 2, 0, 0, 0, 2, 1, 0, 0, 3, 0, 0, 0, 3, 1, 0}));
    // The 3 text rows come first and count in the fourth column; the 2 · 2 image rows follow, 7 in
    // all.
    const auto ids = latent_utils::combinePositionIDs(3, 32, 32);
    EXPECT_EQ(ids.combinedIds.shape(), (mx::Shape{7, 4}));
    EXPECT_EQ(ints(ids.combinedIds), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0,
                                                       0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(ids.textIds.dtype(), mx::int32);
    EXPECT_EQ(ids.imageIds.dtype(), mx::int32);
    // The lists hold heights and widths in tokens: 2 · 1 + 1 · 3 = 5 rows. The first column is 10
    // · (index + 1), which separates the references from each other and from the image's 0.
    const auto refs = latent_utils::generateReferenceImagePositionIDs({2, 1}, {1, 3}, 10);
    EXPECT_EQ(refs.shape(), (mx::Shape{5, 4}));
    EXPECT_EQ(ints(refs), (std::vector<int>{10, 0, 0, 0, 10, 1, 0, 0, 20, 0, 0, 0, 20, 0, 1, 0, 20, 0, 2, 0}));
    // The index counts from zero, so index 2 gives 10 · 3 = 30.
    EXPECT_EQ(ints(latent_utils::generateSingleReferenceImagePositionIDs(1, 2, 2, 10)),
              (std::vector<int>{30, 0, 0, 0, 30, 0, 1, 0}));
    // An empty list still yields four columns, and below, a reference of height 0 adds no rows.
    EXPECT_EQ(latent_utils::generateReferenceImagePositionIDs({}, {}, 10).shape(), (mx::Shape{0, 4}));
    EXPECT_EQ(latent_utils::generateReferenceImagePositionIDs({0, 2}, {3, 1}, 10).shape(), (mx::Shape{2, 4}));
}

TEST(LatentUtils, PatchifiedChannelsFoldEachTwoByTwoBlock) {
    // Latent [1, 2, 4, 4] with value 100·c + 10·y + x.
    std::vector<float> v;
    // The digits of a value spell out its source, so a wrong fold can be read from the number.
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) v.push_back(100.0f * c + 10.0f * y + x);
    const mx::array latent(v, {1, 2, 4, 4});
    const auto p = values(latent_utils::packLatentsToPatchified(latent));
    // [1, 8, 2, 2]: element (channel k, block r, block c) at k·4 + r·2 + c.
    auto at = [&](int k, int r, int c) { return p[k * 4 + r * 2 + c]; };
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            // Patchified channel k is 4 · channel + 2 · dy + dx within the block: k = 1 is the
            // right neighbour, k = 2 the one below, and k = 4 starts latent channel 1.
            EXPECT_EQ(at(0, r, c), 10.0f * (2 * r) + 2 * c);
            EXPECT_EQ(at(1, r, c), 10.0f * (2 * r) + 2 * c + 1);
            EXPECT_EQ(at(2, r, c), 10.0f * (2 * r + 1) + 2 * c);
            EXPECT_EQ(at(4, r, c), 100.0f + 10.0f * (2 * r) + 2 * c);
        }
    // The sequence form holds the patchified channels per block, row-major.
    const auto seq = values(latent_utils::packLatents(latent));
    // Token 1 is block (0, 1) and each token has 8 values, so index 12 must hold 100 + 2 = 102.
    EXPECT_EQ(seq[1 * 8 + 4], at(4, 0, 1));
}

TEST(LatentUtils, LayoutPairsRoundTrip) {
    // Unequal height and width expose swapped axes.
    const auto x = ramp({2, 3, 4, 6});
    EXPECT_EQ(values(latent_utils::unpatchifyLatents(latent_utils::packLatentsToPatchified(x), 3)), values(x));
    EXPECT_EQ(values(latent_utils::unpackLatents(latent_utils::packLatents(x), 32, 48, 3)), values(x));
    const auto p = ramp({2, 5, 3, 4});
    // The target size is in pixels, 16 to a patch: 3 · 16 = 48 and 4 · 16 = 64.
    const auto back = latent_utils::unpackSequenceToPatchified(latent_utils::packPatchifiedToSequence(p), 48, 64);
    EXPECT_EQ(back.shape(), p.shape());
    EXPECT_EQ(values(back), values(p));
}

TEST(LatentUtils, NormalisationsInvert) {
    const auto x = mx::random::normal({1, 4, 2, 3}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    const mx::array mean({0.5f, -1.0f, 2.0f, 0.0f}, {4}), var({1.0f, 4.0f, 0.25f, 9.0f}, {4});
    // Each channel holds 2 · 3 = 6 values, so flat index 6 is the first of channel 1. Epsilon is
    // added to the variance before the root.
    const auto n = latent_utils::normalizeLatentsWithBatchNorm(x, mean, var, 1e-4f);
    // Channel 1: (x + 1) / √4.0001.
    EXPECT_NEAR(values(n)[6], (values(x)[6] + 1.0f) / std::sqrt(4.0001f), 1e-6);
    EXPECT_LT(pictrel_test::maxAbsDifference(latent_utils::denormalizeLatentsWithBatchNorm(n, mean, var, 1e-4f), x),
              1e-5f);
    EXPECT_LT(pictrel_test::maxAbsDifference(
                  latent_utils::denormalizeZedu2Latents(latent_utils::normalizeZedu2Latents(x)), x),
              1e-5f);
    // The shift comes off before scaling: (1.1159 - 0.1159) · 0.3611 = 0.3611.
    EXPECT_NEAR(values(latent_utils::normalizeZedu2Latents(mx::array(1.1159f)))[0], 0.3611f, 1e-6);
}

TEST(LatentUtils, SeededDrawsRepeatAndContinue) {
    // The order of these four calls matters: a seed restarts the global stream and nullopt
    // continues it, so each unseeded draw repeats only because it follows the same seeded one.
    const auto a = values(latent_utils::generatePatchifiedLatents(1, 32, 48, 32, 2, 42));
    const auto next = values(latent_utils::generatePatchifiedLatents(1, 32, 48, 32, 2, std::nullopt));
    const auto b = values(latent_utils::generatePatchifiedLatents(1, 32, 48, 32, 2, 42));
    const auto again = values(latent_utils::generatePatchifiedLatents(1, 32, 48, 32, 2, std::nullopt));
    // 32 channels times a 2 × 2 patch make 128, over 32 / 16 = 2 by 48 / 16 = 3 positions.
    EXPECT_EQ(a.size(), 128u * 2 * 3);
    EXPECT_EQ(a, b);
    EXPECT_EQ(next, again);
    EXPECT_NE(a, next);
    // These latents are not patchified, so 64 × 32 pixels become 8 × 4.
    EXPECT_EQ(latent_utils::generateInitialLatents(2, 64, 32, 32, 1).shape(), (mx::Shape{2, 32, 8, 4}));
}

}  // namespace latent_utils_test
