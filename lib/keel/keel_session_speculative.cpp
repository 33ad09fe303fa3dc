// The speculative decode step of a session: the caller's greedy token is
// committed and, with an MTP support model, the MTP head drafts the tokens
// after it, the target verifies them against a snapshot of its frontier,
// and the longest prefix the target would pick greedily is kept. Also the
// MTP half of the ordinary decode: the probe and the first draft. DSpark
// engines hand their step to the DSpark step, GLM ones to the next-token
// cycle.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_dspark_step.h"
#include "keel/gpu/keel_gpu_mtp_step.h"
#include "keel/gpu/keel_gpu_spec_frontier.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;

constexpr int kMaxDrafts = 16;

double now_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

keel_gpu_model target_of(const keel_engine* e) { return {e->model.base, e->model.size}; }
keel_gpu_model support_of(const keel_engine* e) { return {e->support.base, e->support.size}; }

u32 vocab() { return keel_active_variant.n_vocab; }

// The MTP head's two best logits: a larger value demotes the top, one
// above the runner-up (not the top) replaces it; ties never displace.
struct Confidence {
    std::int32_t top = -1, runner = -1;
    float margin = 0.0f;
    bool scanned = false;
};

Confidence scan_confidence(const float* logits) {
    Confidence c;
    c.scanned = true;
    float best = 0.0f, second = 0.0f;
    for (u32 i = 0; i < vocab(); ++i) {
        const float x = logits[i];
        if (c.top < 0 || x > best) {
            c.runner = c.top;
            second = best;
            c.top = static_cast<std::int32_t>(i);
            best = x;
        } else if (c.runner < 0 || x > second) {
            c.runner = static_cast<std::int32_t>(i);
            second = x;
        }
    }
    c.margin = c.runner >= 0 ? best - second : 0.0f;
    return c;
}

// The margin below which two drafts commit only the first: the engine's,
// or KEEL_MTP_MIN_MARGIN when it starts with a number of 0 or more.
float margin_threshold(const keel_engine* e) {
    const std::optional<std::string>& text = base::switches().keel_mtp_min_margin;
    if (!text || text->empty()) return e->mtp_min_margin;
    char* end = nullptr;
    const float value = std::strtof(text->c_str(), &end);
    return end != text->c_str() && value >= 0.0f ? value : e->mtp_min_margin;
}

// One call's state: the session, its drafts and the frontier bookkeeping.
struct Step {
    keel_session* s;
    keel_engine* e;
    keel_gpu_graph* g;
    std::int32_t eos;
    std::int32_t* out;
    int out_cap;
    char* error;
    std::size_t error_size;
    std::int32_t drafts[kMaxDrafts];
    int drafted = 0;
    u32 saved = 0;  // the draft ring's row count before drafting
    u32 pos0 = 0;   // the token count before any draft is appended
    bool timing = false, spec_log = false;
    double t0 = 0.0, t_draft = 0.0;

    const char* backend() const { return keel_backend_name(e->backend); }
    u32 count() const { return static_cast<u32>(s->tokens.length); }

    int fail(const char* format) {
        tp_set_err(error, error_size, format, backend());
        s->valid = 0;
        return -1;
    }

    // The token list back at pos0, the DSpark capture's checkpoint dropped.
    void rollback() {
        s->tokens.length = static_cast<std::int32_t>(pos0);
        if (g->dspark.enabled) keel_gpu_graph_dspark_capture_clear(g);
    }

    // `k` committed drafts (already appended) with the logits after them.
    void commit(const float* logits, int k) {
        std::copy(logits, logits + vocab(), s->logits);
        for (int i = 0; i < k; ++i) {
            out[1 + i] = drafts[i];
            if (drafts[i] == eos) break;
        }
        s->valid = 1;
        g->spec_raw_rows = std::min(saved + static_cast<u32>(k), g->raw_window);
        keel_session_dspark_capture_note_checkpoint(s);
    }

    void append(int k) {
        for (int i = 0; i < k; ++i) keel_tokens_push(&s->tokens, drafts[i]);
    }

    // One-token decode with full logits into `logits`.
    bool decode(std::int32_t token, float* logits) {
        return keel_gpu_graph_eval_token(g, target_of(e), &e->weights, token, count(), logits);
    }
};

