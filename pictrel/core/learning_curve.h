#pragma once
// The learning-curve chart of a training run: the raw loss of every logged
// step (thin grey), its trailing moving average (thick blue) with a dot at
// the newest average, grid lines with five values per axis and a box with
// the newest step, loss and average. Written as learning_curve.svg and, the
// same chart rasterised at 800 × 400, learning_curve.png, each replacing
// the old file through a temporary name.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/raster_image.h"

namespace learning_curve {

struct LossPoint {
    std::int64_t step;
    float loss;
};

// count values from min to max in equal steps ((max − min) / (count − 1)
// formed first); [min] when count is below 2.
std::vector<float> generateAxisLabels(float min, float max, int count);

// The SVG text of at least two points; a window below 1 counts as 1.
std::string chartSvg(const std::vector<LossPoint>& history, std::int64_t smoothingWindow);
// The same chart as pixels.
raster_image::RasterImage chartRaster(const std::vector<LossPoint>& history, std::int64_t smoothingWindow);

// Writes both files into outputDir; with fewer than two points nothing.
// A failed write is logged ("[LearningCurve] Failed to write SVG: …" or
// "… PNG: …") and leaves the previous file.
void writeLearningCurve(const std::vector<LossPoint>& history, std::int64_t smoothingWindow,
                        const std::filesystem::path& outputDir);

}  // namespace learning_curve
