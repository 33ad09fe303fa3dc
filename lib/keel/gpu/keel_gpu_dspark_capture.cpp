/*
 * Averages the HC streams of chosen target layers into one row per layer, for the current token
 * and for whole prefill batches. Bit masks record which layers have been captured, and a set
 * counts as complete only when every target's bit is present. A complete current set can be tied
 * to a token count as a checkpoint, which a verified suffix later consumes by moving the rows to
 * the front of the batch. Failed checks on that path drop the bookkeeping, so a partial set is not
 * mistaken for a full one. The last functions track, apart from the masks, which positions the
 * stage caches' ring window holds.
 */
#include "keel/gpu/keel_gpu_dspark_capture.h"

#include <cstring>
#include <vector>

#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The mask of T set bits.
u32 allBits(u32 count) { return count >= 32 ? 0xffffffffu : (1u << count) - 1; }

// Nulling the handle makes a second release harmless.
void release(keel_gpu_tensor* t) {
    if (*t != nullptr) keel_gpu_tensor_free(*t);
    *t = nullptr;
}

// Every tensor of the record, in one list for allocation checks and release.
std::vector<keel_gpu_tensor*> tensorsOf(keel_gpu_dspark_capture& c) {
    // Returns pointers to the fields themselves so that release can null them. A tensor added to
    // the record must be listed here too, or it is never freed.
    std::vector<keel_gpu_tensor*> all = {&c.stream_mean_weights, &c.row_stream_mean_weights, &c.current_rows, &c.batch_rows,
                                         &c.stacked_rows,        &c.seed_pre_norm,           &c.seed_row,     &c.draft_token_ids,
                                         &c.draft_embedded,      &c.seed_streams,            &c.stage_input,  &c.final_output,
                                         &c.draft_positions};
    for (keel_gpu_tensor& t : c.stage_caches) all.push_back(&t);
    return all;
}

// The slot whose target layer is `layer`, or T when none is.
u32 slotOf(const keel_gpu_dspark_capture& c, u32 layer) {
    // The first match wins. With targets 3, 7 and 11, layer 7 gives 1 and layer 5 gives 3, the
    // target count, which callers read as "not a target".
    u32 t = 0;
    while (t < c.target_count && c.target_layers[t] != layer) ++t;
    return t;
}

// Equal weights of 1/n_hc turn the weighted sum into a mean: 0.25 each for 4 streams.
bool fillWeights(keel_gpu_tensor t, u64 count, u32 n_hc) {
    const std::vector<float> values(count, 1.0f / static_cast<float>(n_hc));
    return keel_gpu_tensor_write(t, 0, values.data(), 4 * count) != 0;
}

// The draft block's buffers and, with stages and a ring, the stage caches
// and the window; false at the first failed allocation.
bool allocDraftBuffers(keel_gpu_graph* g, const dspark_weights* w, u32 block) {
    keel_gpu_dspark_capture& c = g->dspark;
    const keel_model_variant& v = keel_active_variant;
    // Bytes of one token's full set of streams: n_hc 4 and n_embd 4096 give 65,536.
    const u64 stream_row = 4ull * v.n_hc * v.n_embd;
    c.draft_token_ids = keel_gpu_tensor_alloc(4ull * block);
    c.draft_embedded = keel_gpu_tensor_alloc(block * stream_row);
    c.seed_streams = keel_gpu_tensor_alloc(stream_row);
    // Sized for the one row of seed_streams plus the block rows of draft_embedded.
    c.stage_input = keel_gpu_tensor_alloc((block + 1) * stream_row);
    c.final_output = keel_gpu_tensor_alloc(block * stream_row);
    c.draft_positions = keel_gpu_tensor_alloc(4ull * (block + 1));
    for (keel_gpu_tensor t : {c.draft_token_ids, c.draft_embedded, c.seed_streams, c.stage_input, c.final_output, c.draft_positions})
        if (t == nullptr) return false;
    // Clamped to the length of the stage_caches array.
    const u32 stages = w->stage_count < KEEL_GPU_DSPARK_MAX_STAGES ? w->stage_count : KEEL_GPU_DSPARK_MAX_STAGES;
    if (stages != 0 && g->raw_cap != 0) {
        for (u32 s = 0; s < stages; ++s) {
            c.stage_caches[s] = keel_gpu_tensor_alloc(4ull * g->raw_cap * v.head_dim);
            if (c.stage_caches[s] == nullptr) return false;
        }
        // Set only once every cache exists. After a failure the release still finds the partial
        // ones, since it walks the whole array and not this count.
        c.stage_cache_count = stages;
        g->dspark_cache = {g->raw_cap, 0, 0, 0};
    }
    c.block_size = block;
    return true;
}