// The target decodes the drafts one by one (top-only) for as long as its
// choice agrees with them, from pos0 with the input token's logits.
int sequential_fallback(Step& st) {
    keel_session* s = st.s;
    const double started = now_ms();
    const std::int32_t base = keel_logits_argmax(s->logits, vocab());
    const int limit = std::min(st.drafted - 1, st.out_cap - 2);
    int verified = 0;
    if (base != st.drafts[0]) {
        if (st.spec_log) {
            std::fprintf(stderr, "keel: mtp spec seq miss at=%d draft=%d base=%d drafted=%d accepted=%d\n", 0, st.drafts[0], base,
                         st.drafted, 1);
        }
    } else {
        std::int32_t top = -1;
        if (!keel_spec_eval_token_top(st.g, target_of(st.e), &st.e->weights, base, st.count(), &top)) return st.fail("%s decode failed");
        keel_tokens_push(&s->tokens, base);
        st.out[1] = base;
        verified = 1;
        for (int k = 0; base != st.eos && k < limit; ++k) {
            const std::int32_t next = st.drafts[k + 1];
            if (top != next) {
                if (st.spec_log) {
                    std::fprintf(stderr, "keel: mtp spec seq miss at=%d draft=%d base=%d drafted=%d accepted=%d\n", k + 1, next, top,
                                 st.drafted, k + 2);
                }
                break;
            }
            if (!keel_spec_eval_token_top(st.g, target_of(st.e), &st.e->weights, next, st.count(), &top)) {
                return st.fail("%s decode failed");
            }
            keel_tokens_push(&s->tokens, next);
            st.out[k + 2] = next;
            verified = k + 2;
            if (next == st.eos) break;
        }
        if (keel_gpu_tensor_read(st.g->logits, 0, s->logits, 4ull * vocab()) == 0) return st.fail("%s logits readback failed");
    }
    st.g->spec_raw_rows = std::min(st.saved + static_cast<u32>(verified), st.g->raw_window);
    if (verified >= 1) keel_session_dspark_capture_note_checkpoint(s);
    const double now = now_ms();
    if (st.timing) {
        std::fprintf(stderr, "keel: mtp timing seq drafted=%d verified=%d draft=%.3f ms verify=%.3f ms total=%.3f ms\n", st.drafted,
                     verified, st.t_draft - st.t0, now - started, now - st.t0);
    }
    if (st.spec_log && verified == st.drafted) {
        std::fprintf(stderr, "keel: mtp spec seq accept drafted=%d accepted=%d\n", st.drafted, verified + 1);
    } else if (st.spec_log) {
        std::fprintf(stderr, "keel: mtp spec seq partial drafted=%d verified=%d accepted=%d\n", st.drafted, verified, verified + 1);
    }
    return verified + 1;
}

// A restore after a failed verification: the sequential fallback from the
// snapshot's frontier, or -1 with the timeline dropped when the restore
// itself fails (the next sync then prefills afresh).
int restore_and_fall_back(Step& st, const keel_spec_frontier& frontier, const char* message) {
    if (!keel_spec_frontier_restore(&frontier, st.s)) {
        tp_set_err(st.error, st.error_size, "MTP frontier restore failed");
        st.s->valid = 0;
        return -1;
    }
    if (st.spec_log) std::fputs(message, stderr);
    return sequential_fallback(st);
}

// Two drafts through the exact two-token verifier (the decode layers).
int exact_two(Step& st) {
    static const char* const kFallback = "keel: mtp decode2 verifier failed, falling back to sequential\n";
    const u32 V = vocab();
    keel_spec_frontier frontier{};
    std::vector<float> after0(V), after1(V);
    const double t_snap = now_ms();
    if (!keel_spec_frontier_snapshot(&frontier, st.s)) {
        if (st.spec_log) std::fputs(kFallback, stderr);
        return sequential_fallback(st);
    }
    const double t_verify = now_ms();
    std::int32_t top = -1;
    const bool verified = keel_spec_verify_decode2_exact(st.g, target_of(st.e), &st.e->weights, st.drafts[0], st.drafts[1], st.pos0, &top,
                                                         after0.data(), after1.data());
    const double t_verified = now_ms();
    if (!verified) {
        st.rollback();
        return restore_and_fall_back(st, frontier, kFallback);
    }
    if (top == st.drafts[1]) {
        st.append(2);
        st.commit(after1.data(), 2);
        if (st.timing) {
            std::fprintf(stderr,
                         "keel: mtp timing decode2 drafted=2 committed=2 draft=%.3f ms snapshot=%.3f ms verify=%.3f ms total=%.3f ms\n",
                         st.t_draft - st.t0, t_verify - t_snap, t_verified - t_verify, now_ms() - st.t0);
        }
        return 3;
    }
    st.rollback();
    if (!keel_spec_frontier_commit_prefix1(st.s)) return restore_and_fall_back(st, frontier, kFallback);
    st.append(1);
    st.commit(after0.data(), 1);
    if (st.timing) {
        const double now = now_ms();
        std::fprintf(stderr,
                     "keel: mtp timing decode2 drafted=2 committed=1 draft=%.3f ms snapshot=%.3f ms verify=%.3f ms prefix=%.3f ms total=%.3f "
                     "ms\n",
                     st.t_draft - st.t0, t_verify - t_snap, t_verified - t_verify, now - t_verified, now - st.t0);
    }
    return 2;
}

