/*
 * Encodes the GPU work of the DSpark draft model. Captured target hidden rows are projected and
 * normed into a seed; the seed row and the embedded draft tokens form stage_input, which the stage
 * chain rewrites stage by stage; the head reduces the last output to normed rows in
 * batch_ffn_norm, from which the base logits are made. The stages share workspace buffers, so the
 * order of calls matters: ids and seed, draft block, chain, head, logits. Ready functions test
 * tensors and sizes. The cache window in dspark_cache is read here but not advanced, which leaves
 * committing rows to the caller.
 */
#include "keel/gpu/keel_gpu_dspark_stages.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_decode_attention.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_attention_batch.h"
#include "keel/gpu/keel_gpu_graph_ffn_batch.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_kv_store.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_rope.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Sizes the stack arrays in keel_gpu_dspark_write_draft_ids, so a block size has to pass blockOk
// before they are filled.
constexpr u32 kMaxBlock = KEEL_GPU_DSPARK_MAX_BLOCK;
constexpr u32 kMaxStages = KEEL_GPU_DSPARK_MAX_STAGES;

// ---- Tensor checks ----

bool typeIn(const keel_tensor* t, std::initializer_list<u32> types) {
    // A null tensor fails here, which lets a caller read the tensor's dimensions after a passed
    // check without a null test of its own.
    if (t == nullptr) return false;
    for (u32 type : types)
        if (t->type == type) return true;
    return false;
}

bool shaped(const keel_tensor* t, u64 d0, u64 d1) { return t != nullptr && t->n_dims == 2 && t->dims[0] == d0 && t->dims[1] == d1; }

bool vectorOf(const keel_tensor* t, u64 n) {
    return typeIn(t, {keel_gguf_f32}) && t->n_elements == n;
}

// A GPU tensor present and holding at least `floats` values.
bool holds(keel_gpu_tensor t, u64 floats) { return t != nullptr && keel_gpu_tensor_bytes(t) >= 4 * floats; }

bool blockOk(const keel_gpu_graph* g, const dspark_weights* w) {
    // The weights' block size must also equal the one recorded in the capture, whose draft buffers
    // are indexed by it.
    return w->block_size >= 1 && w->block_size <= kMaxBlock && w->block_size == g->dspark.block_size;
}

u32 stageCount(const dspark_weights* w) { return w->stage_count; }

const dspark_stage_weights& lastStage(const dspark_weights* w) { return w->stages[w->stage_count - 1]; }

bool windowConsistent(const keel_gpu_dspark_window& win) {
    // The cache is a ring in which position p sits in slot p % capacity, and head is the slot of
    // the oldest row. With capacity 8, start 13 and 5 rows, head must be 5 and the rows occupy
    // slots 5, 6, 7, 0 and 1. For an empty window start and head are ignored.
    if (win.rows > win.capacity) return false;
    if (win.rows == 0) return true;
    return u64{win.start} + win.rows <= 0xffffffffull && win.head < win.capacity && win.head == win.start % win.capacity;
}

// The rotary arguments of the draft stages: the model's base, no scaling.
keel_gpu_layer_rope draftRope() { return {keel_active_variant.rope_freq_base, 1.0f, 0.0f, 1.0f, 0}; }

// Views of `count` rows of `width` floats from row `first`.
struct Rows : keel_gpu_scoped_view {
    // The base class takes a byte offset and a byte length, hence the factor 4. A view can come
    // out with a null t, so users test it before encoding with it.
    Rows(keel_gpu_tensor t, u64 first, u64 count, u64 width) : keel_gpu_scoped_view(t, 4 * first * width, 4 * count * width) {}
};

// Floats in one HC row, that is n_hc streams of n_embd values; computed in 64 bits because callers
// multiply it by row counts.
u64 streamWidth() { return u64{keel_active_variant.n_hc} * keel_active_variant.n_embd; }

// ---- Stage profile ----

// The profile's stage filter: every stage, or the one of a complete
// decimal below 2^32, or none for any other text.
bool profiles(u32 stage) {
    const base::Switches& sw = base::switches();
    if (!sw.keel_dspark_stage_profile) return false;
    const std::optional<std::string>& only = sw.keel_dspark_stage_profile_stage;
    if (!only || only->empty()) return true;
    u64 value = 0;
    for (char c : *only) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<u64>(c - '0');
        // Checked per digit so the value cannot wrap. Unlike the scheduler's counts, a text such
        // as "1x" is not read as 1 but matches no stage.
        if (value > 0xffffffffull) return false;
    }
    return value == stage;
}

