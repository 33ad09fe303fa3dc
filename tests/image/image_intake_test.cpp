// The server's one picture intake: every format chat takes decodes the same
// way, and a header declaring past either limit, or no picture, is refused
// with the size and the limit before any pixel is decoded.
#include "image/image_intake.h"

#include <gtest/gtest.h>

#include "fixtures/image_bombs.h"
#include "fixtures/image_files.h"

namespace image_intake_test {

// Three files of one flat colour go through both calls: weigh reads the size, then decode runs
// twice per file. The PNG is built from four channels and the BMP and WebP from three, so asking
// for 3 and for 4 makes the decoder both drop and add a channel.
TEST(ImageIntake, EveryFormatChatTakesDecodesToTheSamePixels) {
    const auto rgba = fixtures::solidRgba(5, 3, 200, 100, 50);
    std::vector<std::uint8_t> rgb;
    // 15 is 5 x 3 pixels, and has to follow the size given to the file builders below.
    for (std::size_t p = 0; p < 15; ++p) rgb.insert(rgb.end(), {200, 100, 50});
    const std::pair<const char*, std::string> files[] = {
        {"png", fixtures::pngFile(5, 3, 4, rgba)},
        {"bmp", fixtures::bmpFile(5, 3, 3, rgb)},
        {"webp", fixtures::webpFile(5, 3, rgb)},
    };
    for (const auto& [format, bytes] : files) {
        auto size = image_intake::weigh(bytes);
        ASSERT_TRUE(size) << format;
        EXPECT_EQ(size->width, 5) << format;
        EXPECT_EQ(size->height, 3) << format;
        for (int channels : {3, 4}) {
            auto pixels = image_intake::decode(bytes, channels);
            ASSERT_TRUE(pixels) << format << " " << channels;
            ASSERT_EQ(pixels->width, 5);
            ASSERT_EQ(pixels->height, 3);
            // The last of the 15 pixels has index 14, so it starts at byte 42 with three channels
            // and at byte 56 with four. BMP pads its 15-byte rows to 16, so padding left in the
            // output would shift this pixel and change its values.
            const std::uint8_t* last = pixels->data.get() + 14 * channels;
            EXPECT_EQ(last[0], 200) << format;
            EXPECT_EQ(last[1], 100) << format;
            EXPECT_EQ(last[2], 50) << format;
            // The BMP and WebP data has no alpha, so the decoder itself has to fill in 255.
            if (channels == 4) EXPECT_EQ(last[3], 255) << format;
        }
    }
}

TEST(ImageIntake, HeadersPastTheLimitsAndNonPicturesAreRefusedUndecoded) {
    const std::string undecodable =
        "does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)";
    struct Case {
        std::string bytes, name, detail;
    };
    // The sizes sit close to the two limits. 8193 x 8192 is 67117056 pixels, one column of 8192
    // too many; 16384 x 16384 is allowed by its sides but not by its area; 16385 x 1 has few
    // pixels but too long a side.
    const Case cases[] = {
        {fixtures::headerOnlyPng(16384, 16384), "ImageTooLarge",
         "is 16384x16384 pixels, more than the 67108864 (8192x8192) an image may have"},
        {fixtures::headerOnlyPng(8193, 8192), "ImageTooLarge",
         "is 8193x8192 pixels, more than the 67108864 (8192x8192) an image may have"},
        {fixtures::headerOnlyPng(16385, 1), "ImageTooLarge",
         "is 16385x1 pixels, more than the 16384 on a side an image may have"},
        {fixtures::webpBomb(16383, 16383), "ImageTooLarge",
         "is 16383x16383 pixels, more than the 67108864 (8192x8192) an image may have"},
        {"not a picture", "UndecodableImage", undecodable},
        {"", "UndecodableImage", undecodable},
    };
    for (const Case& c : cases) {
        auto size = image_intake::weigh(c.bytes);
        ASSERT_FALSE(size) << c.detail;
        EXPECT_EQ(size.error().name, c.name);
        EXPECT_EQ(size.error().detail, c.detail);
        // decode has to refuse the same bytes with the same detail by itself, so a caller that
        // skips weigh still meets the limits.
        auto pixels = image_intake::decode(c.bytes, 4);
        ASSERT_FALSE(pixels) << c.detail;
        EXPECT_EQ(pixels.error().detail, c.detail);
    }
    // Within the limits, a header with no pixel data behind it still decodes to nothing.
    auto truncated = image_intake::decode(fixtures::headerOnlyPng(64, 64), 3);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().detail, undecodable);
}

}  // namespace image_intake_test
