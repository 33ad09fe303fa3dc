#include "cli/save_image.h"

#include <stb/stb_image_write.h>

#include <cstdio>
#include <filesystem>

#include "core/zedu2_error.h"

namespace save_image {
namespace {

constexpr int kJpegQuality = 90;

void appendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

base::Result<void> saveImage(const raster_image::RasterImage& image, const std::string& path) {
    const bool png = path.ends_with(".png");
    std::string encoded;
    const bool sized = image.width > 0 && image.height > 0 &&
                       image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
    const int written = !sized ? 0
                        : png  ? stbi_write_png_to_func(appendBytes, &encoded, image.width, image.height, 4,
                                                        image.rgba.data(), image.width * 4)
                               : stbi_write_jpg_to_func(appendBytes, &encoded, image.width, image.height, 4,
                                                        image.rgba.data(), kJpegQuality);
    if (written == 0) return std::unexpected(zedu2_error::imageProcessingFailed("Failed to write image"));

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
