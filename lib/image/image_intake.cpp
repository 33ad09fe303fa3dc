#include "image/image_intake.h"

#include <fmt/format.h>

#include "image/webp_decoder.h"

namespace image_intake {

base::Error undecodable() {
    return base::Error{"UndecodableImage",
                       "does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"};
}

base::Result<void> checkSize(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return base::fail("UndecodableImage", "is an image without pixels");
    if (width > kMaxSide || height > kMaxSide)
        return base::fail("ImageTooLarge", fmt::format("is {}x{} pixels, more than the {} on a side an image may have",
                                                       width, height, kMaxSide));
    if (width * height > kMaxPixels)
        return base::fail("ImageTooLarge", fmt::format("is {}x{} pixels, more than the {} (8192x8192) an image may have",
                                                       width, height, kMaxPixels));
    return {};
}

base::Result<image_decoder::Size> weigh(std::string_view bytes) {
    auto size = image_decoder::declaredSize(bytes);
    if (!size) size = webp_decoder::declaredSize(bytes);
    if (!size) return std::unexpected(undecodable());
    if (auto fits = checkSize(static_cast<std::uint64_t>(size->width), static_cast<std::uint64_t>(size->height)); !fits)
        return std::unexpected(fits.error());
    return *size;
}

base::Result<image_decoder::Pixels> decode(std::string_view bytes, int channels) {
    if (auto size = weigh(bytes); !size) return std::unexpected(size.error());
    auto pixels = image_decoder::declaredSize(bytes) ? image_decoder::decode(bytes, channels)
                                                     : webp_decoder::decode(bytes, channels);
    if (!pixels) return std::unexpected(undecodable());
    return std::move(*pixels);
}

}  // namespace image_intake
