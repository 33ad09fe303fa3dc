#include "platform/image_decoding.h"

#include <climits>
#include <cstdlib>

#include <webp/decode.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

namespace image_decoding {
namespace {

// Pictures above this many pixels are refused before their pixels are
// allocated (a small file can announce a huge size).
constexpr long long kMaxPixels = 1LL << 28;

bool sizeAllowed(int width, int height) {
    return width > 0 && height > 0 && static_cast<long long>(width) * height <= kMaxPixels;
}

std::optional<DecodedImage> copied(const std::uint8_t* pixels, int width, int height) {
    if (!pixels || width <= 0 || height <= 0) return std::nullopt;
    DecodedImage image{width, height, {}};
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    return image;
}

std::optional<DecodedImage> decodeWebp(const std::vector<std::uint8_t>& data) {
    int width = 0, height = 0;
    if (!WebPGetInfo(data.data(), data.size(), &width, &height) || !sizeAllowed(width, height)) return std::nullopt;
    std::uint8_t* pixels = WebPDecodeRGBA(data.data(), data.size(), &width, &height);
    auto image = copied(pixels, width, height);
    WebPFree(pixels);
    return image;
}

}  // namespace

std::optional<DecodedImage> decodeImage(const std::vector<std::uint8_t>& data) {
    if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    if (WebPGetInfo(data.data(), data.size(), nullptr, nullptr)) return decodeWebp(data);
    int width = 0, height = 0, channels = 0;
    const int size = static_cast<int>(data.size());
    if (!stbi_info_from_memory(data.data(), size, &width, &height, &channels) || !sizeAllowed(width, height))
        return std::nullopt;
    stbi_uc* pixels = stbi_load_from_memory(data.data(), size, &width, &height, &channels, 4);
    auto image = copied(pixels, width, height);
    stbi_image_free(pixels);
    return image;
}

}  // namespace image_decoding
