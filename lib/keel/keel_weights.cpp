#include "keel/keel_weights.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "keel/keel_conventions.h"
#include "keel/keel_engine.h"

namespace {

using Slot = const keel_tensor* keel_layer_weights::*;

// When a slot is bound.
enum class When : std::uint8_t {
    never,
    always,
    optional,    // looked up without failing
    compressed,  // the layer's compression ratio is not 0
    ratio4,      // the layer's compression ratio is 4
    hash_layer,  // layer < n_hash_layer
    dense,       // layer < n_dense_lead
    expert,      // layer >= n_dense_lead
    nextn,       // one of the last n_nextn_layer blocks
};

struct SlotName {
    Slot slot;
    const char* suffix;  // after "blk.<layer>."
    When deepseek;
    When glm;
};

constexpr SlotName kSlots[] = {
    {&keel_layer_weights::hc_attn_fn, "hc_attn_fn.weight", When::always, When::never},
    {&keel_layer_weights::hc_attn_scale, "hc_attn_scale.weight", When::always, When::never},
    {&keel_layer_weights::hc_attn_base, "hc_attn_base.weight", When::always, When::never},
    {&keel_layer_weights::attn_norm, "attn_norm.weight", When::always, When::always},
    {&keel_layer_weights::attn_q_a, "attn_q_a.weight", When::always, When::always},
    {&keel_layer_weights::attn_q_a_norm, "attn_q_a_norm.weight", When::always, When::always},
    {&keel_layer_weights::attn_q_b, "attn_q_b.weight", When::always, When::always},
    {&keel_layer_weights::attn_kv, "attn_kv.weight", When::always, When::never},
    {&keel_layer_weights::attn_kv_a_mqa, "attn_kv_a_mqa.weight", When::never, When::always},
    {&keel_layer_weights::attn_kv_a_norm, "attn_kv_a_norm.weight", When::always, When::always},
    {&keel_layer_weights::attn_k_b, "attn_k_b.weight", When::never, When::always},
    {&keel_layer_weights::attn_v_b, "attn_v_b.weight", When::never, When::always},
    {&keel_layer_weights::attn_sinks, "attn_sinks.weight", When::always, When::never},
    {&keel_layer_weights::attn_output, "attn_output.weight", When::never, When::always},
    {&keel_layer_weights::attn_output_a, "attn_output_a.weight", When::always, When::never},
    {&keel_layer_weights::attn_output_b, "attn_output_b.weight", When::always, When::never},
    {&keel_layer_weights::attn_compressor_ape, "attn_compressor_ape.weight", When::compressed, When::never},
    {&keel_layer_weights::attn_compressor_kv, "attn_compressor_kv.weight", When::compressed, When::never},
    {&keel_layer_weights::attn_compressor_gate, "attn_compressor_gate.weight", When::compressed, When::never},
    {&keel_layer_weights::attn_compressor_norm, "attn_compressor_norm.weight", When::compressed, When::never},
    {&keel_layer_weights::indexer_attn_q_b, "indexer.attn_q_b.weight", When::ratio4, When::always},
    {&keel_layer_weights::indexer_attn_k, "indexer.attn_k.weight", When::never, When::always},
    {&keel_layer_weights::indexer_k_norm, "indexer.k_norm.weight", When::never, When::always},
    {&keel_layer_weights::indexer_k_norm_bias, "indexer.k_norm.bias", When::never, When::always},
    {&keel_layer_weights::indexer_proj, "indexer.proj.weight", When::ratio4, When::always},
    {&keel_layer_weights::indexer_compressor_ape, "indexer_compressor_ape.weight", When::ratio4, When::never},
    {&keel_layer_weights::indexer_compressor_kv, "indexer_compressor_kv.weight", When::ratio4, When::never},
    {&keel_layer_weights::indexer_compressor_gate, "indexer_compressor_gate.weight", When::ratio4, When::never},
    {&keel_layer_weights::indexer_compressor_norm, "indexer_compressor_norm.weight", When::ratio4, When::never},
    {&keel_layer_weights::hc_ffn_fn, "hc_ffn_fn.weight", When::always, When::never},
    {&keel_layer_weights::hc_ffn_scale, "hc_ffn_scale.weight", When::always, When::never},
    {&keel_layer_weights::hc_ffn_base, "hc_ffn_base.weight", When::always, When::never},
    {&keel_layer_weights::ffn_norm, "ffn_norm.weight", When::always, When::always},
    {&keel_layer_weights::ffn_gate_tid2eid, "ffn_gate_tid2eid.weight", When::hash_layer, When::never},
    {&keel_layer_weights::ffn_gate, "ffn_gate.weight", When::never, When::dense},
    {&keel_layer_weights::ffn_up, "ffn_up.weight", When::never, When::dense},
    {&keel_layer_weights::ffn_down, "ffn_down.weight", When::never, When::dense},
    {&keel_layer_weights::ffn_gate_inp, "ffn_gate_inp.weight", When::always, When::expert},
    {&keel_layer_weights::exp_probs_b, "exp_probs_b.bias", When::optional, When::expert},
    {&keel_layer_weights::ffn_gate_exps, "ffn_gate_exps.weight", When::always, When::expert},
    {&keel_layer_weights::ffn_up_exps, "ffn_up_exps.weight", When::always, When::expert},
    {&keel_layer_weights::ffn_down_exps, "ffn_down_exps.weight", When::always, When::expert},
    {&keel_layer_weights::ffn_gate_shexp, "ffn_gate_shexp.weight", When::always, When::expert},
    {&keel_layer_weights::ffn_up_shexp, "ffn_up_shexp.weight", When::always, When::expert},
    {&keel_layer_weights::ffn_down_shexp, "ffn_down_shexp.weight", When::always, When::expert},
    {&keel_layer_weights::nextn_eh_proj, "nextn.eh_proj.weight", When::never, When::nextn},
    {&keel_layer_weights::nextn_enorm, "nextn.enorm.weight", When::never, When::nextn},
    {&keel_layer_weights::nextn_hnorm, "nextn.hnorm.weight", When::never, When::nextn},
    {&keel_layer_weights::nextn_shared_head_norm, "nextn.shared_head_norm.weight", When::never, When::nextn},
};

bool is_glm() { return keel_active_variant.arch == KEEL_ARCH_GLM; }

// Whether a slot of the rule belongs to the layer (an optional slot counts).
bool applies(When when, std::uint32_t layer) {
    const keel_model_variant& v = keel_active_variant;
    switch (when) {
        case When::never: return false;
        case When::always:
        case When::optional: return true;
        case When::compressed: return keel_layer_compress_ratio[layer] != 0;
        case When::ratio4: return keel_layer_compress_ratio[layer] == 4;
        case When::hash_layer: return layer < v.n_hash_layer;
        case When::dense: return layer < v.n_dense_lead;
        case When::expert: return layer >= v.n_dense_lead;
        case When::nextn: return layer + v.n_nextn_layer >= v.n_layer;
    }
    return false;
}

When rule_of(const SlotName& s) { return is_glm() ? s.glm : s.deepseek; }

// Formats a tensor name into buf; false when it needs more than 127 characters.
bool format_name(char (&buf)[128], const char* format, va_list args) {
    const int length = std::vsnprintf(buf, sizeof buf, format, args);
    return length >= 0 && length < static_cast<int>(sizeof buf);
}

[[noreturn]] void die_tensor(const char* format, const keel_tensor* t, auto... args) {
    keel_fatal(format, static_cast<int>(t->name_len), t->name, args...);
}

constexpr std::uint32_t kDenseQuant[] = {KEEL_TYPE_Q4_0, KEEL_TYPE_Q8_0, KEEL_TYPE_Q4_K};
constexpr std::uint32_t kRoutedQuant[] = {KEEL_TYPE_Q8_0, KEEL_TYPE_Q2_K, KEEL_TYPE_Q4_K,
                                          KEEL_TYPE_Q5_K, KEEL_TYPE_Q6_K, KEEL_TYPE_IQ2_XXS};

template <std::size_t N>
bool contains(const std::uint32_t (&set)[N], std::uint32_t type) {
    for (std::uint32_t t : set)
        if (t == type) return true;
    return false;
}

// "[d0, d1, ...]", in the file's order (the row length first).
std::string shape_text(const std::uint64_t* dims, std::uint32_t n_dims) {
    std::string text = "[";
    for (std::uint32_t d = 0; d < n_dims; ++d) text += (d != 0 ? ", " : "") + std::to_string(dims[d]);
    return text + "]";
}

// A quantised tensor's rows are whole blocks of its type: the products read
// a row block by block.
void require_whole_blocks(const keel_tensor* t) {
    const keel_type_info* info = tensor_type_info(t->type);
    if (info == nullptr || info->block_elements <= 1 || t->dims[0] % info->block_elements == 0) return;
    keel_fatal("keel: tensor %.*s has rows of %llu values; %s takes rows of a multiple of %u\n",
               static_cast<int>(t->name_len), t->name, static_cast<unsigned long long>(t->dims[0]),
               tensor_type_name(t->type), info->block_elements);
}

void require_present(const keel_tensor* tensor) {
    if (tensor == nullptr) keel_die("internal error: missing tensor while validating layout");
}

// A dense projection: one of the dense quant types, then the shape.
void expect_dense(const keel_tensor* t, std::uint32_t n_dims, std::uint64_t d0, std::uint64_t d1,
                  std::uint64_t d2 = 0) {
    require_present(t);
    if (!contains(kDenseQuant, t->type))
        die_tensor("keel: tensor %.*s has type %s, expected q8_0, q4_K, or q4_0\n", t, tensor_type_name(t->type));
    tensor_expect_layout(t, t->type, n_dims, d0, d1, d2);
}

// The routed experts (gate and up of one type, then down) and the shared expert.
void check_experts(const keel_layer_weights& w, std::uint32_t layer, const char* mixed_types) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t E = v.n_embd;
    tensor_expect_routed_expert(w.ffn_gate_exps, E, v.n_ff_exp, v.n_expert);
    tensor_expect_routed_expert(w.ffn_up_exps, E, v.n_ff_exp, v.n_expert);
    tensor_expect_routed_expert(w.ffn_down_exps, v.n_ff_exp, E, v.n_expert);
    if (w.ffn_gate_exps->type != w.ffn_up_exps->type) {
        keel_fatal(mixed_types, layer);
    }
    expect_dense(w.ffn_gate_shexp, 2, E, v.n_ff_exp);
    expect_dense(w.ffn_up_shexp, 2, E, v.n_ff_exp);
    expect_dense(w.ffn_down_shexp, 2, v.n_ff_exp, E);
}