// A phase boundary of the profile: the batch ended and waited for, its line,
// a new batch.
struct Phases {
    bool on;
    u32 stage, pos, rows;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    // Returns true at once when profiling is off, so it can sit inside the && and || chains of the
    // encoder. When on, it splits the command batch, because a time is meaningful only after the
    // GPU has finished the phase; a failure to end or restart the batch fails the whole stage.
    bool mark(const char* phase) {
        if (!on) return true;
        if (!keel_gpu_end_commands()) return false;
        const auto now = std::chrono::steady_clock::now();
        std::fprintf(stderr, "keel: DSpark stage profile stage=%u pos=%u rows=%u %s=%.3f ms\n", stage, pos, rows, phase,
                     std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        return keel_gpu_begin_commands() != 0;
    }
};

// ---- The key/value path shared by cache seeding, context rows and the block ----

// kv rows (already normed) rotated from `pos` (row by row positions
// consecutive), FP8-rounded and stored into `cache` from ring slot `slot`.
bool rotateRoundStore(keel_gpu_tensor kv, keel_gpu_tensor cache, u32 capacity, u32 rows, u32 pos, u32 slot) {
    // Works in place on kv, and the order is fixed: the cache has to receive rows that are already
    // rotated and rounded. The draft block cannot use this helper, since its first two rows share
    // one position while the rotation here counts up by one per row.
    const keel_model_variant& v = keel_active_variant;
    return keel_gpu_graph_rope(kv, rows, 1, v.head_dim, pos, draftRope(), false) &&
           keel_gpu_dsv4_fp8_kv_quantize_tensor(kv, rows, v.head_dim, v.n_rot) &&
           keel_gpu_store_raw_kv_batch_tensor(cache, kv, capacity, slot, rows, v.head_dim);
}

// kv_raw = attn_kv . x and kv = its RMS norm, for `rows` rows.
bool projectKv(keel_gpu_model m, const keel_layer_weights& l, keel_gpu_tensor kv_raw, keel_gpu_tensor kv, keel_gpu_tensor x, u32 rows) {
    // One row of head_dim floats per position serves as both key and value for the attention
    // heads, so its size does not depend on n_head.
    const keel_model_variant& v = keel_active_variant;
    return keel_gpu_graph_matmul_plain_tensor(kv_raw, m, l.attn_kv, v.n_embd, v.head_dim, x, rows) &&
           keel_gpu_rms_norm_weight_rows_tensor(kv, kv_raw, m.map, m.size, l.attn_kv_a_norm->offset, v.head_dim, rows, v.rms_eps);
}

// The HC pre-mix of `rows` HC rows of `state` and the attention norm into
// the workspace's attention-norm rows (fused when the batch fusion applies).
bool attentionNorm(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights& l, keel_gpu_tensor state, u32 rows) {
    const keel_gpu_graph_workspace& ws = g->workspace;
    const u64 E = keel_active_variant.n_embd;
    const Rows x(ws.batch_attn_x, 0, rows, E), norm(ws.batch_attn_norm, 0, rows, E);
    if (x.t == nullptr || norm.t == nullptr) return false;
    const keel_gpu_batch_premix premix{l.hc_attn_fn, l.hc_attn_scale, l.hc_attn_base, l.attn_norm, state, x.t, norm.t};
    bool normed = false;
    // The pre-mix reports through normed whether it also did the attention norm. Running the
    // separate norm is needed exactly when it did not; otherwise batch_attn_norm would hold no
    // result for these rows.
    if (!keel_gpu_graph_batch_hc_premix(g, m, premix, rows, &normed)) return false;
    return normed || keel_gpu_graph_batch_hc_norm(m, premix, rows);
}

// ---- Readiness pieces ----

bool layerTensorsOk(const keel_layer_weights& l) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, H = v.n_hc, D = v.head_dim, M = (H + 2) * H;
    // The zero test merely keeps this division defined. The attention output is projected per
    // group: with 64 heads of 512 values in 8 groups, group_in is 4096, and a rank of 1024 would
    // make grouped 8192.
    const u64 group_in = u64{v.n_head / (v.n_out_group == 0 ? 1 : v.n_out_group)} * D;
    const u64 grouped = u64{v.out_lora_rank} * v.n_out_group;
    const std::initializer_list<u32> dense = {keel_gguf_f32, keel_gguf_f16, keel_gguf_q8_0};
    const std::initializer_list<u32> routed = {keel_gguf_q8_0, keel_gguf_q2_k, keel_gguf_q4_k, 13 /* Q5_K */, 14 /* Q6_K */,
                                               keel_gguf_iq2_xxs};
    for (const keel_tensor* t : {l.hc_attn_fn, l.hc_ffn_fn})
        if (!typeIn(t, {keel_gguf_f16})) return false;
    for (const keel_tensor* t : {l.hc_attn_scale, l.hc_attn_base, l.attn_norm, l.attn_q_a_norm, l.attn_kv_a_norm, l.attn_sinks,
                                 l.hc_ffn_scale, l.hc_ffn_base, l.ffn_norm, l.exp_probs_b})
        if (!typeIn(t, {keel_gguf_f32})) return false;
    for (const keel_tensor* t : {l.attn_q_a, l.attn_q_b, l.attn_kv, l.ffn_gate_inp})
        if (!typeIn(t, dense)) return false;
    for (const keel_tensor* t : {l.attn_output_a, l.attn_output_b, l.ffn_gate_shexp, l.ffn_up_shexp, l.ffn_down_shexp})
        if (!typeIn(t, {keel_gguf_q8_0})) return false;
    // The up experts are compared with the gate experts rather than with the list, so both have
    // one type and that type is already known to be routed.
    if (!typeIn(l.ffn_gate_exps, routed) || !typeIn(l.ffn_down_exps, routed) || l.ffn_up_exps == nullptr ||
        l.ffn_up_exps->type != l.ffn_gate_exps->type) {
        return false;
    }
    // The first dimension is the input width and the second the output width, matching the
    // arguments the matmul calls pass. attn_output_a therefore takes one group's input but yields
    // the low-rank rows of all groups.
    return shaped(l.hc_attn_fn, E * H, M) && shaped(l.attn_q_a, E, v.q_lora_rank) && shaped(l.attn_q_b, v.q_lora_rank, D * v.n_head) &&
           shaped(l.attn_kv, E, D) && shaped(l.attn_output_a, group_in, grouped) && shaped(l.attn_output_b, grouped, E);
}

