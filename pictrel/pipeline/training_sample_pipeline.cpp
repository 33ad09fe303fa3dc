/*
 * Adapts the generation pipeline to the interface through which a training run draws its samples.
 * The factory builds a new adapter on each call, and each adapter owns its pipeline, so LoRA state
 * and loaded networks are not shared between them. Calls are forwarded and errors come back
 * unchanged.
 */
#include "pipeline/training_sample_pipeline.h"

namespace training_sample_pipeline {
namespace {

using zedu2_pipeline::Zedu2GenerationMode;
using zedu2_pipeline::Zedu2Pipeline;

class PipelineSamples final : public sample_pipeline::SamplePipeline {
public:
    explicit PipelineSamples(zedu2_config::Zedu2Model variant)
        : pipeline_(variant, quantization_config::Zedu2QuantizationConfig::balanced) {}

    base::Result<void> loadLoRA(const std::filesystem::path& file) override {
        auto loaded = pipeline_.loadLoRA({file.string(), 1.0f, std::nullopt, std::nullopt});
        if (!loaded) return std::unexpected(loaded.error());
        return {};
    }

    base::Result<raster_image::RasterImage> generate(const sample_pipeline::SampleRequest& r) override {
        // Samples are square: a size of 512 fills both sides and gives 512 x 512. A set reference
        // becomes a one-picture image-to-image request. Fields not set here keep their defaults,
        // so there are no previews and no prompt rewriting.
        zedu2_pipeline::GenerationRequest request;
        request.prompt = r.prompt;
        request.height = r.size;
        request.width = r.size;
        request.steps = r.steps;
        request.guidance = 1.0f;
        request.seed = r.seed;
        const Zedu2GenerationMode mode =
            r.reference ? Zedu2GenerationMode::imageToImage({*r.reference}) : Zedu2GenerationMode::textToImage();
        return pipeline_.generate(mode, request);
    }

    void clearAll() override { pipeline_.clearAll(); }

private:
    Zedu2Pipeline pipeline_;
};

}  // namespace

sample_pipeline::SamplePipelineFactory samplePipelines() {
    return [](zedu2_config::Zedu2Model variant) -> base::Result<std::unique_ptr<sample_pipeline::SamplePipeline>> {
        return std::make_unique<PipelineSamples>(variant);
    };
}

}  // namespace training_sample_pipeline
