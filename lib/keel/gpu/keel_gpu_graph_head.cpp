/*
 * Turns hyper-connection streams into logits by encoding a chain of GPU steps: plain norm, mixing
 * weights, weighted sum, weighted norm, vocabulary product. The one-row path reads hc_cur and
 * passes its intermediate rows through the graph's out_ tensors. The batch path runs the same
 * chain over several rows in workspace scratch and ends in verify_logits. Each step reads what the
 * one before it wrote, so their order is fixed and the first failure ends the chain.
 */
#include "keel/gpu/keel_gpu_graph_head.h"

#include <algorithm>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/keel_conventions.h"
#include "keel/keel_weights.h"

namespace {

// The batch head asks this before it encodes anything; the one-row head asks it only just before
// the vocabulary product.
bool vocabulary_type_ok(std::uint32_t type) { return type == keel_gguf_q4_0 || type == keel_gguf_q8_0 || type == keel_gguf_q4_k; }

bool holds(keel_gpu_tensor t, std::uint64_t floats) { return t != nullptr && keel_gpu_tensor_bytes(t) >= 4 * floats; }

// Rows `count` of `width` floats from the start of `t`.
struct Rows : keel_gpu_scoped_view {
    // The 64-bit count and width keep the byte length from wrapping at 32 bits.
    Rows(keel_gpu_tensor t, std::uint64_t count, std::uint64_t width) : keel_gpu_scoped_view(t, 0, 4 * count * width) {}
};

}  // namespace

bool keel_gpu_graph_encode_hc_head(keel_gpu_graph* g, const keel_gpu_hc_head& head, const void* map, std::uint64_t size,
                                   const keel_tensor* vocabulary, std::uint32_t n_rows_out) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t E = v.n_embd, H = v.n_hc, L = v.n_layer;
    // The mixing weights and norm are offsets into hmap, the vocabulary matrix an offset into map.
    // The two mappings may differ, so each offset has to stay with its own.
    const void* hmap = head.map;
    const std::uint64_t hsize = head.size;
    double clock = now_sec();
    // A stage boundary when profiling; true otherwise.
    auto stage = [&](const char* name) {
        return !g->output_stage_profile || keel_gpu_graph_layer_stage_profile_boundary("output", name, L, 0, 1, &clock) != 0;
    };

    // H * E makes the norm run over all streams as one long row, so their relative sizes survive
    // for the mixing projection.
    if (!keel_gpu_rms_norm_plain_tensor(g->hc_norm, g->hc_cur, H * E, v.rms_eps) || !stage("hc_flat_norm")) return false;
    if (!keel_gpu_matmul_f16_tensor(g->out_hc_pre, hmap, hsize, head.fn->offset, std::uint64_t{H} * E, H, g->hc_norm, 1)) return false;
    keel_gpu_graph_debug_dump_tensor("result_hc_pre", g->out_hc_pre, H, L, 0);
    if (!stage("hc_pre")) return false;
    if (!keel_gpu_output_hc_weights_tensor(g->out_hc_weights, g->out_hc_pre, hmap, hsize, head.scale->offset, head.base->offset, H,
                                           v.hc_eps)) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("result_hc_weights", g->out_hc_weights, H, L, 0);
    if (!stage("hc_weights")) return false;
    // The fused kernel writes both out_hc_sum and out_norm. A zero return is not an error in
    // itself: the sum and the norm are then encoded as two steps, unless the switch below demands
    // the fused form.
    const bool fused = keel_gpu_hc_weighted_sum_norm_tensor(g->out_hc_sum, g->out_norm, g->hc_cur, g->out_hc_weights, hmap, hsize,
                                                            head.norm->offset, E, v.rms_eps, H) != 0;
    if (!fused) {
        if (base::switches().keel_gpu_require_output_hc_sum_norm) return false;
        if (!keel_gpu_hc_weighted_sum_tensor(g->out_hc_sum, g->hc_cur, g->out_hc_weights, E, H)) return false;
    }
    keel_gpu_graph_debug_dump_tensor("result_hc", g->out_hc_sum, E, L, 0);
    if (!stage("hc_weighted_sum")) return false;
    // After the fused kernel out_norm is already filled, so the output_norm stage then has no work
    // of its own.
    if (!fused && !keel_gpu_rms_norm_weight_tensor(g->out_norm, g->out_hc_sum, hmap, hsize, head.norm->offset, E, v.rms_eps)) return false;
    keel_gpu_graph_debug_dump_tensor("result_norm", g->out_norm, E, L, 0);
    if (!stage("output_norm")) return false;
    if (vocabulary == nullptr || !vocabulary_type_ok(vocabulary->type)) return false;
    if (!keel_gpu_matmul_quant_tensor(g->logits, map, size, vocabulary->offset, vocabulary->type, E, n_rows_out, g->out_norm, 1)) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("result_output", g->logits, n_rows_out, L, 0);
    return true;
}

bool keel_gpu_graph_encode_output_head(keel_gpu_graph* g, const void* map, std::uint64_t size, const keel_weights* w,
                                       std::uint32_t n_rows_out) {
    // The fields go in declaration order: mapping, size, fn, scale, base, norm. Here both mappings
    // are the same one.
    const keel_gpu_hc_head head{map, size, w->output_hc_fn, w->output_hc_scale, w->output_hc_base, w->output_norm};
    return keel_gpu_graph_encode_hc_head(g, head, map, size, w->output, n_rows_out);
}

