#include "diffusion/krea_geometry.h"

#include <string>

namespace krea {
namespace {

// The rows of the named tensor, or `fallback` when the map lacks it.
std::uint32_t rows(const weight_map::WeightMap& map, const std::string& name, std::uint32_t fallback) {
    const mx::array* tensor = map.find(name);
    if (tensor == nullptr || tensor->ndim() < 1 || tensor->shape(0) <= 0) return fallback;
    return static_cast<std::uint32_t>(tensor->shape(0));
}

// Heads of kHeadDim in the named projection's rows; a width that is not a
// whole number of heads keeps `fallback` so that the loader names the tensor.
std::uint32_t heads(const weight_map::WeightMap& map, const std::string& name, std::uint32_t fallback) {
    const std::uint32_t width = rows(map, name, 0);
    if (width == 0 || width % kHeadDim != 0) return fallback;
    return width / kHeadDim;
}

ConditionerConfig conditionerGeometry(const weight_map::WeightMap& map) {
    const std::string prefix = map.find("language_model.embed_tokens.weight") ? "language_model." : "";
    ConditionerConfig c;
    if (const mx::array* table = map.find(prefix + "embed_tokens.weight"); table && table->ndim() == 2)
        c.hidden = static_cast<std::uint32_t>(table->shape(1));
    const std::string layer = prefix + "layers.0.";
    c.heads = heads(map, layer + "self_attn.q_proj.weight", c.heads);
    c.kvHeads = heads(map, layer + "self_attn.k_proj.weight", c.kvHeads);
    c.mlpHidden = rows(map, layer + "mlp.gate_proj.weight", c.mlpHidden);
    return c;
}

// The smallest ratio whose width rule gives the fusion MLP `width` rows.
std::uint32_t mlpRatio(DitConfig c, std::uint32_t width) {
    for (std::uint32_t ratio = 1; ratio <= 16; ++ratio) {
        c.mlpRatio = ratio;
        if (c.textMlpHidden() == width) return ratio;
    }
    return DitConfig{}.mlpRatio;
}

DitConfig ditGeometry(const weight_map::WeightMap& map) {
    DitConfig c;
    c.dim = rows(map, "first.weight", c.dim);
    c.textDim = rows(map, "txtmlp.0.scale", c.textDim);
    if (const int blocks = weight_map::numberedCount(map, "blocks."); blocks > 0)
        c.depth = static_cast<std::uint32_t>(blocks);
    c.heads = heads(map, "blocks.0.attn.wq.weight", c.heads);
    c.kvHeads = heads(map, "blocks.0.attn.wk.weight", c.kvHeads);
    c.mlpHidden = rows(map, "blocks.0.mlp.gate.weight", c.mlpHidden);
    const std::string fusion = "txtfusion.layerwise_blocks.0.";
    c.textHeads = heads(map, fusion + "attn.wq.weight", c.textHeads);
    if (const std::uint32_t width = rows(map, fusion + "mlp.gate.weight", 0); width != 0) c.mlpRatio = mlpRatio(c, width);
    return c;
}

}  // namespace

Geometry packGeometry(const weight_map::WeightMap& textEncoder, const weight_map::WeightMap& transformer) {
    return {ditGeometry(transformer), conditionerGeometry(textEncoder)};
}

}  // namespace krea