// Steps 3 to 5 of the configuration; false leaves partial buffers for the caller to release.
bool configure(keel_gpu_graph* g, const dspark_weights* w) {
    keel_gpu_dspark_capture& c = g->dspark;
    const keel_model_variant& v = keel_active_variant;
    const u32 T = w->target_layer_count, R = g->prefill_chunk, n_hc = v.n_hc, block = w->block_size;
    const u64 row = 4ull * v.n_embd;
    // A block size outside this range is not an error: capture is still set up, only without the
    // draft buffers.
    const bool drafts = block >= 1 && block <= KEEL_GPU_DSPARK_MAX_BLOCK;
    c.stream_mean_weights = keel_gpu_tensor_alloc(4ull * n_hc);
    c.row_stream_mean_weights = keel_gpu_tensor_alloc(4ull * R * n_hc);
    c.current_rows = keel_gpu_tensor_alloc(T * row);
    // Laid out as T slots of R rows each. T is widened first so that T × R is not computed in 32
    // bits.
    c.batch_rows = keel_gpu_tensor_alloc(u64{T} * R * row);
    if (drafts) c.stacked_rows = keel_gpu_tensor_alloc(u64{T} * (block + 1) * row);
    c.seed_pre_norm = keel_gpu_tensor_alloc(row);
    c.seed_row = keel_gpu_tensor_alloc(row);
    for (keel_gpu_tensor t : {c.stream_mean_weights, c.row_stream_mean_weights, c.current_rows, c.batch_rows, c.seed_pre_norm, c.seed_row})
        if (t == nullptr) return false;
    if (drafts && !allocDraftBuffers(g, w, block)) return false;
    // An empty prefill chunk or no streams would leave no weights to write, so it counts as
    // failure.
    if (u64{R} * n_hc == 0) return false;
    if (!fillWeights(c.stream_mean_weights, n_hc, n_hc) || !fillWeights(c.row_stream_mean_weights, u64{R} * n_hc, n_hc)) return false;
    // The capacity and target count are published last, after all buffers and weights are ready.
    c.row_capacity = R;
    c.target_count = T;
    // Copies the whole fixed-size array; entries past T are never looked at, because slotOf stops
    // at target_count.
    std::memcpy(c.target_layers, w->target_layer_ids, sizeof c.target_layers);
    return true;
}

// The means of the first `rows` HC rows of `source` into `rows` rows of
// slot `slot` of the batch rows, the last one also into its current row.
bool captureBatchRows(keel_gpu_graph* g, keel_gpu_tensor source, u32 slot, u32 rows) {
    // Needs rows of at least 1, as rows - 1 would wrap. With capacity 512 and 16,384-byte rows,
    // slot 2 begins at row 1024, byte 16,777,216.
    keel_gpu_dspark_capture& c = g->dspark;
    const keel_model_variant& v = keel_active_variant;
    const u64 row = 4ull * v.n_embd, first = (u64{slot} * c.row_capacity) * row;
    const keel_gpu_scoped_view slot_rows(c.batch_rows, first, rows * row);
    if (slot_rows.t == nullptr) return false;
    if (keel_gpu_hc_weighted_sum_tensor(slot_rows.t, source, c.row_stream_mean_weights, v.n_embd, v.n_hc) == 0) return false;
    // Keeps the current row equal to the batch's newest token, so decoding can go on from a
    // prefill.
    return keel_gpu_tensor_copy(c.current_rows, slot * row, c.batch_rows, first + (rows - 1) * row, row) != 0;
}

// With 3 targets the full mask is 7: slots 0 and 1 give 3, still incomplete, and slot 2 completes
// it. Setting a bit twice changes nothing.
void setCurrentBit(keel_gpu_dspark_capture& c, u32 slot) {
    c.current_mask |= 1u << slot;
    c.current_complete = c.current_mask == allBits(c.target_count);
}

}  // namespace

