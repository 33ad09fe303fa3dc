#include "keel/keel_support.h"

#include <cstdio>
#include <cstring>

#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

constexpr std::uint32_t kMaxBlockSize = 16;

using Slot = const keel_tensor* keel_layer_weights::*;

struct StageTensor {
    Slot slot;
    const char* name;  // after "mtp.<stage>."
};

// A stage's target-layer tensors, in lookup order.
constexpr StageTensor kStageLayer[] = {
    {&keel_layer_weights::hc_attn_fn, "hc_attn_fn.weight"},
    {&keel_layer_weights::hc_attn_scale, "hc_attn_scale.weight"},
    {&keel_layer_weights::hc_attn_base, "hc_attn_base.weight"},
    {&keel_layer_weights::attn_norm, "attn_norm.weight"},
    {&keel_layer_weights::attn_q_a, "attn_q_a.weight"},
    {&keel_layer_weights::attn_q_a_norm, "attn_q_a_norm.weight"},
    {&keel_layer_weights::attn_q_b, "attn_q_b.weight"},
    {&keel_layer_weights::attn_kv, "attn_kv.weight"},
    {&keel_layer_weights::attn_kv_a_norm, "attn_kv_a_norm.weight"},
    {&keel_layer_weights::attn_sinks, "attn_sinks.weight"},
    {&keel_layer_weights::attn_output_a, "attn_output_a.weight"},
    {&keel_layer_weights::attn_output_b, "attn_output_b.weight"},
    {&keel_layer_weights::hc_ffn_fn, "hc_ffn_fn.weight"},
    {&keel_layer_weights::hc_ffn_scale, "hc_ffn_scale.weight"},
    {&keel_layer_weights::hc_ffn_base, "hc_ffn_base.weight"},
    {&keel_layer_weights::ffn_norm, "ffn_norm.weight"},
    {&keel_layer_weights::ffn_gate_inp, "ffn_gate_inp.weight"},
    {&keel_layer_weights::exp_probs_b, "exp_probs_b.bias"},
    {&keel_layer_weights::ffn_gate_exps, "ffn_gate_exps.weight"},
    {&keel_layer_weights::ffn_up_exps, "ffn_up_exps.weight"},
    {&keel_layer_weights::ffn_down_exps, "ffn_down_exps.weight"},
    {&keel_layer_weights::ffn_gate_shexp, "ffn_gate_shexp.weight"},
    {&keel_layer_weights::ffn_up_shexp, "ffn_up_shexp.weight"},
    {&keel_layer_weights::ffn_down_shexp, "ffn_down_shexp.weight"},
};

using StageSlot = const keel_tensor* dspark_stage_weights::*;
struct HeadTensor {
    StageSlot slot;
    const char* name;
};
constexpr HeadTensor kFirstStage[] = {
    {&dspark_stage_weights::main_proj, "main_proj.weight"},
    {&dspark_stage_weights::main_norm, "main_norm.weight"},
};
constexpr HeadTensor kLastStage[] = {
    {&dspark_stage_weights::norm, "norm.weight"},
    {&dspark_stage_weights::hc_head_base, "hc_head_base.weight"},
    {&dspark_stage_weights::hc_head_fn, "hc_head_fn.weight"},
    {&dspark_stage_weights::hc_head_scale, "hc_head_scale.weight"},
    {&dspark_stage_weights::markov_w1, "markov_head.markov_w1.weight"},
    {&dspark_stage_weights::markov_w2, "markov_head.markov_w2.weight"},
    {&dspark_stage_weights::confidence_proj, "confidence_head.proj.weight"},
};

// The target's shape numbers the support tensors are checked against.
struct Target {
    std::uint64_t E, V, H, mix, heads, D, Q, G, R, experts, F;
    std::uint32_t layers;
};

Target target() {
    const keel_model_variant& v = keel_active_variant;
    return {v.n_embd,         v.n_vocab,     v.n_hc,          std::uint64_t{v.n_hc} * v.n_hc + 2ull * v.n_hc,
            v.n_head,         v.head_dim,    v.q_lora_rank,   v.n_out_group,
            v.out_lora_rank,  v.n_expert,    v.n_ff_exp,      v.n_layer};
}

