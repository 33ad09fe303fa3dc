#include "core/save_image.h"

#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "flux2/zedu2_error.h"

namespace save_image {
namespace {

constexpr int kJpegQuality = 90;

void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool sized(const raster_image::RasterImage& image) {
    return image.width > 0 && image.height > 0 &&
           image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}


// The pixels without their alpha bytes when every one is 255; empty otherwise.
std::vector<std::uint8_t> opaqueRgb(const raster_image::RasterImage& image) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(image.rgba.size() / 4 * 3);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        if (image.rgba[i + 3] != 255) return {};
        rgb.insert(rgb.end(), image.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                   image.rgba.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
    return rgb;
}

}  // namespace

// An opaque picture is stored as RGB, as generated pictures are; one with
// any transparency keeps its alpha channel.
base::Result<std::string> encodePng(const raster_image::RasterImage& image) {
    std::string encoded;
    if (!sized(image)) return std::unexpected(zedu2_error::imageProcessingFailed("Failed to write image"));
    const std::vector<std::uint8_t> rgb = opaqueRgb(image);
    const int written = rgb.empty() ? stbi_write_png_to_func(appendBytes, &encoded, image.width, image.height, 4,
                                                             image.rgba.data(), image.width * 4)
                                    : stbi_write_png_to_func(appendBytes, &encoded, image.width, image.height, 3,
                                                             rgb.data(), image.width * 3);
    if (written == 0) return std::unexpected(zedu2_error::imageProcessingFailed("Failed to write image"));
    return encoded;
}

base::Result<void> saveImage(const raster_image::RasterImage& image, const std::string& path) {
    std::string encoded;
    if (path.ends_with(".png")) {
        auto png = encodePng(image);
        if (!png) return std::unexpected(png.error());
        encoded = std::move(*png);
    } else if (!sized(image) || stbi_write_jpg_to_func(appendBytes, &encoded, image.width, image.height, 4,
                                                       image.rgba.data(), kJpegQuality) == 0) {
        return std::unexpected(zedu2_error::imageProcessingFailed("Failed to write image"));
    }

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return std::unexpected(zedu2_error::imageProcessingFailed("Failed to create image destination"));
    const bool stored = std::fwrite(encoded.data(), 1, encoded.size(), file) == encoded.size();
    if (std::fclose(file) != 0 || !stored) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::unexpected(zedu2_error::imageProcessingFailed("Failed to write image"));
    }
    return {};
}

}  // namespace save_image
