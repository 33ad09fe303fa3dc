/*
 * Loads the image decoder and encoder from a weight map and runs them between pixels and
 * normalised, patched latents. A loader first derives the channel counts from stored shapes,
 * builds the module tree with them, then requests tensors in a fixed order through one collector
 * and hands the model over only when that has finished without error. Decoding and encoding mirror
 * each other: decoding undoes the normalisation, then the patching, and encoding patches, then
 * normalises.
 */
#include "diffusion/flux_autoencoder.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diffusion/flux_linear.h"
#include "flux2/latent_utils.h"
#include "flux2/vae_blocks.h"
#include "flux2/weight_loader.h"
#include "mx/nn.h"
#include "mx/ops.h"

namespace flux {
namespace {

using autoencoder_kl_zedu2::AutoencoderKLZedu2;

constexpr float kStatsEps = 1e-4f;
// Each 2 × 2 square of latent positions becomes one position with four times the channels, so 128
// token channels stand for 32 latent channels.
constexpr int kPatch = 2;

// Weights are stored with the output channels first, so the row count of a convolution is its
// width. Zero means that the tensor is absent, and the callers then keep the default or try
// another name.
std::int64_t rowsOf(const weight_map::WeightMap& map, std::string_view name) {
    const mx::array* a = map.find(name);
    return a && a->ndim() > 0 ? a->shape(0) : 0;
}

// The record of the pack's tensors over the defaults: the latent channels
// and each level's width, from the encoder's first convolutions or, without
// an encoder, the decoder's.
vae_config::VAEConfig readConfig(const weight_map::WeightMap& map, const vae_config::VAEConfig& defaults) {
    vae_config::VAEConfig c = defaults;
    c.downsamplePadding = 0;
    if (std::int64_t n = rowsOf(map, "post_quant_conv.weight")) c.latentChannels = n;
    const std::size_t levels = c.blockOutChannels.size();
    for (std::size_t i = 0; i < levels; ++i) {
        std::int64_t n = rowsOf(map, "encoder.down_blocks." + std::to_string(i) + ".resnets.0.conv1.weight");
        // The decoder lists its levels from the deepest up, so the index is mirrored: with 4
        // levels, encoder level 0 corresponds to up block 3.
        if (!n) n = rowsOf(map, "decoder.up_blocks." + std::to_string(levels - 1 - i) + ".resnets.0.conv1.weight");
        if (n) c.blockOutChannels[i] = n;
    }
    return c;
}

// Takes the pack's tensors in the loader's order into the model: arrays by
// their diffusers names onto the module tree, the middle attention's
// layers in place of the model's own, and the latent statistics.
class Taker {
public:
    // The model is held by reference and must outlive the collector.
    Taker(const weight_map::WeightMap& map, AutoencoderKLZedu2& model) : take_(map), model_(model) {}

    // A failure is not reported here: the array is just not queued, which lets the loaders list
    // tensors without a check after each one. The error comes out in finish. The lookup uses the
    // pack's name, and the mapped key is for the module tree.
    void array(const std::string& name) {
        mx::array value;
        take_.array(name, value);
        if (!take_.failed())
            updates_.emplace_back(weight_loader::Zedu2WeightLoader::mapVAEKey(name), std::move(value));
    }
    // A convolution or a norm: weight and bias.
    void pair(const std::string& prefix) {
        array(prefix + ".weight");
        array(prefix + ".bias");
    }
    // The residual block: norm1, conv1, norm2, conv2, then the optional
    // shortcut, whose bias is required once its weight is there.
    void resnet(const std::string& prefix) {
        for (const char* part : {".norm1", ".conv1", ".norm2", ".conv2"}) pair(prefix + part);
        if (!take_.failed() && take_.optional(prefix + ".conv_shortcut.weight")) pair(prefix + ".conv_shortcut");
    }
    // The middle block's attention of `net` ("encoder" or "decoder").
    void attention(const std::string& net) {
        const std::string prefix = net + ".mid_block.attentions.0";
        pair(prefix + ".group_norm");
        // The projections may be quantized, so whole layers replace the model's own instead of
        // plain arrays being assigned. This happens at once, while arrays wait for finish. A later
        // missing tensor therefore leaves the model partly filled, and the loaders drop it.
        auto& mid = model_.child(net)->child_as<mx::nn::ModuleList>("midBlock");
        for (auto [name, key] : {std::pair{".to_q", "toQ"}, std::pair{".to_k", "toK"}, std::pair{".to_v", "toV"},
                                 std::pair{".to_out", "toOut"}}) {
            std::shared_ptr<PackLinear> layer;
            take_.linear(prefix + name, layer);
            if (!take_.failed()) mid[1]->replace_child(key, std::move(layer));
        }
    }
    void statistics() {
        take_.array("bn.running_mean", mean_);
        take_.array("bn.running_var", variance_);
    }

