/*
 * Supplies the autoencoder's preset architecture and converts the record to and from JSON and to
 * readable text. Decoding lays the keys that are present over a copy of the preset, and the first
 * field error is returned in place of a record.
 */
#include "flux2/vae_config.h"

#include "base/config_json.h"

namespace vae_config {

const VAEConfig& VAEConfig::zedu2Dev() {
    // Built once, on the first call, and then shared. The list stops at patchSize, so
    // downsamplePadding takes its member default of 1.
    static const VAEConfig preset{3, 3, 32, {128, 256, 512, 512}, 2, "silu", 1e-6f, 32, 0.18215f, true, {2, 2}};
    return preset;
}

base::Result<VAEConfig> VAEConfig::load(const std::filesystem::path& path) {
    return config_json::loadRecord<VAEConfig>(path);
}

base::Result<VAEConfig> VAEConfig::fromJson(const nlohmann::json& json) {
    using config_json::readField;
    if (auto ok = config_json::expectObject(json); !ok) return std::unexpected(ok.error());
    // This is a copy, so the shared preset stays untouched and a failed read discards only the
    // copy.
    VAEConfig config = zedu2Dev();
    // The whole list is evaluated, in order, before the loop starts, so with several bad fields
    // the one listed first is reported.
    for (auto read : {readField(json, "in_channels", config.inChannels),
                      readField(json, "out_channels", config.outChannels),
                      readField(json, "latent_channels", config.latentChannels),
                      readField(json, "block_out_channels", config.blockOutChannels),
                      readField(json, "layers_per_block", config.layersPerBlock),
                      readField(json, "act_fn", config.activationFunction),
                      readField(json, "norm_eps", config.normEps),
                      readField(json, "norm_num_groups", config.normNumGroups),
                      readField(json, "scaling_factor", config.scalingFactor),
                      readField(json, "use_batch_norm", config.useBatchNorm)}) {
        if (!read) return std::unexpected(read.error());
    }
    config.patchSize = {2, 2};
    return config;
}

// patchSize and downsamplePadding are not written. A record with a downsamplePadding of 0
// therefore comes back from fromJson() with 1 and compares unequal.
nlohmann::ordered_json VAEConfig::toJson() const {
    return {{"in_channels", inChannels},
            {"out_channels", outChannels},
            {"latent_channels", latentChannels},
            {"block_out_channels", blockOutChannels},
            {"layers_per_block", layersPerBlock},
            {"act_fn", activationFunction},
            {"norm_eps", normEps},
            {"norm_num_groups", normNumGroups},
            {"scaling_factor", scalingFactor},
            {"use_batch_norm", useBatchNorm}};
}

// For the preset the first line inside the brackets reads "channels: 3 -> latent 32 -> 3".
std::string VAEConfig::description() const {
    return "VAEConfig(\n    channels: " + std::to_string(inChannels) + " -> latent " + std::to_string(latentChannels) +
           " -> " + std::to_string(outChannels) + ",\n    blocks: " + config_json::listText(blockOutChannels) +
           ",\n    batchNorm: " + (useBatchNorm ? "true" : "false") + ",\n    patch: (" +
           std::to_string(patchSize.first) + ", " + std::to_string(patchSize.second) + ")\n)";
}

}  // namespace vae_config
