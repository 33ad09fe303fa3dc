#include "keel/gpu/keel_gpu_graph_head.h"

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

bool vocabulary_type_ok(std::uint32_t type) { return type == keel_gguf_q4_0 || type == keel_gguf_q8_0 || type == keel_gguf_q4_k; }

}  // namespace

bool keel_gpu_graph_encode_hc_head(keel_gpu_graph* g, const keel_gpu_hc_head& head, const void* map, std::uint64_t size,
                                   const keel_tensor* vocabulary, std::uint32_t n_rows_out) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t E = v.n_embd, H = v.n_hc, L = v.n_layer;
    const void* hmap = head.map;
    const std::uint64_t hsize = head.size;
    double clock = now_sec();
    // A stage boundary when profiling; true otherwise.
    auto stage = [&](const char* name) {
        return !g->output_stage_profile || keel_gpu_graph_layer_stage_profile_boundary("output", name, L, 0, 1, &clock) != 0;
    };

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
    const bool fused = keel_gpu_hc_weighted_sum_norm_tensor(g->out_hc_sum, g->out_norm, g->hc_cur, g->out_hc_weights, hmap, hsize,
                                                            head.norm->offset, E, v.rms_eps, H) != 0;
    if (!fused) {
        if (base::switches().keel_gpu_require_output_hc_sum_norm) return false;
        if (!keel_gpu_hc_weighted_sum_tensor(g->out_hc_sum, g->hc_cur, g->out_hc_weights, E, H)) return false;
    }
    keel_gpu_graph_debug_dump_tensor("result_hc", g->out_hc_sum, E, L, 0);
    if (!stage("hc_weighted_sum")) return false;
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
    const keel_gpu_hc_head head{map, size, w->output_hc_fn, w->output_hc_scale, w->output_hc_base, w->output_norm};
    return keel_gpu_graph_encode_hc_head(g, head, map, size, w->output, n_rows_out);
}

bool keel_gpu_graph_encode_output_head_on(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, keel_gpu_tensor streams) {
    if (streams == nullptr) return false;
    const keel_gpu_tensor saved = g->hc_cur;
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
    if (rows >= 2 && rows <= 7 && keel_gpu_tensor_bytes(logits) >= 8 * logits_row_bytes && keel_gpu_tensor_bytes(normed) >= 8 * row_bytes) {
        R = 8;
        const std::vector<float> zeros((R - rows) * E, 0.0f);
        if (!keel_gpu_tensor_write(normed, rows * row_bytes, zeros.data(), 4 * zeros.size())) return false;
    }
    const keel_gpu_scoped_view in(normed, 0, R * row_bytes), out(logits, 0, R * logits_row_bytes);
    return in.t != nullptr && out.t != nullptr &&
           keel_gpu_matmul_q8_0_tensor(out.t, map, size, w->output->offset, E, n_vocab, in.t, R) != 0;
}
