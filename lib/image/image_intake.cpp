#include "image/image_intake.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/error_names.h"
#include "image/webp_decoder.h"

namespace image_intake {

bool isDataUrl(std::string_view text) { return text.starts_with("data:"); }

base::Result<DataUrl> readDataUrl(std::string_view url) {
    constexpr std::string_view kMarker = ";base64,";
    if (!isDataUrl(url)) return base::fail(base::errors::kNotDataUrl, "is not a data URL");
    const std::size_t at = url.find(kMarker);
    if (at == std::string_view::npos) return base::fail(base::errors::kNotDataUrl, "is a data URL without base64 data");
    const std::string_view mediaType = url.substr(5, at - 5);
    if (!mediaType.starts_with("image/"))
        return base::fail(base::errors::kNotImageDataUrl, "is a data URL of something other than an image");
    auto bytes = base::decodeBase64(url.substr(at + kMarker.size()));
    if (!bytes) return base::fail("InvalidBase64", "has base64 data that does not decode");
    return DataUrl{mediaType, std::move(*bytes)};
}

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