// The workspace rows a block pass writes, for B + 1 rows (B for the
// query, attention and FFN rows).
bool blockScratchOk(const keel_gpu_graph* g, u32 B) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& ws = g->workspace;
    // R counts the seed row plus B token rows. The seed goes through the pre-mix, the norm and the
    // key/value projection, but asks no query, so buffers from the query onward need B rows. With
    // B = 5, batch_kv must hold 6 rows and batch_q 5.
    const u64 R = B + 1, E = v.n_embd, H = v.n_hc, M = (H + 2) * H, D = v.head_dim, Q = u64{v.n_head} * D;
    if (g->prefill_chunk < R) return false;
    return holds(ws.batch_hc_mix, R * M) && holds(ws.batch_hc_split, R * M) && holds(ws.batch_attn_x, R * E) &&
           holds(ws.batch_attn_norm, R * E) && holds(ws.batch_q_lora, B * u64{v.q_lora_rank}) &&
           holds(ws.batch_q_lora_norm, B * u64{v.q_lora_rank}) && holds(ws.batch_q, B * Q) && holds(ws.batch_kv_raw, R * D) &&
           holds(ws.batch_kv, R * D) && holds(ws.batch_kqv_out, B * Q) && holds(ws.batch_attn_out, B * E) &&
           holds(ws.batch_hc_attn_out, B * H * E) && holds(ws.batch_hc_next, B * H * E) && holds(ws.batch_tokens, B);
}

}  // namespace

// main_proj maps the hidden rows of T target layers, laid side by side as T * E floats, to one row
// of E. The weights and the capture must agree on T, or the projection would read rows of the
// wrong width.
bool keel_gpu_dspark_seed_ready(const keel_gpu_graph* g, const dspark_weights* w) {
    if (g == nullptr || w == nullptr || w->stage_count == 0 || w->target_layer_count == 0) return false;
    const keel_gpu_dspark_capture& c = g->dspark;
    const u64 E = keel_active_variant.n_embd, T = w->target_layer_count;
    if (T != c.target_count || c.current_rows == nullptr || c.seed_pre_norm == nullptr || c.seed_row == nullptr) return false;
    const dspark_stage_weights& s0 = w->stages[0];
    return typeIn(s0.main_proj, {keel_gguf_f32, keel_gguf_f16, keel_gguf_q8_0}) && shaped(s0.main_proj, T * E, E) &&
           vectorOf(s0.main_norm, E) && s0.main_norm->n_dims == 1;
}

// Reads the capture's current_rows as a single row and leaves the result in seed_row, which both
// keel_gpu_dspark_encode_draft_block and keel_gpu_dspark_encode_context_rows take as input.
bool keel_gpu_dspark_encode_seed(keel_gpu_graph* g, keel_gpu_model m, const dspark_weights* w) {
    if (!keel_gpu_dspark_seed_ready(g, w)) return false;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_dspark_capture& c = g->dspark;
    const dspark_stage_weights& s0 = w->stages[0];
    return keel_gpu_graph_matmul_plain_tensor(c.seed_pre_norm, m, s0.main_proj, u64{c.target_count} * v.n_embd, v.n_embd, c.current_rows,
                                              1) &&
           keel_gpu_rms_norm_weight_tensor(c.seed_row, c.seed_pre_norm, m.map, m.size, s0.main_norm->offset, v.n_embd, v.rms_eps);
}

bool keel_gpu_dspark_stage0_batch_ready(const keel_gpu_graph* g, const dspark_weights* w, u32 rows) {
    if (!keel_gpu_dspark_seed_ready(g, w)) return false;
    const keel_gpu_graph_workspace& ws = g->workspace;
    const u64 E = keel_active_variant.n_embd;
    // Below 2^62 floats the byte count, 4 times as large, still fits in 64 bits.
    if (u64{w->target_layer_count} * E >= (1ull << 62)) return false;
    // batch_hc_cur is not used by the stage 0 evaluation itself; keel_gpu_dspark_seed_stage_caches
    // repeats the normed rows into it afterwards.
    return rows <= g->prefill_chunk && rows <= g->dspark.row_capacity && g->dspark.batch_rows != nullptr && holds(ws.batch_ffn_x, rows * E) &&
           holds(ws.batch_ffn_norm, rows * E) && holds(ws.batch_hc_cur, rows * streamWidth());
}

// The batch form of the seed: captured rows are packed so that each one is T * E floats in a run,
// then projected and normed. The result is left in the first rows of batch_ffn_norm, where the
// caller must read it before other work reuses that buffer.
bool keel_gpu_dspark_eval_stage0_batch(keel_gpu_graph* g, keel_gpu_model m, const dspark_weights* w, u32 rows) {
    if (g == nullptr || w == nullptr || m.map == nullptr || rows == 0 || !keel_gpu_dspark_stage0_batch_ready(g, w, rows)) return false;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_dspark_capture& c = g->dspark;
    const u64 T = c.target_count, E = v.n_embd, values = u64{rows} * T * E;
    if (values == 0 || values >= (1ull << 62)) return false;
    // The capture's stacked rows when they hold the batch, else a buffer of the call's own.
    keel_gpu_tensor own = nullptr;
    keel_gpu_tensor stacked = c.stacked_rows;
    if (!holds(stacked, values)) {
        own = keel_gpu_tensor_alloc(4 * values);
        if (own == nullptr) return false;
        stacked = own;
    }
    const keel_gpu_graph_workspace& ws = g->workspace;
    const Rows reduced(ws.batch_ffn_x, 0, rows, E), normed(ws.batch_ffn_norm, 0, rows, E);
    const dspark_stage_weights& s0 = w->stages[0];
    const bool ok = reduced.t != nullptr && normed.t != nullptr &&
                    keel_gpu_pack_slot_rows_f32_tensor(stacked, c.batch_rows, rows, v.n_embd, c.target_count, c.row_capacity) &&
                    keel_gpu_graph_matmul_plain_tensor(reduced.t, m, s0.main_proj, T * E, E, stacked, rows) &&
                    keel_gpu_rms_norm_weight_rows_tensor(normed.t, reduced.t, m.map, m.size, s0.main_norm->offset, v.n_embd, rows, v.rms_eps);
    // This runs even when ok is false, as commands encoded before the failure may still refer to
    // the buffer. It splits the caller's command batch, so a batch has to be open on entry; on the
    // error path below, an open batch can no longer be assumed.
    if (own != nullptr) {
        // The temporary buffer is released only after the batch has run.
        if (!keel_gpu_end_commands() || !keel_gpu_begin_commands()) {
            keel_gpu_tensor_free(own);
            return false;
        }
        keel_gpu_tensor_free(own);
    }
    return ok;
}