bool contains_text(const char* text, std::uint64_t len, const char* needle) {
    const std::size_t n = std::strlen(needle);
    for (std::uint64_t i = 0; i + n <= len; ++i)
        if (std::memcmp(text + i, needle, n) == 0) return true;
    return false;
}

void note_metadata(dspark_summary* s, const char* const keys[3], std::uint32_t* value, std::uint8_t* found,
                   const keel_model* support) {
    if (!model_get_u32_any(support, keys, value)) return;
    *found = 1;
    s->has_metadata = 1;
}

void read_target_layers(dspark_summary* s, const keel_model* support) {
    const char* const keys[] = {"deepseek4.dspark.target_layer_ids", "deepseek4.dspark_target_layer_ids",
                                "dspark.target_layer_ids"};
    for (const char* key : keys) {
        keel_array ids{};
        if (!model_get_array(support, key, &ids) || (ids.type != KEEL_GGUF_U32 && ids.type != KEEL_GGUF_I32)) continue;
        const std::uint64_t count = ids.count < KEEL_DSPARK_MAX_TARGETS ? ids.count : KEEL_DSPARK_MAX_TARGETS;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = ids.offset + 4 * i;
            if (ids.type == KEEL_GGUF_I32 && model_read<std::int32_t>(support, at) < 0) return;
            s->target_layer_ids[i] = model_read<std::uint32_t>(support, at);
        }
        s->target_layer_count = static_cast<std::uint32_t>(count);
        s->target_layers_found = 1;
        s->has_metadata = 1;
        return;
    }
}

// The stage number of a "mtp.<digits>." name; false for any other name.
bool stage_of(const keel_tensor& t, std::uint32_t* stage) {
    if (t.name_len <= 4 || std::memcmp(t.name, "mtp.", 4) != 0 || t.name[4] < '0' || t.name[4] > '9') return false;
    std::uint64_t value = 0;
    for (std::uint64_t i = 4; i < t.name_len; ++i) {
        const char c = t.name[i];
        if (c == '.') {
            *stage = static_cast<std::uint32_t>(value);
            return true;
        }
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return false;
    }
    return false;
}

void read_tensor_names(dspark_summary* s, const keel_model* support) {
    bool any = false;
    std::uint32_t highest = 0;
    for (std::uint64_t i = 0; i < support->n_tensors; ++i) {
        const keel_tensor& t = support->tensors[i];
        std::uint32_t stage = 0;
        if (!stage_of(t, &stage)) continue;
        if (contains_text(t.name, t.name_len, ".main_proj.")) s->has_main_proj = 1;
        if (contains_text(t.name, t.name_len, ".main_norm.")) s->has_main_norm = 1;
        if (contains_text(t.name, t.name_len, ".markov_head.")) s->has_markov_head = 1;
        if (contains_text(t.name, t.name_len, ".confidence_head.")) s->has_confidence_head = 1;
        if (contains_text(t.name, t.name_len, ".hc_head_") || contains_text(t.name, t.name_len, ".norm.weight"))
            s->has_head = 1;
        if (!any || stage > highest) highest = stage;
        any = true;
    }
    s->stage_count = any ? highest + 1 : 0;
}

void metadata_error(dspark_weights* w, const char* text) {
    std::fprintf(stderr, "keel: DSpark metadata error: %s\n", text);
    ++w->metadata_errors;
}

void check_metadata(dspark_weights* w) {
    const Target t = target();
    if (!w->block_size_found || w->block_size == 0)
        metadata_error(w, "missing or zero block size");
    else if (w->block_size > kMaxBlockSize)
        metadata_error(w, "block size exceeds runtime limit");
    if (!w->markov_rank_found || w->markov_rank == 0) metadata_error(w, "missing or zero Markov rank");
    if (!w->noise_token_found || w->noise_token_id >= t.V) metadata_error(w, "missing or out-of-range noise token");
    if (!w->target_layers_found || w->target_layer_count == 0) {
        metadata_error(w, "missing target layer list");
        return;
    }
    for (std::uint32_t i = 0; i < w->target_layer_count; ++i) {
        if (w->target_layer_ids[i] >= t.layers) metadata_error(w, "target layer is outside the target model");
        if (i > 0 && w->target_layer_ids[i] <= w->target_layer_ids[i - 1])
            metadata_error(w, "target layers are not strictly increasing");
    }
}

