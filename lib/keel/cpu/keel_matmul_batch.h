#pragma once
// Weights against a batch of token rows. Q8_0: in passes of up to
// keel_batch_pass_tokens tokens, the rows are quantized once into Q8_0
// activation rows, then the pool splits the output rows and each worker
// computes its rows for every token of the pass in tiles of rows by tokens
// (dot_q8_0_tile). F16 runs in passes of the same length over the float
// rows. Output is token-major: token t, row r at t x R + r. Each value equals
// the one-token matrix-vector product bit for bit.
#include <cstdint>

#include "keel/cpu/keel_pool.h"
#include "keel/keel_engine.h"

struct quantize_q8_0_rows_task {
    const float* x;
    std::int8_t* xq;
    float* xd;
    std::uint64_t n_in;
    std::uint64_t n_blocks;
};

struct matmul_q8_0_batch_task {
    float* out;
    const void* weights;
    const std::int8_t* xq;
    const float* xd;
    std::uint64_t n_tok;
    std::uint64_t n_in;
    std::uint64_t n_out;
    std::uint64_t n_blocks;
    const std::uint8_t* xu = nullptr;  // xq offset to unsigned (keel_q8_0_biased_quants), or null
};

// Row r belongs to group r / group_rows; token t's input is its groups'
// slices one after another, each quantized as a row of its own.
struct matmul_q8_0_grouped_batch_task {
    float* out;
    const void* weights;
    const std::int8_t* xq;
    const float* xd;
    std::uint64_t n_tok;
    std::uint64_t groups;
    std::uint64_t n_in;
    std::uint64_t n_blocks;
    std::uint64_t group_rows;
    const std::uint8_t* xu = nullptr;  // as above
};

// The same row of two matrices of one shape over the same input.
struct matmul_q8_0_pair_batch_task {
    float* out0;
    float* out1;
    const void* weights0;
    const void* weights1;
    const std::int8_t* xq;
    const float* xd;
    std::uint64_t n_tok;
    std::uint64_t n_in;
    std::uint64_t n_out;
    std::uint64_t n_blocks;
    const std::uint8_t* xu = nullptr;  // as above
};

// Batch jobs over fewer positions than this run on the calling thread: a
// pool pass costs more than their work.
constexpr std::uint64_t keel_batch_min_positions = 16;

// Tokens of one pass of a batch product over the weights. Each row tile
// reads every token of its pass, so a pass's quantized rows must stay in the
// shared cache: longer batches run in passes of this many tokens, and the
// time a token stays flat however many tokens there are.
constexpr std::uint64_t keel_batch_pass_tokens = 512;

// Runs a product's row worker over rows [0, rows) in pieces that the pool's
// participants take as they finish (about four each, a multiple of four
// rows); below min_rows on the calling thread.
void keel_product_rows(std::uint64_t rows, keel_row_fn fn, void* task, std::uint64_t min_rows);

// The count quants of a batch's Q8_0 activations offset to unsigned for the
// VNNI form (keel_matmul_vnni) when it runs and the rows are whole blocks
// of n_in values; else null. The caller frees it.
std::uint8_t* keel_q8_0_biased_quants(const std::int8_t* xq, std::uint64_t n_in, std::uint64_t count);

void quantize_q8_0_batch_worker(void* task, std::uint64_t first, std::uint64_t end);
void matmul_q8_0_batch_worker(void* task, std::uint64_t first, std::uint64_t end);
void matmul_q8_0_grouped_batch_worker(void* task, std::uint64_t first, std::uint64_t end);
void matmul_q8_0_pair_batch_worker(void* task, std::uint64_t first, std::uint64_t end);

// out[t x R + r] for n_tok rows of x (dim0 values each) and the R = dim1 rows
// of a 2-D Q8_0 weight of the engine's model.
void matmul_q8_0_batch(float* out, const keel_engine* engine, const keel_tensor* weight, const float* x,
                       std::uint64_t n_tok);

// The same for a 2-D F16 weight, each value with the bits of the one-token
// F16 product (the row worker of keel_matvec) on every instruction-set form.
void matmul_f16_batch(float* out, const keel_engine* engine, const keel_tensor* weight, const float* x,
                      std::uint64_t n_tok);
