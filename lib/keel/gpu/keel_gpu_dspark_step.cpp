#include "keel/gpu/keel_gpu_dspark_step.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_dspark_prepare.h"
#include "keel/gpu/keel_gpu_dspark_scheduler.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_spec_frontier.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using i32 = std::int32_t;
using Clock = std::chrono::steady_clock;

struct Step {
    keel_session* s;
    keel_dspark_draft* d;
    bool scheduler, log;
    Clock::time_point t0;
    i32 eos;
    i32* out;
    i32 out_cap;
    char* error;
    std::size_t error_size;
    i32 draft[KEEL_DSPARK_MAX_DRAFT];
    i32 n;
};

void clearDraft(keel_dspark_draft* d) {
    d->valid = 0;
    d->length = 0;
}

// The preparation's time and the step's so far, while the scheduler is on.
double extraMs(const Step& st) {
    if (!st.scheduler) return 0.0;
    return st.d->preparation_ms + std::chrono::duration<double, std::milli>(Clock::now() - st.t0).count();
}

void note(Step& st, u32 accepted, bool no_draft) {
    keel_dspark_scheduler_note(&st.s->dspark_scheduler, st.d, accepted, no_draft, extraMs(st), st.d->last_decode_ms);
}

keel_gpu_model targetModel(const keel_session* s) { return {s->engine->model.base, s->engine->model.size}; }

// The verifier failed or the state it left was rejected: the token list,
// the capture and the frontier as before the step. False after its error.
bool rollBack(Step& st, const keel_spec_frontier& frontier, u32 c0) {
    keel_session* s = st.s;
    s->tokens.length = c0;
    clearDraft(st.d);
    if (s->engine->backend != KEEL_BACKEND_CPU && s->graph.dspark.enabled) keel_gpu_graph_dspark_capture_clear(&s->graph);
    if (keel_spec_frontier_restore(&frontier, s)) return true;
    std::snprintf(st.error, st.error_size, "DSpark verifier rollback failed");
    s->valid = 0;
    return false;
}

// The verified prefix of m tokens decoded again one by one (up to the
// output's room and the first eos). Returns the step's result.
i32 replay(Step& st, i32 m) {
    keel_session* s = st.s;
    const keel_gpu_model model = targetModel(s);
    const i32 c = std::min(m, st.out_cap - 1);
    i32 k = 0;
    while (k < c && (k == 0 || st.draft[k - 1] != st.eos)) ++k;
    for (i32 i = 0; i < k; ++i) {
        const auto position = static_cast<u32>(s->tokens.length);
        if (!keel_gpu_graph_eval_token(&s->graph, model, &s->engine->weights, st.draft[i], position, st.d->row_logits)) {
            std::snprintf(st.error, st.error_size, "%s decode failed", keel_backend_name(s->engine->backend));
            s->valid = 0;
            return -1;
        }
        keel_tokens_push(&s->tokens, st.draft[i]);
        st.out[1 + i] = st.draft[i];
    }
    if (k >= 1) {
        std::memcpy(s->logits, st.d->row_logits, sizeof(float) * keel_active_variant.n_vocab);
        s->valid = 1;
        keel_session_dspark_capture_note_checkpoint(s);
    }
    note(st, static_cast<u32>(k), false);
    if (st.log) std::fprintf(stderr, "keel: DSpark spec partial drafted=%d verified=%d accepted=%d\n", st.n, m, k + 1);
    return k + 1;
}

i32 verifierUnavailable(const Step& st, bool snapshot, bool mutated) {
    if (st.log)
        std::fprintf(stderr, "keel: DSpark spec verifier unavailable frontier=%d row_logits=%d row_tops=1 mutated=%d\n", snapshot ? 1 : 0,
                     st.d->row_logits != nullptr ? 1 : 0, mutated ? 1 : 0);
    return 1;
}

