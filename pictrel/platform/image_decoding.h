#pragma once
// Encoded pictures (PNG, JPEG, BMP, GIF's first frame, WebP, …) decoded to
// 8-bit RGBA pixels with straight alpha, rows top to bottom.
#include <cstdint>
#include <optional>
#include <vector>

namespace image_decoding {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// None when the bytes are no picture either decoder reads.
std::optional<DecodedImage> decodeImage(const std::vector<std::uint8_t>& data);

}  // namespace image_decoding