// stage_input and draft_positions need B + 1 rows because the seed precedes the tokens, while
// draft_token_ids needs B, as the seed has no token id.
bool keel_gpu_dspark_stage_input_ready(const keel_gpu_graph* g, const dspark_weights* w) {
    if (g == nullptr || w == nullptr || !blockOk(g, w)) return false;
    const keel_gpu_dspark_capture& c = g->dspark;
    const u64 B = w->block_size, HE = streamWidth();
    return c.seed_row != nullptr && c.draft_embedded != nullptr && holds(c.seed_streams, HE) && holds(c.stage_input, (B + 1) * HE) &&
           holds(c.draft_positions, B + 1) && holds(c.draft_token_ids, B);
}

bool keel_gpu_dspark_write_draft_ids(keel_gpu_graph* g, const dspark_weights* w, std::int32_t token, u32 pos) {
    if (!keel_gpu_dspark_stage_input_ready(g, w)) return false;
    const u32 B = w->block_size;
    // Positions are written as 32-bit signed integers, so pos + B has to stay within that range.
    if (token < 0 || static_cast<u32>(token) >= keel_active_variant.n_vocab || w->noise_token_id >= keel_active_variant.n_vocab ||
        u64{pos} + B > 0x7fffffffull) {
        return false;
    }
    std::int32_t ids[kMaxBlock], positions[kMaxBlock + 1];
    // The first row is the token just decoded and the others are noise tokens for the stages to
    // fill in. With B = 4, token 42 and pos 100, the ids are 42 and three noise ids, and the
    // positions are 100, 100, 101, 102, 103: the seed shares the position of the decoded token.
    for (u32 i = 0; i < B; ++i) ids[i] = i == 0 ? token : static_cast<std::int32_t>(w->noise_token_id);
    positions[0] = static_cast<std::int32_t>(pos);
    for (u32 i = 0; i < B; ++i) positions[i + 1] = static_cast<std::int32_t>(pos + i);
    const keel_gpu_dspark_capture& c = g->dspark;
    return keel_gpu_tensor_write(c.draft_token_ids, 0, ids, 4ull * B) && keel_gpu_tensor_write(c.draft_positions, 0, positions, 4ull * (B + 1));
}

bool keel_gpu_dspark_encode_draft_block(keel_gpu_graph* g, keel_gpu_model target, const keel_weights* tw, const dspark_weights* w) {
    if (!keel_gpu_dspark_stage_input_ready(g, w) || tw == nullptr || tw->token_embd == nullptr) return false;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_dspark_capture& c = g->dspark;
    const u64 HE = streamWidth();
    const keel_tensor* embd = tw->token_embd;
    // Needs the ids from keel_gpu_dspark_write_draft_ids and the row from
    // keel_gpu_dspark_encode_seed. Both inputs are expanded to n_hc streams, then placed in
    // stage_input as the seed in row 0 and the tokens from row 1. The embedding table is the
    // target model's, which is why its mapping is passed.
    return keel_gpu_embed_tokens_hc_tensor(c.draft_embedded, c.draft_token_ids, target.map, target.size, embd->offset,
                                           static_cast<u32>(embd->dims[1]), w->block_size, v.n_embd, v.n_hc) &&
           keel_gpu_repeat_hc_tensor(c.seed_streams, c.seed_row, v.n_embd, v.n_hc) &&
           keel_gpu_tensor_copy(c.stage_input, 0, c.seed_streams, 0, 4 * HE) &&
           keel_gpu_tensor_copy(c.stage_input, 4 * HE, c.draft_embedded, 0, 4 * HE * w->block_size);
}

bool keel_gpu_dspark_caches_ready(const keel_gpu_graph* g, const dspark_weights* w) {
    if (g == nullptr || w == nullptr) return false;
    const u32 S = stageCount(w);
    const keel_gpu_dspark_window& win = g->dspark_cache;
    // The nonzero capacity matters to the encoders, which compute slots modulo it after this check
    // has passed.
    if (S < 1 || S > kMaxStages || win.capacity == 0 || !windowConsistent(win) || g->dspark.stage_cache_count < S) return false;
    for (u32 s = 0; s < S; ++s)
        if (!holds(g->dspark.stage_caches[s], u64{win.capacity} * keel_active_variant.head_dim)) return false;
    return true;
}

