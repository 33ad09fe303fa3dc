// Binding the layers of mixture-of-experts and linear-attention models by
// checkpoint name, with the expert stacks checked against the router and the
// configuration before any forward can index them.
#include <cmath>
#include <string>

#include "base/logger.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/moe_layers.h"
#include "transformer/quant_params.h"
#include "transformer/weight_naming.h"

namespace transformer {
namespace {

#define MOE_TRY(slot, expr)                                      \
    do {                                                         \
        auto r_ = (expr);                                        \
        if (!r_) return std::unexpected(std::move(r_.error())); \
        slot = std::move(*r_);                                   \
    } while (false)

#define MOE_CHECK(expr)                                          \
    do {                                                         \
        auto r_ = (expr);                                        \
        if (!r_) return std::unexpected(std::move(r_.error())); \
    } while (false)

base::Error badShape(const std::string& name, const std::string& why) {
    base::logging::err("expert weights {}: {}", name, why);
    return base::Error{"BadExpertShape", name + ": " + why};
}

struct LayerBinder {
    const model::ModelConfig& config;
    const weight_map::WeightMap& map;
    std::uint32_t layer;
    std::vector<mx::array>& created;

    base::Result<mx::array> required(std::string_view suffix) const {
        return getLayerWeight(map, config.weight_prefix, layer, suffix);
    }
    mx::array optional(std::string_view suffix) const {
        return getLayerWeightOpt(map, config.weight_prefix, layer, suffix);
    }
    std::string fullName(std::string_view suffix) const {
        return config.weight_prefix + ".layers." + std::to_string(layer) + "." + std::string(suffix);
    }

    // A dense weight is replaced by its copy with the last two axes swapped.
    base::Result<void> transposeDense(Projection& p) const {
        if (!p.weight.valid() || p.scales.valid()) return {};
        MOE_CHECK(maybeTransposeForBf16(p.weight, p.scales));
        created.push_back(p.weight);
        return {};
    }

    // stem + ".weight" (required or optional-empty), ".scales" and ".biases"
    // optional-empty; a dense weight is transposed.
    base::Result<Projection> triple(const std::string& stem, bool weight_required = true) const {
        Projection p;
        if (weight_required) {
            MOE_TRY(p.weight, required(stem + ".weight"));
        } else {
            p.weight = optional(stem + ".weight");
        }
        if (!p.weight.valid()) return p;
        p.scales = optional(stem + ".scales");
        p.biases = optional(stem + ".biases");
        MOE_CHECK(transposeDense(p));
        return p;
    }

