// GLM's next-token cycle: the next-n head drafts the token after the one
// the caller will pick; the next call verifies the pick and the draft in
// one two-row pass (below top-k as two decode steps, past it, and under SSD
// streaming on both sides, as a chunk of the batched indexed prefill) and
// commits both when the target agrees with the draft.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_head.h"
#include "keel/gpu/keel_gpu_glm_mtp.h"
#include "keel/gpu/keel_gpu_glm_prefill.h"
#include "keel/keel_conventions.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;

int fail(keel_session* s, char* error, std::size_t error_size, const char* text) {
    tp_set_err(error, error_size, "%s", text);
    s->valid = 0;
    return -1;
}

// The next-n head for `token` at `pos` from the hidden row `row` (null: the
// one the graph holds): its proposal, or -1 when the step fails.
std::int32_t head_proposal(keel_session* s, std::int32_t token, u32 pos, const float* row) {
    keel_gpu_glm_graph* g = &s->glm.gpu;
    const keel_engine* e = s->engine;
    if (row != nullptr && !keel_gpu_tensor_write(g->cur, 0, row, 4ull * keel_active_variant.n_embd)) return -1;
    std::int32_t draft = -1;
    return keel_gpu_glm_mtp_step(g, e, &e->weights, token, pos, s->glm_mtp_anchor, &draft) ? draft : -1;
}

// The head's proposal after `token` at `pos` becomes the pending draft.
void draft_after(keel_session* s, std::int32_t token, u32 pos, const float* row) {
    s->glm_mtp_draft = head_proposal(s, token, pos, row);
    s->glm_mtp_draft_ready = s->glm_mtp_draft >= 0 ? 1 : 0;
}

// `token` decoded alone, then the head's draft of the token after the
// target's pick.
int single_step(keel_session* s, std::int32_t token, std::int32_t* out, char* error, std::size_t error_size) {
    const u32 pos = static_cast<u32>(s->tokens.length);
    s->glm_mtp_draft_ready = 0;
    if (keel_session_refuse_token(token, error, error_size) != 0 || keel_session_glm_step(s, token, error, error_size) != 0) {
        s->valid = 0;
        return -1;
    }
    const std::int32_t h = keel_session_argmax(s);
    if (s->glm_mtp_anchor == 0 || s->glm_mtp_anchor > pos) s->glm_mtp_anchor = pos;
    draft_after(s, h, pos, nullptr);
    out[0] = token;
    return 1;
}

// Both rows through the target's layers as two token steps in one command
// batch (below the indexer's top-k a row attends every row before it, so
// each sees exactly what its decode step would): the hidden rows into the
// session, the logits after `draft` into its logits. False when a row would
// reach past top-k, under SSD streaming (whose steps map and commit each
// layer, so two cannot share a batch) or when a step fails.
bool verify_dense(keel_session* s, std::int32_t token, std::int32_t draft, u32 pos) {
    keel_gpu_glm_graph* g = &s->glm.gpu;
    const keel_engine* e = s->engine;
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t row = 4ull * v.n_embd;
    if (pos + 2 > v.indexer_top_k || g->compact_rows < pos + 2 || g->verify_rows == nullptr || g->ssd_streaming) return false;
    if (!keel_gpu_begin_commands()) return false;
    const bool encoded = keel_gpu_glm_forward_token(g, e, &e->weights, token, nullptr, pos, nullptr, nullptr, true) &&
                         keel_gpu_tensor_copy(g->verify_rows, 0, g->cur, 0, row) &&
                         keel_gpu_glm_forward_token(g, e, &e->weights, draft, nullptr, pos + 1, nullptr, s->logits, true) &&
                         keel_gpu_tensor_copy(g->verify_rows, row, g->cur, 0, row);
    if (!encoded) {
        keel_gpu_synchronize();
        return false;
    }
    return keel_gpu_end_commands() && keel_gpu_tensor_read(g->verify_rows, 0, s->glm_mtp_hidden, 2 * row) &&
           keel_gpu_tensor_read(g->logits, 0, s->logits, 4ull * v.n_vocab);
}

// Both rows as one chunk of the batched indexed prefill, for positions
// the two-row pass does not serve: the hidden rows into the session, the
// logits after `draft` into its logits. The batched rows are within
// rounding of the decode step's, not bit-equal. False when the graph has
// no compact capacity or indexed-prefill tensors, when the chunk would
// straddle top-k, or when the pass fails.
bool verify_indexed(keel_session* s, std::int32_t token, std::int32_t draft, u32 pos) {
    keel_gpu_glm_graph* g = &s->glm.gpu;
    const keel_engine* e = s->engine;
    const u32 top_k = keel_active_variant.indexer_top_k;
    if (g->compact_rows < pos + 2 || (pos < top_k && top_k < pos + 2) || !keel_gpu_glm_indexed_prefill_batch_ready(g, pos)) return false;
    const std::int32_t rows[2] = {token, draft};
    return keel_gpu_glm_forward_indexed_tokens(g, e, &e->weights, rows, nullptr, pos, 2, s->glm_mtp_hidden, s->logits, nullptr, nullptr,
                                               0, 0, 0);
}

