#include "platform/image_resize.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace image_resize {

std::optional<std::vector<std::uint8_t>> resizeRgba(const std::vector<std::uint8_t>& rgba, int width, int height,
                                                    int newWidth, int newHeight) {
    if (width <= 0 || height <= 0 || newWidth <= 0 || newHeight <= 0) return std::nullopt;
    if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight) * 4);
    const int ok = stbir_resize_uint8_generic(rgba.data(), width, height, width * 4, out.data(), newWidth, newHeight,
                                              newWidth * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT,
                                              STBIR_COLORSPACE_LINEAR, nullptr);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace image_resize
