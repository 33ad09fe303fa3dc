/*
 * Turns what the target model's last pass left on the GPU into a short run of proposed next tokens
 * for the session. One preparation fills a Prep record and passes it through ordered phases:
 * capture check, seed and draft block, cache window, stage chain, then head, confidence and token
 * choice. Each phase sets a flag that a later one tests, so a failure leads to no draft instead of
 * an error return. The result goes into the session's draft, while the graph's cache window
 * carries over from call to call and is trimmed, reseeded or extended here.
 */
#include "keel/gpu/keel_gpu_dspark_prepare.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "keel/cpu/keel_dspark_markov.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_dspark_stages.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_spec_frontier.h"
#include "keel/keel_conventions.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Clock = std::chrono::steady_clock;

// Unset, empty and exactly "0" are off; any other text is on, "00" and "false" included.
bool truthy(const std::optional<std::string>& v) { return v && !v->empty() && *v != "0"; }

// σ(x), through e^x / (1 + e^x) below 0 so that it never overflows.
float sigmoid(float x) {
    if (x < 0.0f) {
        const float e = std::exp(x);
        return e / (1.0f + e);
    }
    // At x = 0 this form gives 0.5, so a threshold of 0.5 accepts raw scores from 0 upwards.
    return 1.0f / (1.0f + std::exp(-x));
}

// The state of every phase, as the diagnostic line names it.
struct Phases {
    // The initial texts are what gets reported when a phase is never reached, and most name the
    // earlier phase that held it back. A phase that runs overwrites its own entry, so a new early
    // return needs no text of its own unless the default would mislead.
    const char* capture = "invalid";
    const char* batch_capture = "invalid";
    const char* stage0 = "capture-invalid";
    const char* draft_block = "stage0-not-ready";
    const char* stage_input = "stage0-not-ready";
    const char* draft_cache = "unavailable";
    const char* initial_cache = "batch-capture-invalid";
    const char* cache_window = "draft-cache-not-ready";
    const char* noncausal_attn = "unavailable";
    const char* stage_block = "unavailable";
    const char* stage_chain = "unavailable";
    const char* base_logits = "stage-chain-not-ready";
    const char* markov = "base-logits-not-ready";
    const char* fake_argmax = "disabled";
    const char* confidence = "markov-not-ready";
    u32 initial_cache_rows = 0, chain_done = 0, stage_raw_start = 0, cache_rows = 0;
    u32 confidence_len = 0, confidence_prefix = 0;
};

// One preparation's inputs and what its phases found.
struct Prep {
    // These pointers borrow from the session and its engine (the graph and draft are members of
    // the session, the weights a member of the engine), so a Prep must not outlive the call that
    // builds it.
    keel_session* s;
    const keel_engine* e;
    keel_gpu_graph* g;
    const dspark_weights* w;
    keel_dspark_draft* d;
    // Two separate weight ranges: seed, stages and draft head are encoded from `support`, the
    // draft block and the base logits from `target`. Passing the wrong one would make tensor
    // offsets point into the other model.
    keel_gpu_model support, target;
    std::int32_t token;
    u32 pos;
    bool probe, runtime, fake, scheduler;
    float theta;
    // Each flag starts false and turns true only after its phase succeeded, so the later phases
    // can test them without knowing why an earlier one stopped.
    bool capture_ok = false, batch_ok = false, stage0_ok = false, block_ok = false;
    bool cache_ok = false, window_ok = false, chain_ok = false;
    // Tokens collect here first and reach the draft only through record(), so a loop that fails
    // halfway leaves no partial draft behind.
    std::int32_t proposals[KEEL_DSPARK_MAX_DRAFT];
    Phases ph;
    keel_dspark_stats* stats;  // null while KEEL_DSPARK_STATS is off
};

// Adds the time of its scope to one of the statistics' phase times.
class PhaseTimer {
public:
    // A null slot makes the destructor do nothing, so callers need no test for statistics being
    // on. The time is added, not assigned: a timer created once per row sums up over the loop, and
    // early returns are counted too.
    PhaseTimer(const Prep& p, double keel_dspark_stats::* phase) : slot_(p.stats != nullptr ? &(p.stats->*phase) : nullptr) {}
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;
    ~PhaseTimer() {
        if (slot_ != nullptr) *slot_ += std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    }

private:
    double* slot_;
    Clock::time_point start_ = Clock::now();
};

// The failure is only reported, since the caller is already on its way to returning false.
void syncAfterFailure() {
    if (keel_gpu_synchronize() == 0) std::fputs("keel: Metal synchronize after DSpark failure also failed\n", stderr);
}