void check_dsv4_layer(const keel_layer_weights& w, std::uint32_t layer) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t H = v.n_hc, M = H * H + 2 * H, E = v.n_embd, D = v.head_dim;
    const std::uint32_t r = keel_layer_compress_ratio[layer];
    const std::uint64_t c = D * (r == 4 ? 2 : 1);
    tensor_expect_layout(w.hc_attn_fn, KEEL_TYPE_F16, 2, H * E, M, 0);
    tensor_expect_layout(w.hc_ffn_fn, KEEL_TYPE_F16, 2, H * E, M, 0);
    tensor_expect_layout(w.hc_attn_scale, KEEL_TYPE_F32, 1, 3, 0, 0);
    tensor_expect_layout(w.hc_ffn_scale, KEEL_TYPE_F32, 1, 3, 0, 0);
    tensor_expect_layout(w.hc_attn_base, KEEL_TYPE_F32, 1, M, 0, 0);
    tensor_expect_layout(w.hc_ffn_base, KEEL_TYPE_F32, 1, M, 0, 0);
    tensor_expect_layout(w.attn_norm, KEEL_TYPE_F32, 1, E, 0, 0);
    tensor_expect_layout(w.ffn_norm, KEEL_TYPE_F32, 1, E, 0, 0);
    expect_dense(w.attn_q_a, 2, E, v.q_lora_rank);
    tensor_expect_layout(w.attn_q_a_norm, KEEL_TYPE_F32, 1, v.q_lora_rank, 0, 0);
    expect_dense(w.attn_q_b, 2, v.q_lora_rank, std::uint64_t{v.n_head} * D);
    expect_dense(w.attn_kv, 2, E, D);
    tensor_expect_layout(w.attn_kv_a_norm, KEEL_TYPE_F32, 1, D, 0, 0);
    tensor_expect_layout(w.attn_sinks, KEEL_TYPE_F32, 1, v.n_head, 0, 0);
    const std::uint64_t grouped = std::uint64_t{v.out_lora_rank} * v.n_out_group;
    expect_dense(w.attn_output_a, 2, std::uint64_t{v.n_head / v.n_out_group} * D, grouped);
    expect_dense(w.attn_output_b, 2, grouped, E);
    if (r != 0) {
        tensor_expect_layout(w.attn_compressor_ape, KEEL_TYPE_F16, 2, c, r, 0);
        tensor_expect_layout(w.attn_compressor_kv, KEEL_TYPE_F16, 2, E, c, 0);
        tensor_expect_layout(w.attn_compressor_gate, KEEL_TYPE_F16, 2, E, c, 0);
        tensor_expect_layout(w.attn_compressor_norm, KEEL_TYPE_F32, 1, D, 0, 0);
    }
    if (r == 4) {
        const std::uint64_t id = v.indexer_head_dim, ih = v.n_indexer_head;
        const keel_tensor* q_b = w.indexer_attn_q_b;
        require_present(q_b);
        if (q_b->type != KEEL_TYPE_F16 && q_b->type != KEEL_TYPE_Q8_0)
            die_tensor("keel: tensor %.*s has type %s, expected f16 or q8_0\n", q_b, tensor_type_name(q_b->type));
        tensor_expect_layout(q_b, q_b->type, 2, v.q_lora_rank, id * ih, 0);
        tensor_expect_layout(w.indexer_proj, KEEL_TYPE_F16, 2, E, ih, 0);
        tensor_expect_layout(w.indexer_compressor_ape, KEEL_TYPE_F16, 2, 2 * id, 4, 0);
        tensor_expect_layout(w.indexer_compressor_kv, KEEL_TYPE_F16, 2, E, 2 * id, 0);
        tensor_expect_layout(w.indexer_compressor_gate, KEEL_TYPE_F16, 2, E, 2 * id, 0);
        tensor_expect_layout(w.indexer_compressor_norm, KEEL_TYPE_F32, 1, id, 0, 0);
    }
    tensor_expect_layout(w.ffn_gate_inp, KEEL_TYPE_F16, 2, E, v.n_expert, 0);
    if (w.exp_probs_b != nullptr) tensor_expect_layout(w.exp_probs_b, KEEL_TYPE_F32, 1, v.n_expert, 0, 0);
    check_experts(w, layer, "keel: routed gate/up experts use different quant types in layer %u\n");
    if (layer < v.n_hash_layer)
        tensor_expect_layout(w.ffn_gate_tid2eid, KEEL_TYPE_I32, 2, v.n_expert_used, v.n_vocab, 0);
}

