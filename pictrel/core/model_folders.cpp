#include "core/model_folders.h"

#include <string>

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

base::Result<std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel>> transformerOf(
    const fs::path& folder, zedu2_config::Zedu2Model model,
    memory_optimization_config::MemoryOptimizationConfig memoryOptimization) {
    auto architecture = architectureOf(folder, model.transformerConfig());
    if (!architecture) return std::unexpected(architecture.error());
    auto transformer = std::make_unique<zedu2_transformer::Zedu2Transformer2DModel>(*architecture, memoryOptimization);
    auto weights = Zedu2WeightLoader::loadWeights(folder);
    if (!weights) return std::unexpected(weights.error());
    if (auto applied = Zedu2WeightLoader::applyTransformerWeights(*weights, *transformer); !applied)
        return inFolder(folder, applied.error());
    return transformer;
}

base::Result<std::unique_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2>> autoencoderOf(const fs::path& given) {
    const fs::path folder = present(given / "vae") ? given / "vae" : given;
    auto architecture = architectureOf(folder, vae_config::VAEConfig::zedu2Dev());
    if (!architecture) return std::unexpected(architecture.error());
    auto autoencoder = std::make_unique<autoencoder_kl_zedu2::AutoencoderKLZedu2>(*architecture);
    auto weights = Zedu2WeightLoader::loadWeights(folder);
    if (!weights) return std::unexpected(weights.error());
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
