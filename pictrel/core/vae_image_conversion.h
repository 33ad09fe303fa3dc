#pragma once
// Pictures to the autoencoder's pixel arrays and back, at the picture's own
// size: float32 [1, 3, H, W] planes R, G, B with byte v ↦ v / 127.5 − 1,
// colours composited over black by their alpha (a transparent pixel is −1);
// back by clipping to [−1, 1], (x + 1)·127.5 and truncation to a byte, into
// an opaque picture.
#include <optional>

#include "core/raster_image.h"
#include "mx/array.h"

namespace vae_image_conversion {

mx::array preprocessImageForVAE(const raster_image::RasterImage& image);
// None unless the array is [1, 3, H, W].
std::optional<raster_image::RasterImage> postprocessVAEOutput(const mx::array& x);

}  // namespace vae_image_conversion
