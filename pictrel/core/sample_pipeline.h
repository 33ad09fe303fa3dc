#pragma once
// What a training run needs of an image generation pipeline to render its
// baseline and validation images. The generation pipeline sits above this
// library, so a run is handed a factory of these (the pipeline library
// provides the real one).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/raster_image.h"
#include "flux2/zedu2_config.h"

namespace sample_pipeline {

// One sample image: a square of `size` pixels, guidance 1.0, nothing else
// asked of the pipeline; with a reference, image-to-image on it alone.
struct SampleRequest {
    std::string prompt;
    int size;
    int steps;
    std::uint64_t seed;
    std::optional<raster_image::RasterImage> reference;
};

class SamplePipeline {
public:
    virtual ~SamplePipeline() = default;
    // The adapter file at scale 1.0, no activation keyword.
    virtual base::Result<void> loadLoRA(const std::filesystem::path& file) = 0;
    virtual base::Result<raster_image::RasterImage> generate(const SampleRequest& request) = 0;
    // Releases the loaded components.
    virtual void clearAll() = 0;
};

// A pipeline of the given variant with the balanced preset.
using SamplePipelineFactory =
    std::function<base::Result<std::unique_ptr<SamplePipeline>>(zedu2_config::Zedu2Model variant)>;

}  // namespace sample_pipeline
