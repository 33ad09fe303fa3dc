/*
 * Multiplies one input vector by a weight matrix, one dot product per output row, with the rows
 * split over the pool. The tensor's type picks the row worker, and a Q8_0 weight first has the
 * input quantized, either into temporary buffers or into the decode scratch. Several matrices that
 * share an input can also run as one job with their rows laid end to end. Workers only read the
 * task and write the outputs of their own range, so ranges can run side by side, but activations
 * must be complete before the job starts.
 */
#include "keel/cpu/keel_matvec.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>

#include "keel/cpu/keel_cpu_isa.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {


const void* dataOf(const keel_model* model, const keel_tensor* t) { return model->base + t->offset; }

// Rounds up, so a partial last block counts as a whole one: with blocks of 32, 33 inputs need 2.
std::uint64_t blocksOf(std::uint64_t n_in) { return (n_in + QK8_0 - 1) / QK8_0; }

float f16RowFma(const std::uint16_t* w, const float* x, std::uint64_t n) {
    float s = 0.0f;
    // One fused step per element, rounded once each and in order, so the result depends on this
    // exact sequence.
    for (std::uint64_t i = 0; i < n; ++i) s = std::fma(keel_fp16_to_fp32(w[i]), x[i], s);
    return s;
}

// Lanes k of A and B take elements 8j + k and 8j + 4 + k; the tail follows in order.
float f16RowScalar(const std::uint16_t* w, const float* x, std::uint64_t n) {
    if (n < 8) return f16RowFma(w, x, n);
    float a[4] = {}, b[4] = {};
    // For n = 19 the lanes take elements 0 to 15, and 16 to 18 are added one by one to the closed
    // sum. Within the lanes, element 13 = 8 + 4 + 1 lands in b[1].
    const std::uint64_t whole = n / 8 * 8;
    for (std::uint64_t j = 0; j < whole; j += 8)
        for (int k = 0; k < 4; ++k) {
            a[k] = std::fma(keel_fp16_to_fp32(w[j + k]), x[j + k], a[k]);
            b[k] = std::fma(keel_fp16_to_fp32(w[j + 4 + k]), x[j + 4 + k], b[k]);
        }
    // The grouping is part of the result, as float addition is not associative. Adding the lanes
    // in another order can change the last bits.
    float s = ((a[0] + b[0]) + (a[1] + b[1])) + ((a[2] + b[2]) + (a[3] + b[3]));
    for (std::uint64_t i = whole; i < n; ++i) s = std::fma(keel_fp16_to_fp32(w[i]), x[i], s);
    return s;
}

// The F16 rows with F16C: each row's A and B side by side in one register
// (lane k is A's lane k, lane 4 + k B's lane k), so element 8j + i meets
// lane i of chunk j's eight weights and inputs, one fused multiply-add for
// both accumulators. Up to four rows of n >= 8 values run at once, their
// chains side by side instead of each waiting on its own.
constexpr std::uint64_t kF16Rows = 4;

template <std::uint64_t Rows>
__attribute__((target("avx2,fma,f16c"))) void f16RowsF16c(const std::uint16_t* w, const float* x, std::uint64_t n,
                                                           float* out) {
    // The row count is a template parameter so that the sums can stay in registers. Callers handle
    // n < 8 before they get here.
    __m256 ab[Rows];
#pragma GCC unroll 4
    for (std::uint64_t r = 0; r < Rows; ++r) ab[r] = _mm256_setzero_ps();
    const std::uint64_t whole = n / 8 * 8;
    for (std::uint64_t j = 0; j < whole; j += 8) {
        // The input chunk is loaded once and shared by the rows, while each row converts its own
        // weights.
        const __m256 xv = _mm256_loadu_ps(x + j);
#pragma GCC unroll 4
        for (std::uint64_t r = 0; r < Rows; ++r)
            ab[r] = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + r * n + j))),
                                    xv, ab[r]);
    }
    // Closes each row's lanes and takes the elements from whole to n, which the vector loop left
    // out.
    for (std::uint64_t r = 0; r < Rows; ++r) out[r] = keel_f16_row_end(ab[r], w + r * n, x, whole, n);
}