bool in_class(dspark_type_class type_class, std::uint32_t type) {
    switch (type_class) {
        case dspark_type_class::f32: return type == KEEL_TYPE_F32;
        case dspark_type_class::f16_f32: return type == KEEL_TYPE_F16 || type == KEEL_TYPE_F32;
        case dspark_type_class::f16_f32_q8_0:
            return type == KEEL_TYPE_F16 || type == KEEL_TYPE_F32 || type == KEEL_TYPE_Q8_0;
        case dspark_type_class::routed_expert: return tensor_type_is_routed_expert(type);
    }
    return false;
}

const char* class_text(dspark_type_class type_class) {
    switch (type_class) {
        case dspark_type_class::f32: return "F32";
        case dspark_type_class::f16_f32: return "F16 or F32";
        case dspark_type_class::f16_f32_q8_0: return "F16, F32, or Q8_0";
        case dspark_type_class::routed_expert: return "routed expert quant";
    }
    return "";
}

void check_stage(dspark_weights* w, std::uint32_t stage) {
    using C = dspark_type_class;
    const Target t = target();
    const dspark_stage_weights& s = w->stages[stage];
    const keel_layer_weights& l = s.layer;
    auto check = [&](const keel_tensor* tensor, const char* label, C type_class, std::uint32_t n_dims,
                     std::uint64_t d0, std::uint64_t d1 = 0, std::uint64_t d2 = 0) {
        dspark_validate_tensor_layout(w, tensor, label, type_class, n_dims, d0, d1, d2);
    };
    check(l.hc_attn_fn, "hc_attn_fn", C::f16_f32, 2, t.E * t.H, t.mix);
    check(l.hc_ffn_fn, "hc_ffn_fn", C::f16_f32, 2, t.E * t.H, t.mix);
    check(l.hc_attn_scale, "hc_attn_scale", C::f32, 1, 3);
    check(l.hc_ffn_scale, "hc_ffn_scale", C::f32, 1, 3);
    check(l.hc_attn_base, "hc_attn_base", C::f32, 1, t.mix);
    check(l.hc_ffn_base, "hc_ffn_base", C::f32, 1, t.mix);
    check(l.attn_norm, "attn_norm", C::f32, 1, t.E);
    check(l.ffn_norm, "ffn_norm", C::f32, 1, t.E);
    check(l.attn_q_a, "attn_q_a", C::f16_f32_q8_0, 2, t.E, t.Q);
    check(l.attn_q_a_norm, "attn_q_a_norm", C::f32, 1, t.Q);
    check(l.attn_q_b, "attn_q_b", C::f16_f32_q8_0, 2, t.Q, t.heads * t.D);
    check(l.attn_kv, "attn_kv", C::f16_f32_q8_0, 2, t.E, t.D);
    check(l.attn_kv_a_norm, "attn_kv_a_norm", C::f32, 1, t.D);
    check(l.attn_sinks, "attn_sinks", C::f32, 1, t.heads);
    check(l.attn_output_a, "attn_output_a", C::f16_f32_q8_0, 2, (t.heads / t.G) * t.D, t.G * t.R);
    check(l.attn_output_b, "attn_output_b", C::f16_f32_q8_0, 2, t.G * t.R, t.E);
    check(l.ffn_gate_inp, "ffn_gate_inp", C::f16_f32_q8_0, 2, t.E, t.experts);
    check(l.exp_probs_b, "exp_probs_b", C::f32, 1, t.experts);
    check(l.ffn_gate_exps, "ffn_gate_exps", C::routed_expert, 3, t.E, t.F, t.experts);
    check(l.ffn_up_exps, "ffn_up_exps", C::routed_expert, 3, t.E, t.F, t.experts);
    check(l.ffn_down_exps, "ffn_down_exps", C::routed_expert, 3, t.F, t.E, t.experts);
    check(l.ffn_gate_shexp, "ffn_gate_shexp", C::f16_f32_q8_0, 2, t.E, t.F);
    check(l.ffn_up_shexp, "ffn_up_shexp", C::f16_f32_q8_0, 2, t.E, t.F);
    check(l.ffn_down_shexp, "ffn_down_shexp", C::f16_f32_q8_0, 2, t.F, t.E);
    check(s.main_proj, "main_proj", C::f16_f32_q8_0, 2, w->target_layer_count * t.E, t.E);
    check(s.main_norm, "main_norm", C::f32, 1, t.E);
    check(s.norm, "norm", C::f32, 1, t.E);
    check(s.hc_head_base, "hc_head_base", C::f32, 1, t.H);
    check(s.hc_head_fn, "hc_head_fn", C::f16_f32, 2, t.E * t.H, t.H);
    check(s.hc_head_scale, "hc_head_scale", C::f32, 1, 1);
    check(s.markov_w1, "markov_w1", C::f16_f32_q8_0, 2, w->markov_rank, t.V);
    check(s.markov_w2, "markov_w2", C::f16_f32_q8_0, 2, w->markov_rank, t.V);
    check(s.confidence_proj, "confidence_proj", C::f16_f32_q8_0, 2, t.E + w->markov_rank, 1);
    if (l.ffn_gate_exps != nullptr && l.ffn_up_exps != nullptr && l.ffn_gate_exps->type != l.ffn_up_exps->type) {
        std::fprintf(stderr, "keel: DSpark routed gate/up experts use different quant types\n");
        ++w->invalid;
    }
}

