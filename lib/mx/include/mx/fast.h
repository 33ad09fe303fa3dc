#pragma once
// Fused operations of the model hot loops: normalisations, rotary position
// embedding and attention. Each computes in float32 and rounds its result to
// the input's type once.
#include <optional>
#include <string>

#include "mx/array.h"

namespace mx::fast {

// x / sqrt(mean(x², last axis) + eps) * weight; weight [D] is optional.
array rms_norm(const array& x, const std::optional<array>& weight, float eps);
// (x − mean) / sqrt(var + eps) * weight + bias over the last axis; weight and
// bias [D] are optional.
array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps);

// Rotary embedding of the first `dims` features of x [..., L, D] (the rest
// pass through). Row l of the L axis is at position offset + l and rotates
// feature pair i by the angle scale × position × f_i with
// f_i = base^(−2i / dims), or f_i = 1 / freqs[i] when freqs ([dims / 2]) is
// given (base is then ignored). traditional pairs features (2i, 2i + 1);
// otherwise (i, i + dims / 2).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs = std::nullopt);
// The same with the offset as an integer array: one value, or one per entry of
// x's first axis (batched decode where each sequence is at its own position).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs = std::nullopt);

// softmax(q kᵀ × scale + mask) v for q [B, Hq, L, D], k [B, Hkv, S, D],
// v [B, Hkv, S, Dv], with Hq a multiple of Hkv (query head h reads key/value
// head h / (Hq / Hkv); nothing is repeated in memory). mask_mode:
//   ""        no mask, or the array `mask`: boolean (true keeps a position) or
//             additive, broadcastable to [B, Hq, L, S];
//   "causal"  query row i (at position S − L + i) sees keys j ≤ S − L + i.
// Scores accumulate and the softmax runs in float32 (online, key block by key
// block); a row with every key masked gives zeros. The result has q's type.
array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const std::string& mask_mode = "", const std::optional<array>& mask = std::nullopt);

// The same without a mask over the keys [end - window, end) of k and v's
// third axis (from 0 when window is 0 or end < window), with end = position
// + ahead and position an integer scalar array read when the node runs: k and
// v may be longer buffers (a cache's storage) and the result is exactly that
// of attending over that slice of them. An end past k fails then.
array scaled_dot_product_attention_range(const array& q, const array& k, const array& v, float scale,
                                         const array& position, int ahead, int window);

// softmax(q Kᵀ × scale) V where batch row b of q [B, Hq, L, D] reads the keys
// k[b] ([B, Hkv, S, D]) followed by shared [1, Hkv, S2, D] keys, one softmax
// over both, no mask: attention over [k[b] ‖ shared] without the shared rows
// copied into every batch row. v and shared_values likewise.
array scaled_dot_product_attention_shared(const array& q, const array& k, const array& v, const array& shared_keys,
                                          const array& shared_values, float scale);

// One decode step of B sequences with caches of their own: row b of q
// [B, Hq, 1, D] attends over keys[b] [1, Hkv, S_b, D] and values[b]
// [1, Hkv, S_b, Dv] without a mask, giving [B, Hq, 1, Dv] whose row b has
// exactly the bits of scaled_dot_product_attention on that row alone.
array scaled_dot_product_attention_rows(const array& q, const std::vector<array>& keys,
                                        const std::vector<array>& values, float scale);

}  // namespace mx::fast
