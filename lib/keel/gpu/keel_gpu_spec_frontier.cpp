/*
 * Runs drafted tokens through the target graph and lets the caller take the accumulated state back
 * when a draft is rejected. Snapshot copies the compressor pairs into save set 0 and the counters
 * into the caller's record, and restore copies both back. The suffix verifier sends its rows
 * through the batch layers together, or hands two rows to the exact verifier, which steps them
 * through the decode layers and fills save set 1 for the prefix commit. Either way it leaves the
 * logits in verify_logits. Commands are recorded between a begin and an end, and results are read
 * on the CPU after the end.
 */
#include "keel/gpu/keel_gpu_spec_frontier.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_graph_layer_batch.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_selected_profile.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel.h"
#include "keel/keel_gguf.h"
#include "keel/keel_session.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Bounds both the rows one pass may hold and the row index the logits reader accepts, so the two
// must change together.
constexpr u32 kVerifyLogitsRows = 16;

// A steady clock has no meaningful zero, so only differences between two readings are used.
double now_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The result is false in both cases, so a caller can return it directly or write `ended ||
// fail_after_sync()`. A failed synchronize is only logged.
bool fail_after_sync() {
    if (keel_gpu_synchronize() == 0) std::fputs("keel: Metal synchronize after speculative graph failure also failed\n", stderr);
    return false;
}

// The DSpark window rule: rows within capacity; with rows, an end that fits
// 32 bits and the head at the start's ring slot.
bool window_fits(u32 capacity, u32 head, u32 start, u32 rows) {
    // This test also covers a capacity of 0: any rows are refused here, so the modulo below never
    // divides by zero.
    if (rows > capacity) return false;
    if (rows == 0) return true;
    // The sum is widened to 64 bits so that it cannot wrap past the check. With capacity 8, start
    // 13 and 4 rows, the end is 17 and the head must be 13 % 8 = 5.
    return u64{start} + rows <= 0xffffffffull && head < capacity && head == start % capacity;
}

// Both offsets are 0, so this copies the first `bytes` bytes; a missing tensor on either side
// counts as a failed copy.
bool copy_whole(keel_gpu_tensor dst, keel_gpu_tensor src, u64 bytes) {
    return dst != nullptr && src != nullptr && keel_gpu_tensor_copy(dst, 0, src, 0, bytes) != 0;
}

// The compressor pairs of layer `il` copied from one set of tensors to
// another (the key-value state's size for both halves of a pair); true
// with nothing done for an uncompressed layer.
struct PairSet {
    // Each member points to an array of tensors indexed by layer. The struct owns nothing, and it
    // lets one copy routine serve snapshot, restore, capture and commit by swapping source and
    // destination.
    keel_gpu_tensor* comp_kv;
    keel_gpu_tensor* comp_score;
    keel_gpu_tensor* index_kv;
    keel_gpu_tensor* index_score;
};

PairSet live_pairs(keel_gpu_graph* g) { return {g->comp_state_kv, g->comp_state_score, g->index_state_kv, g->index_state_score}; }
// Set 0 holds the frontier snapshot and set 1 the state after a verification's first row, so a
// capture does not overwrite the snapshot taken before it.
PairSet snap_pairs(keel_gpu_graph* g, int k) {
    return {g->comp_state_kv_snap[k], g->comp_state_score_snap[k], g->index_state_kv_snap[k], g->index_state_score_snap[k]};
}

// This only records copies, so a batch must be open and the data has moved only once that batch
// has ended.
bool copy_layer_pairs(const PairSet& dst, const PairSet& src, u32 il) {
    const u32 ratio = keel_layer_compress_ratio[il];
    if (ratio == 0) return true;
    const u64 comp = keel_gpu_tensor_bytes(src.comp_kv[il]);
    if (!copy_whole(dst.comp_kv[il], src.comp_kv[il], comp) || !copy_whole(dst.comp_score[il], src.comp_score[il], comp)) return false;
    // Only layers with ratio 4 carry an indexer pair; for other ratios the index tensors are not
    // touched.
    if (ratio != 4) return true;
    const u64 index = keel_gpu_tensor_bytes(src.index_kv[il]);
    return copy_whole(dst.index_kv[il], src.index_kv[il], index) && copy_whole(dst.index_score[il], src.index_score[il], index);
}

