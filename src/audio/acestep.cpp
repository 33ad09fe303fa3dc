#include "audio/acestep.h"

#include <initializer_list>

#include "base/logger.h"

namespace acestep {
namespace {

using weight_map::WeightMap;

// The length of the named tensor's first axis, or `fallback` when the map lacks it.
std::uint32_t rows(const WeightMap& map, const std::string& name, std::uint32_t fallback) {
    const mx::array* tensor = map.find(name);
    if (tensor == nullptr || tensor->ndim() < 1 || tensor->shape(0) <= 0) return fallback;
    return static_cast<std::uint32_t>(tensor->shape(0));
}

// Heads of `headDim` in the named projection's rows; a width that is not a
// whole number of heads keeps `fallback`, so that the shape check names it.
std::uint32_t heads(const WeightMap& map, const std::string& name, std::uint32_t headDim, std::uint32_t fallback) {
    const std::uint32_t width = rows(map, name, 0);
    if (width == 0 || headDim == 0 || width % headDim != 0) return fallback;
    return width / headDim;
}

std::uint32_t layers(const WeightMap& map, const std::string& prefix, std::uint32_t fallback) {
    const int n = weight_map::numberedCount(map, prefix);
    return n == 0 ? fallback : static_cast<std::uint32_t>(n);
}

// The first failure among `checks`.
base::Result<void> firstFailure(std::initializer_list<base::Result<void>> checks) {
    for (const base::Result<void>& check : checks)
        if (!check) return check;
    return {};
}

int i32(std::uint32_t v) { return static_cast<int>(v); }

// Tensor `name` is there, of the shape `expected`: the generator takes every
// tensor it names, so a pack without one is refused at load, not at its
// first request.
base::Result<void> needShape(const WeightMap& map, const std::string& name, const mx::Shape& expected) {
    if (map.find(name) == nullptr) return base::fail("MissingAceStepWeight", name);
    return weight_map::checkShape(map, name, expected);
}

// The linear layer under `prefix` is there (its biases with its scales) and maps `in` to `out`.
base::Result<void> needLinear(const WeightMap& map, const std::string& prefix, int in, int out) {
    if (map.find(prefix + ".weight") == nullptr) return base::fail("MissingAceStepWeight", prefix + ".weight");
    if (map.find(prefix + ".scales") != nullptr && map.find(prefix + ".biases") == nullptr)
        return base::fail("MissingAceStepWeight", prefix + ".biases");
    return weight_map::checkLinear(map, prefix, in, out);
}

// A gated feed-forward block from `hidden` through its gate's rows and back.
base::Result<void> checkMlp(const WeightMap& map, const std::string& prefix, int hidden) {
    const int width = i32(rows(map, prefix + ".gate_proj.weight", 0));
    return firstFailure({needLinear(map, prefix + ".gate_proj", hidden, width),
                         needLinear(map, prefix + ".up_proj", hidden, width),
                         needLinear(map, prefix + ".down_proj", width, hidden)});
}

// Query, key, value and output projections with their head norms.
base::Result<void> checkAttention(const WeightMap& map, const std::string& prefix, int hidden, int heads, int kvHeads,
                                  int headDim) {
    return firstFailure({needLinear(map, prefix + ".q_proj", hidden, heads * headDim),
                         needLinear(map, prefix + ".k_proj", hidden, kvHeads * headDim),
                         needLinear(map, prefix + ".v_proj", hidden, kvHeads * headDim),
                         needLinear(map, prefix + ".o_proj", heads * headDim, hidden),
                         needShape(map, prefix + ".q_norm.weight", {headDim}),
                         needShape(map, prefix + ".k_norm.weight", {headDim})});
}

// `count` pre-norm layers "<prefix>.layers.N" of the encoders' kind.
base::Result<void> checkEncoderLayers(const WeightMap& map, const std::string& prefix, std::uint32_t count, int hidden,
                                      int heads, int kvHeads, int headDim) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i);
        auto checked = firstFailure({needShape(map, p + ".input_layernorm.weight", {hidden}),
                                     needShape(map, p + ".post_attention_layernorm.weight", {hidden}),
                                     checkAttention(map, p + ".self_attn", hidden, heads, kvHeads, headDim),
                                     checkMlp(map, p + ".mlp", hidden)});
        if (!checked) return checked;
    }
    return {};
}

base::Result<void> checkDitLayers(const WeightMap& map, const Config& c) {
    const int hidden = i32(c.ditHidden), heads = i32(c.ditHeads), kvHeads = i32(c.ditKvHeads), headDim = i32(c.headDim);
    for (std::uint32_t i = 0; i < c.ditLayers; ++i) {
        const std::string p = "decoder.layers." + std::to_string(i);
        auto checked = firstFailure({needShape(map, p + ".scale_shift_table", {1, 6, hidden}),
                                     needShape(map, p + ".self_attn_norm.weight", {hidden}),
                                     needShape(map, p + ".cross_attn_norm.weight", {hidden}),
                                     needShape(map, p + ".mlp_norm.weight", {hidden}),
                                     checkAttention(map, p + ".self_attn", hidden, heads, kvHeads, headDim),
                                     checkAttention(map, p + ".cross_attn", hidden, heads, kvHeads, headDim),
                                     checkMlp(map, p + ".mlp", hidden)});
        if (!checked) return checked;
    }
    return {};
}

