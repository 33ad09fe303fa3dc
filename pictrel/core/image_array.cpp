/*
 * Copies the red, green and blue bytes of each four-byte pixel, row by row, into a packed float
 * buffer, so 255 becomes 1.0 and 0 stays 0.0.
 */
#include "core/image_array.h"

#include <cstddef>
#include <vector>

namespace image_array {

mx::array rgbFloatArray(const raster_image::RasterImage& image) {
    const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    std::vector<float> values(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p)
        for (std::size_t c = 0; c < 3; ++c) values[p * 3 + c] = static_cast<float>(image.rgba[p * 4 + c]) / 255.0f;
    return mx::array(values, {image.height, image.width, 3});
}

}  // namespace image_array
