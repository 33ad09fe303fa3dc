#pragma once
// The pipeline tests' world: a sandbox whose models root holds the tiny
// transformer (the transformer issue's forward geometry) under the registry
// folders of the variants asked for and a pipeline-shaped tiny autoencoder
// (four levels of 8 channels, groups of 4, 32 latent channels with 128
// statistics), each with its config.json; pipelines over those folders.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model_registry.h"
#include "encoders/klein_embeddings.h"
#include "fixtures/flux2_checkpoint.h"
#include "fixtures/mistral_text_encoder.h"
#include "fixtures/qwen3_text_encoder.h"
#include "fixtures/temp_dir.h"
#include "flux2/flux2_forward_models.h"
#include "flux2/flux2_test_models.h"
#include "mx/random.h"
#include "pictrel/sandbox.h"
#include "pipeline/zedu2_pipeline.h"

namespace pictrel_test {

using model_registry::ModelComponent;
using model_registry::TransformerVariant;
using zedu2_config::Zedu2Model;
using zedu2_pipeline::Zedu2Pipeline;

// The folder with the record as its config.json: the architecture the
// pipeline builds from it.
template <class Record>
void writeConfig(const std::filesystem::path& folder, const Record& config) {
    std::filesystem::create_directories(folder);
    fixtures::writeFile(folder / "config.json", config.toJson().dump());
}

// The registry's repositories of the text encoders the tests place.
constexpr const char* kQwen4B8 = "lmstudio-community/Qwen3-4B-MLX-8bit";
constexpr const char* kQwen4B4 = "lmstudio-community/Qwen3-4B-MLX-4bit";
constexpr const char* kQwen8B8 = "lmstudio-community/Qwen3-8B-MLX-8bit";
constexpr const char* kMistral8 = "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit";
constexpr const char* kMistral4 = "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-4bit";

// Tiny encoders whose sampled answers end after a few tokens: the head row
// of the end id is scaled up, so the model stops whenever the hidden state
// leans its way. A Qwen3 model of hidden 64 (klein conditioning of 192) or
// 32 (96), and a Mistral model of hidden 64 (192).
inline fixtures::Qwen3EncoderSpec shortAnswerQwen3Spec(int hidden = 64) {
    fixtures::Qwen3EncoderSpec spec = fixtures::teQwen3UntiedSpec();
    spec.scaledHeadRows = {{klein_embeddings::kImEndTokenId, 3.0f}};
    if (hidden == 32) {
        spec.hidden = 32;
        spec.heads = 2;
        spec.kvHeads = 1;
        spec.intermediate = 64;
    }
    return spec;
}

inline fixtures::MistralEncoderSpec shortAnswerMistralSpec() {
    fixtures::MistralEncoderSpec spec = fixtures::teMistralSpec();
    spec.scaledHeadRows = {{2, 20.0f}};  // </s>
    return spec;
}

class PipelineWorld {
public:
    PipelineWorld() : geometry_(fixtures::flux2ForwardGeometry(true)) {}

    const Sandbox& sandbox() const { return sandbox_; }
    const fixtures::Flux2Geometry& transformerGeometry() const { return geometry_; }

    // The transformer folder of a variant, in the model's own layout.
    void writeTransformer(TransformerVariant variant) const {
        const auto folder = model_registry::ModelRegistry::localPath(ModelComponent::transformer(variant));
        writeConfig(folder, forwardConfig(geometry_));
        fixtures::writeFlux2OwnCheckpoint(folder, fixtures::flux2TransformerWeights(geometry_));
    }
    // The autoencoder in its registry folder; without statistics when asked.
    void writeVae(bool withStatistics = true, fixtures::Flux2VaeGeometry g = pipelineVaeGeometry()) const {
        const auto folder = model_registry::ModelRegistry::localPath(ModelComponent::vae());
        writeConfig(folder, tinyVaeConfig(g));
        auto weights = fixtures::flux2VaeWeights(g);
        // A gentler output layer, so that pictures are not saturated black
        // and white and differences in the latents reach the bytes.
        // Variances must be positive.
        for (auto& w : weights) {
            if (w.stored.name.starts_with("decoder.conv_out."))
                for (float& v : w.stored.values) v /= 32.0f;
            if (w.stored.name == "bn.running_var")
                for (float& v : w.stored.values) v = std::abs(v) + 0.25f;
        }
        if (!withStatistics)
            std::erase_if(weights, [](const auto& w) { return w.modelPath.starts_with("latentBatchNorm."); });
        fixtures::writeFlux2VaeCheckpoint(folder, weights);
    }

    // The variant's transformer and the autoencoder, and the klein encoder
    // when asked.
    void writeComponents(TransformerVariant variant, bool kleinEncoder = false) const {
        writeTransformer(variant);
        writeVae();
        if (kleinEncoder) writeKleinEncoder();
    }

    // The tiny Qwen3 encoder (hidden 64: klein conditioning of 192, the
    // transformer's text width) where the klein variants look for theirs.
    void writeKleinEncoder(const std::string& repo = kQwen4B8,
                           const fixtures::Qwen3EncoderSpec& spec = fixtures::teQwen3Spec()) const {
        fixtures::writeQwen3TextEncoder(sandbox_.modelsRoot() / repo, spec);
    }

    // A pipeline over the folders written: their architectures are theirs.
    std::unique_ptr<Zedu2Pipeline> pipeline(
        Zedu2Model model,
        quantization_config::TransformerQuantization quantization = quantization_config::TransformerQuantization::bf16) const {
        quantization_config::Zedu2QuantizationConfig q{quantization_config::MistralQuantization::mlx8bit, quantization};
        return std::make_unique<Zedu2Pipeline>(model, q, memory_config::MemoryOptimizationConfig::disabled);
    }

    // Conditioning [1, 5, jointDim] of a fixed seed.
    mx::array embeddings(std::uint64_t seed = 3) const {
        return mx::random::normal({1, 5, geometry_.jointDim}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
    }

private:
    Sandbox sandbox_;
    fixtures::Flux2Geometry geometry_;
};

// A flat picture of one colour.
inline raster_image::RasterImage picture(int width, int height, std::uint8_t shade = 90) {
    raster_image::RasterImage image{width, height, {}};
    for (int i = 0; i < width * height; ++i)
        image.rgba.insert(image.rgba.end(), {shade, std::uint8_t(255 - shade), std::uint8_t(i % 256), 255});
    return image;
}

inline std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return lines.size();
}

inline std::size_t indexStarting(const std::vector<std::string>& lines, const std::string& prefix,
                                 std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return i;
    return lines.size();
}

// Each line found after the one before it.
inline void expectInOrder(const std::vector<std::string>& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        const std::size_t found = indexOf(log, line, at);
        ASSERT_LT(found, log.size()) << "missing or out of order: " << line;
        at = found + 1;
    }
}

}  // namespace pictrel_test
