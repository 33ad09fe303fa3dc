// Bringing a session to a prompt: a held timeline that is a prefix of the
// prompt is extended (on the CPU token by token, on a GPU graph token by
// token or by the batched prefill); any other prompt is prefilled afresh.
// The cancel hook can stop a sync (2, "interrupted"), which then holds the
// prefix it completed. A tensor-parallel coordinator mirrors the prompt to
// its peer first and takes the peer's acknowledgement (and logits half) after.
#include <cstdlib>
#include <vector>

#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_prefill.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"

namespace {

bool holds_prefix_of(const keel_session* s, const keel_tokens* prompt) {
    return s->valid != 0 && prompt->length >= s->tokens.length && keel_tokens_starts_with(prompt, &s->tokens) != 0;
}

// The checks every prompt passes before anything is evaluated.
int refuse_prompt(const keel_session* s, const keel_tokens* prompt, char* error, std::size_t error_size) {
    if (s == nullptr || prompt == nullptr) {
        tp_set_err(error, error_size, "missing session or prompt");
        return 1;
    }
    if (prompt->length < 1) {
        tp_set_err(error, error_size, "empty prompt");
        return 1;
    }
    if (static_cast<std::uint32_t>(prompt->length) >= s->ctx) {
        tp_set_err(error, error_size, "prompt length %d exceeds context %d (one token of generation room is required)",
                   prompt->length, static_cast<int>(s->ctx));
        return 1;
    }
    for (std::int32_t i = 0; i < prompt->length; ++i)
        if (keel_session_refuse_token(prompt->items[i], error, error_size) != 0) return 1;
    return 0;
}

int interrupted(char* error, std::size_t error_size) {
    tp_set_err(error, error_size, "interrupted");
    return 2;
}

// 0, or 2 after "interrupted" when the cancel hook stopped the extension
// (the session then holds the prefix evaluated so far).
int sync_cpu(keel_session* s, const keel_tokens* prompt, char* error, std::size_t error_size) {
    const keel_engine* e = s->engine;
    const auto length = static_cast<std::uint64_t>(prompt->length);
    if (holds_prefix_of(s, prompt)) {
        s->mtp_draft_ready = 0;
        for (std::int32_t i = s->tokens.length; i < prompt->length; ++i) {
            if (keel_session_cancelled_cb(s) != 0) {
                s->valid = 1;
                return interrupted(error, error_size);
            }
            forward_token_raw_swa_cpu_decode_scratch(s->logits, e, &e->weights, &s->cpu.cache, prompt->items[i],
                                                     s->tokens.length, e->dir_steering, &s->cpu.scratch,
                                                     e->dir_steering_attn, e->dir_steering_ffn);
            keel_tokens_push(&s->tokens, prompt->items[i]);
            keel_session_report_progress(s, "prefill_chunk", static_cast<std::uint64_t>(i) + 1, length);
        }
        s->valid = 1;
        return 0;
    }
    session_cpu_reset_cache(&s->cpu);
    prefill_layer_major_cpu(s->logits, e, &e->weights, &s->cpu.cache, prompt, e->dir_steering, e->dir_steering_attn,
                            e->dir_steering_ffn);
    keel_tokens_copy(&s->tokens, prompt);
    s->valid = 1;
    s->mtp_draft_ready = 0;
    keel_session_report_progress(s, "prefill_chunk", length, length);
    return 0;
}

// The extension of a held prefix on the GPU graph, token by token.
int extend_graph_by_decode(keel_session* s, const keel_tokens* prompt, char* error, std::size_t error_size) {
    for (std::int32_t i = s->tokens.length; i < prompt->length; ++i) {
        if (keel_session_cancelled_cb(s) != 0) {
            s->valid = 1;
            return interrupted(error, error_size);
        }
        if (keel_session_gpu_step(s, prompt->items[i], error, error_size) != 0) {
            tp_set_err(error, error_size, "%s decode failed while extending checkpoint",
                       keel_backend_name(s->engine->backend));
            s->tokens.length = 0;
            return 1;
        }
    }
    return 0;
}

// A DeepSeek-V4 session on the GPU graph. A held prefix is extended token
// by token when fewer new tokens than the resume threshold follow, else by
// the chunked prefill from the held count. Any other prompt starts afresh:
// in chunks when it is longer than the prefill cap, else in one pass. The
// progress relay commits each finished chunk, so an interrupted prefill
// leaves the session holding what it completed; a failure leaves it empty.
int sync_graph(keel_session* s, const keel_tokens* prompt, char* error, std::size_t error_size) {
    const keel_engine* e = s->engine;
    const char* backend = keel_backend_name(e->backend);
    const keel_gpu_model model{e->model.base, e->model.size};
    const auto length = static_cast<std::uint32_t>(prompt->length);
    keel_prefill_progress_relay relay{s, prompt, s->progress_fn, s->progress_user};
    std::uint8_t cancelled = 0;
    if (holds_prefix_of(s, prompt)) {
        s->mtp_draft_ready = 0;
        const auto held = static_cast<std::uint32_t>(s->tokens.length);
        const std::uint32_t fresh = length - held;
        if (fresh < 1 || fresh < keel_gpu_graph_resume_prefill_min_tokens())
            return extend_graph_by_decode(s, prompt, error, error_size);
        const bool done = keel_gpu_graph_prefill_chunked_range(
            &s->graph, model, &e->weights, prompt, held, fresh, s->logits, keel_session_note_prefill_progress, &relay,
            s->display_fn, s->display_user, nullptr, keel_session_cancelled_cb, s, &cancelled);
        if (done && cancelled != 0) {
            s->valid = 1;
            return interrupted(error, error_size);
        }
        if (!done) {
            tp_set_err(error, error_size, "%s resumed prefill failed while extending checkpoint", backend);
            s->valid = 0;
            s->tokens.length = 0;
            return 1;
        }
        keel_tokens_copy(&s->tokens, prompt);
        s->valid = 1;
        keel_session_dspark_capture_note_checkpoint(s);
        return 0;
    }
    s->valid = 0;
    s->mtp_draft_ready = 0;
    s->tokens.length = 0;
    if (!keel_gpu_graph_reset_prefill_state(&s->graph)) {
        tp_set_err(error, error_size, "%s prefill state reset failed", backend);
        return 1;
    }
    const bool chunked = length > s->prefill_cap;
    const bool done =
        chunked ? keel_gpu_graph_prefill_chunked_range(&s->graph, model, &e->weights, prompt, 0, length, s->logits,
                                                       keel_session_note_prefill_progress, &relay, s->display_fn,
                                                       s->display_user, nullptr, keel_session_cancelled_cb, s, &cancelled)
                : keel_gpu_graph_prefill_raw_swa(&s->graph, model, &e->weights, prompt, length, s->logits, false,
                                                 s->display_fn, s->display_user, keel_session_cancelled_cb, s,
                                                 &cancelled);
    if (done && cancelled != 0) {
        s->valid = s->tokens.length > 0 ? 1 : 0;
        s->mtp_draft_ready = 0;
        return interrupted(error, error_size);
    }
    if (!done) {
        tp_set_err(error, error_size, "%s prefill failed", backend);
        s->valid = 0;
        s->tokens.length = 0;
        return 1;
    }
    keel_tokens_copy(&s->tokens, prompt);
    s->valid = 1;
    s->mtp_draft_ready = 0;
    keel_session_dspark_capture_note_checkpoint(s);
    return 0;
}

// After a mirrored sync: the peer's acknowledgement and, when the logits are
// split, its upper half. Anything missing drops the timeline on both sides.
int finish_mirrored(keel_session* s, int local, char* error, std::size_t error_size) {
    keel_engine* e = s->engine;
    bool peer = keel_tp_wait_command_ack(e->tp_link, s->tp_session_id, "prefill sync", error, error_size) != 0;
    if (peer && e->tp_split_logits) {
        const std::uint32_t half = keel_active_variant.n_vocab / 2;
        peer = keel_tp_recv_logits_half(e->tp_link, s->logits + half, half) != 0;
        if (!peer) tp_set_err(error, error_size, "tp: worker sync logits half missing");
    }
    if (local == 0 && peer) return 0;
    keel_session_invalidate(s);
    return local != 0 ? local : 1;
}

}  // namespace