// One command batch around `encode`; a failure synchronises the GPU.
template <typename F>
bool inBatch(F encode) {
    if (keel_gpu_begin_commands() == 0) {
        syncAfterFailure();
        return false;
    }
    // After a refused encode the batch is not ended through keel_gpu_end_commands; the synchronise
    // takes its place, and the caller must treat none of the batch's outputs as written.
    if (!encode()) {
        syncAfterFailure();
        return false;
    }
    // Only a successful end makes the batch count. Callers update host bookkeeping, such as the
    // window, or read results back after this point and not inside `encode`.
    if (keel_gpu_end_commands() == 0) {
        syncAfterFailure();
        return false;
    }
    return true;
}

// With capacity 8, start 13 and rows 4, head must be 5, and positions 13 to 16 sit in slots 5, 6,
// 7 and 0. The early return for 0 rows also keeps the modulo from dividing by zero: past it, 1 <=
// rows <= capacity.
bool windowConsistent(const keel_gpu_dspark_window& win) {
    if (win.rows > win.capacity) return false;
    if (win.rows == 0) return true;
    return u64{win.start} + win.rows <= 0xffffffffull && win.head < win.capacity && win.head == win.start % win.capacity;
}

// Capacity stays, as it describes the allocated ring. The stored rows are not erased, they just
// stop being claimed.
void emptyWindow(keel_gpu_graph* g) {
    g->dspark_cache.head = 0;
    g->dspark_cache.start = 0;
    g->dspark_cache.rows = 0;
}

// Needs at least one stage. The callers run only once chain_ok is set, and stageChain refuses a
// stage count of 0 before that.
const dspark_stage_weights& lastStage(const dspark_weights* w) { return w->stages[w->stage_count - 1]; }

// ---- The scheduler's skip ----

void skipPath(Prep& p) {
    // Spends one skip without drafting, yet still stores the row of `pos` in the stage caches.
    // Otherwise the next call would find its position past the window's end and prepareWindow
    // would empty it. The caller has checked skip_count > 0, so the decrement cannot wrap.
    keel_dspark_draft& d = *p.d;
    --d.skip_count;
    d.scheduler_skip = 1;
    ++d.scheduler_skips;
    if (base::switches().keel_dspark_spec_log) std::fprintf(stderr, "keel: DSpark scheduler skip remaining=%u\n", d.skip_count);
    keel_gpu_graph* g = p.g;
    const keel_gpu_dspark_window& win = g->dspark_cache;
    // The row can only be appended directly behind the window: with start 12 and rows 8, `pos`
    // must be 20. In the other cases the skip still counts, but the window is left as it was.
    if (!g->dspark.current_complete || win.rows == 0 || !windowConsistent(win) || u64{win.start} + win.rows != p.pos) return;
    if (!keel_gpu_dspark_seed_ready(g, p.w) || !keel_gpu_dspark_caches_ready(g, p.w)) return;
    // The seed comes first because the context row is made from it; both share one batch.
    const bool stored = inBatch([&] {
        return keel_gpu_dspark_encode_seed(g, p.support, p.w) && keel_gpu_dspark_encode_context_rows(g, p.support, p.w, p.pos);
    });
    // Claimed only after the batch succeeded, so the window never covers a slot whose row was not
    // written.
    if (stored) keel_gpu_graph_dspark_cache_claim_appended_row(g, p.pos);
}

// ---- Capture, seed and draft block ----

void checkCapture(Prep& p) {
    // The current capture must match the token count exactly: a checkpoint of 100 is stale once
    // the session holds 101 tokens. The batch capture need only lie within the timeline, so start
    // 64 with 32 rows passes at 100 tokens; prepareWindow adds the stricter test that it ends at
    // `pos`.
    const keel_gpu_dspark_capture& c = p.g->dspark;
    const u64 tokens = p.s->tokens.length;
    const bool base = p.e->backend != KEEL_BACKEND_CPU && p.s->valid && c.enabled;
    p.capture_ok = base && c.current_complete && c.checkpoint == tokens;
    p.batch_ok = base && c.batch_complete && c.batch_row_count != 0 && c.batch_start <= tokens &&
                 u64{c.batch_start} + c.batch_row_count <= tokens;
    p.ph.capture = p.capture_ok ? "current" : "invalid";
    p.ph.batch_capture = p.batch_ok ? "current" : "invalid";
}

// The block size must equal the one the capture's buffers were allocated for, and both token ids
// must lie inside the vocabulary because they select embedding rows.
bool blockInputsOk(const Prep& p) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_dspark_capture& c = p.g->dspark;
    const u32 B = p.w->block_size;
    return p.e->weights.token_embd != nullptr && c.draft_token_ids != nullptr && c.draft_embedded != nullptr && B >= 1 &&
           B <= KEEL_GPU_DSPARK_MAX_BLOCK && B == c.block_size && p.w->noise_token_found && p.token >= 0 &&
           static_cast<u32>(p.token) < v.n_vocab && p.w->noise_token_id < v.n_vocab;
}

