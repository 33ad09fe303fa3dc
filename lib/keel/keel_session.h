#pragma once
// The session record: one conversation's state inside an open engine for a
// fixed context. It holds the timeline its caches represent (the held
// tokens), the logits after the last of them, the CPU cache and decode
// scratch, and the peer's session id in a tensor-parallel run. When `valid`
// is 1 the first H cache positions hold exactly `tokens` (H = its length)
// and `logits` are the model's output after the last one. On the CPU
// backend the session holds the CPU cache; on a GPU backend a DeepSeek-V4
// session holds its GPU graph instead, a GLM session its GLM graph (GLM
// has no CPU path).
#include <cstddef>
#include <cstdint>

#include "keel/cpu/keel_cpu_state.h"
#include "keel/gpu/keel_gpu_dspark_prepare.h"
#include "keel/gpu/keel_gpu_dspark_scheduler.h"
#include "keel/gpu/keel_gpu_dspark_stats.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"

// The session's hooks: progress and display get (user, label, done, total)
// and their answer is handed back unread; cancel answers nonzero to stop
// the current sync.
typedef int (*keel_progress_fn)(void* user, const char* label, std::uint64_t done, std::uint64_t total);
typedef int (*keel_cancel_fn)(void* user);

// A GLM session's graph and the dense-cache facts the session's
// bookkeeping reads. The graph keeps only compact caches, so its dense
// cache is disabled; the capacity is the per-pass token cap.
struct glm_graph {
    keel_gpu_glm_graph gpu;
    std::uint32_t dense_capacity;
    std::uint8_t dense_cache_enabled;
};

struct keel_session {
    keel_engine* engine;  // not owned
    std::uint64_t tp_session_id;  // 0: not registered with a peer
    glm_graph glm;           // GLM on a GPU backend only
    std::uint8_t glm_ready;  // 1 once the GLM graph is allocated
    std::uint32_t glm_dense_len;  // leading positions whose dense GLM rows are valid
    // The next-token cycle (keel_session_glm_spec.cpp): the draft of the
    // token after the one the next cycle receives, the first position whose
    // next-n row exists (0: unset), and host copies of a verification's two
    // hidden rows (2 x n_embd) and of row 0's logits, made on first use.
    std::int32_t glm_mtp_draft;
    std::uint8_t glm_mtp_draft_ready;
    std::uint32_t glm_mtp_anchor;
    float* glm_mtp_hidden;
    float* glm_mtp_logits;
    keel_session_cpu cpu;  // CPU backend only
    keel_gpu_graph graph;  // GPU backends only
    keel_tokens tokens;     // the held tokens
    float* logits;          // n_vocab
    float* sample_scratch;  // n_vocab sampler weights
    keel_progress_fn progress_fn;
    void* progress_user;
    keel_progress_fn display_fn;  // handed to the graph prefills ("prefill_display")
    void* display_user;
    keel_cancel_fn cancel_fn;
    void* cancel_user;
    std::uint32_t prefill_cap;
    std::uint32_t ctx;
    std::uint8_t valid;
    std::uint8_t mtp_draft_ready;  // mtp_draft belongs to the held timeline
    std::int32_t mtp_draft;        // the MTP head's draft of the next token
    float* mtp_logits;             // n_vocab, the MTP head's logits (sessions of an MTP engine)
    std::uint64_t mtp_probes, mtp_probe_hits;  // KEEL_MTP_PROBE's counts
    keel_dspark_draft dspark;  // DSpark engines' GPU sessions
    keel_dspark_scheduler dspark_scheduler;
    keel_dspark_stats dspark_stats;  // filled under KEEL_DSPARK_STATS, printed at release
};

// 1 when no registration is needed or it succeeded; 0 after its line.
int keel_session_tp_register(keel_session* session);
// Whether the engine coordinates a tensor-parallel peer.
bool keel_session_tp_coordinator(const keel_session* session);

// Records that dense GLM rows pos .. pos + count - 1 were written.
keel_session* keel_session_glm_note_dense_cache(keel_session* session, std::uint32_t pos, std::uint32_t count);
// Lowers glm_dense_len to what the timeline still covers.
keel_session* keel_session_glm_cap_dense_cache(keel_session* session);

