// Pictures to autoencoder pixel arrays and back at their own size.
#include <gtest/gtest.h>

#include "core/vae_image_conversion.h"
#include "flux2/flux2_test_models.h"
#include "mx/ops.h"

namespace vae_image_conversion_test {

using raster_image::RasterImage;
using vae_image_conversion::postprocessVAEOutput;
using vae_image_conversion::preprocessImageForVAE;

// The result is planar: values 0-3 are red, 4-7 green and 8-11 blue, each in row order. A byte b
// maps to b / 127.5 - 1, so 128 gives about 0.004. The transparent green pixel is -1 in all three
// planes, so its colour does not survive an alpha of 0.
TEST(VaeImageConversion, PixelsBecomePlanesInMinusOneToOne) {
    // Red, white, then a transparent green and a grey of 128.
    const RasterImage image{2, 2, {255, 0, 0, 255, 255, 255, 255, 255, 0, 255, 0, 0, 128, 128, 128, 255}};
    const auto x = preprocessImageForVAE(image);
    ASSERT_EQ(x.shape(), (mx::Shape{1, 3, 2, 2}));
    const auto v = pictrel_test::values(x);
    EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 4), (std::vector<float>{1, 1, -1, 128 / 127.5f - 1}));
    EXPECT_EQ(std::vector<float>(v.begin() + 4, v.begin() + 8), (std::vector<float>{-1, 1, -1, 128 / 127.5f - 1}));
    EXPECT_EQ(std::vector<float>(v.begin() + 8, v.end()), (std::vector<float>{-1, 1, -1, 128 / 127.5f - 1}));
}

TEST(VaeImageConversion, OutputSaturatesTruncatesAndRoundTrips) {
    // The values are listed plane by plane: two red, two green, two blue. Rounding instead of
    // truncating would turn the green values into 128 and 255.
    const mx::array x({-2.0f, 2.0f, 0.0f, 254.99f / 127.5f - 1.0f, 1.0f, -1.0f}, {1, 3, 1, 2});
    const auto image = postprocessVAEOutput(x);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 1);
    // Pixel 0: R −2 → 0, G 0 → 127, B 1 → 255; pixel 1: 255, 254, 0. Opaque.
    EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{0, 127, 255, 255, 255, 254, 0, 255}));
    // A fourth channel or a missing batch axis yields an empty result.
    EXPECT_FALSE(postprocessVAEOutput(mx::zeros({1, 4, 2, 2})));
    EXPECT_FALSE(postprocessVAEOutput(mx::zeros({3, 2, 2})));

    RasterImage opaque{16, 16, {}};
    // The blue value wraps modulo 256: i = 37 gives 259, stored as 3.
    for (int i = 0; i < 256; ++i) opaque.rgba.insert(opaque.rgba.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7), 255});
    const auto back = postprocessVAEOutput(preprocessImageForVAE(opaque));
    ASSERT_TRUE(back);
    for (std::size_t i = 0; i < opaque.rgba.size(); ++i) {
        // Float error can put a value just below its integer, and truncation then loses one; a
        // byte never comes back larger.
        const int diff = int(opaque.rgba[i]) - int(back->rgba[i]);
        EXPECT_TRUE(diff == 0 || diff == 1) << i << ": " << int(opaque.rgba[i]) << " came back as " << int(back->rgba[i]);
    }
}

}  // namespace vae_image_conversion_test
