/*
 * Computes weight matrix products for a whole batch of token rows by splitting the output rows
 * over the pool. The Q8_0 path quantizes a pass of tokens into shared buffers, may derive an
 * unsigned copy of the quants, and then lets row workers read both while they write disjoint
 * output rows. The F16 path needs no such preparation and reads the float rows directly. The steps
 * of a pass must run in that order, and each pool call has to be finished when it returns, because
 * the tasks live on the caller's stack and the buffers are reused or freed right after.
 */
#include "keel/cpu/keel_matmul_batch.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>

#include "keel/cpu/keel_cpu_isa.h"
#include "keel/cpu/keel_matmul_vnni.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

// Pieces of a product per participant.
constexpr std::uint64_t kPiecesEach = 4;
// Tokens whose F16 products share each converted weight chunk.
constexpr std::uint64_t kF16Tokens = 8;

// One pass of the F16 product: out and x already point at the pass's first token, and n_tok counts
// the tokens of the pass, not of the batch. Tokens lie n_in floats apart in x and n_out floats
// apart in out.
struct matmul_f16_batch_task {
    float* out;
    const std::uint16_t* weights;
    const float* x;
    std::uint64_t n_tok;
    std::uint64_t n_in;
    std::uint64_t n_out;
};

// One weight row against T tokens, each token's sum as the one-token F16
// row takes it: lanes k and 4 + k over each 8 values, their pairwise sum,
// then the tail in order.
template <std::uint64_t T>
__attribute__((target("avx2,fma,f16c"))) inline void f16RowTokens(const std::uint16_t* w, const float* x,
                                                                   std::uint64_t n_in, float* out,
                                                                   std::uint64_t out_stride) {
    __m256 acc[T];  // unrolled loops keep the sums in registers
#pragma GCC unroll 8
    for (std::uint64_t t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
    // The vector loop stops at the last full group of eight, so that no load reads past the row:
    // n_in = 19 gives whole = 16, and elements 16 to 18 are left to keel_f16_row_end.
    const std::uint64_t whole = n_in / 8 * 8;
    for (std::uint64_t j = 0; j < whole; j += 8) {
        // The conversion from F16 happens once per chunk and serves T tokens, which is the gain
        // over running the one-token row T times.
        const __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j)));
#pragma GCC unroll 8
        for (std::uint64_t t = 0; t < T; ++t) acc[t] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + t * n_in + j), acc[t]);
    }
    for (std::uint64_t t = 0; t < T; ++t) out[t * out_stride] = keel_f16_row_end(acc[t], w, x + t * n_in, whole, n_in);
}

using F16RowTokensFn = void (*)(const std::uint16_t*, const float*, std::uint64_t, float*, std::uint64_t);
// Indexed by the number of tokens in the step. Entry 0 is null and is not reached, since the tile
// loop runs only while at least one token is left. A larger kF16Tokens needs more entries here.
constexpr F16RowTokensFn kF16RowTokens[kF16Tokens + 1] = {
    nullptr, f16RowTokens<1>, f16RowTokens<2>, f16RowTokens<3>, f16RowTokens<4>,
    f16RowTokens<5>, f16RowTokens<6>, f16RowTokens<7>, f16RowTokens<8>};

__attribute__((target("avx2,fma,f16c"))) void f16TileF16c(const matmul_f16_batch_task* t, std::uint64_t first,
                                                           std::uint64_t end) {
    for (std::uint64_t t0 = 0; t0 < t->n_tok; t0 += kF16Tokens) {
        // The last step takes what remains: 20 tokens run as 8, 8 and 4.
        const std::uint64_t count = t->n_tok - t0 < kF16Tokens ? t->n_tok - t0 : kF16Tokens;
        for (std::uint64_t r = first; r < end; ++r)
            kF16RowTokens[count](t->weights + r * t->n_in, t->x + t0 * t->n_in, t->n_in,
                                 t->out + t0 * t->n_out + r, t->n_out);
    }
}

// The one-token product, token by token (the reference form, and rows too
// short for the 8-value lanes).
void f16TileByTokens(const matmul_f16_batch_task* t, std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t tok = 0; tok < t->n_tok; ++tok) {
        // Moving out to the token's own row of results lets the one-token worker store row r at
        // token-major position tok x n_out + r without knowing about the batch.
        matvec_dense_task row{t->out + tok * t->n_out, t->weights, t->x + tok * t->n_in, t->n_in};
        matvec_f16_worker(&row, first, end);
    }
}

// Chooses by the same two tests as matvec_f16_worker, the instruction set and the width of 8, so a
// batch and a single token go through the same sequence of float steps.
void matmulF16Worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matmul_f16_batch_task*>(task);
    if (keel_cpu_isa_current() == keel_cpu_isa::scalar || t->n_in < 8)
        f16TileByTokens(t, first, end);
    else
        f16TileF16c(t, first, end);
}

