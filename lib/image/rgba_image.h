#pragma once
// A decoded picture in memory: rows of 8-bit RGBA pixels with straight
// alpha, top row first.
#include <cstdint>
#include <vector>

namespace rgba_image {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
};

}  // namespace rgba_image