void check_glm_layer(const keel_layer_weights& w, std::uint32_t layer) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t E = v.n_embd, h = v.n_head, km = v.key_length_mla, vm = v.value_length_mla;
    tensor_expect_layout(w.attn_norm, KEEL_TYPE_F32, 1, E, 0, 0);
    tensor_expect_layout(w.ffn_norm, KEEL_TYPE_F32, 1, E, 0, 0);
    expect_dense(w.attn_q_a, 2, E, v.q_lora_rank);
    tensor_expect_layout(w.attn_q_a_norm, KEEL_TYPE_F32, 1, v.q_lora_rank, 0, 0);
    expect_dense(w.attn_q_b, 2, v.q_lora_rank, km * h);
    expect_dense(w.attn_kv_a_mqa, 2, E, v.head_dim);
    tensor_expect_layout(w.attn_kv_a_norm, KEEL_TYPE_F32, 1, v.kv_lora_rank, 0, 0);
    expect_dense(w.attn_k_b, 3, km - v.n_rot, v.kv_lora_rank, h);
    expect_dense(w.attn_v_b, 3, v.kv_lora_rank, vm, h);
    expect_dense(w.attn_output, 2, vm * h, E);
    const std::uint64_t id = v.indexer_head_dim;
    expect_dense(w.indexer_attn_k, 2, E, id);
    expect_dense(w.indexer_attn_q_b, 2, v.q_lora_rank, id * v.n_indexer_head);
    tensor_expect_layout(w.indexer_k_norm, KEEL_TYPE_F32, 1, id, 0, 0);
    tensor_expect_layout(w.indexer_k_norm_bias, KEEL_TYPE_F32, 1, id, 0, 0);
    tensor_expect_layout(w.indexer_proj, KEEL_TYPE_F32, 2, E, v.n_indexer_head, 0);
    if (layer < v.n_dense_lead) {
        expect_dense(w.ffn_gate, 2, E, v.n_ff);
        expect_dense(w.ffn_up, 2, E, v.n_ff);
        expect_dense(w.ffn_down, 2, v.n_ff, E);
        return;
    }
    tensor_expect_layout(w.ffn_gate_inp, KEEL_TYPE_F32, 2, E, v.n_expert, 0);
    tensor_expect_layout(w.exp_probs_b, KEEL_TYPE_F32, 1, v.n_expert, 0, 0);
    check_experts(w, layer, "keel: GLM routed gate/up experts use different quant types in layer %u\n");
}