// Steps 6 onward: the first token's check, the verification and the commit.
i32 verifyAndCommit(Step& st) {
    keel_session* s = st.s;
    const i32 base = keel_logits_argmax(s->logits, keel_active_variant.n_vocab);
    if (base != st.draft[0]) {
        note(st, 0, false);
        if (st.log) std::fprintf(stderr, "keel: DSpark spec miss first draft=%d base=%d\n", st.draft[0], base);
        return 1;
    }
    if (base == st.eos) st.n = 1;
    keel_spec_frontier frontier{};
    const bool snapshot = keel_spec_frontier_snapshot(&frontier, s);
    if (!snapshot || st.d->row_logits == nullptr) return verifierUnavailable(st, snapshot, false);
    const auto c0 = static_cast<u32>(s->tokens.length);
    for (i32 i = 0; i < st.n; ++i) keel_tokens_push(&s->tokens, st.draft[i]);
    i32 tops[KEEL_DSPARK_MAX_DRAFT] = {};
    const u32 n = static_cast<u32>(st.n);
    if (!keel_spec_verify_suffix_tops(&s->graph, targetModel(s), &s->engine->weights, &s->tokens, c0, n, false, true, n >= 2 ? tops : nullptr,
                                      nullptr)) {
        if (!rollBack(st, frontier, c0)) return -1;
        return verifierUnavailable(st, true, true);
    }
    i32 m = 1;
    while (m < st.n && tops[m - 1] == st.draft[m]) ++m;
    if (m < st.n || !keel_spec_read_logits_row(&s->graph, n - 1, st.d->row_logits)) {
        if (!rollBack(st, frontier, c0)) return -1;
        return replay(st, m);
    }
    // The whole draft holds: the verifier's state and its last logits row stay.
    std::memcpy(s->logits, st.d->row_logits, sizeof(float) * keel_active_variant.n_vocab);
    i32 k = 0;
    while (k < st.n) {
        st.out[1 + k] = st.draft[k];
        if (st.draft[k++] == st.eos) break;
    }
    s->valid = 1;
    keel_session_dspark_capture_note_checkpoint(s);
    note(st, static_cast<u32>(k), false);
    if (st.log) std::fprintf(stderr, "keel: DSpark spec accept drafted=%d accepted=%d\n", st.n, k + 1);
    return k + 1;
}

}  // namespace

i32 keel_session_eval_dspark_speculative_argmax(keel_session* s, i32 max_tokens, i32 eos, i32* out, i32 out_cap, char* error,
                                                std::size_t error_size) {
    const base::Switches& sw = base::switches();
    Step st{};
    st.s = s;
    st.d = &s->dspark;
    st.scheduler = sw.keel_dspark_scheduler;
    st.log = sw.keel_dspark_spec_log;
    st.t0 = Clock::now();
    st.eos = eos;
    st.out = out;
    st.out_cap = out_cap;
    st.error = error;
    st.error_size = error_size;
    keel_dspark_draft& d = *st.d;
    if (st.log)
        std::fprintf(stderr, "keel: DSpark spec enter accepted=1 max=%d valid=%d len=%u pos=%d\n", max_tokens, d.valid, d.length,
                     s->tokens.length);
    if (!d.valid || d.length == 0) {
        clearDraft(&d);
        note(st, 0, true);
        if (st.log) std::fputs("keel: DSpark spec skip no-draft\n", stderr);
        return 1;
    }
    const std::int64_t room = static_cast<std::int64_t>(s->ctx) - static_cast<std::int64_t>(s->tokens.length) - 1;
    const std::int64_t n = std::min({static_cast<std::int64_t>(d.length), std::int64_t{max_tokens} - 1, std::int64_t{out_cap} - 1, room});
    if (n < 1) {
        clearDraft(&d);
        if (st.log) std::fputs("keel: DSpark spec skip no-room\n", stderr);
        return 1;
    }
    st.n = static_cast<i32>(n);
    for (i32 i = 0; i < st.n; ++i) {
        st.draft[i] = d.tokens[i];
        if (st.draft[i] < 0 || static_cast<u32>(st.draft[i]) >= keel_active_variant.n_vocab) {
            clearDraft(&d);
            if (st.log) std::fprintf(stderr, "keel: DSpark spec skip invalid-draft index=%d token=%d\n", i, st.draft[i]);
            return 1;
        }
    }
    clearDraft(&d);
    return verifyAndCommit(st);
}