// After layer `il` processed a verification's first row: its counters and
// compressor pairs into the prefix-1 capture.
bool capture_prefix1_layer(keel_gpu_graph* g, u32 il) {
    // The counters are copied on the CPU at once while the pairs are copied by the GPU in recorded
    // order. The call therefore has to stand between the encoding of the first row and that of the
    // second.
    g->comp_rows_prefix1[il] = g->comp_rows[il];
    g->index_rows_prefix1[il] = g->index_rows[il];
    return copy_layer_pairs(snap_pairs(g, 1), live_pairs(g), il);
}

// Four bytes a float for each stream and embedding value: 4 streams of 1024 values give 16384
// bytes. The 4ull keeps this and the row offsets built from it in 64 bits.
u64 hc_row_bytes() { return 4ull * keel_active_variant.n_hc * keel_active_variant.n_embd; }
u64 logits_row_bytes() { return 4ull * keel_active_variant.n_vocab; }

// The argmax of verify-logits row `row` into verify-tops slot `row`.
bool encode_row_top(keel_gpu_graph* g, u32 row) {
    // The two views narrow the argmax to one row and one 4-byte slot: row 3 writes bytes 12 to 15
    // of verify_tops.
    const keel_gpu_scoped_view logits(g->verify_logits, row * logits_row_bytes(), logits_row_bytes());
    const keel_gpu_scoped_view slot(g->verify_tops, 4ull * row, 4);
    return logits.t != nullptr && slot.t != nullptr && keel_gpu_argmax_tensor(slot.t, logits.t, keel_active_variant.n_vocab) != 0;
}

// The head over batch row `row` into verify-logits row `row`, and with
// `top` its argmax into verify-tops slot `row`.
bool encode_row_head(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, u32 row, bool top) {
    const keel_gpu_scoped_view streams(g->workspace.batch_hc_cur, row * hc_row_bytes(), hc_row_bytes());
    if (!keel_gpu_graph_encode_output_head_on(g, model, weights, streams.t)) return false;
    // The head writes its result to g->logits, which every row shares, so the copy must be
    // recorded before the next row's head overwrites it.
    if (keel_gpu_tensor_copy(g->verify_logits, row * logits_row_bytes(), g->logits, 0, logits_row_bytes()) == 0) return false;
    return !top || encode_row_top(g, row);
}

// The capture slot of DSpark target layer `layer`, or the target count.
u32 dspark_slot(const keel_gpu_dspark_capture& c, u32 layer) {
    // The scan stops at target_count when the layer is no target, and callers compare with that
    // count to tell the cases apart.
    u32 t = 0;
    while (t < c.target_count && c.target_layers[t] != layer) ++t;
    return t;
}

// After verification layer `il` over `rows` rows from `start`: a target
// layer's row means go into its batch slot after the position before
// `start` (row 0, put there when the pass began), the last also into its
// current row, and the slot is noted as holding start - 1 .. start + rows - 1.
bool capture_verified_layer(keel_gpu_graph* g, u32 il, u32 start, u32 rows) {
    keel_gpu_dspark_capture& c = g->dspark;
    const u32 slot = dspark_slot(c, il);
    // A layer that is not a target has nothing to capture, which counts as success.
    if (slot == c.target_count) return true;
    const u64 row = 4ull * keel_active_variant.n_embd;
    // Slots lie one after another, row_capacity rows each, and the + 1 steps over row 0. Slot 2
    // with a capacity of 9 starts at row 18, so the verified rows begin at row 19.
    const keel_gpu_scoped_view out(c.batch_rows, (u64{slot} * c.row_capacity + 1) * row, rows * row);
    const keel_gpu_scoped_view weights(c.row_stream_mean_weights, 0, 4ull * rows * keel_active_variant.n_hc);
    // The last verified row becomes the slot's current row, taken from the layer's output in
    // batch_hc_cur.
    const keel_gpu_scoped_view last(g->workspace.batch_hc_cur, (rows - 1) * hc_row_bytes(), hc_row_bytes());
    if (out.t == nullptr || weights.t == nullptr || last.t == nullptr) return false;
    if (keel_gpu_hc_weighted_sum_tensor(out.t, g->workspace.batch_hc_cur, weights.t, keel_active_variant.n_embd,
                                        keel_active_variant.n_hc) == 0) {
        return false;
    }
    // The noted range includes row 0. With start 10 and 4 rows it begins at position 9 and holds 5
    // rows, 9 to 13.
    return keel_gpu_graph_dspark_capture_hc(g, last.t, slot) && keel_gpu_graph_dspark_capture_batch_note_slot(g, slot, start - 1, rows + 1);
}

