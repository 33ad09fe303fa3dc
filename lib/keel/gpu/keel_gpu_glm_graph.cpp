/*
 * Builds, sizes and releases the tensor record a GPU session of a GLM model works on. Allocation
 * runs in a fixed order: zero the record, weigh the memory, check the tensor layouts of the slice
 * while collecting the widest scratch each step needs, size the capacities, then allocate. One
 * table of names, handles and byte counts drives both allocation and release, so a tensor listed
 * there is covered by both. The model's dimensions come from the process-wide active variant,
 * which therefore has to be set before any of this runs. Two file-level hooks let tests refuse an
 * allocation or supply a tier map.
 */
#include "keel/gpu/keel_gpu_glm_graph.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_mtp.h"
#include "keel/gpu/keel_gpu_glm_working_sets.h"
#include "keel/keel_engine.h"
#include "keel/keel_memory.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Stays in force for the whole process until replaced, and is consulted by make() for scratch
// tensors and layer caches alike.
bool (*refuse_alloc)(const char* name) = nullptr;
// An empty vector means no map. It is copied into each graph allocated while it is set, so a later
// change leaves existing graphs as they are.
std::vector<std::int32_t> testing_tier_map;

// The types taken for ordinary projections, the embedding and the output matrix. The routed
// experts are judged by gate_up_type and down_type instead, which take a different set.
bool quantised(u32 type) { return type == keel_gguf_q4_0 || type == keel_gguf_q8_0 || type == keel_gguf_q4_k; }

// A tensor of `type` (any quantised type when `type` is quantised_any)
// whose dimensions are `dims`.
constexpr u32 quantised_any = 0xffffffffu;
// A null tensor fails like a misshapen one, so callers need no separate check for a missing
// weight. The rank has to match exactly: a 2-D tensor does not pass for a 3-D shape whose last
// dimension is 1. The rank test also keeps the loop below within the tensor's own dimensions.
bool shaped(const keel_tensor* t, u32 type, std::initializer_list<u64> dims) {
    if (t == nullptr || t->n_dims != dims.size()) return false;
    if (type == quantised_any ? !quantised(t->type) : t->type != type) return false;
    u32 i = 0;
    for (u64 d : dims)
        if (t->dims[i++] != d) return false;
    return true;
}

// The braces make a one-entry shape, so the tensor must be 1-D with exactly n elements.
bool vector_f32(const keel_tensor* t, u64 n) { return shaped(t, keel_gguf_f32, {n}); }

// The attention tensors of a layer; `kv_rows` takes the latent projection's rows.
bool attention_ok(const keel_layer_weights& l, const keel_gpu_glm_graph& g, u64* kv_rows) {
    // Reads q_width, nope_width and v_width from the graph, so the caller must have set them
    // before the first layer is checked.
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, Q = v.q_lora_rank, L = v.kv_lora_rank;
    const keel_tensor* kv = l.attn_kv_a_mqa;
    // The latent projection is the one tensor whose second dimension may exceed what is needed: a
    // latent of 512 and a rotary tail of 64 ask for at least 576 rows, and more is accepted. The
    // actual count is handed back because the raw output scratch has to hold all of them.
    if (kv == nullptr || kv->n_dims != 2 || !quantised(kv->type) || kv->dims[0] != E || kv->dims[1] < L + v.n_rot) return false;
    *kv_rows = kv->dims[1];
    // The indexer tensors are demanded of every layer in the slice, also of those
    // keel_glm_indexer_layer() rejects and which get no key cache.
    return vector_f32(l.attn_norm, E) && shaped(l.attn_q_a, quantised_any, {E, Q}) && vector_f32(l.attn_q_a_norm, Q) &&
           shaped(l.attn_q_b, quantised_any, {Q, g.q_width}) && vector_f32(l.attn_kv_a_norm, L) &&
           shaped(l.attn_k_b, quantised_any, {g.nope_width, L, v.n_head}) &&
           shaped(l.attn_v_b, quantised_any, {L, v.value_length_mla, v.n_head}) && shaped(l.attn_output, quantised_any, {g.v_width, E}) &&
           shaped(l.indexer_attn_q_b, quantised_any, {Q, u64{v.indexer_head_dim} * v.n_indexer_head}) &&
           shaped(l.indexer_attn_k, quantised_any, {E, v.indexer_head_dim}) && vector_f32(l.indexer_k_norm, v.indexer_head_dim) &&
           vector_f32(l.indexer_k_norm_bias, v.indexer_head_dim) && shaped(l.indexer_proj, keel_gguf_f32, {E, v.n_indexer_head}) &&
           vector_f32(l.ffn_norm, E);
}

