/*
 * Builds the layer stack of a hybrid model from a checkpoint's weight map. initHybridLayers gives
 * each layer a HybridBinder, and the family's builder fetches its tensors through it; transposed
 * dense weights collect in the one owned list that all binders share. The first layer that fails
 * ends construction, and the partial stack is dropped.
 */
#include "transformer/hybrid_layers.h"

#include <string>

#include "base/logger.h"
#include "models/families.h"
#include "transformer/bind_try.h"
#include "transformer/family_layers.h"
#include "transformer/quant_params.h"
#include "transformer/weight_naming.h"

namespace transformer {
namespace {

// The layer builder of the model's family.
base::Result<HybridLayer> buildLayer(const HybridBinder& b) {
    // Every family other than lfm2 falls through to the Nemotron-H builder.
    if (model::familyOf(b.config).layers == model::Layers::lfm2) return buildLfm2Layer(b);
    return buildNemotronHLayer(b);
}

void appendProjection(const Projection& p, std::vector<mx::array>& out) {
    for (const mx::array* a : {&p.weight, &p.scales, &p.biases})
        if (a->valid()) out.push_back(*a);
}

}  // namespace

base::Result<mx::array> HybridBinder::required(const std::string& suffix) const {
    return getLayerWeight(map, prefix, layer, suffix);
}

mx::array HybridBinder::optional(const std::string& suffix) const { return getLayerWeightOpt(map, prefix, layer, suffix); }

base::Result<Projection> HybridBinder::projection(const std::string& base, BiasRule rule) const {
    Projection p;
    BIND_TRY(p.weight, required(base + ".weight"));
    p.scales = optional(base + ".scales");
    if (rule == BiasRule::optional) {
        p.biases = optional(base + ".biases");
    } else {
        BIND_TRY(p.biases, getLayerBias(map, prefix, layer, base + ".biases", config.quant_bits,
                                        static_cast<std::uint8_t>(config.quant_mode)));
    }
    // Missing scales mark a dense weight, so they must be looked up before this test. The push
    // follows the transpose to record the array the projection will use; owned is a reference,
    // which is why a const method can append to it.
    if (!p.scales.valid()) {
        BIND_CHECK(maybeTransposeForBf16(p.weight, p.scales));
        owned.push_back(p.weight);
    }
    return p;
}

HybridKind hybridKindOf(const model::ModelConfig& config, std::uint32_t layer) {
    // An index past the table counts as code 0, attention, without reading out of bounds. The mask
    // drops higher bits: an entry of 10 gives 10 & 7 = 2, Mamba-2.
    const std::uint8_t code = layer < model::kMaxLayers ? config.layer_kind[layer] & 7 : 0;
    switch (code) {
        case 0: return HybridKind::attention;
        case 1: return HybridKind::conv;
        case 2: return HybridKind::mamba;
        default: return HybridKind::mlp;
    }
}

base::Result<HybridStack> initHybridLayers(const model::ModelConfig& config, const weight_map::WeightMap& weights) {
    const std::uint32_t L = config.num_hidden_layers;
    if (L > model::kMaxLayers) {
        base::logging::err("{}: {} layers, but hybrid models are supported up to {} layers", config.model_type, L,
                     model::kMaxLayers);
        return base::fail("TooManyLayers", std::to_string(L) + " layers (at most 128)");
    }
    base::logging::info("Precomputing hybrid layer weights...");
    HybridStack stack;
    stack.layers.reserve(L);
    stack.states.resize(L);
    for (std::uint32_t i = 0; i < L; ++i) {
        // The binder refers to stack.owned, so stack must stay in place until the loop ends.
        HybridBinder binder{config, weights, config.weight_prefix, i, stack.owned};
        auto layer = buildLayer(binder);
        if (!layer) return std::unexpected(layer.error());
        stack.layers.push_back(std::move(*layer));
    }
    return stack;
}

// Arrays that were not bound are skipped, so one list serves all layer kinds. A new array in
// HybridLayer has to be listed here or the load-time evaluation misses it.
void appendHybridArrays(const HybridLayer& layer, std::vector<mx::array>& out) {
    for (const mx::array* a : {&layer.input_norm, &layer.ffn_norm, &layer.attn.q_norm, &layer.attn.k_norm,
                               &layer.conv.conv_weight, &layer.mamba.conv1d_weight, &layer.mamba.conv1d_bias,
                               &layer.mamba.a_log, &layer.mamba.d, &layer.mamba.dt_bias, &layer.mamba.norm_weight})
        if (a->valid()) out.push_back(*a);
    for (const Projection* p : {&layer.attn.q_proj, &layer.attn.k_proj, &layer.attn.v_proj, &layer.attn.o_proj,
                                &layer.conv.in_proj, &layer.conv.out_proj, &layer.mamba.in_proj,
                                &layer.mamba.out_proj, &layer.mlp.up_proj, &layer.mlp.down_proj, &layer.ffn_w1,
                                &layer.ffn_w3, &layer.ffn_w2})
        appendProjection(*p, out);
}

}  // namespace transformer
