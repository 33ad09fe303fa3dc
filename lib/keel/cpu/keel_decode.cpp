#include "keel/cpu/keel_decode.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_norms.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

// Where the output head works.
struct HeadRows {
    float* flat_norm;  // n_hc x n_embd
    float* hc_pre;     // n_hc
    float* weights;    // n_hc
    float* mixed;      // n_embd
    float* norm;       // n_embd
};

float sigmoid(float t) {
    if (t >= 0.0f) return 1.0f / (std::exp(-t) + 1.0f);
    const float e = std::exp(t);
    return e / (e + 1.0f);
}

// Everything before the vocabulary product, into rows.norm.
void headMix(const keel_engine* engine, const keel_weights* w, const float* state, const HeadRows& rows) {
    const keel_model_variant& v = keel_active_variant;
    const keel_model* model = &engine->model;
    const u64 E = v.n_embd, HC = v.n_hc;
    // The mixing product follows the norm on this thread.
    keel_prefetch_weights<2>(model->base + w->output_hc_fn->offset, w->output_hc_fn->n_bytes);
    keel_rms_norm_row(rows.flat_norm, state, nullptr, HC * E, v.rms_eps);
    if (w->output_hc_fn->type != KEEL_TYPE_F16 || w->output_hc_fn->n_dims != 2) keel_die("expected a 2D F16 tensor");
    matvec_any(rows.hc_pre, model, w->output_hc_fn, rows.flat_norm);
    const float scale = *reinterpret_cast<const float*>(model->base + w->output_hc_scale->offset);
    const auto* base = reinterpret_cast<const float*>(model->base + w->output_hc_base->offset);
    for (u64 h = 0; h < HC; ++h) rows.weights[h] = sigmoid(scale * rows.hc_pre[h] + base[h]) + v.hc_eps;
    for (u64 j = 0; j < E; ++j) {
        float sum = 0.0f;
        for (u64 h = 0; h < HC; ++h) sum += rows.weights[h] * state[h * E + j];
        rows.mixed[j] = sum;
    }
    keel_rms_norm_row(rows.norm, rows.mixed, reinterpret_cast<const float*>(model->base + w->output_norm->offset), E,
                      v.rms_eps);
    if (w->output->type != KEEL_TYPE_Q8_0 || w->output->n_dims != 2) keel_die("expected a 2D Q8_0 tensor");
}

bool kQuantExpertType(std::uint32_t type) {
    switch (type) {
        case KEEL_TYPE_Q2_K:
        case KEEL_TYPE_Q4_K:
        case KEEL_TYPE_Q5_K:
        case KEEL_TYPE_Q6_K:
        case KEEL_TYPE_IQ2_XXS: return true;
        default: return false;
    }
}

cpu_decode_refusal layerRefusal(const keel_layer_weights* L) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor* g = L->ffn_gate_shexp;
    if (g->type != KEEL_TYPE_Q8_0 || L->ffn_up_shexp->type != KEEL_TYPE_Q8_0 || g->dims[0] != L->ffn_up_shexp->dims[0])
        return {"shared expert gate/up tensors do not share a Q8_0 input layout", g};
    if (L->ffn_down_shexp->type != KEEL_TYPE_Q8_0 || L->ffn_down_shexp->n_dims != 2)
        return {"expected a 2D Q8_0 tensor", L->ffn_down_shexp};
    const keel_tensor* a = L->attn_output_a;
    if (a->type != KEEL_TYPE_Q8_0 || a->n_dims != 2 || a->dims[0] != u64{v.head_dim} * (v.n_head / 8) ||
        a->dims[1] < 8192)
        return {"grouped Q8_0 tensor has an unexpected layout", a};
    if (L->attn_output_b->dims[0] > u64{v.n_head} * v.head_dim)
        return {"CPU decode Q8_0 scratch buffer is too small", L->attn_output_b};
    const std::uint32_t gate = L->ffn_gate_exps->type, down = L->ffn_down_exps->type;
    if (gate == KEEL_TYPE_Q8_0 && down == KEEL_TYPE_Q8_0) return {};
    if (!kQuantExpertType(gate)) return {"unsupported gate/up expert tensor type", L->ffn_gate_exps};
    if (!kQuantExpertType(down)) return {"unsupported down expert tensor type", L->ffn_down_exps};
    return {};
}

}  // namespace

