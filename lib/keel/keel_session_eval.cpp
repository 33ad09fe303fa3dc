// The decode step: one token at the held count (on the CPU cache, the
// DeepSeek-V4 graph or the GLM graph), its logits, and the mirroring of
// the step to a tensor-parallel peer.
#include <chrono>
#include <cstdio>

#include "base/switches.h"
#include "keel/cpu/keel_decode.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_mtp.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"

namespace {

// The GLM next-n probe, shared by every session of the process: the last
// draft, its hits and probes, and the first position probed (never reset).
struct GlmProbe {
    // True only while `draft` is waiting to be scored. A failed draft step clears it, so the next
    // decode counts no probe.
    bool ready = false;
    std::int32_t draft = -1;
    int hits = 0, probes = 0;
    // UINT32_MAX means no position has been probed yet, because 0 is a valid position.
    std::uint32_t anchor = UINT32_MAX;
};
GlmProbe glm_probe;

// Under KEEL_GLM_MTP_PROBE, after the decode of position p: scores the last
// draft against the target's pick, then drafts the token after that pick.
void probe_glm_mtp(keel_session* s, std::uint32_t p) {
    if (!base::switches().keel_glm_mtp_probe || keel_active_variant.n_nextn_layer == 0) return;
    const std::int32_t pick = keel_session_argmax(s);
    GlmProbe& probe = glm_probe;
    // After position 10 is decoded, the pick is the token for 11 and the draft is for 12. The
    // decode of 11 picks the token for 12, and that pick scores the draft. The comparison
    // therefore has to come before the new draft replaces the old one.
    if (probe.ready) {
        ++probe.probes;
        if (probe.draft == pick) ++probe.hits;
        if (probe.probes % 16 == 0)
            std::fprintf(stderr, "keel: glm mtp probe: %d/%d hits (%.1f%%)\n", probe.hits, probe.probes,
                         probe.hits * 100.0 / probe.probes);
    }
    if (probe.anchor == UINT32_MAX) probe.anchor = p;
    std::int32_t draft = -1;
    probe.ready = keel_gpu_glm_mtp_step(&s->glm.gpu, s->engine, &s->engine->weights, pick, p, probe.anchor, &draft);
    if (probe.ready) {
        probe.draft = draft;
    } else {
        std::fprintf(stderr, "keel: glm mtp probe: draft step failed at pos %u\n", p);
    }
}

// The step on the session's own backend. An id outside the vocabulary or a
// position at the context fails before anything changes.
int eval_internal(keel_session* s, std::int32_t token, bool prepare, char* error, std::size_t error_size) {
    if (s == nullptr) return 1;
    if (keel_session_refuse_token(token, error, error_size) != 0) return 1;
    // GLM branches off before the context check below, because its step checks the position
    // against its own graph's `ctx`.
    if (keel_active_variant.arch == KEEL_ARCH_GLM) {
        if (!keel_session_glm_cycle_in_decode(s)) return keel_session_glm_step(s, token, error, error_size);
        std::int32_t committed[2];
        // The cycle returns how many tokens it committed, 1 or 2, or -1 on failure, so only a
        // negative result is an error. It pushes the tokens onto the session itself, which is why
        // `committed` is dropped; an accepted draft moves the held count by two.
        return keel_session_glm_spec_cycle(s, token, committed, 2, error, error_size) < 0 ? 1 : 0;
    }
    const auto position = static_cast<std::uint32_t>(s->tokens.length);
    // The held count is the next token's index, so with a `ctx` of 4096 position 4095 still runs
    // and 4096 is refused.
    if (position >= s->ctx) {
        tp_set_err(error, error_size, "%s context reached (%u)", keel_backend_name(s->engine->backend), s->ctx);
        return 1;
    }
    if (keel_session_on_gpu(s)) {
        if (prepare) keel_session_note_legacy_mtp_probe(s, token, base::switches().keel_mtp_probe);
        if (keel_session_gpu_step(s, token, error, error_size) != 0) return 1;
        // `position` was read before the step pushed the token, so it is the index of `token` and
        // not the new length.
        if (prepare) keel_session_prepare_mtp_draft(s, token, position);
        if (prepare && s->engine->support_kind == KEEL_SUPPORT_DSPARK) keel_session_prepare_dspark_draft(s, token, position);
        return 0;
    }
    const keel_engine* e = s->engine;
    forward_token_raw_swa_cpu_decode_scratch(s->logits, e, &e->weights, &s->cpu.cache, token,
                                             static_cast<std::int32_t>(position), e->dir_steering, &s->cpu.scratch,
                                             e->dir_steering_attn, e->dir_steering_ffn);
    keel_tokens_push(&s->tokens, token);
    s->valid = 1;
    // A draft made for the shorter timeline does not follow the token just appended.
    s->mtp_draft_ready = 0;
    return 0;
}

}  // namespace

