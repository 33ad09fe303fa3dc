// The Nemotron-H family's layers (nemotron_h): one pre-norm block around a
// Mamba-2 mixer, an attention mixer or a squared-ReLU MLP.
#include "transformer/bind_try.h"
#include "transformer/family_layers.h"

namespace transformer {
namespace {

// Fills a HybridLayer from tensors under one "mixer." prefix, where the layer kind decides which
// names are looked up and which part is filled. buildNemotronHLayer takes the kind from the
// config, binds the single norm and then the mixer, and the first failed binding is returned as
// the error.
base::Result<void> bindMixer(const HybridBinder& b, HybridLayer& layer) {
    switch (layer.kind) {
        case HybridKind::attention:
            BIND_TRY(layer.attn.q_proj, b.projection("mixer.q_proj", BiasRule::optional));
            BIND_TRY(layer.attn.k_proj, b.projection("mixer.k_proj", BiasRule::optional));
            BIND_TRY(layer.attn.v_proj, b.projection("mixer.v_proj", BiasRule::optional));
            BIND_TRY(layer.attn.o_proj, b.projection("mixer.o_proj", BiasRule::optional));
            return {};
        case HybridKind::mamba: {
            HybridMamba& m = layer.mamba;
            BIND_TRY(m.in_proj, b.projection("mixer.in_proj", BiasRule::optional));
            BIND_TRY(m.conv1d_weight, b.required("mixer.conv1d.weight"));
            // Only the convolution's bias may be absent; the other Mamba tensors are required, and
            // a missing one fails the layer.
            m.conv1d_bias = b.optional("mixer.conv1d.bias");
            BIND_TRY(m.a_log, b.required("mixer.A_log"));
            BIND_TRY(m.d, b.required("mixer.D"));
            BIND_TRY(m.dt_bias, b.required("mixer.dt_bias"));
            BIND_TRY(m.norm_weight, b.required("mixer.norm.weight"));
            BIND_TRY(m.out_proj, b.projection("mixer.out_proj", BiasRule::optional));
            return {};
        }
        case HybridKind::mlp:
            BIND_TRY(layer.mlp.up_proj, b.projection("mixer.up_proj", BiasRule::optional));
            BIND_TRY(layer.mlp.down_proj, b.projection("mixer.down_proj", BiasRule::optional));
            return {};
        // A short-convolution kind in the config ends in the error below instead of giving a layer
        // with an empty mixer.
        case HybridKind::conv: break;
    }
    return base::fail("UnsupportedLayerKind", "a nemotron_h layer has no short-convolution mixer");
}

}  // namespace

base::Result<HybridLayer> buildNemotronHLayer(const HybridBinder& b) {
    HybridLayer layer;
    // Comes first because bindMixer reads layer.kind to choose the tensors.
    layer.kind = hybridKindOf(b.config, b.layer);
    BIND_TRY(layer.input_norm, b.required("norm.weight"));
    BIND_CHECK(bindMixer(b, layer));
    // No separate feed-forward is bound: an MLP here is a layer of its own kind, not a second half
    // of each block.
    return layer;
}

}  // namespace transformer