void requireQ8_0Matrix(const keel_tensor* weight) {
    if (weight->type != KEEL_TYPE_Q8_0 || weight->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
}

void runQ8_0(float* out, const keel_model* model, const keel_tensor* weight, const std::int8_t* xq, const float* xd) {
    // The whole matrix is the job here, hence a row offset of 0. The task can live on the stack
    // because the pool call does not outlast this function's use of it.
    matvec_q8_0_task task{out, dataOf(model, weight), xq, xd, weight->dims[0], 0, blocksOf(weight->dims[0])};
    keel_parallel_for_shrinking(weight->dims[1], matvec_q8_0_worker, &task, matvec_row_grain,
                                matvec_min_rows(weight->dims[0], weight->dims[1]));
}

// The parts of a set, their rows laid end to end: part p's rows are
// [first_row[p], first_row[p + 1]) of the job, run by its type's row worker.
struct PartsTask {
    keel_row_fn worker[matvec_max_parts];
    // Points into dense or q8_0 of this same object, so a copied PartsTask would still refer to
    // the first one's entries.
    void* task[matvec_max_parts];
    matvec_dense_task dense[matvec_max_parts];
    matvec_q8_0_task q8_0[matvec_max_parts];
    // Running row totals with one entry more than there are parts. Parts of 100 and 50 rows give
    // 0, 100, 150.
    std::uint64_t first_row[matvec_max_parts + 1];
    std::uint32_t count;
};

void partsWorker(void* ctx, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const PartsTask*>(ctx);
    for (std::uint32_t p = 0; p < t->count; ++p) {
        // Intersects the job's range with the part's rows, then shifts it to the part's own
        // numbering. For parts of 100 and 50 rows, the range [90, 120) becomes rows [90, 100) of
        // the first and [0, 20) of the second. A part outside the range has lo >= hi and is
        // skipped.
        const std::uint64_t lo = first > t->first_row[p] ? first : t->first_row[p];
        const std::uint64_t hi = end < t->first_row[p + 1] ? end : t->first_row[p + 1];
        if (lo < hi) t->worker[p](t->task[p], lo - t->first_row[p], hi - t->first_row[p]);
    }
}

}  // namespace

std::uint64_t matvec_min_rows(std::uint64_t n_in, std::uint64_t n_out) {
    // Below 2^18 = 262144 products the usual row minimum applies, otherwise a single row is
    // enough. A 512 x 500 matrix (256000) falls under the limit, while 512 x 512 meets it exactly
    // and returns 1.
    return n_in * n_out < (std::uint64_t{1} << 18) ? keel_parallel_min_rows : 1;
}

void matvec_f32_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matvec_dense_task*>(task);
    const auto* w = static_cast<const float*>(t->weights);
    for (std::uint64_t r = first; r < end; ++r) {
        double s = 0.0;
        // The product of two floats is exact in double, so rounding comes only from the additions
        // and from the final cast to float.
        for (std::uint64_t i = 0; i < t->n_in; ++i) s += static_cast<double>(w[r * t->n_in + i]) * t->x[i];
        t->out[r] = static_cast<float>(s);
    }
}

void matvec_f16_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matvec_dense_task*>(task);
    const auto* w = static_cast<const std::uint16_t*>(t->weights);
    const std::uint64_t n = t->n_in;
    // The scalar form reproduces the lane order in plain code, so the choice of instruction set
    // does not change the order of the sums.
    if (keel_cpu_isa_current() == keel_cpu_isa::scalar) {
        for (std::uint64_t r = first; r < end; ++r) t->out[r] = f16RowScalar(w + r * n, t->x, n);
        return;
    }
    if (n < 8) {
        for (std::uint64_t r = first; r < end; ++r) t->out[r] = f16RowFma(w + r * n, t->x, n);
        return;
    }
    std::uint64_t r = first;
    // Runs fours while they fit, then one call for the rest, since the row count has to be known
    // at compile time: 11 rows run as 4, 4 and case 3.
    for (; r + kF16Rows <= end; r += kF16Rows) f16RowsF16c<kF16Rows>(w + r * n, t->x, n, t->out + r);
    switch (end - r) {
        case 3: f16RowsF16c<3>(w + r * n, t->x, n, t->out + r); break;
        case 2: f16RowsF16c<2>(w + r * n, t->x, n, t->out + r); break;
        case 1: f16RowsF16c<1>(w + r * n, t->x, n, t->out + r); break;
        default: break;
    }
}