// In fast mode the seed is encoded in the same batch as the draft block, which saves one GPU round
// trip. Probe and fake runs give the seed its own batch, so that its status and time are reported
// separately.
void seedAndBlock(Prep& p, bool fast) {
    keel_gpu_graph* g = p.g;
    const bool seed_ok = keel_gpu_dspark_seed_ready(g, p.w);
    if (!p.capture_ok) {
        p.ph.stage0 = "capture-invalid";
    } else if (!seed_ok) {
        p.ph.stage0 = "unavailable";
    } else if (fast) {
        // Set ahead of the work: the seed is not encoded until the draft block's batch below, so a
        // seed failure in this mode appears as a failed draft block.
        p.stage0_ok = true;
        p.ph.stage0 = "ok";
    } else {
        const PhaseTimer timer(p, &keel_dspark_stats::prop_stage0);
        p.stage0_ok = inBatch([&] { return keel_gpu_dspark_encode_seed(g, p.support, p.w); });
        p.ph.stage0 = p.stage0_ok ? "ok" : "failed";
    }
    if (!p.stage0_ok) return;
    const bool inputs = blockInputsOk(p);
    const bool buffers = keel_gpu_dspark_stage_input_ready(g, p.w);
    // The position buffer holds signed 32-bit values up to pos + block size. With a block of 5,
    // the highest position accepted is 2147483642.
    const bool positions = u64{p.pos} + p.w->block_size <= 0x7fffffffull;
    if (!inputs || !positions) {
        p.ph.draft_block = "unavailable";
        p.ph.stage_input = "draft-block-not-ready";
        return;
    }
    if (!buffers) {
        p.ph.draft_block = "stage-input-not-ready";
        p.ph.stage_input = "unavailable";
        return;
    }
    const PhaseTimer timer(p, &keel_dspark_stats::prop_setup);
    const bool profile = fast && base::switches().keel_dspark_prop_profile;
    const Clock::time_point t0 = Clock::now();
    Clock::time_point t_writes = t0, t_begin = t0, t_encode = t0;
    // The ids and positions are written by the host before the batch opens, since the commands
    // encoded in it read them.
    const bool written = keel_gpu_dspark_write_draft_ids(g, p.w, p.token, p.pos);
    t_writes = Clock::now();
    p.block_ok = written && inBatch([&] {
        // Taken on entry to the lambda, so the gap since t_writes is the cost of opening the
        // batch, and the gap from t_encode to t_end that of ending it and waiting.
        t_begin = Clock::now();
        const bool ok = (!fast || keel_gpu_dspark_encode_seed(g, p.support, p.w)) &&
                        keel_gpu_dspark_encode_draft_block(g, p.target, &p.e->weights, p.w);
        t_encode = Clock::now();
        return ok;
    });
    const Clock::time_point t_end = Clock::now();
    p.ph.draft_block = p.block_ok ? "ok" : "failed";
    p.ph.stage_input = p.block_ok ? "ok" : "failed";
    if (profile && written) {
        auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        std::fprintf(stderr, "keel: DSpark prop-setup phases: writes=%.3fms begin=%.3fms encode=%.3fms end/wait=%.3fms\n", ms(t0, t_writes),
                     ms(t_writes, t_begin), ms(t_begin, t_encode), ms(t_encode, t_end));
    }
}

// ---- The draft-cache window ----

void prepareWindow(Prep& p) {
    // Makes the window end right before `pos`, either by reseeding it from a batch capture that
    // ends there or by trimming what it already holds. It runs even when the draft block failed,
    // so the caches stay usable for later calls.
    keel_gpu_graph* g = p.g;
    keel_gpu_dspark_window& win = g->dspark_cache;
    p.cache_ok = keel_gpu_dspark_caches_ready(g, p.w);
    p.ph.draft_cache = p.cache_ok ? "ok" : "unavailable";
    const keel_gpu_dspark_capture& c = g->dspark;
    // A batch starting at 32 with 16 rows serves only pos 48; one that ends elsewhere is ignored
    // and the existing window is used instead.
    const bool ends_at_pos = c.batch_row_count != 0 && u64{c.batch_start} + c.batch_row_count == p.pos;
    if (!p.batch_ok) {
        p.ph.initial_cache = "batch-capture-invalid";
    } else if (!p.cache_ok) {
        p.ph.initial_cache = "draft-cache-not-ready";
    } else if (!ends_at_pos) {
        p.ph.initial_cache = "unsupported-window";
    } else {
        const u32 start = c.batch_start, rows = c.batch_row_count;
        // The size test comes first, so a batch larger than the ring is never encoded. It also
        // keeps the modulo below valid: rows is at least 1 here, so capacity is too.
        const bool seeded = rows <= win.capacity &&
                            inBatch([&] { return keel_gpu_dspark_seed_stage_caches(g, p.support, p.w, start, rows); });
        if (seeded) {
            win.head = start % win.capacity;
            win.start = start;
            win.rows = rows;
            p.window_ok = true;
            p.ph.initial_cache = "ok";
            p.ph.initial_cache_rows = rows;
            p.ph.cache_window = "ok";
        } else {
            // A failed seeding may have overwritten part of the old rows, so they can no longer be
            // claimed. window_ok stays false and this call makes no draft.
            emptyWindow(g);
            p.ph.initial_cache = "failed";
            p.ph.cache_window = "seed-failed";
        }
        return;
    }
    if (!p.cache_ok) {
        p.ph.cache_window = "draft-cache-not-ready";
        return;
    }
    if (win.rows != 0) {
        if (!windowConsistent(win)) {
            p.ph.cache_window = "invalid";
            return;
        }
        // With start 10 and rows 8 (positions 10 to 17), pos 15 keeps 5 rows, pos 18 keeps all 8,
        // while pos 19 leaves a gap and pos 10 has nothing before it, so both empty the window.
        // Trimming drops rows from the end only, which is why head and start stay put.
        if (p.pos <= win.start || u64{p.pos} > u64{win.start} + win.rows)
            emptyWindow(g);
        else
            win.rows = p.pos - win.start;
    }
    // An empty window counts as ready too: the chain then runs without cached context.
    p.window_ok = true;
    p.ph.cache_window = "ok";
}