// The dense FFN of a leading layer; `width` takes its hidden width.
bool dense_ok(const keel_layer_weights& l, u64* width) {
    // The hidden width is taken from the gate itself and then required of up and down, with down
    // transposed. Different leading layers may thus have different widths; layers_ok keeps the
    // largest.
    const u64 E = keel_active_variant.n_embd;
    const keel_tensor* gate = l.ffn_gate;
    if (gate == nullptr || gate->n_dims != 2) return false;
    const u64 F = gate->dims[1];
    *width = F;
    return shaped(gate, quantised_any, {E, F}) && shaped(l.ffn_up, quantised_any, {E, F}) && shaped(l.ffn_down, quantised_any, {F, E});
}

// Gate and up share this list because the layout check also requires the two to be of one type.
bool gate_up_type(u32 type) {
    return type == KEEL_TYPE_Q2_K || type == KEEL_TYPE_Q4_K || type == KEEL_TYPE_Q5_K || type == KEEL_TYPE_IQ2_XXS;
}
// Down may differ from gate and up, and Q6_K is accepted here alone.
bool down_type(u32 type) { return gate_up_type(type) || type == KEEL_TYPE_Q6_K; }

// The bytes of one row of `t`: whole blocks of its first dimension.
u64 row_bytes(const keel_tensor* t) {
    // Rounds up to whole blocks: with 256-element blocks a row of 300 elements takes 2 blocks, one
    // of 512 also 2. The type must be one the table knows, which the expert check establishes
    // before it calls this.
    const keel_type_info* info = tensor_type_info(t->type);
    return (t->dims[0] + info->block_elements - 1) / info->block_elements * info->block_bytes;
}

// The row byte counts are required outputs of the expert check but are dropped here, as only the
// verdict matters. The shared expert must have the same hidden width as one routed expert.
bool sparse_ok(const keel_layer_weights& l) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, F = v.n_ff_exp;
    u64 gate_row = 0, up_row = 0, down_row = 0;
    return shaped(l.ffn_gate_inp, keel_gguf_f32, {E, v.n_expert}) && vector_f32(l.exp_probs_b, v.n_expert) &&
           keel_gpu_glm_validate_expert_layout(l.ffn_gate_exps, l.ffn_up_exps, l.ffn_down_exps, &gate_row, &up_row, &down_row) &&
           shaped(l.ffn_gate_shexp, quantised_any, {E, F}) && shaped(l.ffn_up_shexp, quantised_any, {E, F}) &&
           shaped(l.ffn_down_shexp, quantised_any, {F, E});
}

// Returns false so that a check can print and leave in one statement. The text goes out as it is,
// so it must carry its own newline.
bool fail(const char* line) {
    std::fputs(line, stderr);
    return false;
}

