/*
 * Takes a prompt through the network layer by layer over three stream buffers. The embedding fills
 * `in`, the attention stage writes `mid`, the feed-forward writes `out`, and a swap makes that
 * result the next layer's input. With batched attention switched off, whole one-token layers go
 * straight from `in` to `out`. A layer's cache carries state from one position to the next, so
 * positions enter it in order. After the last layer the open compressor windows are reset and the
 * logits are computed from the last position's streams.
 */
#include "keel/cpu/keel_prefill.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/switches.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_decode.h"
#include "keel/cpu/keel_ffn.h"
#include "keel/cpu/keel_ffn_batch.h"
#include "keel/cpu/keel_ffn_grouped.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_prefill_attention.h"
#include "keel/cpu/keel_quants.h"
#include "keel/cpu/keel_scratch.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

constexpr std::uint32_t kDefaultBatch = 128;
constexpr long kMostBatch = 4095;
// Passed to the pool as min_rows: 511 tokens run inline as one call, 512 may be split among the
// workers.
constexpr u64 kFfnTokensMinRows = 512;
constexpr float kEmptyScore = -1e30f;

// The switches read once per call.
struct Paths {
    bool no_batched_attn;
    bool no_shared_batch_ffn;
    // Read only when no_shared_batch_ffn is set; neither feed-forward switch matters once
    // no_batched_attn selects whole one-token layers.
    bool parallel_ffn;
    std::uint32_t batch;
};

// Copies each token's F16 embedding row into every stream of its position.
void embed(float* states, const keel_engine* engine, const keel_weights* weights, const keel_tokens* tokens) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, stride = u64{v.n_hc} * E;
    const keel_tensor* embd = weights->token_embd;
    auto* row = static_cast<float*>(xmalloc((E == 0 ? 1 : E) * sizeof(float)));
    for (std::int32_t t = 0; t < tokens->length; ++t) {
        if (embd->type != KEEL_TYPE_F16 || embd->n_dims != 2) keel_die("expected a 2D F16 token embedding tensor");
        const std::int32_t id = tokens->items[t];
        // A bad id ends the process here, before it can index outside the table's dims[1] rows.
        if (id < 0 || static_cast<u64>(id) >= embd->dims[1]) keel_die("token id is outside the embedding table");
        const auto* half =
            reinterpret_cast<const std::uint16_t*>(engine->model.base + embd->offset) + static_cast<u64>(id) * embd->dims[0];
        // Converted once per token, then copied n_hc times. With n_hc = 4 and E = 8 the stride is
        // 32, so token 2's stream 1 starts at value 72.
        for (u64 j = 0; j < E; ++j) row[j] = keel_fp16_to_fp32(half[j]);
        for (u64 h = 0; h < v.n_hc; ++h) std::memcpy(states + u64(t) * stride + h * E, row, E * sizeof(float));
    }
    std::free(row);
}

// The grouped feed-forward over chunks of `batch` positions.
void groupedFfn(const prefill_ffn_call& call, std::uint32_t batch) {
    const u64 stride = u64{keel_active_variant.n_hc} * keel_active_variant.n_embd;
    // The batch must be at least 1 or this would not advance; keel_prefill_batch ensures it. 300
    // positions in batches of 128 give chunks of 128, 128 and 44.
    for (std::uint32_t first = 0; first < call.n; first += batch) {
        prefill_ffn_call chunk = call;
        chunk.out = call.out + first * stride;
        chunk.in = call.in + first * stride;
        chunk.tokens = call.tokens + first;
        chunk.n = call.n - first < batch ? call.n - first : batch;
        layer_ffn_batch(chunk);
    }
}

// Grouped chunks are the default; the pool and the serial loop below are reached only with that
// path switched off.
void feedForward(const prefill_ffn_call& call, const Paths& paths) {
    if (!paths.no_shared_batch_ffn) {
        groupedFfn(call, paths.batch);
        return;
    }
    const u64 stride = u64{keel_active_variant.n_hc} * keel_active_variant.n_embd;
    if (paths.parallel_ffn) {
        ffn_tokens_task task{call.out,        call.engine,     call.layer, call.in, call.tokens,
                             call.steer_dirs, call.ffn_steer_scale, stride, call.layer_index};
        keel_parallel_for_min_rows(call.n, layer_ffn_tokens_worker, &task, kFfnTokensMinRows);
        return;
    }
    for (u64 t = 0; t < call.n; ++t)
        layer_ffn_one(call.out + t * stride, call.engine, call.layer, call.in + t * stride, call.layer_index,
                      call.tokens[t], call.steer_dirs, call.ffn_steer_scale);
}

// Slots below `first` keep what the prompt wrote; nothing happens when `first` reaches `slots`.
void resetSlots(float* kv, float* score, u64 first, u64 slots, u64 width) {
    for (u64 s = first; s < slots; ++s)
        for (u64 k = 0; k < width; ++k) {
            kv[s * width + k] = 0.0f;
            score[s * width + k] = kEmptyScore;
        }
}

