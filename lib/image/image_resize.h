#pragma once
// Drawing a picture into an opaque bitmap of another size: the picture is
// composited over black (transparent areas come out black, as a zero-filled
// bitmap without alpha gives them) and either stretched to the full
// rectangle or scaled to cover it and centre-cropped, with a high-quality
// resampling filter (stb_image_resize, built here alone).
#include "image/rgba_image.h"

namespace image_resize {

// The picture stretched to width × height (each at least 1), every alpha
// byte 255. A picture already of that size is only composited.
rgba_image::RgbaImage resizeOverBlack(const rgba_image::RgbaImage& image, int width, int height);

// The picture scaled to cover width × height, keeping its aspect ratio, with
// the overflow cut equally from both sides; every alpha byte 255. The scale
// is height / picture height when the picture is relatively wider than the
// target, else width / picture width; the window may be fractional.
rgba_image::RgbaImage coverOverBlack(const rgba_image::RgbaImage& image, int width, int height);

}  // namespace image_resize
