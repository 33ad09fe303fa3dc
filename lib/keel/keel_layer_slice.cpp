#include "keel/keel_layer_slice.h"

#include <cstdint>
#include <cstdio>

#include "keel/cpu/keel_decode.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_graph_slice.h"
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

// The three ways a DeepSeek-V4 span runs on the graph, each with its own
// failure text and the line printed when draining the device fails too.
enum class span_kind { whole, token, batch };

int fail_gpu_span(keel_session* s, span_kind kind, char* error, std::size_t error_size) {
    static constexpr const char* drained[] = {"keel: synchronize after layer-slice full failure also failed\n",
                                              "keel: synchronize after layer-slice decode failure also failed\n",
                                              "keel: synchronize after layer-slice failure also failed\n"};
    static constexpr const char* failed[] = {"layer-slice full evaluation failed", "layer-slice decode failed",
                                             "layer-slice failed"};
    const auto k = static_cast<int>(kind);
    if (keel_gpu_synchronize() == 0) std::fputs(drained[k], stderr);
    tp_set_err(error, error_size, "%s %s", keel_backend_name(s->engine->backend), failed[k]);
    s->valid = 0;
    return 1;
}

// A checked span on the session's graph. A span at position 0 starts the
// graph's caches afresh, as a decode step there does.
int eval_gpu_span(keel_session* s, const keel_gpu_slice_span& span, char* error, std::size_t error_size) {
    const keel_engine* e = s->engine;
    if (span.n_tokens > s->prefill_cap) {
        tp_set_err(error, error_size, "layer-slice chunk %u exceeds prefill cap %u", span.n_tokens, s->prefill_cap);
        return 1;
    }
    const bool whole = span.layer_first == 0 && span.layer_last + 1 == keel_active_variant.n_layer && span.logits != nullptr &&
                       span.hidden_in == nullptr && span.hidden_out == nullptr;
    const bool one_token = span.n_tokens == 1 && span.pos != 0;
    const span_kind kind = whole ? span_kind::whole : one_token ? span_kind::token : span_kind::batch;
    if (kind == span_kind::token && s->graph.raw_cap == 0) {
        tp_set_err(error, error_size, "%s layer-slice decode has no raw KV cache", keel_backend_name(e->backend));
        s->valid = 0;
        return 1;
    }
    const keel_gpu_model model{e->model.base, e->model.size};
    bool ok = span.pos != 0 || keel_gpu_graph_reset_prefill_state(&s->graph);
    if (ok && whole) {
        ok = keel_gpu_graph_eval_slice_whole(&s->graph, model, &e->weights, span.tokens, span.n_tokens, span.pos, span.logits);
    } else if (ok && one_token) {
        ok = keel_gpu_graph_eval_slice_token(&s->graph, model, &e->weights, span);
    } else if (ok) {
        ok = keel_gpu_graph_eval_slice_batch(&s->graph, model, &e->weights, span);
    }
    if (!ok) return fail_gpu_span(s, kind, error, error_size);
    keel_session_slice_commit_timeline(s, span.tokens, span.n_tokens);
    return 0;
}

// A checked span on the session's GLM graph, which holds one slice: the
// span must name it. Each token goes through the one-token forward, hidden
// rows in and out, the logits of the last token when asked for.
int eval_glm_span(keel_session* s, const keel_gpu_slice_span& span, char* error, std::size_t error_size) {
    const keel_engine* e = s->engine;
    const char* backend = keel_backend_name(e->backend);
    keel_gpu_glm_graph* g = &s->glm.gpu;
    if (!s->glm_ready) {
        tp_set_err(error, error_size, "%s GLM graph is not initialized", backend);
        return 1;
    }
    if (span.layer_first != g->first || span.layer_last != g->last) {
        tp_set_err(error, error_size, "requested GLM layer slice %u:%u does not match loaded slice %u:%u", span.layer_first,
                   span.layer_last, g->first, g->last);
        s->valid = 0;
        return 1;
    }
    if (span.n_tokens > s->prefill_cap) {
        tp_set_err(error, error_size, "GLM layer-slice chunk %u exceeds prefill cap %u", span.n_tokens, s->prefill_cap);
        return 1;
    }
    const std::uint64_t width = keel_engine_hidden_f32_values();
    for (std::uint32_t i = 0; i < span.n_tokens; ++i) {
        const std::uint32_t p = span.pos + i;
        const float* in = span.hidden_in != nullptr ? span.hidden_in + i * width : nullptr;
        float* out = span.hidden_out != nullptr ? span.hidden_out + i * width : nullptr;
        float* logits = i + 1 == span.n_tokens ? span.logits : nullptr;
        const auto token = static_cast<std::int32_t>(span.tokens[i]);
        if (!keel_gpu_glm_forward_token(g, e, &e->weights, token, in, p, out, logits, false)) {
            tp_set_err(error, error_size, "%s GLM layer-slice evaluation failed at pos %u", backend, p);
            s->valid = 0;
            s->mtp_draft_ready = 0;
            keel_session_glm_cap_dense_cache(s);
            return 1;
        }
        if (p < s->glm.dense_capacity) keel_session_glm_note_dense_cache(s, p, 1);
    }
    if (span.hidden_out == nullptr && span.logits == nullptr && keel_gpu_synchronize() == 0) {
        tp_set_err(error, error_size, "%s GLM layer-slice synchronization failed", backend);
        s->valid = 0;
        s->mtp_draft_ready = 0;
        keel_session_glm_cap_dense_cache(s);
        return 1;
    }
    keel_session_slice_commit_timeline(s, span.tokens, span.n_tokens);
    return 0;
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
    if (session->glm_ready) return 0;  // every later span overwrites its positions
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
                                  const float* hidden_in, float* hidden_out, std::uint8_t want_logits,
                                  float* logits_out, char* error, std::size_t error_size) {
    if (refuse_span(session, tokens, n_tokens, pos, layer_first, layer_last, hidden_in, want_logits, logits_out, error,
                    error_size) != 0)
        return 1;
    if (keel_session_on_gpu(session)) {
        const keel_gpu_slice_span span{tokens, n_tokens, pos, layer_first, layer_last, hidden_in, hidden_out,
                                       want_logits ? logits_out : nullptr};
        if (keel_active_variant.arch == KEEL_ARCH_GLM) return eval_glm_span(session, span, error, error_size);
        return eval_gpu_span(session, span, error, error_size);
    }
    // The CPU decoder has no layer-range entry.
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
    if (!keel_session_on_gpu(session)) {
        output_logits_one(logits_out, engine, &engine->weights, row);
        return 0;
    }
    if (keel_active_variant.arch == KEEL_ARCH_GLM) {
        if (session->glm_ready &&
            keel_gpu_glm_forward_head_from_row(&session->glm.gpu, engine, &engine->weights, row, logits_out))
            return 0;
        if (keel_gpu_synchronize() == 0)
            std::fputs("keel: synchronize after GLM output-head hidden-state failure also failed\n", stderr);
        tp_set_err(error, error_size, "%s GLM output-head hidden-state evaluation failed", keel_backend_name(engine->backend));
        return 1;
    }
    const keel_gpu_model model{engine->model.base, engine->model.size};
    if (keel_gpu_graph_eval_head_from_row(&session->graph, model, &engine->weights, row, logits_out)) return 0;
    if (keel_gpu_synchronize() == 0) std::fputs("keel: synchronize after output-head hidden-state failure also failed\n", stderr);
    tp_set_err(error, error_size, "%s output-head hidden-state evaluation failed", keel_backend_name(engine->backend));
    return 1;
}
