#pragma once
// The picture preparation of the Pixtral vision tower: the longest edge
// limited (never enlarged), both sides stretched up to whole patches, the
// picture composited over black, and the RGB bytes normalised per channel
// with the CLIP mean and standard deviation into float32 [1, H, W, 3].
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/raster_image.h"
#include "mx/array.h"

namespace pixtral_image_processor {

// "Image file not found: " + path.
base::Error fileNotFound(const std::string& path);
// "Invalid image format".
base::Error invalidImage();

struct ImageProcessorConfig {
    int imageSize = 1540;  // default longest-edge limit
    int patchSize = 14;
    std::vector<float> imageMean = {0.48145466f, 0.4578275f, 0.40821073f};
    std::vector<float> imageStd = {0.26862954f, 0.26130258f, 0.27577711f};
    float rescaleFactor = 1.0f / 255.0f;

    static const ImageProcessorConfig pixtral;

    // All five keys (the field names) are required.
    static base::Result<ImageProcessorConfig> fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;
    bool operator==(const ImageProcessorConfig&) const = default;
};

struct PatchCount {
    int patchesX = 0;
    int patchesY = 0;
    int total = 0;
};

class ImageProcessor {
public:
    // patchSize ≥ 1 and three-entry mean and standard deviation.
    explicit ImageProcessor(ImageProcessorConfig config) : config_(std::move(config)) {}

    // preprocess(image, config.imageSize).
    base::Result<mx::array> preprocess(const raster_image::RasterImage& image) const;
    // The normalised pixels [1, H, W, 3] of the picture resized for a
    // longest edge of maxSize (≥ 1); an empty or malformed picture fails
    // with invalidImage.
    base::Result<mx::array> preprocess(const raster_image::RasterImage& image, int maxSize) const;
    // The decoded picture of a file; one that is missing or not a readable
    // image fails with fileNotFound.
    static base::Result<raster_image::RasterImage> loadImage(const std::filesystem::path& path);
    base::Result<mx::array> preprocessFromFile(const std::filesystem::path& path) const;
    // Truncating divisions by the patch size.
    PatchCount getNumPatches(int width, int height) const;
    // The stretched size (width, height) a picture of this size is drawn at.
    std::pair<int, int> resizedSize(int width, int height, int maxSize) const;

    const ImageProcessorConfig& config() const { return config_; }

private:
    ImageProcessorConfig config_;
};

}  // namespace pixtral_image_processor
