#include "encoders/qwen35_image_processor.h"

#include <algorithm>
#include <cmath>

#include "image/image_resize.h"
#include "mx/ops.h"

namespace qwen35_image_processor {
namespace {

// Both sides times r, truncated toward zero and kept at 1 or more.
void scaleSides(float r, int& h, int& w) {
    h = std::max(1, static_cast<int>(r * static_cast<float>(h)));
    w = std::max(1, static_cast<int>(r * static_cast<float>(w)));
}

int snap(int side, int f) { return std::max(f, (side + f / 2) / f * f); }

}  // namespace

Qwen35ImageProcessor::Qwen35ImageProcessor(int patchSize, int spatialMergeSize, int minPixels, int maxPixels,
                                           int maxTotalPixels)
    : patchSize_(patchSize),
      spatialMergeSize_(spatialMergeSize),
      minPixels_(minPixels),
      maxPixels_(maxPixels),
      maxTotalPixels_(maxTotalPixels) {}

Size Qwen35ImageProcessor::sizeFor(int width, int height, bool capArea) const {
    int h = std::max(1, height), w = std::max(1, width);
    const double area = static_cast<double>(h) * static_cast<double>(w);
    if (capArea && static_cast<double>(maxTotalPixels_) < area)
        scaleSides(std::sqrt(static_cast<float>(maxTotalPixels_) / static_cast<float>(area)), h, w);
    if (maxPixels_ < std::max(h, w))
        scaleSides(static_cast<float>(maxPixels_) / static_cast<float>(std::max(h, w)), h, w);
    if (std::min(h, w) < minPixels_)
        scaleSides(static_cast<float>(minPixels_) / static_cast<float>(std::min(h, w)), h, w);
    const int f = patchSize_ * spatialMergeSize_;
    return {snap(h, f), snap(w, f)};
}

Size Qwen35ImageProcessor::preprocessedSize(const raster_image::RasterImage& image) const {
    return sizeFor(image.width, image.height, false);
}

mx::array Qwen35ImageProcessor::preprocess(const raster_image::RasterImage& image) const {
    const Size size = sizeFor(image.width, image.height, true);
    const bool valid = image.width > 0 && image.height > 0 &&
                       image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
    if (!valid) return mx::zeros({1, size.height, size.width, 3}, mx::float32);
    const raster_image::RasterImage drawn = image_resize::resizeOverBlack(image, size.width, size.height);
    const std::size_t pixels = drawn.rgba.size() / 4;
    std::vector<float> values(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p)
        for (std::size_t c = 0; c < 3; ++c)
            values[p * 3 + c] = static_cast<float>(drawn.rgba[p * 4 + c]) / 127.5f - 1.0f;
    return mx::array(values, {1, size.height, size.width, 3});
}

}  // namespace qwen35_image_processor
