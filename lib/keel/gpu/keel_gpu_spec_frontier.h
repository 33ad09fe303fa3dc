#pragma once
// The speculative frontier of a DeepSeek-V4 GPU graph and the verifiers
// that run drafted tokens through the target.
//
// The frontier is the state that accumulates across positions: the row
// counters of every layer's compressed and indexer caches, the compressor
// state pairs (kept by value in the graph's save tensors, GPU to GPU), the
// MTP draft ring's row count and the DSpark draft-cache window. Raw ring
// rows and other position-indexed rows are not part of it: decoding a
// position again rewrites them. A snapshot taken before a verification and
// restored after a rejection puts the graph back where it was.
//
// A two-row verification with prefix-1 capture also keeps the state after
// its first row (counters and compressor pairs); rejecting the second row
// then costs one prefix commit instead of a restore and a replay.
//
// Every call runs on the caller's thread and ends its command batch before
// returning; a GPU failure synchronises the device so that no half-recorded
// batch stays open. The graph needs speculative scratch (verify rows and
// the save tensors).
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/keel_variant.h"

struct keel_gpu_graph;
struct keel_session;
struct keel_tokens;
struct keel_weights;

// Caller-owned, zeroed before use.
struct keel_spec_frontier {
    std::uint32_t comp_rows[KEEL_MAX_LAYERS];
    std::uint32_t index_rows[KEEL_MAX_LAYERS];
    std::uint32_t mtp_rows;
    std::uint32_t dspark_head, dspark_start, dspark_rows;  // W, P, N
};

// Intervals of one batched verification in milliseconds: the head's
// interval is the split head's batch (KEEL_DSPARK_VERIFY_SPLIT_HEAD), 0
// when the heads run in the layers' batch (`fused_head` 1).
struct keel_spec_verify_timing {
    double upload_ms, layers_ms, head_ms, read_ms;
    std::uint8_t fused_head;
};

// Records the frontier of the session's graph. False with the record zero
// when the DSpark window is inconsistent (rows above capacity; with rows, an
// end past 32 bits, a head outside the ring or not start mod capacity) or
// a copy or the batch fails.
bool keel_spec_frontier_snapshot(keel_spec_frontier* frontier, keel_session* session);
// Puts the recorded frontier back (also repeatedly). A record whose window
// does not fit the graph's capacity is refused with nothing changed; a
// window of no rows comes back with start and head 0.
bool keel_spec_frontier_restore(const keel_spec_frontier* frontier, keel_session* session);
// Makes the state captured after the first of two verified rows the live
// state: counters and compressor pairs. The raw rows and the token list are
// the caller's.
bool keel_spec_frontier_commit_prefix1(keel_session* session);

// The most rows one verification holds: the verify logits rows (16), the
// prefill chunk, and the raw ring less the window plus one, so that no
// verified row overwrites a ring row a later row of the pass attends.
std::uint32_t keel_spec_verify_row_capacity(const keel_gpu_graph* graph);

// Batched verification of `rows` tokens of `tokens` from position `start`
// through the batch layers and the batched output head in the same command
// batch (with KEEL_DSPARK_VERIFY_SPLIT_HEAD one head a row in a second
// batch): row k's logits land in verify-logits row k and, for k < rows - 1,
// its top token in tops[k]. False unless 1 <= rows <=
// the row capacity, start + rows <= the token count and tops is given for
// more than one row. With `capture_prefix1` at two rows the pass instead
// runs both rows through the decode layers (the exact verifier), keeping the
// state after the first row. With `dspark_capture` the DSpark target
// layers' rows are captured after the position before `start` (refused with
// the prefix-1 capture); a capture that is stale at the start is cleared
// and the pass runs without it, and a failed pass clears it too. With
// KEEL_DSPARK_VERIFY_TOPS_CHECK each top is logged beside the CPU argmax of
// its row ("keel: verify tops-check row=...").
bool keel_spec_verify_suffix_tops(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights, const keel_tokens* tokens,
                                  std::uint32_t start, std::uint32_t rows, bool capture_prefix1, bool dspark_capture,
                                  std::int32_t* tops, keel_spec_verify_timing* timing);

// Two tokens at position and position + 1 exactly as two one-token decodes
// would give them, the rows interleaved layer by layer in one batch, with
// the prefix-1 capture after the first: the top after token0, its logits
// when `logits0` is given, and token1's logits (required).
bool keel_spec_verify_decode2_exact(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights, std::int32_t token0,
                                    std::int32_t token1, std::uint32_t position, std::int32_t* top_after0, float* logits0,
                                    float* logits1);

// Verify-logits row `row` (n_vocab floats) into `out`; false for no output,
// no verify rows or a row past them.
bool keel_spec_read_logits_row(const keel_gpu_graph* graph, std::uint32_t row, float* out);

// The one-token decode that returns only the argmax of its logits.
bool keel_spec_eval_token_top(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights, std::int32_t token,
                              std::uint32_t position, std::int32_t* top);