bool keel_gpu_graph_encode_output_head_on(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, keel_gpu_tensor streams) {
    if (streams == nullptr) return false;
    const keel_gpu_tensor saved = g->hc_cur;
    // The head reads its input through g->hc_cur, so the pointer is swapped for the call and put
    // back on failure as well as success.
    g->hc_cur = streams;
    const bool ok = keel_gpu_graph_encode_output_head(g, model.map, model.size, w, g->n_vocab_out);
    g->hc_cur = saved;
    return ok;
}

bool keel_gpu_graph_output_logits_rows(const void* map, std::uint64_t size, const keel_weights* w, keel_gpu_tensor normed,
                                       keel_gpu_tensor logits, std::uint32_t rows, std::uint32_t n_vocab) {
    if (w == nullptr || w->output == nullptr || w->output->type != keel_gguf_q8_0 || normed == nullptr || logits == nullptr || rows == 0)
        return false;
    const std::uint64_t E = keel_active_variant.n_embd, row_bytes = 4ull * E, logits_row_bytes = 4ull * n_vocab;
    if (keel_gpu_tensor_bytes(logits) < rows * logits_row_bytes) return false;
    std::uint32_t R = rows;
    // With 3 rows and room for 8 in both tensors, R becomes 8 and 5 zero rows are written from row
    // 3 on. One row, or 8 and more, run unpadded, as do 2 to 7 rows when either tensor is too
    // short.
    if (rows >= 2 && rows <= 7 && keel_gpu_tensor_bytes(logits) >= 8 * logits_row_bytes && keel_gpu_tensor_bytes(normed) >= 8 * row_bytes) {
        R = 8;
        const std::vector<float> zeros((R - rows) * E, 0.0f);
        if (!keel_gpu_tensor_write(normed, rows * row_bytes, zeros.data(), 4 * zeros.size())) return false;
    }
    // Both views span R rows, so a padded run also overwrites the logits rows from `rows` to 7.
    const keel_gpu_scoped_view in(normed, 0, R * row_bytes), out(logits, 0, R * logits_row_bytes);
    return in.t != nullptr && out.t != nullptr &&
           keel_gpu_matmul_q8_0_tensor(out.t, map, size, w->output->offset, E, n_vocab, in.t, R) != 0;
}

std::uint32_t keel_gpu_graph_output_head_batch_capacity(const keel_gpu_graph* g) {
    if (g == nullptr || g->verify_logits == nullptr) return 0;
    // The division rounds down, so a partial row at the end of verify_logits does not count.
    const std::uint64_t logits_rows = keel_gpu_tensor_bytes(g->verify_logits) / (4ull * keel_active_variant.n_vocab);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(g->prefill_chunk, logits_rows));
}

bool keel_gpu_graph_encode_output_head_batch(keel_gpu_graph* g, keel_gpu_model m, const keel_weights* w, std::uint32_t rows) {
    // Without verify logits the capacity is 0, so this test also refuses every row count for such
    // a graph.
    if (g == nullptr || w == nullptr || rows == 0 || rows > keel_gpu_graph_output_head_batch_capacity(g)) return false;
    if (w->output == nullptr || !vocabulary_type_ok(w->output->type)) return false;
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t E = v.n_embd, H = v.n_hc;
    const keel_gpu_graph_workspace& ws = g->workspace;
    // All scratch sizes are checked before the first step, so a buffer that is too small leaves
    // the open batch untouched.
    if (!holds(ws.batch_hc_cur, rows * H * E) || !holds(ws.batch_hc_attn_out, rows * H * E) || !holds(ws.batch_hc_mix, rows * H) ||
        !holds(ws.batch_hc_split, rows * H) || !holds(ws.batch_ffn_x, rows * E) || !holds(ws.batch_ffn_norm, rows * E)) {
        return false;
    }
    const Rows streams(ws.batch_hc_cur, rows, H * E), plain(ws.batch_hc_attn_out, rows, H * E);
    const Rows mix(ws.batch_hc_mix, rows, H), mixing(ws.batch_hc_split, rows, H);
    const Rows reduced(ws.batch_ffn_x, rows, E), normed(ws.batch_ffn_norm, rows, E), logits(g->verify_logits, rows, v.n_vocab);
    for (const keel_gpu_scoped_view* r : {&streams, &plain, &mix, &mixing, &reduced, &normed, &logits})
        if (r->t == nullptr) return false;
    // The mixing-weight and weighted-sum calls take no row count; the views given to them are cut
    // to exactly `rows` rows.
    const bool head = keel_gpu_rms_norm_plain_rows_tensor(plain.t, streams.t, H * E, rows, v.rms_eps) &&
                      keel_gpu_matmul_f16_tensor(mix.t, m.map, m.size, w->output_hc_fn->offset, H * E, H, plain.t, rows) &&
                      keel_gpu_output_hc_weights_tensor(mixing.t, mix.t, m.map, m.size, w->output_hc_scale->offset,
                                                        w->output_hc_base->offset, H, v.hc_eps) &&
                      keel_gpu_hc_weighted_sum_tensor(reduced.t, streams.t, mixing.t, E, H) &&
                      keel_gpu_rms_norm_weight_rows_tensor(normed.t, reduced.t, m.map, m.size, w->output_norm->offset, E, rows, v.rms_eps);
    if (!head) return false;
    if (w->output->type == keel_gguf_q8_0) {
        // The whole buffers are passed, not the views: the padding to 8 rows depends on the
        // tensors' full size, and a view of 3 rows could never hold 8.
        return keel_gpu_graph_output_logits_rows(m.map, m.size, w, ws.batch_ffn_norm, g->verify_logits, rows, v.n_vocab);
    }
    return keel_gpu_graph_matmul_dense_quant_tensor(logits.t, m, w->output, E, v.n_vocab, normed.t, rows) != 0;
}