bool keel_gpu_graph_configure_dspark_capture(keel_gpu_graph* g, const dspark_weights* w) {
    // Nothing to capture counts as success and leaves capture disabled.
    if (g == nullptr || w == nullptr || w->target_layer_count == 0) return true;
    const u32 n_hc = keel_active_variant.n_hc;
    if (w->target_layer_count > KEEL_GPU_DSPARK_MAX_TARGETS || n_hc < 1 || n_hc > 4) return false;
    // configure may stop halfway, so the free function releases whatever was allocated and resets
    // the record.
    if (!configure(g, w)) {
        keel_gpu_graph_free_dspark_capture(g);
        return false;
    }
    keel_gpu_graph_dspark_capture_clear(g);
    g->dspark.enabled = true;
    return true;
}

// Releases before the reset, which would otherwise lose the handles. The reset also clears
// enabled, so later per-layer calls do nothing.
void keel_gpu_graph_free_dspark_capture(keel_gpu_graph* g) {
    for (keel_gpu_tensor* t : tensorsOf(g->dspark)) release(t);
    g->dspark = {};
    g->dspark_cache = {};
}

// The checkpoint is left in place, but it cannot be used while current_complete is false.
void keel_gpu_graph_dspark_capture_token_begin(keel_gpu_graph* g) {
    if (!g->dspark.enabled) return;
    g->dspark.current_mask = 0;
    g->dspark.current_complete = false;
}

bool keel_gpu_graph_dspark_capture_hc(keel_gpu_graph* g, keel_gpu_tensor streams, u32 slot) {
    if (g == nullptr || streams == nullptr) return false;
    keel_gpu_dspark_capture& c = g->dspark;
    // The slot bound also keeps the later bit shift in range.
    if (c.current_rows == nullptr || c.stream_mean_weights == nullptr || slot >= c.target_count) return false;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_scoped_view row(c.current_rows, 4ull * slot * v.n_embd, 4ull * v.n_embd);
    if (row.t == nullptr || keel_gpu_hc_weighted_sum_tensor(row.t, streams, c.stream_mean_weights, v.n_embd, v.n_hc) == 0) return false;
    // Marked only after the sum succeeded, so a failed slot keeps the set incomplete.
    setCurrentBit(c, slot);
    return true;
}

// Can be called for every layer: it returns true when disabled or when the layer is not a target,
// and false only when a capture fails.
bool keel_gpu_graph_dspark_capture_decode_layer(keel_gpu_graph* g, u32 layer) {
    if (!g->dspark.enabled) return true;
    const u32 slot = slotOf(g->dspark, layer);
    return slot == g->dspark.target_count || keel_gpu_graph_dspark_capture_hc(g, g->hc_cur, slot);
}

bool keel_gpu_graph_dspark_capture_prefill_layer(keel_gpu_graph* g, u32 layer, u32 start, u32 rows) {
    keel_gpu_dspark_capture& c = g->dspark;
    if (!c.enabled || c.target_count == 0) return true;
    const u32 slot = slotOf(c, layer);
    if (slot == c.target_count) return true;
    if (rows == 0) return false;
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_tensor source = g->workspace.batch_hc_cur;
    // A batch that does not fit falls back to its last row alone: 600 rows against a capacity of
    // 512 capture row 599 as the current row, and no batch is noted.
    if (c.batch_rows == nullptr || c.row_stream_mean_weights == nullptr || rows > c.row_capacity) {
        const u64 stream_row = 4ull * v.n_hc * v.n_embd;
        const keel_gpu_scoped_view last(source, (rows - 1) * stream_row, stream_row);
        return last.t != nullptr && keel_gpu_graph_dspark_capture_hc(g, last.t, slot);
    }
    if (!captureBatchRows(g, source, slot, rows)) return false;
    setCurrentBit(c, slot);
    return keel_gpu_graph_dspark_capture_batch_note_slot(g, slot, start, rows);
}

bool keel_gpu_graph_dspark_capture_batch_note_slot(keel_gpu_graph* g, u32 slot, u32 start, u32 rows) {
    keel_gpu_dspark_capture& c = g->dspark;
    if (slot >= c.target_count) return false;
    // The first slot noted fixes the batch's range, and the others must match it. If slot 0 notes
    // start 100 with 32 rows and slot 1 comes with start 132, the call fails and, with capture
    // enabled, the batch is dropped.
    if (c.batch_mask == 0) {
        c.batch_start = start;
        c.batch_row_count = rows;
    } else if (start != c.batch_start || rows != c.batch_row_count) {
        if (c.enabled) {
            c.batch_mask = 0;
            c.batch_start = 0;
            c.batch_row_count = 0;
            c.batch_complete = false;
        }
        return false;
    }
    c.batch_mask |= 1u << slot;
    c.batch_complete = c.batch_mask == allBits(c.target_count);
    return true;
}

