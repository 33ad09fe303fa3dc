/*
 * Builds the text encoder from a pack: it reads the dimensions from tensor shapes, unpacks the
 * token table, collects each layer's weights and puts them all into a tower of that size. The
 * geometry comes first because it sets both how many layers are taken and the shape of the tower.
 * One WeightTaker serves the whole load and remembers its first failure, so several lookups can
 * share one check. The tower is built only after that check has passed.
 */
#include "diffusion/flux_text_encoder.h"

#include <string_view>

#include "base/logger.h"
#include "diffusion/flux_linear.h"
#include "diffusion/tower_layer.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace flux {
namespace {

constexpr std::uint32_t kMaxLayers = 256;

// Dimension 0 of the named tensor, or 0 when it is absent.
std::uint32_t rowsOf(const weight_map::WeightMap& map, std::string_view name) {
    // A scalar tensor has no dimension 0, so it counts as absent too.
    const mx::array* a = map.find(name);
    return a && a->ndim() > 0 ? static_cast<std::uint32_t>(a->shape(0)) : 0;
}

std::uint32_t orDefault(std::uint32_t value, std::uint32_t fallback) { return value ? value : fallback; }

// Each value a tensor can tell replaces its default; ropeTheta and rmsEps have no such tensor and
// stay as given.
TextEncoderGeometry readGeometry(const weight_map::WeightMap& map, const TextEncoderGeometry& defaults) {
    TextEncoderGeometry g = defaults;
    g.hidden = orDefault(rowsOf(map, "layers.0.input_layernorm.weight"), defaults.hidden);
    g.headDim = orDefault(rowsOf(map, "layers.0.self_attn.q_norm.weight"), defaults.headDim);
    const std::uint32_t qRows = rowsOf(map, "layers.0.self_attn.q_proj.weight");
    const std::uint32_t kRows = rowsOf(map, "layers.0.self_attn.k_proj.weight");
    // Packing shrinks only the last dimension, so the row count is still the projection's full
    // output width: 4096 rows with a head dim of 128 give 32 heads, and 1024 key rows give 8.
    // headDim must therefore be settled before this.
    g.heads = qRows ? qRows / g.headDim : defaults.heads;
    g.kvHeads = kRows ? kRows / g.headDim : defaults.kvHeads;
    g.intermediate = orDefault(rowsOf(map, "layers.0.mlp.gate_proj.weight"), defaults.intermediate);
    // Counts up from layer 0 and stops at the first gap, so layers numbered after a missing one
    // are not seen.
    std::uint32_t count = 0;
    while (count < kMaxLayers && map.find("layers." + std::to_string(count) + ".input_layernorm.weight")) ++count;
    g.layers = orDefault(count, defaults.layers);
    g.vocab = orDefault(rowsOf(map, "embed_tokens.weight"), defaults.vocab);
    return g;
}

// After a failed lookup the remaining takes do nothing, so the layer may be left part filled; the
// caller must check the taker before using it.
void takeLayer(WeightTaker& take, const std::string& prefix, diffusion::TowerLayerWeights& layer) {
    take.array(prefix + ".input_layernorm.weight", layer.inputNorm);
    take.array(prefix + ".post_attention_layernorm.weight", layer.postNorm);
    take.linear(prefix + ".self_attn.q_proj", layer.q);
    take.linear(prefix + ".self_attn.k_proj", layer.k);
    take.linear(prefix + ".self_attn.v_proj", layer.v);
    take.linear(prefix + ".self_attn.o_proj", layer.o);
    take.array(prefix + ".self_attn.q_norm.weight", layer.qNorm);
    take.array(prefix + ".self_attn.k_norm.weight", layer.kNorm);
    take.linear(prefix + ".mlp.gate_proj", layer.gate);
    take.linear(prefix + ".mlp.up_proj", layer.up);
    take.linear(prefix + ".mlp.down_proj", layer.down);
    // The products take bfloat16 rows, as the table and the weights are:
    // the tower's norms hand them float32.
    for (QLinear* l : {&layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down})
        l->inputType = mx::bfloat16;
}

qwen_layers::LayerShape layerShape(const TextEncoderGeometry& g) {
    return {.hidden = static_cast<int>(g.hidden), .intermediate = static_cast<int>(g.intermediate),
            .heads = static_cast<int>(g.heads), .kvHeads = static_cast<int>(g.kvHeads),
            .headDim = static_cast<int>(g.headDim), .rmsNormEps = g.rmsEps};
}

}  // namespace

base::Result<TextEncoder> loadTextEncoder(const std::string& packFolder, const TextEncoderGeometry& defaults) {
    auto map = model::loadWeightsOpt(packFolder + "/text_encoder", false);
    if (!map) return std::unexpected(map.error());
    TextEncoder encoder;
    encoder.geometry = readGeometry(*map, defaults);
    const TextEncoderGeometry& g = encoder.geometry;
    base::logging::info("[flux] text encoder: hidden={} layers={} heads={}/{} inter={}", g.hidden, g.layers, g.heads,
                        g.kvHeads, g.intermediate);

    // The taker keeps a reference to the map, which has to outlive it.
    WeightTaker take(*map);
    mx::array tableWords, tableScales, tableBiases;
    take.array("embed_tokens.weight", tableWords);
    take.array("embed_tokens.scales", tableScales);
    take.array("embed_tokens.biases", tableBiases);
    // Checked here because the next line reads the shapes of these arrays.
    if (take.failed()) return std::unexpected(take.error());
    // For a 2560-wide table with 320 words and 40 scales per row, 320 × 32 / 40 = 256 bits per
    // group, which is 4 bits at group size 64.
    const QuantGeometry q = inferQuantGeometryOf(tableWords, tableScales);
    auto table = mx::capture([&] {
        mx::array t = mx::dequantize(tableWords, tableScales, tableBiases, static_cast<int>(q.groupSize),
                                     static_cast<int>(q.bits), "affine", mx::bfloat16);
        // MLX is lazy: evaluating inside the capture does the unpacking once, now, and lets a
        // failure be returned from the load instead of surfacing at a later lookup.
        t.eval();
        return t;
    });
    if (!table) return std::unexpected(table.error());
    encoder.embedding = std::move(*table);

    mx::array finalNorm;
    take.array("norm.weight", finalNorm);
    std::vector<diffusion::TowerLayerWeights> layers(g.layers);
    // Stops at the first layer with a missing tensor; the check after the loop also covers the
    // final norm taken before it.
    for (std::uint32_t i = 0; i < g.layers && !take.failed(); ++i)
        takeLayer(take, "layers." + std::to_string(i), layers[i]);
    if (take.failed()) return std::unexpected(take.error());
    auto tower = mx::capture([&] {
        auto t = std::make_shared<qwen3_tower::Qwen3Tower>(layerShape(g), static_cast<int>(g.layers),
                                                           static_cast<int>(g.vocab), g.ropeTheta);
        // Puts the unpacked table in place of the tower's own embedding, so the tower looks tokens
        // up in the same values that encoder.embedding holds.
        t->replace_child("embed_tokens", std::make_shared<mx::nn::Embedding>(encoder.embedding));
        t->update(mx::nn::unflatten({{"norm.weight", finalNorm}}));
        // Each entry is moved into its tower layer, so the layers vector must not be read after
        // this loop.
        for (std::uint32_t i = 0; i < g.layers; ++i)
            diffusion::setWeights(*t->child_list("layers")[i], std::move(layers[i]));
        return t;
    });
    if (!tower) return std::unexpected(tower.error());
    encoder.tower = std::move(*tower);
    return encoder;
}

}  // namespace flux
