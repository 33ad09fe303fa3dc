#pragma once
// Certified pruning of a dense bf16 LM head for single-token decode
// (VANTOR_LMHEAD_PRUNE). A coarse pass over an 8-bit copy of the head
// (lm_head_prune_coarse.h) gives every logit approximately with a
// guaranteed bound on its error; an exact
// pass then recomputes, with the dense head product's own arithmetic, only
// the rows whose upper bound reaches the best lower bound less 1/64 of its
// magnitude. Those rows get the dense product's bits; the others keep their
// coarse value, which lies below every exact one near the maximum.
//
// The three passes are custom kernels registered under
// "vantor_lmhead_mxfp8_coarse", "vantor_lmhead_select" and
// "vantor_lmhead_exact_block"; the copy is built by
// "vantor_lmhead_coarse_copy".
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "mx/custom_kernel.h"
#include "transformer/transformer.h"

namespace transformer {

// The pruned logits [1, 1, V] of the final-normed hidden state h when
// pruning takes the call: the switch is on, h is bf16 [1, 1, H] and the
// model's head has a coarse copy of H columns (built on the first call; a
// head outside the geometry, unquantized bf16 [V % 32 == 0, H % 1024 == 0],
// is declined once with a log line). nullopt: the caller runs the dense
// head. Errors of the passes are returned.
base::Result<std::optional<mx::array>> lmHeadPruneFor(Transformer& model, const mx::array& h);

// Whether a one-token step that asks for pruning may take it: the switch is
// on and the head is in the geometry above, its copy not yet found unusable.
// Otherwise such a step runs the dense head, as a step that does not ask.
bool lmHeadPruneMayEngage(const Transformer& model);

// The 8-bit copy of a bf16 head [V, H] (H a multiple of 32), evaluated;
// nullopt for another head or one with non-finite weights. Errors:
// MlxError, MetalKernelCompileFailed.
base::Result<std::optional<LmHeadPruneCopy>> buildLmHeadPruneCopy(const mx::array& head);

// The passes for h [1, 1, H]: coarse logits and their error bounds
// (float32 [V]), the candidate flags (uint8 [V]) and the assembled logits
// [1, 1, V] bf16. Errors: MlxError, MetalKernelCompileFailed,
// MetalKernelBadOutputCount.
struct LmHeadPrunePasses {
    mx::array coarse, delta, is_cand, logits;
};
base::Result<LmHeadPrunePasses> lmHeadPrunePasses(const LmHeadPruneCopy& copy, const mx::array& head,
                                                  const mx::array& h);
base::Result<mx::array> lmHeadPruneProject(const LmHeadPruneCopy& copy, const mx::array& head, const mx::array& h);

// The kernel in `slot`, created on first use (MetalKernelCompileFailed when
// no function is registered under `name`).
base::Result<const mx::CustomKernel*> getLmHeadKernel(std::optional<mx::CustomKernel>& slot, const std::string& name,
                                                      std::vector<std::string> inputs, std::vector<std::string> outputs);
// The kernel's outputs; MetalKernelBadOutputCount unless there are `expected`.
base::Result<std::vector<mx::array>> lmHeadApply(const mx::CustomKernel& kernel, const mx::KernelConfig& config,
                                                 const std::vector<mx::array>& inputs, std::size_t expected);

}  // namespace transformer
