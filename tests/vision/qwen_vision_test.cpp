// The Qwen3-VL tower against its float reference, the position-table
// interpolation, and the host-side preprocessing.
#include "vision/qwen_vision.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "tower_loading.h"
#include "tower_reference.h"

namespace qwen_vision_test {

// Cuts the planes into gh · gw rows of 3 · temporal · patch² values, the input that forward takes.
// Both sides of the image should be multiples of the patch size, as the divisions drop any
// remainder.
mx::array patchRows(const tower_ref::Planes& img, const fixtures::QwenTowerSpec& s) {
    const int gh = img.height / s.patch, gw = img.width / s.patch, width = 3 * s.temporal * s.patch * s.patch;
    std::vector<float> rows(static_cast<std::size_t>(gh) * gw * width);
    qwen_vision::buildPixelValues(rows, img.values, img.height, img.width, s.patch, s.temporal, s.merge);
    return mx::array(rows, {gh * gw, width});
}

TEST(QwenVision, A28By28GridGives196TokensEqualToTheReference) {
    fixtures::TempDir dir;
    const fixtures::QwenTowerSpec spec;
    // The writer also returns the weights it stored, so the reference computes from the same
    // values that the tower loads from disk.
    const auto weights = fixtures::writeQwenVisionFolder(dir.path(), spec);
    auto loaded = tower_ref::loadTower(dir.path());
    ASSERT_TRUE(loaded->encoder.has_value()) << loaded->encoder.error().name;
    ASSERT_TRUE(loaded->encoder->qwen.has_value());
    const auto img = tower_ref::seededPlanes(448, 448, 7, true);
    auto out = loaded->encoder->qwen->forward(patchRows(img, spec), 28, 28);
    ASSERT_TRUE(out.has_value()) << out.error().detail;
    // 28 × 28 = 784 patches merge 2 × 2 into 196 tokens.
    EXPECT_EQ(out->shape(), (mx::Shape{1, 196, spec.out_hidden}));
    // The bound applies to the largest error over the largest reference value, so small elements
    // may be off by more than 3 % of themselves.
    EXPECT_LT(tower_ref::relativeError(*out, tower_ref::qwen(spec, weights, img)), 0.03);

    // 27 patch rows cannot be split into blocks of two, and 27 · 28 = 756 also disagrees with the
    // 784 rows passed in.
    auto ragged = loaded->encoder->qwen->forward(patchRows(img, spec), 27, 28);
    ASSERT_FALSE(ragged.has_value());
    EXPECT_EQ(ragged.error().name, "InvalidPatchGrid");
}

// At grid = G every fraction is 0: the table comes back unchanged, in merge-block order.
TEST(QwenVision, InterpolationAtTheTableSizeReturnsTheTable) {
    fixtures::TempDir dir;
    const fixtures::QwenTowerSpec spec;
    const auto weights = fixtures::writeQwenVisionFolder(dir.path(), spec);
    auto loaded = tower_ref::loadTower(dir.path());
    ASSERT_TRUE(loaded->encoder.has_value());
    const int G = spec.grid_side, H = spec.hidden;
    auto table = loaded->encoder->qwen->posEmbedInterpolate(G, G);
    ASSERT_TRUE(table.has_value());
    // data() exposes raw memory, so the array must be laid out row by row and evaluated before it
    // is read.
    mx::array f = mx::contiguous(mx::astype(*table, mx::float32));
    f.eval();
    const std::vector<float>& pos = weights.at("vision_tower.pos_embed.weight");
    // t walks the output rows while the expected index is rebuilt from block and inner offsets.
    // For t = 2 that is block (0, 0), r = 1, c = 0, which is table row G. Equality can be exact
    // because the interpolation weights are just 1 and 0.
    int t = 0;
    for (int bh = 0; bh < G / 2; ++bh)
        for (int bw = 0; bw < G / 2; ++bw)
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c, ++t)
                    for (int j = 0; j < H; ++j)
                        ASSERT_EQ(f.data<float>()[t * H + j], pos[((bh * 2 + r) * G + bw * 2 + c) * H + j]);
}

TEST(QwenPreprocessing, SmartResize) {
    struct Case {
        std::uint32_t h, w, factor, min, max, th, tw;
    };
    // In the fourth case 3000 / 3.458 = 867.5 and 867.5 / 32 = 27.1, which gives 27 · 32 = 864. In
    // the last, √(3136 / 400) = 2.8 turns 20 into 56, and 56 / 32 = 1.75 becomes 2, so 64.
    const Case cases[] = {
        {1000, 1000, 32, 3136, 1003520, 992, 992},   // 31.25 → 31
        {48, 640, 32, 3136, 1003520, 64, 640},       // 1.5 → 2 (ties to even)
        {80, 640, 32, 3136, 1003520, 64, 640},       // 2.5 → 2
        {3000, 4000, 32, 3136, 1003520, 864, 1152},  // scaled down by √(12e6 / 1003520)
        {20, 20, 32, 3136, 1003520, 64, 64},         // scaled up by 2.8
    };
    for (const Case& c : cases) {
        const auto [h, w] = qwen_vision::smartResizeImage(c.h, c.w, c.factor, c.min, c.max);
        EXPECT_EQ(h, c.th) << c.h << "x" << c.w;
        EXPECT_EQ(w, c.tw) << c.h << "x" << c.w;
    }
}