int keel_session_gpu_step(keel_session* s, std::int32_t token, char* error, std::size_t error_size) {
    const keel_engine* e = s->engine;
    const auto position = static_cast<std::uint32_t>(s->tokens.length);
    const keel_gpu_model model{e->model.base, e->model.size};
    // Only position 0 resets the graph's prefill state. Later positions skip the reset through the
    // short circuit and keep what earlier tokens built up. A failed reset takes the same error
    // path as a failed decode.
    const bool fresh = position != 0 || keel_gpu_graph_reset_prefill_state(&s->graph);
    const auto t0 = std::chrono::steady_clock::now();
    if (!fresh || !keel_gpu_graph_eval_token(&s->graph, model, &e->weights, token, position, s->logits)) {
        tp_set_err(error, error_size, "%s decode failed", keel_backend_name(e->backend));
        // The token is not appended, but the pass may have written part of its results, so the
        // timeline no longer counts as valid.
        s->valid = 0;
        keel_session_dspark_capture_note_checkpoint(s);
        return 1;
    }
    if (e->support_kind == KEEL_SUPPORT_DSPARK) {
        const bool stats = keel_dspark_stats_enabled();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (stats || base::switches().keel_dspark_scheduler) s->dspark.last_decode_ms = ms;
        if (stats) s->dspark_stats.target += ms;
    }
    keel_tokens_push(&s->tokens, token);
    s->valid = 1;
    keel_session_dspark_capture_note_checkpoint(s);
    return 0;
}

int keel_session_glm_step(keel_session* s, std::int32_t token, char* error, std::size_t error_size) {
    const keel_engine* e = s->engine;
    // This refusal and the context one return before the graph runs and leave `valid` as it was; a
    // failed forward pass clears it.
    if (!s->glm_ready) {
        tp_set_err(error, error_size, "%s GLM graph is not initialized", keel_backend_name(e->backend));
        return 1;
    }
    const auto position = static_cast<std::uint32_t>(s->tokens.length);
    if (position >= s->glm.gpu.ctx) {
        tp_set_err(error, error_size, "GLM Metal context reached (%u)", s->glm.gpu.ctx);
        return 1;
    }
    if (!keel_gpu_glm_forward_token(&s->glm.gpu, e, &e->weights, token, nullptr, position, nullptr, s->logits, false)) {
        tp_set_err(error, error_size, "%s GLM decode failed", keel_backend_name(e->backend));
        s->valid = 0;
        keel_session_glm_cap_dense_cache(s);
        return 1;
    }
    keel_tokens_push(&s->tokens, token);
    s->valid = 1;
    s->mtp_draft_ready = 0;
    if (position < s->glm.dense_capacity) keel_session_glm_note_dense_cache(s, position, 1);
    // Runs last because it reads the pick from this step's logits. `position` is still the index
    // of the token just decoded.
    probe_glm_mtp(s, position);
    return 0;
}

// Puts the anchor back as well as the counters, since this state outlives any one session.
void keel_session_glm_probe_reset_for_testing() { glm_probe = GlmProbe{}; }

int keel_session_eval(keel_session* session, std::int32_t token, char* error, std::size_t error_size) {
    // With DSpark support the plain entry point prepares no draft; a caller that wants one passes
    // `prepare` to the function below.
    const bool prepare = session != nullptr && session->engine->support_kind != KEEL_SUPPORT_DSPARK;
    return keel_session_eval_prepared(session, token, prepare, error, error_size);
}

int keel_session_eval_prepared(keel_session* session, std::int32_t token, bool prepare, char* error, std::size_t error_size) {
    // A null session returns 1 with the error text left unwritten.
    if (session == nullptr) return eval_internal(nullptr, token, false, error, error_size);
    keel_engine* e = session->engine;
    const bool coordinator = keel_session_tp_coordinator(session);
    if (coordinator) {
        ++e->tp_eval_sequence;
        // The send and receive calls return 0 on failure, the reverse of the step functions. A
        // failed send returns before the local step, so no token is appended here.
        if (keel_tp_send_eval(e->tp_link, session->tp_session_id, e->tp_eval_sequence,
                              static_cast<std::uint32_t>(token)) == 0) {
            tp_set_err(error, error_size, "tp: worker eval send failed");
            return 1;
        }
    }
    if (eval_internal(session, token, prepare, error, error_size) != 0) {
        // The peer has already been sent this token, so after a local failure the two timelines
        // can no longer be assumed to match.
        if (coordinator) keel_session_invalidate(session);
        return 1;
    }
    if (e->tp_link == nullptr || !e->tp_split_logits) return 0;
    // With a vocabulary of 1000, the peer sends logits 500 to 999 and the coordinator receives
    // them at the same offset, keeping its own 0 to 499.
    const std::uint32_t half = keel_active_variant.n_vocab / 2;
    if (!coordinator) {
        if (keel_tp_send_logits_half(e->tp_link, session->logits + half, static_cast<std::int32_t>(half)) == 0) {
            tp_set_err(error, error_size, "tp: logits half send failed");
            return 1;
        }
        return 0;
    }
    if (keel_tp_recv_logits_half(e->tp_link, session->logits + half, half) == 0) {
        tp_set_err(error, error_size, "tp: worker logits half missing");
        // The token is already appended by now, but the upper half of its logits never arrived, so
        // the session must not pass as valid.
        keel_session_invalidate(session);
        return 1;
    }
    return 0;
}