// The heads of every row (tops of all but the last) into the open batch.
bool encode_row_heads(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, u32 rows) {
    for (u32 r = 0; r < rows; ++r) {
        // The last row's logits are kept but its top is not taken, as callers receive rows - 1
        // tops. With 4 rows, rows 0, 1 and 2 get one.
        if (!encode_row_head(g, model, weights, r, r + 1 < rows)) return false;
    }
    return true;
}

// The batched head over every row, then the tops of all but the last.
bool encode_batch_head(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, u32 rows) {
    if (!keel_gpu_graph_encode_output_head_batch(g, model, weights, rows)) return false;
    // Written as r + 1 < rows because rows - 1 would wrap to a huge number for an unsigned zero.
    for (u32 r = 0; r + 1 < rows; ++r) {
        if (!encode_row_top(g, r)) return false;
    }
    return true;
}

// The split head: KEEL_DSPARK_VERIFY_SPLIT_HEAD set to something other than
// empty or "0".
bool split_head() {
    const std::optional<std::string>& text = base::switches().keel_dspark_verify_split_head;
    // Any other text turns it on, so "no" and "00" count as set.
    return text && !text->empty() && *text != "0";
}

// Every row's GPU top against the first maximum of its logits read back.
bool log_tops_check(const keel_gpu_graph* g, const std::int32_t* tops, u32 rows) {
    const u32 V = keel_active_variant.n_vocab;
    std::vector<float> logits(V);
    // A mismatch is only logged and does not fail the pass; false means that a row could not be
    // read.
    for (u32 r = 0; r + 1 < rows; ++r) {
        if (!keel_spec_read_logits_row(g, r, logits.data())) return false;
        u32 best = 0;
        for (u32 i = 1; i < V; ++i) {
            // The strict comparison keeps the lowest index on a tie: logits 1, 3, 3 give best = 1.
            if (logits[i] > logits[best]) best = i;
        }
        std::fprintf(stderr, "keel: verify tops-check row=%u gpu_top=%d cpu_argmax=%u cpu_max=%.3f\n", r, tops[r], best,
                     static_cast<double>(logits[best]));
    }
    return true;
}

constexpr const char* kSelectedProfileLabel = "DSpark verifier selected profile";

// Whether this is the process's first verification pass and
// KEEL_DSPARK_VERIFY_PROFILE asks it to wait before every layer.
bool first_pass_waits_per_layer() {
    // The flag belongs to the process and not to a graph, so the first pass of a second graph does
    // not wait.
    static bool taken = false;
    if (taken || !base::switches().keel_dspark_verify_profile) return false;
    taken = true;
    return true;
}

// The batch so far committed and waited for, and a new one opened.
bool batch_break() { return keel_gpu_end_commands() != 0 && keel_gpu_begin_commands() != 0; }

// Every layer over the rows in the open batch, then (unless `split`) the
// batched head; ends the batch. With the selected-expert profile each
// layer runs in a batch of its own and its router picks are profiled.
bool run_verify_batch(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, u32 start, u32 rows, bool dspark_capture,
                      bool split) {
    const keel_model_variant& v = keel_active_variant;
    const base::Switches& sw = base::switches();
    // When both switches are set, the one that turns the profile off wins.
    const bool profile = sw.keel_dspark_verify_selected_profile && !sw.keel_dspark_no_verify_selected_profile;
    const bool wait_per_layer = first_pass_waits_per_layer();
    keel_gpu_selected_profile picks{};
    keel_gpu_selected_profile_reset(&picks);
    if (keel_gpu_begin_commands() == 0) return false;
    // A capture that cannot begin (stale or incomplete) is cleared by the
    // refusal; the pass itself goes on without it.
    const bool capture = dspark_capture && keel_gpu_graph_dspark_capture_verified_suffix_begin(g, start, rows);
    // A command batch is open at the start and end of each iteration, whatever the waits or the
    // profile do in between. The head and the final end below rely on that. On an early false the
    // batch may still be open, and the caller synchronises.
    for (u32 il = 0; il < v.n_layer; ++il) {
        if (wait_per_layer && !batch_break()) return false;
        if (!keel_gpu_graph_encode_layer_batch(g, model, &weights->layers[il], il, start, rows)) return false;
        if (capture && !capture_verified_layer(g, il, start, rows)) return false;
        // The order matters: the batch ends first so that the router picks can be read, and a new
        // one opens for the next layer. The short circuit skips the later steps once one fails.
        if (profile && (keel_gpu_end_commands() == 0 ||
                        !keel_gpu_selected_profile_layer(&picks, g->workspace.batch_router_selected, &weights->layers[il], il, rows,
                                                         v.n_expert, v.n_expert_used, kSelectedProfileLabel) ||
                        keel_gpu_begin_commands() == 0)) {
            return false;
        }
    }
    // The head is recorded after the last layer and in the same batch, so it reads the finished
    // streams without another wait.
    if (!split && !encode_batch_head(g, model, weights, rows)) return false;
    if (keel_gpu_end_commands() == 0) return false;
    if (profile) keel_gpu_selected_profile_summary(picks, kSelectedProfileLabel);
    return true;
}