TEST(QwenPreprocessing, EqualSizesOnlyNormalise) {
    const std::vector<std::uint8_t> rgb = {0, 255, 51, 102, 127, 128};  // 1 × 2
    std::vector<float> planes(6);
    ASSERT_TRUE(qwen_vision::resizeRgbNormalizedChw(planes, rgb, 1, 2, 1, 2, false));
    // The input is interleaved and the output planar: red 0, 102, then green 255, 127, then blue
    // 51, 128. Each value maps to v / 127.5 − 1, so 0 and 255 land on −1 and 1.
    const float expect[6] = {-1.0f, 102 / 127.5f - 1, 1.0f, 127 / 127.5f - 1, 51 / 127.5f - 1, 128 / 127.5f - 1};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(planes[i], expect[i]) << i;
}

// Resizing must match a direct evaluation of the same filter: one
// fixed-point pass per axis, each rounded to 8 bits.
TEST(QwenPreprocessing, ResizeMatchesTheFilterTables) {
    auto table = qwen_vision::buildResampleCoefficients(64, 32, false);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->taps, 9u);  // support 4 when halving with bicubic
    for (std::size_t i = 0; i < 32; ++i) {
        std::int64_t sum = 0;
        // Weights are integers with 22 fractional bits, and each output owns a stride of taps
        // entries of which the first bounds.second are in use. Rounding up to nine weights by at
        // most half a unit moves the sum by no more than 4.5, within the tolerance of 8.
        for (std::size_t j = 0; j < table->bounds[i].second; ++j) sum += table->coefficients[i * table->taps + j];
        EXPECT_NEAR(static_cast<double>(sum), 1 << 22, 8.0) << i;
    }
    // The bounds hold the first input index and a count. Output 0 is centred at input 1.0, so a
    // support of 4 is cut off at the left edge and leaves inputs 0 to 4.
    EXPECT_EQ(table->bounds[0], (std::pair<std::uint64_t, std::uint64_t>{0, 5}));
    EXPECT_EQ(qwen_vision::buildResampleCoefficients(64, 32, true)->taps, 13u);  // Lanczos: support 6

    // A constant image stays constant through both passes, whatever the filter.
    std::vector<std::uint8_t> grey(3 * 40 * 30, 200);
    std::vector<float> planes(3 * 17 * 23);
    for (bool lanczos : {false, true}) {
        // Weight sums this close to one shift 200 by far less than half a step, so rounding to 8
        // bits restores it after each pass.
        ASSERT_TRUE(qwen_vision::resizeRgbNormalizedChw(planes, grey, 40, 30, 17, 23, lanczos));
        for (float v : planes) ASSERT_FLOAT_EQ(v, 200 / 127.5f - 1);
    }
}

TEST(QwenPreprocessing, BadSizesAndBuffersAreRefused) {
    std::vector<std::uint8_t> rgb(3 * 4 * 4);
    std::vector<float> planes(3 * 8 * 8);
    // A 4 × 4 RGB image needs 48 bytes, so 47 is one short.
    EXPECT_EQ(qwen_vision::resizeRgbNormalizedChw(planes, std::span(rgb).first(47), 4, 4, 8, 8, false).error().name,
              "InvalidImageBuffer");
    EXPECT_EQ(qwen_vision::resizeRgbNormalizedChw(std::span(planes).first(10), rgb, 4, 4, 8, 8, false).error().name,
              "InvalidImageBuffer");
    EXPECT_EQ(qwen_vision::resizeRgbNormalizedChw(planes, rgb, 0, 4, 8, 8, false).error().name, "InvalidImageDimensions");
    EXPECT_EQ(qwen_vision::buildResampleCoefficients(4, 0, false).error().name, "InvalidImageDimensions");
}

TEST(QwenPreprocessing, PatchRowsRepeatEachPatchPerTemporalCopyInMergeBlockOrder) {
    // 4 × 4 patches of 2 × 2 pixels; each value encodes (channel, row, column).
    const std::uint32_t H = 8, W = 8, p = 2, T = 2, m = 2;
    std::vector<float> planes(3 * H * W);
    for (std::uint32_t c = 0; c < 3; ++c)
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x) planes[(c * H + y) * W + x] = static_cast<float>(c * 100 + y * 10 + x);
    std::vector<float> rows(16 * 3 * T * p * p);
    qwen_vision::buildPixelValues(rows, planes, H, W, p, T, m);
    // Row 2 is block (0, 0), inner row 1, column 0: the patch at grid (1, 0), pixels from (2, 0).
    const float* row = rows.data() + 2 * 24;
    // Within a row the order is channel, temporal copy, y, x. That is why 20, 21, 30, 31 appears
    // twice before channel 1 starts at 120.
    const float expect[24] = {20, 21, 30, 31, 20, 21, 30, 31, 120, 121, 130, 131,
                              120, 121, 130, 131, 220, 221, 230, 231, 220, 221, 230, 231};
    for (int i = 0; i < 24; ++i) EXPECT_EQ(row[i], expect[i]) << i;
    // Row 4 starts block (0, 1): the patch at grid (0, 2).
    EXPECT_EQ(rows[4 * 24], 4.0f);
}

}  // namespace qwen_vision_test
