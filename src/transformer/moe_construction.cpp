// Binding the layers of mixture-of-experts and linear-attention models by
// checkpoint name, with the expert stacks checked against the router and the
// configuration before any forward can index them. The families with layers
// of their own bind those parts in transformer/families/ (family_layers.h).
#include <cmath>
#include <string>

#include "base/logger.h"
#include "models/families.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/bind_try.h"
#include "transformer/family_layers.h"
#include "transformer/moe_binding.h"
#include "transformer/moe_layers.h"
#include "transformer/quant_params.h"
#include "transformer/weight_naming.h"

namespace transformer {

// Renders a shape for the error texts below: an array of shape (8, 1024, 256) gives "[8, 1024,
// 256]", and one without axes gives "[]".
std::string shapeText(const mx::array& a) {
    std::string s = "[";
    for (int i = 0; i < static_cast<int>(a.ndim()); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + "]";
}

base::Result<mx::array> MoeBinder::required(std::string_view suffix) const {
    return getLayerWeight(map, config.weight_prefix, layer, suffix);
}

// Absence is not an error here: the caller gets an array whose valid() is false and tests that.
// Use required() where the layer cannot work without the tensor.
mx::array MoeBinder::optional(std::string_view suffix) const {
    return getLayerWeightOpt(map, config.weight_prefix, layer, suffix);
}

// Spells out the checkpoint name for error messages, with the same prefix and layer number the
// lookups use: prefix "model", layer 3 and suffix "mlp.gate" give "model.layers.3.mlp.gate".
std::string MoeBinder::fullName(std::string_view suffix) const {
    return config.weight_prefix + ".layers." + std::to_string(layer) + "." + std::string(suffix);
}

// Does nothing for an absent weight or for one with scales, so callers may pass any projection
// without testing it first. The resulting weight is also added to created, although the method is
// const. Shape checks that expect the stored axis order have to run before this call.
base::Result<void> MoeBinder::transposeDense(Projection& p) const {
    if (!p.weight.valid() || p.scales.valid()) return {};
    BIND_CHECK(maybeTransposeForBf16(p.weight, p.scales));
    created.push_back(p.weight);
    return {};
}

// Binds weight, scales and biases and hands the projection back ready for use, with a dense weight
// already passed through transposeDense. Callers must not transpose the result again; bindStored
// is the variant that keeps the stored layout.
base::Result<Projection> MoeBinder::triple(const std::string& stem, bool weight_required) const {
    Projection p;
    if (weight_required) {
        BIND_TRY(p.weight, required(stem + ".weight"));
    } else {
        p.weight = optional(stem + ".weight");
    }
    // An optional weight that is missing ends the lookup with an empty projection and no error, so
    // scales or biases stored without a weight are ignored.
    if (!p.weight.valid()) return p;
    p.scales = optional(stem + ".scales");
    p.biases = optional(stem + ".biases");
    BIND_CHECK(transposeDense(p));
    return p;
}

// Unlike triple, this leaves a dense weight as stored, because bindFullAttn compares array ids
// before it transposes. With scales_optional, missing scales are accepted even in a quantized
// model; otherwise they are demanded when quant_bits is nonzero and not looked up at all when it
// is zero.
base::Result<Projection> MoeBinder::attnProjection(const std::string& stem, bool scales_optional) const {
    Projection p;
    BIND_TRY(p.weight, required(stem + ".weight"));
    if (scales_optional) {
        p.scales = optional(stem + ".scales");
    } else if (config.quant_bits != 0) {
        BIND_TRY(p.scales, required(stem + ".scales"));
    }
    BIND_TRY(p.biases, getLayerBias(map, config.weight_prefix, layer, stem + ".biases", config.quant_bits,
                                    static_cast<std::uint8_t>(config.quant_mode)));
    return p;
}

// Keeps the weight in its stored axis order so that checkExperts can compare it with the
// configuration; bindExperts transposes it afterwards.
base::Result<void> MoeBinder::bindStored(const std::string& stem, Projection& p) const {
    BIND_TRY(p.weight, required(stem + ".weight"));
    p.scales = optional(stem + ".scales");
    p.biases = optional(stem + ".biases");
    return {};
}

// The stem has to end with its dot, since the part name is appended directly: "mlp.switch_mlp."
// becomes "mlp.switch_mlp.gate_proj". All three parts are required, and the first one missing ends
// the binding.
base::Result<void> MoeBinder::bindExpertStack(const std::string& stem, MoeExperts& m) const {
    for (auto [slot, part] : {std::pair{&m.experts_gate, "gate_proj"}, std::pair{&m.experts_up, "up_proj"},
                              std::pair{&m.experts_down, "down_proj"}})
        BIND_CHECK(bindStored(stem + part, *slot));
    return {};
}

namespace {

// Logs the reason and returns a plain Error, which the checks wrap in std::unexpected themselves.
base::Error badShape(const std::string& name, const std::string& why) {
    base::logging::err("expert weights {}: {}", name, why);
    return base::Error{"BadExpertShape", name + ": " + why};
}

base::Result<void> bindLinearAttn(const MoeBinder& b, MoeLinearAttn& a) {
    // The presence of the qkvz weight alone decides which of the two checkpoint layouts is read;
    // once it is found, the ba tensor is required too.
    if (b.optional("linear_attn.in_proj_qkvz.weight").valid()) {
        // Tells later code how the fields are filled: in this layout in_proj_qkv holds the qkvz
        // tensor, in_proj_b holds the ba tensor, and in_proj_z and in_proj_a stay empty.
        a.fused_qkvz = true;
        BIND_TRY(a.in_proj_qkv, b.triple("linear_attn.in_proj_qkvz"));
        BIND_TRY(a.in_proj_b, b.triple("linear_attn.in_proj_ba"));
        a.in_proj_all = stackRows({&a.in_proj_qkv, &a.in_proj_b});
    } else {
        BIND_TRY(a.in_proj_qkv, b.triple("linear_attn.in_proj_qkv"));
        BIND_TRY(a.in_proj_z, b.triple("linear_attn.in_proj_z"));
        BIND_TRY(a.in_proj_a, b.triple("linear_attn.in_proj_a"));
        BIND_TRY(a.in_proj_b, b.triple("linear_attn.in_proj_b"));
        a.in_proj_all = stackRows({&a.in_proj_qkv, &a.in_proj_z, &a.in_proj_a, &a.in_proj_b});
    }
    BIND_TRY(a.conv1d_weight, b.required("linear_attn.conv1d.weight"));
    BIND_TRY(a.a_log, b.required("linear_attn.A_log"));
    BIND_TRY(a.dt_bias, b.required("linear_attn.dt_bias"));
    BIND_TRY(a.norm_weight, b.required("linear_attn.norm.weight"));
    BIND_TRY(a.out_proj, b.triple("linear_attn.out_proj"));
    return {};
}

// Full attention: q, k, o and the key's weight reused for values that have
// none of their own; Laguna's gate and optional scales; q|k|v stacked for the
// families of the gated attention.
base::Result<void> bindFullAttn(const MoeBinder& b, model::Layers layers, MoeLayer& layer) {
    const bool laguna = layers == model::Layers::laguna;
    MoeFullAttn& a = layer.attn;
    BIND_TRY(a.q_proj, b.attnProjection("self_attn.q_proj", laguna));
    BIND_TRY(a.k_proj, b.attnProjection("self_attn.k_proj", laguna));
    BIND_TRY(a.o_proj, b.attnProjection("self_attn.o_proj", laguna));
    // Values without their own weight share the key's weight, scales and biases.
    const mx::array v_weight = b.optional("self_attn.v_proj.weight");
    // False when the value weight is absent and also when the map returns the very array bound as
    // the key. This has to be settled before the transposing loop below, which may replace
    // k_proj.weight by a new array whose id no longer matches.
    const bool own_values = v_weight.valid() && v_weight.id() != a.k_proj.weight.id();
    BIND_TRY(a.q_norm, b.required("self_attn.q_norm.weight"));
    BIND_TRY(a.k_norm, b.required("self_attn.k_norm.weight"));
    if (laguna) BIND_CHECK(bindLagunaGate(b, layer.extras.g_proj));
    for (Projection* p : {&a.q_proj, &a.k_proj, &a.o_proj}) BIND_CHECK(b.transposeDense(*p));
    if (own_values) {
        a.v_proj.weight = v_weight;
        a.v_proj.scales = b.optional("self_attn.v_proj.scales");
        a.v_proj.biases = b.optional("self_attn.v_proj.biases");
        if (!a.v_proj.scales.valid()) a.v_proj.scales = a.k_proj.scales;
        if (!a.v_proj.biases.valid()) a.v_proj.biases = a.k_proj.biases;
        BIND_CHECK(b.transposeDense(a.v_proj));
    } else {
        // Copied after the key went through transposeDense, so the values get the final layout and
        // need no transposing of their own.
        a.v_proj = a.k_proj;
    }
    // The families of the gated attention take q, k and v in one product.
    if (own_values && !laguna && layers != model::Layers::gemma4)
        a.qkv_proj = stackRows({&a.q_proj, &a.k_proj, &a.v_proj});
    return {};
}

// ---------------------------------------------------------------- expert checks

// A stack as stored holds `rows` outputs of `cols` inputs per expert:
// [E, rows, cols] dense, [E, rows, cols·bits/32] packed with scales
// [E, rows, cols/group].
base::Result<void> checkStack(const model::ModelConfig& config, const std::string& name, const Projection& p,
                              int E, int rows, int cols) {
    // The row count is checked on the stored order, so a dense stack whose last two axes are
    // already swapped would be refused unless rows equals cols.
    const mx::array& w = p.weight;
    if (w.ndim() != 3 || w.shape(0) != E || w.shape(1) != rows)
        return std::unexpected(badShape(name, "shape " + shapeText(w) + " does not fit " + std::to_string(E) +
                                                  " experts of " + std::to_string(rows) + " rows"));
    if (!p.scales.valid()) {
        if (w.shape(2) != cols)
            return std::unexpected(badShape(name, "shape " + shapeText(w) + ", expected input width " + std::to_string(cols)));
        return {};
    }
    const QuantParams q = computeQuantParams(config, w, p.scales, static_cast<std::uint32_t>(cols));
    // Packed elements are 32 bits wide: 2048 inputs at 4 bits take 2048 * 4 / 32 = 256 of them,
    // and with groups of 64 the scales need 2048 / 64 = 32 columns. The product is formed in 64
    // bits so that it cannot overflow. Zero bits or a zero group gives an expected width of 0,
    // which a stack with nonempty axes fails to match, and the zero group never reaches the
    // division.
    const std::int64_t packed = q.bits == 0 ? 0 : static_cast<std::int64_t>(cols) * q.bits / 32;
    const std::int64_t groups = q.group == 0 ? 0 : cols / static_cast<std::int64_t>(q.group);
    const bool scales_fit = p.scales.ndim() == 3 && p.scales.shape(0) == E && p.scales.shape(1) == rows &&
                            p.scales.shape(2) == groups;
    // Biases may be missing, but when present they must have exactly the shape of the scales.
    const bool biases_fit = !p.biases.valid() || p.biases.shape() == p.scales.shape();
    if (w.shape(2) != packed || !scales_fit || !biases_fit)
        return std::unexpected(badShape(name, "packed shape " + shapeText(w) + " with scales " + shapeText(p.scales) +
                                                  " does not hold input width " + std::to_string(cols)));
    return {};
}

// An absent vector passes, since not every family has one; a present one must hold one entry per
// expert.
base::Result<void> checkVector(const std::string& name, const mx::array& a, int E) {
    if (a.valid() && (a.ndim() != 1 || a.shape(0) != E))
        return std::unexpected(badShape(name, "shape " + shapeText(a) + ", expected [" + std::to_string(E) + "]"));
    return {};
}

// Checks the stacks as stored (before dense ones are transposed).
base::Result<void> checkExperts(const MoeBinder& b, const MoeExperts& m, const ExpertLayout& layout) {
    const model::ModelConfig& c = b.config;
    const std::string& stem = layout.experts_stem;
    const int E = static_cast<int>(c.num_experts), H = static_cast<int>(c.hidden_size);
    const Projection& r = m.router;
    // A router weight that is not two-dimensional counts as -1 rows, which no expert count equals,
    // so it is refused by the comparison below without its axes being read.
    const int router_rows = r.weight.ndim() == 2 ? r.weight.shape(0) : -1;
    // A router may also score the shared experts, after the routed ones.
    const int scored = E + (layout.router_scores_shared ? static_cast<int>(c.n_shared_experts) : 0);
    if (router_rows != scored)
        return std::unexpected(badShape(b.fullName("router"), "router weight " + shapeText(r.weight) + " does not score " +
                                                                  std::to_string(scored) + " experts"));
    // The expert width is taken from the gate stack because moe_intermediate_size may be 0,
    // meaning not configured. The other two stacks are then held to it: with E = 8, H = 2048 and a
    // gate of 1024 rows, a dense up must be [8, 1024, 2048] and a dense down [8, 2048, 1024].
    const int I = m.experts_gate.weight.ndim() == 3 ? m.experts_gate.weight.shape(1) : -1;
    if (I <= 0 || (c.moe_intermediate_size != 0 && static_cast<std::uint32_t>(I) != c.moe_intermediate_size))
        return std::unexpected(badShape(b.fullName(stem + "gate_proj.weight"),
                                        "expert width " + std::to_string(I) + " differs from moe_intermediate_size " +
                                            std::to_string(c.moe_intermediate_size)));
    BIND_CHECK(checkStack(c, b.fullName(stem + "gate_proj"), m.experts_gate, E, I, H));
    BIND_CHECK(checkStack(c, b.fullName(stem + "up_proj"), m.experts_up, E, I, H));
    BIND_CHECK(checkStack(c, b.fullName(stem + "down_proj"), m.experts_down, E, H, I));
    BIND_CHECK(checkVector(b.fullName("score bias"), m.score_bias, E));
    BIND_CHECK(checkVector(b.fullName("router.per_expert_scale"), m.per_expert_scale, E));
    return {};
}

// ---------------------------------------------------------------- expert blocks

// The Qwen-style experts: the router "mlp.gate", the optional shared-expert
// gate and the stacks under "mlp.switch_mlp.".
base::Result<ExpertLayout> bindQwenExperts(const MoeBinder& b, MoeExperts& m) {
    ExpertLayout layout;
    // The router is required, while the shared-expert gate below is read part by part with
    // optional() because bindStored would fail on a missing weight.
    BIND_CHECK(b.bindStored("mlp.gate", m.router));
    m.shared_expert_gate.weight = b.optional("mlp.shared_expert_gate.weight");
    m.shared_expert_gate.scales = b.optional("mlp.shared_expert_gate.scales");
    m.shared_expert_gate.biases = b.optional("mlp.shared_expert_gate.biases");
    BIND_CHECK(b.bindExpertStack(layout.experts_stem, m));
    return layout;
}

// A layer kind without a case of its own is bound under the Qwen names, so a new family with other
// names needs a case here.
base::Result<ExpertLayout> bindFamilyExperts(const MoeBinder& b, model::Layers layers, MoeExperts& m) {
    switch (layers) {
        case model::Layers::gemma4: return bindGemma4Experts(b, m);
        case model::Layers::hy_v3: return bindHyV3Experts(b, m);
        case model::Layers::laguna: return bindLagunaExperts(b, m);
        case model::Layers::inkling: return bindInklingExperts(b, m);
        default: return bindQwenExperts(b, m);
    }
}

// The family's router and stacks, the checks, the shared MLP, the dense
// copies and the zero selection bias of the biased families.
base::Result<MoeExperts> bindExperts(const MoeBinder& b, model::Layers layers) {
    MoeExperts m;
    ExpertLayout layout;
    BIND_TRY(layout, bindFamilyExperts(b, layers, m));
    // Has to come between binding and the transposing loop below: the checks read stored shapes.
    // The shared MLP is missing from that loop because triple has already transposed it.
    BIND_CHECK(checkExperts(b, m, layout));
    BIND_TRY(m.shared_gate, b.triple(layout.shared_stem + "gate_proj", layout.shared_required));
    BIND_TRY(m.shared_up, b.triple(layout.shared_stem + "up_proj", layout.shared_required));
    BIND_TRY(m.shared_down, b.triple(layout.shared_stem + "down_proj", layout.shared_required));
    for (Projection* p : {&m.router, &m.experts_gate, &m.experts_up, &m.experts_down, &m.shared_expert_gate})
        BIND_CHECK(b.transposeDense(*p));
    // A biased family whose checkpoint has no bias gets one zero per expert, which leaves the
    // choice of experts to the scores alone. The array is not from the weight map, so it is
    // recorded in created, and capture turns a failure of the allocation call into an error
    // result.
    if (layout.biased && !m.score_bias.valid()) {
        BIND_TRY(m.score_bias,
                 mx::capture([&] { return mx::zeros({static_cast<int>(b.config.num_experts)}, mx::float32); }));
        b.created.push_back(m.score_bias);
    }
    return m;
}

base::Result<MoeLayer> buildLayer(const MoeBinder& b, model::Layers layers) {
    const model::ModelConfig& c = b.config;
    const std::uint32_t i = b.layer;
    MoeLayer layer;
    // With an interval of 4, layers 0, 1 and 2 are linear and layer 3 is full attention, then 7,
    // 11 and so on. An interval of 0 makes every layer full attention, and testing it first keeps
    // the remainder from dividing by zero.
    layer.is_linear = c.full_attention_interval > 0 && (i + 1) % c.full_attention_interval != 0;
    const bool inkling = layers == model::Layers::inkling;
    if (inkling) {
        BIND_CHECK(bindInklingNorms(b, layer));
    } else {
        BIND_TRY(layer.input_norm, b.required("input_layernorm.weight"));
        BIND_TRY(layer.post_attn_norm, b.required("post_attention_layernorm.weight"));
    }
    // The name is written out in full because the binder's helpers would put config.weight_prefix
    // in front of it.
    if (c.canvas_length != 0)
        layer.canvas_layer_scalar =
            findWeight(b.map, "model.encoder.language_model.layers." + std::to_string(i) + ".layer_scalar");
    if (layers == model::Layers::gemma4) BIND_CHECK(bindGemma4Extras(b, layer));

    if (layer.is_linear) {
        BIND_CHECK(bindLinearAttn(b, layer.linear));
    } else if (inkling) {
        BIND_CHECK(bindInklingAttn(b, layer));
    } else {
        BIND_CHECK(bindFullAttn(b, layers, layer));
    }

    // Outside Laguna, the first first_k_dense_replace layers keep a dense MLP: with a value of 3,
    // layers 0 to 2 are dense and experts start at layer 3. A model with no experts is dense
    // throughout.
    layer.is_moe = layers == model::Layers::laguna ? lagunaLayerHasExperts(b)
                                                   : c.num_experts > 0 && i >= c.first_k_dense_replace;
    if (layer.is_moe) {
        BIND_TRY(layer.moe, bindExperts(b, layers));
    } else {
        BIND_TRY(layer.dense.gate, b.triple("mlp.gate_proj"));
        BIND_TRY(layer.dense.up, b.triple("mlp.up_proj"));
        layer.dense.gate_up = stackRows({&layer.dense.gate, &layer.dense.up});
        BIND_TRY(layer.dense.down, b.triple("mlp.down_proj"));
    }
    return layer;
}

void appendProjection(const Projection& p, std::vector<mx::array>& out) {
    for (const mx::array* a : {&p.weight, &p.scales, &p.biases, &p.bias})
        if (a->valid()) out.push_back(*a);
}

}  // namespace

base::Result<MoeStack> initMoeLayers(const model::ModelConfig& config, const weight_map::WeightMap& weights) {
    base::logging::info("Precomputing MoE layer weights...");
    const model::Layers layers = model::familyOf(config).layers;
    // Laguna counts as an expert model even when num_experts is 0, so such a configuration is
    // refused below, as no k can lie in 1..0.
    const bool any_experts = config.num_experts != 0 || layers == model::Layers::laguna;
    // Top-k selection needs 1 <= k <= num_experts. Checking it once here stops a bad configuration
    // before any tensor is looked up.
    if (any_experts && config.num_hidden_layers != 0 &&
        (config.num_experts_per_tok == 0 || config.num_experts_per_tok > config.num_experts)) {
        base::logging::err("{}: num_experts_per_tok {} must lie in 1..num_experts ({})", config.model_type,
                           config.num_experts_per_tok, config.num_experts);
        return base::fail("InvalidExpertConfig", "num_experts_per_tok " + std::to_string(config.num_experts_per_tok) +
                                                     " with " + std::to_string(config.num_experts) + " experts");
    }
    MoeStack stack;
    stack.layers.reserve(config.num_hidden_layers);
    // One default state per layer, so states and layers share the same index.
    stack.states.resize(config.num_hidden_layers);
    for (std::uint32_t i = 0; i < config.num_hidden_layers; ++i) {
        // Every layer's binder is given the same stack.created, which gathers the arrays made
        // while binding. The first layer that fails ends the loop, and the partly built stack is
        // dropped with it.
        MoeBinder binder{config, weights, i, stack.created};
        auto layer = buildLayer(binder, layers);
        if (!layer) return std::unexpected(layer.error());
        stack.layers.push_back(std::move(*layer));
    }
    return stack;
}

// Appends to out without clearing it and skips the fields this layer does not use. Nothing is
// deduplicated: where values share the key's projection, its arrays are listed twice. A new array
// or projection field has to be added to these lists, or it will not be collected.
void appendMoeArrays(const MoeLayer& l, std::vector<mx::array>& out) {
    for (const mx::array* a :
         {&l.input_norm, &l.post_attn_norm, &l.attn.q_norm, &l.attn.k_norm, &l.linear.conv1d_weight, &l.linear.a_log,
          &l.linear.dt_bias, &l.linear.norm_weight, &l.extras.rel_logits_proj, &l.extras.k_sconv, &l.extras.v_sconv,
          &l.moe.router_scale, &l.moe.per_expert_scale, &l.moe.score_bias, &l.moe.gate_global_scale, &l.pre_ffw_norm,
          &l.post_ffw_norm, &l.pre_ffw_norm_2, &l.post_ffw_norm_1, &l.post_ffw_norm_2, &l.layer_scalar,
          &l.canvas_layer_scalar, &l.attn_sconv, &l.mlp_sconv, &l.mlp_global_scale})
        if (a->valid()) out.push_back(*a);
    for (const Projection* p :
         {&l.attn.qkv_proj, &l.attn.q_proj, &l.attn.k_proj, &l.attn.v_proj, &l.attn.o_proj, &l.linear.in_proj_all,
          &l.linear.in_proj_qkv, &l.linear.in_proj_z, &l.linear.in_proj_a, &l.linear.in_proj_b, &l.linear.out_proj,
          &l.extras.g_proj, &l.extras.r_proj, &l.dense.gate_up, &l.dense.gate, &l.dense.up, &l.dense.down,
          &l.moe.router, &l.moe.experts_gate, &l.moe.experts_up, &l.moe.experts_down, &l.moe.shared_gate, &l.moe.shared_up, &l.moe.shared_down, &l.moe.shared_expert_gate,
          &l.gemma_mlp.gate, &l.gemma_mlp.up, &l.gemma_mlp.down})
        appendProjection(*p, out);
}

}  // namespace transformer