// ---- The attention probe and the stage chain ----

void attentionProbe(Prep& p) {
    if (!p.block_ok) {
        p.ph.noncausal_attn = "stage-input-not-ready";
    } else if (!p.cache_ok) {
        p.ph.noncausal_attn = "draft-cache-not-ready";
    } else if (keel_gpu_dspark_noncausal_attention_probe_ready(p.g, p.w)) {
        // The outcome feeds the diagnostic line alone; no later phase depends on it.
        const bool ran = inBatch([&] { return keel_gpu_dspark_encode_attention_probe(p.g, p.support, p.w); });
        p.ph.noncausal_attn = ran ? "ok" : "failed";
    }
}

// The chain needs block size + 1 free slots behind the cached rows: with capacity 64 and a block
// of 7, at most 56 rows may be cached. The subtraction cannot wrap, because prepareWindow sets
// window_ok only with rows <= capacity.
bool chainReady(const Prep& p) {
    const keel_gpu_graph* g = p.g;
    const keel_gpu_dspark_window& win = g->dspark_cache;
    const u32 B = p.w->block_size;
    if (win.capacity - win.rows < B + 1 || !keel_gpu_graph_dspark_cache_ends_at(g, p.pos)) return false;
    // Every stage is checked up front, so a missing buffer in a late stage is found before the
    // batch is opened.
    for (u32 s = 0; s < p.w->stage_count; ++s)
        if (!keel_gpu_dspark_stage_block_ready(g, p.w, s)) return false;
    return g->workspace.batch_tokens != nullptr;
}

void stageChain(Prep& p) {
    if (!p.block_ok) {
        p.ph.stage_block = p.ph.stage_chain = "stage-input-not-ready";
        return;
    }
    if (!p.cache_ok) {
        p.ph.stage_block = p.ph.stage_chain = "draft-cache-not-ready";
        return;
    }
    if (!p.window_ok) {
        p.ph.stage_chain = "cache-window-not-ready";
        return;
    }
    // A refusal here keeps the default "unavailable" texts. The lower bound on the stage count is
    // also what lastStage relies on later.
    if (p.w->stage_count < 1 || p.w->stage_count > KEEL_GPU_DSPARK_MAX_STAGES || !chainReady(p)) return;
    const keel_gpu_dspark_window& win = p.g->dspark_cache;
    // An empty window has head 0 whatever the position, so the slot comes from `pos`: position 70
    // in a ring of 64 starts at slot 6.
    p.ph.stage_raw_start = win.rows > 0 ? win.head : p.pos % win.capacity;
    p.ph.cache_rows = win.rows + p.w->block_size + 1;
    u32 done = 0;
    p.chain_ok = inBatch([&] { return keel_gpu_dspark_encode_stage_chain(p.g, p.support, p.w, p.pos, &done); });
    if (!p.chain_ok && done == p.w->stage_count) done = 0;  // the batch itself failed
    p.ph.chain_done = done;
    p.ph.stage_block = done > 0 ? "ok" : "failed";
    // With three stages, a chain that stopped after two reads "partial" and one that stopped
    // before the first "failed". Either way chain_ok is false and no tokens are proposed.
    p.ph.stage_chain = p.chain_ok ? "ok" : done > 0 ? "partial" : "failed";
}

// ---- Confidence and proposals ----

