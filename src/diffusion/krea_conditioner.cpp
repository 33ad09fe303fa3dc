/*
 * Turns prompt tokens into the stacked hidden states that condition the image transformer, and
 * builds the language model that produces them. Loading collects the tensors layer by layer, then
 * constructs a tower and moves the weights into it. Encoding walks that tower one layer at a time,
 * saving the state before selected layers. The finished tower is held by shared pointer, so copies
 * of a conditioner use the same model.
 */
#include "diffusion/krea_conditioner.h"

#include "diffusion/krea_linear.h"
#include "diffusion/tower_layer.h"
#include "models/model.h"
#include "mx/ops.h"

namespace krea {
namespace {

constexpr int kLastTap = kFirstTap + kTapStride * (kTextLayers - 1);  // 35
// Ties the tap positions to the depth: 2 + 3 · 11 = 35 is the last of 36 layers. encode relies on
// this to stop before running that layer.
static_assert(kLastTap == kConditionerLayers - 1);

bool isTap(int layer) { return layer >= kFirstTap && (layer - kFirstTap) % kTapStride == 0; }

// The attention widths come from the head counts times kHeadDim, not from the hidden size, so the
// two may differ. Keys and values use kvHeads and can be narrower than the queries.
void takeLayer(Taker& take, const std::string& p, const ConditionerConfig& c, diffusion::TowerLayerWeights& layer) {
    const std::uint32_t q = c.heads * kHeadDim, kv = c.kvHeads * kHeadDim;
    take.array(p + "input_layernorm.weight", layer.inputNorm, mx::float32);
    take.array(p + "post_attention_layernorm.weight", layer.postNorm, mx::float32);
    take.linear(p + "self_attn.q_proj", c.hidden, q, layer.q);
    take.linear(p + "self_attn.k_proj", c.hidden, kv, layer.k);
    take.linear(p + "self_attn.v_proj", c.hidden, kv, layer.v);
    take.linear(p + "self_attn.o_proj", q, c.hidden, layer.o);
    take.array(p + "self_attn.q_norm.weight", layer.qNorm, mx::float32);
    take.array(p + "self_attn.k_norm.weight", layer.kNorm, mx::float32);
    take.linear(p + "mlp.gate_proj", c.hidden, c.mlpHidden, layer.gate);
    take.linear(p + "mlp.up_proj", c.hidden, c.mlpHidden, layer.up);
    take.linear(p + "mlp.down_proj", c.mlpHidden, c.hidden, layer.down);
}

qwen_layers::LayerShape layerShape(const ConditionerConfig& c) {
    return {.hidden = static_cast<int>(c.hidden), .intermediate = static_cast<int>(c.mlpHidden),
            .heads = static_cast<int>(c.heads), .kvHeads = static_cast<int>(c.kvHeads), .headDim = kHeadDim,
            .rmsNormEps = c.eps};
}

}  // namespace

base::Result<mx::array> Conditioner::encode(std::span<const std::int32_t> ids,
                                            std::span<const std::int32_t> mask) const {
    const int n = static_cast<int>(ids.size());
    // At 34 tokens or fewer nothing would remain after the prefix is cut; 35 tokens leave one.
    if (n <= kDroppedPositions || mask.size() != ids.size())
        return base::fail("MlxError", "the conditioner takes more than " + std::to_string(kDroppedPositions) +
                                          " tokens with one mask value each");
    return mx::capture([&] {
        mx::array h = mx::reshape(tower->embedTokens()(mx::array(ids.data(), {n})), {1, n, static_cast<int>(config.hidden)});
        const mx::array m = diffusion::paddedCausalMask(mask, mx::bfloat16);
        std::vector<mx::array> kept;
        for (int i = 0; i <= kLastTap; ++i) {
            // The state is saved before layer i runs, so tap 2 has passed through layers 0 and 1.
            // The final tap's own layer is not run.
            if (isTap(i)) kept.push_back(h);
            if (i < kLastTap) h = tower->layerForward(i, h, m);
        }
        // Stacking on axis 2 gives [1, n, 12, hidden]. The prefix is cut only now because later
        // tokens attend to it inside the tower.
        return mx::astype(sliceAxis(mx::stack(kept, 2), 1, kDroppedPositions, n), mx::bfloat16);
    });
}

base::Result<Conditioner> loadConditioner(const std::string& packFolder, const ConditionerConfig& config) {
    auto map = model::loadWeightsOpt(packFolder + "/text_encoder", false);
    if (!map) return std::unexpected(map.error());
    return loadConditioner(*map, config);
}

base::Result<Conditioner> loadConditioner(const weight_map::WeightMap& map, const ConditionerConfig& config) {
    // One probe decides the prefix for all the names, so a map must use one scheme throughout.
    const std::string prefix = map.find("language_model.embed_tokens.weight") ? "language_model." : "";
    Conditioner c;
    c.config = config;
    Taker take(map);
    mx::array table;
    take.array(prefix + "embed_tokens.weight", table, mx::bfloat16);
    std::vector<diffusion::TowerLayerWeights> layers(kConditionerLayers);
    for (int i = 0; i < kConditionerLayers && !take.failed(); ++i)
        takeLayer(take, prefix + "layers." + std::to_string(i) + ".", config, layers[static_cast<std::size_t>(i)]);
    // Must come before the tower is built, since that step reads the vocabulary size from the
    // table's shape and moves the layers' weights.
    if (take.failed()) return std::unexpected(take.error());
    auto tower = mx::capture([&] {
        auto t = std::make_shared<qwen3_tower::Qwen3Tower>(layerShape(config), kConditionerLayers, table.shape(0),
                                                           config.ropeTheta);
        // Replaces the tower's own embedding with one over the loaded table.
        t->replace_child("embed_tokens", std::make_shared<mx::nn::Embedding>(table));
        for (int i = 0; i < kConditionerLayers; ++i)
            diffusion::setWeights(*t->child_list("layers")[static_cast<std::size_t>(i)],
                                  std::move(layers[static_cast<std::size_t>(i)]));
        return t;
    });
    if (!tower) return std::unexpected(tower.error());
    c.tower = std::move(*tower);
    return c;
}

}  // namespace krea
