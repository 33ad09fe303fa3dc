#include "keel/keel_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "keel/gpu/keel_gpu_graph_seed.h"
#include "keel/keel_conventions.h"
#include "keel/keel_memory.h"
#include "keel/keel_sampler.h"
#include "keel/keel_ssd.h"
#include "keel/keel_support.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

float* vocab_floats() { return static_cast<float*>(xcalloc(keel_active_variant.n_vocab + 1, sizeof(float))); }

}  // namespace

bool keel_session_tp_coordinator(const keel_session* session) {
    return session != nullptr && session->engine != nullptr && session->engine->tp_link != nullptr &&
           session->engine->tp_rank == 0;
}

int keel_session_tp_register(keel_session* session) {
    if (!keel_session_tp_coordinator(session)) return 1;
    keel_engine* e = session->engine;
    std::uint64_t id = e->tp_command_counter + 1;
    if (id == 0) id = 1;
    e->tp_command_counter = id;
    char error[256] = {};
    const bool sent = keel_tp_send_session_create(e->tp_link, id, static_cast<std::int32_t>(session->ctx)) != 0;
    if (sent && keel_tp_wait_command_ack(e->tp_link, id, "session create", error, sizeof error) != 0) {
        session->tp_session_id = id;
        return 1;
    }
    std::fprintf(stderr, "keel: %s\n", sent && error[0] != '\0' ? error : "tp: worker session create send failed");
    return 0;
}

bool keel_session_on_gpu(const keel_session* session) {
    return session->engine != nullptr && session->engine->backend != KEEL_BACKEND_CPU;
}

namespace {

// A DSpark engine's capture in a new graph, said in one line; false (the
// graph freed) after its failure line.
bool configure_dspark_capture(keel_gpu_graph* g, const dspark_weights* w) {
    if (!keel_gpu_graph_configure_dspark_capture(g, w)) {
        std::fputs("keel: failed to configure DSpark target-hidden capture\n", stderr);
        keel_gpu_graph_free(g);
        return false;
    }
    if (!g->dspark.enabled) return true;
    std::fputs("keel: DSpark target-hidden capture enabled: layers=", stderr);
    for (std::uint32_t t = 0; t < g->dspark.target_count; ++t) std::fprintf(stderr, "%s%u", t == 0 ? "" : ",", g->dspark.target_layers[t]);
    std::fputc('\n', stderr);
    return true;
}

// The session's DeepSeek-V4 graph: sized from its context and prefill
// chunk, its shape read from the first complete layer, its prefill
// workspace the engine's holder's (the first session's, handed over).
bool make_graph(keel_session* s) {
    keel_engine* e = s->engine;
    const keel_model_variant& v = keel_active_variant;
    std::uint32_t first = 0;
    while (first < v.n_layer && !weights_layer_has_required(&e->weights.layers[first], first)) ++first;
    if (first == v.n_layer) {
        std::fputs("keel: no transformer layers are loaded\n", stderr);
        return false;
    }
    if (e->prefill_holder == nullptr) e->prefill_holder = static_cast<keel_gpu_graph*>(xcalloc(1, sizeof(keel_gpu_graph)));
    const bool speculative = e->has_mtp || (e->support_kind == KEEL_SUPPORT_DSPARK && e->dspark_enabled) || e->tp_link != nullptr;
    keel_gpu_graph* g = &s->graph;
    if (!keel_gpu_graph_alloc_shared(g, e->prefill_holder, &e->weights, &e->weights.layers[first], keel_graph_raw_rows(s->ctx, s->prefill_cap),
                                     s->ctx, s->prefill_cap, speculative)) {
        return false;
    }
    g->ssd_streaming = e->ssd_streaming;
    g->strict = e->quality;
    g->no_hotlist_seeding = e->no_hotlist_seed;
    g->preload_cap = e->hotlist_preload;
    g->power_percent = e->power;
    // The streaming cache starts warm; the chunks' own seeding then finds
    // it holding its preload and skips.
    if ((e->ssd_streaming && !keel_gpu_graph_seed_from_hotlist(g, &e->model, &e->weights)) ||
        !keel_gpu_graph_load_directional_steering(g, e->dir_steering_file, e->dir_steering_attn, e->dir_steering_ffn)) {
        keel_gpu_graph_free(g);
        return false;
    }
    return e->support_kind != KEEL_SUPPORT_DSPARK || configure_dspark_capture(g, &e->dspark);
}

// The session's GLM graph for the loaded slice of the normal layers (the
// run of complete layers from the first complete one), with the output
// head when the slice ends at the last normal layer and the head is bound.
// The graph's per-pass token cap becomes the session's prefill cap.
bool make_glm_graph(keel_session* s) {
    const keel_engine* e = s->engine;
    const std::uint32_t layers = weights_main_layer_count();
    const auto complete = [&](std::uint32_t l) { return weights_layer_has_required(&e->weights.layers[l], l); };
    std::uint32_t first = 0;
    while (first < layers && !complete(first)) ++first;
    std::uint32_t last = first;
    while (last + 1 < layers && complete(last + 1)) ++last;
    if (first >= layers) {
        std::fprintf(stderr, "keel: invalid GLM layer slice %u:%u\n", first, last);
        return false;
    }
    const bool output = last + 1 == layers && weights_have_output_head(&e->weights);
    if (!keel_gpu_glm_graph_alloc_slice(&s->glm.gpu, e, &e->weights, s->ctx, e->ssd_streaming, false,
                                        keel_engine_streaming_transient_guard_bytes(e), first, last, first == 0, output))
        return false;
    s->glm.dense_capacity = s->glm.gpu.prefill_chunk;
    s->glm.dense_cache_enabled = 0;
    s->prefill_cap = s->glm.dense_capacity;
    s->glm_ready = 1;
    return true;
}

}  // namespace