    // The first missing tensor, or the arrays put into the model.
    base::Result<void> finish() {
        // Tested before anything is written, so a missing tensor is reported itself and not as a
        // failure of the update.
        if (take_.failed()) return std::unexpected(take_.error());
        return mx::capture([&] {
            // The queued dotted keys become a tree that matches the modules, and all arrays go in
            // with one update.
            model_.update(mx::nn::unflatten(updates_));
            model_.loadBatchNormStats(mean_, variance_);
        });
    }

private:
    WeightTaker take_;
    AutoencoderKLZedu2& model_;
    std::vector<std::pair<std::string, mx::array>> updates_;
    mx::array mean_, variance_;
};

std::string at(const std::string& prefix, std::size_t i) { return prefix + "." + std::to_string(i); }

base::Result<std::shared_ptr<AutoencoderKLZedu2>> build(const vae_config::VAEConfig& config) {
    return mx::capture([&] { return std::make_shared<AutoencoderKLZedu2>(config); });
}

}  // namespace

base::Result<mx::array> Vae::decode(const mx::array& tokens, int h, int w) const {
    return mx::capture([&] {
        // One token covers 16 × 16 pixels: a 512 × 512 image has h = w = 32 and 1024 tokens.
        mx::array p = latent_utils::unpackSequenceToPatchified(tokens, 16 * h, 16 * w);
        // The statistics belong to the patched channels, so they must be undone before the patches
        // are opened into latentChannels channels at twice the height and width.
        p = latent_utils::denormalizeLatentsWithBatchNorm(p, model->batchNormRunningMean(),
                                                          model->batchNormRunningVar(), kStatsEps);
        const mx::array z = latent_utils::unpatchifyLatents(p, static_cast<int>(config.latentChannels), kPatch);
        // The model runs in bfloat16; going back to float32 before the scaling keeps the final
        // range mapping from being rounded to that type.
        mx::array rgb = mx::astype(model->decode(mx::astype(z, mx::bfloat16)), mx::float32);
        // Maps the decoder's range [-1, 1] to [0, 1]: -1 gives 0, 0 gives 0.5. The clamp below
        // cuts off values that overshoot.
        rgb = mx::add(mx::multiply(rgb, 0.5f), 0.5f);
        return mx::contiguous(mx::minimum(mx::maximum(rgb, mx::array(0.0f)), mx::array(1.0f)));
    });
}

base::Result<mx::array> VaeEncoder::encode(const mx::array& image) const {
    return mx::capture([&] {
        // The inverse of the decoder's range mapping: 0 becomes -1 and 1 stays 1.
        const mx::array x = mx::astype(mx::subtract(mx::multiply(image, 2.0f), 1.0f), mx::bfloat16);
        const mx::array mean = mx::astype(model->encode(x, false), mx::float32);
        // Patching comes first because the statistics have one entry for each patched channel.
        const mx::array p = latent_utils::packLatentsToPatchified(mean, kPatch);
        return latent_utils::normalizeLatentsWithBatchNorm(p, model->batchNormRunningMean(),
                                                           model->batchNormRunningVar(), kStatsEps);
    });
}

base::Result<Vae> loadVae(const weight_map::WeightMap& map, const vae_config::VAEConfig& defaults) {
    // The sizes must be known before the model is built, since its layers are made from this
    // record.
    Vae vae{readConfig(map, defaults), nullptr};
    auto model = build(vae.config);
    if (!model) return std::unexpected(model.error());
    const std::size_t levels = vae.config.blockOutChannels.size();
    Taker take(map, **model);
    take.statistics();
    take.pair("post_quant_conv");
    take.pair("decoder.conv_in");
    take.resnet("decoder.mid_block.resnets.0");
    take.resnet("decoder.mid_block.resnets.1");
    take.attention("decoder");
    // The bound is inclusive because a decoder level has one residual block more than an encoder
    // level: with layersPerBlock 2 it reads blocks 0, 1 and 2.
    for (std::size_t i = 0; i < levels; ++i)
        for (std::int64_t j = 0; j <= vae.config.layersPerBlock; ++j)
            take.resnet(at(at("decoder.up_blocks", i) + ".resnets", static_cast<std::size_t>(j)));
    // The last level already has full resolution and no upsampler, so 4 levels read three of them.
    for (std::size_t i = 0; i + 1 < levels; ++i) take.pair(at("decoder.up_blocks", i) + ".upsamplers.0.conv");
    take.pair("decoder.conv_norm_out");
    take.pair("decoder.conv_out");
    if (auto done = take.finish(); !done) return std::unexpected(done.error());
    vae.model = std::move(*model);
    return vae;
}

base::Result<VaeEncoder> loadVaeEncoder(const weight_map::WeightMap& map, const vae_config::VAEConfig& defaults) {
    VaeEncoder encoder{readConfig(map, defaults), nullptr};
    auto model = build(encoder.config);
    if (!model) return std::unexpected(model.error());
    const std::size_t levels = encoder.config.blockOutChannels.size();
    Taker take(map, **model);
    take.statistics();
    take.pair("encoder.conv_in");
    for (std::size_t i = 0; i < levels; ++i)
        for (std::int64_t j = 0; j < encoder.config.layersPerBlock; ++j)
            take.resnet(at(at("encoder.down_blocks", i) + ".resnets", static_cast<std::size_t>(j)));
    // The deepest level is not reduced further, so it has no downsampler to read.
    for (std::size_t i = 0; i + 1 < levels; ++i) take.pair(at("encoder.down_blocks", i) + ".downsamplers.0.conv");
    take.resnet("encoder.mid_block.resnets.0");
    take.resnet("encoder.mid_block.resnets.1");
    take.attention("encoder");
    take.pair("encoder.conv_norm_out");
    take.pair("encoder.conv_out");
    take.pair("quant_conv");
    if (auto done = take.finish(); !done) return std::unexpected(done.error());
    // Set only after finish has succeeded; on an earlier error the partly filled model is released
    // with the local pointer.
    encoder.model = std::move(*model);
    return encoder;
}

}  // namespace flux