// The compressor slots that positions n, n + 1, ... of the open window will
// fill, as a fresh cache has them.
void resetOpenWindows(kv_cache* cache, u64 n) {
    const keel_model_variant& v = keel_active_variant;
    const u64 D = v.head_dim, ID = v.indexer_head_dim;
    for (std::uint32_t l = 0; l < v.n_layer; ++l) {
        kv_cache_layer& c = cache->layers[l];
        const u64 r = c.ratio;
        if (r == 0) continue;
        // Ratio 4 has 8 slots of 2 * D values with the open window in the upper four: after n =
        // 10, slots 6 and 7 are reset and 0 to 5 stay. Other ratios have r slots of D values: r =
        // 16 and n = 40 reset slots 8 to 15. A multiple of r resets the whole open window.
        if (D != 0 && c.attn_state_kv != nullptr && c.attn_state_score != nullptr)
            resetSlots(c.attn_state_kv, c.attn_state_score, n % r + (r == 4 ? 4 : 0), r == 4 ? 8 : r,
                       r == 4 ? 2 * D : D);
        if (r == 4 && ID != 0 && c.indexer_state_kv != nullptr && c.indexer_state_score != nullptr)
            resetSlots(c.indexer_state_kv, c.indexer_state_score, 4 + n % 4, 8, 2 * ID);
    }
}

}  // namespace

std::uint32_t keel_prefill_batch(const std::optional<std::string>& text) {
    if (!text || text->empty()) return kDefaultBatch;
    // Text without digits gives 0 and an overflowing number gives the limit of long, so both fall
    // outside the range and yield the default.
    const long value = std::strtol(text->c_str(), nullptr, 10);
    return value >= 1 && value <= kMostBatch ? static_cast<std::uint32_t>(value) : kDefaultBatch;
}

void prefill_layer_major_cpu(float* logits, const keel_engine* engine, const keel_weights* weights, kv_cache* cache,
                             const keel_tokens* tokens, const float* steer_dirs, float attn_steer_scale,
                             float ffn_steer_scale) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint32_t n = static_cast<std::uint32_t>(tokens->length);
    // The extra float keeps the allocation from being of zero bytes.
    const u64 stride = u64{v.n_hc} * v.n_embd, bytes = (u64{n} * stride + 1) * sizeof(float);
    auto* in = static_cast<float*>(xmalloc(bytes));
    auto* out = static_cast<float*>(xmalloc(bytes));
    auto* mid = static_cast<float*>(xmalloc(bytes));
    const base::Switches& sw = base::switches();
    const Paths paths{sw.keel_no_batched_attn, sw.keel_no_shared_batch_ffn, sw.keel_parallel_ffn,
                      keel_prefill_batch(sw.keel_prefill_batch)};
    embed(in, engine, weights, tokens);
    cpu_decode_scratch scratch{};
    bool scratch_ready = false;
    for (std::uint32_t il = 0; il < v.n_layer; ++il) {
        std::fprintf(stderr, "keel: prefill layer %u/%u\r", il + 1, v.n_layer);
        std::fflush(stderr);
        const keel_layer_weights* L = &weights->layers[il];
        kv_cache_layer* c = &cache->layers[il];
        // Built anew for each layer because the swap below exchanges `in` and `out`; a call kept
        // from the previous layer would write over this layer's input.
        const prefill_ffn_call ffn{out, engine, L, il, mid, tokens->items, n, steer_dirs, ffn_steer_scale};
        if (!paths.no_batched_attn) {
            prefill_attention_stage({mid, engine, L, il, c, in, 0, n, steer_dirs, attn_steer_scale});
            feedForward(ffn, paths);
        } else {
            // Set up on the first layer that needs it and reused by the later ones.
            if (!scratch_ready) cpu_decode_scratch_init(&scratch, n);
            scratch_ready = true;
            for (std::uint32_t t = 0; t < n; ++t)
                layer_forward_raw_swa_one(out + t * stride, engine, L, c, in + t * stride, il,
                                          static_cast<std::int32_t>(t), tokens->items[t], attn_steer_scale,
                                          ffn_steer_scale, steer_dirs, &scratch);
        }
        // After the swap `in` holds the newest streams, which is why the logits below read `in`
        // and not `out`.
        std::swap(in, out);
    }
    // Must follow the last layer, since the layers still read and write these slots. The cache
    // started empty, so n is also the next position.
    resetOpenWindows(cache, n);
    if (logits != nullptr && n > 0) output_logits_one(logits, engine, weights, in + u64{n - 1} * stride);
    if (scratch_ready) cpu_decode_scratch_free(&scratch);
    std::free(in);
    std::free(out);
    std::free(mid);
    keel_scratch_trim();
}