// The batched verifier over every draft, then the commit of the agreed
// prefix: the verifier's own row when all agree, else the prefix-1 state,
// a lone decode or a second pass over the agreed prefix after a restore.
class Batched {
public:
    explicit Batched(Step& st) : st_(st), scratch_(vocab()) {}

    int run(const Confidence& confidence) {
        const base::Switches& sw = base::switches();
        const bool strict = sw.keel_mtp_strict;
        const int n = st_.drafted;
        capture_prefix1_ = strict ? sw.keel_mtp_capture_prefix1 : n == 2;
        exact_replay_ = sw.keel_mtp_exact_replay;
        want_snapshot_ = n > 2 || (n == 2 && (exact_replay_ || !capture_prefix1_)) || sw.keel_mtp_force_snapshot;
        t_snap_ = now_ms();
        if (want_snapshot_) {
            snapshot_ = keel_spec_frontier_snapshot(&frontier_, st_.s);
            if (!snapshot_) return fall_back();
        }
        t_verify_ = now_ms();
        st_.append(n);
        std::int32_t tops[kMaxDrafts] = {};
        if (!keel_spec_verify_suffix_tops(st_.g, target_of(st_.e), &st_.e->weights, &st_.s->tokens, st_.pos0, static_cast<u32>(n),
                                          capture_prefix1_, false, tops, nullptr)) {
            return verifier_failure();
        }
        t_verified_ = now_ms();
        int committed = 1;
        while (committed < n && tops[committed - 1] == st_.drafts[committed]) ++committed;
        if (sw.keel_mtp_conf_log) {
            std::fprintf(stderr,
                         "keel: mtp conf drafted=%d committed=%d mtp_top=%d runner=%d margin=%.6f target_next=%d draft_next=%d\n", n,
                         committed, confidence.top, confidence.runner, static_cast<double>(confidence.margin), n > 1 ? tops[0] : -1,
                         n > 1 ? st_.drafts[1] : -1);
        }
        if (snapshot_ && exact_replay_) return replay_exactly(committed);
        if (committed == n && keel_spec_read_logits_row(st_.g, static_cast<u32>(n - 1), scratch_.data())) {
            st_.commit(scratch_.data(), n);
            if (st_.timing) {
                std::fprintf(stderr,
                             "keel: mtp timing micro drafted=%d committed=%d draft=%.3f ms snapshot=%.3f ms verify=%.3f ms total=%.3f ms\n", n,
                             n, st_.t_draft - st_.t0, t_verify_ - t_snap_, t_verified_ - t_verify_, now_ms() - st_.t0);
            }
            return n + 1;
        }
        return partial(committed);
    }

private:
    int fall_back() {
        if (st_.spec_log) std::fputs(kFallback, stderr);
        return sequential_fallback(st_);
    }

    int verifier_failure() {
        st_.rollback();
        if (snapshot_) return restore_and_fall_back(st_, frontier_, kFallback);
        tp_set_err(st_.error, st_.error_size, "MTP verifier failed");
        st_.s->valid = 0;
        st_.g->spec_raw_rows = std::min(st_.saved, st_.g->raw_window);
        return -1;
    }

