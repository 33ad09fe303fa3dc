#pragma once
// A decoded image in memory: rows of 8-bit RGBA pixels, top row first (the
// picture type of lib/image, under the name the image program uses).
#include "image/rgba_image.h"

namespace raster_image {

using RasterImage = rgba_image::RgbaImage;

}  // namespace raster_image