void check_globals(const keel_weights& w) {
    const keel_model_variant& v = keel_active_variant;
    const std::uint64_t E = v.n_embd, V = v.n_vocab;
    if (w.token_embd != nullptr) {
        if (is_glm())
            expect_dense(w.token_embd, 2, E, V);
        else
            tensor_expect_layout(w.token_embd, KEEL_TYPE_F16, 2, E, V, 0);
    }
    if (w.output == nullptr) return;
    if (!is_glm()) {
        tensor_expect_layout(w.output_hc_base, KEEL_TYPE_F32, 1, v.n_hc, 0, 0);
        tensor_expect_layout(w.output_hc_fn, KEEL_TYPE_F16, 2, std::uint64_t{v.n_hc} * E, v.n_hc, 0);
        tensor_expect_layout(w.output_hc_scale, KEEL_TYPE_F32, 1, 1, 0, 0);
    }
    tensor_expect_layout(w.output_norm, KEEL_TYPE_F32, 1, E, 0, 0);
    expect_dense(w.output, 2, E, V);
}

void check_layer(const keel_layer_weights& w, std::uint32_t layer) {
    if (!weights_layer_has_required(&w, layer)) {
        keel_fatal(is_glm() ? "keel: required GLM tensors for layer %u are missing\n"
                            : "keel: required tensors for layer %u are missing\n",
                   layer);
    }
    if (is_glm())
        check_glm_layer(w, layer);
    else
        check_dsv4_layer(w, layer);
}

