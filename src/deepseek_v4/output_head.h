#pragma once
// The DeepSeek-V4 output head: the H final streams of a token collapse with
// head pre weights (sigmoid(mixes × r × scale + base) + ε, no Sinkhorn), then
// the final RMS norm and the quantized projection to the vocabulary.
#include <span>
#include <vector>

#include "base/error.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// Pre weights [k, H] of k rows from their head mixes [k, H] and square sums
// [k, 1], with array operations (r = rsqrt(ssq / (H × D) + e) in float32).
// Errors: MlxError.
base::Result<mx::array> headPreWeightsGpu(const Dsv4Model& model, const mx::array& mixes, const mx::array& ssq);

// The V logits of one token's streams x [H, D], with the pre weights
// computed on the host (r in double precision). Errors: MlxError, NoData,
// OutOfMemory.
base::Result<std::vector<float>> headLogitsGpu(const Dsv4Model& model, const mx::array& x);

}  // namespace deepseek_v4