// The confidence head's input: head row `row` then the Markov embedding of
// `prev`; false for a failed read or embedding.
bool confidenceInput(Prep& p, u32 row, std::int32_t prev, bool embed) {
    // `hidden` is laid out as n_embd floats of the head row followed by the embedding of `prev`.
    // The embedding is range-checked and decoded first, so a bad token costs no GPU read.
    const keel_model_variant& v = keel_active_variant;
    const dspark_stage_weights& last = lastStage(p.w);
    float* x = p.d->hidden;
    if (embed && (prev < 0 || static_cast<u32>(prev) >= v.n_vocab ||
                  !dspark_dense_row_to_f32(x + v.n_embd, &p.e->support, last.markov_w1, static_cast<u32>(prev)))) {
        return false;
    }
    // Offsets are in bytes of F32: row 2 with n_embd 4096 starts at byte 32768. These head rows
    // are read again after the base logits have run, so that batch must leave them intact.
    return keel_gpu_tensor_read(p.g->workspace.batch_ffn_norm, 4ull * row * v.n_embd, x, 4ull * v.n_embd) != 0;
}

// Returns a raw score, to be passed through sigmoid() before comparing it with theta. It reads
// whatever confidenceInput last put in `hidden`, so the two calls belong together.
float confidenceOf(const Prep& p) {
    float c = 0.0f;
    matvec_any(&c, &p.e->support, lastStage(p.w).confidence_proj, p.d->hidden);
    return c;
}

// A session whose draft was initialised without DSpark has null buffers here, which ends the phase
// instead of writing through them. The sum is 64-bit so that it cannot wrap.
bool hostScratchOk(const Prep& p) {
    const keel_model_variant& v = keel_active_variant;
    return p.d->hidden != nullptr && p.d->hidden_count >= u64{v.n_embd} + p.w->markov_rank && p.d->row_logits != nullptr &&
           p.d->vocab_scratch != nullptr;
}

// The first maximum of n values (a later one replaces only when strictly greater).
u32 firstMax(const float* x, u32 n) {
    // Needs n >= 1, which proposeRow ensures. For {1, 5, 5} the result is 1.
    u32 best = 0;
    for (u32 i = 1; i < n; ++i)
        if (x[i] > x[best]) best = i;
    return best;
}

// Row j's token from its logits (in row_logits) after `prev`.
bool proposeRow(Prep& p, std::int32_t prev, std::int32_t* out) {
    const keel_model_variant& v = keel_active_variant;
    const base::Switches& sw = base::switches();
    if (v.n_vocab == 0) return false;
    // Without the Markov step the row's token depends on its logits alone and `prev` is ignored.
    if (truthy(sw.keel_dspark_no_markov)) {
        *out = static_cast<std::int32_t>(firstMax(p.d->row_logits, v.n_vocab));
        return true;
    }
    const dspark_stage_weights& last = lastStage(p.w);
    float* embedding = p.d->hidden + v.n_embd;
    // Overwrites the tail of `hidden`, the same place confidenceInput uses. `prev` is not checked
    // here: the first one passed blockInputsOk, and later ones are tokens this method returned.
    if (!dspark_dense_row_to_f32(embedding, &p.e->support, last.markov_w1, static_cast<u32>(prev))) return false;
    u32 token = 0;
    // The fused search is tried first; when it is switched off or returns false, the general
    // search with its vocabulary-sized scratch takes over. Only a failure of that one fails the
    // row.
    const bool fused = !truthy(sw.keel_dspark_disable_fused_cpu_markov_argmax) &&
                       dspark_markov_q8_0_argmax(&token, &p.e->support, last.markov_w2, embedding, p.d->row_logits);
    if (!fused && !dspark_markov_biased_argmax(&token, &p.e->support, last.markov_w2, embedding, p.d->row_logits, p.d->vocab_scratch))
        return false;
    // The token becomes the next row's `prev` and indexes the embedding table, so it must be in
    // range.
    if (token >= v.n_vocab) return false;
    *out = static_cast<std::int32_t>(token);
    return true;
}

// The fused loop: each row's confidence first, its logits row and token
// only when confident. Returns the proposal length, or -1 on failure.
int fusedLoop(Prep& p, bool reuse) {
    const u32 B = p.w->block_size;
    std::int32_t prev = p.token;
    for (u32 j = 0; j < B; ++j) {
        float c = p.d->confidence0;
        // Row 0 was already scored by headAndProposals to decide whether logits are worth
        // computing, so its score is reused unless a switch asks for it again.
        if (j != 0 || !reuse) {
            const PhaseTimer timer(p, &keel_dspark_stats::prop_confidence);
            if (!confidenceInput(p, j, prev, true)) return -1;
            c = confidenceOf(p);
            if (j == 0) p.d->confidence0 = c;
        }
        p.d->scores[j] = c;
        // Counted before the threshold test, so a rejected row still has its score on record.
        p.d->scored = j + 1;
        // Row j is the first one not trusted, so j tokens are kept. With theta 0.9 and confidences
        // 0.97, 0.95, 0.6 the length is 2 and `scored` is 3, and the third row's logits are never
        // read.
        if (sigmoid(c) < p.theta) return static_cast<int>(j);
        std::int32_t token = 0;
        const PhaseTimer timer(p, &keel_dspark_stats::prop_markov);
        if (!keel_spec_read_logits_row(p.g, j, p.d->row_logits) || !proposeRow(p, prev, &token)) return -1;
        p.proposals[j] = token;
        prev = token;
    }
    return static_cast<int>(B);
}

