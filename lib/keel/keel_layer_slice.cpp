#include "keel/keel_layer_slice.h"

#include <cstdint>

#include "keel/cpu/keel_decode.h"
#include "keel/keel_memory.h"
#include "keel/keel_variant.h"

namespace {

constexpr std::uint32_t kSpanLimit = 0x80000000u;

bool range_loaded(const keel_engine* engine, std::uint32_t first, std::uint32_t last) {
    if (last >= keel_active_variant.n_layer) return false;
    for (std::uint32_t layer = first; layer <= last; ++layer)
        if (!weights_layer_has_required(&engine->weights.layers[layer], layer)) return false;
    return true;
}

// The argument checks of a span, in their order; none changes the session.
int refuse_span(const keel_session* s, const std::uint32_t* tokens, std::uint32_t n_tokens, std::uint32_t pos,
                std::uint32_t first, std::uint32_t last, const float* hidden_in, std::uint8_t want_logits,
                const float* logits_out, char* error, std::size_t error_size) {
    const std::uint32_t main_layers = weights_main_layer_count();
    if (s == nullptr || s->engine == nullptr) {
        tp_set_err(error, error_size, "missing layer-slice session");
    } else if (last < first || last >= main_layers) {
        tp_set_err(error, error_size, "invalid layer-slice layer range %u:%u", first, last);
    } else if (first > 0 && hidden_in == nullptr) {
        tp_set_err(error, error_size, "layer-slice layer %u requires input hidden-state", first);
    } else if (want_logits && last + 1 != main_layers) {
        tp_set_err(error, error_size, "layer-slice logits require final transformer layer");
    } else if (want_logits && logits_out == nullptr) {
        tp_set_err(error, error_size, "layer-slice logits output is missing");
    } else if (!range_loaded(s->engine, first, last)) {
        tp_set_err(error, error_size, "requested layer slice %u:%u is not loaded", first, last);
    } else if (hidden_in == nullptr && s->engine->weights.token_embd == nullptr) {
        tp_set_err(error, error_size, "token embedding is not loaded");
    } else if (want_logits && !weights_have_output_head(&s->engine->weights)) {
        tp_set_err(error, error_size, "output head is not loaded");
    } else {
        return keel_session_slice_check_timeline(s, tokens, n_tokens, pos, error, error_size);
    }
    return 1;
}

}  // namespace

int keel_session_slice_check_timeline(const keel_session* session, const std::uint32_t* tokens,
                                      std::uint32_t n_tokens, std::uint32_t pos, char* error, std::size_t error_size) {
    if (tokens == nullptr || n_tokens == 0) {
        tp_set_err(error, error_size, "invalid layer-slice token span");
        return 1;
    }
    if (n_tokens >= kSpanLimit || pos >= kSpanLimit || pos > session->ctx || n_tokens > session->ctx - pos) {
        tp_set_err(error, error_size, "layer-slice token span exceeds context");
        return 1;
    }
    if (session->valid && static_cast<std::uint32_t>(session->tokens.length) != pos) {
        tp_set_err(error, error_size, "layer-slice KV position mismatch: have %d want %u", session->tokens.length, pos);
        return 1;
    }
    if (!session->valid && pos != 0) {
        tp_set_err(error, error_size, "layer-slice session needs reset before pos %u", pos);
        return 1;
    }
    return 0;
}

void keel_session_slice_commit_timeline(keel_session* session, const std::uint32_t* tokens, std::uint32_t n_tokens) {
    for (std::uint32_t i = 0; i < n_tokens; ++i) keel_tokens_push(&session->tokens, static_cast<std::int32_t>(tokens[i]));
    session->valid = 1;
    session->mtp_draft_ready = 0;
}

void keel_session_slice_truncate_timeline(keel_session* session, std::uint32_t length) {
    if (static_cast<std::uint32_t>(session->tokens.length) > length) session->tokens.length = static_cast<std::int32_t>(length);
    session->mtp_draft_ready = 0;
}

int keel_session_layer_slice_reset(keel_session* session, char* error, std::size_t error_size) {
    if (session == nullptr) {
        tp_set_err(error, error_size, "missing layer-slice session");
        return 1;
    }
    keel_session_invalidate(session);
    if (keel_session_on_gpu(session)) {
        if (keel_gpu_graph_reset_prefill_state(&session->graph)) return 0;
        tp_set_err(error, error_size, "%s layer-slice state reset failed", keel_backend_name(session->engine->backend));
        return 1;
    }
    kv_cache_free(&session->cpu.cache);
    kv_cache_init(&session->cpu.cache, session->ctx, 0);
    return 0;
}

int keel_session_eval_layer_slice(keel_session* session, const std::uint32_t* tokens, std::uint32_t n_tokens,
                                  std::uint32_t pos, std::uint32_t layer_first, std::uint32_t layer_last,
                                  const float* hidden_in, float* /*hidden_out*/, std::uint8_t want_logits,
                                  float* logits_out, char* error, std::size_t error_size) {
    if (refuse_span(session, tokens, n_tokens, pos, layer_first, layer_last, hidden_in, want_logits, logits_out, error,
                    error_size) != 0)
        return 1;
    // Sessions run on the CPU, whose decoder has no layer-range entry.
    tp_set_err(error, error_size, "layer slices require the graph backend");
    session->valid = 0;
    return 1;
}

int keel_session_eval_output_head_from_hc(keel_session* session, const float* rows, std::uint32_t n_rows,
                                          float* logits_out, char* error, std::size_t error_size) {
    if (session == nullptr || logits_out == nullptr || n_rows == 0 || rows == nullptr || session->engine == nullptr) {
        tp_set_err(error, error_size, "invalid output-head hidden-state input");
        return 1;
    }
    const keel_engine* engine = session->engine;
    if (!weights_have_output_head(&engine->weights)) {
        tp_set_err(error, error_size, "output head is not loaded");
        return 1;
    }
    const float* row = rows + std::uint64_t{n_rows - 1} * keel_engine_hidden_f32_values();
    output_logits_one(logits_out, engine, &engine->weights, row);
    return 0;
}
