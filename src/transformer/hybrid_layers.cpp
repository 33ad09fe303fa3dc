#include "transformer/hybrid_layers.h"

#include <string>

#include "base/logger.h"
#include "transformer/quant_params.h"
#include "transformer/weight_naming.h"

namespace transformer {
namespace {

// How a projection's ".biases" companion is looked up.
enum class BiasRule : std::uint8_t {
    optional,        // bound when present
    quantization,    // empty unquantized, optional in microscaling modes, required in affine
};

struct LayerBinder {
    const model::ModelConfig& config;
    const weight_map::WeightMap& map;
    const std::string& prefix;
    std::uint32_t layer;
    std::vector<mx::array>& owned;

    base::Result<mx::array> required(const std::string& suffix) const {
        return getLayerWeight(map, prefix, layer, suffix);
    }
    mx::array optional(const std::string& suffix) const { return getLayerWeightOpt(map, prefix, layer, suffix); }

    // base + ".weight" (required), ".scales" (optional), ".biases" by the rule;
    // a dense weight is transposed and the copy recorded as owned.
    base::Result<Projection> projection(const std::string& base, BiasRule rule) const {
        Projection p;
        auto w = required(base + ".weight");
        if (!w) return std::unexpected(w.error());
        p.weight = *w;
        p.scales = optional(base + ".scales");
        if (rule == BiasRule::optional) {
            p.biases = optional(base + ".biases");
        } else {
            auto b = getLayerBias(map, prefix, layer, base + ".biases", config.quant_bits,
                                  static_cast<std::uint8_t>(config.quant_mode));
            if (!b) return std::unexpected(b.error());
            p.biases = *b;
        }
        if (!p.scales.valid()) {
            if (auto t = maybeTransposeForBf16(p.weight, p.scales); !t) return std::unexpected(t.error());
            owned.push_back(p.weight);
        }
        return p;
    }
};

#define HYBRID_TRY(slot, expr)                                   \
    do {                                                         \
        auto r_ = (expr);                                        \
        if (!r_) return std::unexpected(std::move(r_.error()));  \
        slot = std::move(*r_);                                   \
    } while (false)

base::Result<void> bindMixer(const LayerBinder& b, bool lfm2, HybridLayer& layer) {
    const BiasRule lfm2_rule = lfm2 ? BiasRule::quantization : BiasRule::optional;
    switch (layer.kind) {
        case HybridKind::conv:
            HYBRID_TRY(layer.conv.in_proj, b.projection("conv.in_proj", BiasRule::quantization));
            HYBRID_TRY(layer.conv.conv_weight, b.required("conv.conv.weight"));
            HYBRID_TRY(layer.conv.out_proj, b.projection("conv.out_proj", BiasRule::quantization));
            return {};
        case HybridKind::attention: {
            const std::string stem = lfm2 ? "self_attn." : "mixer.";
            HYBRID_TRY(layer.attn.q_proj, b.projection(stem + "q_proj", lfm2_rule));
            HYBRID_TRY(layer.attn.k_proj, b.projection(stem + "k_proj", lfm2_rule));
            HYBRID_TRY(layer.attn.v_proj, b.projection(stem + "v_proj", lfm2_rule));
            HYBRID_TRY(layer.attn.o_proj, b.projection(stem + (lfm2 ? "out_proj" : "o_proj"), lfm2_rule));
            if (lfm2) {
                layer.attn.q_norm = b.optional("self_attn.q_layernorm.weight");
                layer.attn.k_norm = b.optional("self_attn.k_layernorm.weight");
            }
            return {};
        }
        case HybridKind::mamba: {
            HybridMamba& m = layer.mamba;
            HYBRID_TRY(m.in_proj, b.projection("mixer.in_proj", BiasRule::optional));
            HYBRID_TRY(m.conv1d_weight, b.required("mixer.conv1d.weight"));
            m.conv1d_bias = b.optional("mixer.conv1d.bias");
            HYBRID_TRY(m.a_log, b.required("mixer.A_log"));
            HYBRID_TRY(m.d, b.required("mixer.D"));
            HYBRID_TRY(m.dt_bias, b.required("mixer.dt_bias"));
            HYBRID_TRY(m.norm_weight, b.required("mixer.norm.weight"));
            HYBRID_TRY(m.out_proj, b.projection("mixer.out_proj", BiasRule::optional));
            return {};
        }
        case HybridKind::mlp:
            HYBRID_TRY(layer.mlp.up_proj, b.projection("mixer.up_proj", BiasRule::optional));
            HYBRID_TRY(layer.mlp.down_proj, b.projection("mixer.down_proj", BiasRule::optional));
            return {};
    }
    return {};
}

base::Result<HybridLayer> buildLayer(const LayerBinder& b) {
    const bool lfm2 = b.config.model_type == "lfm2";
    HybridLayer layer;
    layer.kind = hybridKindOf(b.config, b.layer);
    if (lfm2) {
        HYBRID_TRY(layer.input_norm, b.required("operator_norm.weight"));
        layer.ffn_norm = b.optional("ffn_norm.weight");
    } else {
        HYBRID_TRY(layer.input_norm, b.required("norm.weight"));
    }
    if (auto r = bindMixer(b, lfm2, layer); !r) return std::unexpected(r.error());
    if (lfm2) {
        layer.has_ffn = true;
        HYBRID_TRY(layer.ffn_w1, b.projection("feed_forward.w1", BiasRule::quantization));
        HYBRID_TRY(layer.ffn_w3, b.projection("feed_forward.w3", BiasRule::quantization));
        HYBRID_TRY(layer.ffn_w2, b.projection("feed_forward.w2", BiasRule::quantization));
    }
    return layer;
}

#undef HYBRID_TRY

void appendProjection(const Projection& p, std::vector<mx::array>& out) {
    for (const mx::array* a : {&p.weight, &p.scales, &p.biases})
        if (a->valid()) out.push_back(*a);
}

}  // namespace

HybridKind hybridKindOf(const model::ModelConfig& config, std::uint32_t layer) {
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
        LayerBinder binder{config, weights, config.weight_prefix, i, stack.owned};
        auto layer = buildLayer(binder);
        if (!layer) return std::unexpected(layer.error());
        stack.layers.push_back(std::move(*layer));
    }
    return stack;
}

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
