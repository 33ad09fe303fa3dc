// The LFM2 family's layers (lfm2): a gated short convolution or an attention
// mixer after the operator norm, then the gated feed-forward.
#include "transformer/bind_try.h"
#include "transformer/family_layers.h"

namespace transformer {
namespace {

// Binds one layer's checkpoint tensors into a HybridLayer without running anything. buildLfm2Layer
// sets the layer kind from the config, binds the operator norm, lets bindMixer fill either the
// convolution or the attention part, then binds the feed-forward. The first tensor that fails to
// bind ends the build with its error.
base::Result<void> bindMixer(const HybridBinder& b, HybridLayer& layer) {
    switch (layer.kind) {
        case HybridKind::conv:
            BIND_TRY(layer.conv.in_proj, b.projection("conv.in_proj", BiasRule::quantization));
            BIND_TRY(layer.conv.conv_weight, b.required("conv.conv.weight"));
            BIND_TRY(layer.conv.out_proj, b.projection("conv.out_proj", BiasRule::quantization));
            return {};
        case HybridKind::attention:
            BIND_TRY(layer.attn.q_proj, b.projection("self_attn.q_proj", BiasRule::quantization));
            BIND_TRY(layer.attn.k_proj, b.projection("self_attn.k_proj", BiasRule::quantization));
            BIND_TRY(layer.attn.v_proj, b.projection("self_attn.v_proj", BiasRule::quantization));
            BIND_TRY(layer.attn.o_proj, b.projection("self_attn.out_proj", BiasRule::quantization));
            // The q and k norms may be missing; their fields are then invalid arrays.
            layer.attn.q_norm = b.optional("self_attn.q_layernorm.weight");
            layer.attn.k_norm = b.optional("self_attn.k_layernorm.weight");
            return {};
        // Kinds this family lacks leave the switch and reach the error below, so no layer is
        // returned without a mixer.
        case HybridKind::mamba:
        case HybridKind::mlp: break;
    }
    return base::fail("UnsupportedLayerKind", "an lfm2 layer is a convolution or attention layer");
}

}  // namespace

base::Result<HybridLayer> buildLfm2Layer(const HybridBinder& b) {
    HybridLayer layer;
    // The kind must be set before bindMixer, which switches on it.
    layer.kind = hybridKindOf(b.config, b.layer);
    BIND_TRY(layer.input_norm, b.required("operator_norm.weight"));
    layer.ffn_norm = b.optional("ffn_norm.weight");
    BIND_CHECK(bindMixer(b, layer));
    // Set for both kinds, since the three feed-forward projections below are required either way.
    layer.has_ffn = true;
    BIND_TRY(layer.ffn_w1, b.projection("feed_forward.w1", BiasRule::quantization));
    BIND_TRY(layer.ffn_w3, b.projection("feed_forward.w3", BiasRule::quantization));
    BIND_TRY(layer.ffn_w2, b.projection("feed_forward.w2", BiasRule::quantization));
    return layer;
}

}  // namespace transformer