    // The agreed drafts decoded again one by one after a restore.
    int replay_exactly(int committed) {
        st_.rollback();
        if (!keel_spec_frontier_restore(&frontier_, st_.s)) return verifier_failure();
        for (int k = 0; k < committed; ++k) {
            if (!st_.decode(st_.drafts[k], scratch_.data())) return verifier_failure();
            keel_tokens_push(&st_.s->tokens, st_.drafts[k]);
        }
        st_.commit(scratch_.data(), committed);
        return committed + 1;
    }

    int partial(int committed) {
        const int n = st_.drafted;
        st_.rollback();
        if (n == 2 && committed == 1 && capture_prefix1_) {
            const double started = now_ms();
            if (!keel_spec_frontier_commit_prefix1(st_.s) || !keel_spec_read_logits_row(st_.g, 0, scratch_.data())) {
                return verifier_failure();
            }
            st_.append(1);
            st_.commit(scratch_.data(), 1);
            if (st_.timing) {
                const double now = now_ms();
                std::fprintf(stderr,
                             "keel: mtp timing micro drafted=%d committed=%d draft=%.3f ms snapshot=%.3f ms verify=%.3f ms prefix=%.3f ms "
                             "total=%.3f ms noreplay=1\n",
                             2, 1, st_.t_draft - st_.t0, t_verify_ - t_snap_, t_verified_ - t_verify_, now - started, now - st_.t0);
            }
            return 2;
        }
        if (!snapshot_ || !keel_spec_frontier_restore(&frontier_, st_.s)) return verifier_failure();
        if (n == 2 && committed == 1) {
            if (!st_.decode(st_.drafts[0], scratch_.data())) return verifier_failure();
            st_.append(1);
            st_.commit(scratch_.data(), 1);
            if (st_.timing) {
                const double now = now_ms();
                std::fprintf(stderr,
                             "keel: mtp timing micro drafted=%d committed=%d draft=%.3f ms snapshot=%.3f ms verify=%.3f ms exact_replay=%.3f ms "
                             "total=%.3f ms\n",
                             2, 1, st_.t_draft - st_.t0, t_verify_ - t_snap_, t_verified_ - t_verify_, now - t_verified_, now - st_.t0);
            }
            return 2;
        }
        st_.append(committed);
        std::int32_t tops[kMaxDrafts] = {};
        if (!keel_spec_verify_suffix_tops(st_.g, target_of(st_.e), &st_.e->weights, &st_.s->tokens, st_.pos0, static_cast<u32>(committed),
                                          false, false, tops, nullptr) ||
            !keel_spec_read_logits_row(st_.g, static_cast<u32>(committed - 1), scratch_.data())) {
            return verifier_failure();
        }
        st_.commit(scratch_.data(), committed);
        if (st_.timing) {
            const double now = now_ms();
            std::fprintf(stderr,
                         "keel: mtp timing micro drafted=%d committed=%d draft=%.3f ms snapshot=%.3f ms verify=%.3f ms replay=%.3f ms total=%.3f "
                         "ms\n",
                         n, committed, st_.t_draft - st_.t0, t_verify_ - t_snap_, t_verified_ - t_verify_, now - t_verified_, now - st_.t0);
        }
        return committed + 1;
    }

    static constexpr const char* kFallback = "keel: mtp spec micro verifier failed, falling back to sequential\n";
    Step& st_;
    std::vector<float> scratch_;
    keel_spec_frontier frontier_{};
    bool capture_prefix1_ = false, exact_replay_ = false, want_snapshot_ = false, snapshot_ = false;
    double t_snap_ = 0.0, t_verify_ = 0.0, t_verified_ = 0.0;
};

// Two drafts whose second the MTP head is unsure of: the first alone.
int commit_first_alone(Step& st, const Confidence& c, float threshold) {
    std::vector<float> logits(vocab());
    const double t_verify = now_ms();
    if (!st.decode(st.drafts[0], logits.data())) return st.fail("%s decode failed");
    st.append(1);
    st.commit(logits.data(), 1);
    if (st.timing) {
        const double now = now_ms();
        std::fprintf(stderr,
                     "keel: mtp timing margin-skip drafted=2 committed=1 margin=%.3f threshold=%.3f draft=%.3f ms verify=%.3f ms total=%.3f ms\n",
                     static_cast<double>(c.margin), static_cast<double>(threshold), st.t_draft - st.t0, now - t_verify, now - st.t0);
    }
    return 2;
}

