// Bringing a session to a prompt: a held timeline that is a prefix of the
// prompt is extended token by token; any other prompt is prefilled afresh,
// layer by layer on the CPU, token by token on a GPU graph. A tensor-parallel coordinator mirrors the prompt to its
// peer first and takes the peer's acknowledgement (and logits half) after.
#include <cstdlib>
#include <vector>

#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_prefill.h"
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

void sync_cpu(keel_session* s, const keel_tokens* prompt) {
    const keel_engine* e = s->engine;
    if (holds_prefix_of(s, prompt)) {
        s->mtp_draft_ready = 0;
        for (std::int32_t i = s->tokens.length; i < prompt->length; ++i) {
            forward_token_raw_swa_cpu_decode_scratch(s->logits, e, &e->weights, &s->cpu.cache, prompt->items[i],
                                                     s->tokens.length, e->dir_steering, &s->cpu.scratch,
                                                     e->dir_steering_attn, e->dir_steering_ffn);
            keel_tokens_push(&s->tokens, prompt->items[i]);
        }
        s->valid = 1;
        return;
    }
    session_cpu_reset_cache(&s->cpu);
    prefill_layer_major_cpu(s->logits, e, &e->weights, &s->cpu.cache, prompt, e->dir_steering, e->dir_steering_attn,
                            e->dir_steering_ffn);
    keel_tokens_copy(&s->tokens, prompt);
    s->valid = 1;
    s->mtp_draft_ready = 0;
}

// A GPU session takes its prompt by decode steps: the extension of a held
// prefix, or every token from position 0 (where the graph starts afresh).
int sync_gpu(keel_session* s, const keel_tokens* prompt, char* error, std::size_t error_size) {
    if (!holds_prefix_of(s, prompt)) s->tokens.length = 0;
    for (std::int32_t i = s->tokens.length; i < prompt->length; ++i)
        if (keel_session_gpu_step(s, prompt->items[i], error, error_size) != 0) return 1;
    s->valid = 1;
    s->mtp_draft_ready = 0;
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
    if (local == 0 && keel_active_variant.arch == KEEL_ARCH_GLM) {
        local = keel_session_glm_sync(session, prompt, error, error_size);
    } else if (local == 0 && keel_session_on_gpu(session)) {
        local = sync_gpu(session, prompt, error, error_size);
    } else if (local == 0) {
        sync_cpu(session, prompt);
    }
    return mirrored ? finish_mirrored(session, local, error, error_size) : local;
}
