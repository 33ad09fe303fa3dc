#pragma once
// The DSpark draft head's low-rank Markov term, read straight from the
// mapped support model. For a previous token p the embedding e is row p of
// `markov_w1`; the bias of candidate v is row v of `markov_w2` dotted with
// e, and a proposal takes the v of the largest logit_v + bias_v.
//
// The fused form quantizes e into Q8_0 activation blocks (f32 scales) and
// runs the whole vocabulary over the CPU pool: each chunk of rows takes
// integer block dots against a Q8_0 `markov_w2`, adds its logits and keeps
// its first maximum in a result slot of its own, so no bias vector is ever
// written; the slots, in row order, give the lowest index of the highest
// score. Scores that are NaN never win; when nothing beats -FLT_MAX the
// answer is 0.
#include <cstdint>

#include "keel/keel_gguf.h"

// One call's shared record: the workers read everything but the slots, and
// each chunk writes only the slot of its own index.
struct dspark_markov_job {
    static constexpr std::uint32_t max_slots = 32;
    const std::uint8_t* weight_rows;  // markov_w2's Q8_0 rows in the mapped file
    const std::int8_t* embedding_values;  // 32 a block, past r zero
    const float* embedding_scales;        // one a block
    const float* logits;                  // n_vocab base logits, read only
    std::uint64_t rank;                   // r, markov_w2's ne0
    std::uint64_t blocks;                 // ceil(r / 32)
    std::uint64_t chunk_rows;             // f: rows of one pool chunk
    std::uint32_t result_index[max_slots];
    float result_value[max_slots];
};

// Row `row` of a 2-D F32, F16 or Q8_0 tensor of `map` as its ne0 floats.
// False, nothing written, without a destination, map or tensor, for another
// type or dimension count, or for a row past the tensor's rows.
bool dspark_dense_row_to_f32(float* destination, const keel_model* map, const keel_tensor* tensor, std::uint32_t row);

// The Markov proposal over a Q8_0 `markov_w2` [r, n_vocab] for embedding
// (r floats) and logits (n_vocab floats). False, nothing written, when it
// declines: a missing argument, another type, not 2-D, no rows, 2^32 rows
// or more, or r of 0. The caller then takes dspark_markov_biased_argmax.
bool dspark_markov_q8_0_argmax(std::uint32_t* out, const keel_model* map, const keel_tensor* markov_w2, const float* embedding,
                               const float* logits);

// The pool body of one chunk of vocabulary rows [start, end) (job a dspark_markov_job).
void dspark_markov_q8_0_argmax_worker(void* job, std::uint64_t start, std::uint64_t end);

// The general form for any weight type matvec_any takes: the bias of every
// row into `scratch` (n_vocab floats), added into `logits`, then the first
// maximum of the sums (a later row replaces only when strictly greater).
// False, nothing written, on a missing argument, a weight that is not 2-D
// or an empty vocabulary.
bool dspark_markov_biased_argmax(std::uint32_t* out, const keel_model* map, const keel_tensor* markov_w2, const float* embedding,
                                 float* logits, float* scratch);