// Drafts 1 .. depth - 1 after the pending one, chained through the MTP
// head's own streams (A and B in turn); false when a draft step fails.
bool draft_chain(Step& st, int depth, bool full_logits) {
    keel_session* s = st.s;
    keel_gpu_graph* g = st.g;
    for (int i = 1; i < depth && st.drafts[st.drafted - 1] != st.eos; ++i) {
        keel_gpu_tensor in = g->spec_hc[i % 2 == 1 ? 0 : 1], out = g->spec_hc[i % 2 == 1 ? 1 : 0];
        std::int32_t token = -1;
        float* logits = full_logits ? s->mtp_logits : nullptr;
        if (!keel_gpu_mtp_draft_from_hc(g, target_of(st.e), &st.e->weights, support_of(st.e), &st.e->mtp, in, out, st.drafts[i - 1],
                                        st.count() + static_cast<u32>(i) - 1, logits, &token)) {
            return false;
        }
        if (token < 0 && logits != nullptr) token = keel_logits_argmax(logits, vocab());
        st.drafts[i] = token;
        st.drafted = i + 1;
    }
    return true;
}

// The MTP step after the input token's commit: 1 when there is nothing to
// draft or the first draft misses, else the verified count.
int speculate_mtp(keel_session* s, int max_tokens, std::int32_t eos, std::int32_t* out, int out_cap, char* error, std::size_t error_size) {
    keel_engine* e = s->engine;
    const int n = e->mtp_draft_tokens;
    const long room = static_cast<long>(s->ctx) - s->tokens.length - 1;
    const int depth = static_cast<int>(std::min<long>({n, max_tokens - 1, out_cap - 1, room, kMaxDrafts}));
    if (!e->has_mtp || !s->mtp_draft_ready || n < 2 || depth < 1) return 1;
    Step st{s, e, &s->graph, eos, out, out_cap, error, error_size, {}};
    st.drafts[0] = s->mtp_draft;
    s->mtp_draft_ready = 0;

    const base::Switches& sw = base::switches();
    const bool strict = sw.keel_mtp_strict;
    const float threshold = margin_threshold(e);
    const bool full_logits = sw.keel_mtp_conf_log || sw.keel_mtp_full_logits || (threshold > 0.0f && !strict);
    st.timing = sw.keel_mtp_timing;
    st.spec_log = sw.keel_mtp_spec_log;
    st.t0 = now_ms();

    if (keel_logits_argmax(s->logits, vocab()) != st.drafts[0]) {
        if (st.spec_log) std::fprintf(stderr, "keel: mtp spec miss first draft=%d\n", st.drafts[0]);
        return 1;
    }
    st.saved = st.g->spec_raw_rows;
    st.pos0 = st.count();
    st.drafted = 1;
    if (!draft_chain(st, depth, full_logits)) {
        st.g->spec_raw_rows = st.saved;
        return 1;
    }
    st.t_draft = now_ms();

    Confidence confidence;
    if (sw.keel_mtp_conf_log && st.drafted >= 2) confidence = scan_confidence(s->mtp_logits);
    if (!strict && st.drafted == 2 && threshold > 0.0f) {
        if (!confidence.scanned) confidence = scan_confidence(s->mtp_logits);
        if (confidence.margin < threshold) return commit_first_alone(st, confidence, threshold);
    }
    if (st.drafted == 2 && strict && !sw.keel_mtp_batch_verify) return exact_two(st);
    Batched batched(st);
    return batched.run(confidence);
}

// The input token committed by the ordinary decode; 0, or -1 after its line.
int commit_input(keel_session* s, std::int32_t token, bool prepare, char* error, std::size_t error_size) {
    return keel_session_eval_prepared(s, token, prepare, error, error_size) == 0 ? 0 : -1;
}

// A DSpark step: below the tail minimum (unless the scheduler is off) the
// token is committed alone; otherwise its decode prepares the draft the
// DSpark step verifies.
int speculate_dspark(keel_session* s, std::int32_t token, int max_tokens, std::int32_t eos, std::int32_t* out, int out_cap, char* error,
                     std::size_t error_size) {
    const base::Switches& sw = base::switches();
    const std::uint32_t tail = keel_dspark_scheduler_tail_min_tokens();
    if (sw.keel_dspark_scheduler && static_cast<long>(max_tokens) < static_cast<long>(tail)) {
        if (keel_dspark_stats_enabled()) ++s->dspark_stats.tail_skips;
        if (sw.keel_dspark_spec_log) std::fprintf(stderr, "keel: DSpark scheduler tail skip max=%d min=%u\n", max_tokens, tail);
        if (commit_input(s, token, false, error, error_size) != 0) return -1;
        out[0] = token;
        return 1;
    }
    if (commit_input(s, token, true, error, error_size) != 0) return -1;
    out[0] = token;
    return keel_session_eval_dspark_speculative_argmax(s, max_tokens, eos, out, out_cap, error, error_size);
}

