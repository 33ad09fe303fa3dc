/*
 * Flattens a picture onto black, resamples it with the stb library when the size differs, and adds
 * an opaque alpha channel again. Compositing comes first, so hidden colours of transparent pixels
 * cannot bleed into their neighbours during resampling.
 */
#include "core/image_resize.h"

#include <cstddef>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace image_resize {
namespace {

// Three bytes per pixel: each colour times its alpha, rounded.
std::vector<std::uint8_t> overBlack(const raster_image::RasterImage& image) {
    const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p) {
        const unsigned alpha = image.rgba[p * 4 + 3];
        for (std::size_t c = 0; c < 3; ++c)
            rgb[p * 3 + c] = static_cast<std::uint8_t>((image.rgba[p * 4 + c] * alpha + 127) / 255);
    }
    return rgb;
}

}  // namespace

raster_image::RasterImage resizeOverBlack(const raster_image::RasterImage& image, int width, int height) {
    const std::vector<std::uint8_t> source = overBlack(image);
    std::vector<std::uint8_t> rgb;
    if (width == image.width && height == image.height) {
        rgb = source;
    } else {
        rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
        // The zero strides tell stb that rows are tightly packed, as both buffers are; 3 is the
        // channel count.
        stbir_resize_uint8(source.data(), image.width, image.height, 0, rgb.data(), width, height, 0, 3);
    }
    // Filled with 255 first, so the loop writes only colours and alpha stays opaque.
    raster_image::RasterImage out{width, height, std::vector<std::uint8_t>(rgb.size() / 3 * 4, 255)};
    for (std::size_t p = 0; p < rgb.size() / 3; ++p)
        for (std::size_t c = 0; c < 3; ++c) out.rgba[p * 4 + c] = rgb[p * 3 + c];
    return out;
}

}  // namespace image_resize
