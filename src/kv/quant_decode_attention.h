#pragma once
// Attention read straight from an affine-quantized KV cache. The forward asks
// kvAttnFusedEligible whether a layer's view qualifies, logs the first use
// with logKvAttnFusedEngaged, and tries qkvAttnDecodeKernel, a split-K
// (flash-decoding) kernel for one query token: one task per (key head, block
// of key rows), each dequantizing its rows once for all query heads of the
// group; the per-block maxima, sums and outputs are merged at the kernel's
// end with the log-sum-exp rule, so a step's attention is one node. When the
// kernel declines, the caller runs kv::quantAttention.
//
//   if (kv::kvAttnFusedEligible(view.k_packed, view.quantized, L)) {
//       kv::logKvAttnFusedEngaged(view, q, L);
//       auto out = kv::qkvAttnDecodeKernel(q, view, "", {}, scale);
//       if (out && !*out) { /* declined: kv::quantAttention(...) */ }
//   }
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "kv/kv_cache.h"
#include "mx/array.h"
#include "mx/custom_kernel.h"

namespace kv {

// The environment switches of this module, read once per process:
// VANTOR_KV_ATTN_FUSED and VANTOR_KV_ATTN_KERNEL (on unless exactly "0") and
// VANTOR_KV_ATTN_MIN_TK (a decimal integer, default 1024).
struct KvAttnSwitches {
    bool fused = true;
    std::uint64_t min_tk = 1024;
    bool kernel = true;
};
KvAttnSwitches kvAttnSwitches();
// VANTOR_KV_ATTN_MIN_TK's value: a decimal integer, else (unset included) 1024.
std::uint64_t parseMinTk(const char* text);

// The view carries packed keys of at least 4 dimensions holding at least the
// minimum key count, and the step has at most 32 query tokens.
bool kvAttnFusedEligible(const mx::array& k_packed, bool quantized, std::uint32_t tq);
bool kvAttnFusedEligibleWith(const mx::array& k_packed, bool quantized, std::uint32_t tq, const KvAttnSwitches& sw);

// "[kv-attn] fused engaged: ..." once per process.
void logKvAttnFusedEngaged(const kv::DenseKVView& view, const mx::array& queries, std::uint32_t tq);

// The kernel "qkv_attn_dec" (registered on first use). Error:
// "MetalKernelCompileFailed".
base::Result<const mx::CustomKernel*> getQkvDecKernel();

// Key rows per task: the largest of 512, 256, 128 whose query and logit
// scratch (4 * gqa * (dk + block) bytes) fits 9232 bytes; 0 when none does.
int qkvDecodeBlock(int gqa, int dk);

// Attention [1, Hq, 1, DV] in the query dtype of one query token [1, Hq, 1,
// DK] over the view's packed keys and values; none when the kernel declines
// (shape, dtype, bits, mask or size outside what it handles, or
// VANTOR_KV_ATTN_KERNEL off). mask_mode "array" takes a mask of Tk elements;
// "" and "causal" run unmasked. Errors: "MlxError",
// "MetalKernelBadOutputCount".
base::Result<std::optional<mx::array>> qkvAttnDecodeKernel(const mx::array& queries,
                                                           const kv::DenseKVView& view,
                                                           const std::string& mask_mode, const mx::array& mask,
                                                           float scale);
base::Result<std::optional<mx::array>> qkvAttnDecodeKernelWith(const mx::array& queries,
                                                               const kv::DenseKVView& view,
                                                               const std::string& mask_mode, const mx::array& mask,
                                                               float scale, const KvAttnSwitches& sw);

// Attention over a quantized view: the decode kernel, or kv::quantAttention
// over the view's packed parts when the kernel declines.
base::Result<mx::array> attendQuantizedView(const mx::array& queries, const kv::DenseKVView& view,
                                            const std::string& mask_mode, const mx::array& mask, float scale);

}  // namespace kv
