#pragma once
// Opaque bitmaps as the float arrays training reads: [height, width, 3]
// float32, each byte divided by 255, alpha dropped.
#include "core/raster_image.h"
#include "mx/array.h"

namespace image_array {

mx::array rgbFloatArray(const raster_image::RasterImage& image);

}  // namespace image_array