// The token embedding and the output head.
bool head_ok(keel_gpu_glm_graph* g, const keel_weights* w, bool needs_embedding, bool needs_output) {
    // The presence flags are set before any check because the conditions below read them. They
    // record what the weights hold, not what the slice asked for.
    const keel_model_variant& v = keel_active_variant;
    g->has_embedding = w->token_embd != nullptr;
    g->has_output = w->output_norm != nullptr && w->output != nullptr;
    // An embedding that is present is checked even when the slice does not need it; an absent one
    // is a fault only when it is needed.
    if (needs_embedding || g->has_embedding) {
        if (!g->has_embedding) return fail("keel: GLM Metal graph layer slice requires token embeddings\n");
        if (!shaped(w->token_embd, quantised_any, {v.n_embd, v.n_vocab}))
            return fail("keel: GLM Metal graph found unexpected token embedding layout\n");
    }
    if (needs_output && !g->has_output) return fail("keel: GLM Metal graph layer slice requires the output head\n");
    // A norm without its matrix, or the reverse, is refused even for a slice that does not run the
    // head. When the head is needed, the line above already reports the same state as a missing
    // head.
    if ((w->output_norm != nullptr) != (w->output != nullptr)) return fail("keel: GLM Metal graph found partial output head\n");
    if (g->has_output && (!vector_f32(w->output_norm, v.n_embd) || !shaped(w->output, quantised_any, {v.n_embd, v.n_vocab})))
        return fail("keel: GLM Metal graph found unexpected output head layout\n");
    return true;
}

// The per-layer checks of steps 6-8: widths from the slice's layers.
bool layers_ok(keel_gpu_glm_graph* g, const keel_weights* w) {
    const keel_model_variant& v = keel_active_variant;
    for (u32 il = g->first; il <= g->last; ++il) {
        const keel_layer_weights& l = w->layers[il];
        u64 kv_rows = 0;
        if (!attention_ok(l, *g, &kv_rows)) {
            std::fprintf(stderr, "keel: GLM Metal graph found unexpected attention layout in layer %u\n", il);
            return false;
        }
        // The scratch is shared by all layers of the slice, so it takes the largest row count.
        // This relies on the field starting at zero.
        g->kv_a_rows = std::max(g->kv_a_rows, kv_rows);
        if (il < v.n_dense_lead) {
            u64 width = 0;
            if (!dense_ok(l, &width)) {
                std::fprintf(stderr, "keel: GLM Metal graph found unexpected dense FFN layout in layer %u\n", il);
                return false;
            }
            // Starts from the expert width set by the caller, so a slice without dense layers
            // still gets scratch wide enough for a single expert.
            g->ffn_width = std::max(g->ffn_width, width);
        } else if (!sparse_ok(l)) {
            std::fprintf(stderr, "keel: GLM Metal graph found unexpected sparse FFN layout in layer %u\n", il);
            return false;
        }
        // Leading dense layers may have no expert tensors, hence the null tests. Looking at the
        // gate is enough for a sparse layer, since up was already required to have the same type.
        // One such layer makes the whole graph carry the routed scratch.
        if (l.ffn_gate_exps != nullptr && l.ffn_up_exps != nullptr && l.ffn_down_exps != nullptr &&
            l.ffn_gate_exps->type == keel_gguf_iq2_xxs)
            g->iq2_experts = true;
    }
    // The middle scratch serves either one dense FFN or all used experts side by side. With 8
    // experts of width 1,536 that is 12,288 values, which wins over a dense width of 12,000 but
    // not over 16,000.
    g->ffn_mid_width = std::max<u64>(g->ffn_width, u64{v.n_expert_used} * v.n_ff_exp);
    return g->slice_layers != 0 && g->kv_a_rows >= v.kv_lora_rank + v.n_rot;
}

// One tensor of the table: its printed name, its handle and its bytes.
struct Slot {
    const char* name;
    keel_gpu_tensor* tensor;
    u64 bytes;
};

