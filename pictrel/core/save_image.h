#pragma once
// Writes a generated image: PNG when the path ends in ".png" (exactly, case
// included), JPEG for every other path. An existing file is replaced; no
// folder is created.
#include <string>

#include "base/error.h"
#include "core/raster_image.h"

namespace save_image {

// The PNG file's bytes. Error: imageProcessingFailed for an image whose
// pixel count does not match its size.
base::Result<std::string> encodePng(const raster_image::RasterImage& image);

base::Result<void> saveImage(const raster_image::RasterImage& image, const std::string& path);

}  // namespace save_image
