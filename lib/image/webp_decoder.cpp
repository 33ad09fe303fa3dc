#include "image/webp_decoder.h"

#include <webp/decode.h>

namespace webp_decoder {

namespace {

const std::uint8_t* bytesOf(std::string_view bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }

void freeWebp(void* pixels) { WebPFree(pixels); }

}  // namespace

std::optional<image_decoder::Size> declaredSize(std::string_view bytes) {
    image_decoder::Size size;
    if (!WebPGetInfo(bytesOf(bytes), bytes.size(), &size.width, &size.height)) return std::nullopt;
    return size;
}

std::optional<image_decoder::Pixels> decode(std::string_view bytes, int channels) {
    image_decoder::Pixels pixels;
    std::uint8_t* decoded = channels == 4 ? WebPDecodeRGBA(bytesOf(bytes), bytes.size(), &pixels.width, &pixels.height)
                                          : WebPDecodeRGB(bytesOf(bytes), bytes.size(), &pixels.width, &pixels.height);
    pixels.data = std::unique_ptr<std::uint8_t, image_decoder::FreePixels>(decoded, image_decoder::FreePixels{freeWebp});
    if (!pixels.data) return std::nullopt;
    return pixels;
}

}  // namespace webp_decoder