// The tensors of the record in table order; absent ones have 0 bytes.
std::vector<Slot> slots(keel_gpu_glm_graph* g) {
    // Byte counts are computed from the graph's sizes, so those must be final before allocation.
    // The handle addresses do not depend on them, which is why release can walk the same table.
    // Products start from 64-bit values so that large row counts do not wrap at 32 bits.
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, H = v.n_head, L = v.kv_lora_rank, K = v.indexer_head_dim, IH = v.n_indexer_head, top = v.indexer_top_k;
    // The partials hold one entry per block of 32 selected rows, rounded up: a top-k of 2,048
    // gives 64 blocks, 2,049 gives 65. Larger blocks need fewer entries.
    const u64 used = v.n_expert_used, ff = v.n_ff_exp, experts = v.n_expert, blocks = (top + 31) / 32;
    // Without a context the prefill chunk is 0, and the batch tensors fall back to work_cap rows.
    // Tensors that exist only with a compact cache use C directly and are 0 bytes in that case.
    const u64 R = g->prefill_chunk != 0 ? g->prefill_chunk : g->work_cap, C = g->prefill_chunk;
    const u64 scores = g->compact_rows != 0 ? g->compact_rows : g->work_cap;
    const bool compact = g->compact_rows != 0, iq2 = g->iq2_experts;
    const u64 f = 4;
// The printed name is made from the field itself, so the error line and the name the test
// predicate sees cannot drift from the handle being filled.
#define GLM_SLOT(field, bytes) Slot{"g->" #field, &g->field, (bytes)}
    return {
        GLM_SLOT(cur, f * E),
        GLM_SLOT(next, f * E),
        GLM_SLOT(attn_norm, f * E),
        GLM_SLOT(q_rank, f * v.q_lora_rank),
        GLM_SLOT(q_rank_norm, f * v.q_lora_rank),
        GLM_SLOT(q, f * g->q_width),
        GLM_SLOT(indexer_k, f * K),
        GLM_SLOT(indexer_q, f * IH * K),
        GLM_SLOT(indexer_weights, f * IH),
        GLM_SLOT(indexer_scores, f * scores),
        GLM_SLOT(indexer_selected, 4 * top),
        GLM_SLOT(qk_low, f * L * H),
        GLM_SLOT(attn_partial_lora, f * blocks * L * H),
        GLM_SLOT(attn_partial_ms, f * blocks * H * 2),
        GLM_SLOT(kv_raw, f * g->kv_a_rows),
        GLM_SLOT(kv_norm, f * L),
        GLM_SLOT(k_nope, f * H * g->nope_width),
        GLM_SLOT(value, f * g->v_width),
        GLM_SLOT(heads, f * g->v_width),
        GLM_SLOT(attn_out, f * E),
        GLM_SLOT(after_attn, f * E),
        GLM_SLOT(ffn_norm, f * E),
        GLM_SLOT(ffn_gate, f * g->ffn_width),
        GLM_SLOT(ffn_up, f * g->ffn_width),
        GLM_SLOT(ffn_mid, f * g->ffn_mid_width),
        GLM_SLOT(routed_gate, iq2 ? f * used * ff : 0),
        GLM_SLOT(routed_up, iq2 ? f * used * ff : 0),
        GLM_SLOT(routed_down, iq2 ? f * used * E : 0),
        GLM_SLOT(ffn_out, f * E),
        GLM_SLOT(ffn_sum, f * E),
        GLM_SLOT(router_logits, f * experts),
        GLM_SLOT(router_probs, f * experts),
        GLM_SLOT(router_selected, 4 * used),
        GLM_SLOT(router_weights, f * used),
        GLM_SLOT(output_norm, f * E),
        GLM_SLOT(logits, f * v.n_vocab),
        GLM_SLOT(batch_router_logits, f * R * experts),
        GLM_SLOT(batch_router_probs, f * R * experts),
        GLM_SLOT(batch_router_selected, 4 * R * used),
        GLM_SLOT(batch_router_weights, f * R * used),
        GLM_SLOT(prefill_seed_router_selected, 4ull * v.n_layer * 64 * used),
        GLM_SLOT(prefill_tokens, 4 * R),
        GLM_SLOT(batch_cur, f * R * E),
        GLM_SLOT(batch_next, f * R * E),
        GLM_SLOT(batch_attn_norm, f * R * E),
        GLM_SLOT(batch_q_rank, f * R * v.q_lora_rank),
        GLM_SLOT(batch_q_rank_norm, f * R * v.q_lora_rank),
        GLM_SLOT(batch_q, f * R * g->q_width),
        GLM_SLOT(batch_indexer_k, f * R * K),
        GLM_SLOT(batch_indexer_q, compact ? f * C * IH * K : 0),
        GLM_SLOT(batch_indexer_weights, compact ? f * C * IH : 0),
        GLM_SLOT(batch_indexer_scores, compact ? f * g->score_rows * g->compact_rows : 0),
        GLM_SLOT(batch_indexer_selected, compact ? 4 * C * top : 0),
        GLM_SLOT(batch_qk_low, compact ? f * C * L * H : 0),
        GLM_SLOT(batch_attn_lora, compact ? f * C * L * H : 0),
        GLM_SLOT(batch_kv_raw, f * R * g->kv_a_rows),
        GLM_SLOT(batch_kv_norm, f * R * L),
        GLM_SLOT(batch_k_nope, f * R * H * g->nope_width),
        GLM_SLOT(batch_value, f * R * g->v_width),
        GLM_SLOT(batch_heads, f * R * g->v_width),
        GLM_SLOT(batch_attn_out, f * R * E),
        GLM_SLOT(batch_after_attn, f * R * E),
        GLM_SLOT(batch_ffn_norm, f * R * E),
        GLM_SLOT(batch_ffn_gate, f * R * g->ffn_width),
        GLM_SLOT(batch_ffn_up, f * R * g->ffn_width),
        GLM_SLOT(batch_shared_mid, f * R * ff),
        GLM_SLOT(batch_ffn_mid, f * R * g->ffn_mid_width),
        GLM_SLOT(batch_routed_gate, iq2 ? f * R * used * ff : 0),
        GLM_SLOT(batch_routed_up, iq2 ? f * R * used * ff : 0),
        GLM_SLOT(batch_routed_down, iq2 ? f * R * used * E : 0),
        GLM_SLOT(batch_ffn_out, f * R * E),
        GLM_SLOT(verify_rows, f * 2 * E),
    };
#undef GLM_SLOT
}

