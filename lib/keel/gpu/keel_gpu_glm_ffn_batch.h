#pragma once
// The feed-forward half of one GLM layer for a batch of token rows, encoded
// into the open command batch of a resident graph, and the batch products
// it and the batched attention use. A leading dense layer runs the SwiGLU
// FFN (the fused Q8_0 gate + up + SwiGLU over rows when both weights are
// Q8_0 and the kernel takes the rows, otherwise the two products and the
// SwiGLU apart); a sparse layer runs the router over the batch (its picks
// kept for seeding the streaming expert cache, keel_gpu_glm_stream_seed.h),
// the routed experts of every row and the shared expert. Under SSD streaming
// the routed experts of a layer the cache serves are read through it (the
// picks read back, the missing experts loaded, the products bound to the
// cache's slots); a mapped layer's are read from the model map. Batch products are cut into
// chunks of at most 2,048 rows, each within the kernels' row limits.
//
// With a stage clock on, each stage ends the batch and prints "keel: metal
// layer stage part=glm_ffn layer=... pos=... tokens=<n> <stage>=<ms> ms":
// ffn_norm; dense_gate_up_swiglu (fused) or dense_gate_up and dense_swiglu,
// dense_down; router, routed_moe, shared_gate_up_swiglu (fused) or
// shared_gate_up and shared_swiglu, shared_down; residual.
#include <cstdint>

#include "keel/gpu/keel_gpu_glm_ffn.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_glm_graph;
struct keel_layer_weights;
struct keel_tensor;

// The rows of the next chunk of a batch product with `remaining` rows left:
// 2,048 above 2,048; all of them below 256; otherwise all of them, or
// rounded down to a multiple of 32 when 1 to 16 rows would be left over
// (so a small tail runs as a chunk of its own).
std::uint32_t keel_gpu_glm_product_chunk_rows(std::uint32_t remaining);

// out (n x out_dim) = weight · x (n rows of in_dim), by the quantised batch
// product of the weight's type, in chunks (keel_gpu_glm_product_chunk_rows)
// over views of the rows. True only when every chunk was encoded.
bool keel_gpu_glm_matmul_rows(keel_gpu_tensor out, keel_gpu_model model, const keel_tensor* weight, std::uint64_t in_dim,
                              std::uint64_t out_dim, keel_gpu_tensor x, std::uint32_t n);

// mid (n x width) = SwiGLU(gate · x, up · x), no clamp, with the gate and up
// rows into `gate_rows` and `up_rows`, by the fused Q8_0 kernels: the
// one-row kernel for one token, the rows kernel up to 2,048 (in chunks of
// 2,048 above). False, with nothing to undo, when either weight is not Q8_0
// or the kernel declines the rows; the caller then takes the separate path.
bool keel_gpu_glm_gate_up_swiglu_q8_0_rows(keel_gpu_tensor gate_rows, keel_gpu_tensor up_rows, keel_gpu_tensor mid, keel_gpu_model model,
                                           const keel_tensor* gate, const keel_tensor* up, std::uint64_t in_dim, std::uint64_t width,
                                           keel_gpu_tensor x, std::uint32_t n);

// out = in + FFN(RMS norm of in with ffn_norm) for the n rows of layer `il`
// at positions pos..; the graph's batch scratch holds the intermediates.
// False at the first failing step or for sizes past 32 bits; routed expert
// tensors that are not 3-D, hold no expert or have a type without a block
// layout end the process.
bool keel_gpu_glm_encode_ffn_batch(keel_gpu_glm_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                   std::uint32_t pos, keel_gpu_tensor in, keel_gpu_tensor out, std::uint32_t n);

// The routed experts of n rows into `out` with `mid` as activation scratch:
// an IQ2_XXS layer through the routed-MoE batch operation shared with
// DeepSeek-V4 (it needs the graph's IQ2 scratch and an IQ2_XXS up tensor),
// any other through GLM's routed-MoE batch operation.
bool keel_gpu_glm_routed_moe_batch_dispatch(const keel_gpu_glm_graph* graph, keel_gpu_model model, const keel_layer_weights* layer,
                                            std::uint32_t il, keel_gpu_tensor out, keel_gpu_tensor mid, keel_gpu_tensor selected,
                                            keel_gpu_tensor weights, keel_gpu_tensor normed, std::uint32_t n);

// Whether the graph holds what the batched indexed prefill needs: non-zero
// compact rows, prefill chunk and score rows, and its six indexed-prefill
// tensors.
bool keel_gpu_glm_indexed_prefill_batch_available(const keel_gpu_glm_graph* graph);

// Writes `count` token ids at offset 0 of `tensor` (int32 rows). False on a
// failed write.
bool keel_gpu_glm_upload_tokens(keel_gpu_tensor tensor, const std::int32_t* tokens, std::uint32_t count);
