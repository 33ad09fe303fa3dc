/*
 * Drafts one token with GLM's extra prediction layer, from a token id and the hidden state the
 * caller left in g->cur. The two are normalized into the halves of one vector, projected back to
 * model width and sent through that layer's attention and feed-forward, then through the output
 * matrix, and the largest logit gives the draft. The step keeps its own attention caches, row list
 * and logits on the graph, created on first use and released by keel_gpu_glm_mtp_free. g->cur is
 * overwritten on the way, so it has to be filled anew before each step.
 */
#include "keel/gpu/keel_gpu_glm_mtp.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_glm_ffn.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The step's views of the concatenation's halves, freed on every exit.
struct Halves {
    keel_gpu_tensor embedding = nullptr, hidden = nullptr;
    // encode has by then ended its batch or gone through failed_stage, which synchronizes, so no
    // encoded work is left waiting on the views.
    ~Halves() {
        keel_gpu_tensor_free(embedding);
        keel_gpu_tensor_free(hidden);
    }
};

// Always returns false, so a stage can report and leave in one statement. The GPU is synchronized
// before the caller unwinds and frees its views.
bool failed_stage(const char* stage, u32 pos) {
    keel_gpu_synchronize();
    std::fprintf(stderr, "keel: glm mtp step failed at stage '%s' (pos %u)\n", stage, pos);
    return false;
}

// The step's work in one command batch, stage by stage.
bool encode(keel_gpu_glm_graph* g, const keel_weights* w, keel_gpu_model model, u32 L, std::int32_t token, u32 pos, u32 start,
            const Halves& halves) {
    const keel_model_variant& v = keel_active_variant;
    const keel_layer_weights& l = w->layers[L];
    const u32 E = v.n_embd;
    // A batch the caller already opened is joined, not nested, and it is ended below with the
    // step. g->attn_norm serves as scratch for the raw embedding.
    if (!(keel_gpu_commands_active() || keel_gpu_begin_commands()) || !keel_gpu_embed_token_quant_tensor(g->attn_norm, model.map, model.size, w->token_embd->offset,
                                                                          w->token_embd->type, v.n_vocab, token, E))
        return failed_stage("begin", pos);
    if (!keel_gpu_rms_norm_weight_tensor(halves.embedding, g->attn_norm, model.map, model.size, l.nextn_enorm->offset, E, v.rms_eps))
        return failed_stage("enorm", pos);
    // This has to read g->cur before the projection below writes its result there.
    if (!keel_gpu_rms_norm_weight_tensor(halves.hidden, g->cur, model.map, model.size, l.nextn_hnorm->offset, E, v.rms_eps))
        return failed_stage("hnorm", pos);
    if (!keel_gpu_glm_matvec(g->cur, model, l.nextn_eh_proj, 2ull * E, E, g->mtp_concat, g->ssd_streaming)) return failed_stage("eh_proj", pos);
    // Both ends count: start 10 and pos 14 give 5 rows, the number the step wrote into mtp_rows.
    const keel_gpu_glm_attention_rows rows{g->mtp_kv_lora_cache, g->mtp_k_rope_cache, g->mtp_rows, pos - start + 1};
    if (!keel_gpu_glm_encode_attention_over(g, model, &l, L, pos, rows)) return failed_stage("attention", pos);
    keel_gpu_glm_stages stages = keel_gpu_glm_decode_stages("glm_decode_ffn", L, pos);
    const keel_gpu_glm_ffn_rows ffn{g->ffn_gate, g->ffn_up, g->ffn_mid, g->ffn_out, g->ffn_sum};
    if (!keel_gpu_glm_encode_ffn_one(g, model, &l, L, g->ffn_norm, g->after_attn, g->next, ffn, stages)) return failed_stage("ffn", pos);
    if (!keel_gpu_rms_norm_weight_tensor(g->output_norm, g->next, model.map, model.size, l.nextn_shared_head_norm->offset, E, v.rms_eps))
        return failed_stage("head_norm", pos);
    // The layer has its own final norm but shares the main model's output matrix.
    if (!keel_gpu_glm_matvec(g->logits, model, w->output, E, v.n_vocab, g->output_norm, g->ssd_streaming)) return failed_stage("head", pos);
    // The logits are complete only once the batch has ended, so the read has to come second.
    if (!keel_gpu_end_commands() || !keel_gpu_tensor_read(g->logits, 0, g->mtp_logits, 4ull * v.n_vocab)) return failed_stage("end", pos);
    return true;
}

}  // namespace