bool keel_gpu_dspark_stage_block_ready(const keel_gpu_graph* g, const dspark_weights* w, u32 stage) {
    if (g == nullptr || w == nullptr || stage >= stageCount(w) || stageCount(w) > kMaxStages) return false;
    const u32 B = w->block_size;
    if (B < 1 || B > kMaxBlock || B + 1 > g->prefill_chunk || !keel_gpu_dspark_stage_input_ready(g, w)) return false;
    // final_output is required here whatever the alias switch says, although the block writes it
    // only when the alias is off. The caches check also guarantees that the window has no more
    // rows than the capacity, which the encoder's room test relies on.
    if (!holds(g->dspark.final_output, u64{B} * streamWidth()) || !keel_gpu_dspark_caches_ready(g, w)) return false;
    return layerTensorsOk(w->stages[stage].layer) && blockScratchOk(g, B);
}

// Adds one row, the seed at pos, to each stage cache without running a block. The window itself is
// left unchanged, so the row counts only once the caller extends the window over it.
bool keel_gpu_dspark_encode_context_rows(keel_gpu_graph* g, keel_gpu_model m, const dspark_weights* w, u32 pos) {
    if (!keel_gpu_dspark_seed_ready(g, w) || !keel_gpu_dspark_caches_ready(g, w)) return false;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& ws = g->workspace;
    const Rows kv_raw(ws.batch_kv_raw, 0, 1, v.head_dim), kv(ws.batch_kv, 0, 1, v.head_dim);
    if (kv_raw.t == nullptr || kv.t == nullptr) return false;
    // All stages are checked before the first is written, so an unfit later stage cannot leave the
    // row in some caches and not in others.
    for (u32 s = 0; s < stageCount(w); ++s)
        if (!keel_gpu_dspark_stage_block_ready(g, w, s)) return false;
    for (u32 s = 0; s < stageCount(w); ++s) {
        // The one-row scratch buffers are reused by each stage, so a stage's row must be stored
        // before the next projection overwrites them.
        if (!projectKv(m, w->stages[s].layer, kv_raw.t, kv.t, g->dspark.seed_row, 1) ||
            !rotateRoundStore(kv.t, g->dspark.stage_caches[s], g->dspark_cache.capacity, 1, pos, pos % g->dspark_cache.capacity)) {
            return false;
        }
    }
    return true;
}

// Fills the stage caches from a captured batch whose first row has position start. More rows than
// the capacity are refused, since the ring would overwrite its own first rows. As with a context
// row, the caller has to set the window to match.
bool keel_gpu_dspark_seed_stage_caches(keel_gpu_graph* g, keel_gpu_model m, const dspark_weights* w, u32 start, u32 rows) {
    if (rows == 0 || !keel_gpu_dspark_caches_ready(g, w) || rows > g->dspark_cache.capacity) return false;
    if (!keel_gpu_dspark_stage0_batch_ready(g, w, rows)) return false;
    for (u32 s = 0; s < stageCount(w); ++s)
        if (!layerTensorsOk(w->stages[s].layer)) return false;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& ws = g->workspace;
    const u64 M = u64{v.n_hc + 2} * v.n_hc;
    // Tested before the stage 0 evaluation, so a workspace that is too small is found while
    // nothing has been encoded.
    if (!holds(ws.batch_hc_mix, rows * M) || !holds(ws.batch_hc_split, rows * M) || !holds(ws.batch_attn_x, u64{rows} * v.n_embd) ||
        !holds(ws.batch_attn_norm, u64{rows} * v.n_embd) || !holds(ws.batch_kv_raw, u64{rows} * v.head_dim) ||
        !holds(ws.batch_kv, u64{rows} * v.head_dim)) {
        return false;
    }
    if (!keel_gpu_dspark_eval_stage0_batch(g, m, w, rows)) return false;
    const Rows hc(ws.batch_hc_cur, 0, rows, streamWidth()), normed(ws.batch_attn_norm, 0, rows, v.n_embd);
    const Rows kv_raw(ws.batch_kv_raw, 0, rows, v.head_dim), kv(ws.batch_kv, 0, rows, v.head_dim);
    if (hc.t == nullptr || normed.t == nullptr || kv_raw.t == nullptr || kv.t == nullptr) return false;
    if (!keel_gpu_repeat_hc_rows_tensor(hc.t, ws.batch_ffn_norm, rows, v.n_embd, v.n_hc)) return false;
    const u32 C = g->dspark_cache.capacity;
    for (u32 s = 0; s < stageCount(w); ++s) {
        const keel_layer_weights& l = w->stages[s].layer;
        // Each stage starts from the same repeated rows in hc; no stage's output feeds the next
        // one here. That is why the loop may overwrite the norm and key/value scratch but must
        // leave hc alone.
        if (!attentionNorm(g, m, l, hc.t, rows) || !projectKv(m, l, kv_raw.t, kv.t, normed.t, rows) ||
            !rotateRoundStore(kv.t, g->dspark.stage_caches[s], C, rows, start, start % C)) {
            return false;
        }
    }
    return true;
}