int keel_session_create(keel_session** out, keel_engine* engine, int ctx) {
    if (out == nullptr || engine == nullptr || ctx < 1) return 1;
    const bool gpu = engine->backend != KEEL_BACKEND_CPU;
    if (gpu && !((engine->backend == KEEL_BACKEND_METAL || engine->backend == KEEL_BACKEND_CUDA) && engine->gpu_ready)) return 1;
    const bool glm = keel_active_variant.arch == KEEL_ARCH_GLM;
    if (glm && !gpu) {
        std::fputs("keel: GLM sessions currently require a graph backend\n", stderr);
        return 1;
    }
    auto* s = static_cast<keel_session*>(xcalloc(1, sizeof(keel_session)));
    s->engine = engine;
    s->ctx = static_cast<std::uint32_t>(ctx);
    s->prefill_cap = keel_graph_prefill_chunk(ctx, engine->prefill_chunk);
    if (glm) {
        if (!make_glm_graph(s)) {
            std::free(s);
            return 1;
        }
    } else if (gpu) {
        if (!make_graph(s)) {
            std::free(s);
            return 1;
        }
        keel_dspark_draft_init(&s->dspark, engine);
    } else {
        s->cpu.engine = engine;
        s->cpu.ctx_size = s->ctx;
        kv_cache_init(&s->cpu.cache, s->ctx, 0);
        cpu_decode_scratch_init(&s->cpu.scratch, s->ctx);
    }
    s->logits = vocab_floats();
    s->sample_scratch = vocab_floats();
    if (gpu && engine->has_mtp) {
        s->mtp_logits = vocab_floats();
        s->mtp_draft = -1;
    }
    if (keel_session_tp_register(s) == 0) {
        keel_session_free(s);
        return 1;
    }
    *out = s;
    return 0;
}

keel_session* keel_session_invalidate(keel_session* session) {
    if (session == nullptr) return nullptr;
    if (keel_session_tp_coordinator(session) && keel_tp_failed(session->engine->tp_link) == 0)
        keel_tp_send_invalidate(session->engine->tp_link, session->tp_session_id);
    session->valid = 0;
    session->mtp_draft_ready = 0;
    session->tokens.length = 0;
    session->glm_dense_len = 0;
    return session;
}

const keel_tokens* keel_session_tokens(const keel_session* session) {
    return session != nullptr ? &session->tokens : nullptr;
}

std::uint32_t keel_session_prefill_cap(const keel_session* session) {
    return session != nullptr ? session->prefill_cap : 0;
}

