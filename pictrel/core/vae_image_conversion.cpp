/*
 * Converts between interleaved RGBA bytes and the planar float arrays of the autoencoder. Both
 * directions go through a height, width, channel layout, since pictures store pixels that way, and
 * transpose to or from planes. Alpha is used up on the way in and set to 255 on the way out.
 */
#include "core/vae_image_conversion.h"

#include <cstdint>
#include <vector>

#include "mx/ops.h"

namespace vae_image_conversion {
namespace {

// A colour byte drawn with its alpha over black.
std::uint8_t overBlack(std::uint8_t colour, std::uint8_t alpha) {
    // Adding 127 rounds to the nearest byte: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 255
    // returns the colour unchanged.
    return static_cast<std::uint8_t>((colour * alpha + 127) / 255);
}

}  // namespace

mx::array preprocessImageForVAE(const raster_image::RasterImage& image) {
    const int w = image.width, h = image.height;
    std::vector<float> values;
    // The cast comes first so that the product is computed in size_t rather than int.
    values.reserve(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t p = 0; p < static_cast<std::size_t>(w) * h; ++p) {
        const std::uint8_t* px = &image.rgba[4 * p];
        for (int c = 0; c < 3; ++c) values.push_back(static_cast<float>(overBlack(px[c], px[3])) / 127.5f - 1.0f);
    }
    const mx::array hwc(values, {h, w, 3});
    return mx::expand_dims(mx::transpose(hwc, {2, 0, 1}), 0);
}

std::optional<raster_image::RasterImage> postprocessVAEOutput(const mx::array& x) {
    if (x.ndim() != 4 || x.shape()[0] != 1 || x.shape()[1] != 3) return std::nullopt;
    auto y = mx::transpose(mx::squeeze(x, 0), {1, 2, 0});
    y = mx::clip(mx::astype(y, mx::float32), mx::array(-1.0f), mx::array(1.0f));
    // The clip above keeps the result within 0 to 255; 0.0 becomes 127.5 and is cut to 127. The
    // transposed array need not lie in row order, so contiguous is needed before its bytes are
    // read directly.
    y = mx::contiguous(mx::astype((y + mx::array(1.0f)) * mx::array(127.5f), mx::uint8));
    // Arrays are lazy, so the values must be computed before data() is used.
    y.eval();
    raster_image::RasterImage image{static_cast<int>(y.shape()[1]), static_cast<int>(y.shape()[0]), {}};
    const std::uint8_t* bytes = y.data<std::uint8_t>();
    image.rgba.reserve(y.size() / 3 * 4);
    for (std::size_t p = 0; p < y.size() / 3; ++p)
        image.rgba.insert(image.rgba.end(), {bytes[3 * p], bytes[3 * p + 1], bytes[3 * p + 2], 255});
    return image;
}

}  // namespace vae_image_conversion