void print_timing(const keel_session* s, double verify_ms, double draft_ms, bool accepted, std::int32_t draft, std::int32_t truth) {
    char* draft_text = keel_token_text(s->engine, draft, nullptr);
    char* true_text = keel_token_text(s->engine, truth, nullptr);
    std::fprintf(stderr, "keel: glm mtp cycle: verify2 %.1f ms, head+draft %.1f ms, %s (draft %d '%s' vs true %d '%s')\n", verify_ms,
                 draft_ms, accepted ? "ACCEPT" : "reject", draft, draft_text, truth, true_text);
    std::free(draft_text);
    std::free(true_text);
}

}  // namespace

bool keel_session_glm_cycle_in_decode(const keel_session* s) {
    const keel_engine* e = s->engine;
    return e->glm_mtp && keel_active_variant.n_nextn_layer > 0 && s->glm_ready && e->tp_link != nullptr && e->tp_rank != 0;
}

int keel_session_glm_spec_cycle(keel_session* s, std::int32_t token, std::int32_t* out, std::int32_t out_cap, char* error,
                                std::size_t error_size) {
    if (s == nullptr || out == nullptr || out_cap < 1) return 0;
    const keel_model_variant& v = keel_active_variant;
    if (s->glm_mtp_hidden == nullptr) s->glm_mtp_hidden = static_cast<float*>(std::calloc(2ull * v.n_embd, sizeof(float)));
    if (s->glm_mtp_logits == nullptr) s->glm_mtp_logits = static_cast<float*>(std::calloc(v.n_vocab + 1ull, sizeof(float)));
    if (s->glm_mtp_hidden == nullptr || s->glm_mtp_logits == nullptr) return fail(s, error, error_size, "glm mtp: out of memory");

    keel_gpu_glm_graph* g = &s->glm.gpu;
    const u32 pos = static_cast<u32>(s->tokens.length);
    const bool room = g->ctx >= pos + 2 && (g->compact_rows == 0 || g->compact_rows >= pos + 2);
    // Two rows on both sides of the indexer's top-k are served by neither
    // verify (the dense pair ends at top-k, a batched chunk never crosses
    // it): that position takes the single step instead of failing.
    const bool straddles = pos + 1 == v.indexer_top_k;
    if (!s->glm_mtp_draft_ready || out_cap < 2 || !room || straddles) return single_step(s, token, out, error, error_size);

    const std::int32_t d = s->glm_mtp_draft;
    s->glm_mtp_draft_ready = 0;
    if (keel_session_refuse_token(token, error, error_size) != 0) {
        s->valid = 0;
        return -1;
    }
    const bool timed = s->engine->glm_cycle_timing;
    const double start = timed ? now_sec() : 0.0;
    if (!verify_dense(s, token, d, pos) && !verify_indexed(s, token, d, pos)) return fail(s, error, error_size, "glm mtp: verify failed");
    const double verified = timed ? now_sec() : 0.0;

    if (!keel_gpu_glm_mtp_ensure(g)) return fail(s, error, error_size, "glm mtp: scratch alloc failed");
    keel_gpu_tensor row0 = keel_gpu_tensor_view(g->mtp_concat, 0, 4ull * v.n_embd);
    if (row0 == nullptr) return fail(s, error, error_size, "glm mtp: hidden view failed");
    const keel_engine* e = s->engine;
    const bool head = keel_gpu_tensor_write(row0, 0, s->glm_mtp_hidden, 4ull * v.n_embd) &&
                      keel_gpu_glm_forward_output_head(g, {e->model.base, e->model.size}, &e->weights, row0, s->glm_mtp_logits);
    keel_gpu_tensor_free(row0);
    if (!head) return fail(s, error, error_size, "glm mtp: row0 head failed");
    const std::int32_t t = keel_logits_argmax(s->glm_mtp_logits, v.n_vocab);

    keel_tokens_push(&s->tokens, token);
    s->valid = 1;
    const bool accepted = t == d;
    const float* hidden1 = s->glm_mtp_hidden + v.n_embd;
    if (accepted) {
        keel_tokens_push(&s->tokens, d);
        keel_session_glm_note_dense_cache(s, pos, 2);
        const std::int32_t next = keel_session_argmax(s);
        head_proposal(s, d, pos, s->glm_mtp_hidden);  // fills the head's row of pos only
        draft_after(s, next, pos + 1, hidden1);
        out[0] = token;
        out[1] = d;
    } else {
        keel_session_glm_note_dense_cache(s, pos, 1);
        std::memcpy(s->logits, s->glm_mtp_logits, 4ull * v.n_vocab);
        draft_after(s, t, pos, s->glm_mtp_hidden);
        out[0] = token;
    }
    if (timed) print_timing(s, (verified - start) * 1e3, (now_sec() - verified) * 1e3, accepted, d, t);
    return accepted ? 2 : 1;
}