void matvec_q8_0_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matvec_q8_0_task*>(task);
    const auto* w = static_cast<const block_q8_0*>(t->weights);
    // row_offset shifts the weights but not the output: with an offset of 100, job row 5 reads
    // weight row 105 and writes out[5].
    dot_q8_0_rows(w + (first + t->row_offset) * t->n_blocks, end - first, t->xq, t->xd, t->n_in, t->n_blocks,
                  t->out + first);
}

void matvec_q8_0_pair_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matvec_q8_0_pair_task*>(task);
    const auto* w0 = static_cast<const block_q8_0*>(t->weights0);
    const auto* w1 = static_cast<const block_q8_0*>(t->weights1);
    // Both matrices use the same row range and the same quantized input, so one pool job fills
    // both outputs.
    dot_q8_0_rows(w0 + first * t->n_blocks, end - first, t->xq, t->xd, t->n_in, t->n_blocks, t->out0 + first);
    dot_q8_0_rows(w1 + first * t->n_blocks, end - first, t->xq, t->xd, t->n_in, t->n_blocks, t->out1 + first);
}

void matvec_q8_0_grouped_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matvec_q8_0_grouped_task*>(task);
    const auto* w = static_cast<const block_q8_0*>(t->weights);
    // A range may start or end inside a group, so each step stops at the next border: with
    // group_rows = 4, [2, 9) runs as [2, 4), [4, 8) and [8, 9).
    for (std::uint64_t r = first; r < end;) {
        const std::uint64_t g = r / t->group_rows;
        const std::uint64_t stop = (g + 1) * t->group_rows < end ? (g + 1) * t->group_rows : end;
        // Selects the group's slice of the activations, counted in blocks: the quants lie QK8_0
        // per block, the scales one per block.
        const std::uint64_t block = g * t->n_blocks;
        dot_q8_0_rows(w + r * t->n_blocks, stop - r, t->xq + block * QK8_0, t->xd + block, t->n_in, t->n_blocks,
                      t->out + r);
        r = stop;
    }
}

void matvec_q2_k_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matvec_kquant_task*>(task);
    const auto* w = static_cast<const std::uint8_t*>(t->weights);
    // Rows are addressed in bytes through row_bytes, and the rows share one prepared activation.
    // The kernel takes the width as int, so n_in must fit one.
    for (std::uint64_t r = first; r < end; ++r)
        keel_vec_dot_q2_K_q8_K(static_cast<int>(t->n_in), &t->out[r], w + r * t->row_bytes, t->act);
}

// The type travels in the task and is passed on per row, which lets one worker serve both formats.
void matvec_q5_q6_k_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matvec_kquant_task*>(task);
    const auto* w = static_cast<const std::uint8_t*>(t->weights);
    for (std::uint64_t r = first; r < end; ++r)
        keel_vec_dot_q5_q6_K_q8_K(t->type, static_cast<int>(t->n_in), &t->out[r], w + r * t->row_bytes, t->act);
}

void matvec_iq2_xxs_pair_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matvec_iq2_xxs_pair_task*>(task);
    const auto* w0 = static_cast<const std::uint8_t*>(t->weights0);
    const auto* w1 = static_cast<const std::uint8_t*>(t->weights1);
    // Both matrices advance by the same row index, but each with its own row size in bytes. One
    // kernel call yields the two results.
    for (std::uint64_t r = first; r < end; ++r)
        keel_vec_dot_iq2_xxs_pair_q8_K(static_cast<int>(t->n_in), &t->out0[r], &t->out1[r], w0 + r * t->row_bytes0,
                                       w1 + r * t->row_bytes1, t->act);
}

void matvec_any(float* out, const keel_model* model, const keel_tensor* weight, const float* x) {
    switch (weight->type) {
        // The Q8_0 case leaves the shape check to matvec_q8_0, while the dense cases check before
        // they read dims[1]. Types without a case end the program.
        case KEEL_TYPE_Q8_0: matvec_q8_0(out, model, weight, x); return;
        case KEEL_TYPE_F16: {
            if (weight->n_dims != 2) keel_die("expected a 2D F16 tensor");
            matvec_dense_task task{out, dataOf(model, weight), x, weight->dims[0]};
            keel_parallel_for_min_rows(weight->dims[1], matvec_f16_worker, &task,
                                       matvec_min_rows(weight->dims[0], weight->dims[1]));
            return;
        }
        case KEEL_TYPE_F32: {
            if (weight->n_dims != 2) keel_die("expected a 2D F32 tensor");
            matvec_dense_task task{out, dataOf(model, weight), x, weight->dims[0]};
            keel_parallel_for_min_rows(weight->dims[1], matvec_f32_worker, &task,
                                       matvec_min_rows(weight->dims[0], weight->dims[1]));
            return;
        }
        default: keel_die("unsupported tensor type for dense matvec");
    }
}

