#include <gtest/gtest.h>

#include <vector>

#include "encoders/pixtral_image_processor.h"
#include "encoders/qwen35_image_processor.h"
#include "fixtures/image_files.h"
#include "fixtures/temp_dir.h"
#include "mx/ops.h"
#include "vision_test_support.h"

namespace image_processors_test {

using vision_test::values;
using pixtral_image_processor::ImageProcessor;
using pixtral_image_processor::ImageProcessorConfig;
using qwen35_image_processor::Qwen35ImageProcessor;
using raster_image::RasterImage;

RasterImage solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return {width, height, fixtures::solidRgba(width, height, r, g, b, a)};
}

TEST(PixtralImageProcessor, SizesFollowTheEdgeLimitAndThePatchGrid) {
    const ImageProcessor processor(ImageProcessorConfig::pixtral);
    struct Case {
        int w, h, maxSize, outW, outH;
    };
    for (const Case& c : {Case{3000, 2000, 1540, 1540, 1036}, Case{1024, 1024, 1540, 1036, 1036},
                          Case{1000, 700, 1540, 1008, 700}, Case{2000, 2000, 768, 770, 770},
                          Case{100, 50, 1540, 112, 56}, Case{1, 1, 1540, 14, 14}}) {
        const auto [w, h] = processor.resizedSize(c.w, c.h, c.maxSize);
        EXPECT_EQ(w, c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.outH) << c.w << "x" << c.h;
    }
    auto out = processor.preprocess(solid(3000, 2000, 0, 0, 0));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->shape(), (mx::Shape{1, 1036, 1540, 3}));
    const auto patches = processor.getNumPatches(1540, 1036);
    EXPECT_EQ(patches.patchesX, 110);
    EXPECT_EQ(patches.patchesY, 74);
    EXPECT_EQ(patches.total, 8140);
    auto small = processor.preprocess(solid(2000, 2000, 0, 0, 0), 768);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->shape(), (mx::Shape{1, 770, 770, 3}));
}

TEST(PixtralImageProcessor, NormalisesWithTheClipConstants) {
    const ImageProcessor processor(ImageProcessorConfig::pixtral);
    const std::vector<float> white = values(*processor.preprocess(solid(14, 14, 255, 255, 255)));
    const std::vector<float> black = values(*processor.preprocess(solid(14, 14, 0, 0, 0)));
    const std::vector<float> transparent = values(*processor.preprocess(solid(14, 14, 255, 255, 255, 0)));
    const float whiteWant[3] = {1.9303f, 2.0749f, 2.1459f}, blackWant[3] = {-1.7923f, -1.7521f, -1.4802f};
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(white[c], whiteWant[c], 1e-4f);
        EXPECT_NEAR(black[c], blackWant[c], 1e-4f);
        EXPECT_NEAR(transparent[c], blackWant[c], 1e-4f);
    }
    EXPECT_FALSE(processor.preprocess(RasterImage{}).has_value());
}

TEST(PixtralImageProcessor, ReadsFilesAndNamesAMissingOne) {
    fixtures::TempDir dir;
    const ImageProcessor processor(ImageProcessorConfig::pixtral);
    const auto missing = dir.path() / "nowhere.png";
    auto failed = processor.preprocessFromFile(missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().detail, "Image file not found: " + missing.string());
    fixtures::writeFile(dir.path() / "junk.png", "not an image");
    EXPECT_EQ(processor.preprocessFromFile(dir.path() / "junk.png").error().name, "fileNotFound");

    const RasterImage white = solid(20, 10, 255, 255, 255);
    fixtures::writeFile(dir.path() / "white.png", fixtures::pngFile(20, 10, 4, white.rgba));
    auto read = processor.preprocessFromFile(dir.path() / "white.png");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->shape(), (mx::Shape{1, 14, 28, 3}));
    EXPECT_NEAR(values(*read)[0], 1.9303f, 1e-4f);
}

TEST(PixtralImageProcessor, ConfigurationRoundTripsAndNeedsEveryKey) {
    const auto json = ImageProcessorConfig::pixtral.toJson();
    auto back = ImageProcessorConfig::fromJson(nlohmann::json::parse(json.dump()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ImageProcessorConfig::pixtral);
    nlohmann::json partial = nlohmann::json::parse(json.dump());
    partial.erase("rescaleFactor");
    EXPECT_FALSE(ImageProcessorConfig::fromJson(partial).has_value());
}

TEST(Qwen35ImageProcessor, SizesFollowTheAreaTheEdgesAndTheGrid) {
    const Qwen35ImageProcessor processor(16, 2, 256, 1280, 1003520);
    struct Case {
        int w, h, outW, outH, reportedW, reportedH;
    };
    // 10000 × 1: the edge cap leaves a side of 0, held at 1, which the floor
    // then raises 256-fold.
    for (const Case& c : {Case{4000, 3000, 1152, 864, 1280, 960}, Case{1920, 1080, 1280, 736, 1280, 736},
                          Case{1024, 1024, 992, 992, 1024, 1024}, Case{100, 100, 256, 256, 256, 256},
                          Case{2000, 200, 2560, 256, 2560, 256}, Case{10000, 1, 327680, 256, 327680, 256}}) {
        const auto capped = processor.sizeFor(c.w, c.h, true);
        const auto reported = processor.sizeFor(c.w, c.h, false);
        EXPECT_EQ(capped.width, c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(capped.height, c.outH) << c.w << "x" << c.h;
        EXPECT_EQ(reported.width, c.reportedW) << c.w << "x" << c.h;
        EXPECT_EQ(reported.height, c.reportedH) << c.w << "x" << c.h;
    }
    EXPECT_EQ(Qwen35ImageProcessor(16, 2, 1, 1280, 1003520).sizeFor(5, 5, true).width, 32);
    const mx::array out = processor.preprocess(solid(4000, 3000, 0, 0, 0));
    EXPECT_EQ(out.shape(), (mx::Shape{1, 864, 1152, 3}));
    EXPECT_EQ(processor.preprocessedSize(solid(4000, 3000, 0, 0, 0)).height, 960);
}

TEST(Qwen35ImageProcessor, MapsBytesToMinusOneToOne) {
    const Qwen35ImageProcessor processor(16, 2, 32, 1280, 1003520);
    for (const auto& [byte, want] : std::vector<std::pair<std::uint8_t, float>>{{0, -1.0f}, {255, 1.0f}, {128, 0.0039216f}}) {
        const std::vector<float> v = values(processor.preprocess(solid(32, 32, byte, byte, byte)));
        ASSERT_EQ(v.size(), 32u * 32 * 3);
        EXPECT_NEAR(v[0], want, 1e-5f);
        EXPECT_NEAR(v.back(), want, 1e-5f);
    }
    const std::vector<float> empty = values(processor.preprocess(RasterImage{}));
    EXPECT_EQ(empty.size(), 32u * 32 * 3);
}

}  // namespace image_processors_test