// A refusal looks exactly like a failed allocation to the caller, so tests go through the real
// cleanup path.
keel_gpu_tensor make(const char* name, u64 bytes) {
    if (refuse_alloc != nullptr && refuse_alloc(name)) return nullptr;
    return keel_gpu_tensor_alloc(bytes);
}

// Every table tensor, each failure named; then the caches of the slice's
// layers, the first failure ending the loop.
bool allocate(keel_gpu_glm_graph* g) {
    bool ok = true;
    for (const Slot& s : slots(g)) {
        // The handle keeps the null it got when the record was zeroed, and release skips it.
        if (s.bytes == 0) continue;
        *s.tensor = make(s.name, s.bytes);
        if (*s.tensor == nullptr) {
            std::fprintf(stderr, "keel: GLM Metal graph could not allocate %s\n", s.name);
            // Carries on so that every scratch tensor that fails is named, not just the first. The
            // layer caches below are still tried; the caller releases whatever was obtained.
            ok = false;
        }
    }
    const keel_model_variant& v = keel_active_variant;
    const u64 rows = g->compact_rows;
    for (u32 il = g->first; il <= g->last; ++il) {
        const bool indexer = keel_glm_indexer_layer(il);
        // Two bytes per F16 value: 65,536 rows of a 512-value latent take 64 MiB per layer, and a
        // 64-value rotary tail another 8 MiB. The name has a literal "[il]", so neither the
        // message nor the test predicate tells one layer from another.
        const Slot caches[] = {
            {"g->layer_kv_lora_cache[il]", &g->layer_kv_lora_cache[il], 2 * rows * v.kv_lora_rank},
            {"g->layer_k_rope_cache[il]", &g->layer_k_rope_cache[il], 2 * rows * v.n_rot},
            {"g->layer_indexer_key_cache[il]", &g->layer_indexer_key_cache[il], indexer ? 2 * rows * v.indexer_head_dim : 0},
        };
        for (const Slot& s : caches) {
            if (s.bytes == 0) continue;
            *s.tensor = make(s.name, s.bytes);
            if (*s.tensor == nullptr) {
                std::fprintf(stderr, "keel: GLM graph could not allocate %s on tier %d\n", s.name, 0);
                return false;
            }
        }
    }
    return ok;
}

