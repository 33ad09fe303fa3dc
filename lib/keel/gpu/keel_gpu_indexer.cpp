/*
 * Scores compressed rows against a token's query heads, selects the best k for each token and
 * turns a selection into a mask. One-token scoring takes a single dispatch for one fixed head
 * layout and two dispatches through a scratch buffer otherwise; batches use a tiled kernel. The
 * score rows feed the top-k, which sorts blocks and merges the survivors, and its index rows are
 * what the mask entry reads. Arguments and tensor sizes are checked before anything is encoded,
 * and dispatches that share a scratch buffer depend on the order in which they are encoded.
 */
#include "keel/gpu/keel_gpu_indexer.h"

#include <algorithm>
#include <cstdio>

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace {

// One dispatch for a single token with exactly 64 heads of 128 values; the caller must have
// checked that layout, since the sizes are written in as constants. A head row is 128 x 4 = 512
// bytes and a token's queries 64 x 512 = 32,768. The 0 and the 4 stand where the batch entry
// passes `pos0` and `ratio`.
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
    // The short test comes first, so a width of 20 takes the short kernel although it is a
    // multiple of 4. Other widths take the `_4` kernel only when they divide by 4.
    const bool short_rows = head_dim < 32;
    const char* name = short_rows ? "kernel_mul_mv_f32_f32_short" : head_dim % 4 == 0 ? "kernel_mul_mv_f32_f32_4" : "kernel_mul_mv_f32_f32";
    // One per 128 values of width, rounded up and capped at 8: a width of 128 gives 1, 512 gives
    // 4, and 2,048 or more gives 8.
    const int nsg = short_rows ? 1 : static_cast<int>(std::min<std::uint32_t>(8, (head_dim + 127) / 128));
    const std::uint32_t rows = short_rows ? 32 : 2;
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline(name, nsg);
    const keel_gpu_args_mul_mv args = keel_gpu_mul_mv_args(head_dim, n_comp, n_head, 4, 4ull * head_dim, rows);
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(cb, 1, index_comp);
    keel_gpu_bind_tensor(cb, 2, q);
    cb.bind_buffer(3, head_scores, 0);
    // Compressed rows are cut into groups of `rows`, rounded up: 100 rows make 50 groups of 2, or
    // 4 groups of 32 for short rows. The second axis runs over the heads.
    cb.dispatch(*pipeline, {(n_comp + rows - 1) / rows, n_head, 1}, "indexer head scores");
    return true;
}

// Reduces the n_head rows of n_comp floats that `encode_head_dots` left in the scratch to one row
// of scores, using the head weights and `scale`. It must be encoded after that step and with the
// same `n_comp`, which sets the row stride of both.
bool encode_weighted_sum(gpu::CommandBuffer& cb, keel_gpu_tensor scores, const keel_gpu_buffer& head_scores, keel_gpu_tensor weights,
                         std::uint32_t n_comp, std::uint32_t n_head, float scale) {
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_indexer_weighted_sum");
    const std::uint64_t row = 4ull * n_comp;
    const keel_metal_args_dsv4_indexer_weighted_sum args{n_comp, 1, n_head, 4, row, row, n_head, 1, 4, 4ull * n_head, n_comp, 1, 4, row, scale};
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, head_scores, 0);
    keel_gpu_bind_tensor(cb, 2, weights);
    keel_gpu_bind_tensor(cb, 3, scores);
    // The count is in blocks of 256 scores, rounded up: 1,000 compressed rows give 4.
    cb.dispatch(*pipeline, keel_gpu_fold_grid((n_comp + 255) / 256), "indexer weighted sum");
    return true;
}

// How the top-k cuts each token's row: blocks of `block` columns (a power of
// two, the smallest not below n_comp within the sort's threads), each
// keeping its best `keep`, `candidates` indices a row in all.
struct topk_plan {
    // With more than one block, `candidates` is also the width of a token's row in the scratch, so
    // the sort and the merges must take it from the same plan.
    std::uint32_t block, blocks, keep, candidates;
};

// Cutting each block to its best k loses none of the answer: a column among the row's best k is
// also among the best k of its own block. Expects 1 <= k <= n_comp; then `candidates` is never
// below k.
topk_plan plan_topk(std::uint32_t n_comp, std::uint32_t k, std::uint32_t max_threads) {
    std::uint32_t block = 1;
    while (block < n_comp && 2 * block <= max_threads) block *= 2;
    const std::uint32_t blocks = (n_comp + block - 1) / block;
    // A block cannot yield more than it holds. If k exceeds the block size, whole blocks are kept
    // and the candidates add up to n_comp.
    const std::uint32_t keep = std::min(k, block);
    // The last block may be narrower than `keep`. With n_comp 2,060, k 64 and 1,024 threads there
    // are 3 blocks, the last of 12 columns, so the candidates are 64 x 2 + 12 = 140.
    const std::uint32_t candidates = blocks == 1 ? k : keep * (blocks - 1) + std::min(keep, n_comp - (blocks - 1) * block);
    return {block, blocks, keep, candidates};
}

