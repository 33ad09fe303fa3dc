#pragma once
// What the DSpark draft stages read of the target, kept inside the session's
// DeepSeek-V4 graph without a host round trip: for each target layer the
// mean of its output hyper-connection streams at the last decoded position
// (the current capture) and over a run of positions one batched pass made
// (the batch capture: a prefill chunk, or a verification with the position
// before it), the GPU buffers of a draft, and the draft-cache window, ring
// bookkeeping of the draft stages' key/value caches.
//
// The current capture is valid for the token count in `checkpoint` (0:
// none); a capture whose checkpoint is not the session's count is stale.
// The window holds positions start .. start + rows - 1, position p in ring
// slot p mod capacity; every user checks rows <= capacity and, with rows,
// that start + rows fits 32 bits, head < capacity and head = start mod
// capacity.
//
// Every operation encodes into the caller's open command batch and returns
// false on a missing buffer, an out-of-range slot, a size that does not fit
// or a failed encode, leaving the capture unchanged or cleared as each says;
// a cleared or incomplete capture only means the next draft has nothing to
// condition on.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct dspark_weights;

constexpr std::uint32_t KEEL_GPU_DSPARK_MAX_TARGETS = 8;
constexpr std::uint32_t KEEL_GPU_DSPARK_MAX_STAGES = 8;
constexpr std::uint32_t KEEL_GPU_DSPARK_MAX_BLOCK = 16;

// F32 tensors unless marked; T targets, R the verify rows (the prefill chunk
// at configuration), B the block size.
struct keel_gpu_dspark_capture {
    bool enabled;
    std::uint32_t target_count;
    std::uint32_t target_layers[KEEL_GPU_DSPARK_MAX_TARGETS];  // strictly increasing
    std::uint32_t block_size;    // 1..16, else 0 (no draft buffers)
    std::uint32_t row_capacity;  // R
    keel_gpu_tensor stream_mean_weights;      // [n_hc] of 1/n_hc
    keel_gpu_tensor row_stream_mean_weights;  // [R x n_hc] of 1/n_hc
    keel_gpu_tensor current_rows;             // [T x n_embd]
    keel_gpu_tensor batch_rows;               // [T x R x n_embd]: row r of slot t at (t R + r) n_embd
    keel_gpu_tensor stacked_rows;             // [T x (B + 1) x n_embd]; may be missing
    keel_gpu_tensor seed_pre_norm, seed_row;  // [n_embd] each
    keel_gpu_tensor draft_token_ids;          // i32 [B]
    keel_gpu_tensor draft_embedded;           // [B x n_hc x n_embd]
    keel_gpu_tensor seed_streams;             // [n_hc x n_embd]
    keel_gpu_tensor stage_input;              // [(B + 1) x n_hc x n_embd]
    keel_gpu_tensor final_output;             // [B x n_hc x n_embd]
    keel_gpu_tensor draft_positions;          // i32 [B + 1]
    keel_gpu_tensor stage_caches[KEEL_GPU_DSPARK_MAX_STAGES];  // [C x head_dim] each
    std::uint32_t stage_cache_count;
    std::uint32_t current_mask;  // bit t: slot t holds the current position
    bool current_complete;       // all T bits
    std::uint32_t checkpoint;
    std::uint32_t batch_mask;
    bool batch_complete;
    std::uint32_t batch_start, batch_row_count;
};

struct keel_gpu_dspark_window {
    std::uint32_t capacity;  // C: the raw ring's rows at configuration, 0 without stage caches
    std::uint32_t head;      // W
    std::uint32_t start;     // P
    std::uint32_t rows;      // N
};

// Session creation of a DSpark engine: true with nothing configured for a
// missing graph or weights or no target layers; false for more than 8
// targets, n_hc outside 1..4, R x n_hc of 0 or a failed allocation or
// write. With a block size of 1..16 also the draft buffers and, when the
// weights have stages and the graph a raw ring, one cache per stage and an
// empty window of the ring's capacity.
bool keel_gpu_graph_configure_dspark_capture(keel_gpu_graph* graph, const dspark_weights* weights);
// Releases every capture buffer and zeroes the capture and the window.
void keel_gpu_graph_free_dspark_capture(keel_gpu_graph* graph);

// The start of a decoded token: its current mask and completeness cleared.
void keel_gpu_graph_dspark_capture_token_begin(keel_gpu_graph* graph);
// The mean of `streams` (n_hc x n_embd) into current row `slot`, then its bit.
bool keel_gpu_graph_dspark_capture_hc(keel_gpu_graph* graph, keel_gpu_tensor streams, std::uint32_t slot);
// After decode layer `layer`: its output (hc_cur) into the slot of that
// layer; true with nothing done when capture is off or the layer is no target.
bool keel_gpu_graph_dspark_capture_decode_layer(keel_gpu_graph* graph, std::uint32_t layer);
// After prefill layer `layer` over positions start .. start + rows - 1, its
// output rows being the workspace's batch_hc_cur: the means of all rows
// into the layer's batch slot, the last into its current row, and the
// batch noted; a chunk past R only captures its last row as the current
// one. True with nothing done when capture is off or the layer is no
// target; false for 0 rows.
bool keel_gpu_graph_dspark_capture_prefill_layer(keel_gpu_graph* graph, std::uint32_t layer, std::uint32_t start, std::uint32_t rows);
// Slot `slot` of the batch capture holds positions start .. start + rows -
// 1. A pass whose slots disagree on start or rows clears the batch capture
// and gets false.
bool keel_gpu_graph_dspark_capture_batch_note_slot(keel_gpu_graph* graph, std::uint32_t slot, std::uint32_t start, std::uint32_t rows);
// Before a verification of `rows` rows starting at position `checkpoint`:
// each current row becomes row 0 of its batch slot, and the current
// capture is emptied for the verification to refill. Needs rows < R, a
// complete current capture and the checkpoint it was recorded at;
// otherwise the whole capture is cleared and false returned. False with no
// change when capture is off.
bool keel_gpu_graph_dspark_capture_verified_suffix_begin(keel_gpu_graph* graph, std::uint32_t checkpoint, std::uint32_t rows);
// The checkpoint rule after a timeline change: with the timeline valid,
// at least one token and a complete current capture, the checkpoint
// becomes the token count; otherwise the whole capture is cleared. Nothing
// when capture is off.
void keel_gpu_graph_dspark_note_checkpoint(keel_gpu_graph* graph, bool timeline_valid, std::uint32_t tokens);
// Empties both captures (masks, checkpoint, batch start and rows, flags).
void keel_gpu_graph_dspark_capture_clear(keel_gpu_graph* graph);

// Whether the window's rows end right before `position` (an empty window
// ends anywhere); false for an inconsistent window.
bool keel_gpu_graph_dspark_cache_ends_at(const keel_gpu_graph* graph, std::uint32_t position);
// Claims the ring slot of `position`, the row the caller has just stored
// there: the window grows by one, the oldest row leaving when it was full.
// False, unchanged, for an empty or inconsistent window or a position that
// is not the one after its rows.
bool keel_gpu_graph_dspark_cache_claim_appended_row(keel_gpu_graph* graph, std::uint32_t position);
