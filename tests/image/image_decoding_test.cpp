// Picture decoding of whole files: TIFF beside the other formats,
// stored row order, and sizes read from the headers alone.
#include "image/image_decoding.h"

#include <gtest/gtest.h>

#include "fixtures/image_files.h"
#include "fixtures/temp_dir.h"

namespace image_decoding_test {

using image_decoding::PixelSize;

// A 5 × 3 picture whose every byte differs: value = 10·index + channel.
std::vector<std::uint8_t> pattern(int channels) {
    std::vector<std::uint8_t> pixels(5 * 3 * static_cast<std::size_t>(channels));
    // The largest values are 3·44+1 = 133 for three channels and 3·59+1 = 178 for four, so the
    // cast never wraps.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 3 + 1);
    // Alpha is overwritten to cover full and partial transparency: pixel 0 gets 0, pixel 1 gets
    // 246 and pixel 14 gets 129.
    if (channels == 4)
        for (std::size_t p = 0; p < 15; ++p) pixels[p * 4 + 3] = static_cast<std::uint8_t>(p == 0 ? 0 : 255 - p * 9);
    return pixels;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ImageDecoding, TiffPixelsInStoredOrder) {
    const auto rgb = pattern(3);
    // Orientation 3 marks a picture turned by 180 degrees in TIFF. The same expected pixels for
    // both values show that the tag is not applied to the rows.
    for (int orientation : {1, 3}) {
        auto image = image_decoding::decodeImage(bytes(fixtures::tiffFile(5, 3, 3, rgb, orientation)));
        ASSERT_TRUE(image) << orientation;
        ASSERT_EQ(image->width, 5);
        ASSERT_EQ(image->height, 3);
        for (std::size_t p = 0; p < 15; ++p) {
            // The strides differ because the decoded picture has four bytes per pixel and the
            // source three: the last blue byte is at 58 in one and 44 in the other.
            for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(image->rgba[p * 4 + c], rgb[p * 3 + c]) << p;
            EXPECT_EQ(image->rgba[p * 4 + 3], 255);
        }
    }
    // Straight alpha comes back within the rounding of libtiff's premultiplication.
    const auto rgba = pattern(4);
    auto image = image_decoding::decodeImage(bytes(fixtures::tiffFile(5, 3, 4, rgba)));
    ASSERT_TRUE(image);
    for (std::size_t p = 0; p < 15; ++p) {
        const int alpha = rgba[p * 4 + 3];
        EXPECT_EQ(image->rgba[p * 4 + 3], alpha);
        // Fully transparent pixels are skipped, since premultiplying by 0 loses their colour and
        // the tolerance would divide by 0. Elsewhere, undoing the premultiplication magnifies a
        // rounding error by 255/alpha: about 1.04 at alpha 246 and 1.98 at 129.
        for (std::size_t c = 0; c < 3 && alpha > 0; ++c)
            EXPECT_NEAR(image->rgba[p * 4 + c], rgba[p * 4 + c], 255.0 / alpha) << p;
    }
    EXPECT_EQ(image_decoding::decodeImage(bytes("II*\0garbage")), std::nullopt);
}

TEST(ImageDecoding, SizesFromHeaders) {
    fixtures::TempDir dir;
    // One flat grey is enough as only dimensions are compared, and unequal sides make a swap of
    // width and height show.
    std::vector<std::uint8_t> rgb(37 * 21 * 3, 128);
    // The PNG has to stay first, because the truncation check below takes files[0].
    const std::vector<std::pair<std::string, std::string>> files{
        {"a.png", fixtures::pngFile(37, 21, 3, rgb)},   {"a.jpg", fixtures::jpegFile(37, 21, rgb)},
        {"a.bmp", fixtures::bmpFile(37, 21, 3, rgb)},   {"a.webp", fixtures::webpFile(37, 21, rgb)},
        {"a.tiff", fixtures::tiffFile(37, 21, 3, rgb)},
    };
    for (const auto& [name, content] : files) {
        fixtures::writeFile(dir / name, content);
        EXPECT_EQ(image_decoding::imageFileSize(dir / name), (PixelSize{37, 21})) << name;
        auto decoded = image_decoding::decodeImageFile(dir / name);
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(decoded->width, 37);
    }
    // Only the headers are read: a PNG cut after them still has its size but no pixels.
    fixtures::writeFile(dir / "cut.png", files[0].second.substr(0, 40));
    // The PNG signature and its IHDR chunk take 8 + 25 = 33 bytes, so the 40 that were kept hold
    // the whole size record but no complete chunk after it.
    EXPECT_EQ(image_decoding::imageFileSize(dir / "cut.png"), (PixelSize{37, 21}));
    EXPECT_EQ(image_decoding::decodeImageFile(dir / "cut.png"), std::nullopt);
    fixtures::writeFile(dir / "text.png", "not a picture at all");
    EXPECT_EQ(image_decoding::imageFileSize(dir / "text.png"), std::nullopt);
    // A file that cannot be opened gives the same empty result as one whose content is no picture.
    EXPECT_EQ(image_decoding::imageFileSize(dir / "missing.png"), std::nullopt);
    EXPECT_EQ(image_decoding::decodeImageFile(dir / "missing.png"), std::nullopt);
}

}  // namespace image_decoding_test