// Whether the session runs on a GPU graph rather than the CPU cache.
bool keel_session_on_gpu(const keel_session* session);
// The GPU graph's decode step proper at the held count (position 0 starts
// the graph's caches afresh): 0, or 1 after "<backend> decode failed" in
// error with `valid` cleared; either way the DSpark checkpoint is noted.
int keel_session_gpu_step(keel_session* session, std::int32_t token, char* error, std::size_t error_size);
// The decode step with or without preparing the next speculative draft:
// keel_session_eval is this with `prepare` on unless the support model is
// DSpark. With an MTP support model `prepare` notes the pending draft
// against the token first and, after the decode, runs the MTP head on the
// target's final streams for the next draft.
int keel_session_eval_prepared(keel_session* session, std::int32_t token, bool prepare, char* error, std::size_t error_size);
// With KEEL_MTP_PROBE: counts a probe, and a hit when `token` is the
// pending draft, and prints "keel: mtp probe token=..."; the pending draft
// is dropped either way.
void keel_session_note_legacy_mtp_probe(keel_session* session, std::int32_t token, bool probe);
// After a decode of `token` at `position`: the MTP head's draft of the next
// token becomes the pending one (when the engine drafts 2 or more tokens a
// step, or with KEEL_MTP_PROBE); a failed head leaves the draft as it was.
void keel_session_prepare_mtp_draft(keel_session* session, std::int32_t token, std::uint32_t position);

// The GLM graph's decode step at the held count: 0, or 1 after its text in
// error ("<backend> GLM graph is not initialized", "GLM Metal context
// reached (<ctx>)" with the timeline kept, "<backend> GLM decode failed"
// with `valid` cleared and the dense length capped).
int keel_session_glm_step(keel_session* session, std::int32_t token, char* error, std::size_t error_size);
// One step of GLM's next-token cycle for `token`, the caller's greedy
// choice after the held tokens: up to two tokens committed and written to
// `out` (out_cap entries), `token` first, the session's logits those after
// the last. With a draft of the token after `token` pending and room for
// two, both are verified in one pass (below the indexer's top-k) and the
// draft kept when the target agrees; otherwise `token` is decoded alone.
// Either way the next-n head drafts the token after the last committed one.
// 1 or 2; 0 for a null session or out, or out_cap 0; -1 with `valid`
// cleared and its text in error: the decode's, "glm mtp: out of memory",
// "glm mtp: verify failed" (no two-row pass serves the position),
// "glm mtp: scratch alloc failed", "glm mtp: hidden view failed",
// "glm mtp: row0 head failed". With the engine's cycle timing on, each
// verification prints "keel: glm mtp cycle: verify2 ... ms, head+draft ...
// ms, ACCEPT|reject (draft D 'text' vs true T 'text')".
int keel_session_glm_spec_cycle(keel_session* session, std::int32_t token, std::int32_t* out, std::int32_t out_cap, char* error,
                                std::size_t error_size);
// Whether the decode step of a GLM session runs the cycle: the engine's
// GLM-MTP option on, next-n layers in the model, the graph ready, and the
// engine a tensor-parallel worker (a coordinator drafts through the
// speculative step instead).
bool keel_session_glm_cycle_in_decode(const keel_session* session);
// Tests: forgets the process's GLM next-n probe (the decode step's under
// KEEL_GLM_MTP_PROBE: its draft, counts and first position).
void keel_session_glm_probe_reset_for_testing();
// Brings a GLM session to a checked prompt (keel_session_glm_sync.cpp): 0,
// or 1 after its text in error.
int keel_session_glm_sync(keel_session* session, const keel_tokens* prompt, char* error, std::size_t error_size);

// The DSpark capture's checkpoint after the timeline changed: with the
// timeline valid, at least one token held and every target layer captured
// at the last position, the capture is valid for the held count; otherwise
// it is cleared. Nothing for a CPU session or one without capture.
void keel_session_dspark_capture_note_checkpoint(keel_session* session);

// 0 for an id the model's embedding holds; otherwise 1 after "token id N
// is outside the vocabulary (V)" in error.
int keel_session_refuse_token(std::int32_t token, char* error, std::size_t error_size);

// The index of the largest of n logits: ties keep the lowest index, NaN
// never wins, 0 when nothing exceeds -1e30 or n is 0.
std::int32_t keel_logits_argmax(const float* logits, std::uint32_t n);

// What the graph's chunked prefill reports its chunks to during a sync.
struct keel_prefill_progress_relay {
    keel_session* session;
    const keel_tokens* prompt;
    keel_progress_fn progress_fn;
    void* progress_user;
};

// Calls the session's progress hook when the session, label and hook are all there.
void keel_session_report_progress(keel_session* session, const char* label, std::uint64_t done, std::uint64_t total);
// The progress function handed to the graph's chunked prefill (user: a
// keel_prefill_progress_relay). A "prefill_chunk" report of 1 .. prompt
// length done tokens first makes the session hold those prompt tokens;
// every report then goes on to the relay's hook, whose answer it returns
// (0 without one). Nothing happens without the relay, its session or prompt.
int keel_session_note_prefill_progress(void* relay, const char* label, std::uint64_t done, std::uint64_t total);
// The cancel hook's answer for the session (user: the session); 0 without one.
int keel_session_cancelled_cb(void* session);