// Quants offset to unsigned, kBiasPiece per task row.
constexpr std::uint64_t kBiasPiece = 1 << 16;

// xq and xu share one index, and count is the total number of quants, which the worker needs to
// cut its last piece short.
struct bias_task {
    const std::int8_t* xq;
    std::uint8_t* xu;
    std::uint64_t count;
};

void biasWorker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const bias_task*>(task);
    // Task rows are pieces of 65536 quants, so the end is clamped to count: 150000 quants make
    // three rows, and the last covers 131072 to 150000.
    const std::uint64_t from = first * kBiasPiece, to = end * kBiasPiece < t->count ? end * kBiasPiece : t->count;
    q8_0_bias_quants(t->xq + from, t->xu + from, to - from);
}

// Offset quants as the VNNI tile reads them.
q8_0_act_rows biased(const std::uint8_t* xu, const float* xs, std::uint64_t tokens, std::uint64_t stride) {
    return {reinterpret_cast<const std::int8_t*>(xu), xs, tokens, stride};
}

}  // namespace

void keel_product_rows(std::uint64_t rows, keel_row_fn fn, void* task, std::uint64_t min_rows) {
    const std::uint64_t pieces = std::uint64_t{keel_threads_size()} * kPiecesEach;
    // Rounds up twice, first to cover the rows and then to a multiple of four, so that pieces
    // other than the last hold whole groups for the VNNI tile. With 8 threads and 1100 rows: 32
    // pieces wanted, 35 rows each, rounded to 36, which gives 31 pieces with 20 rows in the last.
    const std::uint64_t piece = ((rows + pieces - 1) / pieces + 3) / 4 * 4;
    keel_parallel_for_pieces(rows, fn, task, piece, min_rows);
}

void quantize_q8_0_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const quantize_q8_0_rows_task*>(task);
    // Rows of quants are n_blocks x QK8_0 apart, not n_in: with blocks of 32, a width of 40 takes
    // 2 blocks and 64 places.
    for (std::uint64_t row = first; row < end; ++row)
        keel_quantize_row_q8_0(t->x + row * t->n_in, t->xq + row * t->n_blocks * QK8_0, t->xd + row * t->n_blocks,
                               t->n_in);
}

void matmul_q8_0_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matmul_q8_0_batch_task*>(task);
    const auto* w = static_cast<const block_q8_0*>(t->weights);
    // Whole groups of four go to the VNNI tile when offset quants exist, and the rest to the
    // general tile: 10 rows split into 8 and 2, or 0 and 10 when xu is null.
    const std::uint64_t packed = t->xu != nullptr ? (end - first) / 4 * 4 : 0;
    if (packed != 0)
        q8_0_tile_vnni(w + first * t->n_blocks, packed, biased(t->xu, t->xd, t->n_tok, t->n_blocks), t->n_blocks,
                       t->out + first, t->n_out);
    // The remaining rows read the signed quants, so xq must stay valid beside xu and hold the same
    // values.
    const q8_0_act_rows act{t->xq, t->xd, t->n_tok, t->n_blocks};
    dot_q8_0_tile(w + (first + packed) * t->n_blocks, end - first - packed, act, t->n_in, t->n_blocks,
                  t->out + first + packed, t->n_out);
}

void matmul_q8_0_grouped_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matmul_q8_0_grouped_batch_task*>(task);
    const auto* w = static_cast<const block_q8_0*>(t->weights);
    const std::uint64_t stride = t->groups * t->group_rows;
    // Cuts the range at group borders, because rows of different groups read different slices of
    // the input. With group_rows = 6, the range [4, 14) runs as [4, 6), [6, 12) and [12, 14).
    for (std::uint64_t r = first; r < end;) {
        const std::uint64_t g = r / t->group_rows;
        const std::uint64_t stop = (g + 1) * t->group_rows < end ? (g + 1) * t->group_rows : end;
        // Group g's slice starts g x n_blocks blocks into a token, while the step from one token
        // to the next is the blocks of all groups together.
        const std::uint64_t block = g * t->n_blocks;
        // Fours are counted from r, not from the group's first row, so a range that starts inside
        // a group can still use the tile.
        const std::uint64_t packed = t->xu != nullptr ? (stop - r) / 4 * 4 : 0;
        if (packed != 0)
            q8_0_tile_vnni(w + r * t->n_blocks, packed,
                           biased(t->xu + block * QK8_0, t->xd + block, t->n_tok, t->groups * t->n_blocks),
                           t->n_blocks, t->out + r, stride);
        const q8_0_act_rows act{t->xq + block * QK8_0, t->xd + block, t->n_tok, t->groups * t->n_blocks};
        dot_q8_0_tile(w + (r + packed) * t->n_blocks, stop - r - packed, act, t->n_in, t->n_blocks,
                      t->out + r + packed, stride);
        r = stop;
    }
}

