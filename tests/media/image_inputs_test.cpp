// Request pictures decoded into image tensors and RGBA rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media/image_inputs.h"
#include "mx/ops.h"
#include "vision/png_encoder.h"

namespace image_inputs_test {

// A PNG of `w` × `h` whose red channel is the column index × 10 and green the row index × 10.
std::string gradientPng(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(w * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            px[(y * w + x) * 3] = static_cast<std::uint8_t>(x * 10);
            px[(y * w + x) * 3 + 1] = static_cast<std::uint8_t>(y * 10);
            px[(y * w + x) * 3 + 2] = 128;
        }
    return *png::encodeRgb(px, w, h);
}

std::vector<float> valuesOf(const mx::array& a) {
    mx::array f = mx::astype(a, mx::float32);
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

TEST(ImageInputs, CropKeepsTheMiddleAndStretchSqueezes) {
    // 8 × 4 landscape to a 4 × 4 square: the crop keeps columns 2..5, one
    // sample per source column, so red reads 20, 30, 40, 50.
    const std::string wide = gradientPng(8, 4);
    auto square = gen::decodeImageToBCHW(wide, 4, 4);
    ASSERT_TRUE(square.has_value());
    EXPECT_EQ(square->shape(), (mx::Shape{1, 3, 4, 4}));
    std::vector<float> v = valuesOf(*square);
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(v[x] * 255.0f, 20.0f + 10.0f * x, 1e-3f) << x;
    EXPECT_NEAR(v[2 * 16], 128.0f / 255.0f, 1e-6f);

    // A 4 × 8 portrait keeps rows 2..5 (green 20..50).
    auto tall = gen::decodeImageToBCHW(gradientPng(4, 8), 4, 4);
    std::vector<float> t = valuesOf(*tall);
    for (int y = 0; y < 4; ++y) EXPECT_NEAR(t[16 + y * 4] * 255.0f, 20.0f + 10.0f * y, 1e-3f) << y;

    // Stretched, not cropped: 8 columns into 4 average pairs (5, 25, 45, 65) in [-1, 1] as bfloat16.
    auto frame = gen::decodeImageToBCFHW(wide, 4, 4);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->shape(), (mx::Shape{1, 3, 1, 4, 4}));
    EXPECT_EQ(frame->dtype(), mx::bfloat16);
    std::vector<float> s = valuesOf(*frame);
    for (int x = 0; x < 4; ++x) EXPECT_NEAR((s[x] + 1.0f) * 127.5f, 5.0f + 20.0f * x, 0.5f) << x;
    EXPECT_NEAR(s[2 * 16], 128.0f / 127.5f - 1.0f, 1e-3f);
}

TEST(ImageInputs, OnePixelAndEmptyTargets) {
    // One pixel (0, 0, 128) fills any target with itself.
    auto constant = gen::decodeImageToBCHW(gradientPng(1, 1), 3, 5);
    ASSERT_TRUE(constant.has_value());
    std::vector<float> v = valuesOf(*constant);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(v[i], 0.0f);
        EXPECT_EQ(v[30 + i], 128.0f / 255.0f);
    }
    auto empty = gen::decodeImageToBCHW(gradientPng(2, 2), 0, 4);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->shape(), (mx::Shape{1, 3, 0, 4}));
}

TEST(ImageInputs, UndecodableBytes) {
    const std::string png = gradientPng(3, 2);
    for (const std::string& bad : {std::string("not a picture"), png.substr(0, 12)}) {
        EXPECT_FALSE(gen::decodeImageToBCHW(bad, 2, 2).has_value());
        EXPECT_FALSE(gen::decodeImageToBCFHW(bad, 2, 2).has_value());
        EXPECT_FALSE(gen::decodeImageToRgba(bad).has_value());
    }
    auto rgba = gen::decodeImageToRgba(png);
    ASSERT_TRUE(rgba.has_value());
    EXPECT_EQ(rgba->pixels.size(), 3u * 2u * 4u);
    EXPECT_EQ(rgba->pixels[4], 10);   // second pixel's red
    EXPECT_EQ(rgba->pixels[7], 255);  // opaque
}

// A PNG header that declares a huge picture is refused before any pixel buffer exists.
TEST(ImageInputs, OversizedHeaderIsRefused) {
    std::string png = gradientPng(1, 1);
    // Width is the big-endian word at offset 16 of the IHDR chunk; its CRC is not checked by the header read.
    const std::uint32_t side = 16385;
    for (int i = 0; i < 4; ++i) png[16 + i] = static_cast<char>(side >> (24 - 8 * i));
    const std::string refusal = "is 16385x1 pixels, more than the 16384 on a side an image may have";
    auto rgba = gen::decodeImageToRgba(png);
    ASSERT_FALSE(rgba.has_value());
    EXPECT_EQ(rgba.error().detail, refusal);
    auto bchw = gen::decodeImageToBCHW(png, 2, 2);
    ASSERT_FALSE(bchw.has_value());
    EXPECT_EQ(bchw.error().detail, refusal);
}

}  // namespace image_inputs_test
