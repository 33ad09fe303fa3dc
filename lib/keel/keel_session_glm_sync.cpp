// Bringing a GLM session to a prompt on its GLM graph. A held timeline that
// is a prefix of the prompt is kept (the checkpoint); anything else starts
// at position 0 over the graph's caches as they are, every later position
// being overwritten. Two roads take the rest of the prompt: the token-exact
// mode (a multi-tier placement, or a tensor-parallel run whose extension is
// short) runs it through the one-token forward; the main mode resumes a
// checkpoint in batches (or by decode steps below the resume threshold) and
// otherwise runs every token from the first new position in batches cut at
// top-k (token by token through the token-major prefill when a streaming
// graph takes the chunk that way), the head only on the last. A failure of the main mode's full run
// rolls the timeline back to the last complete checkpoint.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_ffn_batch.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_prefill.h"
#include "keel/gpu/keel_gpu_glm_token_prefill.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;

const char* backend(const keel_session* s) { return keel_backend_name(s->engine->backend); }

// The prompt length a sync uses: KEEL_GLM_PREFILL_TRUNC when it is at
// least 1 and below the prompt's length, else the whole prompt.
std::int32_t effective_length(const keel_tokens* prompt) {
    const std::optional<std::string>& text = base::switches().keel_glm_prefill_trunc;
    if (!text) return prompt->length;
    const int value = std::atoi(text->c_str());
    return value >= 1 && value < prompt->length ? value : prompt->length;
}

// The longest extension the token-exact mode takes on a tensor-parallel run.
u32 exact_max() {
    const std::optional<std::string>& text = base::switches().keel_glm_tp_exact_prefill_max;
    return text && !text->empty() ? static_cast<u32>(std::atoi(text->c_str())) : 64;
}

bool holds_prefix(const keel_session* s, const keel_tokens* prompt, std::int32_t length) {
    if (s->valid == 0 || length < s->tokens.length) return false;
    for (std::int32_t i = 0; i < s->tokens.length; ++i)
        if (s->tokens.items[i] != prompt->items[i]) return false;
    return true;
}

// One token through the graph at the held count, appended on success;
// `logits` null runs no head.
bool forward(keel_session* s, std::int32_t token, float* logits) {
    const keel_engine* e = s->engine;
    const auto position = static_cast<u32>(s->tokens.length);
    if (!keel_gpu_glm_forward_token(&s->glm.gpu, e, &e->weights, token, nullptr, position, nullptr, logits, false)) return false;
    keel_tokens_push(&s->tokens, token);
    if (position < s->glm.dense_capacity) keel_session_glm_note_dense_cache(s, position, 1);
    return true;
}

// The tokens from `pos` a streaming graph takes token-major: the rest of
// the prompt, at most the token-major limit; 0 when it does not.
u32 token_major_chunk(const keel_session* s, std::int32_t pos, std::int32_t length) {
    const auto rest = static_cast<u32>(length - pos);
    if (!keel_gpu_glm_use_streaming_token_prefill(&s->glm.gpu, static_cast<u32>(pos), rest)) return 0;
    const u32 limit = keel_gpu_glm_streaming_token_prefill_max_tokens();
    return limit != 0 ? std::min(rest, limit) : rest;
}

// `chunk` prompt tokens from `pos` through the token-major prefill, the
// display hook told of each; held only once the whole chunk is in.
bool token_major(keel_session* s, const keel_tokens* prompt, std::int32_t pos, u32 chunk, float* logits, std::int32_t start,
                 std::int32_t length) {
    const keel_engine* e = s->engine;
    if (!keel_gpu_glm_prefill_token_major(&s->glm.gpu, e, &e->weights, prompt->items + pos, static_cast<u32>(pos), chunk, logits, s->display_fn,
                                          s->display_user, static_cast<u32>(start), static_cast<u32>(pos - start),
                                          static_cast<u32>(length - start)))
        return false;
    for (u32 i = 0; i < chunk; ++i) keel_tokens_push(&s->tokens, prompt->items[pos + i]);
    return true;
}

// A failed step of a road without rollback: the timeline is dropped.
int fail(keel_session* s) {
    s->valid = 0;
    keel_session_glm_cap_dense_cache(s);
    return 1;
}

int interrupted(char* error, std::size_t error_size) {
    tp_set_err(error, error_size, "interrupted");
    return 2;
}

