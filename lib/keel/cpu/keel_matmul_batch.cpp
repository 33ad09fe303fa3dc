#include "keel/cpu/keel_matmul_batch.h"

#include <cstdlib>

#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {


}  // namespace

void quantize_q8_0_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const quantize_q8_0_rows_task*>(task);
    for (std::uint64_t row = first; row < end; ++row)
        keel_quantize_row_q8_0(t->x + row * t->n_in, t->xq + row * t->n_blocks * QK8_0, t->xd + row * t->n_blocks,
                               t->n_in);
}

void matmul_q8_0_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matmul_q8_0_batch_task*>(task);
    const auto* w = static_cast<const block_q8_0*>(t->weights);
    const q8_0_act_rows act{t->xq, t->xd, t->n_tok, t->n_blocks};
    dot_q8_0_tile(w + first * t->n_blocks, end - first, act, t->n_in, t->n_blocks, t->out + first, t->n_out);
}

void matmul_q8_0_grouped_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matmul_q8_0_grouped_batch_task*>(task);
    const auto* w = static_cast<const block_q8_0*>(t->weights);
    const std::uint64_t stride = t->groups * t->group_rows;
    for (std::uint64_t r = first; r < end;) {
        const std::uint64_t g = r / t->group_rows;
        const std::uint64_t stop = (g + 1) * t->group_rows < end ? (g + 1) * t->group_rows : end;
        const std::uint64_t block = g * t->n_blocks;
        const q8_0_act_rows act{t->xq + block * QK8_0, t->xd + block, t->n_tok, t->groups * t->n_blocks};
        dot_q8_0_tile(w + r * t->n_blocks, stop - r, act, t->n_in, t->n_blocks, t->out + r, stride);
        r = stop;
    }
}

void matmul_q8_0_pair_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matmul_q8_0_pair_batch_task*>(task);
    const auto* w0 = static_cast<const block_q8_0*>(t->weights0);
    const auto* w1 = static_cast<const block_q8_0*>(t->weights1);
    const q8_0_act_rows act{t->xq, t->xd, t->n_tok, t->n_blocks};
    dot_q8_0_tile(w0 + first * t->n_blocks, end - first, act, t->n_in, t->n_blocks, t->out0 + first, t->n_out);
    dot_q8_0_tile(w1 + first * t->n_blocks, end - first, act, t->n_in, t->n_blocks, t->out1 + first, t->n_out);
}

void matmul_q8_0_batch(float* out, const keel_engine* engine, const keel_tensor* weight, const float* x,
                       std::uint64_t n_tok) {
    if (weight->type != KEEL_TYPE_Q8_0 || weight->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
    const std::uint64_t n_in = weight->dims[0], n_out = weight->dims[1];
    const std::uint64_t nb = (n_in + QK8_0 - 1) / QK8_0;
    auto* xq = static_cast<std::int8_t*>(xmalloc(n_tok * nb * QK8_0));
    auto* xd = static_cast<float*>(xmalloc(n_tok * nb * sizeof(float)));
    quantize_q8_0_rows_task quantize{x, xq, xd, n_in, nb};
    keel_parallel_for_min_rows(n_tok, quantize_q8_0_batch_worker, &quantize, keel_parallel_min_rows);
    matmul_q8_0_batch_task task{out, engine->model.base + weight->offset, xq, xd, n_tok, n_in, n_out, nb};
    keel_parallel_for_min_rows(n_out, matmul_q8_0_batch_worker, &task, keel_parallel_min_rows);
    std::free(xq);
    std::free(xd);
}
