/*
 * Chooses the encoder that suits a weight's GGUF type and works out the byte offsets, views and
 * rotary arguments the graph encoders hand to it. The matmul helpers build on each other: the
 * dense-quant tensor form calls the offset form, the low projection of one token calls the
 * quantised product per group, and the batch projection falls back to one low and one output
 * product per token. Rotary values, row sizes and limits come from the global active variant and
 * the per-layer ratio table, so both must describe the loaded model before a call. Arguments are
 * checked ahead of encoding in most helpers, yet a loop that fails midway leaves its earlier
 * products in the open batch.
 */
#include "keel/gpu/keel_gpu_graph_ops.h"

#include <cmath>
#include <cstdio>

#include "keel/gpu/keel_gpu_attention_output.h"
#include "keel/gpu/keel_gpu_compressor_prefill.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_rope.h"
#include "keel/keel_conventions.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

bool dense_quant(u32 type) { return type == keel_gguf_q4_0 || type == keel_gguf_q8_0 || type == keel_gguf_q4_k; }

}  // namespace

int keel_gpu_graph_matmul_plain_tensor(keel_gpu_tensor out, keel_gpu_model m, const keel_tensor* w, u64 in, u64 out_dim,
                                       keel_gpu_tensor x, u32 n) {
    // `w` must not be null here, unlike in the dense-quant forms, which report 0 for it.
    switch (w->type) {
        case keel_gguf_f32: return keel_gpu_matmul_f32_tensor(out, m.map, m.size, w->offset, in, out_dim, x, n);
        case keel_gguf_f16: return keel_gpu_matmul_f16_tensor(out, m.map, m.size, w->offset, in, out_dim, x, n);
        case keel_gguf_q4_0:
        case keel_gguf_q4_k: return keel_gpu_matmul_quant_tensor(out, m.map, m.size, w->offset, w->type, in, out_dim, x, n);
        case keel_gguf_q8_0: return keel_gpu_matmul_q8_0_tensor(out, m.map, m.size, w->offset, in, out_dim, x, n);
        default: break;
    }
    std::fprintf(stderr, "keel: Metal plain matmul does not support %s\n", tensor_type_name(w->type));
    return 0;
}

int keel_gpu_graph_matmul_dense_quant_abs(keel_gpu_tensor out, keel_gpu_model m, const keel_tensor* w, u64 offset, u64 in,
                                          u64 out_dim, keel_gpu_tensor x, u32 n) {
    // The type check comes before the encoder call, so an F16 or F32 weight is turned down without
    // a message and the caller decides what to print.
    if (w == nullptr || !dense_quant(w->type)) return 0;
    return keel_gpu_matmul_quant_tensor(out, m.map, m.size, offset, w->type, in, out_dim, x, n);
}

int keel_gpu_graph_matmul_dense_quant_tensor(keel_gpu_tensor out, keel_gpu_model m, const keel_tensor* w, u64 in, u64 out_dim,
                                             keel_gpu_tensor x, u32 n) {
    if (w == nullptr) return 0;
    return keel_gpu_graph_matmul_dense_quant_abs(out, m, w, w->offset, in, out_dim, x, n);
}

int keel_gpu_graph_dense_quant_row_bytes(const keel_tensor* w, u64 n_cols, u64* bytes) {
    *bytes = 0;
    if (w == nullptr || !dense_quant(w->type)) return 0;
    const u64 values = w->type == keel_gguf_q4_k ? 256 : 32;
    const u64 block = w->type == keel_gguf_q4_k ? 144 : w->type == keel_gguf_q8_0 ? 34 : 18;
    // A partly filled last block still takes its full size. 100 columns of Q8_0 give 100 / 32 = 3
    // blocks plus one for the remaining 4 columns, so 4 x 34 = 136 bytes; 300 columns of Q4_K give
    // 2 x 144 = 288.
    const u64 blocks = n_cols / values + (n_cols % values != 0 ? 1 : 0);
    if (!keel_gpu_checked_product({blocks, block}, bytes)) {
        *bytes = 0;
        return 0;
    }
    return 1;
}

