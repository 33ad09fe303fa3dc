/*
 * Builds a complete PaintEngine from a paint folder. The folder is opened first, which yields the
 * configuration, the geometry and the weight maps; the autoencoder, the conditioner and the UNets
 * are then filled from those maps in that order. The first error ends the load and drops whatever
 * was built so far. The autoencoder's many tensors go through one LoadChain whose status is tested
 * at the end, whereas the other stages test each result as it arrives.
 */
#include "mesh/hunyuan3d_paint.h"

#include "base/logger.h"
#include "mesh/hunyuan3d_paint_layout.h"

namespace hunyuan3d_paint {

namespace {

using hunyuan3d::WeightSource;

constexpr std::string_view kTag = "[hy3d-paint]";

// The returned source refers to `map` without copying it, so the map has to outlive every use of
// the source.
WeightSource paintSource(const weight_map::WeightMap& map) { return {map, kTag, "MissingPaintWeight"}; }

using hunyuan3d_paint_unet::LoadChain;

// Absence is normal for these tensors and leaves `into` empty. The map is asked first because
// ownWeightAs would log a missing name as an error. Nothing is read once the chain has failed.
void optF16(const LoadChain& l, const std::string& key, std::optional<mx::array>& into) {
    if (!l.status() || !l.source().map.find(key)) return;
    auto taken = hunyuan3d::ownWeightAs(l.source(), key, mx::float16);
    if (taken) into = std::move(*taken);
}

// Pairs each name suffix with the address of its field, so one loop fills the eight required
// tensors. The two shortcut tensors are looked up separately, since a block without them adds its
// input unchanged.
void resnet(LoadChain& l, const std::string& p, VaeResnet& r) {
    for (auto [name, into] : {std::pair{".norm1.weight", &r.norm1Weight}, {".norm1.bias", &r.norm1Bias},
                              {".conv1.weight", &r.conv1Weight}, {".conv1.bias", &r.conv1Bias},
                              {".norm2.weight", &r.norm2Weight}, {".norm2.bias", &r.norm2Bias},
                              {".conv2.weight", &r.conv2Weight}, {".conv2.bias", &r.conv2Bias}})
        l.tensor(p + name, *into, mx::float16);
    optF16(l, p + ".conv_shortcut.weight", r.shortcutWeight);
    optF16(l, p + ".conv_shortcut.bias", r.shortcutBias);
}

// One width serves all four projections, because the single head spans every channel of the
// feature map.
void attention(LoadChain& l, const std::string& p, std::uint32_t width, VaeAttn& a) {
    l.tensor(p + ".group_norm.weight", a.normWeight, mx::float16);
    l.tensor(p + ".group_norm.bias", a.normBias, mx::float16);
    l.linear(p + ".query", width, a.query);
    l.linear(p + ".key", width, a.key);
    l.linear(p + ".value", width, a.value);
    l.linear(p + ".proj_attn", width, a.projAttn);
}

// The inner call builds the tail, which the outer call appends: ("encoder.down_blocks.", 1,
// ".resnets.", 0) gives "encoder.down_blocks.1.resnets.0".
std::string indexed(std::string_view prefix, std::uint32_t i, std::string_view middle, std::uint32_t j,
                    std::string_view suffix = "") {
    return hunyuan3d::layerKey(prefix, i, hunyuan3d::layerKey(middle, j, suffix));
}

base::Result<SdVae> loadVae(const weight_map::WeightMap& map, const PaintGeometry& geometry, float scalingFactor) {
    const WeightSource src = paintSource(map);
    // The last encoder level, index 3, sets the width of both middle attention blocks: 512 with
    // the default geometry.
    const std::uint32_t attentionWidth = geometry.vaeWidths[kLevels - 1];
    // The body runs under guarded, so an exception thrown by the array runtime while a tensor is
    // converted comes back as MlxError.
    return hunyuan3d::guarded([&]() -> base::Result<SdVae> {
        LoadChain l(src);
        SdVae v;
        const auto f16 = mx::float16;
        l.conv("encoder.conv_in", v.encoderIn, f16);
        // Four levels of two blocks fill the eight slots in order; the last, level 3 block 1,
        // lands at 2 × 3 + 1 = 7.
        for (std::uint32_t i = 0; i < 4; ++i)
            for (std::uint32_t j = 0; j < 2; ++j)
                resnet(l, indexed("encoder.down_blocks.", i, ".resnets.", j), v.encoderResnets[2 * i + j]);
        // The fourth level has no downsampler. Three halvings of the side make up the factor of 8
        // between view pixels and latent cells.
        for (std::uint32_t i = 0; i < 3; ++i)
            l.conv(hunyuan3d::layerKey("encoder.down_blocks.", i, ".downsamplers.0.conv"), v.downsamplers[i], f16);
        resnet(l, "encoder.mid_block.resnets.0", v.encoderMid0);
        attention(l, "encoder.mid_block.attentions.0", attentionWidth, v.encoderMidAttn);
        resnet(l, "encoder.mid_block.resnets.1", v.encoderMid1);
        l.tensor("encoder.conv_norm_out.weight", v.encoderNormWeight, f16);
        l.tensor("encoder.conv_norm_out.bias", v.encoderNormBias, f16);
        l.conv("encoder.conv_out", v.encoderOut, f16);
        l.conv("quant_conv", v.quantConv, f16);
        l.conv("post_quant_conv", v.postQuantConv, f16);
        l.conv("decoder.conv_in", v.decoderIn, f16);
        resnet(l, "decoder.mid_block.resnets.0", v.decoderMid0);
        attention(l, "decoder.mid_block.attentions.0", attentionWidth, v.decoderMidAttn);
        resnet(l, "decoder.mid_block.resnets.1", v.decoderMid1);
        // The decoder has three blocks per level, so the stride is 3 and the last block lands at 3
        // × 3 + 2 = 11. These loops must stay in step with the array sizes in SdVae.
        for (std::uint32_t i = 0; i < 4; ++i)
            for (std::uint32_t j = 0; j < 3; ++j)
                resnet(l, indexed("decoder.up_blocks.", i, ".resnets.", j), v.decoderResnets[3 * i + j]);
        for (std::uint32_t i = 0; i < 3; ++i)
            l.conv(hunyuan3d::layerKey("decoder.up_blocks.", i, ".upsamplers.0.conv"), v.upsamplers[i], f16);
        l.tensor("decoder.conv_norm_out.weight", v.decoderNormWeight, f16);
        l.tensor("decoder.conv_norm_out.bias", v.decoderNormBias, f16);
        l.conv("decoder.conv_out", v.decoderOut, f16);
        // The loading calls above return nothing that is checked, so this test is what keeps a
        // partly filled autoencoder from being handed out.
        if (!l.status()) return std::unexpected(l.status().error());
        v.scalingFactor = scalingFactor;
        base::logging::info("{} SD2.x VAE ready (scaling_factor {})", kTag, scalingFactor);
        return v;
    });
}

// Draws on two maps: the encoder comes from the DINO file, the projection and its norm from the
// main UNet file. No guarded wrapper is needed around the projection and norm loads, as
// MixedLinear::load and ownWeightAs already turn array exceptions into errors.
base::Result<PaintConditioner> loadConditioner(const PaintConfig& config, const PaintMaps& maps) {
    PaintConditioner c;
    auto dino = loadDinoGiant(config, maps.dino);
    if (!dino) return std::unexpected(dino.error());
    c.dino = std::move(*dino);
    const WeightSource src = paintSource(maps.unet);
    auto proj = MixedLinear::load(src, "image_proj_model_dino.proj", config.clipEmbeddingsDim);
    if (!proj) return std::unexpected(proj.error());
    c.proj = std::move(*proj);
    // The norm tensors are converted to float32 whatever their stored type, unlike the float16
    // weights of the autoencoder.
    auto weight = hunyuan3d::ownWeightAs(src, "image_proj_model_dino.norm.weight", mx::float32);
    if (!weight) return std::unexpected(weight.error());
    auto bias = hunyuan3d::ownWeightAs(src, "image_proj_model_dino.norm.bias", mx::float32);
    if (!bias) return std::unexpected(bias.error());
    c.normWeight = std::move(*weight);
    c.normBias = std::move(*bias);
    c.numContextTokens = config.numContextTokens;
    c.crossAttentionDim = config.crossAttentionDim;
    return c;
}

base::Result<std::unique_ptr<hunyuan3d_paint_unet::PaintUnet>> loadUnets(const PaintMaps& maps,
                                                                        const PaintGeometry& geometry) {
    auto unet = std::make_unique<hunyuan3d_paint_unet::PaintUnet>();
    unet->geometry = geometry;
    // Only the map is given, so the default tag and error name of WeightSource apply here, not
    // those of paintSource.
    const WeightSource src{maps.unet};
    auto base = hunyuan3d_paint_unet::BaseUnet::load(src, geometry, true);
    if (!base) return std::unexpected(base.error());
    unet->base = std::move(*base);
    // The text tables keep their stored type, since ownWeight does no conversion. Each name is
    // paired with the address of its destination in the heap-allocated UNet record.
    for (auto [key, into] : {std::pair{"learned_text_clip_albedo", &unet->textAlbedo},
                             {"learned_text_clip_mr", &unet->textMr}, {"learned_text_clip_ref", &unet->textRef}}) {
        auto table = hunyuan3d::ownWeight(src, key);
        if (!table) return std::unexpected(table.error());
        *into = std::move(*table);
    }
    auto dual = hunyuan3d_paint_unet::BaseUnet::load(WeightSource{maps.dual}, geometry, false);
    if (!dual) return std::unexpected(dual.error());
    unet->dual = std::move(*dual);
    return unet;
}

}  // namespace

base::Result<hunyuan3d::DinoEncoder> loadDinoGiant(const PaintConfig& config, const weight_map::WeightMap& map) {
    return hunyuan3d::loadDinoWeights(paintSource(map), dinoGeometry(config), hunyuan3d::DinoSize::giant);
}

// The weight maps belong to the local `opened` and go away on return; the networks stay valid
// because their arrays hold their own references.
base::Result<std::unique_ptr<PaintEngine>> PaintEngine::load(const std::string& folder) {
    auto opened = openPaintFolder(folder);
    if (!opened) return std::unexpected(opened.error());
    auto engine = std::make_unique<PaintEngine>();
    // Configuration and geometry are stored before any network is loaded, because the stages below
    // read their sizes from the engine.
    engine->config = opened->config;
    engine->geometry = opened->geometry;
    auto vae = loadVae(opened->maps.vae, engine->geometry, engine->config.scalingFactor);
    if (!vae) return std::unexpected(vae.error());
    engine->vae = std::move(*vae);
    auto conditioner = loadConditioner(engine->config, opened->maps);
    if (!conditioner) return std::unexpected(conditioner.error());
    engine->conditioner = std::move(*conditioner);
    auto unet = loadUnets(opened->maps, engine->geometry);
    if (!unet) return std::unexpected(unet.error());
    engine->unet = std::move(*unet);
    base::logging::info("{} paint engine ready (VAE + DINO-giant + 2.5D UNet)", kTag);
    return engine;
}

}  // namespace hunyuan3d_paint
