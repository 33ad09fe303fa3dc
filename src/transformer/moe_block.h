#pragma once
// The expert block of one mixture-of-experts layer: router logits, top-k
// selection with the family's weighting, the selected experts' gated MLPs,
// their weighted sum and the shared expert.
//
// Routed products take one of four paths: S (sorted gather, prefill and
// larger batches), U (unsorted gather, small batches), K (single-token
// kernels) and B (the k selected expert matrices taken out and multiplied as
// one batch). Any kernel that declines sends the call to the composed path.
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "mx/array.h"
#include "transformer/feed_forward.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"

namespace transformer {

enum class MoePath : std::uint8_t { sorted, unsorted, kernels, batched };

// What one call of moeMLP2 ran (for tests and diagnostics).
struct MoeRun {
    MoePath path = MoePath::sorted;
    bool router_kernel = false;
    bool gate_up_fused = false;   // the gate+up+SwiGLU kernel
    bool gate_up_gather = false;  // two gather-QMV products for gate and up
    bool down_reduce = false;     // the down+reduce kernel
    bool down_gather = false;     // a gather-QMV product for down
};

struct Routing {
    mx::array indices;  // [..., k]
    mx::array weights;  // [..., k]
};

// y [B, T, H] for router input r and expert input x (both [B, T, H]).
base::Result<mx::array> moeMLP2(Transformer& model, const mx::array& r, const mx::array& x, const MoeExperts& experts,
                                MoeRun* run = nullptr);

// Softmax top-k without the kernel: argpartition, precise softmax, the k
// probabilities divided by their sum.
base::Result<Routing> moeRoutingUncompiled(const mx::array& logits, int k);
// Sigmoid routing with a selection bias: experts chosen by sigmoid(logits) +
// bias, weighted by the unbiased sigmoid, normalised when asked and k >= 2,
// times scale, as bfloat16.
base::Result<Routing> hy3RoutingChain(const mx::array& logits, const mx::array& bias, int k, bool normalize,
                                      float scale);

// The model's gated activation (SiLU or GELU by configuration) with its
// compiled closures.
ActivationSet modelActivations(const Transformer& model);

// A dense MLP of an expert-family layer: down(act(gate(x)) * up(x)).
base::Result<mx::array> moeDenseMlp(Transformer& model, const mx::array& x, const MoeDenseMlp& mlp);

// Rows x [N, H] through the m experts each row names in indices [N, m]:
// down(act(gate(x), up(x))) per assignment, the assignments ordered by
// expert for the gathered products (told that their indices are sorted) and
// put back in row order: [N, m, H]. Dense stacks are held with their last
// two axes swapped. Errors: MlxError and those of the activation.
base::Result<mx::array> sortedExpertsApply(Transformer& model, const mx::array& x, const mx::array& indices,
                                           const Projection& gate, const Projection& up, const Projection& down,
                                           const ActivationSet& acts);

// The k selected matrices of a quantized stack taken out and multiplied with
// input [k, 1, K] as one batch: [k, 1, N].
base::Result<mx::array> batchedExpertMm(Transformer& model, const mx::array& input, const Projection& stack,
                                        const mx::array& indices, std::optional<std::uint32_t> in_width);

// Time spent in routing, routed experts and the shared expert by one-token
// passes while VANTOR_DECODE_PROFILE is set (printed and reset by the forward).
struct MoeDecodeProfile {
    std::uint64_t router_ns = 0, experts_ns = 0, shared_ns = 0;
};
MoeDecodeProfile& moeDecodeProfile();

}  // namespace transformer
