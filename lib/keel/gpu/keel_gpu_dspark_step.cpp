/*
 * Runs one speculative step: it takes the session's pending draft, has the target model verify it
 * in one pass and commits the tokens both agree on. The entry point fills a Step, runStep cuts,
 * checks and consumes the draft, and verifyAndCommit compares the first token with logits the
 * session already holds before it pays for a snapshot and the verifier. A full match keeps the
 * verifier's state; a shorter one goes through rollBack and then replay. Results count the token
 * that precedes the draft, so 1 means no draft token was committed and -1 an error that left the
 * session invalid.
 */
#include "keel/gpu/keel_gpu_dspark_step.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_dspark_prepare.h"
#include "keel/gpu/keel_gpu_dspark_scheduler.h"
#include "keel/gpu/keel_gpu_dspark_stats.h"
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

// The working state of a single step, living on the entry point's stack and borrowing its
// pointers. The draft is a copy because the session's own is cleared before verification; n is the
// count of its tokens still in play and can shrink to 1 when the first is eos.
struct Step {
    keel_session* s;
    keel_dspark_draft* d;
    keel_dspark_stats* stats;  // null while KEEL_DSPARK_STATS is off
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

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A step that committed no draft token.
void countNone(Step& st, std::uint64_t keel_dspark_stats::* outcome) {
    if (st.stats == nullptr) return;
    ++(st.stats->*outcome);
    keel_dspark_stats_hist(st.stats->accepted_len_hist, 0);
}

// A step that committed k draft tokens of its n.
void countAccepted(Step& st, i32 k) {
    if (st.stats == nullptr) return;
    if (k == 0) {
        keel_dspark_stats_hist(st.stats->accepted_len_hist, 0);
        return;
    }
    // Full is judged against n as it stands now, so a draft shortened to a lone eos counts as full
    // when that token is accepted.
    ++(k == st.n ? st.stats->full : st.stats->partial);
    st.stats->accepted_draft += static_cast<std::uint64_t>(k);
    keel_dspark_stats_hist(st.stats->accepted_len_hist, static_cast<std::uint64_t>(k));
}

// Only the validity and the length are reset; the preparation and decode times stay, because note
// still reads them after the draft is consumed.
void clearDraft(keel_dspark_draft* d) {
    d->valid = 0;
    d->length = 0;
}

// The preparation's time and the step's so far, while the scheduler is on.
double extraMs(const Step& st) {
    // The preparation ran before t0 was taken, so its time has to be added to the step's own.
    if (!st.scheduler) return 0.0;
    return st.d->preparation_ms + msSince(st.t0);
}

void note(Step& st, u32 accepted, bool no_draft) {
    const double decode_ms = st.d->last_decode_ms;
    keel_dspark_scheduler_note(&st.s->dspark_scheduler, st.d, accepted, no_draft, extraMs(st), decode_ms);
    // Each accepted token is valued as one ordinary decode avoided, so 3 tokens at 20 ms add 60
    // ms. The finite check keeps one bad measurement from spoiling the running sum.
    if (st.stats != nullptr && st.scheduler && accepted != 0 && decode_ms > 0.0 && std::isfinite(decode_ms))
        st.stats->saved += decode_ms * accepted;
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
    // Without the restore the graph may no longer match the shortened token list, so the session
    // is marked invalid and the callers return -1.
    std::snprintf(st.error, st.error_size, "DSpark verifier rollback failed");
    s->valid = 0;
    countNone(st, &keel_dspark_stats::errors);
    return false;
}

// The verified prefix of m tokens decoded again one by one (up to the
// output's room and the first eos). Returns the step's result.
i32 replay(Step& st, i32 m) {
    // The verifier also ran over the rejected tokens, so after the restore the good prefix is
    // decoded afresh, which leaves the graph and the logits at the last accepted token. With m = 2
    // and no eos, out[1] and out[2] are written and 3 is returned.
    keel_session* s = st.s;
    const keel_gpu_model model = targetModel(s);
    const i32 c = std::min(m, st.out_cap - 1);
    // The eos itself is kept and the tokens behind it are dropped: [7, eos, 9] with m = 3 gives k
    // = 2.
    i32 k = 0;
    while (k < c && (k == 0 || st.draft[k - 1] != st.eos)) ++k;
    const Clock::time_point started = Clock::now();
    for (i32 i = 0; i < k; ++i) {
        // Taken from the list on every pass, since the push below moves it on by one.
        const auto position = static_cast<u32>(s->tokens.length);
        if (!keel_gpu_graph_eval_token(&s->graph, model, &s->engine->weights, st.draft[i], position, st.d->row_logits)) {
            std::snprintf(st.error, st.error_size, "%s decode failed", keel_backend_name(s->engine->backend));
            s->valid = 0;
            if (st.stats != nullptr) st.stats->replay += msSince(started);
            countNone(st, &keel_dspark_stats::errors);
            return -1;
        }
        // Pushed only once the decode has succeeded, so the list does not name a token the graph
        // has not processed.
        keel_tokens_push(&s->tokens, st.draft[i]);
        st.out[1 + i] = st.draft[i];
    }
    if (st.stats != nullptr) st.stats->replay += msSince(started);
    countAccepted(st, k);
    if (k >= 1) {
        // The row now holds the prediction after the last accepted token, which the next step's
        // first-token check reads from the session.
        std::memcpy(s->logits, st.d->row_logits, sizeof(float) * keel_active_variant.n_vocab);
        s->valid = 1;
        keel_session_dspark_capture_note_checkpoint(s);
    }
    note(st, static_cast<u32>(k), false);
    if (st.log) std::fprintf(stderr, "keel: DSpark spec partial drafted=%d verified=%d accepted=%d\n", st.n, m, k + 1);
    return k + 1;
}

// Not an error for the caller: it is reached either before the draft was pushed or after a
// successful rollback, so the result is 1 and ordinary decoding can go on.
i32 verifierUnavailable(Step& st, bool snapshot, bool mutated) {
    countNone(st, &keel_dspark_stats::verifier_unavailable);
    if (st.log)
        std::fprintf(stderr, "keel: DSpark spec verifier unavailable frontier=%d row_logits=%d row_tops=1 mutated=%d\n", snapshot ? 1 : 0,
                     st.d->row_logits != nullptr ? 1 : 0, mutated ? 1 : 0);
    return 1;
}

// Steps 6 onward: the first token's check, the verification and the commit.
i32 verifyAndCommit(Step& st) {
    keel_session* s = st.s;
    // The session's logits already hold the target's choice for the next position, so a wrong
    // first token is found without any decode.
    const i32 base = keel_logits_argmax(s->logits, keel_active_variant.n_vocab);
    if (base != st.draft[0]) {
        countNone(st, &keel_dspark_stats::miss_first);
        note(st, 0, false);
        if (st.log) std::fprintf(stderr, "keel: DSpark spec miss first draft=%d base=%d\n", st.draft[0], base);
        return 1;
    }
    // Nothing may follow eos, so verifying the rest of the draft would be wasted work.
    if (base == st.eos) st.n = 1;
    keel_spec_frontier frontier{};
    const Clock::time_point snapshot_start = Clock::now();
    // Has to come before the tokens are pushed and the verifier runs, as rollBack depends on the
    // state saved here.
    const bool snapshot = keel_spec_frontier_snapshot(&frontier, s);
    if (st.stats != nullptr) st.stats->snapshot += msSince(snapshot_start);
    // Both the full-match read and the replay write into row_logits, so the step cannot finish
    // without that buffer.
    if (!snapshot || st.d->row_logits == nullptr) return verifierUnavailable(st, snapshot, false);
    const auto c0 = static_cast<u32>(s->tokens.length);
    // The verifier reads the draft from the token list, starting at c0. From here on, giving up
    // means going through rollBack.
    for (i32 i = 0; i < st.n; ++i) keel_tokens_push(&s->tokens, st.draft[i]);
    i32 tops[KEEL_DSPARK_MAX_DRAFT] = {};
    const u32 n = static_cast<u32>(st.n);
    keel_spec_verify_timing timing{};
    const Clock::time_point verify_start = Clock::now();
    const bool verified = keel_spec_verify_suffix_tops(&s->graph, targetModel(s), &s->engine->weights, &s->tokens, c0, n, false, true,
                                                       n >= 2 ? tops : nullptr, st.stats != nullptr ? &timing : nullptr);
    if (st.stats != nullptr) {
        st.stats->verify += msSince(verify_start);
        st.stats->verify_upload += timing.upload_ms;
        st.stats->verify_layer += timing.layers_ms;
        st.stats->verify_head += timing.head_ms;
        st.stats->verify_read += timing.read_ms;
        if (timing.fused_head) ++st.stats->verify_fused_head;
    }
    if (!verified) {
        if (!rollBack(st, frontier, c0)) return -1;
        return verifierUnavailable(st, true, true);
    }
    // The first token was matched above, so counting starts at 1; tops[i] is the target's choice
    // after draft[i]. Draft [5, 8, 3, 9] with tops [8, 3, 4] gives m = 3, because 4 differs from
    // 9.
    i32 m = 1;
    while (m < st.n && tops[m - 1] == st.draft[m]) ++m;
    const Clock::time_point read_start = Clock::now();
    // Row n - 1 is the prediction after the last draft token, useful only when the whole draft
    // holds. A failed read is handled like a shorter match: the replay then decodes all n tokens
    // and gets the logits that way.
    const bool read = m == st.n && keel_spec_read_logits_row(&s->graph, n - 1, st.d->row_logits);
    if (st.stats != nullptr && m == st.n) st.stats->verify_read += msSince(read_start);
    if (!read) {
        if (!rollBack(st, frontier, c0)) return -1;
        return replay(st, m);
    }
    // The whole draft holds: the verifier's state and its last logits row stay.
    std::memcpy(s->logits, st.d->row_logits, sizeof(float) * keel_active_variant.n_vocab);
    i32 k = 0;
    while (k < st.n) {
        // The draft was cut to at most out_cap - 1 tokens, so this index stays inside the output;
        // out[0] is left to the caller.
        st.out[1 + k] = st.draft[k];
        if (st.draft[k++] == st.eos) break;
    }
    s->valid = 1;
    keel_session_dspark_capture_note_checkpoint(s);
    countAccepted(st, k);
    note(st, static_cast<u32>(k), false);
    if (st.log) std::fprintf(stderr, "keel: DSpark spec accept drafted=%d accepted=%d\n", st.n, k + 1);
    return k + 1;
}

// Steps 1 to 5: the pending draft's checks, then its verification.
i32 runStep(Step& st, i32 max_tokens) {
    keel_session* s = st.s;
    keel_dspark_draft& d = *st.d;
    if (st.log)
        std::fprintf(stderr, "keel: DSpark spec enter accepted=1 max=%d valid=%d len=%u pos=%d\n", max_tokens, d.valid, d.length,
                     s->tokens.length);
    if (!d.valid || d.length == 0) {
        clearDraft(&d);
        countNone(st, &keel_dspark_stats::no_draft);
        // A first-token miss also reports 0 accepted tokens; the no_draft flag tells the scheduler
        // the two apart.
        note(st, 0, true);
        if (st.log) std::fputs("keel: DSpark spec skip no-draft\n", stderr);
        return 1;
    }
    // Signed 64-bit arithmetic lets a full context come out as zero or less instead of wrapping.
    // One is taken off each limit: length 6, max_tokens 4, out_cap 10 and room 5 give n = 3.
    const std::int64_t room = static_cast<std::int64_t>(s->ctx) - static_cast<std::int64_t>(s->tokens.length) - 1;
    const std::int64_t n = std::min({static_cast<std::int64_t>(d.length), std::int64_t{max_tokens} - 1, std::int64_t{st.out_cap} - 1, room});
    if (n < 1) {
        clearDraft(&d);
        countNone(st, &keel_dspark_stats::no_room);
        if (st.log) std::fputs("keel: DSpark spec skip no-room\n", stderr);
        return 1;
    }
    st.n = static_cast<i32>(n);
    for (i32 i = 0; i < st.n; ++i) {
        st.draft[i] = d.tokens[i];
        // The negative test comes first because the cast would turn such a token into a large
        // unsigned number. Only the n tokens in use are checked, but one bad token drops the whole
        // draft.
        if (st.draft[i] < 0 || static_cast<u32>(st.draft[i]) >= keel_active_variant.n_vocab) {
            clearDraft(&d);
            countNone(st, &keel_dspark_stats::invalid);
            if (st.log) std::fprintf(stderr, "keel: DSpark spec skip invalid-draft index=%d token=%d\n", i, st.draft[i]);
            return 1;
        }
    }
    if (st.stats != nullptr) {
        st.stats->proposed += static_cast<std::uint64_t>(st.n);
        keel_dspark_stats_hist(st.stats->draft_len_hist, static_cast<std::uint64_t>(st.n));
    }
    // Consumed whatever the outcome, so the same draft cannot be tried again at a later position.
    clearDraft(&d);
    return verifyAndCommit(st);
}

}  // namespace

i32 keel_session_eval_dspark_speculative_argmax(keel_session* s, i32 max_tokens, i32 eos, i32* out, i32 out_cap, char* error,
                                                std::size_t error_size) {
    const base::Switches& sw = base::switches();
    Step st{};
    st.s = s;
    st.d = &s->dspark;
    // Decided once per step, so a step is counted either completely or not at all.
    st.stats = keel_dspark_stats_enabled() ? &s->dspark_stats : nullptr;
    st.scheduler = sw.keel_dspark_scheduler;
    st.log = sw.keel_dspark_spec_log;
    st.t0 = Clock::now();
    st.eos = eos;
    st.out = out;
    st.out_cap = out_cap;
    st.error = error;
    st.error_size = error_size;
    if (st.stats != nullptr) {
        // Counted before the outcome is known, so the average accepted length also covers steps
        // that had no usable draft.
        ++st.stats->cycles;
        ++st.stats->first_tokens;
    }
    const i32 result = runStep(st, max_tokens);
    // Every outcome of runStep returns through here, so failed and skipped steps are timed too.
    if (st.stats != nullptr) st.stats->spec_total += msSince(st.t0);
    return result;
}
