// Building a Transformer from a parsed configuration and a weight map: the
// embedding and head, the standard decoder layer stack, the constants and
// rotary tables the forward reads, and one batched evaluation that makes
// every weight resident.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include "base/logger.h"
#include "base/switches.h"
#include "models/families.h"
#include "models/mlx_helpers.h"
#include "mx/ops.h"
#include "transformer/calibrated_profile.h"
#include "transformer/dsv4_binding.h"
#include "transformer/hybrid_layers.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"
#include "transformer/weight_naming.h"

namespace transformer {
namespace {

using Map = weight_map::WeightMap;

// Tells a dense table from a packed quantized one by its element type. The embedding and the head
// use it so that a checkpoint with quantized layers may still store either table in floating
// point, without scales.
bool isFloatTable(const mx::array& a) {
    const mx::Dtype t = a.dtype();
    return t == mx::float16 || t == mx::float32 || t == mx::bfloat16;
}

// Constants are held in bfloat16 because a float32 array operand would promote bfloat16 hidden
// states to float32.
mx::array bf16Scalar(float v) { return mx::astype(mx::array(v, mx::float32), mx::bfloat16); }

// Everything the layer builders share.
struct Builder {
    // Holds references to buildDecoder's locals and arguments, so it must not outlive that call.
    const model::ModelConfig& config;
    const Map& map;
    Transformer& model;
    std::vector<mx::array>& resident;  // every bound or derived array, evaluated once at the end
    std::string prefix;
    bool quantized = false;
    // The configuration's quantization mode as a number. For the embedding and the head, 0 makes
    // the biases mandatory and any other value makes them optional.
    std::uint8_t mode = 0;
    bool offset = false;

    // A norm weight, with one added when the checkpoint stores offsets.
    base::Result<mx::array> norm(mx::array stored) {
        // Without offsets the stored handle passes through unchanged. norms_owned is set only once
        // an addition has succeeded and the norm is a new array.
        if (!offset) return stored;
        auto added = addOne(stored);
        if (added) model.norms_owned = true;
        return added;
    }

    base::Result<mx::array> layerNorm(std::uint32_t layer, std::string_view suffix) {
        auto w = getLayerWeight(map, prefix, layer, suffix);
        if (!w) return w;
        return norm(*w);
    }

    // weight, ".scales" when quantized, ".biases" by the bias rule, and the
    // optional linear ".bias"; dense weights are transposed to [in, out].
    base::Result<Projection> projection(std::uint32_t layer, const std::string& base, bool linear_bias) {
        // Weight, scales and biases report lookup errors to the caller; a missing linear bias just
        // leaves an empty handle.
        Projection p;
        auto w = getLayerWeight(map, prefix, layer, base + ".weight");
        if (!w) return std::unexpected(w.error());
        p.weight = *w;
        if (quantized) {
            auto s = getLayerWeight(map, prefix, layer, base + ".scales");
            if (!s) return std::unexpected(s.error());
            p.scales = *s;
        }
        // A bit width of 0 tells the bias rule that the checkpoint is not quantized.
        auto b = getLayerBias(map, prefix, layer, base + ".biases", quantized ? config.quant_bits : 0, mode);
        if (!b) return std::unexpected(b.error());
        p.biases = *b;
        if (linear_bias) p.bias = getLayerWeightOpt(map, prefix, layer, base + ".bias");
        // The identity is taken before the transposition to learn whether the weight was replaced.
        // Only a replaced weight is a new array that the model must own; an untouched one still
        // belongs to the weight map.
        const std::uintptr_t before = p.weight.id();
        if (auto t = maybeTransposeForBf16(p.weight, p.scales); !t) return std::unexpected(t.error());
        if (p.weight.id() != before) model.owned_arrays.push_back(p.weight);
        // Must follow the transposition, so that the batch evaluation covers the array the forward
        // will read.
        keep(p);
        return p;
    }

