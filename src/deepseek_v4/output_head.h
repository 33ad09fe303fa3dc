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

// k rows of streams x [k, H, D] collapsed to [k, D] with a head mixer (fn_t
// [H × D, H], scale 1 value, base H values): the weights
// ε + sigmoid(mix × r × scale + base), r = 1 / sqrt(ssq / (H × D) + e), are
// computed on the host in float32. Errors: MlxError, NoData, OutOfMemory.
base::Result<mx::array> collapseRowsHost(const Dsv4Model& model, const mx::array& x, const mx::array& fn_t,
                                         std::span<const float> scale, std::span<const float> base);

// The logits [k, V] of k rows of final streams x [k, H, D]: the main head's
// collapse (collapseRowsHost), the final norm and the output head. Errors:
// as collapseRowsHost.
base::Result<mx::array> headLogitsRows(const Dsv4Model& model, const mx::array& x);

// The V logits of one token's streams x [H, D], with the pre weights
// computed on the host (r in double precision). Errors: MlxError, NoData,
// OutOfMemory.
base::Result<std::vector<float>> headLogitsGpu(const Dsv4Model& model, const mx::array& x);

}  // namespace deepseek_v4