// The fatal layout check of a tensor that may be F16 or F32.
void expect_f16_or_f32(const keel_tensor* t, std::uint32_t n_dims, std::uint64_t d0, std::uint64_t d1) {
    if (t->type != KEEL_TYPE_F16 && t->type != KEEL_TYPE_F32) {
        keel_fatal("keel: tensor %.*s has type %s, expected F16 or F32\n", static_cast<int>(t->name_len),
                   t->name, tensor_type_name(t->type));
    }
    tensor_expect_layout(t, t->type, n_dims, d0, d1, 0);
}

void check_mtp(const mtp_weights& w) {
    const Target t = target();
    const keel_layer_weights& b = w.block;
    tensor_expect_layout(w.hc_head_base, KEEL_TYPE_F32, 1, t.H, 0, 0);
    expect_f16_or_f32(w.hc_head_fn, 2, t.E * t.H, t.H);
    tensor_expect_layout(w.hc_head_scale, KEEL_TYPE_F32, 1, 1, 0, 0);
    tensor_expect_layout(w.e_proj, KEEL_TYPE_Q8_0, 2, t.E, t.E, 0);
    tensor_expect_layout(w.h_proj, KEEL_TYPE_Q8_0, 2, t.E, t.E, 0);
    tensor_expect_layout(w.enorm, KEEL_TYPE_F32, 1, t.E, 0, 0);
    tensor_expect_layout(w.hnorm, KEEL_TYPE_F32, 1, t.E, 0, 0);
    tensor_expect_layout(w.norm, KEEL_TYPE_F32, 1, t.E, 0, 0);
    expect_f16_or_f32(b.hc_attn_fn, 2, t.E * t.H, t.mix);
    expect_f16_or_f32(b.hc_ffn_fn, 2, t.E * t.H, t.mix);
    tensor_expect_layout(b.hc_attn_scale, KEEL_TYPE_F32, 1, 3, 0, 0);
    tensor_expect_layout(b.hc_ffn_scale, KEEL_TYPE_F32, 1, 3, 0, 0);
    tensor_expect_layout(b.hc_attn_base, KEEL_TYPE_F32, 1, t.mix, 0, 0);
    tensor_expect_layout(b.hc_ffn_base, KEEL_TYPE_F32, 1, t.mix, 0, 0);
    tensor_expect_layout(b.attn_norm, KEEL_TYPE_F32, 1, t.E, 0, 0);
    tensor_expect_layout(b.ffn_norm, KEEL_TYPE_F32, 1, t.E, 0, 0);
    tensor_expect_layout(b.attn_q_a, KEEL_TYPE_Q8_0, 2, t.E, t.Q, 0);
    tensor_expect_layout(b.attn_q_a_norm, KEEL_TYPE_F32, 1, t.Q, 0, 0);
    tensor_expect_layout(b.attn_q_b, KEEL_TYPE_Q8_0, 2, t.Q, t.heads * t.D, 0);
    tensor_expect_layout(b.attn_kv, KEEL_TYPE_Q8_0, 2, t.E, t.D, 0);
    tensor_expect_layout(b.attn_kv_a_norm, KEEL_TYPE_F32, 1, t.D, 0, 0);
    tensor_expect_layout(b.attn_sinks, KEEL_TYPE_F32, 1, t.heads, 0, 0);
    tensor_expect_layout(b.attn_output_a, KEEL_TYPE_Q8_0, 2, (t.heads / t.G) * t.D, t.G * t.R, 0);
    tensor_expect_layout(b.attn_output_b, KEEL_TYPE_Q8_0, 2, t.G * t.R, t.E, 0);
    expect_f16_or_f32(b.ffn_gate_inp, 2, t.E, t.experts);
    tensor_expect_layout(b.exp_probs_b, KEEL_TYPE_F32, 1, t.experts, 0, 0);
    tensor_expect_routed_expert(b.ffn_gate_exps, t.E, t.F, t.experts);
    tensor_expect_routed_expert(b.ffn_up_exps, t.E, t.F, t.experts);
    tensor_expect_routed_expert(b.ffn_down_exps, t.F, t.E, t.experts);
    if (b.ffn_gate_exps->type != b.ffn_up_exps->type) keel_die("MTP routed gate/up experts use different quant types");
    tensor_expect_layout(b.ffn_gate_shexp, KEEL_TYPE_Q8_0, 2, t.E, t.F, 0);
    tensor_expect_layout(b.ffn_up_shexp, KEEL_TYPE_Q8_0, 2, t.E, t.F, 0);
    tensor_expect_layout(b.ffn_down_shexp, KEEL_TYPE_Q8_0, 2, t.F, t.E, 0);
}

}  // namespace

