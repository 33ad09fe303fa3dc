#pragma once
// A decoded image in memory: rows of 8-bit RGBA pixels, top row first.
#include <cstdint>
#include <vector>

namespace raster_image {

struct RasterImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
};

}  // namespace raster_image
