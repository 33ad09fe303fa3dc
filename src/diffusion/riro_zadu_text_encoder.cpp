#include "diffusion/riro_zadu_text_encoder.h"

#include <cmath>

#include "models/model.h"
#include "mx/ops.h"

namespace riro_zadu {
namespace {

constexpr const char* kPrefix = "model.language_model.";

qwen_layers::LayerShape layerShape(const TextEncoderGeometry& g) {
    return {.hidden = g.hidden, .intermediate = g.intermediate, .heads = g.heads, .kvHeads = g.kvHeads,
            .headDim = g.headDim, .rmsNormEps = g.rmsEps};
}

}  // namespace

void takeTextLayer(WeightTaker& take, const TextEncoderGeometry& g, const std::string& p,
                   diffusion::TowerLayerWeights& layer) {
    const int q = g.heads * g.headDim, kv = g.kvHeads * g.headDim;
    take.norm(p + ".input_layernorm", g.hidden, layer.inputNorm);
    take.norm(p + ".post_attention_layernorm", g.hidden, layer.postNorm);
    take.linear(p + ".self_attn.q_proj", g.hidden, q, false, layer.q);
    take.linear(p + ".self_attn.k_proj", g.hidden, kv, false, layer.k);
    take.linear(p + ".self_attn.v_proj", g.hidden, kv, false, layer.v);
    take.linear(p + ".self_attn.o_proj", q, g.hidden, false, layer.o);
    take.norm(p + ".self_attn.q_norm", g.headDim, layer.qNorm);
    take.norm(p + ".self_attn.k_norm", g.headDim, layer.kNorm);
    take.linear(p + ".mlp.gate_proj", g.hidden, g.intermediate, false, layer.gate);
    take.linear(p + ".mlp.up_proj", g.hidden, g.intermediate, false, layer.up);
    take.linear(p + ".mlp.down_proj", g.intermediate, g.hidden, false, layer.down);
}

base::Result<std::vector<std::shared_ptr<qwen_layers::DecoderLayer>>> buildTextLayers(
    std::vector<diffusion::TowerLayerWeights> weights, const TextEncoderGeometry& geometry) {
    return mx::capture([&] {
        std::vector<std::shared_ptr<qwen_layers::DecoderLayer>> layers;
        for (diffusion::TowerLayerWeights& w : weights) {
            auto layer = std::make_shared<qwen_layers::DecoderLayer>(layerShape(geometry));
            diffusion::setWeights(*layer, std::move(w));
            layers.push_back(std::move(layer));
        }
        return layers;
    });
}

mx::array rotateHalf(const mx::array& x, const RotaryTables& tables) {
    const int length = x.shape(2), d = x.shape(3), half = d / 2;
    const mx::array cos = mx::reshape(tables.cos, {1, 1, length, d});
    const mx::array sin = mx::reshape(tables.sin, {1, 1, length, d});
    const mx::Shape end{x.shape(0), x.shape(1), length, d};
    const mx::array x1 = mx::slice(x, {0, 0, 0, 0}, {end[0], end[1], length, half});
    const mx::array x2 = mx::slice(x, {0, 0, 0, half}, end);
    const mx::array rotated = mx::concatenate({mx::negative(x2), x1}, -1);
    return mx::add(mx::multiply(x, cos), mx::multiply(rotated, sin));
}

mx::array TextEncoder::layerForward(std::size_t i, const mx::array& h, const mx::array& mask,
                                    const RotaryTables& rope) const {
    const mx::array out =
        (*layers.at(i))(h, mask, nullptr, [&rope](const mx::array& x) { return rotateHalf(x, rope); });
    return mx::astype(out, h.dtype());
}

const MfLinear& TextEncoder::linear(std::size_t i, const std::string& path) const {
    return diffusion::towerLinear(*layers.at(i), path);
}

base::Result<TextEncoder> loadTextEncoder(const std::string& packFolder, mx::Dtype dtype,
                                          const TextEncoderGeometry& geometry) {
    auto map = model::loadWeightsOpt(packFolder + "/text_encoder", false);
    if (!map) return std::unexpected(map.error());
    TextEncoder encoder;
    encoder.geometry = geometry;
    encoder.dtype = dtype;
    WeightTaker take(*map, dtype);
    const std::string prefix = kPrefix;
    take.tensor(prefix + "embed_tokens.weight", {-1, geometry.hidden}, encoder.embedTokens);
    std::vector<diffusion::TowerLayerWeights> layers;
    for (int i = 0; i < geometry.layers && !take.failed(); ++i)
        takeTextLayer(take, geometry, prefix + "layers." + std::to_string(i), layers.emplace_back());
    take.norm(prefix + "norm", geometry.hidden, encoder.norm);
    if (take.failed()) return std::unexpected(take.error());
    auto built = buildTextLayers(std::move(layers), geometry);
    if (!built) return std::unexpected(built.error());
    encoder.layers = std::move(*built);
    return encoder;
}

RotaryTables buildTeRope(int tokens, const TextEncoderGeometry& geometry, mx::Dtype dtype) {
    const int d = geometry.headDim, half = d / 2;
    std::vector<float> cos(static_cast<std::size_t>(tokens) * d), sin(cos.size());
    for (int p = 0; p < tokens; ++p) {
        for (int k = 0; k < half; ++k) {
            const double angle = p * std::pow(geometry.ropeBase, -2.0 * k / d);
            const std::size_t at = static_cast<std::size_t>(p) * d + k;
            cos[at] = cos[at + half] = static_cast<float>(std::cos(angle));
            sin[at] = sin[at + half] = static_cast<float>(std::sin(angle));
        }
    }
    return {mx::astype(mx::array(cos.data(), {tokens, d}), dtype), mx::astype(mx::array(sin.data(), {tokens, d}), dtype)};
}

}  // namespace riro_zadu