// The unfused loop of the full-logits path: every row's token, then every
// row's confidence. Returns the proposal length, or -1 on failure.
int unfusedLoop(Prep& p) {
    const keel_model_variant& v = keel_active_variant;
    const u32 B = p.w->block_size, V = v.n_vocab;
    std::vector<float> rows(u64{B} * V);
    std::int32_t prev = p.token;
    for (u32 j = 0; j < B; ++j) {
        const PhaseTimer timer(p, &keel_dspark_stats::prop_markov);
        float* row = rows.data() + u64{j} * V;
        if (!keel_spec_read_logits_row(p.g, j, row)) return -1;
        // proposeRow takes its logits from row_logits, so each row is copied there first.
        std::copy(row, row + V, p.d->row_logits);
        std::int32_t token = 0;
        if (!proposeRow(p, prev, &token)) return -1;
        p.proposals[j] = token;
        prev = token;
    }
    // Without a usable confidence head the whole block is proposed and `scored` stays 0, which the
    // caller reports as "unavailable".
    if (!keel_gpu_dspark_confidence_probe_ready(p.w)) return static_cast<int>(B);
    int length = static_cast<int>(B);
    // Back to the pending token: the second loop walks the same chain of predecessors as the
    // first, this time taking them from `proposals`.
    prev = p.token;
    const PhaseTimer timer(p, &keel_dspark_stats::prop_confidence);
    for (u32 j = 0; j < B; ++j) {
        if (!confidenceInput(p, j, prev, true)) return -1;
        const float c = confidenceOf(p);
        if (j == 0) {
            p.d->confidence0 = c;
            p.d->confidence0_valid = 1;
        }
        p.d->scores[j] = c;
        p.d->scored = j + 1;
        // The first row below theta fixes the length, but scoring goes on. Theta 0.5 with
        // confidences 0.9, 0.4, 0.8, 0.3 gives length 1 with all four rows scored. A theta of 0 or
        // less never shortens the block.
        if (p.theta > 0.0f && length == static_cast<int>(B) && sigmoid(c) < p.theta) length = static_cast<int>(j);
        prev = p.proposals[j];
    }
    return length;
}

void record(Prep& p, int length) {
    // Both a failure (-1) and a first row without enough confidence (0) end here, leaving the
    // draft invalid as the entry point set it.
    if (length < 1) return;
    const u32 n = static_cast<u32>(length) < KEEL_DSPARK_MAX_DRAFT ? static_cast<u32>(length) : KEEL_DSPARK_MAX_DRAFT;
    for (u32 j = 0; j < n; ++j) p.d->tokens[j] = p.proposals[j];
    p.d->length = n;
    p.d->valid = 1;
}

