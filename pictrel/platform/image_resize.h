#pragma once
// Resizing of 8-bit RGBA pixels (straight alpha, rows top to bottom, no
// padding), stretched to the new size with a high-quality filter that
// weighs colours by their alpha. Serves the image pipeline and the
// vision-language image processors.
#include <cstdint>
#include <optional>
#include <vector>

namespace image_resize {

// The resized pixels, newWidth × newHeight × 4 bytes; none when a size is
// not positive or the pixel count does not match width × height.
std::optional<std::vector<std::uint8_t>> resizeRgba(const std::vector<std::uint8_t>& rgba, int width, int height,
                                                    int newWidth, int newHeight);

}  // namespace image_resize