int keel_gpu_graph_attention_output_dense_quant_low(keel_gpu_tensor low, keel_gpu_model m, const keel_tensor* wo_a, u64 group_in,
                                                    u64 rank, u32 first_group, u32 n_groups, keel_gpu_tensor heads) {
    if (group_in == 0 || rank == 0 || n_groups == 0 || low == nullptr || heads == nullptr || wo_a == nullptr) return 0;
    // The Q8_0 encoder takes no first group, so it can serve only a slice that starts at group 0;
    // a later slice goes through the loop below.
    if (wo_a->type == keel_gguf_q8_0 && first_group == 0) {
        return keel_gpu_attention_output_low_q8_tensor(low, m.map, m.size, wo_a->offset, group_in, rank, n_groups, heads);
    }
    if (wo_a->type == keel_gguf_q4_k) {
        return keel_gpu_attention_output_low_q4_K_slice_tensor(low, m.map, m.size, wo_a->offset, group_in, rank, first_group, n_groups, heads);
    }
    if (!dense_quant(wo_a->type)) return 0;
    // One product per group over its slice of the weight's rows.
    u64 row_bytes = 0;
    if (!keel_gpu_graph_dense_quant_row_bytes(wo_a, group_in, &row_bytes)) return 0;
    for (u32 g = 0; g < n_groups; ++g) {
        u64 offset = 0;
        // Each group owns `rank` consecutive rows of the weight. With Q4_0, group_in 4096 and rank
        // 1024, a row is 128 x 18 = 2304 bytes, so group 3 starts 2304 x 1024 x 3 = 7077888 bytes
        // into the weight. The checked product turns an overflow into 0 instead of a wrapped
        // offset.
        if (!keel_gpu_checked_product({row_bytes, rank, u64{first_group} + g}, &offset)) return 0;
        // The views count from this call's group 0, while the weight offset above includes
        // `first_group`: `heads` and `low` hold just the groups asked for.
        keel_gpu_scoped_view in(heads, 4 * group_in * g, 4 * group_in), out(low, 4 * rank * g, 4 * rank);
        if (in.t == nullptr || out.t == nullptr) return 0;
        if (!keel_gpu_matmul_quant_tensor(out.t, m.map, m.size, wo_a->offset + offset, wo_a->type, group_in, rank, in.t, 1)) return 0;
    }
    return 1;
}