void headAndProposals(Prep& p) {
    if (!p.chain_ok) return;
    keel_gpu_graph* g = p.g;
    const bool head_ready = keel_gpu_dspark_final_head_ready(g, &p.e->weights, p.w);
    // With a positive theta and no probe, row 0 is scored before any logits are computed, so an
    // unpromising draft costs only the head. The other path computes everything at once.
    const bool confident_path = head_ready && !p.probe && p.theta > 0.0f && keel_gpu_dspark_confidence_probe_ready(p.w);
    if (confident_path) {
        // Set before the first batch, because a failure there returns without touching the texts
        // again.
        p.ph.base_logits = "unavailable";
        p.ph.markov = p.ph.confidence = "unavailable";
        {
            const PhaseTimer timer(p, &keel_dspark_stats::prop_hidden);
            if (!inBatch([&] { return keel_gpu_dspark_encode_draft_head(g, p.support, p.w); })) return;
        }
        bool conf0_ok = false;
        {
            const PhaseTimer timer(p, &keel_dspark_stats::prop_conf0);
            // The scratch check must come first, since confidenceInput writes into `hidden`.
            conf0_ok = hostScratchOk(p) && confidenceInput(p, 0, p.token, true);
            if (conf0_ok) p.d->confidence0 = confidenceOf(p);
        }
        if (!conf0_ok) {
            p.ph.confidence = "failed";
            return;
        }
        // Stored before the threshold test, so the score can be read from the session even when no
        // token is proposed.
        p.d->confidence0_valid = 1;
        p.d->scores[0] = p.d->confidence0;
        p.d->scored = 1;
        p.ph.confidence = "ok";
        if (sigmoid(p.d->confidence0) < p.theta) {
            p.ph.markov = "base-logits-not-ready";
            p.ph.confidence_len = 1;
            return;
        }
        bool logits_ok = false;
        {
            const PhaseTimer timer(p, &keel_dspark_stats::prop_logits);
            // A second batch is needed because the host had to read the head's result in between;
            // this one builds on the head rows left on the GPU.
            logits_ok = inBatch([&] { return keel_gpu_dspark_encode_base_logits(g, p.target, &p.e->weights, p.w); });
        }
        if (!logits_ok) {
            p.ph.base_logits = "failed";
            return;
        }
        p.ph.base_logits = "ok";
        const int length = fusedLoop(p, !truthy(base::switches().keel_dspark_disable_reuse_confidence0_markov));
        p.ph.markov = length < 0 ? "failed" : "ok";
        p.ph.confidence = length < 0 ? "failed" : "ok";
        p.ph.confidence_len = p.d->scored;
        p.ph.confidence_prefix = length < 0 ? 0 : static_cast<u32>(length);
        record(p, length);
        return;
    }
    // Also taken for a positive theta without a confidence head: the threshold could not be
    // applied, so nothing is proposed unless probing.
    if (!head_ready || !(p.probe || p.theta <= 0.0f)) {
        p.ph.base_logits = "unavailable";
        return;
    }
    // The full-logits path: the head and every row's logits in one batch
    // (timed as the base logits).
    bool encoded = false;
    {
        const PhaseTimer timer(p, &keel_dspark_stats::prop_logits);
        encoded = inBatch([&] {
            return keel_gpu_dspark_encode_draft_head(g, p.support, p.w) &&
                   keel_gpu_dspark_encode_base_logits(g, p.target, &p.e->weights, p.w);
        });
    }
    p.ph.base_logits = encoded ? "ok" : "failed";
    if (!encoded) return;
    const dspark_stage_weights& last = lastStage(p.w);
    const std::uint64_t values = u64{p.w->block_size} * keel_active_variant.n_vocab;
    // Both Markov tensors are required even if the switch later skips the Markov step.
    if (!hostScratchOk(p) || last.markov_w1 == nullptr || last.markov_w2 == nullptr || values > (1ull << 62)) {
        p.ph.markov = "unavailable";
        return;
    }
    const int length = unfusedLoop(p);
    p.ph.markov = length < 0 ? "failed" : "ok";
    p.ph.confidence = length < 0 ? "failed" : p.d->scored != 0 ? "ok" : "unavailable";
    p.ph.confidence_len = p.d->scored;
    p.ph.confidence_prefix = length < 0 ? 0 : static_cast<u32>(length);
    record(p, length);
}

// ---- Finish ----

void printDiagnostic(const Prep& p) {
    // Printed after all phases, so the window fields show it as trimmed, reseeded or extended by
    // this call. The first proposal reads -1 when there is no draft.
    const Phases& ph = p.ph;
    const keel_gpu_dspark_capture& c = p.g->dspark;
    const keel_gpu_dspark_window& win = p.g->dspark_cache;
    const dspark_weights& w = *p.w;
    std::fprintf(stderr,
                 "keel: DSpark proposer pending token=%d pos=%u capture=%s batch_capture=%s batch_start=%u batch_tokens=%u stage0=%s "
                 "draft_block=%s stage_input=%s draft_cache=%s initial_cache=%s initial_cache_rows=%u cache_window=%s "
                 "cache_token_start=%u cache_raw_start=%u cache_len=%u noncausal_attn=%s stage_block=%s stage_chain=%s "
                 "stage_chain_done=%u/%u stage_raw_start=%u cache_rows=%u base_logits=%s markov=%s proposal_len=%u proposal0=%d "
                 "fake_argmax=%s confidence=%s confidence_len=%u confidence_prefix=%u confidence_threshold=%.3f confidence0=%.3f "
                 "block=%u tensors=%u missing=%u invalid=%u metadata_errors=%u\n",
                 p.token, p.pos, ph.capture, ph.batch_capture, c.batch_start, c.batch_row_count, ph.stage0, ph.draft_block,
                 ph.stage_input, ph.draft_cache, ph.initial_cache, ph.initial_cache_rows, ph.cache_window, win.start, win.head, win.rows,
                 ph.noncausal_attn, ph.stage_block, ph.stage_chain, ph.chain_done, w.stage_count, ph.stage_raw_start, ph.cache_rows,
                 ph.base_logits, ph.markov, p.d->length, p.d->length != 0 ? p.d->tokens[0] : -1, ph.fake_argmax, ph.confidence,
                 ph.confidence_len, ph.confidence_prefix, static_cast<double>(p.theta), static_cast<double>(p.d->confidence0),
                 w.block_size, w.tensors, w.missing, w.invalid, w.metadata_errors);
}

