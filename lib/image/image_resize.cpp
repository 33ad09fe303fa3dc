#include "image/image_resize.h"

#include <cstddef>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace image_resize {
namespace {

// Three bytes per pixel: each colour times its alpha, rounded.
std::vector<std::uint8_t> overBlack(const rgba_image::RgbaImage& image) {
    const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p) {
        const unsigned alpha = image.rgba[p * 4 + 3];
        for (std::size_t c = 0; c < 3; ++c)
            rgb[p * 3 + c] = static_cast<std::uint8_t>((image.rgba[p * 4 + c] * alpha + 127) / 255);
    }
    return rgb;
}

rgba_image::RgbaImage opaque(const std::vector<std::uint8_t>& rgb, int width, int height) {
    rgba_image::RgbaImage out{width, height, std::vector<std::uint8_t>(rgb.size() / 3 * 4, 255)};
    for (std::size_t p = 0; p < rgb.size() / 3; ++p)
        for (std::size_t c = 0; c < 3; ++c) out.rgba[p * 4 + c] = rgb[p * 3 + c];
    return out;
}

// The source window (s0, t0)–(s1, t1), in fractions of the picture, drawn
// over the whole output.
std::vector<std::uint8_t> resizedWindow(const std::vector<std::uint8_t>& source, const rgba_image::RgbaImage& image,
                                        int width, int height, float s0, float t0, float s1, float t1) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    stbir_resize_region(source.data(), image.width, image.height, 0, rgb.data(), width, height, 0, STBIR_TYPE_UINT8, 3,
                        STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT,
                        STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr, s0, t0, s1, t1);
    return rgb;
}

}  // namespace

rgba_image::RgbaImage resizeOverBlack(const rgba_image::RgbaImage& image, int width, int height) {
    const std::vector<std::uint8_t> source = overBlack(image);
    if (width == image.width && height == image.height) return opaque(source, width, height);
    return opaque(resizedWindow(source, image, width, height, 0, 0, 1, 1), width, height);
}

rgba_image::RgbaImage coverOverBlack(const rgba_image::RgbaImage& image, int width, int height) {
    const double targetW = width, targetH = height, w = image.width, h = image.height;
    const double scale = targetW / targetH < w / h ? targetH / h : targetW / w;
    const double drawnW = scale * w, drawnH = scale * h;
    const double xOffset = (drawnW - targetW) * 0.5, yOffset = (drawnH - targetH) * 0.5;
    const std::vector<std::uint8_t> source = overBlack(image);
    if (drawnW == targetW && drawnH == targetH && width == image.width && height == image.height)
        return opaque(source, width, height);
    return opaque(resizedWindow(source, image, width, height, static_cast<float>(xOffset / drawnW),
                                static_cast<float>(yOffset / drawnH), static_cast<float>((xOffset + targetW) / drawnW),
                                static_cast<float>((yOffset + targetH) / drawnH)),
                  width, height);
}

}  // namespace image_resize
