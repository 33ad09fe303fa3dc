// The Hy3 family's layers (hy_v3): its expert block. Its attention, dense
// layers and forward are the shared ones.
#include "transformer/bind_try.h"
#include "transformer/family_layers.h"

namespace transformer {

base::Result<ExpertLayout> bindHyV3Experts(const MoeBinder& b, MoeExperts& m) {
    ExpertLayout layout{.shared_stem = "mlp.shared_mlp.", .biased = true};
    BIND_CHECK(b.bindStored("mlp.router.gate", m.router));
    if (b.optional("mlp.experts.gate_proj.weight").valid()) layout.experts_stem = "mlp.experts.";
    m.score_bias = b.optional("mlp.expert_bias");
    m.routed_scale = b.config.routed_scaling_factor;
    m.shared_always = true;
    BIND_CHECK(b.bindExpertStack(layout.experts_stem, m));
    return layout;
}

}  // namespace transformer