// The block sort, then merge passes that double the sorted runs until one
// is left, the last writing the first k of it to `selected`. The passes
// move between the two halves of the scratch.
bool encode_topk(gpu::CommandBuffer& cb, keel_gpu_tensor selected, keel_gpu_tensor scores, std::uint32_t n_comp, std::uint32_t n_tokens,
                 std::uint32_t k) {
    const gpu::Pipeline* sort = keel_gpu_static_pipeline("kernel_argsort_f32_i32_desc");
    const gpu::Pipeline* merge = keel_gpu_static_pipeline("kernel_argsort_merge_f32_i32_desc");
    if (sort == nullptr || merge == nullptr) return false;
    const topk_plan plan = plan_topk(n_comp, k, keel_gpu_max_threads(*sort));
    const auto cand = static_cast<std::int32_t>(plan.candidates);
    const auto tokens = static_cast<std::int32_t>(n_tokens);
    // `half` is the size of one full set of candidate indices for all tokens. The scratch holds
    // two, because a merge pass reads one set while writing the other.
    const std::uint64_t row = 4ull * n_comp, all = row * n_tokens, half = 4ull * plan.candidates * n_tokens;
    keel_gpu_buffer runs;
    if (plan.blocks > 1) {
        runs = keel_gpu_named_scratch("keel_indexer_topk", 2 * half);
        if (runs == nullptr) return false;
    }
    const keel_metal_args_argsort sort_args{static_cast<std::int32_t>(n_comp), tokens, 1, 1, 4, row, all, all, cand, tokens, 1, 1,
                                            static_cast<std::int32_t>(plan.keep)};
    if (!cb.set_bytes(0, &sort_args, sizeof sort_args)) return false;
    keel_gpu_bind_tensor(cb, 1, scores);
    // With one block `keep`, `candidates` and k are equal, so the sort's output is already the
    // answer. The scratch stays null, and the merge loop below does not run.
    if (plan.blocks == 1) {
        keel_gpu_bind_tensor(cb, 2, selected);
    } else {
        cb.bind_buffer(2, runs, 0);
    }
    cb.dispatch(*sort, keel_gpu_fold_grid(std::uint64_t{n_tokens} * plan.blocks), "indexer top-k");
    std::uint64_t current = 0;
    // With several blocks there are more candidates than `keep`, so at least one pass runs and
    // `selected` gets written. For 140 candidates in runs of 64, the first pass has 2 pairs; the
    // second, at 128, has 1 and is the last.
    for (std::uint32_t len = plan.keep; len < plan.candidates; len *= 2) {
        const std::uint32_t pairs = (plan.candidates + 2 * len - 1) / (2 * len);
        const bool last = pairs == 1;
        // Earlier passes keep the full candidate width, so the runs stay where the next pass
        // expects them; only the last cuts the row to k.
        const keel_metal_args_argsort_merge merge_args{n_comp, n_tokens, 1, 1, 4, row, all, all, cand, tokens, 1, 1,
                                                       last ? static_cast<std::int32_t>(k) : cand, static_cast<std::int32_t>(len)};
        if (!cb.set_bytes(0, &merge_args, sizeof merge_args)) return false;
        keel_gpu_bind_tensor(cb, 1, scores);
        cb.bind_buffer(2, runs, current);
        // Flips between 0 and `half`. The source has to be bound before this line and the target
        // after it, or a pass would read and write the same half.
        current = half - current;
        if (last) {
            keel_gpu_bind_tensor(cb, 3, selected);
        } else {
            cb.bind_buffer(3, runs, current);
        }
        cb.dispatch(*merge, keel_gpu_fold_grid(std::uint64_t{pairs} * n_tokens), "indexer top-k merge");
    }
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
    // The two-step path gives the same kind of result for other layouts, at the cost of a scratch
    // of n_head x n_comp floats: 32 heads over 1,000 rows need 128,000 bytes.
    if (n_head == 64 && head_dim == 128) {
        return keel_gpu_encode_on_current("indexer direct score", [&](gpu::CommandBuffer& cb) {
            return encode_direct(cb, scores, q, weights, index_comp, n_comp, scale);
        });
    }
    return keel_gpu_encode_on_current("indexer score", [&](gpu::CommandBuffer& cb) {
        const keel_gpu_buffer head_scores = keel_gpu_named_scratch("keel_indexer_head_scores", 4ull * n_head * n_comp);
        // The && chain keeps the order: the weighted sum is encoded only once the head scores it
        // reads have been.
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
        // Both pipelines are checked up front, so that a missing scatter does not leave a fill
        // encoded on its own.
        if (fill == nullptr || scatter == nullptr) return false;
        // The fill covers the whole mask and the scatter only the selected entries, so the fill
        // must go first or it would overwrite them. For 1,000 columns, 2 tokens and k 64, the fill
        // takes 2,000 cells in 8 blocks of 256 and the scatter 128 ids in 1.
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

int keel_gpu_indexer_scores_batch_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                         std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_head, float scale,
                                         std::uint32_t head_dim, std::uint32_t ratio) {
    if (!keel_gpu_encode_ready()) return 0;
    if (scores == nullptr || q == nullptr || weights == nullptr || index_comp == nullptr) return 0;
    if (n_comp == 0 || n_tokens == 0 || n_head == 0 || head_dim == 0 || ratio == 0) return 0;
    if (!keel_gpu_tensors_hold({{q, {4, head_dim, n_head, n_tokens}},
                                {weights, {4, n_head, n_tokens}},
                                {index_comp, {4, n_comp, head_dim}},
                                {scores, {4, n_comp, n_tokens}}})) {
        return keel_gpu_undersized("graph indexer prefill scores");
    }
    // The strides below assume rows of 128 x 4 = 512 bytes, so another width cannot go through.
    // The size check above uses the caller's width and runs first, so a tensor that is too small
    // is reported before the width is.
    if (head_dim != 128) {
        std::fprintf(stderr, "keel: Metal fused KEEL indexer scores expect 128-wide rows\n");
        return 0;
    }
    const char* name = keel_gpu_modes().quality_mode != 0 ? "kernel_dsv4_indexer_scores_tiled_f32" : "kernel_dsv4_indexer_scores_tiled";
    const keel_metal_args_dsv4_indexer_scores_fused args{n_comp, n_tokens, n_head, 128, pos0, ratio, 512ull * n_head, 512, 4ull * n_head, 512,
                                                         4ull * n_comp, scale};
    return keel_gpu_encode_on_current("indexer prefill scores", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(name);
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, q);
        keel_gpu_bind_tensor(cb, 2, weights);
        keel_gpu_bind_tensor(cb, 3, index_comp);
        keel_gpu_bind_tensor(cb, 4, scores);
        // A tile spans 32 compressed rows by 8 tokens, both rounded up: 1,000 rows and 20 tokens
        // give a grid of 32 x 3.
        cb.dispatch(*pipeline, {(n_comp + 31) / 32, (n_tokens + 7) / 8, 1}, "indexer prefill scores");
        return true;
    });
}