int keel_session_sync(keel_session* session, const keel_tokens* prompt, char* error, std::size_t error_size) {
    const bool mirrored = keel_session_tp_coordinator(session) && prompt != nullptr && prompt->length >= 1;
    if (mirrored) {
        const std::vector<std::uint32_t> ids(prompt->items, prompt->items + prompt->length);
        if (keel_tp_send_sync(session->engine->tp_link, session->tp_session_id, ids.data(),
                              static_cast<std::uint32_t>(ids.size())) == 0) {
            tp_set_err(error, error_size, "tp: worker sync send failed");
            return 1;
        }
    }
    int local = refuse_prompt(session, prompt, error, error_size);
    if (local == 0 && keel_session_cancelled_cb(session) != 0) local = interrupted(error, error_size);
    if (local == 0 && keel_active_variant.arch == KEEL_ARCH_GLM) {
        local = keel_session_glm_sync(session, prompt, error, error_size);
    } else if (local == 0 && keel_session_on_gpu(session)) {
        local = sync_graph(session, prompt, error, error_size);
        session->graph.spec_raw_rows = 0;  // the MTP draft ring starts empty after every sync
    } else if (local == 0) {
        local = sync_cpu(session, prompt, error, error_size);
    }
    return mirrored ? finish_mirrored(session, local, error, error_size) : local;
}
