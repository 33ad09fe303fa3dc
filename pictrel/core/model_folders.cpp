/*
 * Turns checkpoint folders into ready networks, one for each folder the caller gives. Both kinds
 * take the same path: the folder's settings are merged over a preset, its tensors are loaded, the
 * configured block counts are held against the tensor names, and only then is the network
 * constructed and filled. The first step to fail ends the whole build with its error. The helpers
 * share no state; everything passes through arguments and results.
 */
#include "core/model_folders.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/config_json.h"
#include "flux2/vae_config.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_error.h"

namespace model_folders {
namespace {

namespace fs = std::filesystem;

using weight_loader::Zedu2WeightLoader;

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// The failure with the folder it concerns in front of its detail.
std::unexpected<base::Error> inFolder(const fs::path& folder, base::Error error) {
    // An error without a detail puts its name there instead, so the text after the folder still
    // says what went wrong.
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
    // The preset goes through its own JSON form so that file and preset meet key by key, and
    // fromJson then reads one complete object.
    const nlohmann::ordered_json defaults = preset.toJson();
    auto merged = nlohmann::json::object();
    if (json->is_object()) {
        for (const auto& [key, value] : defaults.items()) merged[key] = value;
        // Runs after the defaults so that the file's values overwrite them. With a preset of 8 for
        // a key, a file value of 2 gives 2, while null leaves 8. Keys the preset lacks are carried
        // along too.
        for (const auto& [key, value] : json->items())
            if (!value.is_null()) merged[key] = value;
    }
    // JSON that is not an object, such as an array, goes to fromJson unmerged; merging would
    // quietly turn it into the bare preset.
    auto record = Record::fromJson(json->is_object() ? merged : *json);
    if (!record) return inFolder(file, record.error());
    return record;
}

// One past the highest block number N among the names "<prefix>N.…" of any
// of the prefixes (the layouts name the same blocks differently): 0 for none.
std::int64_t blocksIn(const weight_loader::WeightTable& weights, std::initializer_list<std::string_view> prefixes) {
    std::int64_t count = 0;
    for (const auto& [name, tensor] : weights) {
        for (const std::string_view prefix : prefixes) {
            // The match is anchored at the start of the name, so "transformer_blocks." does not
            // pick up "single_transformer_blocks.0." and the two kinds are counted apart.
            if (!name.starts_with(prefix)) continue;
            const std::string_view rest = std::string_view(name).substr(prefix.size());
            std::int64_t n = 0;
            std::size_t digits = 0;
            // Nine digits at most keep n below one billion. In a longer number the character after
            // the ninth digit is not a dot, so the name is passed over below.
            while (digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9')
                n = n * 10 + (rest[digits++] - '0');
            // Needs at least one digit and a dot right after the number: "double_blocks.7.x"
            // raises the count to 8, "double_blocks.x" leaves it alone.
            if (digits > 0 && digits < rest.size() && rest[digits] == '.') count = std::max(count, n + 1);
        }
    }
    return count;
}

// A network is built only for the blocks its weights hold: a configured
// count past them names the first block missing, before anything is
// allocated for it.
base::Result<void> checkBlocks(const fs::path& folder, std::int64_t configured, std::int64_t held,
                               std::string_view kind, std::string_view key) {
    // A negative count would pass the comparison below, so it is refused first.
    if (configured < 0)
        return inFolder(folder, zedu2_error::weightLoadingFailed("config.json's " + std::string(key) + " gives " +
                                                                 std::to_string(configured) + ", not a count"));
    // Fewer configured than held is accepted. Numbering starts at 0, so with 8 configured and 5
    // held the first block missing is number 5, which is the held count itself.
    if (configured <= held) return {};
    return inFolder(folder, zedu2_error::weightLoadingFailed(
                                "config.json's " + std::string(key) + " gives " + std::to_string(configured) +
                                " but the weights hold " + std::to_string(held) + " " + std::string(kind) +
                                " (none numbered " + std::to_string(held) + ")"));
}

// The autoencoder's configured blocks against the decoder's in the weights
// (when they are in the diffusers layout, the one the counts can be read
// from): each up block holds layers_per_block + 1 residual layers.
base::Result<void> checkDecoderBlocks(const fs::path& folder, const vae_config::VAEConfig& architecture,
                                      const weight_loader::WeightTable& weights) {
    const std::int64_t upBlocks = blocksIn(weights, {"decoder.up_blocks."});
    // No such names means another layout, and the check is passed over rather than failed.
    if (upBlocks == 0) return {};
    // Each entry of blockOutChannels stands for one up block.
    const auto configured = static_cast<std::int64_t>(architecture.blockOutChannels.size());
    if (auto checked = checkBlocks(folder, configured, upBlocks, "decoder up blocks", "block_out_channels"); !checked)
        return checked;
    // Only up block 0 is measured, and its count stands for the others.
    const std::int64_t layers = blocksIn(weights, {"decoder.up_blocks.0.resnets."});
    if (architecture.layersPerBlock < 0)
        return inFolder(folder, zedu2_error::weightLoadingFailed("config.json's layers_per_block gives " +
                                                                 std::to_string(architecture.layersPerBlock) +
                                                                 ", not a count"));
    // The same as layersPerBlock + 1 <= layers. Residual layers numbered 0 to 2 give 3, so a
    // setting of 2 passes and 3 is refused.
    if (architecture.layersPerBlock < layers) return {};
    return inFolder(folder, zedu2_error::weightLoadingFailed(
                                "config.json's layers_per_block gives " + std::to_string(architecture.layersPerBlock) +
                                " (an up block of " + std::to_string(architecture.layersPerBlock) +
                                " + 1 residual layers) but the weights' first up block holds " +
                                std::to_string(layers)));
}

base::Result<std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel>> transformerOf(
    const fs::path& folder, zedu2_config::Zedu2Model model,
    memory_optimization_config::MemoryOptimizationConfig memoryOptimization) {
    auto architecture = architectureOf(folder, model.transformerConfig());
    if (!architecture) return std::unexpected(architecture.error());
    auto weights = Zedu2WeightLoader::loadWeights(folder);
    if (!weights) return std::unexpected(weights.error());
    // Diffusers shards may put their names under "transformer.".
    const std::int64_t doubles = blocksIn(
        *weights, {"transformer_blocks.", "transformer.transformer_blocks.", "double_blocks.", "transformerBlocks."});
    const std::int64_t singles =
        blocksIn(*weights, {"single_transformer_blocks.", "transformer.single_transformer_blocks.", "single_blocks.",
                            "singleTransformerBlocks."});
    // checkBlocks has already put the folder in its error, so it is passed on as it is; the error
    // from applying the weights gets the folder here.
    if (auto checked = checkBlocks(folder, architecture->numLayers, doubles, "double-stream blocks", "num_layers"); !checked)
        return std::unexpected(checked.error());
    if (auto checked = checkBlocks(folder, architecture->numSingleLayers, singles, "single-stream blocks",
                                   "num_single_layers");
        !checked)
        return std::unexpected(checked.error());
    // Must stay below both count checks, which keep a wrong configuration from reaching this
    // allocation.
    auto transformer = std::make_unique<zedu2_transformer::Zedu2Transformer2DModel>(*architecture, memoryOptimization);
    if (auto applied = Zedu2WeightLoader::applyTransformerWeights(*weights, *transformer); !applied)
        return inFolder(folder, applied.error());
    return transformer;
}

base::Result<std::unique_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2>> autoencoderOf(const fs::path& given) {
    // A "vae" subfolder wins over the folder given, and from here on the settings, weights and
    // error texts all refer to the one chosen.
    const fs::path folder = present(given / "vae") ? given / "vae" : given;
    auto architecture = architectureOf(folder, vae_config::VAEConfig::zedu2Dev());
    if (!architecture) return std::unexpected(architecture.error());
    auto weights = Zedu2WeightLoader::loadWeights(folder);
    if (!weights) return std::unexpected(weights.error());
    if (auto checked = checkDecoderBlocks(folder, *architecture, *weights); !checked)
        return std::unexpected(checked.error());
    auto autoencoder = std::make_unique<autoencoder_kl_zedu2::AutoencoderKLZedu2>(*architecture);
    if (auto applied = Zedu2WeightLoader::applyVAEWeights(*weights, *autoencoder); !applied)
        return inFolder(folder, applied.error());
    return autoencoder;
}

}  // namespace

// A folder not given leaves its pointer null in the result, so callers must test for the network
// they did not ask for.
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
        // Returning here also destroys a transformer built above: the caller gets everything it
        // asked for or an error, never half.
        if (!autoencoder) return std::unexpected(autoencoder.error());
        networks.autoencoder = std::move(*autoencoder);
    }
    return networks;
}

}  // namespace model_folders