// The batch scoring with its first token at position 0. Here `head_dim` comes before `scale`,
// while the batch entry takes them the other way round; the two types convert implicitly, so a
// swapped pair would still compile.
int keel_gpu_indexer_scores_prefill_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                           std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t head_dim, float scale,
                                           std::uint32_t ratio) {
    return keel_gpu_indexer_scores_batch_tensor(scores, q, weights, index_comp, n_comp, n_tokens, 0, n_head, scale, head_dim, ratio);
}

// Takes the batch entry's parameters in the same order and passes `pos0` through, for tokens that
// do not start at position 0.
int keel_gpu_indexer_scores_decode_batch_tensor(keel_gpu_tensor scores, keel_gpu_tensor q, keel_gpu_tensor weights, keel_gpu_tensor index_comp,
                                                std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_head,
                                                float scale, std::uint32_t head_dim, std::uint32_t ratio) {
    return keel_gpu_indexer_scores_batch_tensor(scores, q, weights, index_comp, n_comp, n_tokens, pos0, n_head, scale, head_dim, ratio);
}

// Writes k column indices for each token. k need not be a power of two here, though the indexed
// attention asks for that in its `top_k`. The bound k <= n_comp is what `plan_topk` relies on.
int keel_gpu_indexer_topk_tensor(keel_gpu_tensor selected, keel_gpu_tensor scores, std::uint32_t n_comp, std::uint32_t n_tokens, std::uint32_t k) {
    if (!keel_gpu_encode_ready()) return 0;
    if (selected == nullptr || scores == nullptr || n_comp == 0 || n_tokens == 0 || k == 0 || k > n_comp) return 0;
    if (!keel_gpu_tensors_hold({{scores, {4, n_comp, n_tokens}}, {selected, {4, n_tokens, k}}})) return keel_gpu_undersized("graph indexer top-k");
    return keel_gpu_encode_on_current("indexer top-k", [&](gpu::CommandBuffer& cb) { return encode_topk(cb, selected, scores, n_comp, n_tokens, k); });
}

// A top-k of one token and k = 1, so the result is a single 4-byte index. Long rows go through the
// merges too: 100,000 values in blocks of 1,024 leave 98 candidates, which 7 passes reduce to one.
// The size check is made here first so that a failure is reported under this entry's name.
int keel_gpu_argmax_tensor(keel_gpu_tensor index_out, keel_gpu_tensor values, std::uint32_t n) {
    if (!keel_gpu_encode_ready()) return 0;
    if (index_out == nullptr || values == nullptr || n == 0) return 0;
    if (!keel_gpu_tensors_hold({{index_out, {4}}, {values, {4, n}}})) return keel_gpu_undersized("graph argmax");
    return keel_gpu_indexer_topk_tensor(index_out, values, n, 1, 1);
}