cpu_decode_refusal cpu_decode_first_step_refusal(const keel_weights* weights) {
    const keel_tensor* head = weights->output;
    if (head != nullptr && (head->type != KEEL_TYPE_Q8_0 || head->n_dims != 2))
        return {"expected a 2D Q8_0 tensor", head};
    for (std::uint32_t l = 0; l < keel_active_variant.n_layer; ++l) {
        const keel_layer_weights* L = &weights->layers[l];
        if (L->attn_output_a == nullptr) continue;  // outside a layer slice
        if (cpu_decode_refusal refusal = layerRefusal(L); refusal.reason != nullptr) return refusal;
    }
    return {};
}

void forward_token_raw_swa_cpu_decode_scratch(float* logits, const keel_engine* engine, const keel_weights* weights,
                                              kv_cache* cache, std::int32_t token, std::int32_t pos,
                                              const float* steer_dirs, cpu_decode_scratch* s, float attn_steer_scale,
                                              float ffn_steer_scale) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor* embd = weights->token_embd;
    if (embd->type != KEEL_TYPE_F16 || embd->n_dims != 2) keel_die("expected a 2D F16 token embedding tensor");
    if (token < 0 || static_cast<u64>(token) >= embd->dims[1]) keel_die("token id is outside the embedding table");
    const u64 E = v.n_embd;
    const auto* row = reinterpret_cast<const std::uint16_t*>(engine->model.base + embd->offset) +
                      static_cast<u64>(token) * embd->dims[0];
    for (u64 j = 0; j < E; ++j) s->embd_row[j] = keel_fp16_to_fp32(row[j]);
    for (u64 h = 0; h < v.n_hc; ++h) std::memcpy(s->hc_state_a + h * E, s->embd_row, E * sizeof(float));
    float* in = s->hc_state_a;
    float* out = s->hc_state_b;
    for (std::uint32_t l = 0; l < v.n_layer; ++l) {
        layer_forward_raw_swa_one(out, engine, &weights->layers[l], &cache->layers[l], in, l, pos, token,
                                  attn_steer_scale, ffn_steer_scale, steer_dirs, s);
        std::swap(in, out);
    }
    if (logits == nullptr) return;
    headMix(engine, weights, in, {s->hc_flat_norm, s->result_hc_pre, s->result_hc_weights, s->result_hc,
                                  s->result_norm});
    matvec_any_decode_scratch(logits, &engine->model, weights->output, s->result_norm, s);
}

void output_logits_one(float* logits, const keel_engine* engine, const keel_weights* weights, const float* hc_state) {
    const keel_model_variant& v = keel_active_variant;
    const u64 E = v.n_embd, HC = v.n_hc;
    auto* flat = static_cast<float*>(xmalloc(HC * E * sizeof(float)));
    auto* small = static_cast<float*>(xmalloc(2 * HC * sizeof(float) + 4));
    auto* mixed = static_cast<float*>(xmalloc(2 * E * sizeof(float)));
    headMix(engine, weights, hc_state, {flat, small, small + HC, mixed, mixed + E});
    matvec_q8_0(logits, &engine->model, weights->output, mixed + E);
    std::free(flat);
    std::free(small);
    std::free(mixed);
}

bool cpu_decode_takes_output_groups() {
    const keel_model_variant& v = keel_active_variant;
    if (v.n_out_group == keel_attn_out_groups && v.out_lora_rank == keel_attn_out_group_rows) return true;
    keel_refuse("keel: deepseek4.attention.output_group_count=%u with output_lora_rank=%u cannot be computed on the "
                "cpu backend; it takes %llu groups of %llu\n",
                v.n_out_group, v.out_lora_rank, static_cast<unsigned long long>(keel_attn_out_groups),
                static_cast<unsigned long long>(keel_attn_out_group_rows));
    return false;
}
