#pragma once
// The mixture of experts that ends every DeepSeek-V4 block: a router scores
// every routed expert by sqrt(softplus(x · gate)), picks top-k by the scores
// plus a correction bias (or, in hash layers, by the token's row of the
// token-to-expert table), weights the chosen experts by their unbiased
// scores normalised to routed_scaling_factor, runs them with a clipped
// SwiGLU and adds the shared expert.
//
//   auto y = deepseek_v4::moeGpuImpl(model, layer, x_normed, token_ids);  // [T, D]
#include <cstdint>
#include <span>

#include "base/error.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// The experts of each of T tokens, int32 [T, k], best first, and their
// weights, float32 [T, k, 1, 1].
struct Routing {
    mx::array indices, weights;
};

// Routing in single precision: the router product, then one registered
// kernel for sqrt(softplus) of the scores, the top k of the biased scores
// (ties keep the lower expert index first) and their weights. x [T, D]
// float32; ids are the T token ids (read by hash layers). Errors: MlxError,
// InvalidTokenId.
base::Result<Routing> routeGpu(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                               std::span<const std::uint32_t> ids);
// The same choice with the square roots in double precision. Both keep to
// one descending insertion list per token where an equal score never
// displaces an earlier expert. Errors: MlxError, InvalidTokenId.
base::Result<Routing> routeHost(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                std::span<const std::uint32_t> ids);

// x times the experts named by indices (weights transposed, the record's
// bits, group size and mode); the sorted form says equal indices are
// adjacent. Errors: MlxError.
base::Result<mx::array> gatherQmmE(const Dsv4QuantLinear& weight, const mx::array& x, const mx::array& indices);
base::Result<mx::array> gatherQmmESorted(const Dsv4QuantLinear& weight, const mx::array& x, const mx::array& indices);

// bfloat16(g × sigmoid(g) × u) with g = min(gate, limit) (clipped from above
// only) and u = up clipped to [−limit, limit]. Errors: MlxError.
base::Result<mx::array> clippedSwigluG(const mx::array& gate, const mx::array& up, float limit);

// shared [T, D] + the sum over j < k of weights[t, j] × rows[t, j] for
// experts' rows [T, k, D] (bfloat16 or float32) and weights [T, k] (any
// shape of T × k values): float32 [T, D], as one registered kernel. Each sum
// runs in float32 over j in order from 0 and is then added to the shared
// row, the same bits on any thread count. Errors: MlxError.
base::Result<mx::array> combineExperts(const mx::array& shared, const mx::array& weights, const mx::array& rows);

// The layer's feed-forward output [T, D] float32 for the FFN-normalised x
// [T, D]: routed by array operations unless VANTOR_DSV4_MOE_ROUTE_GPU is
// off; one token takes the shared expert in its routed experts' products
// where the shared expert's records fit their stacks; two tokens or more
// sort their token-expert pairs by expert. A
// draft-stage layer (index num_hidden_layers or more) logs two
// "[dspark-trace] moe" lines with VANTOR_DSPARK_TRACE. Errors: MlxError,
// OutOfMemory.
base::Result<mx::array> moeGpuImpl(const Dsv4Model& model, std::size_t layer, const mx::array& x,
                                   std::span<const std::uint32_t> ids);

}  // namespace deepseek_v4
