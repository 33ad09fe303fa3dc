#pragma once
// Kernels of the fused operations (kernels/norms.cpp, rope.cpp, sdpa.cpp).
#include <optional>

#include "graph.h"

namespace mx::detail {

// x row-contiguous; weight and bias [D] row-contiguous or empty handles.
void rms_norm_kernel(const array& x, const array& weight, float eps, array& out);
void layer_norm_kernel(const array& x, const array& weight, const array& bias, float eps, array& out);

// x row-contiguous [..., L, D]; offsets int32 with 1 or x.shape(0) values;
// freqs float32 [dims / 2] or an empty handle.
void rope_kernel(const array& x, int dims, bool traditional, float base, float scale, const array& offsets,
                 const array& freqs, array& out);

// q, k, v: [B, H, rows, D] with unit stride on the last axis; mask an empty
// handle or a view broadcast to [B, Hq, L, S].
void sdpa_kernel(const array& q, const array& k, const array& v, float scale, bool causal, const array& mask,
                 array& out);
// Attention of every batch row of q over its own keys k[b], v[b] followed
// by the shared keys k2, v2 ([1, Hkv, S2, D]), one softmax, no mask.
void sdpa_shared_kernel(const array& q, const array& k, const array& v, const array& k2, const array& v2, float scale,
                        array& out);
// Attention of B decode rows, row b of q [B, Hq, 1, D] over keys[b] and
// values[b] ([1, Hkv, S_b, D] and [1, Hkv, S_b, Dv], no mask): the bits of
// sdpa_kernel on each row alone, in one pass over the threads.
void sdpa_rows_kernel(const array& q, const std::vector<array>& keys, const std::vector<array>& values, float scale,
                      array& out);

}  // namespace mx::detail
