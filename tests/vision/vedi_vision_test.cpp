// The VEDI tower against its float reference, the position resampling and
// windows, and its patch rows.
#include "vision/vedi_vision.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "tower_loading.h"
#include "tower_reference.h"

namespace vedi_vision_test {

mx::array patchRows(const tower_ref::Planes& img, const fixtures::VediTowerSpec& s) {
    const int rows = img.height / s.patch, cols = img.width / s.patch, width = s.temporal * 3 * s.patch * s.patch;
    std::vector<float> out(static_cast<std::size_t>(rows) * cols * width);
    vedi_vision::buildPixelValues(out, img.values, img.height, img.width, s.patch, s.temporal);
    return mx::array(out, {rows * cols, width});
}

struct Tower {
    fixtures::TempDir dir;
    fixtures::MultimodalModel model;
    std::unique_ptr<tower_ref::LoadedTower> loaded;

    explicit Tower(const fixtures::VediTowerSpec& spec) {
        model = fixtures::writeVediVisionModel(dir.path(), spec);
        loaded = tower_ref::loadTower(dir.path());
    }
    const vedi_vision::VediVision& vedi() const { return *loaded->encoder->vedi; }
};

// 32 × 48 patches with merge 2: 384 tokens. The table side 4 puts the grid's
// border rows and columns half outside the table, and windowed blocks see
// 4 × 4 windows.
TEST(VediVision, A32By48GridGives384TokensEqualToTheReference) {
    for (const char* prefix : {"", "model."}) {
        SCOPED_TRACE(prefix);
        fixtures::VediTowerSpec spec;
        spec.prefix = prefix;
        Tower t(spec);
        ASSERT_TRUE(t.loaded->encoder.has_value()) << t.loaded->encoder.error().name;
        const auto img = tower_ref::seededPlanes(32 * 16, 48 * 16, 8, true);
        auto out = t.vedi().forward(patchRows(img, spec), 32, 48);
        ASSERT_TRUE(out.has_value()) << out.error().detail;
        EXPECT_EQ(out->shape(), (mx::Shape{1, 384, spec.text_hidden}));
        EXPECT_LT(tower_ref::relativeError(*out, tower_ref::vedi(spec, t.model.tower, img,
                                                                 t.loaded->config.rms_norm_eps)),
                  0.03);
    }
}

// A P × P grid is one window, so windowed blocks compute what full ones do.
TEST(VediVision, OneWindowGridMakesWindowedAttentionFull) {
    fixtures::VediTowerSpec full, windowed;
    full.layer_types = {"full_attention", "full_attention"};
    windowed.layer_types = {"sliding_attention", "sliding_attention"};
    Tower a(full), b(windowed);
    ASSERT_TRUE(a.loaded->encoder && b.loaded->encoder);
    const auto img = tower_ref::seededPlanes(64, 64, 9, true);
    auto x = a.vedi().forward(patchRows(img, full), 4, 4);
    auto y = b.vedi().forward(patchRows(img, windowed), 4, 4);
    ASSERT_TRUE(x && y);
    EXPECT_TRUE(mx::array_equal(*x, *y).item<bool>());
    EXPECT_LT(tower_ref::relativeError(*x, tower_ref::vedi(full, a.model.tower, img, a.loaded->config.rms_norm_eps)), 0.03);
}

TEST(VediVision, ResamplingAxisWeighsOutsideNeighboursZero) {
    // Grid 8 over a table of 4: both border rows carry 0.75 of one table row.
    const vedi_vision::Axis wide = vedi_vision::bilinearAxis(8, 4);
    EXPECT_FALSE(wide.low_valid[0]);
    EXPECT_TRUE(wide.high_valid[0]);
    EXPECT_EQ(wide.high[0], 0);
    EXPECT_DOUBLE_EQ(wide.fraction[0], 0.75);  // weight of the high neighbour, table row 0
    EXPECT_TRUE(wide.low_valid[7]);
    EXPECT_FALSE(wide.high_valid[7]);
    EXPECT_EQ(wide.low[7], 3);
    EXPECT_DOUBLE_EQ(1.0 - wide.fraction[7], 0.75);
    // Grid equal to the table: every fraction 0, each row its own.
    const vedi_vision::Axis same = vedi_vision::bilinearAxis(4, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(same.low[i], i);
        EXPECT_DOUBLE_EQ(same.fraction[i], 0.0);
        EXPECT_TRUE(same.low_valid[i]);
    }
}

TEST(VediVision, BadGridsAreRefused) {
    Tower t(fixtures::VediTowerSpec{});
    ASSERT_TRUE(t.loaded->encoder.has_value());
    auto odd = t.vedi().forward(mx::zeros({3 * 4, 1536}), 3, 4);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().name, "InvalidPatchGrid");
    auto short_rows = t.vedi().forward(mx::zeros({10, 1536}), 4, 4);
    ASSERT_FALSE(short_rows.has_value());
    EXPECT_EQ(short_rows.error().name, "InvalidPatchGrid");
}

TEST(VediPreprocessing, PatchRowsRepeatTheTemporalCopyBeforeTheChannels) {
    const std::uint32_t H = 4, W = 6, p = 2, T = 2;
    std::vector<float> planes(3 * H * W);
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i);
    std::vector<float> rows(6 * T * 3 * p * p, -1.0f);
    vedi_vision::buildPixelValues(rows, planes, H, W, p, T);
    // Row 4 is patch (1, 1): pixels from image row 2, column 2.
    const float* r = rows.data() + 4 * 24;
    const float first[4] = {14, 15, 20, 21};
    for (int t = 0; t < 2; ++t)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 4; ++i) EXPECT_EQ(r[t * 12 + c * 4 + i], first[i] + c * 24.0f);
    // An image smaller than one patch writes nothing.
    std::vector<float> untouched(24, -1.0f);
    vedi_vision::buildPixelValues(untouched, std::vector<float>(3), 1, 1, 2, 2);
    for (float v : untouched) EXPECT_EQ(v, -1.0f);
}

}  // namespace vedi_vision_test
