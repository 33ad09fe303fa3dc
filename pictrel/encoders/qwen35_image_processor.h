#pragma once
// The picture preparation of the Qwen3.5 vision tower: the area and the edge
// lengths bounded, the shorter edge raised to its floor, both sides snapped
// to the merge grid (patch size × merge size), the picture stretched there
// over black and its bytes mapped to v / 127.5 − 1 in float32 [1, H, W, 3].
#include "core/raster_image.h"
#include "mx/array.h"

namespace qwen35_image_processor {

struct Size {
    int height = 0;
    int width = 0;
};

class Qwen35ImageProcessor {
public:
    // Every argument at least 1; minPixels and maxPixels bound edge lengths,
    // maxTotalPixels the area.
    Qwen35ImageProcessor(int patchSize, int spatialMergeSize, int minPixels, int maxPixels, int maxTotalPixels);

    // The pixels of the picture at sizeFor(width, height, true); an empty
    // picture gives zeros of the smallest grid size.
    mx::array preprocess(const raster_image::RasterImage& image) const;
    // The size the edge bounds and the grid give, without the area cap.
    Size preprocessedSize(const raster_image::RasterImage& image) const;
    // The area cap (when asked), the edge cap, the edge floor and the grid
    // snap, ratios in float32 and truncation toward zero; a side that would
    // reach 0 before the floor is held at 1.
    Size sizeFor(int width, int height, bool capArea) const;

    int patchSize() const { return patchSize_; }
    int spatialMergeSize() const { return spatialMergeSize_; }

private:
    int patchSize_, spatialMergeSize_, minPixels_, maxPixels_, maxTotalPixels_;
};

}  // namespace qwen35_image_processor