void print_capacity(const keel_gpu_glm_graph* g) {
    const keel_model_variant& v = keel_active_variant;
    if (g->work_cap < g->ctx) {
        std::fprintf(stderr,
                     "keel: GLM Metal session ctx=%u (model max=%u); full-attention prefill/work cap=%u; compact indexed decode "
                     "is used beyond the cap\n",
                     g->ctx, static_cast<u32>(std::min<u64>(v.n_ctx_orig, UINT32_MAX)), g->work_cap);
    }
    std::fputs("keel: GLM graph using compact DSA KV only; expanded full-attention KV cache is skipped\n", stderr);
    if (g->compact_rows == 0) return;
    // Must follow the cache sizes in allocate(), or the printed figure no longer matches what is
    // taken. With a latent of 512 and a tail of 64, each position costs 1,152 bytes per layer,
    // plus the indexer key on indexer layers.
    const double bytes = static_cast<double>(((2ull * v.kv_lora_rank + 2ull * v.n_rot) * g->slice_layers +
                                              2ull * v.indexer_head_dim * g->indexer_layers) *
                                             g->compact_rows);
    std::fprintf(stderr,
                 "keel: GLM graph allocating compact DSA cache: rows=%u logical_ctx=%u kv_layers=%u indexer_layers=%u %s %.2f GiB\n",
                 g->compact_rows, g->ctx, g->slice_layers, g->indexer_layers, "f16", bytes / (1024.0 * 1024.0 * 1024.0));
    std::fprintf(stderr, "keel: GLM compact indexed prefill chunk=%u score_rows=%u score_scratch=%.2f MiB\n", g->prefill_chunk,
                 g->score_rows, static_cast<double>(g->score_rows) * 4.0 * g->compact_rows / (1024.0 * 1024.0));
}

}  // namespace

void keel_gpu_glm_graph_size(keel_gpu_glm_graph* g, u32 ctx, bool ssd_streaming) {
    // A streaming context of 32,768 gets 8,192 and one of 65,536 gets 4,096; a context of 2,048 is
    // held to 2,048 by the next line. A zero context skips that clamp, which would otherwise leave
    // no work rows at all.
    u32 cap = ssd_streaming && ctx < 65536 ? 8192 : 4096;
    if (ctx != 0) cap = std::min(ctx, cap);
    g->work_cap = cap;
    g->full_attention = false;
    g->compact_rows = ctx;
    g->prefill_chunk = std::min<u32>(ctx, 4096);
    // At 67,108,864 positions a single row of F32 scores fills the 256 MiB budget exactly. Beyond
    // that the division below would give 0, so one row is kept as the minimum.
    if (ctx > 67108864u) {
        g->score_rows = 1;
    } else {
        // At a context of 131,072 a score row takes 512 KiB, so 512 rows fit; at 4,096 the budget
        // would allow 16,384 rows and the prefill chunk of 4,096 limits it. The zero test avoids a
        // division by zero and leaves score_rows at 0.
        const u64 per_batch = ctx != 0 ? 268435456ull / (4ull * ctx) : g->prefill_chunk;
        g->score_rows = static_cast<u32>(std::min<u64>(g->prefill_chunk, per_batch));
    }
}