    // Empty handles are skipped, so callers can pass optional slots without testing them.
    void keep(const mx::array& a) {
        if (a.valid()) resident.push_back(a);
    }
    void keep(const Projection& p) {
        keep(p.weight), keep(p.scales), keep(p.biases), keep(p.bias);
    }
};

// Whether quantized projections can share one stacked matrix: the same
// packed width, group count and element types, biases on all or none, and
// no linear bias.
bool stackable(std::initializer_list<Projection*> parts) {
    // The list must not be empty, since the first part is the reference for the others. Row counts
    // may differ, as rows are what gets concatenated. For example, 2048 inputs at 4 bits and group
    // 64 give 2048 * 4 / 32 = 256 packed words and 32 scale columns; a neighbour at 8 bits has 512
    // words and is refused. Dense parts are refused too: their weights may be held as [in, out],
    // where rows are not outputs.
    const Projection& first = **parts.begin();
    for (const Projection* p : parts) {
        if (!p->present() || !p->quantized() || p->bias.valid() || p->weight.ndim() != 2 ||
            p->scales.ndim() != 2 || p->biases.valid() != first.biases.valid())
            return false;
        if (p->weight.shape(1) != first.weight.shape(1) || p->scales.shape(1) != first.scales.shape(1) ||
            p->weight.dtype() != first.weight.dtype() || p->scales.dtype() != first.scales.dtype() ||
            (p->biases.valid() && p->biases.dtype() != first.biases.dtype()))
            return false;
    }
    return true;
}

}  // namespace

// Returns an empty projection and leaves the parts untouched when they cannot be stacked. On
// success each part is rewritten as a row slice of the stacked arrays, so parts and stack share
// storage instead of holding the weights twice. With 4096, 1024 and 1024 output rows the stack has
// 6144, and the parts become rows 0 to 4096, 4096 to 5120 and 5120 to 6144.
Projection stackRows(std::initializer_list<Projection*> parts) {
    if (!stackable(parts)) return {};
    Projection stacked;
    auto stack = [&](mx::array Projection::*field) {
        std::vector<mx::array> rows;
        for (const Projection* p : parts) rows.push_back(p->*field);
        return mx::concatenate(rows, 0);
    };
    // All the stacked arrays must be formed before the loop below, which overwrites the parts' own
    // handles with slices.
    stacked.weight = stack(&Projection::weight);
    stacked.scales = stack(&Projection::scales);
    // Looking at the first part is enough, because stackable has established that all parts have
    // biases or none has.
    if ((*parts.begin())->biases.valid()) stacked.biases = stack(&Projection::biases);
    int row = 0;
    for (Projection* p : parts) {
        const int n = p->weight.shape(0);
        auto rows_of = [&](const mx::array& a) { return mx::slice(a, {row, 0}, {row + n, a.shape(1)}); };
        p->weight = rows_of(stacked.weight);
        p->scales = rows_of(stacked.scales);
        if (p->biases.valid()) p->biases = rows_of(stacked.biases);
        row += n;
    }
    return stacked;
}

// Splits the output of a stacked projection along its last axis, one piece per part. The widths
// come from the parts' row counts, so the parts must be quantized and listed in the order given to
// stackRows. Rows of 4096, 1024 and 1024 cut a last axis of 6144 at 4096 and 5120.
std::vector<mx::array> stackedParts(const mx::array& y, const std::vector<const Projection*>& parts) {
    std::vector<mx::array> out;
    // Only the last entry of start and stop moves; the other axes keep their full extent.
    mx::Shape start(y.ndim(), 0), stop = y.shape();
    for (const Projection* p : parts) {
        stop.back() = start.back() + p->weight.shape(0);
        out.push_back(mx::slice(y, start, stop));
        start.back() = stop.back();
    }
    return out;
}

namespace {

// stackRows, the stacked arrays owned by the model and every array kept for
// the batch evaluation.
Projection stackProjections(Builder& b, std::initializer_list<Projection*> parts) {
    Projection stacked = stackRows(parts);
    if (!stacked.present()) return stacked;
    // The parts were queued once when they were bound, but stackRows has since replaced their
    // arrays with slices, so the new handles have to be queued as well.
    for (const Projection* p : parts) b.keep(*p);
    for (const mx::array& a : {stacked.weight, stacked.scales, stacked.biases})
        if (a.valid()) b.model.owned_arrays.push_back(a);
    b.keep(stacked);
    return stacked;
}

// Must run before bindHead, which can reuse these arrays for the output projection. Scales are
// looked up only if the configuration is quantized and the table itself is not floating point.
base::Result<void> bindEmbedding(Builder& b) {
    const std::string& P = b.prefix;
    const std::string stem(model::familyOf(b.config).stems.embed);
    auto table = getWeightFmt(b.map, P, stem + ".weight");
    if (!table) return std::unexpected(table.error());
    b.model.embed_tokens = *table;
    if (b.config.quant_bits != 0 && !isFloatTable(*table)) {
        auto scales = getWeightFmt(b.map, P, stem + ".scales");
        if (!scales) return std::unexpected(scales.error());
        b.model.embed_scales = *scales;
        if (b.mode == 0) {
            auto biases = getWeightFmt(b.map, P, stem + ".biases");
            if (!biases) return std::unexpected(biases.error());
            b.model.embed_biases = *biases;
        } else {
            b.model.embed_biases = getWeightFmtOpt(b.map, P, stem + ".biases");
        }
    }
    if (b.config.scale_embeddings) {
        // The factor is rounded to bfloat16: a hidden size of 2048 gives 45.2548, held as 45.25.
        b.model.embed_scale = bf16Scalar(std::sqrt(static_cast<float>(b.config.hidden_size)));
    }
    b.keep(b.model.embed_tokens), b.keep(b.model.embed_scales), b.keep(b.model.embed_biases);
    b.keep(b.model.embed_scale);
    return {};
}

base::Result<void> bindFinalNorm(Builder& b) {
    // A model without a final norm is valid; the slot stays empty and binding succeeds.
    if (!b.config.final_norm) return {};
    const std::string_view stem = model::familyOf(b.config).stems.final_norm;
    auto w = getWeightFmt(b.map, b.prefix, stem);
    if (!w) return std::unexpected(w.error());
    auto normed = b.norm(*w);
    if (!normed) return std::unexpected(normed.error());
    b.model.final_norm = *normed;
    b.keep(b.model.final_norm);
    return {};
}

// Looks in three places in turn: the family's head name under the head prefix, a top-level
// "lm_head.weight", then the embedding when the configuration ties them. A stored head is
// therefore used even in a tied configuration, but lm_head_untied still follows the
// configuration's flag.
base::Result<void> bindHead(Builder& b) {
    Transformer& m = b.model;
    const std::string_view H = headPrefix(b.prefix);
    const std::string stem(model::familyOf(b.config).stems.head);
    const bool tie = b.config.tie_word_embeddings;
    if (mx::array head = getWeightFmtOpt(b.map, H, stem + ".weight"); head.valid()) {
        m.lm_head = head;
        if (b.config.quant_bits != 0 && !isFloatTable(head)) {
            auto scales = getWeightFmt(b.map, H, stem + ".scales");
            if (!scales) return std::unexpected(scales.error());
            m.lm_head_scales = *scales;
            if (b.mode == 0) {
                auto biases = getWeightFmt(b.map, H, stem + ".biases");
                if (!biases) return std::unexpected(biases.error());
                m.lm_head_biases = *biases;
            } else {
                m.lm_head_biases = getWeightFmtOpt(b.map, H, stem + ".biases");
            }
        }
        m.lm_head_untied = !tie;
    } else if (mx::array top = findWeight(b.map, "lm_head.weight"); top.valid()) {
        m.lm_head = top;
        mx::array scales = findWeight(b.map, "lm_head.scales");
        mx::array biases = findWeight(b.map, "lm_head.biases");
        m.lm_head_scales = scales.valid() ? scales : m.embed_scales;
        m.lm_head_biases = biases.valid() ? biases : m.embed_biases;
        m.lm_head_untied = !tie;
    } else if (tie) {
        // These are shared handles to the embedding's arrays, not copies of the data. Queuing them
        // again costs nothing, because an array is evaluated once.
        m.lm_head = m.embed_tokens;
        m.lm_head_scales = m.embed_scales;
        m.lm_head_biases = m.embed_biases;
        m.lm_head_untied = false;
    } else {
        base::logging::err("MISSING WEIGHT: lm_head.weight");
        return base::fail("MissingWeight", "lm_head.weight");
    }
    b.keep(m.lm_head), b.keep(m.lm_head_scales), b.keep(m.lm_head_biases);
    return {};
}

// The canvas models' self-conditioning MLP (pre-norm required, each
// projection's weight required, its scales and biases when present; a dense
// weight is held transposed) and the weightless norm of the canvas input.
base::Result<void> bindSelfConditioning(Builder& b) {
    SelfConditioning& sc = b.model.self_conditioning;
    const std::string stem = ".self_conditioning.";
    auto pre_norm = getWeightFmt(b.map, b.prefix, stem + "pre_norm.weight");
    if (!pre_norm) return std::unexpected(pre_norm.error());
    sc.pre_norm = *pre_norm;
    b.keep(sc.pre_norm);
    // Pairs each slot with its name so that the three projections follow the same steps as a layer
    // projection, with optional lookups for scales and biases.
    for (auto [slot, name] : {std::pair{&sc.gate, "gate_proj"}, std::pair{&sc.up, "up_proj"},
                              std::pair{&sc.down, "down_proj"}}) {
        auto w = getWeightFmt(b.map, b.prefix, stem + name + ".weight");
        if (!w) return std::unexpected(w.error());
        slot->weight = *w;
        slot->scales = getWeightFmtOpt(b.map, b.prefix, stem + name + ".scales");
        slot->biases = getWeightFmtOpt(b.map, b.prefix, stem + name + ".biases");
        const std::uintptr_t before = slot->weight.id();
        if (auto t = maybeTransposeForBf16(slot->weight, slot->scales); !t) return std::unexpected(t.error());
        if (slot->weight.id() != before) b.model.owned_arrays.push_back(slot->weight);
        b.keep(*slot);
    }
    // Set after the last projection is bound, so the flag never stands for a partly filled MLP.
    sc.present = true;
    // A norm weight of ones normalizes without rescaling any feature.
    b.model.unit_norm = mx::ones({static_cast<int>(b.config.hidden_size)}, mx::bfloat16);
    b.keep(b.model.unit_norm);
    return {};
}

// Both projections are optional and looked up without the model prefix. A checkpoint lacking them
// leaves the slots empty and raises no error.
void bindDenseProjection(Builder& b) {
    auto bind = [&](Projection& p, const std::string& base) {
        p.weight = findWeight(b.map, base + ".weight");
        p.scales = findWeight(b.map, base + ".scales");
        p.biases = findWeight(b.map, base + ".biases");
        b.keep(p);
    };
    bind(b.model.dense_proj.first, "dense.0");
    bind(b.model.dense_proj.second, "dense.1");
}

// The last s layers reuse the cache of the nearest lower layer of the same
// kind below L − s.
std::optional<std::uint32_t> kvSourceFor(const model::ModelConfig& config, std::uint32_t layer) {
    // With L = 30 and s = 10, layers 0 to 19 have their own cache and layer 25 borrows from the
    // highest layer below 20 that is global exactly when 25 is.
    const std::uint32_t L = config.num_hidden_layers, s = config.num_kv_shared_layers;
    // The s >= L test precedes the subtraction, which is unsigned and would wrap; it also rules
    // out a model in which no layer owns a cache.
    if (s == 0 || s >= L || layer < L - s) return std::nullopt;
    const bool global = layerIsGlobal(config, layer);
    // The decrement inside the condition visits L - s - 1 down to 0 without the unsigned index
    // ever being compared below zero.
    for (std::uint32_t j = L - s; j-- > 0;) {
        if (layerIsGlobal(config, j) == global) return j;
    }
    // No lower layer of the same kind exists, so the layer is built with its own key and value
    // projections.
    return std::nullopt;
}

// Binds one standard layer in dependency order: the cache source and key/value flags decide which
// weights are looked up, and stacking comes after the separate projections are bound. The first
// failed lookup ends the build.
base::Result<StandardLayer> buildLayer(Builder& b, std::uint32_t i) {
    const model::ModelConfig& c = b.config;
    StandardLayer layer;
    layer.kv_source_layer = kvSourceFor(c, i);
    const bool shared = layer.kv_source_layer.has_value();
    layer.value_is_key = c.attention_k_eq_v && layerIsGlobal(c, i);

    auto norm = [&](mx::array& slot, std::string_view suffix) -> base::Result<void> {
        auto w = b.layerNorm(i, suffix);
        if (!w) return std::unexpected(w.error());
        slot = *w;
        b.keep(slot);
        return {};
    };
    auto proj = [&](Projection& slot, const std::string& base, bool linear_bias) -> base::Result<void> {
        auto p = b.projection(i, base, linear_bias);
        if (!p) return std::unexpected(p.error());
        slot = std::move(*p);
        return {};
    };

    if (auto r = norm(layer.input_norm, "input_layernorm.weight"); !r) return std::unexpected(r.error());
    if (auto r = norm(layer.post_attn_norm, "post_attention_layernorm.weight"); !r) return std::unexpected(r.error());
    if (c.post_attention_norms) {
        if (auto r = norm(layer.pre_ffn_norm, "pre_feedforward_layernorm.weight"); !r)
            return std::unexpected(r.error());
        if (auto r = norm(layer.post_ffn_norm, "post_feedforward_layernorm.weight"); !r)
            return std::unexpected(r.error());
    }
    if (c.qk_norm) {
        if (auto r = norm(layer.q_norm, "self_attn.q_norm.weight"); !r) return std::unexpected(r.error());
        // A layer that borrows another layer's cache computes only queries, so its key norm, key
        // projection and value projection are neither required nor bound.
        if (!shared) {
            if (auto r = norm(layer.k_norm, "self_attn.k_norm.weight"); !r) return std::unexpected(r.error());
        }
    }
    if (auto r = proj(layer.q_proj, "self_attn.q_proj", true); !r) return std::unexpected(r.error());
    if (!shared) {
        if (auto r = proj(layer.k_proj, "self_attn.k_proj", true); !r) return std::unexpected(r.error());
        if (layer.value_is_key) {
            // Copies the handles, so keys and values share one set of weights.
            layer.v_proj = layer.k_proj;
        } else if (auto r = proj(layer.v_proj, "self_attn.v_proj", true); !r) {
            return std::unexpected(r.error());
        }
    }
    if (auto r = proj(layer.o_proj, "self_attn.o_proj", false); !r) return std::unexpected(r.error());
    if (auto r = proj(layer.mlp_gate, "mlp.gate_proj", false); !r) return std::unexpected(r.error());
    if (auto r = proj(layer.mlp_up, "mlp.up_proj", false); !r) return std::unexpected(r.error());
    if (auto r = proj(layer.mlp_down, "mlp.down_proj", false); !r) return std::unexpected(r.error());
    // Needs three separate projections, so borrowing layers and layers whose value is the key are
    // left out. The slot also stays empty if the parts cannot be stacked, for instance when a
    // linear bias was found; the separate projections then remain as bound.
    if (!shared && !layer.value_is_key) layer.qkv_proj = stackProjections(b, {&layer.q_proj, &layer.k_proj, &layer.v_proj});
    layer.gate_up_proj = stackProjections(b, {&layer.mlp_gate, &layer.mlp_up});
    // Optional: a missing scalar leaves an empty handle, which keep skips.
    layer.layer_scalar = getLayerWeightOpt(b.map, b.prefix, i, "layer_scalar");
    b.keep(layer.layer_scalar);
    return layer;
}

// Proportional rotary: frequencies theta^(arange(0, r, 2) / n), then +inf for
// the unrotated pairs.
mx::array proportionalFreqs(const model::ModelConfig& c) {
    // The exponents are divided by the full head dimension n, not by the rotated part r. With n =
    // 128 and a factor of 0.25, r is 32 and pad is 48: 16 values with exponents 0/128 to 30/128,
    // then 48 infinities, make the 64 entries that 128 features need.
    const std::uint32_t n = c.global_head_dim != 0 ? c.global_head_dim : c.head_dim;
    const auto r = static_cast<std::uint32_t>(c.partial_rotary_factor * static_cast<float>(n));
    const std::uint32_t pad = (n - r) / 2;
    mx::array exponents = mx::divide(mx::arange(0.0, static_cast<double>(r), 2.0, mx::float32),
                                     mx::array(static_cast<float>(n), mx::float32));
    mx::array freqs = mx::power(mx::array(c.rope_theta, mx::float32), exponents);
    // MLX's rotary embedding takes the reciprocal of these values, so a factor of 8 slows the
    // rotation eightfold.
    if (c.rope_proportional_factor != 1.0f) freqs = mx::multiply(freqs, mx::array(c.rope_proportional_factor, mx::float32));
    // r must be even, or the range above would hold one element more than r / 2.
    freqs = mx::reshape(freqs, {static_cast<int>(r / 2)});
    if (pad == 0) return freqs;
    // The reciprocal of infinity is 0, so these pairs get angle 0 at every position and pass
    // through unchanged.
    mx::array unrotated = mx::full({static_cast<int>(pad)}, mx::array(INFINITY, mx::float32), mx::float32);
    return mx::concatenate({freqs, unrotated}, 0);
}

// YaRN frequencies (ramp between interpolation and extrapolation) and the
// per-dimension attention scale.
std::pair<mx::array, mx::array> yarnTables(const model::ModelConfig& c) {
    const auto d = static_cast<std::uint32_t>(c.partial_rotary_factor * static_cast<float>(c.head_dim));
    const std::uint32_t h = d / 2;
    const double base = c.rope_theta, f = c.yarn_factor, m = c.original_max_position_embeddings;
    const double two_pi = 2.0 * std::numbers::pi;
    const double ln_base = std::log(base);
    // Pair indices between which the ramp runs. For d = 128, base 10000, m = 32768 and betas 32
    // and 1, low is 35 and high is 59: pairs up to 35 keep their frequency, pairs from 59 on are
    // fully stretched, and those between are blended.
    const double low = std::max(0.0, std::trunc(d * std::log(m / (two_pi * c.yarn_beta_fast)) / (2 * ln_base)));
    const double high =
        std::min(static_cast<double>(d) - 1, std::trunc(d * std::log(m / (two_pi * c.yarn_beta_slow)) / (2 * ln_base)));
    double range = high - low;
    // Equal bounds would divide by zero below; the small width turns the ramp into a step.
    if (range == 0) range = 0.001;
    std::vector<float> freqs(h);
    for (std::uint32_t j = 0; j < h; ++j) {
        const double p = std::pow(base, 2.0 * j / d);
        const double r = std::clamp((j - low) / range, 0.0, 1.0);
        // p is the plain value and p * f the stretched one, blended through their reciprocals.
        // With f = 4, r = 0 gives p, r = 1 gives 4p, and r = 0.5 gives 1 / (0.5/p + 0.125/p) =
        // 1.6p.
        freqs[j] = static_cast<float>(1.0 / ((1 - r) / p + r / (p * f)));
    }
    // Covers the whole head dimension: the first d features carry the attention factor and any
    // unrotated remainder stays at 1.
    std::vector<float> scale(c.head_dim, 1.0f);
    for (std::uint32_t j = 0; j < d && j < c.head_dim; ++j) scale[j] = c.yarn_mscale;
    mx::array f_arr(freqs, {static_cast<int>(h)});
    mx::array s_arr(scale, {static_cast<int>(c.head_dim)});
    // Evaluated here because buildDecoder's final batch takes in the frequencies but not the
    // scale.
    mx::eval({f_arr, s_arr});
    return {f_arr, s_arr};
}

// Fills only the constants of the configured activation. The slot for -1 stays empty without SiLU,
// and with SiLU the tanh GELU constants do: sqrt(2/pi), 0.044715 and 3 from 0.5 * x * (1 +
// tanh(sqrt(2/pi) * (x + 0.044715 * x^3))).
GeluConsts geluConsts(const model::ModelConfig& c) {
    GeluConsts g;
    g.half = bf16Scalar(0.5f);
    g.one = bf16Scalar(1.0f);
    g.eps = mx::array(c.rms_norm_eps, mx::float32);
    if (c.silu_activation) {
        g.minus_one = bf16Scalar(-1.0f);
    } else {
        g.sqrt_2_over_pi = bf16Scalar(0.7978846f);
        g.coeff = bf16Scalar(0.044715f);
        g.three = bf16Scalar(3.0f);
    }
    return g;
}

// Returns the layer stride that ladderStep reads, with 0 for off. "auto" gives 8, which evaluates
// after layers 7, 15, 23 and so on.
std::uint32_t decodeLadderSetting() {
    const std::optional<std::string>& value = base::switches().decode_async_ladder;
    if (!value) return 0;
    const std::string_view v(*value);
    if (v.empty() || v == "0" || v == "off") return 0;
    if (v == "auto") return 8;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must parse: "16" gives 16, while "16x", "-1" or a number too large for 32
    // bits switches the ladder off.
    return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

// Binds the shared parts first, then one of three layer stacks, then the derived constants, and
// evaluates everything together at the end. Arrays queued after that evaluation would stay lazy,
// so new weights have to be bound before it.
base::Result<Transformer> buildDecoder(const model::ModelConfig& config, const Map& weights) {
    Transformer m;
    m.config = config;
    m.stream = mlx_helpers::gpuStream();
    m.weight_prefix = config.weight_prefix;
    std::vector<mx::array> resident;
    Builder b{config, weights, m, resident, config.weight_prefix};
    b.quantized = config.quant_bits != 0;
    b.mode = static_cast<std::uint8_t>(config.quant_mode);
    b.offset = model::familyOf(config).norm_offset;

    if (auto r = bindEmbedding(b); !r) return std::unexpected(r.error());
    if (auto r = bindFinalNorm(b); !r) return std::unexpected(r.error());
    if (auto r = bindHead(b); !r) return std::unexpected(r.error());
    bindDenseProjection(b);

    auto cache = kv::KVCache::initWithConfigAndHeadDim(config.num_hidden_layers, {});
    if (!cache) return std::unexpected(cache.error());
    m.kv_cache = std::move(*cache);

    // The hybrid test comes first, so a hybrid configuration that also has experts takes this
    // branch.
    if (config.is_hybrid) {
        auto stack = initHybridLayers(config, weights);
        if (!stack) return std::unexpected(stack.error());
        m.hybrid_layers = std::move(stack->layers);
        m.hybrid_states = std::move(stack->states);
        m.owned_arrays.insert(m.owned_arrays.end(), stack->owned.begin(), stack->owned.end());
        for (const HybridLayer& layer : m.hybrid_layers) appendHybridArrays(layer, resident);
    } else if (config.num_experts != 0 || config.full_attention_interval != 0) {
        auto stack = initMoeLayers(config, weights);
        if (!stack) return std::unexpected(stack.error());
        // Only linear-attention and short-convolution layers keep recurrent state.
        if (model::keepsRecurrentState(config)) m.hybrid_states = std::move(stack->states);
        m.owned_arrays.insert(m.owned_arrays.end(), stack->created.begin(), stack->created.end());
        for (const MoeLayer& layer : stack->layers) appendMoeArrays(layer, resident);
        // The states were moved out above if the model needs them, and the created arrays are
        // already in owned_arrays. Clearing both keeps the shared stack from holding further
        // handles to them.
        stack->states.clear();
        stack->created.clear();
        // Has to run before the stack is moved into m.moe below, since it reads the layers in
        // place. The empty fourth field is the linear bias.
        const NaxProfile profile =
            calibratedProfileCheck(config, Projection{m.embed_tokens, m.embed_scales, m.embed_biases, {}}, stack->layers);
        m.nax_profile_uniform = profile.uniform;
        m.nax_profile_mixed = profile.mixed;
        m.moe = std::make_shared<MoeStack>(std::move(*stack));
    } else {
        base::logging::info("Precomputing layer weights...");
        m.layers.reserve(config.num_hidden_layers);
        for (std::uint32_t i = 0; i < config.num_hidden_layers; ++i) {
            auto layer = buildLayer(b, i);
            if (!layer) return std::unexpected(layer.error());
            m.layers.push_back(std::move(*layer));
        }
    }

    if (config.embed_norm) {
        // Two spellings of the name are tried; if neither is present the norm stays empty without
        // an error.
        m.embed_norm = getWeightFmtOpt(weights, b.prefix, ".embedding_norm.weight");
        if (!m.embed_norm.valid()) m.embed_norm = getWeightFmtOpt(weights, b.prefix, ".embed_norm.weight");
        b.keep(m.embed_norm);
    }

    if (config.canvas_length != 0)
        if (auto r = bindSelfConditioning(b); !r) return std::unexpected(r.error());

    // A cap or multiplier of zero or less leaves its scalar empty.
    if (config.final_logit_softcapping > 0) m.softcap_scalar = bf16Scalar(config.final_logit_softcapping);
    if (config.output_multiplier > 0) m.output_multiplier_scalar = bf16Scalar(config.output_multiplier);
    if (config.rope_proportional) m.rope_freqs = proportionalFreqs(config);
    // Runs after the proportional table and would replace it if both options were set.
    if (config.rope_yarn) std::tie(m.rope_freqs, m.yarn_scale) = yarnTables(config);
    m.gelu_consts = geluConsts(config);
    for (const mx::array& a : {m.softcap_scalar, m.output_multiplier_scalar, m.rope_freqs, m.gelu_consts.half,
                               m.gelu_consts.one, m.gelu_consts.eps})
        b.keep(a);

    const auto start = std::chrono::steady_clock::now();
    // MLX operations are lazy, so the transpositions, offset additions, casts and concatenations
    // recorded so far are carried out here rather than during the first forward.
    mx::eval(resident);
    const auto ms =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        1'000'000;
    base::logging::info("Batch eval all weights: {}ms", ms);

    m.decode_async_ladder = decodeLadderSetting();
    return m;
}

}  // namespace

// Chooses the build path and rejects unsupported configurations before any weight is bound on the
// general path.
base::Result<Transformer> Transformer::init(const model::ModelConfig& config, const weight_map::WeightMap& weights) {
    if (model::familyOf(config).layers == model::Layers::deepseek_v4) {
        auto dsv4 = bindDsv4Model(config, weights);
        if (!dsv4) return std::unexpected(dsv4.error());
        // This family keeps its weights in its own record. Apart from the configuration, stream
        // and prefix, the members stay at their defaults, so the general decoder's embedding,
        // layers and cache are not filled.
        Transformer m;
        m.config = config;
        m.stream = mlx_helpers::gpuStream();
        m.weight_prefix = config.weight_prefix;
        m.dsv4 = std::move(*dsv4);
        return m;
    }
    if (model::familyOf(config).layers == model::Layers::none || config.hidden_size_per_layer_input != 0) {
        base::logging::err("model type '{}' has no native decoder path here", config.model_type);
        return base::fail("UnsupportedArchitecture", config.model_type);
    }
    // Checked before the weights are loaded, so a bad setting fails early with a message that
    // names it.
    if (config.canvas_length != 0 && config.max_denoising_steps == 0) {
        base::logging::err("{}: \"max_denoising_steps\" is 0; a canvas model needs at least one denoising step",
                           config.model_type);
        return base::fail("InvalidConfig", "\"max_denoising_steps\" must be at least 1");
    }
    // MLX reports failures by throwing, including from the batch evaluation; capture turns such an
    // exception into an error result for the caller.
    auto built = mx::capture([&] { return buildDecoder(config, weights); });
    if (!built) return std::unexpected(built.error());
    return std::move(*built);
}

}  // namespace transformer