// Runs one stage over the seed row and B token rows of stage_input: attention norm, queries, keys
// and values, attention, output projection and FFN. The key/value rows go into the ring behind the
// window and stay uncommitted, so a later step may overwrite them. On a false return some commands
// may already be encoded.
bool keel_gpu_dspark_encode_stage_block(keel_gpu_graph* g, keel_gpu_model m, const dspark_weights* w, u32 stage, u32 pos) {
    if (!keel_gpu_dspark_stage_block_ready(g, w, stage)) return false;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& ws = g->workspace;
    const keel_gpu_dspark_capture& c = g->dspark;
    const keel_gpu_dspark_window& win = g->dspark_cache;
    const keel_layer_weights& l = w->stages[stage].layer;
    const u32 B = w->block_size, R = B + 1, C = win.capacity, D = v.head_dim, E = v.n_embd, H = v.n_hc, Q = v.q_lora_rank;
    const u32 N = win.rows;
    // N is at most C by the readiness check, so the subtraction cannot wrap. Without room for R
    // more rows the block would overwrite the oldest rows of the window it is about to attend to.
    if (C - N < R) return false;
    // slot0 is where the block is stored and raw0 where attention begins. With C = 64, head 60, N
    // = 10 and R = 5, the block goes to slots 6 to 10 and attention covers 15 rows from slot 60,
    // wrapping at 64. With an empty window both are pos % C.
    const u32 slot0 = N > 0 ? (win.head + N) % C : pos % C;
    const u32 raw0 = N > 0 ? win.head : pos % C;
    const u64 HE = streamWidth(), heads = u64{v.n_head} * D;
    const keel_gpu_layer_rope rope = draftRope();
    Phases ph{profiles(stage), stage, pos, R};

    const Rows input(c.stage_input, 0, R, HE), tokens_in(c.stage_input, 1, B, HE);
    const Rows norm_tokens(ws.batch_attn_norm, 1, B, E), norm_all(ws.batch_attn_norm, 0, R, E);
    const Rows q_lora(ws.batch_q_lora, 0, B, Q), q_lora_norm(ws.batch_q_lora_norm, 0, B, Q), q(ws.batch_q, 0, B, heads);
    const Rows kv_raw(ws.batch_kv_raw, 0, R, D), kv(ws.batch_kv, 0, R, D), kv_first(ws.batch_kv, 0, 1, D), kv_tokens(ws.batch_kv, 1, B, D);
    const Rows attended(ws.batch_kqv_out, 0, B, heads), attn_out(ws.batch_attn_out, 0, B, E);
    const Rows hc_after(ws.batch_hc_attn_out, 0, B, HE), split_tokens(ws.batch_hc_split, 1, B, u64{H + 2} * H);
    // Testing the views together means a missing one is found before the first command is encoded.
    for (const keel_gpu_scoped_view* r : {&input, &tokens_in, &norm_tokens, &norm_all, &q_lora, &q_lora_norm, &q, &kv_raw, &kv, &kv_first,
                                          &kv_tokens, &attended, &attn_out, &hc_after, &split_tokens}) {
        if (r->t == nullptr) return false;
    }
    // attn_hc_pre and attn_norm (the pre-mix fuses the norm when it can).
    if (!attentionNorm(g, m, l, input.t, R) || !ph.mark("attn_hc_pre") || !ph.mark("attn_norm")) return false;
    // q_path: the token rows' queries, head-normed and rotated from pos.
    if (!keel_gpu_graph_matmul_plain_tensor(q_lora.t, m, l.attn_q_a, E, Q, norm_tokens.t, B) ||
        !keel_gpu_rms_norm_weight_rows_tensor(q_lora_norm.t, q_lora.t, m.map, m.size, l.attn_q_a_norm->offset, Q, B, v.rms_eps) ||
        !keel_gpu_graph_matmul_plain_tensor(q.t, m, l.attn_q_b, Q, heads, q_lora_norm.t, B) ||
        !keel_gpu_head_rms_norm_tensor(q.t, B, v.n_head, D, v.rms_eps) || !keel_gpu_graph_rope(q.t, B, v.n_head, D, pos, rope, false) ||
        !ph.mark("q_path")) {
        return false;
    }
    // kv_path: the seed row at pos, the token rows from pos, into the ring after the window.
    if (!projectKv(m, l, kv_raw.t, kv.t, norm_all.t, R) || !keel_gpu_graph_rope(kv_first.t, 1, 1, D, pos, rope, false) ||
        !keel_gpu_graph_rope(kv_tokens.t, B, 1, D, pos, rope, false) || !keel_gpu_dsv4_fp8_kv_quantize_tensor(kv.t, R, D, v.n_rot) ||
        !keel_gpu_store_raw_kv_batch_tensor(c.stage_caches[stage], kv.t, C, slot0, R, D) || !ph.mark("kv_path")) {
        return false;
    }
    // attention: every token row over the window and the whole block.
    if (!keel_gpu_attention_noncausal_raw_batch_heads_tensor(attended.t, m.map, m.size, l.attn_sinks->offset, q.t, c.stage_caches[stage], B,
                                                             N + R, C, raw0, v.n_head, D) ||
        !keel_gpu_graph_rope(attended.t, B, v.n_head, D, pos, rope, true) || !ph.mark("attention")) {
        return false;
    }
    // attn_output_hc: the grouped output projection and the HC post.
    const u64 group_in = u64{v.n_head / v.n_out_group} * D;
    // The expansion joins the attention output to the residual streams in tokens_in. Its split
    // weights start at row 1 as well, because the pre-mix ran over the seed row too.
    if (!keel_gpu_graph_attention_output_dense_quant_batch(attn_out.t, ws.batch_attn_low, g, m, l.attn_output_a, l.attn_output_b, group_in,
                                                           v.out_lora_rank, v.n_out_group, E, attended.t, B) ||
        !keel_gpu_hc_expand_split_tensor(hc_after.t, attn_out.t, tokens_in.t, split_tokens.t, E, H) || !ph.mark("attn_output_hc")) {
        return false;
    }
    // Takes no row buffers as arguments: it works through the workspace in g, and its output is
    // picked up from batch_hc_next below.
    if (!keel_gpu_graph_encode_layer_ffn_batch(g, m, &l, stage, pos, B) || !ph.mark("ffn")) return false;
    // The output rows: the next stage's token rows, or after the last stage
    // (with the alias switched off) the final output copy.
    const u64 out_bytes = 4ull * B * HE;
    // The copy starts after the first HC row, so row 0 keeps the original seed and each stage
    // projects it with its own weights. After the last stage the rows stay in batch_hc_next, where
    // the draft head reads them directly unless the alias is switched off.
    if (stage + 1 < stageCount(w)) return keel_gpu_tensor_copy(c.stage_input, 4 * HE, ws.batch_hc_next, 0, out_bytes) && ph.mark("next_input");
    if (base::switches().keel_dspark_disable_final_output_alias && !keel_gpu_tensor_copy(c.final_output, 0, ws.batch_hc_next, 0, out_bytes))
        return false;
    return ph.mark("copy_output");
}

