#pragma once
// Drawing a picture into an opaque bitmap of another size: the picture is
// composited over black (transparent areas come out black, as a zero-filled
// bitmap without alpha gives them) and stretched to the full rectangle with
// a high-quality resampling filter.
#include "core/raster_image.h"

namespace image_resize {

// The picture stretched to width × height (each at least 1), every alpha
// byte 255. A picture already of that size is only composited.
raster_image::RasterImage resizeOverBlack(const raster_image::RasterImage& image, int width, int height);

}  // namespace image_resize