void model_dspark_summary(dspark_summary* s, const keel_model* support) {
    std::memset(s, 0, sizeof *s);
    const char* const block_keys[] = {"deepseek4.dspark.block_size", "deepseek4.dspark_block_size", "dspark.block_size"};
    const char* const rank_keys[] = {"deepseek4.dspark.markov_rank", "deepseek4.dspark_markov_rank",
                                     "dspark.markov_rank"};
    const char* const noise_keys[] = {"deepseek4.dspark.noise_token_id", "deepseek4.dspark_noise_token_id",
                                      "dspark.noise_token_id"};
    note_metadata(s, block_keys, &s->block_size, &s->block_size_found, support);
    note_metadata(s, rank_keys, &s->markov_rank, &s->markov_rank_found, support);
    note_metadata(s, noise_keys, &s->noise_token_id, &s->noise_token_found, support);
    read_target_layers(s, support);
    read_tensor_names(s, support);
}

std::uint32_t support_model_detect(const keel_model* support, std::uint32_t* stages, dspark_summary* summary) {
    model_dspark_summary(summary, support);
    std::uint32_t kind = KEEL_SUPPORT_NONE;
    std::uint32_t count = summary->stage_count;
    if (summary->stage_count >= 3 && summary->has_main_proj && summary->has_markov_head &&
        summary->has_confidence_head) {
        kind = KEEL_SUPPORT_DSPARK;
    } else if (model_find_tensor(support, "mtp.0.e_proj.weight") && model_find_tensor(support, "mtp.0.h_proj.weight") &&
               model_find_tensor(support, "mtp.0.hc_head_base.weight")) {
        kind = KEEL_SUPPORT_MTP;
        if (count < 1) count = 1;
    }
    if (stages != nullptr) *stages = count;
    return kind;
}