void matmul_q8_0_pair_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const matmul_q8_0_pair_batch_task*>(task);
    // Both halves borrow the same activations, so the input is quantized and offset once for two
    // matrices. The initializers are positional and must follow the field order of
    // matmul_q8_0_batch_task.
    matmul_q8_0_batch_task halves[2] = {
        {t->out0, t->weights0, t->xq, t->xd, t->n_tok, t->n_in, t->n_out, t->n_blocks, t->xu},
        {t->out1, t->weights1, t->xq, t->xd, t->n_tok, t->n_in, t->n_out, t->n_blocks, t->xu}};
    for (matmul_q8_0_batch_task& half : halves) matmul_q8_0_batch_worker(&half, first, end);
}

std::uint8_t* keel_q8_0_biased_quants(const std::int8_t* xq, std::uint64_t n_in, std::uint64_t count) {
    // Null tells the workers to use dot_q8_0_tile for their rows. Widths that leave a partial
    // block end here too, since the VNNI tile takes whole blocks only.
    if (keel_cpu_isa_current() != keel_cpu_isa::avx512 || n_in % QK8_0 != 0 || count == 0) return nullptr;
    auto* xu = static_cast<std::uint8_t*>(xmalloc(count));
    bias_task task{xq, xu, count};
    keel_parallel_for_min_rows((count + kBiasPiece - 1) / kBiasPiece, biasWorker, &task, 2);
    return xu;
}

void matmul_q8_0_batch(float* out, const keel_engine* engine, const keel_tensor* weight, const float* x,
                       std::uint64_t n_tok) {
    if (weight->type != KEEL_TYPE_Q8_0 || weight->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
    const std::uint64_t n_in = weight->dims[0], n_out = weight->dims[1];
    const std::uint64_t nb = (n_in + QK8_0 - 1) / QK8_0;
    // The buffers are sized for the longest pass and reused by later ones. With no tokens this is
    // 0, which is harmless as a loop step because the loop does not run, and the extra byte keeps
    // the allocations from being empty.
    const std::uint64_t most = n_tok < keel_batch_pass_tokens ? n_tok : keel_batch_pass_tokens;
    auto* xq = static_cast<std::int8_t*>(xmalloc(most * nb * QK8_0 + 1));
    auto* xd = static_cast<float*>(xmalloc(most * nb * sizeof(float) + 1));
    // 1200 tokens run as passes of 512, 512 and 176.
    for (std::uint64_t t0 = 0; t0 < n_tok; t0 += most) {
        const std::uint64_t count = n_tok - t0 < most ? n_tok - t0 : most;
        quantize_q8_0_rows_task quantize{x + t0 * n_in, xq, xd, n_in, nb};
        keel_parallel_for_min_rows(count, quantize_q8_0_batch_worker, &quantize, keel_batch_min_positions);
        // Made anew after quantizing, since xq now holds this pass's tokens. The result may be
        // null, which std::free accepts.
        std::uint8_t* xu = keel_q8_0_biased_quants(xq, n_in, count * nb * QK8_0);
        matmul_q8_0_batch_task task{out + t0 * n_out, engine->model.base + weight->offset, xq, xd, count, n_in, n_out,
                                    nb, xu};
        keel_product_rows(n_out, matmul_q8_0_batch_worker, &task, keel_parallel_min_rows);
        std::free(xu);
    }
    std::free(xq);
    std::free(xd);
}

void matmul_f16_batch(float* out, const keel_engine* engine, const keel_tensor* weight, const float* x,
                      std::uint64_t n_tok) {
    if (weight->type != KEEL_TYPE_F16 || weight->n_dims != 2) keel_die("expected a 2D F16 tensor");
    const std::uint64_t n_in = weight->dims[0], n_out = weight->dims[1];
    const auto* weights = reinterpret_cast<const std::uint16_t*>(engine->model.base + weight->offset);
    // The pass length bounds the input that a row range rereads. There are no buffers to prepare,
    // so a pass is just shifted pointers and one pool job.
    for (std::uint64_t t0 = 0; t0 < n_tok; t0 += keel_batch_pass_tokens) {
        const std::uint64_t count = n_tok - t0 < keel_batch_pass_tokens ? n_tok - t0 : keel_batch_pass_tokens;
        matmul_f16_batch_task task{out + t0 * n_out, weights, x + t0 * n_in, count, n_in, n_out};
        keel_product_rows(n_out, matmulF16Worker, &task, 1);
    }
}