// Both rows of an exact two-token verification through the decode layers,
// as views of the first two rows of the batch HC buffers.
struct TwoRows {
    // Owned views. Layers swap cur and next of a row, which only permutes the four pointers, so
    // the destructor still frees each view once.
    keel_gpu_tensor cur[2], next[2];
    bool made() const { return cur[0] && cur[1] && next[0] && next[1]; }
    TwoRows(keel_gpu_tensor a, keel_gpu_tensor b) {
        for (u32 r = 0; r < 2; ++r) {
            // A missing buffer leaves null views, and made() then reports the pair as unusable.
            cur[r] = a != nullptr ? keel_gpu_tensor_view(a, r * hc_row_bytes(), hc_row_bytes()) : nullptr;
            next[r] = b != nullptr ? keel_gpu_tensor_view(b, r * hc_row_bytes(), hc_row_bytes()) : nullptr;
        }
    }
    ~TwoRows() {
        for (u32 r = 0; r < 2; ++r) {
            if (cur[r] != nullptr) keel_gpu_tensor_free(cur[r]);
            if (next[r] != nullptr) keel_gpu_tensor_free(next[r]);
        }
    }
    // A copy would free the same views a second time.
    TwoRows(const TwoRows&) = delete;
    TwoRows& operator=(const TwoRows&) = delete;
};

// The graph's own streams, restored on every way out.
struct SavedStreams {
    keel_gpu_graph* g;
    keel_gpu_tensor cur, next;
    bool capture;
    // Takes the values before the exact verifier points the graph at its row views; the destructor
    // puts them back on success and failure alike.
    explicit SavedStreams(keel_gpu_graph* graph) : g(graph), cur(graph->hc_cur), next(graph->hc_next), capture(graph->capture_prefix1) {}
    ~SavedStreams() {
        g->hc_cur = cur;
        g->hc_next = next;
        g->capture_prefix1 = capture;
    }
};

// Layer `il` of one row at `pos` with the row's streams as the graph's.
bool decode_row_layer(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, TwoRows& rows, u32 r, u32 il,
                      std::int32_t token, u32 pos) {
    // Both pointers are set on every call because the previous call left those of the other row,
    // or of this row before its swap.
    g->hc_cur = rows.cur[r];
    g->hc_next = rows.next[r];
    const u32 n_raw = keel_gpu_graph_decode_raw_rows(g->raw_window, pos, g->raw_cap);
    if (keel_gpu_graph_encode_decode_layer(g, model, &weights->layers[il], il, pos, n_raw, token) == 0) return false;
    // The layer's output is in next, so the swap makes it the input of the next layer. After the
    // last layer cur holds the final streams, which is what the heads read.
    std::swap(rows.cur[r], rows.next[r]);
    return true;
}

// Embeds both tokens, then takes each layer for row 0 before row 1. The caller's SavedStreams
// undoes the changes to the graph's streams and capture flag.
bool run_decode2(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, TwoRows& rows, const std::int32_t token[2],
                 u32 position) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor* embd = weights->token_embd;
    g->capture_prefix1 = true;
    if (keel_gpu_begin_commands() == 0) return false;
    for (u32 r = 0; r < 2; ++r) {
        if (keel_gpu_embed_token_hc_tensor(rows.cur[r], model.map, model.size, embd->offset, static_cast<u32>(embd->dims[1]), token[r],
                                           v.n_embd, v.n_hc) == 0) {
            return false;
        }
    }
    for (u32 il = 0; il < v.n_layer; ++il) {
        // Row 0 has to pass a layer first, as it is the earlier position and row 1 must see the
        // state it leaves there. The capture falls between the two, before row 1 changes the
        // counters and pairs.
        if (!decode_row_layer(g, model, weights, rows, 0, il, token[0], position)) return false;
        if (g->speculative && !capture_prefix1_layer(g, il)) return false;
        if (!decode_row_layer(g, model, weights, rows, 1, il, token[1], position + 1)) return false;
    }
    return keel_gpu_end_commands() != 0;
}