void dspark_weights_bind_optional(dspark_weights* w, const keel_model* support, const dspark_summary* s) {
    std::memset(w, 0, sizeof *w);
    w->stage_count = s->stage_count < KEEL_DSPARK_MAX_STAGES ? s->stage_count : KEEL_DSPARK_MAX_STAGES;
    w->block_size = s->block_size;
    w->markov_rank = s->markov_rank;
    w->noise_token_id = s->noise_token_id;
    w->target_layer_count = s->target_layer_count;
    std::memcpy(w->target_layer_ids, s->target_layer_ids, sizeof w->target_layer_ids);
    w->block_size_found = s->block_size_found;
    w->markov_rank_found = s->markov_rank_found;
    w->noise_token_found = s->noise_token_found;
    w->target_layers_found = s->target_layers_found;
    if (s->stage_count > KEEL_DSPARK_MAX_STAGES) ++w->missing;

    auto bind = [&](std::uint32_t stage, const char* name) {
        const keel_tensor* t = find_tensorf(support, "mtp.%u.%s", stage, name);
        ++(t != nullptr ? w->tensors : w->missing);
        return t;
    };
    for (std::uint32_t stage = 0; stage < w->stage_count; ++stage) {
        dspark_stage_weights& sw = w->stages[stage];
        for (const StageTensor& st : kStageLayer) sw.layer.*st.slot = bind(stage, st.name);
        if (stage == 0)
            for (const HeadTensor& h : kFirstStage) sw.*h.slot = bind(stage, h.name);
        if (stage + 1 == w->stage_count)
            for (const HeadTensor& h : kLastStage) sw.*h.slot = bind(stage, h.name);
    }
    check_metadata(w);
    for (std::uint32_t stage = 0; stage < w->stage_count; ++stage) check_stage(w, stage);
}

void dspark_validate_tensor_layout(dspark_weights* w, const keel_tensor* t, const char* label,
                                   dspark_type_class type_class, std::uint32_t n_dims, std::uint64_t d0,
                                   std::uint64_t d1, std::uint64_t d2) {
    if (t == nullptr) return;
    const int len = static_cast<int>(t->name_len);
    bool failed = false;
    if (!in_class(type_class, t->type)) {
        std::fprintf(stderr, "keel: DSpark tensor %.*s (%s) has type %s, expected %s\n", len, t->name, label,
                     tensor_type_name(t->type), class_text(type_class));
        failed = true;
    }
    if (t->n_dims != n_dims) {
        std::fprintf(stderr, "keel: DSpark tensor %.*s (%s) has %u dimensions, expected %u\n", len, t->name, label,
                     t->n_dims, n_dims);
        failed = true;
    }
    const std::uint64_t expected[3] = {d0, d1, d2};
    const std::uint32_t compared = t->n_dims < n_dims ? t->n_dims : n_dims;
    for (std::uint32_t d = 0; d < compared && d < 3; ++d) {
        if (t->dims[d] == expected[d]) continue;
        std::fprintf(stderr, "keel: DSpark tensor %.*s (%s) has dim[%u]=%llu, expected %llu\n", len, t->name, label, d,
                     static_cast<unsigned long long>(t->dims[d]), static_cast<unsigned long long>(expected[d]));
        failed = true;
    }
    if (failed) ++w->invalid;
}

void mtp_weights_bind(mtp_weights* w, const keel_model* support) {
    std::memset(w, 0, sizeof *w);
    w->hc_head_base = required_tensorf(support, "mtp.0.hc_head_base.weight");
    w->hc_head_fn = required_tensorf(support, "mtp.0.hc_head_fn.weight");
    w->hc_head_scale = required_tensorf(support, "mtp.0.hc_head_scale.weight");
    w->e_proj = required_tensorf(support, "mtp.0.e_proj.weight");
    w->h_proj = required_tensorf(support, "mtp.0.h_proj.weight");
    w->enorm = required_tensorf(support, "mtp.0.enorm.weight");
    w->hnorm = required_tensorf(support, "mtp.0.hnorm.weight");
    w->norm = required_tensorf(support, "mtp.0.norm.weight");
    for (const StageTensor& st : kStageLayer) w->block.*st.slot = required_tensorf(support, "mtp.0.%s", st.name);
    check_mtp(*w);
}