void matvec_q8_0(float* out, const keel_model* model, const keel_tensor* weight, const float* x) {
    requireQ8_0Matrix(weight);
    const std::uint64_t nb = blocksOf(weight->dims[0]);
    // Holds whole blocks, so it can be longer than the input. Quantizing happens once, before the
    // pool starts, and the buffers are freed only when the rows are done.
    auto* xq = static_cast<std::int8_t*>(xmalloc(nb * QK8_0));
    auto* xd = static_cast<float*>(xmalloc(nb * sizeof(float)));
    keel_quantize_row_q8_0(x, xq, xd, weight->dims[0]);
    runQ8_0(out, model, weight, xq, xd);
    std::free(xq);
    std::free(xd);
}

void matvec_any_decode_scratch(float* out, const keel_model* model, const keel_tensor* weight, const float* x,
                               cpu_decode_scratch* scratch) {
    if (weight->type != KEEL_TYPE_Q8_0) {
        matvec_any(out, model, weight, x);
        return;
    }
    // Fills the scratch's activation, replacing what an earlier product left there. The rows then
    // read it from the scratch, so the scratch must not be refilled while they run.
    cpu_decode_quantize_q8_0(scratch, x, weight->dims[0]);
    requireQ8_0Matrix(weight);
    runQ8_0(out, model, weight, scratch->q8_0_act, scratch->q8_0_act_scale);
}

void matvec_parts_decode_scratch(const keel_model* model, const matvec_part* parts, std::uint32_t count,
                                 const float* x, cpu_decode_scratch* scratch) {
    if (count == 0) return;
    // The arrays of PartsTask have a fixed size, so this has to be checked before the loop writes
    // to them.
    if (count > matvec_max_parts) keel_die("too many products share one activation");
    const std::uint64_t n_in = parts[0].weight->dims[0];
    bool quantized = false;
    // Value initialization sets first_row[0] to 0, the start of the running totals built below.
    PartsTask task{};
    task.count = count;
    for (std::uint32_t p = 0; p < count; ++p) {
        const keel_tensor* w = parts[p].weight;
        if (w->n_dims != 2 || w->dims[0] != n_in) keel_die("products sharing an activation differ in width");
        if (w->type == KEEL_TYPE_Q8_0) {
            // The input is quantized at the first Q8_0 part only. Later ones reuse it, which is
            // right because the parts have the same width and input, and a purely dense set skips
            // the work.
            if (!quantized) cpu_decode_quantize_q8_0(scratch, x, n_in);
            quantized = true;
            task.q8_0[p] = {parts[p].out, dataOf(model, w), scratch->q8_0_act, scratch->q8_0_act_scale, n_in, 0,
                            blocksOf(n_in)};
            task.task[p] = &task.q8_0[p];
            task.worker[p] = matvec_q8_0_worker;
        } else if (w->type == KEEL_TYPE_F16 || w->type == KEEL_TYPE_F32) {
            task.dense[p] = {parts[p].out, dataOf(model, w), x, n_in};
            task.task[p] = &task.dense[p];
            task.worker[p] = w->type == KEEL_TYPE_F16 ? matvec_f16_worker : matvec_f32_worker;
        } else {
            keel_die("unsupported tensor type for dense matvec");
        }
        task.first_row[p + 1] = task.first_row[p] + w->dims[1];
    }
    const std::uint64_t rows = task.first_row[count];
    // The threshold looks at the rows of the set together, so small matrices can share the pool:
    // with n_in = 1024, two parts of 128 rows have 131072 products each, but together they reach
    // 2^18.
    keel_parallel_for_shrinking(rows, partsWorker, &task, matvec_row_grain, matvec_min_rows(n_in, rows));
}