// Row `r`'s head in a batch of its own: the logits into `logits` (when
// given) and, with `top`, the argmax.
bool read_row_head(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, keel_gpu_tensor streams, float* logits,
                   std::int32_t* top) {
    // Each head has its own batch because both write g->logits: row 0's values must be read back
    // before row 1's head replaces them.
    if (keel_gpu_begin_commands() == 0 || !keel_gpu_graph_encode_output_head_on(g, model, weights, streams)) return false;
    if (top != nullptr && keel_gpu_argmax_tensor(g->verify_tops, g->logits, keel_active_variant.n_vocab) == 0) return false;
    if (keel_gpu_end_commands() == 0) return false;
    if (top != nullptr && keel_gpu_tensor_read(g->verify_tops, 0, top, 4) == 0) return false;
    return logits == nullptr || keel_gpu_tensor_read(g->logits, 0, logits, logits_row_bytes()) != 0;
}

}  // namespace

bool keel_spec_frontier_snapshot(keel_spec_frontier* f, keel_session* s) {
    if (f == nullptr || s == nullptr) return false;
    *f = {};
    keel_gpu_graph* g = &s->graph;
    const keel_gpu_dspark_window& w = g->dspark_cache;
    // Checked before any GPU work, so an inconsistent window costs nothing and leaves the save
    // tensors alone.
    if (!window_fits(w.capacity, w.head, w.start, w.rows)) return false;
    // The record is built in a local and handed over only after the batch has ended. A failure
    // part way therefore leaves the caller's record zero rather than half filled.
    keel_spec_frontier taken{};
    taken.mtp_rows = g->spec_raw_rows;
    taken.dspark_head = w.head;
    taken.dspark_start = w.start;
    taken.dspark_rows = w.rows;
    if (keel_gpu_begin_commands() == 0) return fail_after_sync();
    const u32 n_layer = keel_active_variant.n_layer;
    for (u32 il = 0; il < n_layer; ++il) {
        taken.comp_rows[il] = g->comp_rows[il];
        taken.index_rows[il] = g->index_rows[il];
        if (!copy_layer_pairs(snap_pairs(g, 0), live_pairs(g), il)) return fail_after_sync();
    }
    if (keel_gpu_end_commands() == 0) return fail_after_sync();
    *f = taken;
    return true;
}

namespace {
// One-shot: the next restore with valid pointers clears it and returns false before touching the
// graph, and later restores run as usual.
bool fail_next_restore = false;
}  // namespace

void keel_spec_frontier_fail_next_restore_for_testing() { fail_next_restore = true; }

bool keel_spec_frontier_restore(const keel_spec_frontier* f, keel_session* s) {
    if (f == nullptr || s == nullptr) return false;
    if (fail_next_restore) {
        fail_next_restore = false;
        return false;
    }
    keel_gpu_graph* g = &s->graph;
    keel_gpu_dspark_window& w = g->dspark_cache;
    // The test uses the graph's present capacity, not the one at the time of the snapshot.
    if (!window_fits(w.capacity, f->dspark_head, f->dspark_start, f->dspark_rows)) return false;
    const bool opened = keel_gpu_begin_commands() != 0;
    g->spec_raw_rows = f->mtp_rows;
    if (!opened) return fail_after_sync();
    w.rows = f->dspark_rows;
    w.start = f->dspark_rows > 0 ? f->dspark_start : 0;
    // The head is recomputed from start, giving the value the check has just required. Rows above
    // 0 have passed that check, so the capacity is not 0 here.
    w.head = f->dspark_rows > 0 ? f->dspark_start % w.capacity : 0;
    const u32 n_layer = keel_active_variant.n_layer;
    for (u32 il = 0; il < n_layer; ++il) {
        g->comp_rows[il] = f->comp_rows[il];
        g->index_rows[il] = f->index_rows[il];
        // Copies run from save set 0 to the live pairs and leave the set unchanged, which is why
        // one snapshot can be restored more than once.
        if (!copy_layer_pairs(live_pairs(g), snap_pairs(g, 0), il)) return fail_after_sync();
    }
    return keel_gpu_end_commands() != 0 || fail_after_sync();
}