// completed is the number of stages encoded before the first failure, and equals the stage count
// on success. Stages run in order because each one reads the token rows the previous one wrote to
// stage_input.
bool keel_gpu_dspark_encode_stage_chain(keel_gpu_graph* g, keel_gpu_model m, const dspark_weights* w, u32 pos, u32* completed) {
    *completed = 0;
    if (g == nullptr || w == nullptr || !keel_gpu_dspark_stage_input_ready(g, w) || g->workspace.batch_tokens == nullptr) return false;
    if (!keel_gpu_tensor_copy(g->workspace.batch_tokens, 0, g->dspark.draft_token_ids, 0, 4ull * w->block_size)) return false;
    // The stages are not target layers: no expert streaming, no steering.
    const bool streaming = g->ssd_streaming;
    keel_gpu_tensor steer = g->steer_vectors;
    // The block passes g on to shared encoders, which would otherwise see the target's settings.
    // There is no return between this change and the restore below, so a failed stage gives the
    // settings back too.
    g->ssd_streaming = false;
    g->steer_vectors = nullptr;
    bool ok = true;
    for (u32 s = 0; ok && s < stageCount(w); ++s) {
        ok = keel_gpu_dspark_encode_stage_block(g, m, w, s, pos);
        if (ok) ++*completed;
    }
    g->ssd_streaming = streaming;
    g->steer_vectors = steer;
    return ok;
}

bool keel_gpu_dspark_final_head_ready(const keel_gpu_graph* g, const keel_weights* tw, const dspark_weights* w) {
    if (g == nullptr || tw == nullptr || w == nullptr || stageCount(w) < 1 || stageCount(w) > kMaxStages) return false;
    const keel_model_variant& v = keel_active_variant;
    const u32 B = w->block_size;
    if (B < 1 || B > kMaxBlock || g->prefill_chunk < B) return false;
    const u64 E = v.n_embd, H = v.n_hc;
    if (!typeIn(tw->output, {keel_gguf_q4_0, keel_gguf_q8_0, keel_gguf_q4_k}) || !shaped(tw->output, E, v.n_vocab)) return false;
    const keel_gpu_graph_workspace& ws = g->workspace;
    // The same switch picks the source in keel_gpu_dspark_encode_draft_head and controls the copy
    // in keel_gpu_dspark_encode_stage_block; the three have to agree, or the head would read rows
    // that were not written.
    const keel_gpu_tensor final_rows = base::switches().keel_dspark_disable_final_output_alias ? g->dspark.final_output : ws.batch_hc_next;
    if (!holds(final_rows, B * H * E) || !holds(ws.batch_hc_attn_out, B * H * E) || !holds(ws.batch_hc_mix, B * H) ||
        !holds(ws.batch_hc_split, B * H) || !holds(ws.batch_ffn_x, B * E) || !holds(ws.batch_ffn_norm, B * E) ||
        !holds(g->verify_logits, u64{B} * v.n_vocab)) {
        return false;
    }
    const dspark_stage_weights& last = lastStage(w);
    return vectorOf(last.norm, E) && vectorOf(last.hc_head_base, H) && typeIn(last.hc_head_fn, {keel_gguf_f32, keel_gguf_f16}) &&
           shaped(last.hc_head_fn, E * H, H) && vectorOf(last.hc_head_scale, 1);
}

// Collapses the H streams of each row into one. A plain norm over the whole HC row feeds
// hc_head_fn, which gives H scores; these become stream weights, and the weighted sum is taken
// over the rows before that norm. The final normed rows land in batch_ffn_norm. The last stage's
// tensors are used without a test here, so keel_gpu_dspark_final_head_ready has to have passed.
bool keel_gpu_dspark_encode_draft_head(keel_gpu_graph* g, keel_gpu_model m, const dspark_weights* w) {
    if (g == nullptr || w == nullptr || stageCount(w) < 1) return false;
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& ws = g->workspace;
    const dspark_stage_weights& last = lastStage(w);
    const u32 B = w->block_size, E = v.n_embd, H = v.n_hc;
    const keel_gpu_tensor source = base::switches().keel_dspark_disable_final_output_alias ? g->dspark.final_output : ws.batch_hc_next;
    const Rows final_rows(source, 0, B, streamWidth()), plain(ws.batch_hc_attn_out, 0, B, streamWidth());
    const Rows mix(ws.batch_hc_mix, 0, B, H), weights(ws.batch_hc_split, 0, B, H);
    const Rows reduced(ws.batch_ffn_x, 0, B, E), normed(ws.batch_ffn_norm, 0, B, E);
    for (const keel_gpu_scoped_view* r : {&final_rows, &plain, &mix, &weights, &reduced, &normed})
        if (r->t == nullptr) return false;
    return keel_gpu_rms_norm_plain_rows_tensor(plain.t, final_rows.t, H * E, B, v.rms_eps) &&
           keel_gpu_graph_matmul_plain_tensor(mix.t, m, last.hc_head_fn, u64{H} * E, H, plain.t, B) &&
           keel_gpu_output_hc_weights_tensor(weights.t, mix.t, m.map, m.size, last.hc_head_scale->offset, last.hc_head_base->offset, H,
                                             v.hc_eps) &&
           keel_gpu_hc_weighted_sum_tensor(reduced.t, final_rows.t, weights.t, E, H) &&
           keel_gpu_rms_norm_weight_rows_tensor(normed.t, reduced.t, m.map, m.size, last.norm->offset, E, B, v.rms_eps);
}

