#include "core/model_folders.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/config_json.h"
#include "flux2/vae_config.h"
#include "flux2/weight_loader.h"

namespace model_folders {
namespace {

namespace fs = std::filesystem;

using weight_loader::Zedu2WeightLoader;

bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// The failure with the folder it concerns in front of its detail.
std::unexpected<base::Error> inFolder(const fs::path& folder, base::Error error) {
    error.detail = folder.string() + ": " + (error.detail.empty() ? error.name : error.detail);
    return std::unexpected(std::move(error));
}

// The record of the folder's config.json over the preset: the keys the file
// gives (null ones aside) replace the preset's; no file keeps the preset.
template <class Record>
base::Result<Record> architectureOf(const fs::path& folder, const Record& preset) {
    const fs::path file = folder / "config.json";
    if (!present(file)) return preset;
    auto json = config_json::readFile(file);
    if (!json) return std::unexpected(json.error());
    const nlohmann::ordered_json defaults = preset.toJson();
    auto merged = nlohmann::json::object();
    if (json->is_object()) {
        for (const auto& [key, value] : defaults.items()) merged[key] = value;
        for (const auto& [key, value] : json->items())
            if (!value.is_null()) merged[key] = value;
    }
    auto record = Record::fromJson(json->is_object() ? merged : *json);
    if (!record) return inFolder(file, record.error());
    return record;
}

// Whether the table holds a tensor under "<prefix><i>." for any of the block's spellings.
bool holdsBlock(const weight_loader::WeightTable& weights, std::initializer_list<std::string_view> prefixes,
                std::int64_t i) {
    for (std::string_view prefix : prefixes) {
        const std::string key = std::string(prefix) + std::to_string(i) + ".";
        auto at = weights.lower_bound(key);
        if (at != weights.end() && at->first.starts_with(key)) return true;
    }
    return false;
}

// The `count` blocks config.json's `key` declares are there in the weights,
// looked for one by one, so that a count the tensors do not bear is refused
// at its first missing block before any network is built for it.
base::Result<void> blocksHeld(const weight_loader::WeightTable& weights, const char* key, std::int64_t count,
                              std::string_view block, std::initializer_list<std::string_view> prefixes) {
    if (count < 0)
        return base::fail("BadModelConfig", std::string(key) + " is " + std::to_string(count) + ", not a count");
    for (std::int64_t i = 0; i < count; ++i)
        if (!holdsBlock(weights, prefixes, i))
            return base::fail("MissingBlockWeights", std::string(key) + " is " + std::to_string(count) +
                                                         " but the weights hold no " + std::string(block) +
                                                         std::to_string(i));
    return {};
}

// Both layouts' names of the double- and single-stream blocks, and the model's own.
base::Result<void> transformerBlocksHeld(const weight_loader::WeightTable& weights,
                                         const zedu2_config::Zedu2TransformerConfig& config) {
    if (auto held = blocksHeld(weights, "num_layers", config.numLayers, "double-stream block ",
                               {"transformer_blocks.", "double_blocks.", "transformerBlocks."});
        !held)
        return held;
    return blocksHeld(weights, "num_single_layers", config.numSingleLayers, "single-stream block ",
                      {"single_transformer_blocks.", "single_blocks.", "singleTransformerBlocks."});
}

// The resnets of every level, as the stored names spell them: the encoder's
// count first, so that the decoder's one more is only asked of a count the
// encoder's tensors bear.
base::Result<void> autoencoderBlocksHeld(const weight_loader::WeightTable& weights,
                                         const vae_config::VAEConfig& config) {
    const std::int64_t levels = static_cast<std::int64_t>(config.blockOutChannels.size());
    for (std::int64_t i = 0; i < levels; ++i) {
        const std::string down = "encoder.down_blocks." + std::to_string(i) + ".resnets.";
        const std::string up = "decoder.up_blocks." + std::to_string(i) + ".resnets.";
        if (auto held = blocksHeld(weights, "layers_per_block", config.layersPerBlock, down, {down}); !held)
            return held;
        if (auto held = blocksHeld(weights, "layers_per_block", config.layersPerBlock + 1, up, {up}); !held)
            return held;
    }
    return {};
}

base::Result<std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel>> transformerOf(
    const fs::path& folder, zedu2_config::Zedu2Model model,
    memory_optimization_config::MemoryOptimizationConfig memoryOptimization) {
    auto architecture = architectureOf(folder, model.transformerConfig());
    if (!architecture) return std::unexpected(architecture.error());
    auto weights = Zedu2WeightLoader::loadWeights(folder);
    if (!weights) return std::unexpected(weights.error());
    if (auto held = transformerBlocksHeld(*weights, *architecture); !held) return inFolder(folder, held.error());
    auto transformer = std::make_unique<zedu2_transformer::Zedu2Transformer2DModel>(*architecture, memoryOptimization);
    if (auto applied = Zedu2WeightLoader::applyTransformerWeights(*weights, *transformer); !applied)
        return inFolder(folder, applied.error());
    return transformer;
}

base::Result<std::unique_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2>> autoencoderOf(const fs::path& given) {
    const fs::path folder = present(given / "vae") ? given / "vae" : given;
    auto architecture = architectureOf(folder, vae_config::VAEConfig::zedu2Dev());
    if (!architecture) return std::unexpected(architecture.error());
    auto weights = Zedu2WeightLoader::loadWeights(folder);
    if (!weights) return std::unexpected(weights.error());
    if (auto held = autoencoderBlocksHeld(*weights, *architecture); !held) return inFolder(folder, held.error());
    auto autoencoder = std::make_unique<autoencoder_kl_zedu2::AutoencoderKLZedu2>(*architecture);
    if (auto applied = Zedu2WeightLoader::applyVAEWeights(*weights, *autoencoder); !applied)
        return inFolder(folder, applied.error());
    return autoencoder;
}

}  // namespace

base::Result<Networks> build(const Folders& folders, zedu2_config::Zedu2Model model,
                             memory_optimization_config::MemoryOptimizationConfig memoryOptimization) {
    Networks networks;
    if (folders.transformer) {
        auto transformer = transformerOf(*folders.transformer, model, memoryOptimization);
        if (!transformer) return std::unexpected(transformer.error());
        networks.transformer = std::move(*transformer);
    }
    if (folders.autoencoder) {
        auto autoencoder = autoencoderOf(*folders.autoencoder);
        if (!autoencoder) return std::unexpected(autoencoder.error());
        networks.autoencoder = std::move(*autoencoder);
    }
    return networks;
}

}  // namespace model_folders