// Needs a preceding exact verification on a speculative graph, since that is what fills save set
// 1. It does not change the draft ring's row count or the DSpark window.
bool keel_spec_frontier_commit_prefix1(keel_session* s) {
    if (s == nullptr) return false;
    keel_gpu_graph* g = &s->graph;
    if (keel_gpu_begin_commands() == 0) return fail_after_sync();
    const u32 n_layer = keel_active_variant.n_layer;
    for (u32 il = 0; il < n_layer; ++il) {
        // Uncompressed layers have no compressor state, so their counters stay as they are.
        if (keel_layer_compress_ratio[il] == 0) continue;
        g->comp_rows[il] = g->comp_rows_prefix1[il];
        if (keel_layer_compress_ratio[il] == 4) g->index_rows[il] = g->index_rows_prefix1[il];
        if (!copy_layer_pairs(live_pairs(g), snap_pairs(g, 1), il)) return fail_after_sync();
    }
    return keel_gpu_end_commands() != 0 || fail_after_sync();
}

u32 keel_spec_verify_row_capacity(const keel_gpu_graph* g) {
    // Without the second test the unsigned subtraction below would wrap when the ring is smaller
    // than the window. A capacity of 0 makes the verifier refuse any row count.
    if (g->verify_logits == nullptr || g->raw_cap < g->raw_window) return 0;
    // With a window of 128, a ring of 132 and a prefill chunk of 64, the result is min(16, 64, 5)
    // = 5.
    return std::min({kVerifyLogitsRows, g->prefill_chunk, g->raw_cap - g->raw_window + 1});
}

bool keel_spec_verify_suffix_tops(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, const keel_tokens* tokens,
                                  u32 start, u32 rows, bool capture_prefix1, bool dspark_capture, std::int32_t* tops,
                                  keel_spec_verify_timing* timing) {
    // Set first so that a refusal, a failure and the exact path all leave zero intervals with
    // fused_head 1; only a finished batched pass fills in measured values.
    if (timing != nullptr) *timing = {0.0, 0.0, 0.0, 0.0, 1};
    if (tokens == nullptr || tokens->length < 0) return false;
    const u32 count = static_cast<u32>(tokens->length);
    // start > count is tested before count - start, which would otherwise wrap. With 10 tokens and
    // start 8, asking for 3 rows is refused because only 2 remain.
    if (rows < 1 || rows > keel_spec_verify_row_capacity(g) || start > count || count - start < rows || (rows > 1 && tops == nullptr)) {
        return false;
    }
    // With any other row count the capture request is ignored and the batched pass runs.
    const bool prefix1 = capture_prefix1 && rows == 2;
    if (prefix1) {
        if (dspark_capture) return false;
        std::int32_t top = 0;
        std::vector<float> row0(keel_active_variant.n_vocab), row1(keel_active_variant.n_vocab);
        const std::int32_t* t = tokens->items + start;
        if (!keel_spec_verify_decode2_exact(g, model, weights, t[0], t[1], start, &top, row0.data(), row1.data()) ||
            keel_gpu_tensor_write(g->verify_logits, 0, row0.data(), logits_row_bytes()) == 0 ||
            keel_gpu_tensor_write(g->verify_logits, logits_row_bytes(), row1.data(), logits_row_bytes()) == 0) {
            return false;
        }
        tops[0] = top;
        return true;
    }
    const double t0 = now_ms();
    keel_gpu_graph_workspace& w = g->workspace;
    if (!keel_gpu_graph_upload_prompt_tokens(w.batch_tokens, tokens, start, rows) ||
        !keel_gpu_graph_upload_prompt_embeddings_hc(w.batch_hc_cur, w.batch_tokens, model, weights, tokens, start, rows)) {
        return fail_after_sync();
    }
    const double t1 = now_ms();
    const bool split = split_head();
    const bool saved_capture = g->capture_prefix1;
    // The prefix-1 flag is off for the batched pass and put back before the result is looked at,
    // so a failure cannot leave it changed.
    g->capture_prefix1 = false;
    const bool ran = run_verify_batch(g, model, weights, start, rows, dspark_capture, split);
    g->capture_prefix1 = saved_capture;
    const double t2 = now_ms();
    if (!ran) {
        // A failed pass may have captured some target layers and not others, so the whole capture
        // is dropped.
        if (dspark_capture) keel_gpu_graph_dspark_capture_clear(g);
        return fail_after_sync();
    }
    // run_verify_batch has already ended the layers' batch, so the interval from t2 to t3 covers
    // the heads alone.
    if (split && (keel_gpu_begin_commands() == 0 || !encode_row_heads(g, model, weights, rows) || keel_gpu_end_commands() == 0)) {
        return fail_after_sync();
    }
    const double t3 = now_ms();
    // One row has no tops to read, which is why tops may be null in that case.
    if (rows > 1 && keel_gpu_tensor_read(g->verify_tops, 0, tops, 4ull * (rows - 1)) == 0) return fail_after_sync();
    const double t4 = now_ms();
    if (base::switches().keel_dspark_verify_tops_check && !log_tops_check(g, tops, rows)) return fail_after_sync();
    if (timing != nullptr) *timing = {t1 - t0, t2 - t1, t3 - t2, t4 - t3, static_cast<std::uint8_t>(split ? 0 : 1)};
    return true;
}