// The timeline back to the last complete checkpoint `rollback` when the
// run left it incomplete.
void roll_back(keel_session* s, u32 rollback) {
    if (s->valid == 0) {
        s->tokens.length = static_cast<std::int32_t>(rollback);
        s->valid = rollback > 0 ? 1 : 0;
    }
    s->mtp_draft_ready = 0;
    keel_session_glm_cap_dense_cache(s);
}

int token_exact(keel_session* s, const keel_tokens* prompt, std::int32_t start, std::int32_t length, char* error,
                std::size_t error_size) {
    for (std::int32_t j = start; j < length; ++j) {
        if (!forward(s, prompt->items[j], s->logits)) {
            tp_set_err(error, error_size, "%s GLM TP prefill failed at token %d", backend(s), j);
            return fail(s);
        }
        const std::int32_t done = j - start + 1;
        if ((done - 1) % 8 == 0 || j + 1 == length) keel_session_report_progress(s, "prefill_chunk", done, length - start);
    }
    s->valid = 1;
    s->mtp_draft_ready = 0;
    return 0;
}

// The checkpoint extended by decode steps, each with its logits.
int decode_resume(keel_session* s, const keel_tokens* prompt, std::int32_t start, std::int32_t length, char* error,
                  std::size_t error_size) {
    const bool trace = base::switches().keel_glm_sync_trace;
    for (std::int32_t k = start; k < length; ++k) {
        if (keel_session_cancelled_cb(s) != 0) {
            s->valid = 1;
            keel_session_glm_cap_dense_cache(s);
            return interrupted(error, error_size);
        }
        const auto position = static_cast<u32>(s->tokens.length);
        if (trace)
            std::fprintf(stderr, "keel: GLM sync branch=decode_resume pos=%u token_index=%d updates_dense=%d\n", position, k,
                         position < s->glm.dense_capacity && s->glm.dense_cache_enabled ? 1 : 0);
        if (!forward(s, prompt->items[k], s->logits)) {
            tp_set_err(error, error_size, "%s GLM decode failed while extending checkpoint", backend(s));
            return fail(s);
        }
        s->valid = 1;
        s->mtp_draft_ready = 0;
        keel_session_report_progress(s, "prefill_chunk", k + 1, length);
    }
    return 0;
}

// The longest batch from `pos`: the graph's prefill chunk, cut at top-k
// when it starts below it.
u32 batch_chunk(const keel_session* s, u32 pos, u32 rest) {
    const u32 top = keel_active_variant.indexer_top_k;
    u32 chunk = std::min(rest, s->glm.gpu.prefill_chunk);
    if (top > pos) chunk = std::min(chunk, top - pos);
    return std::max(chunk, 1u);
}

// `n` prompt tokens from index `first` through the batched prefill at the
// held count, appended on success; `logits` null runs no head.
bool forward_batch(keel_session* s, const keel_tokens* prompt, std::int32_t first, u32 n, float* logits, std::int32_t start,
                   std::int32_t length) {
    const keel_engine* e = s->engine;
    const auto position = static_cast<u32>(s->tokens.length);
    if (!keel_gpu_glm_forward_indexed_tokens(&s->glm.gpu, e, &e->weights, prompt->items + first, nullptr, position, n, nullptr, logits,
                                             s->display_fn, s->display_user, static_cast<u32>(start), static_cast<u32>(first - start),
                                             static_cast<u32>(length - start)))
        return false;
    for (u32 i = 0; i < n; ++i) keel_tokens_push(&s->tokens, prompt->items[first + static_cast<std::int32_t>(i)]);
    return true;
}