void keel_session_free(keel_session* session) {
    if (session == nullptr) return;
    char stats[1024];
    if (keel_dspark_stats_enabled() &&
        keel_dspark_stats_format(&session->dspark_stats, session->dspark.scheduler_skips, stats, sizeof stats))
        std::fputs(stats, stderr);
    if (keel_session_tp_coordinator(session) && session->tp_session_id != 0 &&
        keel_tp_failed(session->engine->tp_link) == 0) {
        keel_tp_link* link = session->engine->tp_link;
        if (keel_tp_send_session_destroy(link, session->tp_session_id) == 0) {
            std::fputs("keel: tp: worker session destroy send failed\n", stderr);
        } else {
            char error[256] = {};
            if (keel_tp_wait_command_ack(link, session->tp_session_id, "session destroy", error, sizeof error) == 0)
                std::fprintf(stderr, "keel: %s\n", error[0] != '\0' ? error : "tp: worker session destroy send failed");
        }
    }
    session->tp_session_id = 0;
    if (session->glm_ready) {
        keel_gpu_glm_graph_free(&session->glm.gpu);
    } else if (keel_session_on_gpu(session)) {
        keel_gpu_graph_free(&session->graph);
        keel_dspark_draft_free(&session->dspark);
    } else {
        kv_cache_free(&session->cpu.cache);
        cpu_decode_scratch_free(&session->cpu.scratch);
    }
    keel_tokens_free(&session->tokens);
    std::free(session->logits);
    std::free(session->sample_scratch);
    std::free(session->glm_mtp_hidden);
    std::free(session->glm_mtp_logits);
    std::free(session->mtp_logits);
    std::free(session);
}

keel_session* keel_session_glm_note_dense_cache(keel_session* session, std::uint32_t pos, std::uint32_t count) {
    if (session == nullptr || count == 0 || pos > session->glm_dense_len) return session;
    if (session->glm_ready && !session->glm.dense_cache_enabled) return session;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{pos} + count, UINT32_MAX);
    const auto held = static_cast<std::uint32_t>(std::max(session->tokens.length, 0));
    std::uint32_t length = static_cast<std::uint32_t>(end);
    std::uint32_t bound = held;
    if (session->glm_ready) {
        length = std::min(length, session->glm.dense_capacity);
        bound = std::min(held, session->glm.dense_capacity);
    }
    session->glm_dense_len = std::min(length, bound);
    return session;
}

keel_session* keel_session_glm_cap_dense_cache(keel_session* session) {
    if (session == nullptr) return session;
    const auto held = static_cast<std::uint32_t>(std::max(session->tokens.length, 0));
    if (!session->glm_ready) {
        session->glm_dense_len = std::min(session->glm_dense_len, held);
    } else if (!session->glm.dense_cache_enabled) {
        session->glm_dense_len = 0;
    } else {
        session->glm_dense_len = std::min({session->glm_dense_len, held, session->glm.dense_capacity});
    }
    return session;
}

void keel_session_dspark_capture_note_checkpoint(keel_session* session) {
    if (session == nullptr || !keel_session_on_gpu(session)) return;
    keel_gpu_graph_dspark_note_checkpoint(&session->graph, session->valid != 0,
                                          static_cast<std::uint32_t>(std::max(session->tokens.length, 0)));
}

int keel_session_refuse_token(std::int32_t token, char* error, std::size_t error_size) {
    const std::uint32_t n_vocab = keel_active_variant.n_vocab;
    if (token >= 0 && static_cast<std::uint32_t>(token) < n_vocab) return 0;
    tp_set_err(error, error_size, "token id %d is outside the vocabulary (%u)", token, n_vocab);
    return 1;
}

std::int32_t keel_logits_argmax(const float* logits, std::uint32_t n) {
    std::int32_t best = 0;
    float running = -1e30f;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (logits[i] > running) {
            best = static_cast<std::int32_t>(i);
            running = std::fmax(running, logits[i]);
        }
    }
    return best;
}

std::int32_t keel_session_argmax(const keel_session* session) {
    return keel_logits_argmax(session->logits, keel_active_variant.n_vocab);
}

std::int32_t keel_session_sample(keel_session* session, std::int32_t top_k, std::uint64_t* state, float temperature,
                                 float top_p, float min_p) {
    return sample_top_p_min_p(session->logits, static_cast<std::int32_t>(keel_active_variant.n_vocab), top_k, state,
                              session->sample_scratch, temperature, top_p, min_p);
}
