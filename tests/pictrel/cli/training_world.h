#pragma once
// The training command's world: a sandbox (its hub stand-in serves nothing,
// so a download fails) with a models folder M holding the tiny klein 4B base
// and distilled transformers (config.json in the checkpoints' own form), the
// autoencoder as a whole-repository folder whose weights sit in "vae/", and
// the tiny 8-bit Qwen3 where klein 4B looks for its text encoder; a dataset
// of three 256² pictures (two captions equal) and the run's YAML file.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "core/model_registry.h"
#include "core/save_image.h"
#include "fixtures/flux2_checkpoint.h"
#include "fixtures/qwen3_text_encoder.h"
#include "flux2/flux2_forward_models.h"
#include "flux2/flux2_test_models.h"
#include "pictrel/sandbox.h"
#include "pipeline/zedu2_pipeline.h"

namespace pictrel_test {

namespace fs = std::filesystem;

using model_registry::ModelComponent;
using model_registry::TransformerVariant;

class TrainingWorld {
public:
    TrainingWorld() {
        model_registry::ModelRegistry::setCustomModelsDirectory(models_);
        for (const auto variant : {TransformerVariant::klein4B_base_bf16, TransformerVariant::klein4B_bf16}) {
            const fs::path folder = model_registry::ModelRegistry::localPath(ModelComponent::transformer(variant));
            fs::create_directories(folder);
            fixtures::writeFile(folder / "config.json", forwardConfig(geometry_).toJson().dump());
            fixtures::writeFlux2OwnCheckpoint(folder, fixtures::flux2TransformerWeights(geometry_));
        }
        writeVae();
        fixtures::writeQwen3TextEncoder(models_ / "lmstudio-community/Qwen3-4B-MLX-8bit", fixtures::teQwen3Q8Spec());
        fs::create_directories(dataset());
        const char* captions[] = {"a photo of a dog", "a photo of a dog", "a photo of a cat"};
        for (int i = 0; i < 3; ++i) {
            const std::string stem = dataset().string() + "/p" + std::to_string(i);
            EXPECT_TRUE(save_image::saveImage(picture(i), stem + ".png").has_value());
            fixtures::writeFile(stem + ".txt", captions[i]);
        }
    }

    const Sandbox& sandbox() const { return sandbox_; }
    fs::path root() const { return sandbox_.root(); }
    const fs::path& models() const { return models_; }
    fs::path dataset() const { return sandbox_.root() / "ds"; }
    const fixtures::Flux2Geometry& geometry() const { return geometry_; }
    // The run's YAML file for the output folder: rank 4, `steps` steps,
    // a loss line per step, checkpoints every `saveEvery` steps, no chart;
    // `extra` is appended (indented lines to the dataset section).
    fs::path yaml(const fs::path& output, int steps, int saveEvery, const std::string& name = "run.yaml",
                  const std::string& extra = "") const {
        const fs::path file = root() / name;
        fixtures::writeFile(file, "model:\n  name: klein-4b\n  quantization: int8\n"
                                  "lora:\n  rank: 4\n  alpha: 8\n"
                                  "training:\n  max_steps: " + std::to_string(steps) +
                                      "\n  learning_rate: 0.01\n  log_every_n_steps: 1\n"
                                      "checkpoints:\n  output: " + output.string() + "\n  save_every: " +
                                      std::to_string(saveEvery) + "\n  learning_curve: false\n"
                                      "dataset:\n  path: " + dataset().string() + "\n  image_size: 256\n" + extra);
        return file;
    }

    // "train-lora --config <yaml> --models-dir M".
    std::vector<std::string> trainArgs(const fs::path& yamlFile) const {
        return {"train-lora", "--config", yamlFile.string(), "--models-dir", models_.string()};
    }

private:
    // A picture of its own pattern per index.
    static raster_image::RasterImage picture(int index) {
        raster_image::RasterImage image{256, 256, {}};
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                image.rgba.insert(image.rgba.end(), {std::uint8_t((x * (3 + index)) % 256),
                                                     std::uint8_t((y * (5 + 2 * index)) % 256),
                                                     std::uint8_t(((x + y) * (7 + index)) % 256), 255});
        return image;
    }

    // The repository folder: its index, the single-file transformer a
    // published repository holds beside its parts, and "vae/".
    void writeVae() const {
        const fs::path folder = model_registry::ModelRegistry::localPath(ModelComponent::vae());
        fs::create_directories(folder / "vae");
        fixtures::writeFile(folder / "model_index.json", "{}");
        fixtures::writeFlux2BflCheckpoint(folder, fixtures::flux2TransformerWeights(geometry_));
        const auto g = pipelineVaeGeometry();
        fixtures::writeFile(folder / "vae" / "config.json", tinyVaeConfig(g).toJson().dump());
        auto weights = fixtures::flux2VaeWeights(g);
        // A gentler output layer, so that pictures are not saturated and
        // changes in the latents reach the bytes; positive variances.
        for (auto& w : weights) {
            if (w.stored.name.starts_with("decoder.conv_out.") || w.stored.name.starts_with("quant_conv."))
                for (float& v : w.stored.values) v /= 32.0f;
            if (w.stored.name == "bn.running_var")
                for (float& v : w.stored.values) v = std::abs(v) + 0.25f;
        }
        fixtures::writeFlux2VaeCheckpoint(folder / "vae", weights);
    }

    Sandbox sandbox_;
    fs::path models_ = sandbox_.root() / "M";
    fixtures::Flux2Geometry geometry_ = fixtures::flux2ForwardGeometry(false);
};

}  // namespace pictrel_test