// The checkpoint extended by batches, the head on the last only. Only the
// last batch completes the timeline; an interruption goes back to the
// last complete checkpoint.
int indexed_resume(keel_session* s, const keel_tokens* prompt, std::int32_t start, std::int32_t length, char* error,
                   std::size_t error_size) {
    const bool trace = base::switches().keel_glm_sync_trace;
    auto rollback = static_cast<u32>(start);
    for (std::int32_t i = start; i < length;) {
        if (keel_session_cancelled_cb(s) != 0) {
            s->tokens.length = static_cast<std::int32_t>(rollback);
            s->valid = rollback > 0 ? 1 : 0;
            keel_session_glm_cap_dense_cache(s);
            return interrupted(error, error_size);
        }
        const auto held = static_cast<u32>(s->tokens.length);
        const u32 chunk = batch_chunk(s, held, static_cast<u32>(length - i));
        const bool last = i + static_cast<std::int32_t>(chunk) >= length;
        if (trace) std::fprintf(stderr, "keel: GLM sync branch=indexed_resume pos=%u chunk=%u logits=%d\n", held, chunk, last ? 1 : 0);
        if (!forward_batch(s, prompt, i, chunk, last ? s->logits : nullptr, start, length)) {
            tp_set_err(error, error_size, "%s GLM indexed prefill failed while extending checkpoint", backend(s));
            return fail(s);
        }
        if (last) rollback = static_cast<u32>(s->tokens.length);
        s->valid = last ? 1 : 0;
        s->mtp_draft_ready = 0;
        i += static_cast<std::int32_t>(chunk);
        keel_session_report_progress(s, "prefill_chunk", i, length);
    }
    return 0;
}

// Every token from `start` in batches where the graph runs them, else one
// by one, the head on the last only. The timeline is complete only once
// the last token is in; a failure or an interruption before then goes
// back to `rollback` held tokens.
int full_run(keel_session* s, const keel_tokens* prompt, std::int32_t start, std::int32_t length, u32 rollback, char* error,
             std::size_t error_size) {
    const bool trace = base::switches().keel_glm_sync_trace;
    for (std::int32_t pos = start; pos < length;) {
        if (keel_session_cancelled_cb(s) != 0) {
            roll_back(s, rollback);
            return interrupted(error, error_size);
        }
        const auto at = static_cast<u32>(pos);
        const u32 token_major_n = token_major_chunk(s, pos, length);
        const bool batch = token_major_n == 0 && keel_gpu_glm_indexed_prefill_batch_ready(&s->glm.gpu, at);
        const u32 chunk = token_major_n != 0 ? token_major_n : batch ? batch_chunk(s, at, static_cast<u32>(length - pos)) : 1;
        const bool last = pos + static_cast<std::int32_t>(chunk) >= length;
        float* logits = last ? s->logits : nullptr;
        bool ok = false;
        if (token_major_n != 0) {
            if (trace) std::fprintf(stderr, "keel: GLM sync branch=full_compact_token_major pos=%d chunk=%u logits=%d\n", pos, chunk, last ? 1 : 0);
            ok = token_major(s, prompt, pos, chunk, logits, start, length);
        } else if (batch) {
            if (trace) std::fprintf(stderr, "keel: GLM sync branch=full_indexed pos=%d chunk=%u logits=%d\n", pos, chunk, last ? 1 : 0);
            ok = forward_batch(s, prompt, pos, chunk, logits, start, length);
        } else {
            if (trace) std::fprintf(stderr, "keel: GLM sync branch=full_decode pos=%d logits=%d\n", pos, last ? 1 : 0);
            ok = forward(s, prompt->items[pos], logits);
        }
        if (!ok) {
            tp_set_err(error, error_size, "%s GLM prefill failed", backend(s));
            roll_back(s, rollback);
            return 1;
        }
        if (last) rollback = static_cast<u32>(s->tokens.length);
        s->valid = last ? 1 : 0;
        s->mtp_draft_ready = 0;
        pos += static_cast<std::int32_t>(chunk);
        keel_session_report_progress(s, "prefill_chunk", pos, length);
    }
    return 0;
}

