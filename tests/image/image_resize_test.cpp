// Pictures drawn over black into another size: composited, stretched, and
// flat colours kept.
#include "image/image_resize.h"

#include <gtest/gtest.h>

#include "fixtures/image_files.h"

namespace image_resize_test {

using rgba_image::RgbaImage;

// Flat picture for the tests, opaque unless an alpha is given.
RgbaImage solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return {width, height, fixtures::solidRgba(width, height, r, g, b, a)};
}

TEST(ImageResize, StretchesOverBlackAndKeepsFlatColours) {
    // The size stays 10 x 6, so the values below come from compositing alone: 100 · 128 / 255 is
    // 50.2, giving 50, and the result is opaque.
    const RgbaImage half = image_resize::resizeOverBlack(solid(10, 6, 200, 100, 50, 128), 10, 6);
    EXPECT_EQ(half.rgba[0], 100);  // 200 · 128 / 255, rounded
    EXPECT_EQ(half.rgba[1], 50);
    EXPECT_EQ(half.rgba[3], 255);
    const RgbaImage big = image_resize::resizeOverBlack(solid(7, 3, 10, 20, 30), 21, 9);
    ASSERT_EQ(big.width, 21);
    ASSERT_EQ(big.height, 9);
    ASSERT_EQ(big.rgba.size(), 21u * 9 * 4);
    // Steps one RGBA pixel at a time through the whole picture, borders included, where mixing
    // with black from outside would show first.
    for (std::size_t p = 0; p < big.rgba.size(); p += 4) {
        EXPECT_EQ(big.rgba[p], 10);
        EXPECT_EQ(big.rgba[p + 2], 30);
    }
}

}  // namespace image_resize_test
