#pragma once
// The layer stack of mixture-of-experts and linear-attention models: Gemma-4
// with experts, hy_v3, Laguna, Inkling and the generic (Qwen-style) family.
// A layer holds its attention weights (full or gated-delta-net linear), either
// a dense MLP or an expert block, and the family's extra norms and scalars.
//
//   auto stack = transformer::initMoeLayers(config, weights);
//   model.moe = std::make_shared<MoeStack>(std::move(*stack));
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "kv/hybrid_state.h"
#include "models/model.h"
#include "models/weight_map.h"
#include "transformer/gated_delta_net.h"
#include "transformer/gated_full_attention.h"
#include "transformer/transformer.h"

namespace transformer {

// Attention weights only some families carry: the Laguna output gate and the
// Inkling relative-logit projection and short convolutions.
struct MoeAttnExtras {
    Projection g_proj, r_proj;
    mx::array rel_logits_proj, k_sconv, v_sconv;
};

// An expert block. Expert stacks are [E, I, H] (gate, up) and [E, H, I]
// (down) as stored when quantized; dense stacks are held with their last two
// axes swapped, so a gathered product reads them as x @ w. Optional arrays
// are empty handles.
struct MoeExperts {
    Projection router;  // E output columns
    Projection experts_gate, experts_up, experts_down;
    Projection shared_gate, shared_up, shared_down;  // weight empty: no shared expert
    Projection shared_expert_gate;                   // weight empty: the shared expert is not used
    mx::array router_scale, per_expert_scale, score_bias, gate_global_scale;
    float routed_scale = 1.0f;
    bool shared_always = false;  // the shared MLP is added unconditionally
};

struct MoeDenseMlp {
    Projection gate, up, down;
    Projection gate_up;  // gate|up stacked (stackRows) where quantized alike; gate and up are then views of it
};

struct MoeLayer {
    mx::array input_norm, post_attn_norm;
    bool is_linear = false;
    MoeFullAttn attn;       // when !is_linear
    MoeLinearAttn linear;   // when is_linear
    MoeAttnExtras extras;
    bool is_moe = false;
    MoeDenseMlp dense;      // when !is_moe
    MoeExperts moe;         // when is_moe
    // Gemma-4: the dense MLP beside the experts and the sandwich norms.
    MoeDenseMlp gemma_mlp;
    mx::array pre_ffw_norm, post_ffw_norm, pre_ffw_norm_2, post_ffw_norm_1, post_ffw_norm_2;
    mx::array layer_scalar, canvas_layer_scalar;
    // Inkling.
    mx::array attn_sconv, mlp_sconv, mlp_global_scale;
};

struct MoeStack {
    std::vector<MoeLayer> layers;
    std::vector<kv::HybridState> states;  // one empty entry per layer
    std::vector<mx::array> created;       // transposed copies, split halves, zero biases, scaled router scales
};

// Binds every layer by checkpoint name (prefix ".layers.<i>."). Errors:
// MissingWeight (logged "MISSING WEIGHT: <name>"), BadPackedGateUpShape,
// "InvalidExpertConfig" (num_experts_per_tok 0 or above num_experts),
// "BadExpertShape" (an expert stack, router, bias or scale whose expert count
// or widths disagree with the router or the configuration), MlxError.
base::Result<MoeStack> initMoeLayers(const model::ModelConfig& config, const weight_map::WeightMap& weights);

// Every present array of a layer (for the load-time batch evaluation).
void appendMoeArrays(const MoeLayer& layer, std::vector<mx::array>& out);

}  // namespace transformer