int keel_gpu_graph_attention_output_dense_quant_batch(keel_gpu_tensor out, keel_gpu_tensor low, keel_gpu_graph* g, keel_gpu_model m,
                                                      const keel_tensor* wo_a, const keel_tensor* wo_b, u64 group_in, u64 rank,
                                                      u32 n_groups, u64 n_embd, keel_gpu_tensor heads, u32 n_tokens) {
    if (n_tokens == 0 || group_in == 0 || rank == 0 || n_groups == 0 || n_embd == 0 || out == nullptr || low == nullptr ||
        heads == nullptr || wo_a == nullptr || wo_b == nullptr) {
        return 0;
    }
    // With both weights Q8_0 the batch encoder's result is final, with no fallback to the loop.
    // The graph may be null; the encoder is then given null for the two group buffers.
    if (wo_a->type == keel_gguf_q8_0 && wo_b->type == keel_gguf_q8_0) {
        return keel_gpu_attention_output_q8_batch_tensor(out, low, g != nullptr ? g->workspace.batch_attn_group : nullptr,
                                                         g != nullptr ? g->workspace.batch_attn_group_low : nullptr, m.map, m.size,
                                                         wo_a->offset, wo_b->offset, group_in, rank, n_groups, n_embd, heads, n_tokens);
    }
    // The Q4_K batch encoder is tried from 32 tokens up. A 0 from it is not reported as a failure:
    // control drops to the token loop below, which handles the same rows one at a time.
    if (n_tokens >= 32 && wo_a->type == keel_gguf_q4_k &&
        keel_gpu_attention_output_q4_K_batch_tensor(out, low, g != nullptr ? g->workspace.batch_attn_group : nullptr,
                                                    g != nullptr ? g->workspace.batch_attn_group_low : nullptr, m.map, m.size,
                                                    wo_a->offset, wo_b->offset, wo_b->type, group_in, rank, n_groups, n_embd, heads,
                                                    n_tokens)) {
        return 1;
    }
    // Row sizes in bytes for 4-byte floats. With 8 groups, group_in 4096 and rank 1024, token 2's
    // heads start at 2 x 131072 and its low row at 2 x 32768.
    const u64 heads_row = 4 * group_in * n_groups, low_row = 4 * rank * n_groups, out_row = 4 * n_embd;
    for (u32 t = 0; t < n_tokens; ++t) {
        keel_gpu_scoped_view h(heads, heads_row * t, heads_row), l(low, low_row * t, low_row), o(out, out_row * t, out_row);
        if (h.t == nullptr || l.t == nullptr || o.t == nullptr) return 0;
        if (!keel_gpu_graph_attention_output_dense_quant_low(l.t, m, wo_a, group_in, rank, 0, n_groups, h.t)) return 0;
        // The second product reads the low row just written, with all groups joined into one input
        // of rank x n_groups values, so it must be encoded after the first.
        if (!keel_gpu_graph_matmul_dense_quant_tensor(o.t, m, wo_b, rank * n_groups, n_embd, l.t, 1)) return 0;
    }
    return 1;
}

namespace {

bool layer_compressed(u32 layer) {
    const keel_model_variant& v = keel_active_variant;
    // Other architectures leave before the range check and the ratio table, so for them a layer
    // index is neither checked nor looked up.
    if (v.arch != KEEL_ARCH_DEEPSEEK4) return false;
    if (layer >= v.n_layer) keel_die("DeepSeek4 layer index is outside the loaded model layout");
    return keel_layer_compress_ratio[layer] != 0;
}

}  // namespace

float keel_gpu_layer_rope_freq_base(u32 layer) {
    const keel_model_variant& v = keel_active_variant;
    return layer_compressed(layer) && v.compress_rope_freq_base > 0.0f ? v.compress_rope_freq_base : v.rope_freq_base;
}

float keel_gpu_layer_rope_freq_scale(u32 layer) {
    const keel_model_variant& v = keel_active_variant;
    return layer_compressed(layer) && v.rope_scale_factor > 0.0f ? 1.0f / v.rope_scale_factor : 1.0f;
}

keel_gpu_layer_rope keel_gpu_graph_layer_rope(u32 il) {
    const keel_model_variant& v = keel_active_variant;
    // The base and scale helpers run first, and on a DeepSeek4 model they end the process for a
    // layer out of range, ahead of the direct table read on the next line. The remaining values
    // (no original context, no extrapolation, attention factor 1) are what an uncompressed layer
    // keeps.
    keel_gpu_layer_rope r{keel_gpu_layer_rope_freq_base(il), keel_gpu_layer_rope_freq_scale(il), 0.0f, 1.0f, 0};
    if (keel_layer_compress_ratio[il] == 0) return r;
    r.n_ctx_orig = static_cast<u32>(v.n_ctx_orig);
    if (v.rope_scale_factor > 1.0f) {
        r.ext = 1.0f;
        // The test keeps the division and the logarithm defined. A rope factor of 16 gives scale
        // 0.0625 and an attention factor of 1 / (1 + 0.1 x ln 16), about 0.783.
        if (r.scale > 0.0f) r.attn = 1.0f / (1.0f + 0.1f * std::log(1.0f / r.scale));
    }
    return r;
}