// Multiplies the rows left by the draft head with the target's own output matrix, so
// batch_ffn_norm must be untouched since then. The first B rows of verify_logits are overwritten.
bool keel_gpu_dspark_encode_base_logits(keel_gpu_graph* g, keel_gpu_model target, const keel_weights* tw, const dspark_weights* w) {
    if (target.map == nullptr || !keel_gpu_dspark_final_head_ready(g, tw, w)) return false;
    const keel_model_variant& v = keel_active_variant;
    const u32 B = w->block_size;
    const Rows normed(g->workspace.batch_ffn_norm, 0, B, v.n_embd), logits(g->verify_logits, 0, B, v.n_vocab);
    return normed.t != nullptr && logits.t != nullptr &&
           keel_gpu_graph_matmul_dense_quant_tensor(logits.t, target, tw->output, v.n_embd, v.n_vocab, normed.t, B);
}

bool keel_gpu_dspark_confidence_probe_ready(const dspark_weights* w) {
    if (w == nullptr || stageCount(w) < 1 || stageCount(w) > kMaxStages || w->block_size < 1 || w->block_size > kMaxBlock ||
        w->markov_rank == 0) {
        return false;
    }
    const keel_model_variant& v = keel_active_variant;
    const dspark_stage_weights& last = lastStage(w);
    const std::initializer_list<u32> dense = {keel_gguf_f32, keel_gguf_f16, keel_gguf_q8_0};
    // typeIn comes before the dimension reads and screens out null. The confidence input is a
    // hidden row followed by a Markov row: with n_embd 4096 and rank 256, dims[0] must be 4352.
    // Its single output may be stored as a vector or as a matrix with a second dimension of 1.
    return typeIn(last.markov_w1, dense) && shaped(last.markov_w1, w->markov_rank, v.n_vocab) && typeIn(last.markov_w2, dense) &&
           shaped(last.markov_w2, w->markov_rank, v.n_vocab) && typeIn(last.confidence_proj, dense) &&
           last.confidence_proj->dims[0] == u64{v.n_embd} + w->markov_rank &&
           (last.confidence_proj->n_dims == 1 || (last.confidence_proj->n_dims == 2 && last.confidence_proj->dims[1] == 1));
}

bool keel_gpu_dspark_noncausal_attention_probe_ready(const keel_gpu_graph* g, const dspark_weights* w) {
    if (g == nullptr || w == nullptr || stageCount(w) < 1) return false;
    const u32 B = w->block_size;
    if (B < 1 || B > kMaxBlock || B + 1 > g->prefill_chunk) return false;
    const keel_model_variant& v = keel_active_variant;
    // The probe queries with all R rows, one more than a block pass does, so batch_q and
    // batch_kqv_out need more room than blockScratchOk asks for.
    const u64 R = B + 1, heads = u64{v.n_head} * v.head_dim;
    return holds(g->workspace.batch_q, R * heads) && holds(g->workspace.batch_kqv_out, R * heads) &&
           holds(g->workspace.batch_kv, R * v.head_dim) && g->dspark.stage_cache_count >= 1 &&
           holds(g->dspark.stage_caches[0], R * v.head_dim) && w->stages[0].layer.attn_sinks != nullptr;
}

bool keel_gpu_dspark_encode_attention_probe(keel_gpu_graph* g, keel_gpu_model m, const dspark_weights* w) {
    if (!keel_gpu_dspark_noncausal_attention_probe_ready(g, w)) return false;
    const keel_model_variant& v = keel_active_variant;
    const u32 R = w->block_size + 1;
    const u64 heads = u64{v.n_head} * v.head_dim;
    const keel_gpu_graph_workspace& ws = g->workspace;
    // Zeroed queries and keys make this a test of whether the attention can be encoded, not of its
    // values. batch_kv stands in for a ring of capacity R starting at slot 0, so the stage caches
    // are not touched; batch_q, batch_kv and batch_kqv_out lose their contents.
    return keel_gpu_tensor_fill_f32(ws.batch_q, R * heads, 0.0f) && keel_gpu_tensor_fill_f32(ws.batch_kv, u64{R} * v.head_dim, 0.0f) &&
           keel_gpu_attention_noncausal_raw_batch_heads_tensor(ws.batch_kqv_out, m.map, m.size, w->stages[0].layer.attn_sinks->offset, ws.batch_q,
                                                               ws.batch_kv, R, R, R, 0, v.n_head, v.head_dim);
}
