#pragma once
// The GPU computations of the DSpark draft network on a session's
// DeepSeek-V4 graph, and the readiness checks that guard them. The network
// has S stages, each laid out like a target layer, and proposes a block of
// B tokens after the position just decoded:
//
//   seed        the current capture's T rows, as one row of T x n_embd,
//               through stage 0's `main_proj` and `main_norm`
//   draft block stage input row 0 = the seed in HC form, rows 1 .. B = the
//               target's embeddings of [anchor, noise, noise, ...]
//   stage pass  for each stage: HC pre-mix and norm of the B + 1 rows, the
//               queries of the B token rows, the keys and values of all
//               B + 1 rows stored into the stage's ring past the window,
//               non-causal attention of the token rows over the window and
//               the block, the grouped output projection, the FFN
//   draft head  the last stage's HC head and `norm` over the B rows
//   base logits the target's vocabulary matrix over the B head rows
//
// The stage caches are rings of C rows (the draft-cache window of
// keel_gpu_dspark_capture.h); cache seeding stores rows of past positions
// from a batch capture (or, for one skipped position, from the seed row),
// a block pass stores its rows right after the window without growing it.
//
// Stage tensors are read from the support model's map, the embedding table
// and the vocabulary matrix from the target's. The graph's prefill
// workspace is the scratch: a pass writes its batch rows there (at most the
// prefill chunk), and the head leaves the B head rows in
// `workspace.batch_ffn_norm` and their logits in `verify_logits`.
//
// Every encode goes into the caller's open command batch and returns false
// on a check that fails or a step that fails; the caller ends or
// synchronises the batch. Nothing here prints a failure.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct keel_weights;
struct dspark_weights;

// Whether the single seed can run: stages and targets, T equal in weights
// and capture, the current rows and both seed rows, `main_proj` F32, F16 or
// Q8_0 of [T x n_embd, n_embd] and `main_norm` F32 of [n_embd].
bool keel_gpu_dspark_seed_ready(const keel_gpu_graph* graph, const dspark_weights* weights);
// seed_row = RMS norm of `main_proj` . current rows.
bool keel_gpu_dspark_encode_seed(keel_gpu_graph* graph, keel_gpu_model support, const dspark_weights* weights);

// The seed conditions, rows <= the prefill chunk, the batch rows, and the
// workspace's head rows and HC rows holding `rows` rows.
bool keel_gpu_dspark_stage0_batch_ready(const keel_gpu_graph* graph, const dspark_weights* weights, std::uint32_t rows);
// The seeds of `rows` batch-capture rows into workspace.batch_ffn_norm (the
// projections in batch_ffn_x): each row's T slot rows stacked into one row
// (in the capture's stacked rows, or a temporary buffer when they do not fit).
bool keel_gpu_dspark_eval_stage0_batch(keel_gpu_graph* graph, keel_gpu_model support, const dspark_weights* weights,
                                       std::uint32_t rows);

// B of 1..16 and equal to the capture's; the seed row, embedded tokens,
// seed streams, stage input and positions of their sizes.
bool keel_gpu_dspark_stage_input_ready(const keel_gpu_graph* graph, const dspark_weights* weights);
// Writes the draft ids [token, noise, ...] and positions [pos, pos, pos +
// 1, ..., pos + B - 1] from the host. False for a token outside the
// vocabulary, a noise token at or past it, or pos + B past 2^31 - 1.
bool keel_gpu_dspark_write_draft_ids(keel_gpu_graph* graph, const dspark_weights* weights, std::int32_t token, std::uint32_t pos);
// Encodes the stage input from the written ids and the seed row.
bool keel_gpu_dspark_encode_draft_block(keel_gpu_graph* graph, keel_gpu_model target, const keel_weights* target_weights,
                                        const dspark_weights* weights);

// Whether stage `stage` can run a block pass: the stage input, the final
// output copy, a consistent window over caches of C rows, every layer
// tensor of the stage of its type and shape, and scratch for B + 1 rows.
bool keel_gpu_dspark_stage_block_ready(const keel_gpu_graph* graph, const dspark_weights* weights, std::uint32_t stage);
// The key/value row of the seed at `pos`, for every stage, into ring slot
// pos mod C (a position the scheduler skips). The window is not changed.
bool keel_gpu_dspark_encode_context_rows(keel_gpu_graph* graph, keel_gpu_model support, const dspark_weights* weights,
                                         std::uint32_t pos);
// Stage-cache rows for positions start .. start + rows - 1 from the batch
// capture (rows <= the prefill chunk and <= C). The window is not changed.
bool keel_gpu_dspark_seed_stage_caches(keel_gpu_graph* graph, keel_gpu_model support, const dspark_weights* weights,
                                       std::uint32_t start, std::uint32_t rows);
// One pass of stage `stage` for the block after `pos` (the caller has
// checked C - N >= B + 1 and that the window ends at pos); between stages
// the output rows become the next stage's token rows. With
// KEEL_DSPARK_STAGE_PROFILE each phase ends the batch and prints its time.
bool keel_gpu_dspark_encode_stage_block(keel_gpu_graph* graph, keel_gpu_model support, const dspark_weights* weights,
                                        std::uint32_t stage, std::uint32_t pos);
// The whole chain: the draft ids into the graph's batch token ids, then the
// stages in order with expert streaming and steering held off. Writes the
// count of stages that completed.
bool keel_gpu_dspark_encode_stage_chain(keel_gpu_graph* graph, keel_gpu_model support, const dspark_weights* weights,
                                        std::uint32_t pos, std::uint32_t* completed);

// The last stage's head tensors, the target's vocabulary matrix (Q4_0,
// Q8_0 or Q4_K of [n_embd, n_vocab]) and the logits rows for B rows.
bool keel_gpu_dspark_final_head_ready(const keel_gpu_graph* graph, const keel_weights* target_weights, const dspark_weights* weights);
// The B head rows into workspace.batch_ffn_norm (row j: the hidden state
// for position pos + 1 + j).
bool keel_gpu_dspark_encode_draft_head(keel_gpu_graph* graph, keel_gpu_model support, const dspark_weights* weights);
// Logits of the B head rows into verify_logits rows 0 .. B - 1.
bool keel_gpu_dspark_encode_base_logits(keel_gpu_graph* graph, keel_gpu_model target, const keel_weights* target_weights,
                                        const dspark_weights* weights);

// The Markov and confidence tensors: `markov_w1` and `markov_w2` F32, F16
// or Q8_0 of [r, n_vocab], `confidence_proj` of [n_embd + r, 1].
bool keel_gpu_dspark_confidence_probe_ready(const dspark_weights* weights);
// Whether the zero-filled attention probe has its scratch and stage 0's sinks.
bool keel_gpu_dspark_noncausal_attention_probe_ready(const keel_gpu_graph* graph, const dspark_weights* weights);
// Stage 0's non-causal attention once over B + 1 zero query and key rows
// in scratch (never a stage cache).
bool keel_gpu_dspark_encode_attention_probe(keel_gpu_graph* graph, keel_gpu_model support, const dspark_weights* weights);

// The stage caches' consistency: 1 <= S <= 8, C != 0, a consistent window
// and every stage cache holding C rows of head_dim.
bool keel_gpu_dspark_caches_ready(const keel_gpu_graph* graph, const dspark_weights* weights);
