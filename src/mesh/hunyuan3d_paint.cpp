#include "mesh/hunyuan3d_paint.h"

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/read_file.h"

namespace hunyuan3d_paint {

namespace {

using hunyuan3d::WeightSource;

constexpr std::size_t kConfigLimit = 1 << 20;
constexpr std::string_view kTag = "[hy3d-paint]";
constexpr std::uint32_t kVaeAttentionWidth = 512;

WeightSource paintSource(const weight_map::WeightMap& map) { return {map, kTag, "MissingPaintWeight"}; }

const nlohmann::json& objectOr(const nlohmann::json& root, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto found = root.find(key);
    return found != root.end() && found->is_object() ? *found : empty;
}

using hunyuan3d_paint_unet::LoadChain;

void optF16(const LoadChain& l, const std::string& key, std::optional<mx::array>& into) {
    if (!l.status() || !l.source().map.find(key)) return;
    auto taken = hunyuan3d::ownWeightAs(l.source(), key, mx::float16);
    if (taken) into = std::move(*taken);
}

void resnet(LoadChain& l, const std::string& p, VaeResnet& r) {
    for (auto [name, into] : {std::pair{".norm1.weight", &r.norm1Weight}, {".norm1.bias", &r.norm1Bias},
                              {".conv1.weight", &r.conv1Weight}, {".conv1.bias", &r.conv1Bias},
                              {".norm2.weight", &r.norm2Weight}, {".norm2.bias", &r.norm2Bias},
                              {".conv2.weight", &r.conv2Weight}, {".conv2.bias", &r.conv2Bias}})
        l.tensor(p + name, *into, mx::float16);
    optF16(l, p + ".conv_shortcut.weight", r.shortcutWeight);
    optF16(l, p + ".conv_shortcut.bias", r.shortcutBias);
}

void attention(LoadChain& l, const std::string& p, VaeAttn& a) {
    l.tensor(p + ".group_norm.weight", a.normWeight, mx::float16);
    l.tensor(p + ".group_norm.bias", a.normBias, mx::float16);
    l.linear(p + ".query", kVaeAttentionWidth, a.query);
    l.linear(p + ".key", kVaeAttentionWidth, a.key);
    l.linear(p + ".value", kVaeAttentionWidth, a.value);
    l.linear(p + ".proj_attn", kVaeAttentionWidth, a.projAttn);
}

std::string indexed(std::string_view prefix, std::uint32_t i, std::string_view middle, std::uint32_t j,
                    std::string_view suffix = "") {
    return hunyuan3d::layerKey(prefix, i, hunyuan3d::layerKey(middle, j, suffix));
}

base::Result<SdVae> loadVae(const std::string& folder, float scalingFactor) {
    auto map = hunyuan3d::loadFileWeights(folder, "vae.safetensors", kTag);
    if (!map) return std::unexpected(map.error());
    const WeightSource src = paintSource(*map);
    return hunyuan3d::guarded([&]() -> base::Result<SdVae> {
        LoadChain l(src);
        SdVae v;
        const auto f16 = mx::float16;
        l.conv("encoder.conv_in", v.encoderIn, f16);
        for (std::uint32_t i = 0; i < 4; ++i)
            for (std::uint32_t j = 0; j < 2; ++j)
                resnet(l, indexed("encoder.down_blocks.", i, ".resnets.", j), v.encoderResnets[2 * i + j]);
        for (std::uint32_t i = 0; i < 3; ++i)
            l.conv(hunyuan3d::layerKey("encoder.down_blocks.", i, ".downsamplers.0.conv"), v.downsamplers[i], f16);
        resnet(l, "encoder.mid_block.resnets.0", v.encoderMid0);
        attention(l, "encoder.mid_block.attentions.0", v.encoderMidAttn);
        resnet(l, "encoder.mid_block.resnets.1", v.encoderMid1);
        l.tensor("encoder.conv_norm_out.weight", v.encoderNormWeight, f16);
        l.tensor("encoder.conv_norm_out.bias", v.encoderNormBias, f16);
        l.conv("encoder.conv_out", v.encoderOut, f16);
        l.conv("quant_conv", v.quantConv, f16);
        l.conv("post_quant_conv", v.postQuantConv, f16);
        l.conv("decoder.conv_in", v.decoderIn, f16);
        resnet(l, "decoder.mid_block.resnets.0", v.decoderMid0);
        attention(l, "decoder.mid_block.attentions.0", v.decoderMidAttn);
        resnet(l, "decoder.mid_block.resnets.1", v.decoderMid1);
        for (std::uint32_t i = 0; i < 4; ++i)
            for (std::uint32_t j = 0; j < 3; ++j)
                resnet(l, indexed("decoder.up_blocks.", i, ".resnets.", j), v.decoderResnets[3 * i + j]);
        for (std::uint32_t i = 0; i < 3; ++i)
            l.conv(hunyuan3d::layerKey("decoder.up_blocks.", i, ".upsamplers.0.conv"), v.upsamplers[i], f16);
        l.tensor("decoder.conv_norm_out.weight", v.decoderNormWeight, f16);
        l.tensor("decoder.conv_norm_out.bias", v.decoderNormBias, f16);
        l.conv("decoder.conv_out", v.decoderOut, f16);
        if (!l.status()) return std::unexpected(l.status().error());
        v.scalingFactor = scalingFactor;
        base::logging::info("{} SD2.x VAE ready (scaling_factor {})", kTag, scalingFactor);
        return v;
    });
}

base::Result<PaintConditioner> loadConditioner(const PaintConfig& config, const std::string& folder) {
    PaintConditioner c;
    auto dino = loadDinoGiant(config, folder);
    if (!dino) return std::unexpected(dino.error());
    c.dino = std::move(*dino);
    auto map = hunyuan3d::loadFileWeights(folder, "unet.safetensors", kTag);
    if (!map) return std::unexpected(map.error());
    const WeightSource src = paintSource(*map);
    auto proj = MixedLinear::load(src, "image_proj_model_dino.proj", config.clipEmbeddingsDim);
    if (!proj) return std::unexpected(proj.error());
    c.proj = std::move(*proj);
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

base::Result<std::unique_ptr<hunyuan3d_paint_unet::PaintUnet>> loadUnets(const std::string& folder,
                                                                        const PaintGeometry& geometry) {
    auto unet = std::make_unique<hunyuan3d_paint_unet::PaintUnet>();
    unet->geometry = geometry;
    {
        auto map = hunyuan3d::loadFileWeights(folder, "unet.safetensors");
        if (!map) return std::unexpected(map.error());
        const WeightSource src{*map};
        auto base = hunyuan3d_paint_unet::BaseUnet::load(src, geometry, true);
        if (!base) return std::unexpected(base.error());
        unet->base = std::move(*base);
        for (auto [key, into] : {std::pair{"learned_text_clip_albedo", &unet->textAlbedo},
                                 {"learned_text_clip_mr", &unet->textMr}, {"learned_text_clip_ref", &unet->textRef}}) {
            auto table = hunyuan3d::ownWeight(src, key);
            if (!table) return std::unexpected(table.error());
            *into = std::move(*table);
        }
    }
    auto map = hunyuan3d::loadFileWeights(folder, "unet_dual.safetensors");
    if (!map) return std::unexpected(map.error());
    auto dual = hunyuan3d_paint_unet::BaseUnet::load(WeightSource{*map}, geometry, false);
    if (!dual) return std::unexpected(dual.error());
    unet->dual = std::move(*dual);
    return unet;
}

}  // namespace

std::uint32_t cfgU32(const nlohmann::json& object, const char* key, std::uint32_t fallback) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return fallback;
    if (found->is_number_unsigned()) return static_cast<std::uint32_t>(found->get<std::uint64_t>());
    return static_cast<std::uint32_t>(found->get<std::int64_t>());
}

float cfgF32(const nlohmann::json& object) {
    auto found = object.find("scaling_factor");
    if (found == object.end() || !found->is_number()) return 0.18215f;
    return found->get<float>();
}

PaintConfig readPaintConfig(const nlohmann::json& root) {
    const nlohmann::json& vae = objectOr(root, "vae");
    const nlohmann::json& dino = objectOr(root, "dino");
    const nlohmann::json& proj = objectOr(root, "image_proj");
    PaintConfig c;
    c.scalingFactor = cfgF32(vae);
    c.dinoHidden = cfgU32(dino, "hidden_size", c.dinoHidden);
    c.dinoLayers = cfgU32(dino, "num_layers", c.dinoLayers);
    c.dinoHeads = cfgU32(dino, "num_heads", c.dinoHeads);
    c.dinoPatch = cfgU32(dino, "patch_size", c.dinoPatch);
    c.dinoImageSize = cfgU32(dino, "image_size", c.dinoImageSize);
    c.dinoIntermediate = cfgU32(dino, "intermediate_size", c.dinoIntermediate);
    c.clipEmbeddingsDim = cfgU32(proj, "clip_embeddings_dim", c.clipEmbeddingsDim);
    c.crossAttentionDim = cfgU32(proj, "cross_attention_dim", c.crossAttentionDim);
    c.numContextTokens = cfgU32(proj, "num_context_tokens", c.numContextTokens);
    return c;
}

base::Result<hunyuan3d::DinoEncoder> loadDinoGiant(const PaintConfig& config, const std::string& folder) {
    auto map = hunyuan3d::loadFileWeights(folder, "dino.safetensors", kTag);
    if (!map) return std::unexpected(map.error());
    const hunyuan3d::DinoGeometry geometry{config.dinoHidden, config.dinoLayers,    config.dinoHeads,
                                           config.dinoPatch,  config.dinoImageSize, config.dinoIntermediate};
    return hunyuan3d::loadDinoWeights(paintSource(*map), geometry, hunyuan3d::DinoSize::giant);
}

base::Result<std::unique_ptr<PaintEngine>> PaintEngine::load(const std::string& folder, const PaintGeometry& geometry) {
    if (folder.empty() || folder.front() != '/')
        return base::fail("BadPaintConfig", "the paint folder '" + folder + "' is not an absolute path");
    auto text = base::readFileLimited(folder + "/config.json", kConfigLimit);
    if (!text) return std::unexpected(text.error());
    const nlohmann::json root = nlohmann::json::parse(*text, nullptr, false);
    if (root.is_discarded()) return base::fail("SyntaxError", folder + "/config.json is not JSON");
    auto type = root.is_object() ? root.find("model_type") : root.end();
    if (!root.is_object() || type == root.end() || !type->is_string() ||
        !type->get<std::string>().starts_with("hunyuan3d"))
        return base::fail("BadPaintConfig", "config.json's model_type is not a hunyuan3d name");
    auto engine = std::make_unique<PaintEngine>();
    engine->config = readPaintConfig(root);
    engine->geometry = geometry;
    auto vae = loadVae(folder, engine->config.scalingFactor);
    if (!vae) return std::unexpected(vae.error());
    engine->vae = std::move(*vae);
    auto conditioner = loadConditioner(engine->config, folder);
    if (!conditioner) return std::unexpected(conditioner.error());
    engine->conditioner = std::move(*conditioner);
    auto unet = loadUnets(folder, geometry);
    if (!unet) return std::unexpected(unet.error());
    engine->unet = std::move(*unet);
    base::logging::info("{} paint engine ready (VAE + DINO-giant + 2.5D UNet)", kTag);
    return engine;
}

}  // namespace hunyuan3d_paint