bool keel_gpu_glm_graph_alloc_slice(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, u32 ctx,
                                    bool ssd_streaming, bool strict, u64 guard_bytes, u32 first, u32 last, bool needs_embedding,
                                    bool needs_output) {
    if (g == nullptr || engine == nullptr || w == nullptr) return false;
    // Handles already in the record are forgotten, not released, so a graph in use must go through
    // keel_gpu_glm_graph_free first. The zeros matter later: null handles mark what was never
    // allocated, and the layer counters start from 0.
    std::memset(g, 0, sizeof *g);
    g->ssd_streaming = ssd_streaming;
    g->strict = strict;
    const keel_model_variant& v = keel_active_variant;
    const u32 model_ctx = static_cast<u32>(std::min<u64>(v.n_ctx_orig, UINT32_MAX));
    if (ctx > model_ctx) {
        std::fprintf(stderr, "keel: GLM context %d exceeds model context %u\n", static_cast<int>(ctx), model_ctx);
        return false;
    }
    g->ctx = ctx;
    if (!glm_graph_memory_guard_for_compact_cap(engine, w, ssd_streaming, true, first, last, needs_embedding, needs_output, ctx, ctx,
                                                guard_bytes, "before GLM graph allocation"))
        return false;
    // These bounds protect unsigned subtractions below: n_layer - n_nextn_layer and key_length_mla
    // - n_rot would wrap if the second operand were larger.
    if (v.n_layer >= 80 || v.n_nextn_layer >= v.n_layer || v.n_rot >= v.key_length_mla)
        return fail("keel: GLM Metal graph found unsupported layer/key dimensions\n");
    const u32 normal = v.n_layer - v.n_nextn_layer;
    // The slice is inclusive at both ends and may not reach the next-n layers: with 47 layers of
    // which 1 is next-n, the highest valid last is 45.
    if (first > last || last >= normal) {
        std::fprintf(stderr, "keel: GLM Metal graph found invalid layer slice %u:%u for %u normal layers\n", first, last, normal);
        return false;
    }
    if (!head_ok(g, w, needs_embedding, needs_output)) return false;
    g->normal_layers = normal;
    g->first = first;
    g->last = last;
    g->slice_layers = last - first + 1;
    // These widths have to be in place before layers_ok, which compares the attention tensors
    // against them and only widens ffn_width and kv_a_rows.
    g->q_width = u64{v.n_head} * v.key_length_mla;
    g->nope_width = v.key_length_mla - v.n_rot;
    g->v_width = u64{v.n_head} * v.value_length_mla;
    g->ffn_width = v.n_ff_exp;
    g->kv_a_rows = 0;
    if (!layers_ok(g, w)) return false;

    // Sizing waits until the weights have passed, and has to come before the capacity report and
    // the allocation, which both read its results.
    keel_gpu_glm_graph_size(g, ctx, ssd_streaming);
    for (u32 il = first; il <= last; ++il) g->indexer_layers += keel_glm_indexer_layer(il) ? 1 : 0;
    print_capacity(g);
    // Release accepts a partly filled record, including one whose working sets were never set up,
    // and leaves it zeroed.
    if (!allocate(g)) {
        keel_gpu_glm_graph_free(g);
        return false;
    }
    // The setter limits the map to the length of tier_map, so the copy fits. It comes before the
    // working sets are set up, since they follow this map.
    if (!testing_tier_map.empty()) {
        g->has_tier_map = true;
        std::copy(testing_tier_map.begin(), testing_tier_map.end(), g->tier_map);
    }
    keel_gpu_glm_ws_init(g);
    return true;
}