// The encoders' and the transformer's tensors outside their layers.
base::Result<void> checkModelEnds(const WeightMap& model, const Config& c, int textHidden) {
    const int enc = i32(c.encHidden), dit = i32(c.ditHidden), latent = i32(c.latentChannels);
    const int patch = i32(c.patchSize);
    return firstFailure({needShape(model, "silence_latent", {1, -1, latent}),
                         needLinear(model, "encoder.text_projector", textHidden, enc),
                         needLinear(model, "encoder.lyric_encoder.embed_tokens", textHidden, enc),
                         needShape(model, "encoder.lyric_encoder.norm.weight", {enc}),
                         needLinear(model, "encoder.timbre_encoder.embed_tokens", latent, enc),
                         needShape(model, "encoder.timbre_encoder.special_token", {1, 1, enc}),
                         needShape(model, "encoder.timbre_encoder.norm.weight", {enc}),
                         needLinear(model, "decoder.condition_embedder", enc, dit),
                         needShape(model, "decoder.proj_in.weight", {dit, patch, 3 * latent}),
                         needShape(model, "decoder.scale_shift_table", {1, 2, dit}),
                         needShape(model, "decoder.norm_out.weight", {dit}),
                         needShape(model, "decoder.proj_out.weight", {latent, patch, dit})});
}

}  // namespace

Config packConfig(const WeightMap& model, const WeightMap& textEncoder) {
    Config c;
    c.ditHidden = rows(model, "decoder.norm_out.weight", c.ditHidden);
    c.headDim = rows(model, "decoder.layers.0.self_attn.q_norm.weight", c.headDim);
    c.ditHeads = heads(model, "decoder.layers.0.self_attn.q_proj.weight", c.headDim, c.ditHeads);
    c.ditKvHeads = heads(model, "decoder.layers.0.self_attn.k_proj.weight", c.headDim, c.ditKvHeads);
    c.ditLayers = layers(model, "decoder.layers.", c.ditLayers);
    const std::string lyric = "encoder.lyric_encoder.";
    c.encHidden = rows(model, lyric + "norm.weight", c.encHidden);
    c.encHeads = heads(model, lyric + "layers.0.self_attn.q_proj.weight", c.headDim, c.encHeads);
    c.encKvHeads = heads(model, lyric + "layers.0.self_attn.k_proj.weight", c.headDim, c.encKvHeads);
    c.lyricLayers = layers(model, lyric + "layers.", c.lyricLayers);
    c.timbreLayers = layers(model, "encoder.timbre_encoder.layers.", c.timbreLayers);
    if (const mx::array* silence = model.find("silence_latent"); silence && silence->ndim() == 3)
        c.latentChannels = static_cast<std::uint32_t>(silence->shape(2));
    c.textHeadDim = rows(textEncoder, "layers.0.self_attn.q_norm.weight", c.textHeadDim);
    c.textHeads = heads(textEncoder, "layers.0.self_attn.q_proj.weight", c.textHeadDim, c.textHeads);
    c.textKvHeads = heads(textEncoder, "layers.0.self_attn.k_proj.weight", c.textHeadDim, c.textKvHeads);
    c.textLayers = layers(textEncoder, "layers.", c.textLayers);
    return c;
}

base::Result<void> checkPackShapes(const WeightMap& model, const WeightMap& textEncoder, const Config& config) {
    const mx::array* table = textEncoder.find("embed_tokens.weight");
    const int textHidden = table && table->ndim() == 2 ? table->shape(1) : -1;
    const int enc = i32(config.encHidden), encHeads = i32(config.encHeads), encKv = i32(config.encKvHeads);
    const int headDim = i32(config.headDim);
    return firstFailure(
        {checkModelEnds(model, config, textHidden),
         checkEncoderLayers(model, "encoder.lyric_encoder.", config.lyricLayers, enc, encHeads, encKv, headDim),
         checkEncoderLayers(model, "encoder.timbre_encoder.", config.timbreLayers, enc, encHeads, encKv, headDim),
         checkDitLayers(model, config),
         checkEncoderLayers(textEncoder, "", config.textLayers, textHidden, i32(config.textHeads),
                            i32(config.textKvHeads), i32(config.textHeadDim)),
         needShape(textEncoder, "norm.weight", {textHidden})});
}

base::Result<weight_map::WeightMap> loadFileWeights(const std::string& folder, const std::string& file) {
    auto weights = weight_map::loadFile(folder + "/" + file);
    if (!weights) return std::unexpected(weights.error());
    base::logging::info("[acestep] loaded {} tensors from {}", weights->size(), file);
    return weights;
}

}  // namespace acestep