bool keel_spec_verify_decode2_exact(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, std::int32_t token0,
                                    std::int32_t token1, u32 position, std::int32_t* top_after0, float* logits0, float* logits1) {
    if (logits1 == nullptr || top_after0 == nullptr || g->raw_cap == 0 || g->verify_tops == nullptr) return false;
    // Declared before the row views, so it is destroyed after them. The views are freed first,
    // then the graph gets its own streams back.
    const SavedStreams saved(g);
    TwoRows rows(g->workspace.batch_hc_cur, g->workspace.batch_hc_next);
    if (!rows.made() || g->prefill_chunk < 2) return false;
    const std::int32_t token[2] = {token0, token1};
    // The chain stops at the first failure. The synchronize in the return statement runs before
    // the destructors, so the row views still exist while pending work is finished.
    const bool ok = run_decode2(g, model, weights, rows, token, position) &&
                    read_row_head(g, model, weights, rows.cur[0], logits0, top_after0) &&
                    read_row_head(g, model, weights, rows.cur[1], logits1, nullptr);
    return ok || fail_after_sync();
}

bool keel_spec_read_logits_row(const keel_gpu_graph* g, u32 row, float* out) {
    // Only the fixed limit is checked, not how many rows the last pass wrote, so a caller should
    // ask only for rows of its own pass.
    if (out == nullptr || g->verify_logits == nullptr || row >= kVerifyLogitsRows) return false;
    return keel_gpu_tensor_read(g->verify_logits, row * logits_row_bytes(), out, logits_row_bytes()) != 0;
}

bool keel_spec_eval_token_top(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* weights, std::int32_t token, u32 position,
                              std::int32_t* top) {
    if (top == nullptr || g->verify_tops == nullptr) return false;
    const bool profile = base::switches().keel_metal_graph_token_profile;
    const double t0 = now_ms();
    // The argmax is recorded in the same batch as the token, so only 4 bytes are read back instead
    // of a full row of logits.
    bool ok = keel_gpu_begin_commands() != 0 && keel_gpu_graph_encode_token(g, model, weights, token, position, true, true) != 0 &&
              keel_gpu_argmax_tensor(g->verify_tops, g->logits, keel_active_variant.n_vocab) != 0;
    const double t1 = now_ms();
    ok = ok && keel_gpu_end_commands() != 0;
    const double t2 = now_ms();
    ok = ok && keel_gpu_tensor_read(g->verify_tops, 0, top, 4) != 0;
    const double t3 = now_ms();
    // The times are taken whether or not a step succeeded, so the line is printed for a failed
    // decode too; the steps skipped after the failure then show almost no time.
    if (profile) {
        std::fprintf(stderr,
                     "keel: metal graph token pos=%u encode=%.3f ms execute=%.3f ms read=%.3f ms total=%.3f ms logits=0 top=1 split_top1=0\n",
                     position, t1 - t0, t2 - t1, t3 - t2, t3 - t0);
    }
    if (ok) return true;
    if (keel_gpu_synchronize() == 0) std::fputs("keel: Metal synchronize after top-only graph eval failure also failed\n", stderr);
    return false;
}