void keel_gpu_glm_graph_free(keel_gpu_glm_graph* g) {
    if (g == nullptr) return;
    // The working sets and the next-n scratch are not in the table and have their own release
    // calls. Both must run before the record is cleared, while their handles can still be read.
    keel_gpu_glm_ws_free(g);
    keel_gpu_glm_mtp_free(g);
    for (const Slot& s : slots(g)) {
        if (*s.tensor != nullptr) keel_gpu_tensor_free(*s.tensor);
    }
    // Walks every possible layer instead of first..last, so it does not depend on the slice
    // fields; unused entries are null.
    for (u32 il = 0; il < KEEL_MAX_LAYERS; ++il) {
        for (keel_gpu_tensor t : {g->layer_kv_lora_cache[il], g->layer_k_rope_cache[il], g->layer_indexer_key_cache[il]}) {
            if (t != nullptr) keel_gpu_tensor_free(t);
        }
    }
    // Clearing the handles makes a second call harmless, as it then finds nothing to release.
    std::memset(g, 0, sizeof *g);
}

bool keel_gpu_glm_graph_ensure_compact_cache(const keel_gpu_glm_graph* g, u32 row) {
    if (g == nullptr || row == 0) return false;
    // The argument is a row count, so position pos needs pos + 1: with 8,192 rows, position 8,191
    // asks for 8,192 and passes, while the next one fails. A graph without compact rows is
    // measured against work_cap instead.
    if (g->compact_rows >= row || (g->compact_rows == 0 && g->work_cap >= row)) return true;
    std::fprintf(stderr, "keel: GLM compact DSA cache capacity %u is smaller than required row %u (ctx=%u, full_cap=%u)\n",
                 g->compact_rows, row, g->ctx, g->work_cap);
    return false;
}

void keel_gpu_glm_debug_dump_prefill_logits(const float* logits) {
    static bool dumped = false;
    const std::optional<std::string>& path = base::switches().keel_glm_logit_dump;
    if (!path || path->empty() || logits == nullptr || dumped) return;
    std::FILE* file = std::fopen(path->c_str(), "wb");
    // The flag is still unset here, so a file that could not be opened is tried again on the next
    // call.
    if (file == nullptr) return;
    std::fwrite(logits, sizeof(float), keel_active_variant.n_vocab, file);
    std::fclose(file);
    dumped = true;
    std::fprintf(stderr, "keel: prefill logits dumped to %s\n", path->c_str());
}

void keel_gpu_glm_graph_refuse_alloc_for_testing(bool (*refuse)(const char* name)) { refuse_alloc = refuse; }

bool keel_gpu_glm_validate_expert_layout(const keel_tensor* gate, const keel_tensor* up, const keel_tensor* down, u64* gate_row_bytes,
                                         u64* up_row_bytes, u64* down_row_bytes) {
    const keel_model_variant& v = keel_active_variant;
    // Does not test for null itself; the condition below does so first and relies on short-circuit
    // evaluation. The experts are stacked along the third dimension.
    const auto shape = [&](const keel_tensor* t, u64 d0, u64 d1) {
        return t->n_dims == 3 && t->dims[0] == d0 && t->dims[1] == d1 && t->dims[2] == v.n_expert;
    };
    if (gate == nullptr || up == nullptr || down == nullptr || gate->type != up->type || !gate_up_type(gate->type) ||
        !down_type(down->type) || !shape(gate, v.n_embd, v.n_ff_exp) || !shape(up, v.n_embd, v.n_ff_exp) ||
        !shape(down, v.n_ff_exp, v.n_embd))
        return false;
    *gate_row_bytes = row_bytes(gate);
    *up_row_bytes = row_bytes(up);
    *down_row_bytes = row_bytes(down);
    return true;
}

void keel_gpu_glm_graph_set_tier_map_for_testing(const std::int32_t* map, u32 entries) {
    // A null map gives an empty range, which turns the feature off, and so does a count of 0.
    // Extra entries are cut to what a graph's tier_map can hold.
    testing_tier_map.assign(map, map == nullptr ? map : map + std::min<u32>(entries, 1 + KEEL_MAX_LAYERS));
}
