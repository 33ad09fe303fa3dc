// Which decoder reads which format, by the header alone and in full: stb_image
// the PNG, JPEG and BMP files, libwebp the WebP ones, and neither a TIFF.
#include "image/image_decoder.h"

#include <gtest/gtest.h>

#include "fixtures/image_files.h"
#include "image/webp_decoder.h"

namespace image_decoder_test {

// 6 × 4 pixels whose every byte differs.
std::vector<std::uint8_t> pattern() {
    std::vector<std::uint8_t> rgb(6 * 4 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return rgb;
}

TEST(ImageDecoder, EachDecoderReadsItsFormats) {
    const auto rgb = pattern();
    struct Case {
        const char* what;
        std::string file;
        bool stb, webp;
    };
    const Case cases[] = {
        {"png", fixtures::pngFile(6, 4, 3, rgb), true, false},
        {"jpeg", fixtures::jpegFile(6, 4, rgb), true, false},
        {"bmp", fixtures::bmpFile(6, 4, 3, rgb), true, false},
        {"webp", fixtures::webpFile(6, 4, rgb), false, true},
        {"tiff", fixtures::tiffFile(6, 4, 3, rgb), false, false},
        {"text", "no picture at all", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto stb_size = image_decoder::declaredSize(c.file);
        const auto webp_size = webp_decoder::declaredSize(c.file);
        EXPECT_EQ(stb_size.has_value(), c.stb);
        EXPECT_EQ(webp_size.has_value(), c.webp);
        for (int channels : {3, 4}) {
            const auto pixels = c.stb ? image_decoder::decode(c.file, channels) : webp_decoder::decode(c.file, channels);
            ASSERT_EQ(pixels.has_value(), c.stb || c.webp) << channels;
            if (!pixels) continue;
            EXPECT_EQ(pixels->width, 6);
            EXPECT_EQ(pixels->height, 4);
            // The lossless formats give the pixels back; RGBA adds an opaque alpha.
            if (std::string_view(c.what) == "jpeg") continue;
            for (std::size_t p = 0; p < 24; ++p) {
                for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(pixels->data.get()[p * channels + k], rgb[p * 3 + k]) << p;
                if (channels == 4) EXPECT_EQ(pixels->data.get()[p * 4 + 3], 255) << p;
            }
        }
    }
}

}  // namespace image_decoder_test