// The main mode: a checkpoint is extended in batches when the extension
// reaches the resume threshold, by decode steps when it is shorter, and
// everything else runs from the first new position. The graph keeps no
// dense cache, so there are no dense rows to bridge; every completed run
// warms the compact indexer at the next position.
int main_mode(keel_session* s, const keel_tokens* prompt, std::int32_t start, std::int32_t length, bool checkpoint, char* error,
              std::size_t error_size) {
    const u32 suffix = static_cast<u32>(length - start), resume_min = keel_gpu_glm_resume_prefill_min_tokens();
    const bool dense_fit = s->glm.dense_cache_enabled && static_cast<u32>(length) <= s->glm.dense_capacity;
    const bool dense_gap = s->glm_dense_len < static_cast<u32>(start);
    const bool indexed_batch = keel_gpu_glm_indexed_prefill_batch_available(&s->glm.gpu);
    const bool bridge = checkpoint && suffix > 0 && dense_gap, indexed_keep = bridge && indexed_batch;
    if (base::switches().keel_glm_sync_trace)
        std::fprintf(stderr,
                     "keel: GLM sync start=%d prompt=%d suffix=%u checkpoint=%d dense_len=%u ctx_cap=%u dense_fit=%d resume_min=%u "
                     "dense_gap=%d indexed_keep=%d indexed_batch=%d batch_ffn=1\n",
                     start, length, suffix, checkpoint ? start : 0, s->glm_dense_len, s->glm.dense_capacity, dense_fit ? 1 : 0, resume_min,
                     dense_gap ? 1 : 0, indexed_keep ? 1 : 0, indexed_batch ? 1 : 0);
    int result = 0;
    if (checkpoint && suffix > 0 && dense_gap && suffix >= resume_min && indexed_batch) {
        result = indexed_resume(s, prompt, start, length, error, error_size);
    } else if (checkpoint && suffix > 0 && (dense_gap || suffix < resume_min)) {
        result = decode_resume(s, prompt, start, length, error, error_size);
    } else {
        result = full_run(s, prompt, start, length, static_cast<u32>(start), error, error_size);
    }
    if (result != 0) return result;
    const keel_engine* e = s->engine;
    if (!keel_gpu_glm_warm_compact_indexer_after_prefill(&s->glm.gpu, e, &e->weights, static_cast<u32>(s->tokens.length))) {
        tp_set_err(error, error_size, "%s GLM compact indexer warmup failed", backend(s));
        s->mtp_draft_ready = 0;
        return fail(s);
    }
    return 0;
}

// One layer-0 cache of `length` rows of `width` F16 values into
// "<prefix>.<name>"; skipped silently when a step cannot be done.
void dump_cache(const std::string& prefix, const char* name, keel_gpu_tensor cache, std::int32_t length, u32 width) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s.%s", prefix.c_str(), name);
    std::vector<std::uint16_t> rows(static_cast<std::size_t>(length) * width);
    if (!keel_gpu_tensor_read(cache, 0, rows.data(), rows.size() * 2)) return;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return;
    std::fwrite(rows.data(), 2, rows.size(), file);
    std::fclose(file);
}

// After a successful sync: the first prefill's logits (once a process) and,
// with KEEL_GLM_KV_DUMP, layer 0's compact rows of the prompt.
void success_dumps(const keel_session* s, std::int32_t length) {
    keel_gpu_glm_debug_dump_prefill_logits(s->logits);
    const std::optional<std::string>& prefix = base::switches().keel_glm_kv_dump;
    const keel_gpu_glm_graph& g = s->glm.gpu;
    if (!prefix || prefix->empty() || length == 0 || g.layer_kv_lora_cache[0] == nullptr) return;
    const keel_model_variant& v = keel_active_variant;
    dump_cache(*prefix, "lora0", g.layer_kv_lora_cache[0], length, v.kv_lora_rank);
    dump_cache(*prefix, "rope0", g.layer_k_rope_cache[0], length, v.n_rot);
}

}  // namespace

int keel_session_glm_sync(keel_session* s, const keel_tokens* prompt, char* error, std::size_t error_size) {
    const std::int32_t length = effective_length(prompt);
    if (!s->glm_ready) {
        tp_set_err(error, error_size, "%s GLM graph is not initialized", backend(s));
        return 1;
    }
    if (static_cast<u32>(length) >= s->glm.gpu.ctx) {
        tp_set_err(error, error_size, "prompt length %d leaves no GLM Metal context room (ctx %u)", length, s->glm.gpu.ctx);
        s->valid = 0;
        s->glm_dense_len = 0;
        return 1;
    }
    const bool checkpoint = holds_prefix(s, prompt, length);
    if (!checkpoint) {
        s->tokens.length = 0;
        s->valid = 0;
        s->glm_dense_len = 0;
    }
    s->mtp_draft_ready = 0;
    const std::int32_t start = s->tokens.length;
    const u32 suffix = static_cast<u32>(length - start);
    const keel_engine* e = s->engine;
    int result = 0;
    if (e->placement.multi_tier || (e->tp_link != nullptr && suffix <= exact_max())) {
        result = token_exact(s, prompt, start, length, error, error_size);
    } else {
        result = main_mode(s, prompt, start, length, checkpoint, error, error_size);
    }
    if (result == 0) success_dumps(s, length);
    return result;
}