    // Attention projections of the full-attention families: ".scales"
    // required when the checkpoint is quantized (optional for Laguna), biases
    // by the quantization rule. The weight is not transposed here.
    base::Result<Projection> attnProjection(const std::string& stem, bool scales_optional) const {
        Projection p;
        MOE_TRY(p.weight, required(stem + ".weight"));
        if (scales_optional) {
            p.scales = optional(stem + ".scales");
        } else if (config.quant_bits != 0) {
            MOE_TRY(p.scales, required(stem + ".scales"));
        }
        MOE_TRY(p.biases, getLayerBias(map, config.weight_prefix, layer, stem + ".biases", config.quant_bits,
                                       static_cast<std::uint8_t>(config.quant_mode)));
        return p;
    }
};

base::Result<void> bindGemmaExtras(const LayerBinder& b, MoeLayer& layer) {
    layer.pre_ffw_norm = b.optional("pre_feedforward_layernorm.weight");
    layer.post_ffw_norm = b.optional("post_feedforward_layernorm.weight");
    layer.pre_ffw_norm_2 = b.optional("pre_feedforward_layernorm_2.weight");
    layer.post_ffw_norm_1 = b.optional("post_feedforward_layernorm_1.weight");
    layer.post_ffw_norm_2 = b.optional("post_feedforward_layernorm_2.weight");
    layer.layer_scalar = b.optional("layer_scalar");
    MOE_TRY(layer.gemma_mlp.gate, b.triple("mlp.gate_proj"));
    MOE_TRY(layer.gemma_mlp.up, b.triple("mlp.up_proj"));
    MOE_TRY(layer.gemma_mlp.down, b.triple("mlp.down_proj"));
    return {};
}

base::Result<void> bindLinearAttn(const LayerBinder& b, MoeLinearAttn& a) {
    if (b.optional("linear_attn.in_proj_qkvz.weight").valid()) {
        a.fused_qkvz = true;
        MOE_TRY(a.in_proj_qkv, b.triple("linear_attn.in_proj_qkvz"));
        MOE_TRY(a.in_proj_b, b.triple("linear_attn.in_proj_ba"));
        a.in_proj_all = stackRows({&a.in_proj_qkv, &a.in_proj_b});
    } else {
        MOE_TRY(a.in_proj_qkv, b.triple("linear_attn.in_proj_qkv"));
        MOE_TRY(a.in_proj_z, b.triple("linear_attn.in_proj_z"));
        MOE_TRY(a.in_proj_a, b.triple("linear_attn.in_proj_a"));
        MOE_TRY(a.in_proj_b, b.triple("linear_attn.in_proj_b"));
        a.in_proj_all = stackRows({&a.in_proj_qkv, &a.in_proj_z, &a.in_proj_a, &a.in_proj_b});
    }
    MOE_TRY(a.conv1d_weight, b.required("linear_attn.conv1d.weight"));
    MOE_TRY(a.a_log, b.required("linear_attn.A_log"));
    MOE_TRY(a.dt_bias, b.required("linear_attn.dt_bias"));
    MOE_TRY(a.norm_weight, b.required("linear_attn.norm.weight"));
    MOE_TRY(a.out_proj, b.triple("linear_attn.out_proj"));
    return {};
}

base::Result<void> bindInklingAttn(const LayerBinder& b, MoeLayer& layer) {
    MOE_TRY(layer.attn.q_proj, b.triple("attn.wq_du"));
    MOE_TRY(layer.attn.k_proj, b.triple("attn.wk_dv"));
    MOE_TRY(layer.attn.v_proj, b.triple("attn.wv_dv"));
    MOE_TRY(layer.attn.o_proj, b.triple("attn.wo_ud"));
    MOE_TRY(layer.extras.r_proj, b.triple("attn.wr_du"));
    MOE_TRY(layer.attn.q_norm, b.required("attn.q_norm.weight"));
    MOE_TRY(layer.attn.k_norm, b.required("attn.k_norm.weight"));
    MOE_TRY(layer.extras.rel_logits_proj, b.required("attn.rel_logits_proj.proj"));
    MOE_TRY(layer.extras.k_sconv, b.required("attn.k_sconv.weight"));
    MOE_TRY(layer.extras.v_sconv, b.required("attn.v_sconv.weight"));
    return {};
}

base::Result<void> bindFullAttn(const LayerBinder& b, MoeFamily family, MoeLayer& layer) {
    const bool laguna = family == MoeFamily::laguna;
    MoeFullAttn& a = layer.attn;
    MOE_TRY(a.q_proj, b.attnProjection("self_attn.q_proj", laguna));
    MOE_TRY(a.k_proj, b.attnProjection("self_attn.k_proj", laguna));
    MOE_TRY(a.o_proj, b.attnProjection("self_attn.o_proj", laguna));
    // Values without their own weight share the key's weight, scales and biases.
    const mx::array v_weight = b.optional("self_attn.v_proj.weight");
    const bool own_values = v_weight.valid() && v_weight.id() != a.k_proj.weight.id();
    MOE_TRY(a.q_norm, b.required("self_attn.q_norm.weight"));
    MOE_TRY(a.k_norm, b.required("self_attn.k_norm.weight"));
    if (laguna) {
        Projection& g = layer.extras.g_proj;
        MOE_TRY(g.weight, b.required("self_attn.g_proj.weight"));
        g.scales = b.optional("self_attn.g_proj.scales");
        MOE_TRY(g.biases, getLayerBias(b.map, b.config.weight_prefix, b.layer, "self_attn.g_proj.biases",
                                       b.config.quant_bits, static_cast<std::uint8_t>(b.config.quant_mode)));
        MOE_CHECK(b.transposeDense(g));
    }
    for (Projection* p : {&a.q_proj, &a.k_proj, &a.o_proj}) MOE_CHECK(b.transposeDense(*p));
    if (own_values) {
        a.v_proj.weight = v_weight;
        a.v_proj.scales = b.optional("self_attn.v_proj.scales");
        a.v_proj.biases = b.optional("self_attn.v_proj.biases");
        if (!a.v_proj.scales.valid()) a.v_proj.scales = a.k_proj.scales;
        if (!a.v_proj.biases.valid()) a.v_proj.biases = a.k_proj.biases;
        MOE_CHECK(b.transposeDense(a.v_proj));
    } else {
        a.v_proj = a.k_proj;
    }
    // The families of the gated attention take q, k and v in one product.
    if (own_values && !laguna && family != MoeFamily::gemma4)
        a.qkv_proj = stackRows({&a.q_proj, &a.k_proj, &a.v_proj});
    return {};
}

// ---------------------------------------------------------------- expert checks

std::string shapeText(const mx::array& a) {
    std::string s = "[";
    for (int i = 0; i < static_cast<int>(a.ndim()); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + "]";
}

// A stack as stored holds `rows` outputs of `cols` inputs per expert:
// [E, rows, cols] dense, [E, rows, cols·bits/32] packed with scales
// [E, rows, cols/group].
base::Result<void> checkStack(const model::ModelConfig& config, const std::string& name, const Projection& p,
                              int E, int rows, int cols) {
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
    const std::int64_t packed = q.bits == 0 ? 0 : static_cast<std::int64_t>(cols) * q.bits / 32;
    const std::int64_t groups = q.group == 0 ? 0 : cols / static_cast<std::int64_t>(q.group);
    const bool scales_fit = p.scales.ndim() == 3 && p.scales.shape(0) == E && p.scales.shape(1) == rows &&
                            p.scales.shape(2) == groups;
    const bool biases_fit = !p.biases.valid() || p.biases.shape() == p.scales.shape();
    if (w.shape(2) != packed || !scales_fit || !biases_fit)
        return std::unexpected(badShape(name, "packed shape " + shapeText(w) + " with scales " + shapeText(p.scales) +
                                                  " does not hold input width " + std::to_string(cols)));
    return {};
}

base::Result<void> checkVector(const std::string& name, const mx::array& a, int E) {
    if (a.valid() && (a.ndim() != 1 || a.shape(0) != E))
        return std::unexpected(badShape(name, "shape " + shapeText(a) + ", expected [" + std::to_string(E) + "]"));
    return {};
}

// Checks the stacks as stored (before dense ones are transposed).
base::Result<void> checkExperts(const LayerBinder& b, const MoeExperts& m, const std::string& stem) {
    const model::ModelConfig& c = b.config;
    const int E = static_cast<int>(c.num_experts), H = static_cast<int>(c.hidden_size);
    const Projection& r = m.router;
    const int router_rows = r.weight.ndim() == 2 ? r.weight.shape(0) : -1;
    // Inkling's router also scores its shared experts, after the routed ones.
    const int scored = E + (moeFamilyOf(c) == MoeFamily::inkling ? static_cast<int>(c.n_shared_experts) : 0);
    if (router_rows != scored)
        return std::unexpected(badShape(b.fullName("router"), "router weight " + shapeText(r.weight) + " does not score " +
                                                                  std::to_string(scored) + " experts"));
    const int I = m.experts_gate.weight.ndim() == 3 ? m.experts_gate.weight.shape(1) : -1;
    if (I <= 0 || (c.moe_intermediate_size != 0 && static_cast<std::uint32_t>(I) != c.moe_intermediate_size))
        return std::unexpected(badShape(b.fullName(stem + "gate_proj.weight"),
                                        "expert width " + std::to_string(I) + " differs from moe_intermediate_size " +
                                            std::to_string(c.moe_intermediate_size)));
    MOE_CHECK(checkStack(c, b.fullName(stem + "gate_proj"), m.experts_gate, E, I, H));
    MOE_CHECK(checkStack(c, b.fullName(stem + "up_proj"), m.experts_up, E, I, H));
    MOE_CHECK(checkStack(c, b.fullName(stem + "down_proj"), m.experts_down, E, H, I));
    MOE_CHECK(checkVector(b.fullName("score bias"), m.score_bias, E));
    MOE_CHECK(checkVector(b.fullName("router.per_expert_scale"), m.per_expert_scale, E));
    return {};
}

// ---------------------------------------------------------------- expert blocks

// stem + ".weight" (required) with its optional scales and biases, as stored.
base::Result<void> bindStored(const LayerBinder& b, const std::string& stem, Projection& p) {
    MOE_TRY(p.weight, b.required(stem + ".weight"));
    p.scales = b.optional(stem + ".scales");
    p.biases = b.optional(stem + ".biases");
    return {};
}

base::Result<void> bindExpertStack(const LayerBinder& b, const std::string& stem, MoeExperts& m) {
    for (auto [slot, part] : {std::pair{&m.experts_gate, "gate_proj"}, std::pair{&m.experts_up, "up_proj"},
                              std::pair{&m.experts_down, "down_proj"}})
        MOE_CHECK(bindStored(b, stem + part, *slot));
    return {};
}

base::Result<void> bindGemmaExperts(const LayerBinder& b, MoeExperts& m) {
    if (mx::array packed = b.optional("experts.gate_up_proj.weight"); packed.valid()) {
        auto split = [&](const mx::array& a, mx::array& gate, mx::array& up) -> base::Result<void> {
            if (!a.valid()) return {};
            if (a.ndim() != 3) return base::fail("BadPackedGateUpShape", shapeText(a));
            auto halves = splitPackedGateUp(a);
            if (!halves) return std::unexpected(halves.error());
            gate = halves->first, up = halves->second;
            b.created.push_back(gate), b.created.push_back(up);
            return {};
        };
        MOE_CHECK(split(packed, m.experts_gate.weight, m.experts_up.weight));
        MOE_CHECK(split(b.optional("experts.gate_up_proj.scales"), m.experts_gate.scales, m.experts_up.scales));
        MOE_CHECK(split(b.optional("experts.gate_up_proj.biases"), m.experts_gate.biases, m.experts_up.biases));
        return bindStored(b, "experts.down_proj", m.experts_down);
    }
    return bindExpertStack(b, "experts.switch_glu.", m);
}

// router.scale × bf16(1/sqrt(hidden)), made once at load.
base::Result<mx::array> scaledRouterScale(const model::ModelConfig& c, const mx::array& scale) {
    return mx::capture([&] {
        const float inv = 1.0f / std::sqrt(static_cast<float>(c.hidden_size));
        return mx::multiply(scale, mx::astype(mx::array(inv, mx::float32), mx::bfloat16));
    });
}

// The first element of a stored scale in whatever float type it has; 1 when
// it holds no float data.
base::Result<float> firstFloat(const mx::array& a) {
    const mx::Dtype t = a.dtype();
    if (a.size() == 0 || (t != mx::float32 && t != mx::float16 && t != mx::bfloat16)) return 1.0f;
    return mx::capture([&] { return mx::astype(mx::take(mx::reshape(a, {-1}), 0, 0), mx::float32).item<float>(); });
}


// Inkling routes with a float32 product by its router: a quantized router
// becomes its float32 values here, read once at load.
base::Result<void> dequantizeRouter(const LayerBinder& b, Projection& router) {
    if (!router.quantized()) return {};
    const QuantParams q = computeQuantParams(b.config, router.weight, router.scales, b.config.hidden_size);
    auto dense = mx::capture([&] {
        std::optional<mx::array> biases;
        if (router.biases.valid()) biases = router.biases;
        mx::array w = mx::dequantize(router.weight, router.scales, biases, static_cast<int>(q.group),
                                     static_cast<int>(q.bits), quantModeName(q.mode), mx::float32);
        w.eval();
        return w;
    });
    if (!dense) return std::unexpected(dense.error());
    router = Projection{*dense, {}, {}, {}};  // transposed with the other dense weights below
    return {};
}

base::Result<MoeExperts> bindExperts(const LayerBinder& b, MoeFamily family) {
    const model::ModelConfig& c = b.config;
    MoeExperts m;
    std::string experts_stem = "mlp.switch_mlp.";
    std::string shared_stem = "mlp.shared_expert.";
    bool shared_required = false;
    switch (family) {
        case MoeFamily::generic:
            MOE_CHECK(bindStored(b, "mlp.gate", m.router));
            m.shared_expert_gate.weight = b.optional("mlp.shared_expert_gate.weight");
            m.shared_expert_gate.scales = b.optional("mlp.shared_expert_gate.scales");
            m.shared_expert_gate.biases = b.optional("mlp.shared_expert_gate.biases");
            MOE_CHECK(bindExpertStack(b, experts_stem, m));
            break;
        case MoeFamily::hy_v3:
            MOE_CHECK(bindStored(b, "mlp.router.gate", m.router));
            if (b.optional("mlp.experts.gate_proj.weight").valid()) experts_stem = "mlp.experts.";
            shared_stem = "mlp.shared_mlp.";
            m.score_bias = b.optional("mlp.expert_bias");
            m.routed_scale = c.routed_scaling_factor;
            m.shared_always = true;
            MOE_CHECK(bindExpertStack(b, experts_stem, m));
            break;
        case MoeFamily::laguna:
            MOE_CHECK(bindStored(b, "mlp.gate", m.router));
            m.score_bias = b.optional("mlp.gate.e_score_correction_bias");
            m.routed_scale = c.routed_scaling_factor;
            m.shared_always = true;
            MOE_CHECK(bindExpertStack(b, experts_stem, m));
            break;
        case MoeFamily::inkling: {
            MOE_CHECK(bindStored(b, "mlp.gate", m.router));
            MOE_CHECK(dequantizeRouter(b, m.router));
            experts_stem = "mlp.experts.";
            shared_stem = "mlp.shared_experts.";
            shared_required = true;
            m.score_bias = b.optional("mlp.gate.bias");
            m.gate_global_scale = b.optional("mlp.gate.global_scale");
            m.routed_scale = c.routed_scaling_factor;
            if (m.gate_global_scale.valid()) {
                auto first = firstFloat(m.gate_global_scale);
                if (!first) return std::unexpected(first.error());
                m.routed_scale *= *first;
            }
            MOE_CHECK(bindExpertStack(b, experts_stem, m));
            break;
        }
        case MoeFamily::gemma4:
            MOE_CHECK(bindStored(b, "router.proj", m.router));
            m.per_expert_scale = b.optional("router.per_expert_scale");
            if (mx::array scale = b.optional("router.scale"); scale.valid()) {
                MOE_TRY(m.router_scale, scaledRouterScale(c, scale));
                b.created.push_back(m.router_scale);
            }
            shared_stem = "mlp.";
            shared_required = true;
            MOE_CHECK(bindGemmaExperts(b, m));
            break;
    }
    MOE_CHECK(checkExperts(b, m, family == MoeFamily::gemma4 ? "experts." : experts_stem));
    MOE_TRY(m.shared_gate, b.triple(shared_stem + "gate_proj", shared_required));
    MOE_TRY(m.shared_up, b.triple(shared_stem + "up_proj", shared_required));
    MOE_TRY(m.shared_down, b.triple(shared_stem + "down_proj", shared_required));
    for (Projection* p : {&m.router, &m.experts_gate, &m.experts_up, &m.experts_down, &m.shared_expert_gate})
        MOE_CHECK(b.transposeDense(*p));
    const bool biased = family == MoeFamily::hy_v3 || family == MoeFamily::laguna || family == MoeFamily::inkling;
    if (biased && !m.score_bias.valid()) {
        MOE_TRY(m.score_bias, mx::capture([&] { return mx::zeros({static_cast<int>(c.num_experts)}, mx::float32); }));
        b.created.push_back(m.score_bias);
    }
    return m;
}

base::Result<MoeLayer> buildLayer(const LayerBinder& b, MoeFamily family) {
    const model::ModelConfig& c = b.config;
    const std::uint32_t i = b.layer;
    MoeLayer layer;
    layer.is_linear = c.full_attention_interval > 0 && (i + 1) % c.full_attention_interval != 0;
    const bool inkling = family == MoeFamily::inkling;
    MOE_TRY(layer.input_norm, b.required(inkling ? "attn_norm.weight" : "input_layernorm.weight"));
    MOE_TRY(layer.post_attn_norm, b.required(inkling ? "mlp_norm.weight" : "post_attention_layernorm.weight"));
    if (inkling) {
        MOE_TRY(layer.attn_sconv, b.required("attn_sconv.weight"));
        MOE_TRY(layer.mlp_sconv, b.required("mlp_sconv.weight"));
        layer.mlp_global_scale = b.optional("mlp.global_scale");
    }
    if (c.canvas_length != 0)
        layer.canvas_layer_scalar =
            findWeight(b.map, "model.encoder.language_model.layers." + std::to_string(i) + ".layer_scalar");
    if (family == MoeFamily::gemma4) MOE_CHECK(bindGemmaExtras(b, layer));

    if (layer.is_linear) {
        MOE_CHECK(bindLinearAttn(b, layer.linear));
    } else if (inkling) {
        MOE_CHECK(bindInklingAttn(b, layer));
    } else {
        MOE_CHECK(bindFullAttn(b, family, layer));
    }

    layer.is_moe = family == MoeFamily::laguna ? b.optional("mlp.switch_mlp.gate_proj.weight").valid()
                                               : c.num_experts > 0 && i >= c.first_k_dense_replace;
    if (layer.is_moe) {
        MOE_TRY(layer.moe, bindExperts(b, family));
    } else {
        MOE_TRY(layer.dense.gate, b.triple("mlp.gate_proj"));
        MOE_TRY(layer.dense.up, b.triple("mlp.up_proj"));
        layer.dense.gate_up = stackRows({&layer.dense.gate, &layer.dense.up});
        MOE_TRY(layer.dense.down, b.triple("mlp.down_proj"));
    }
    return layer;
}

#undef MOE_TRY
#undef MOE_CHECK

void appendProjection(const Projection& p, std::vector<mx::array>& out) {
    for (const mx::array* a : {&p.weight, &p.scales, &p.biases, &p.bias})
        if (a->valid()) out.push_back(*a);
}

}  // namespace

MoeFamily moeFamilyOf(const model::ModelConfig& config) {
    const std::string& t = config.model_type;
    if (t == "gemma4" || t == "diffusion_gemma") return MoeFamily::gemma4;
    if (t == "hy_v3") return MoeFamily::hy_v3;
    if (t == "laguna") return MoeFamily::laguna;
    if (t == "inkling_mm_model") return MoeFamily::inkling;
    return MoeFamily::generic;
}

base::Result<MoeStack> initMoeLayers(const model::ModelConfig& config, const weight_map::WeightMap& weights) {
    base::logging::info("Precomputing MoE layer weights...");
    const MoeFamily family = moeFamilyOf(config);
    const bool any_experts = config.num_experts != 0 || family == MoeFamily::laguna;
    if (any_experts && config.num_hidden_layers != 0 &&
        (config.num_experts_per_tok == 0 || config.num_experts_per_tok > config.num_experts)) {
        base::logging::err("{}: num_experts_per_tok {} must lie in 1..num_experts ({})", config.model_type,
                           config.num_experts_per_tok, config.num_experts);
        return base::fail("InvalidExpertConfig", "num_experts_per_tok " + std::to_string(config.num_experts_per_tok) +
                                                     " with " + std::to_string(config.num_experts) + " experts");
    }
    MoeStack stack;
    stack.layers.reserve(config.num_hidden_layers);
    stack.states.resize(config.num_hidden_layers);
    for (std::uint32_t i = 0; i < config.num_hidden_layers; ++i) {
        LayerBinder binder{config, weights, i, stack.created};
        auto layer = buildLayer(binder, family);
        if (!layer) return std::unexpected(layer.error());
        stack.layers.push_back(std::move(*layer));
    }
    return stack;
}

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
