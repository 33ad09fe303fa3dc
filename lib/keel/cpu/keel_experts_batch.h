#pragma once
// Routed experts for a batch of tokens, weight-stationary: every token picks
// `used` experts, giving (token, slot) pairs p = token x used + slot, grouped
// by expert (sorted pair indices, offsets per expert id, the list of active
// experts). A mid task row owns one intermediate row of one active expert
// and applies its gate and up rows to every pair of that expert (the clamped
// SwiGLU times the pair's route weight, into mid[p x rows + r]); an
// accumulation task row owns one output row, takes the down dot of every
// pair (into dots[r x n_pairs + p]) and then sums each token's slots from 0
// in slot order into its row (out[t x out_stride + r]): every value has the
// bits of the one-token products of keel_experts.h. The K-quant and
// IQ2_XXS rows are decoded once for up to KEEL_ROW_TOKENS pairs at a time
// (Q5_K and Q6_K rows, which have no many-token form, once a pair),
// KEEL_ROW_GROUP consecutive rows together and IQ2_XXS gate and up rows in
// one pass (the same bits as one row and one pair at a time); the
// accumulation takes experts outermost over a task's rows. Expert tables hold
// 384 entries indexed by expert id; only active experts' entries are read.
//
// Token activations: Q8_0 (token t's quants at byte t x n_blocks x 32, its
// scales at t x n_blocks) for Q8_0 experts, otherwise Q8_K blocks from block
// t x act_row_blocks; the quantized intermediates likewise per pair.
#include <cstdint>
#include <vector>

#include "keel/cpu/keel_quants.h"
#include "keel/keel_gguf.h"

constexpr std::uint32_t KEEL_BATCH_EXPERTS = 384;

struct expert_pair {
    std::uint32_t token;
    std::uint32_t slot;
};

// The grouping arrays of a batch.
struct expert_batch_routing {
    std::vector<expert_pair> pairs;      // per pair index
    std::vector<float> weights;          // per pair index
    std::vector<std::uint32_t> sorted;   // pair indices grouped by expert, ascending within an expert
    std::vector<std::uint32_t> offsets;  // n_expert + 1 entries
    std::vector<std::uint32_t> active;   // experts with a pair, ascending
};

// Groups ids and weights (n_tokens x used, token-major) by expert; every id
// must lie below n_expert, else the process ends with "expert id is outside
// expert tensor".
expert_batch_routing expert_batch_group(const std::int32_t* ids, const float* weights, std::uint32_t n_tokens,
                                        std::uint32_t used, std::uint32_t n_expert);

struct batch_experts_mid_q8_0_task {
    float* mid;
    const std::uint8_t* gate[KEEL_BATCH_EXPERTS];
    const std::uint8_t* up[KEEL_BATCH_EXPERTS];
    const std::int8_t* xq;
    const float* xd;
    const expert_pair* pairs;
    const std::uint32_t* sorted;
    const std::uint32_t* offsets;
    const std::uint32_t* active;
    const float* weights;
    float clamp;
    std::uint64_t n_in;
    std::uint64_t rows;
    std::uint64_t n_blocks;
    std::uint64_t gate_row_bytes[KEEL_BATCH_EXPERTS];
    std::uint64_t up_row_bytes[KEEL_BATCH_EXPERTS];
};

// Read by the Q8_K, IQ2_XXS, Q2_K and Q4_K mid workers.
struct batch_experts_mid_task {
    float* mid;
    const std::uint8_t* gate[KEEL_BATCH_EXPERTS];
    const std::uint8_t* up[KEEL_BATCH_EXPERTS];
    const block_q8_K* act;
    const expert_pair* pairs;
    const std::uint32_t* sorted;
    const std::uint32_t* offsets;
    const std::uint32_t* active;
    const float* weights;
    float clamp;
    std::uint64_t n_in;
    std::uint64_t rows;
    std::uint64_t gate_row_bytes[KEEL_BATCH_EXPERTS];
    std::uint64_t up_row_bytes[KEEL_BATCH_EXPERTS];
    std::uint64_t act_row_blocks;
};

struct quantize_rows_q8_k_task {
    const float* src;  // rows of n floats, back to back
    std::uint8_t* dst;
    std::uint64_t n;
    std::uint64_t dst_row_bytes;
};

struct batch_experts_accum_q8_0_task {
    float* out;
    float* dots;  // n_out x n_pairs, the pairs of a row side by side
    const std::uint8_t* down[KEEL_BATCH_EXPERTS];
    const std::int8_t* mq;
    const float* md;
    const expert_pair* pairs;
    const std::uint32_t* sorted;
    const std::uint32_t* offsets;
    const std::uint32_t* active;
    std::uint32_t n_active;
    std::uint32_t n_tokens;
    std::uint32_t used;  // pairs per token
    std::uint64_t n_in;
    std::uint64_t out_stride;
    std::uint64_t down_row_bytes[KEEL_BATCH_EXPERTS];
    std::uint64_t n_blocks;
};

// Read by the Q8_K, IQ2_XXS, Q2_K and Q4_K accumulation workers.
struct batch_experts_accum_task {
    float* out;
    float* dots;  // n_out x n_pairs, the pairs of a row side by side

    const std::uint8_t* down[KEEL_BATCH_EXPERTS];
    const block_q8_K* act;
    const expert_pair* pairs;
    const std::uint32_t* sorted;
    const std::uint32_t* offsets;
    const std::uint32_t* active;
    std::uint32_t n_active;
    std::uint32_t n_tokens;
    std::uint32_t used;  // pairs per token
    std::uint64_t n_in;
    std::uint64_t out_stride;
    std::uint64_t down_row_bytes[KEEL_BATCH_EXPERTS];
    std::uint64_t act_row_blocks;
};

// Mid workers over n_active x rows task rows.
void matvec_q8_0_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q8_k_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_iq2_xxs_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q2_k_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q4_k_batch_mid_worker(void* task, std::uint64_t first, std::uint64_t end);
// One task row per row to quantize.
void quantize_mid_pairs_worker(void* task, std::uint64_t first, std::uint64_t end);
// Accumulation workers over the n_out output rows.
void matvec_q8_0_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q8_k_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_iq2_xxs_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q2_k_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q4_k_batch_accum_rows_worker(void* task, std::uint64_t first, std::uint64_t end);

// The three steps on the pool for float token rows x (n_tokens x gate dim0):
// the inputs quantized per token, the mid product, the intermediates
// quantized per pair, the accumulation into out. Gate/up and down may each
// be Q8_0, Q8_K, IQ2_XXS, Q2_K, Q4_K, Q5_K or Q6_K (gate and up of one type,
// or Q5_K and Q6_K in either order); another type ends the process with
// "unsupported gate/up expert tensor type" or "unsupported down expert
// tensor type". Allocates its buffers per call.
void routed_experts_batch(float* out, std::uint64_t out_stride, const keel_model* model, const keel_tensor* gate,
                          const keel_tensor* up, const keel_tensor* down, const float* x, std::uint32_t n_tokens,
                          const expert_batch_routing& routing, float clamp);
