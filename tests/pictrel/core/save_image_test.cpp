// Writing images as PNG or JPEG by the path's ending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include "core/save_image.h"
#include "fixtures/temp_dir.h"

namespace save_image_test {

// Pixels are appended row by row with four bytes apiece, so pixel (x, y) starts at 4 · (y · width
// + x). Multiplying by 16 stays within a byte for sides up to 16; the 7x5 picture reaches 96 in
// red and 64 in green. Alpha is 255 throughout, so the picture is opaque.
raster_image::RasterImage gradient(int width, int height) {
    raster_image::RasterImage image{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), 128, 255});
        }
    }
    return image;
}

bool isPng(const std::string& bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }
// Both ends are tested, so a JPEG that was cut off while being written does not pass.
bool isJpeg(const std::string& bytes) { return bytes.starts_with("\xFF\xD8\xFF") && bytes.ends_with("\xFF\xD9"); }

TEST(SaveImageTest, TypeFollowsTheExactEnding) {
    fixtures::TempDir dir;
    const auto image = gradient(7, 5);
    // PNG is chosen for a lower-case .png at the very end of the name. An upper-case ending, an
    // unknown one, a missing one and a .png in the middle all give JPEG and are no error.
    const std::pair<const char*, bool> cases[] = {{"out.png", true}, {"out.PNG", false}, {"out.webp", false}, {"out", false}, {"a.png.jpg", false}};
    for (const auto& [name, png] : cases) {
        const auto path = dir / name;
        ASSERT_TRUE(save_image::saveImage(image, path.string())) << name;
        const std::string bytes = fixtures::readFile(path);
        EXPECT_EQ(isPng(bytes), png) << name;
        EXPECT_EQ(isJpeg(bytes), !png) << name;
    }
}

// The PNG's channel count as stored, and its pixels decoded to RGBA.
std::pair<int, std::vector<std::uint8_t>> decodedPng(const std::string& bytes) {
    int width = 0, height = 0, channels = 0;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    // The final 4 makes the decoder deliver RGBA whatever is stored, while channels still receives
    // the count found in the file. That is how the test can tell a 3-channel PNG from a 4-channel
    // one although the decoded pixels have the same layout.
    stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    // The decoder returns null on failure. The range is then empty, and the comparison in the
    // caller fails instead of reading through a null pointer.
    std::vector<std::uint8_t> rgba(pixels, pixels + (pixels != nullptr ? width * height * 4 : 0));
    stbi_image_free(pixels);
    return {channels, rgba};
}

TEST(SaveImageTest, AnOpaquePictureIsStoredAsRgbAndATransparentOneKeepsItsAlpha) {
    auto image = gradient(7, 5);
    auto opaque = save_image::encodePng(image);
    ASSERT_TRUE(opaque);
    // Dropping the alpha channel loses nothing here, as the decoder fills it in again as 255 and
    // the bytes match the input.
    EXPECT_EQ(decodedPng(*opaque), std::make_pair(3, image.rgba));
    // Byte 4 · 9 + 3 is the alpha of pixel 9, at x = 2, y = 1. A single pixel just one step below
    // opaque is enough to need the fourth channel.
    image.rgba[4 * 9 + 3] = 254;
    auto translucent = save_image::encodePng(image);
    ASSERT_TRUE(translucent);
    EXPECT_EQ(decodedPng(*translucent), std::make_pair(4, image.rgba));
}

TEST(SaveImageTest, ReplacesAnExistingFile) {
    fixtures::TempDir dir;
    // The old file is far longer than the new picture. Writing over its start without truncating
    // would still pass the signature check, so the size is compared too.
    fixtures::writeFile(dir / "out.png", std::string(100000, 'x'));
    ASSERT_TRUE(save_image::saveImage(gradient(2, 2), (dir / "out.png").string()));
    EXPECT_TRUE(isPng(fixtures::readFile(dir / "out.png")));
    EXPECT_LT(std::filesystem::file_size(dir / "out.png"), 100000u);
}

TEST(SaveImageTest, AMissingFolderFailsAndCreatesNothing) {
    fixtures::TempDir dir;
    // The parent folder is not created on the caller's behalf; the call reports an error and the
    // folder stays absent.
    const auto result = save_image::saveImage(gradient(2, 2), (dir / "missing" / "out.png").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().name, "imageProcessingFailed");
    EXPECT_THAT(result.error().detail, ::testing::StartsWith("Image processing failed: "));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(SaveImageTest, AnImageWithoutPixelsCannotBeWritten) {
    fixtures::TempDir dir;
    const auto result = save_image::saveImage(raster_image::RasterImage{}, (dir / "out.png").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, "Image processing failed: Failed to write image");
    // The refusal must not leave an empty file behind, which a later reader could take for a
    // finished picture.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

}  // namespace save_image_test