void bind_output_head(keel_weights* w, const keel_model* model) {
    if (!is_glm()) {
        w->output_hc_base = required_tensorf(model, "output_hc_base.weight");
        w->output_hc_fn = required_tensorf(model, "output_hc_fn.weight");
        w->output_hc_scale = required_tensorf(model, "output_hc_scale.weight");
    }
    w->output_norm = required_tensorf(model, "output_norm.weight");
    w->output = required_tensorf(model, "output.weight");
}

}  // namespace

const keel_tensor* required_tensorf(const keel_model* model, const char* format, ...) {
    char name[128];
    va_list args;
    va_start(args, format);
    const bool fits = format_name(name, format, args);
    va_end(args);
    if (!fits) keel_die("tensor name is too long");
    const keel_tensor* tensor = model_find_tensor(model, name);
    if (tensor == nullptr) {
        keel_fatal("keel: required tensor is missing: %s\n", name);
    }
    return tensor;
}

const keel_tensor* find_tensorf(const keel_model* model, const char* format, ...) {
    char name[128];
    va_list args;
    va_start(args, format);
    const bool fits = format_name(name, format, args);
    va_end(args);
    return fits ? model_find_tensor(model, name) : nullptr;
}

static_assert(std::size(kSlots) == KEEL_LAYER_SLOTS);

void weights_layer_tensors(const keel_layer_weights* layer_weights, const keel_tensor* out[KEEL_LAYER_SLOTS]) {
    for (std::uint32_t i = 0; i < KEEL_LAYER_SLOTS; ++i) out[i] = layer_weights->*kSlots[i].slot;
}

std::uint32_t weights_main_layer_count() {
    const keel_model_variant& v = keel_active_variant;
    if (v.arch != KEEL_ARCH_GLM) return v.n_layer;
    return v.n_layer > v.n_nextn_layer ? v.n_layer - v.n_nextn_layer : 0;
}