// Can be called again after a partial failure: members already there are kept and only the null
// ones are tried. Once ready, the sizes stay as they are, so a changed compact_rows takes effect
// only after keel_gpu_glm_mtp_free.
bool keel_gpu_glm_mtp_ensure(keel_gpu_glm_graph* g) {
    if (g->mtp_ready) return true;
    const u64 rows = g->compact_rows;
    if (rows == 0) return false;
    const keel_model_variant& v = keel_active_variant;
    // The caches take 2 bytes a value and the other two 4. With 4096 rows and a rank of 512 the
    // first comes to 4 MiB.
    const struct {
        keel_gpu_tensor* tensor;
        u64 bytes;
    } members[] = {
        {&g->mtp_kv_lora_cache, 2 * rows * v.kv_lora_rank},
        {&g->mtp_k_rope_cache, 2 * rows * v.n_rot},
        {&g->mtp_concat, 4ull * 2 * v.n_embd},
        {&g->mtp_rows, 4 * rows},
    };
    bool ok = true;
    for (const auto& m : members) {
        if (*m.tensor == nullptr) *m.tensor = keel_gpu_tensor_alloc(m.bytes);
        ok = ok && *m.tensor != nullptr;
    }
    if (g->mtp_logits == nullptr) g->mtp_logits = static_cast<float*>(std::calloc(v.n_vocab + 1, sizeof(float)));
    g->mtp_ready = ok && g->mtp_logits != nullptr;
    return g->mtp_ready;
}

void keel_gpu_glm_mtp_free(keel_gpu_glm_graph* g) {
    // Nulling the pointers and clearing mtp_ready lets the next ensure allocate afresh.
    for (keel_gpu_tensor* t : {&g->mtp_kv_lora_cache, &g->mtp_k_rope_cache, &g->mtp_concat, &g->mtp_rows}) {
        keel_gpu_tensor_free(*t);
        *t = nullptr;
    }
    // The logits come from calloc, so they go back through free and not through the tensor calls.
    std::free(g->mtp_logits);
    g->mtp_logits = nullptr;
    g->mtp_ready = false;
}

bool keel_gpu_glm_mtp_step(keel_gpu_glm_graph* g, const keel_engine* engine, const keel_weights* w, std::int32_t token, u32 pos, u32 start,
                           std::int32_t* draft) {
    const keel_model_variant& v = keel_active_variant;
    // The sign is tested before the cast, which would turn a negative id into a huge one.
    if (g == nullptr || engine == nullptr || w == nullptr || draft == nullptr || v.n_nextn_layer == 0 || w->token_embd == nullptr ||
        w->output == nullptr || token < 0 || static_cast<u32>(token) >= v.n_vocab)
        return false;
    // start <= pos keeps the unsigned count below from wrapping, and pos < compact_rows keeps it
    // within mtp_rows: a cap of 4096 allows at most rows 0 to 4095.
    if (start > pos || pos >= g->compact_rows) {
        std::fprintf(stderr, "keel: glm mtp: pos %u/min %u out of range (cap %u)\n", pos, start, g->compact_rows);
        return false;
    }
    // n_layer includes the extra layers, which come last, so this is the first of them: 79 layers
    // with 1 extra give 78.
    const u32 L = v.n_layer - v.n_nextn_layer;
    if (!weights_glm_dsa_layer_has_required(&w->layers[L], L)) {
        std::fprintf(stderr, "keel: glm mtp: nextn weights missing at layer %u\n", L);
        return false;
    }
    if (!keel_gpu_glm_mtp_ensure(g)) {
        std::fprintf(stderr, "keel: glm mtp: ensure failed (cap %u)\n", g->compact_rows);
        return false;
    }
    const u32 count = pos - start + 1;
    std::vector<std::int32_t> rows(count);
    // The attention is given explicit row numbers: start 10 and pos 14 list 10, 11, 12, 13, 14.
    for (u32 i = 0; i < count; ++i) rows[i] = static_cast<std::int32_t>(start + i);
    if (!keel_gpu_tensor_write(g->mtp_rows, 0, rows.data(), 4ull * count)) {
        std::fprintf(stderr, "keel: glm mtp: selected write failed (%u)\n", count);
        return false;
    }
    Halves halves;
    // The halves lie end to end, as the projection expects one vector of twice the width. With
    // n_embd 6144 the hidden half starts at byte 24576.
    halves.embedding = keel_gpu_tensor_view(g->mtp_concat, 0, 4ull * v.n_embd);
    halves.hidden = keel_gpu_tensor_view(g->mtp_concat, 4ull * v.n_embd, 4ull * v.n_embd);
    if (halves.embedding == nullptr || halves.hidden == nullptr) {
        std::fputs("keel: glm mtp: concat views failed\n", stderr);
        return false;
    }
    // `draft` is written only after all stages succeed, so a failed step leaves the caller's value
    // alone.
    if (!encode(g, w, {engine->model.base, engine->model.size}, L, token, pos, start, halves)) return false;
    *draft = keel_logits_argmax(g->mtp_logits, v.n_vocab);
    return true;
}