void finish(Prep& p, Clock::time_point t0) {
    // Every route past the null checks ends here, skips included. The fake proposal is made before
    // printing so that the diagnostic line shows it, and it never replaces a real one.
    keel_dspark_draft& d = *p.d;
    if (p.fake) {
        if (d.valid) {
            p.ph.fake_argmax = "real-proposal-present";
        } else {
            d.tokens[0] = keel_logits_argmax(p.s->logits, keel_active_variant.n_vocab);
            d.length = 1;
            d.valid = 1;
            p.ph.fake_argmax = "ok";
        }
    }
    if (p.probe) printDiagnostic(p);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The draft keeps the time of this call alone, while the statistics accumulate over calls.
    if (p.scheduler) d.preparation_ms = elapsed;
    if (p.stats != nullptr) p.stats->propose += elapsed;
}

}  // namespace

// Clears the draft without releasing anything, so one that already owns buffers must go through
// keel_dspark_draft_free first. For an engine without DSpark the pointers stay null and
// hostScratchOk later refuses to use them.
void keel_dspark_draft_init(keel_dspark_draft* d, const keel_engine* e) {
    *d = {};
    if (e == nullptr || e->support_kind != KEEL_SUPPORT_DSPARK || !e->dspark_enabled) return;
    const keel_model_variant& v = keel_active_variant;
    d->row_logits = static_cast<float*>(xcalloc(v.n_vocab + 1, sizeof(float)));
    d->vocab_scratch = static_cast<float*>(xcalloc(v.n_vocab + 1, sizeof(float)));
    // Room for one head row plus one Markov embedding, the layout confidenceInput fills.
    d->hidden_count = v.n_embd + e->dspark.markov_rank;
    d->hidden = static_cast<float*>(xcalloc(d->hidden_count, sizeof(float)));
}

// Zeroing afterwards makes a repeated call free only null pointers.
void keel_dspark_draft_free(keel_dspark_draft* d) {
    std::free(d->row_logits);
    std::free(d->vocab_scratch);
    std::free(d->hidden);
    *d = {};
}

// Prepares the draft that follows `token` at position `pos` and leaves it in the session; success
// shows only in the draft's `valid` and `length`. A null session or engine returns with nothing
// changed.
void keel_session_prepare_dspark_draft(keel_session* s, std::int32_t token, u32 pos) {
    if (s == nullptr || s->engine == nullptr) return;
    const base::Switches& sw = base::switches();
    const keel_engine* e = s->engine;
    Prep p{};
    p.s = s;
    p.e = e;
    p.g = &s->graph;
    p.w = &e->dspark;
    p.d = &s->dspark;
    p.support = {e->support.base, e->support.size};
    p.target = {e->model.base, e->model.size};
    p.token = token;
    p.pos = pos;
    // Unlike the truthy() switches, "0" turns the probe on as well; only unset or empty leaves it
    // off.
    p.probe = sw.keel_dspark_probe && !sw.keel_dspark_probe->empty();
    p.runtime = e->dspark_enabled;
    p.fake = p.runtime && truthy(sw.keel_dspark_fake_argmax_proposal);
    p.scheduler = sw.keel_dspark_scheduler;
    p.theta = e->dspark_confidence;
    p.stats = keel_dspark_stats_enabled() ? &s->dspark_stats : nullptr;
    for (std::int32_t& t : p.proposals) t = -1;
    const Clock::time_point t0 = Clock::now();

    keel_dspark_draft& d = s->dspark;
    // The previous draft is withdrawn before anything can fail, so each early exit leaves no draft
    // rather than an old one. The token array is not cleared, which makes `length` the limit for
    // readers.
    d.valid = 0;
    d.length = 0;
    d.confidence0 = 0.0f;
    d.confidence0_valid = 0;
    d.scored = 0;
    if (p.scheduler) d.preparation_ms = 0.0;
    // Skips apply to real drafting only; a fake run ignores the count and leaves it unspent.
    if (p.runtime && !p.fake && p.scheduler) {
        d.scheduler_skip = 0;
        if (d.skip_count > 0) {
            skipPath(p);
            finish(p, t0);
            return;
        }
    }
    if (!p.probe && !p.runtime) {
        finish(p, t0);
        return;
    }
    checkCapture(p);
    // Fast mode is for plain runtime drafting; a probe or fake run takes the separately reported
    // route.
    seedAndBlock(p, p.runtime && !p.fake && !p.probe);
    {
        // The window must be settled before the chain, which checks that it ends at `pos` and has
        // room for the block. The inner scope ends the timer before the next phase begins.
        const PhaseTimer timer(p, &keel_dspark_stats::prop_cache);
        prepareWindow(p);
    }
    if (p.probe) attentionProbe(p);
    {
        const PhaseTimer timer(p, &keel_dspark_stats::prop_chain);
        stageChain(p);
    }
    headAndProposals(p);
    finish(p, t0);
}