void weights_bind_layer(keel_layer_weights* layer_weights, const keel_model* model, std::uint32_t layer) {
    if (!is_glm() && layer >= keel_active_variant.n_layer)
        keel_die("DeepSeek4 layer index is outside the loaded model layout");
    for (const SlotName& s : kSlots) {
        const When when = rule_of(s);
        if (!applies(when, layer)) continue;
        layer_weights->*s.slot = when == When::optional ? find_tensorf(model, "blk.%u.%s", layer, s.suffix)
                                                        : required_tensorf(model, "blk.%u.%s", layer, s.suffix);
    }
}

void weights_bind(keel_weights* weights, const keel_model* model, std::uint32_t first, std::uint32_t last,
                  bool with_output) {
    const std::uint32_t main_layers = weights_main_layer_count();
    if (first > last || last >= main_layers) keel_die("invalid model load layer slice");
    std::memset(weights, 0, sizeof *weights);
    weights->token_embd = first == 0 ? required_tensorf(model, "token_embd.weight")
                                     : model_find_tensor(model, "token_embd.weight");
    if (with_output) bind_output_head(weights, model);
    for (std::uint32_t layer = first; layer <= last; ++layer) weights_bind_layer(&weights->layers[layer], model, layer);
    if (is_glm() && first == 0 && last + 1 == main_layers) {
        for (std::uint32_t layer = main_layers; layer < keel_active_variant.n_layer; ++layer)
            weights_bind_layer(&weights->layers[layer], model, layer);
    }

    check_globals(*weights);
    for (std::uint32_t layer = first; layer <= last; ++layer) check_layer(weights->layers[layer], layer);
}

void tensor_expect_layout(const keel_tensor* t, std::uint32_t type, std::uint32_t n_dims, std::uint64_t d0,
                          std::uint64_t d1, std::uint64_t d2) {
    require_present(t);
    if (t->type != type)
        die_tensor("keel: tensor %.*s has type %s, expected %s\n", t, tensor_type_name(t->type), tensor_type_name(type));
    const std::uint64_t expected[3] = {d0, d1, d2};
    bool same = t->n_dims == n_dims;
    for (std::uint32_t d = 0; same && d < n_dims && d < 3; ++d) same = t->dims[d] == expected[d];
    if (same) {
        require_whole_blocks(t);
        return;
    }
    const std::string found = shape_text(t->dims, t->n_dims), takes = shape_text(expected, std::min(n_dims, 3u));
    die_tensor("keel: tensor %.*s has shape %s; the layer takes %s\n", t, found.c_str(), takes.c_str());
}

bool tensor_type_is_routed_expert(std::uint32_t type) { return contains(kRoutedQuant, type); }

void tensor_expect_routed_expert(const keel_tensor* t, std::uint64_t d0, std::uint64_t d1, std::uint64_t d2) {
    if (t == nullptr) keel_die("internal error: missing routed expert tensor while validating layout");
    if (!tensor_type_is_routed_expert(t->type))
        die_tensor("keel: tensor %.*s has type %u (%s), expected a routed expert quant type\n", t, t->type,
                   tensor_type_name(t->type));
    tensor_expect_layout(t, t->type, 3, d0, d1, d2);
}

bool weights_layer_has_required(const keel_layer_weights* layer_weights, std::uint32_t layer) {
    if (layer_weights == nullptr) return false;
    if (is_glm()) return weights_glm_dsa_layer_has_required(layer_weights, layer);
    for (const SlotName& s : kSlots) {
        if (s.deepseek != When::optional && applies(s.deepseek, layer) && layer_weights->*s.slot == nullptr)
            return false;
    }
    return true;
}

bool weights_glm_dsa_layer_has_required(const keel_layer_weights* layer_weights, std::uint32_t layer) {
    if (layer_weights == nullptr) return false;
    for (const SlotName& s : kSlots) {
        if (applies(s.glm, layer) && layer_weights->*s.slot == nullptr) return false;
    }
    return true;
}

bool weights_have_output_head(const keel_weights* weights) {
    if (weights == nullptr || weights->output_norm == nullptr || weights->output == nullptr) return false;
    if (is_glm()) return true;
    return weights->output_hc_base != nullptr && weights->output_hc_fn != nullptr && weights->output_hc_scale != nullptr;
}

bool keel_engine_has_output_head(const keel_engine* engine) {
    return engine != nullptr && weights_have_output_head(&engine->weights);
}
