#pragma once
// Hyper-connections: a DeepSeek-V4 token carries H residual streams. Before
// a sub-layer, pre-mixing collapses them into the sub-layer's input and
// computes, from the streams themselves, the post weights and the
// Sinkhorn-balanced combination matrix; after it, post-mixing writes H new
// streams, each a combination of the old ones plus a weighted copy of the
// sub-layer's output.
//
//   auto pre = deepseek_v4::hcPreGpu(model.hc, x, host.hc_attn_rows, host.hc_attn_scale, host.hc_attn_base);
//   ... f = sub-layer(pre->collapsed) ...
//   auto next = deepseek_v4::hcPostGpu(x, f, *pre);
//
// Each is one registered kernel and no trip to the host: pre-mixing takes
// the mixing product, the square sums, the Sinkhorn split and the collapsed
// rows of every token; post-mixing the new streams; between two sub-layers
// one kernel takes both (hcPostPre).
#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// Pre, post and the row-major combination (row stride H) of one token,
// entries beyond H zero.
struct SinkhornSplit {
    std::array<float, kMaxStreams> pre{}, post{};
    std::array<float, kMaxStreams * kMaxStreams> comb{};
};

// The mixing weights from the normalised mixes z (M = (H + 2) × H values,
// already multiplied by the RMS factor): pre = sigmoid(z × scale0 + base) + ε,
// post = 2 sigmoid(z × scale1 + base), the combination a row softmax plus ε,
// then `iters` Sinkhorn passes (rows from the second pass on, then columns,
// each divided by its sum + ε). H is at most kMaxStreams.
SinkhornSplit hcSplitSinkhorn(std::span<const float> z, std::span<const float> scale, std::span<const float> base,
                              std::uint32_t streams, std::uint32_t iters, float eps);

// The result of pre-mixing. One token: collapsed [1, D], post [H, 1],
// combination [H, H]; a chunk of n: [n, D], [n, H, 1], [n, H, H]. The
// combination is stored transposed: element [c][q] is comb[q][c].
struct HcPre {
    mx::array collapsed, post, combination;
};

// The mixing projection fn [H × D, M] (as the right operand) laid out for
// the mixing kernels, evaluated: float32 [S, M, 512], block s holding
// columns [512 s, 512 s + 512) of the rows fn.T (zeros past H × D), so a
// task summing one 512-value segment of a token's streams reads one
// contiguous block. Errors: UnsupportedDsv4Config (fn not [H × D, M]),
// MlxError.
base::Result<mx::array> hcMixRows(const HcShape& hc, const mx::array& fn);

// x [H, D]; rows from hcMixRows, the host scale (3 values) and base (M
// values). Errors: MlxError.
base::Result<HcPre> hcPreGpu(const HcShape& hc, const mx::array& x, const mx::array& rows,
                             std::span<const float> scale, std::span<const float> base);
// combination × x + post × f, with f the sub-layer output [1, D]: [H, D].
base::Result<mx::array> hcPostGpu(const mx::array& x, const mx::array& f, const HcPre& pre);
// The same for a chunk: x [n, H, D], f [n, D].
base::Result<HcPre> hcPreBatch(const HcShape& hc, const mx::array& x, const mx::array& rows,
                               std::span<const float> scale, std::span<const float> base);
base::Result<mx::array> hcPostBatch(const mx::array& x, const mx::array& f, const HcPre& pre);

// Post-mixing (hcPostGpu or hcPostBatch, by the rank of x) and the next
// sub-layer's pre-mixing of the new streams (with its rows, scale and base)
// as one node, with the bits of the two calls one after the other.
struct HcPostPre {
    mx::array streams;
    HcPre next;
};
base::Result<HcPostPre> hcPostPre(const HcShape& hc, const mx::array& x, const mx::array& f, const HcPre& pre,
                                  const mx::array& rows, std::span<const float> scale, std::span<const float> base);

}  // namespace deepseek_v4