bool keel_gpu_graph_dspark_capture_verified_suffix_begin(keel_gpu_graph* g, u32 checkpoint, u32 rows) {
    if (g == nullptr) return false;
    keel_gpu_dspark_capture& c = g->dspark;
    if (!c.enabled) return false;
    // Row 0 of each slot will hold the checkpoint's row, so the suffix must be smaller than the
    // capacity: 512 rows leave room for 511. The checkpoint must also match exactly and its set be
    // complete.
    if (c.current_rows == nullptr || c.batch_rows == nullptr || rows == 0xffffffffu || checkpoint == 0 || rows >= c.row_capacity ||
        !c.current_complete || c.checkpoint != checkpoint) {
        keel_gpu_graph_dspark_capture_clear(g);
        return false;
    }
    c.batch_mask = 0;
    c.batch_start = 0;
    c.batch_row_count = 0;
    c.batch_complete = false;
    const u64 row = 4ull * keel_active_variant.n_embd;
    for (u32 t = 0; t < c.target_count; ++t) {
        // Places the row saved at the checkpoint ahead of the suffix, in row 0 of the slot's batch
        // area.
        if (keel_gpu_tensor_copy(c.batch_rows, u64{t} * c.row_capacity * row, c.current_rows, t * row, row) == 0) {
            keel_gpu_graph_dspark_capture_clear(g);
            return false;
        }
    }
    // The checkpoint is used up: a second call fails until a new complete set is noted.
    c.current_mask = 0;
    c.checkpoint = 0;
    c.current_complete = false;
    return true;
}

void keel_gpu_graph_dspark_note_checkpoint(keel_gpu_graph* g, bool timeline_valid, u32 tokens) {
    if (g == nullptr || !g->dspark.enabled) return;
    // Zero tokens cannot be a checkpoint, since 0 stands for none. Any other failed condition also
    // clears the batch state.
    if (timeline_valid && tokens >= 1 && g->dspark.current_complete)
        g->dspark.checkpoint = tokens;
    else
        keel_gpu_graph_dspark_capture_clear(g);
}

// Resets bookkeeping only; the tensors, the enabled flag and the stage cache window stay as they
// are.
void keel_gpu_graph_dspark_capture_clear(keel_gpu_graph* g) {
    keel_gpu_dspark_capture& c = g->dspark;
    c.current_mask = 0;
    c.current_complete = false;
    c.checkpoint = 0;
    c.batch_mask = 0;
    c.batch_complete = false;
    c.batch_start = 0;
    c.batch_row_count = 0;
}

namespace {

// The window's invariants with rows held: the end fits, the head is the start's slot.
bool consistent(const keel_gpu_dspark_window& w) {
    // Together with the empty case this also rules out a zero capacity before the modulo below.
    // Capacity 8, start 10 and 8 rows need head 2.
    if (w.rows > w.capacity) return false;
    if (w.rows == 0) return true;
    return u64{w.start} + w.rows <= 0xffffffffull && w.head < w.capacity && w.head == w.start % w.capacity;
}

}  // namespace

bool keel_gpu_graph_dspark_cache_ends_at(const keel_gpu_graph* g, u32 position) {
    const keel_gpu_dspark_window& w = g->dspark_cache;
    if (w.rows > w.capacity) return false;
    // An empty window fits any position, as it has no end to disagree with.
    if (w.rows == 0) return true;
    return consistent(w) && w.start + w.rows == position;
}

bool keel_gpu_graph_dspark_cache_claim_appended_row(keel_gpu_graph* g, u32 position) {
    keel_gpu_dspark_window& w = g->dspark_cache;
    // Only the position right after the window's end can be claimed, and an empty window has no
    // end to extend.
    if (w.rows == 0 || !consistent(w) || position != w.start + w.rows) return false;
    ++w.rows;
    if (w.rows > w.capacity) {
        // A full window slides by one. With capacity 8, start 10 and 8 rows, claiming position 18
        // gives start 11, 8 rows and head 3. Only the counters move here; no cache data is
        // written.
        w.start += w.rows - w.capacity;
        w.rows = w.capacity;
        w.head = w.start % w.capacity;
    }
    return true;
}
