#include "keel/gpu/keel_gpu_indexer.h"

#include <algorithm>

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_matmul.h"

namespace {

bool encode_direct(gpu::CommandBuffer& cb, keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                   std::uint32_t n_comp, float scale) {
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_dsv4_indexer_score_one_direct");
    const keel_metal_args_dsv4_indexer_scores_fused args{n_comp, 1, 64, 128, 0, 4, 64 * 512, 512, 64 * 4, 512, 4ull * n_comp, scale};
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(cb, 1, q);
    keel_gpu_bind_tensor(cb, 2, weights);
    keel_gpu_bind_tensor(cb, 3, index_comp);
    keel_gpu_bind_tensor(cb, 4, scores);
    cb.dispatch(*pipeline, {n_comp, 1, 1}, "indexer direct score");
    return true;
}

// head_scores[h][c] = q[h] · index_comp[c] with the F32 matrix-vector kernels.
bool encode_head_dots(gpu::CommandBuffer& cb, const keel_gpu_buffer& head_scores, keel_gpu_tensor q, keel_gpu_tensor index_comp,
                      std::uint32_t n_comp, std::uint32_t n_head, std::uint32_t head_dim) {
    const bool short_rows = head_dim < 32;
    const char* name = short_rows ? "kernel_mul_mv_f32_f32_short" : head_dim % 4 == 0 ? "kernel_mul_mv_f32_f32_4" : "kernel_mul_mv_f32_f32";
    const int nsg = short_rows ? 1 : static_cast<int>(std::min<std::uint32_t>(8, (head_dim + 127) / 128));
    const std::uint32_t rows = short_rows ? 32 : 2;
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline(name, nsg);
    const keel_gpu_args_mul_mv args = keel_gpu_mul_mv_args(head_dim, n_comp, n_head, 4, 4ull * head_dim, rows);
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(cb, 1, index_comp);
    keel_gpu_bind_tensor(cb, 2, q);
    cb.bind_buffer(3, head_scores, 0);
    cb.dispatch(*pipeline, {(n_comp + rows - 1) / rows, n_head, 1}, "indexer head scores");
    return true;
}

bool encode_weighted_sum(gpu::CommandBuffer& cb, keel_gpu_tensor scores, const keel_gpu_buffer& head_scores, keel_gpu_tensor weights,
                         std::uint32_t n_comp, std::uint32_t n_head, float scale) {
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_indexer_weighted_sum");
    const std::uint64_t row = 4ull * n_comp;
    const keel_metal_args_dsv4_indexer_weighted_sum args{n_comp, 1, n_head, 4, row, row, n_head, 1, 4, 4ull * n_head, n_comp, 1, 4, row, scale};
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, head_scores, 0);
    keel_gpu_bind_tensor(cb, 2, weights);
    keel_gpu_bind_tensor(cb, 3, scores);
    cb.dispatch(*pipeline, keel_gpu_fold_grid((n_comp + 255) / 256), "indexer weighted sum");
    return true;
}

}  // namespace

int keel_gpu_indexer_score_one_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                      std::uint32_t n_comp, std::uint32_t n_head, std::uint32_t head_dim, float scale) {
    if (!keel_gpu_encode_ready()) return 0;
    if (scores == nullptr || q == nullptr || weights == nullptr || index_comp == nullptr || n_comp == 0 || n_head == 0 || head_dim == 0) return 0;
    if (!keel_gpu_tensors_hold({{q, {4, n_head, head_dim}}, {weights, {4, n_head}}, {index_comp, {4, n_comp, head_dim}}, {scores, {4, n_comp}}})) {
        return keel_gpu_undersized("graph indexer score");
    }
    if (n_head == 64 && head_dim == 128) {
        return keel_gpu_encode_on_current("indexer direct score", [&](gpu::CommandBuffer& cb) {
            return encode_direct(cb, scores, q, weights, index_comp, n_comp, scale);
        });
    }
    return keel_gpu_encode_on_current("indexer score", [&](gpu::CommandBuffer& cb) {
        const keel_gpu_buffer head_scores = keel_gpu_named_scratch("keel_indexer_head_scores", 4ull * n_head * n_comp);
        return head_scores != nullptr && encode_head_dots(cb, head_scores, q, index_comp, n_comp, n_head, head_dim) &&
               encode_weighted_sum(cb, scores, head_scores, weights, n_comp, n_head, scale);
    });
}

int keel_gpu_dsv4_topk_mask_tensor(keel_gpu_tensor mask, keel_gpu_tensor selected, std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t k) {
    if (!keel_gpu_encode_ready()) return 0;
    if (mask == nullptr || selected == nullptr || n_comp == 0 || n_tokens == 0 || k == 0) return 0;
    if (!keel_gpu_tensors_hold({{selected, {4, n_tokens, k}}, {mask, {4, n_comp, n_tokens}}})) return keel_gpu_undersized("dsv4 top-k mask");
    const keel_metal_args_dsv4_topk_mask args{k, n_tokens, 4, 4ull * k, n_comp, n_tokens, 4, 4ull * n_comp};
    return keel_gpu_encode_on_current("dsv4 top-k mask", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* fill = keel_gpu_get_pipeline("kernel_dsv4_topk_mask");
        const gpu::Pipeline* scatter = keel_gpu_get_pipeline("kernel_dsv4_topk_mask_scatter");
        if (fill == nullptr || scatter == nullptr) return false;
        for (const gpu::Pipeline* pipeline : {fill, scatter}) {
            if (!cb.set_bytes(0, &args, sizeof args)) return false;
            keel_gpu_bind_tensor(cb, 1, selected);
            keel_gpu_bind_tensor(cb, 2, mask);
            const std::uint64_t n = pipeline == fill ? std::uint64_t{n_comp} * n_tokens : std::uint64_t{k} * n_tokens;
            cb.dispatch(*pipeline, keel_gpu_fold_grid((n + 255) / 256), "dsv4 top-k mask");
        }
        return true;
    });
}