int keel_gpu_graph_rope(keel_gpu_tensor x, u32 n, u32 n_head, u32 head_dim, u32 pos, const keel_gpu_layer_rope& r, bool inverse) {
    const keel_model_variant& v = keel_active_variant;
    // Rotation width and the two betas come from the active variant, so a forward and an inverse
    // call given the same `r` and `pos` differ in the direction flag alone.
    return keel_gpu_rope_tail_tensor(x, n, n_head, head_dim, v.n_rot, pos, r.n_ctx_orig, inverse ? 1 : 0, r.base, r.scale, r.ext, r.attn,
                                     v.yarn_beta_fast, v.yarn_beta_slow);
}

int keel_gpu_graph_commit_attn_comp_stage(keel_gpu_graph* g, u32 layer, u32 first, u32 count) {
    if (g == nullptr || layer >= keel_active_variant.n_layer || g->comp_kv[layer] == nullptr || g->comp_out == nullptr) return 0;
    const u64 D = keel_active_variant.head_dim;
    // `count` must fit both the staging buffer and what is left of the layer's cache. The sum is
    // taken in 64 bits, so a large `first` cannot wrap past the test.
    if (count > g->prefill_comp_cap || u64{first} + count > g->comp_cap[layer]) return 0;
    // The destination offset is in bytes, two per F16 value, while the last argument counts
    // values.
    return keel_gpu_tensor_copy_f32_to_f16(g->comp_kv[layer], 2 * D * first, g->comp_out, 0, D * count);
}

int keel_gpu_graph_refresh_ratio4_compressor_state(keel_gpu_graph* g, keel_gpu_model m, keel_gpu_tensor state_kv,
                                                   keel_gpu_tensor state_score, const keel_tensor* kv, const keel_tensor* gate,
                                                   const keel_tensor* ape, u32 head_dim, u32 width, u32 pos0, u32 n_tokens) {
    // Comes before the null checks, so a short batch succeeds even with weights or state missing,
    // and the state stays as it was.
    if (n_tokens < 4) return 1;
    if (g == nullptr || state_kv == nullptr || state_score == nullptr || kv == nullptr || gate == nullptr || ape == nullptr ||
        head_dim == 0 || width == 0) {
        return 0;
    }
    const keel_gpu_graph_workspace& w = g->workspace;
    const u64 E = keel_active_variant.n_embd;
    // Reads the normed rows left in the workspace, so the attention batch must have filled them
    // and nothing may have replaced them since. For pos0 100 and 10 tokens the view covers rows 6
    // to 9, and the state is built for positions from 106.
    keel_gpu_scoped_view tail(w.batch_attn_norm, 4 * E * (n_tokens - 4), 4 * E * 4);
    if (tail.t == nullptr) {
        std::fprintf(stderr, "keel: ratio-4 compressor tail view creation failed\n");
        return 0;
    }
    // Both projections go to the start of the shared workspace buffers and replace the rows stored
    // there, so work that needs the batch's own projections has to be encoded earlier.
    if (!keel_gpu_matmul_f16_tensor(w.batch_comp_kv_proj, m.map, m.size, kv->offset, E, width, tail.t, 4) ||
        !keel_gpu_matmul_f16_tensor(w.batch_comp_score_proj, m.map, m.size, gate->offset, E, width, tail.t, 4)) {
        std::fprintf(stderr, "keel: ratio-4 compressor tail projection failed\n");
        return 0;
    }
    if (!keel_gpu_compressor_prefill_state_ratio4_tensor(state_kv, state_score, w.batch_comp_kv_proj, w.batch_comp_score_proj, m.map,
                                                         m.size, ape->offset, ape->type, head_dim, pos0 + n_tokens - 4)) {
        std::fprintf(stderr, "keel: ratio-4 compressor state refresh failed\n");
        return 0;
    }
    return 1;
}