// A GLM step: the next-token cycle when the engine drafts with it and the
// graph is ready, else the token alone.
int speculate_glm(keel_session* s, std::int32_t token, std::int32_t* out, int out_cap, char* error, std::size_t error_size) {
    if (s->engine->glm_mtp && keel_active_variant.n_nextn_layer > 0 && s->glm_ready) {
        const int committed = keel_session_glm_spec_cycle(s, token, out, out_cap, error, error_size);
        return committed < 0 ? -1 : committed;
    }
    if (commit_input(s, token, false, error, error_size) != 0) return -1;
    out[0] = token;
    return 1;
}

}  // namespace

void keel_session_note_legacy_mtp_probe(keel_session* s, std::int32_t token, bool probe) {
    if (s->engine->support_kind != KEEL_SUPPORT_MTP || !s->mtp_draft_ready) return;
    if (probe) {
        ++s->mtp_probes;
        if (token == s->mtp_draft) ++s->mtp_probe_hits;
        std::fprintf(stderr, "keel: mtp probe token=%d draft=%d hit=%llu/%llu\n", token, s->mtp_draft,
                     static_cast<unsigned long long>(s->mtp_probe_hits), static_cast<unsigned long long>(s->mtp_probes));
    }
    s->mtp_draft_ready = 0;
}

void keel_session_prepare_mtp_draft(keel_session* s, std::int32_t token, u32 position) {
    keel_engine* e = s->engine;
    const bool probe = base::switches().keel_mtp_probe;
    if (e->support_kind != KEEL_SUPPORT_MTP || !e->has_mtp || s->mtp_logits == nullptr || (e->mtp_draft_tokens < 2 && !probe)) return;
    keel_gpu_graph* g = &s->graph;
    float* logits = base::switches().keel_mtp_full_logits ? s->mtp_logits : nullptr;
    std::int32_t draft = -1;
    if (!keel_gpu_mtp_draft_from_hc(g, target_of(e), &e->weights, support_of(e), &e->mtp, g->hc_cur, g->spec_hc[0], token, position, logits,
                                    &draft)) {
        if (probe) std::fputs("keel: mtp probe draft failed\n", stderr);
        return;
    }
    if (draft < 0 && logits != nullptr) draft = keel_logits_argmax(logits, vocab());
    s->mtp_draft = draft;
    s->mtp_draft_ready = 1;
}

int keel_session_eval_speculative_argmax(keel_session* s, std::int32_t token, int max_tokens, std::int32_t eos, std::int32_t* out,
                                         int out_cap, char* error, std::size_t error_size) {
    if (s == nullptr || out == nullptr || max_tokens < 1 || out_cap < 1) return 0;
    const keel_engine* e = s->engine;
    const bool dspark = e->support_kind == KEEL_SUPPORT_DSPARK;
    // The CPU and a tensor-parallel pair commit one token a step here.
    if (e->backend == KEEL_BACKEND_CPU || e->tp_link != nullptr) {
        if (commit_input(s, token, !dspark, error, error_size) != 0) return -1;
        out[0] = token;
        return 1;
    }
    if (keel_active_variant.arch == KEEL_ARCH_GLM) return speculate_glm(s, token, out, out_cap, error, error_size);
    // A strict DSpark engine, or nothing to draft for: the token alone.
    if (max_tokens < 2 || token == eos || out_cap < 2 || (dspark && e->quality)) {
        if (commit_input(s, token, false, error, error_size) != 0) return -1;
        out[0] = token;
        return 1;
    }
    if (dspark) return speculate_dspark(s, token, max_tokens, eos, out, out_cap, error, error_size);
    if (commit_input(s, token, true, error, error_size) != 0) return -1;
    out[0] = token;
    return speculate_mtp(s, max_tokens, eos, out, out_cap, error, error_size);
}
