// The standard pre-norm decoder: grouped-query attention with optional
// query/key norms, sliding-window and global layers, shared and reused
// keys/values, a gated MLP, Gemma-style sandwich norms and logit soft-cap;
// one sequence per step, or a batched decode step of several sequences.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kv/kv_quant.h"
#include "kv/quant_decode_attention.h"
#include "models/families.h"
#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/attention_blocks.h"
#include "transformer/feed_forward.h"
#include "transformer/lm_head_prune.h"
#include "transformer/step_failure.h"
#include "transformer/traced_decode.h"
#include "transformer/transformer.h"

namespace transformer {
namespace {

// The sequences of a batched decode step: one cache and one position per row,
// and the rows whose own decode reads a quantized cache in place.
struct DecodeRows {
    std::span<kv::KVCache* const> caches;
    mx::array positions;  // int32 [B], each row's rotary offset
    std::span<const bool> in_place;  // empty: none
};

// The head layout and rotary parameters of one attention layer.
struct LayerAttn {
    bool global = false;
    bool no_rope = false;
    int H = 0, d = 0, hkv = 0;
    std::optional<float> base;
    std::optional<mx::array> freqs;
    float rope_scale = 1.0f;
    int dims = 0;  // rotated dimensions of a head
};

// The step's queries [B, H, L, d] and, unless the layer reads a shared
// cache, its new keys and values [B, hkv, L, d].
struct Heads {
    mx::array q;
    std::optional<mx::array> k, v;
};

// The mask of one attention call: "causal", "array" (with the array, or
// none yet when the window mask is still to be made) or "" (none).
struct MaskChoice {
    std::string mode;
    std::optional<mx::array> mask;
};

class StandardForward {
public:
    // rows: set for a batched decode step (one token per row, each row over its own cache).
    StandardForward(Transformer& m, ForwardCtx& ctx, const DecodeRows* rows = nullptr)
        : m_(m), c_(m.config), ctx_(ctx), rows_(rows) {
        acts_.kind = c_.silu_activation ? Activation::silu : Activation::gelu_tanh;
        acts_.gelu = m.compiled_closures.gelu;
        acts_.geglu = m.compiled_closures.geglu;
    }

    base::Result<mx::array> run(const mx::array& tokens);

private:
    mx::array project(const mx::array& x, const Projection& p) {
        return orFail(applyProjection(m_, x, p, rows_ != nullptr));
    }

    // The products of q, k and v (and of gate and up) run as one where the
    // layer has them stacked.
    static bool useStacked(const Projection& stacked) { return stacked.present(); }

    mx::array rmsNorm(const mx::array& x, const mx::array& w, float eps) { return mx::fast::rms_norm(x, w, eps); }

    mx::array mlp(const mx::array& x, const StandardLayer& layer) {
        mx::array gate, up;
        if (useStacked(layer.gate_up_proj)) {
            const std::vector<mx::array> parts =
                stackedParts(project(x, layer.gate_up_proj), {&layer.mlp_gate, &layer.mlp_up});
            gate = parts[0];
            up = parts[1];
        } else {
            gate = project(x, layer.mlp_gate);
            up = project(x, layer.mlp_up);
        }
        return project(orFail(computeGeglu(acts_, gate, up)), layer.mlp_down);
    }

    // The layer stack (the residual stream evaluated every `period` layers
    // of a long step), the final norm and the head.
    base::Result<mx::array> layersAndHead(mx::array h, std::uint32_t period = 48);

    // One attention layer, in its steps: the layer's layout, the heads, the
    // cache (or each row's cache), the mask, the attention and the output.
    base::Result<mx::array> attention(std::uint32_t i, const StandardLayer& layer, const mx::array& xn);
    LayerAttn layerAttn(std::uint32_t i) const;
    mx::array rotate(const mx::array& x, const LayerAttn& a) const;
    Heads projectHeads(const StandardLayer& layer, const mx::array& xn, const LayerAttn& a);
    bool stackedViews(const mx::array& y, const StandardLayer& layer, const LayerAttn& a) const;
    mx::array headRange(const mx::array& all, int from, int count) const;
    std::vector<mx::array> stackedHeadParts(const mx::array& y, const StandardLayer& layer, const LayerAttn& a) const;
    Heads rotatedTogether(const mx::array& y, const LayerAttn& a) const;
    base::Result<kv::DenseKVView> cacheView(std::uint32_t i, const StandardLayer& layer, const Heads& heads, bool global);
    MaskChoice maskFor(std::uint32_t read_layer, bool global) const;
    mx::array attendCache(const mx::array& q, const kv::DenseKVView& view, MaskChoice& choice, bool global);
    mx::array outputProjection(const mx::array& out, const StandardLayer& layer, const mx::array& xn,
                               const LayerAttn& a);
    mx::array attendEachRow(std::uint32_t i, const StandardLayer& layer, const mx::array& q,
                            const std::optional<mx::array>& k, const std::optional<mx::array>& v, bool global);
    mx::array head(const mx::array& h);

    Transformer& m_;
    const model::ModelConfig& c_;
    ForwardCtx& ctx_;
    const DecodeRows* rows_ = nullptr;
    ActivationSet acts_;
    int B_ = 0, L_ = 0;
    std::uint64_t offset_ = 0;  // cache length before this step
    float scale_ = 1.0f;
    kv::SlidingView sliding_{};
    mx::array prefill_mask_, decode_mask_, combined_mask_;
};

base::Result<mx::array> StandardForward::attention(std::uint32_t i, const StandardLayer& layer, const mx::array& xn) {
    const LayerAttn a = layerAttn(i);
    const Heads heads = projectHeads(layer, xn, a);
    if (rows_) return outputProjection(attendEachRow(i, layer, heads.q, heads.k, heads.v, a.global), layer, xn, a);
    auto view = cacheView(i, layer, heads, a.global);
    if (!view) return std::unexpected(view.error());
    MaskChoice choice = maskFor(layer.kv_source_layer.value_or(i), a.global);
    const mx::array out = attendCache(heads.q, *view, choice, a.global);
    view->deinit();
    return outputProjection(out, layer, xn, a);
}

// A global layer may have its own head size and key/value head count, and
// rotates with the model's frequencies (or the global base, scaling and
// partial factor); a local layer rotates with the local base.
LayerAttn StandardForward::layerAttn(std::uint32_t i) const {
    LayerAttn a;
    a.global = layerIsGlobal(c_, i);
    a.no_rope = i < model::kMaxLayers && c_.layer_no_rope[i];
    a.H = static_cast<int>(c_.num_attention_heads);
    a.d = static_cast<int>(c_.head_dim);
    a.hkv = static_cast<int>(c_.num_key_value_heads);
    const bool own_head_dim = c_.global_head_dim != 0 && c_.global_head_dim != c_.head_dim;
    if (a.global && own_head_dim) {
        a.d = static_cast<int>(c_.global_head_dim);
        if (c_.num_global_key_value_heads != 0) a.hkv = static_cast<int>(c_.num_global_key_value_heads);
    }
    a.dims = a.d;
    if (!a.global) {
        a.base = c_.rope_local_base_freq;
    } else if (m_.rope_freqs.valid()) {
        a.freqs = m_.rope_freqs;
    } else {
        a.base = c_.rope_theta;
        a.rope_scale = 1.0f / c_.rope_scaling_factor;
        if (c_.full_attention_partial_rotary_factor < 1.0f)
            a.dims = static_cast<int>(static_cast<float>(a.d) * c_.full_attention_partial_rotary_factor);
    }
    return a;
}

mx::array StandardForward::rotate(const mx::array& x, const LayerAttn& a) const {
    if (a.no_rope) return x;
    if (rows_) return mx::fast::rope(x, a.dims, false, a.base, a.rope_scale, rows_->positions, a.freqs);
    return mx::fast::rope(x, a.dims, false, a.base, a.rope_scale, rotaryOffset(ctx_, offset_), a.freqs);
}

Heads StandardForward::projectHeads(const StandardLayer& layer, const mx::array& xn, const LayerAttn& a) {
    std::vector<mx::array> parts;
    if (useStacked(layer.qkv_proj)) {
        const mx::array y = project(xn, layer.qkv_proj);
        if (stackedViews(y, layer, a) && !layer.q_norm.valid() && !layer.k_norm.valid() && !layer.kv_source_layer)
            return rotatedTogether(y, a);
        parts = stackedHeadParts(y, layer, a);
    }
    auto headsOf = [&](const Projection& p, std::size_t i, int count) {
        return parts.empty() ? mx::reshape(project(xn, p), {B_, L_, count, a.d}) : parts[i];
    };

    Heads heads;
    heads.q = headsOf(layer.q_proj, 0, a.H);
    if (layer.q_norm.valid()) heads.q = rmsNorm(heads.q, layer.q_norm, c_.rms_norm_eps);
    heads.q = rotate(mx::transpose(heads.q, {0, 2, 1, 3}), a);
    if (layer.kv_source_layer) return heads;

    mx::array k = headsOf(layer.k_proj, 1, a.hkv);
    mx::array v = layer.value_is_key ? k : headsOf(layer.v_proj, 2, a.hkv);
    if (layer.k_norm.valid()) k = rmsNorm(k, layer.k_norm, c_.rms_norm_eps);
    heads.k = rotate(mx::transpose(k, {0, 2, 1, 3}), a);
    heads.v = mx::transpose(v, {0, 2, 1, 3});
    return heads;
}

// Whether the stacked projection's output y is the query's, key's and
// value's heads side by side in each row, all of the head size.
bool StandardForward::stackedViews(const mx::array& y, const StandardLayer& layer, const LayerAttn& a) const {
    return !layer.value_is_key && layer.q_proj.weight.shape(0) == a.H * a.d &&
           layer.k_proj.weight.shape(0) == a.hkv * a.d && layer.v_proj.weight.shape(0) == a.hkv * a.d &&
           y.shape(-1) == (a.H + 2 * a.hkv) * a.d;
}

// Heads [from, from + count) of a stacked output taken as `all`
// [B, L, H + 2·Hkv, d] (stackedViews): a view, whose rows lie a whole row
// of the output apart.
mx::array StandardForward::headRange(const mx::array& all, int from, int count) const {
    return mx::slice(all, {0, 0, from, 0}, {B_, L_, from + count, all.shape(3)});
}

// The stacked query, key and value projection's output y as the query's,
// key's and value's heads [B, L, heads, d]. Where the three have the head
// size each part is a view of its heads (reshaping each part into heads
// would copy it whenever B or L is above 1).
std::vector<mx::array> StandardForward::stackedHeadParts(const mx::array& y, const StandardLayer& layer,
                                                         const LayerAttn& a) const {
    if (stackedViews(y, layer, a)) {
        const mx::array all = mx::reshape(y, {B_, L_, a.H + 2 * a.hkv, a.d});
        return {headRange(all, 0, a.H), headRange(all, a.H, a.hkv), headRange(all, a.H + a.hkv, a.hkv)};
    }
    std::vector<mx::array> parts = stackedParts(y, {&layer.q_proj, &layer.k_proj, &layer.v_proj});
    const int counts[] = {a.H, a.hkv, a.hkv};
    for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = mx::reshape(parts[i], {B_, L_, counts[i], a.d});
    return parts;
}

// The heads of a stacked projection whose query and key heads lie side by
// side in each row of y (stackedViews) and take no norm: both rotated in one
// pass (each head's values rotate alike whatever heads are beside it), then
// taken apart as views [B, heads, L, d].
Heads StandardForward::rotatedTogether(const mx::array& y, const LayerAttn& a) const {
    const mx::array all = mx::reshape(y, {B_, L_, a.H + 2 * a.hkv, a.d});
    const int qk = a.H + a.hkv;
    const mx::array rotated = rotate(mx::transpose(headRange(all, 0, qk), {0, 2, 1, 3}), a);
    Heads heads;
    heads.q = mx::slice(rotated, {0, 0, 0, 0}, {B_, a.H, L_, a.d});
    heads.k = mx::slice(rotated, {0, a.H, 0, 0}, {B_, qk, L_, a.d});
    heads.v = mx::transpose(headRange(all, qk, a.hkv), {0, 2, 1, 3});
    return heads;
}

// A shared-KV layer reads its source layer's cache; any other appends its
// keys and values (a local layer keeping the window) and reads the result.
base::Result<kv::DenseKVView> StandardForward::cacheView(std::uint32_t i, const StandardLayer& layer,
                                                         const Heads& heads, bool global) {
    if (layer.kv_source_layer) return ctx_.cache->denseView(*layer.kv_source_layer);
    return appendKeysValues(ctx_, i, *heads.k, *heads.v, global ? 0 : sliding_.window);
}

// Local layers of a windowed model mask their prefill with the window (the
// shared mask when made) and their decode once the cache holds more than the
// window; the context's attention mask joins any prefill.
MaskChoice StandardForward::maskFor(std::uint32_t read_layer, bool global) const {
    MaskChoice choice{L_ > 1 ? "causal" : "", std::nullopt};
    if (c_.sliding_window_enabled && !global) {
        if (L_ > 1) {
            choice.mode = "array";
            if (prefill_mask_.valid()) choice.mask = prefill_mask_;
        } else if (ctx_.cache->layers[read_layer].len > c_.sliding_window) {
            choice.mode = "array";
            choice.mask = decode_mask_;
        }
    }
    if (ctx_.use_attn_mask && L_ > 1) {
        if (choice.mode == "array") {
            choice.mask = combined_mask_.valid() ? combined_mask_ : ctx_.attn_mask;
        } else {
            choice.mode = "array";
            choice.mask = ctx_.attn_mask;
        }
    }
    return choice;
}

// A quantized cache read in place (the decode kernel, else the composed
// attention over the packed rows); head-dim-256 flash attention for causal
// prefill and for windowed prefill without an explicit mask; the runtime's
// attention otherwise. The window mask is made here when a call needs it
// and none was shared.
mx::array StandardForward::attendCache(const mx::array& q, const kv::DenseKVView& view, MaskChoice& choice,
                                       bool global) {
    const bool windowed = c_.sliding_window_enabled;
    const int W = static_cast<int>(c_.sliding_window);
    auto makeWindowMask = [&] {
        prefill_mask_ = orFail(createSlidingWindowMask(L_, static_cast<int>(sliding_.kv_len), W));
        choice.mask = prefill_mask_;
    };
    std::optional<mx::array> fused;
    if (!ctx_.use_attn_mask && attendsRowByRow(m_, view, L_)) {
        fused = attendRowByRow(q, view, scale_, windowed && !global ? W : 0);
    } else if (ctx_.allow_fused_kv_attn && kv::kvAttnFusedEligible(view.k_packed, view.quantized, L_)) {
        kv::logKvAttnFusedEngaged(view, q, L_);
        if (choice.mode == "array" && !choice.mask) makeWindowMask();
        fused = orFail(kv::attendQuantizedView(q, view, choice.mode, choice.mask ? *choice.mask : mx::array(), scale_));
    } else if (choice.mode == "causal" || (choice.mode == "array" && L_ > 1 && windowed && !ctx_.use_attn_mask)) {
        auto tried = fusedSdpa256Prefill(q, view.keys, view.values, choice.mode == "causal" ? 0 : W, scale_);
        if (!tried) throw StepFailure{tried.error()};
        fused = std::move(*tried);
    }
    if (fused) return *fused;
    if (choice.mode == "array" && !choice.mask) makeWindowMask();
    return attendView(q, view, scale_, choice.mode == "causal" ? "causal" : "", choice.mask);
}

// The heads back to [B, L, H·d], the optional sigmoid output gate, and the
// output projection.
mx::array StandardForward::outputProjection(const mx::array& out, const StandardLayer& layer, const mx::array& xn,
                                            const LayerAttn& a) {
    mx::array merged = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B_, L_, a.H * a.d});
    if (layer.attn_gate.present()) merged = mx::multiply(merged, mx::sigmoid(project(xn, layer.attn_gate)));
    return project(merged, layer.o_proj);
}

// Attention of a batched decode step: each row appends its key and value to
// its own cache and attends over that cache's view alone, exactly as its own
// decode step would (a sliding layer keeps the window through the cache's
// keep count), so no row is padded or masked against another's length.
mx::array StandardForward::attendEachRow(std::uint32_t i, const StandardLayer& layer, const mx::array& q,
                                         const std::optional<mx::array>& k, const std::optional<mx::array>& v,
                                         bool global) {
    const std::uint32_t keep = c_.sliding_window_enabled && !global ? c_.sliding_window : 0;
    const std::uint32_t read_layer = layer.kv_source_layer.value_or(i);
    if (k) {
        auto appended = kv::appendEach(rows_->caches, i, *k, *v, keep);
        if (!appended) throw StepFailure{std::move(appended.error())};
    }
    // A row reading its quantized cache in place attends as its own decode
    // step does (the same kernel over the same view: the same values); the
    // others share one pass over the threads.
    std::vector<std::optional<mx::array>> own(static_cast<std::size_t>(B_));
    std::vector<mx::array> keys, values;
    std::vector<std::int32_t> shared;
    for (int b = 0; b < B_; ++b) {
        const auto row = static_cast<std::size_t>(b);
        auto view = rows_->caches[row]->denseView(read_layer);
        if (!view) throw StepFailure{std::move(view.error())};
        if (row < rows_->in_place.size() && rows_->in_place[row] &&
            kv::kvAttnFusedEligible(view->k_packed, view->quantized, 1)) {
            const mx::array qb = mx::slice(q, {b, 0, 0, 0}, {b + 1, q.shape(1), q.shape(2), q.shape(3)});
            kv::logKvAttnFusedEngaged(*view, qb, 1);
            own[row] = orFail(kv::attendQuantizedView(qb, *view, "", mx::array(), scale_));
        } else {
            keys.push_back(view->keys);
            values.push_back(view->values);
            shared.push_back(b);
        }
        view->deinit();
    }
    if (shared.size() == own.size()) return mx::fast::scaled_dot_product_attention_rows(q, keys, values, scale_);
    std::optional<mx::array> together;
    if (!shared.empty())
        together = mx::fast::scaled_dot_product_attention_rows(
            mx::take(q, mx::array(shared, {static_cast<int>(shared.size())}), 0), keys, values, scale_);
    std::vector<mx::array> out;
    int next_shared = 0;
    for (int b = 0; b < B_; ++b) {
        if (own[static_cast<std::size_t>(b)]) {
            out.push_back(*own[static_cast<std::size_t>(b)]);
        } else {
            out.push_back(mx::slice(*together, {next_shared, 0, 0, 0},
                                    {next_shared + 1, together->shape(1), together->shape(2), together->shape(3)}));
            ++next_shared;
        }
    }
    return mx::concatenate(out, 0);
}

mx::array StandardForward::head(const mx::array& h) {
    mx::array logits;
    std::optional<mx::array> pruned;
    if (!m_.lm_head_scales.valid() && ctx_.prune_lm_head && !rows_) pruned = orFail(lmHeadPruneFor(m_, h));
    if (pruned) {
        logits = *pruned;
    } else if (!m_.lm_head_scales.valid()) {
        logits = mx::matmul(h, mx::swapaxes(m_.lm_head, -1, -2));
    } else {
        Projection p{m_.lm_head, m_.lm_head_scales, m_.lm_head_biases, {}};
        logits = project(h, p);
    }
    if (m_.output_multiplier_scalar.valid()) logits = mx::multiply(logits, m_.output_multiplier_scalar);
    if (m_.softcap_scalar.valid()) {
        if (m_.compiled_closures.softcap) return (*m_.compiled_closures.softcap)({logits})[0];
        logits = mx::multiply(mx::tanh(mx::divide(logits, m_.softcap_scalar)), m_.softcap_scalar);
    }
    return logits;
}

base::Result<mx::array> StandardForward::run(const mx::array& tokens) {
    // 1. Attention scale.
    if (c_.qk_scale_factor > 0) scale_ = c_.qk_scale_factor / std::sqrt(static_cast<float>(c_.head_dim));
    else if (model::familyOf(c_).unit_attention_scale) scale_ = 1.0f;
    else scale_ = 1.0f / std::sqrt(static_cast<float>(c_.query_pre_attn_scalar));

    // 2. Embedding.
    auto embedded = m_.embedding(tokens);
    if (!embedded) return embedded;
    auto merged = m_.applyVisionEmbeddingsWith(ctx_, *embedded, tokens);
    if (!merged) return merged;
    mx::array h = *merged;
    B_ = h.shape(0);
    L_ = h.shape(1);
    if (rows_) return layersAndHead(h);
    offset_ = ctx_.cache->offset;

    // 4-5. Sliding view and the masks shared by all layers.
    const std::uint64_t Tk = offset_ + static_cast<std::uint64_t>(L_);
    sliding_ = kv::slidingViewFor(c_, static_cast<std::uint32_t>(Tk), static_cast<std::uint32_t>(L_));
    const int W = static_cast<int>(c_.sliding_window);
    if (c_.sliding_window_enabled) {
        if (L_ > 1 && (!sliding_.fused256 || ctx_.use_attn_mask)) {
            prefill_mask_ = orFail(createSlidingWindowMask(L_, static_cast<int>(sliding_.kv_len), W));
        } else if (L_ <= 1 && static_cast<std::uint64_t>(W) < Tk && !ctx_.traced_position.valid()) {
            decode_mask_ = orFail(createSlidingWindowDecodeMask(W, W));
        }
        if (ctx_.use_attn_mask && L_ > 1 && prefill_mask_.valid())
            combined_mask_ = mx::add(prefill_mask_, ctx_.attn_mask);
    }

    // 6. How often the residual stream is evaluated inside the layer loop.
    const std::uint64_t M = std::max(c_.head_dim, c_.global_head_dim);
    const std::uint64_t score_bytes =
        (M < 129 || (M == 256 && !sliding_.fused256)) ? 0 : static_cast<std::uint64_t>(L_) * Tk * c_.num_attention_heads * 2;
    const std::uint64_t K = std::max(c_.num_key_value_heads, c_.num_global_key_value_heads);
    const std::uint64_t dequant_bytes = ctx_.cache->kv_opts.scheme != kv_quant::Scheme::off ? Tk * M * K * 4 : 0;
    const std::uint32_t period = score_bytes + dequant_bytes <= 2'147'483'648ull ? 48 : 1;

    return layersAndHead(h, period);
}

base::Result<mx::array> StandardForward::layersAndHead(mx::array h, std::uint32_t period) {
    auto trace = mlx_helpers::DtypeTrace::begin(rows_ ? "batched-decode" : "standard", h,
                                                m_.layers.empty() ? std::nullopt
                                                                  : std::optional<const mx::array*>(&m_.layers[0].q_proj.weight));
    const float e_post = c_.post_norm_eps > 0 ? c_.post_norm_eps : c_.rms_norm_eps;
    for (std::uint32_t i = 0; i < m_.layers.size(); ++i) {
        const StandardLayer& layer = m_.layers[i];
        mx::array xn = rmsNorm(h, layer.input_norm, c_.rms_norm_eps);
        auto o = attention(i, layer, xn);
        if (!o) return o;
        mx::array out;
        if (c_.post_attention_norms) {
            mx::array h1 = mx::add(h, rmsNorm(*o, layer.post_attn_norm, e_post));
            mx::array hn = rmsNorm(h1, layer.pre_ffn_norm, c_.rms_norm_eps);
            out = mx::add(h1, rmsNorm(mlp(hn, layer), layer.post_ffn_norm, e_post));
        } else {
            mx::array h1 = mx::add(h, *o);
            out = mx::add(h1, mlp(rmsNorm(h1, layer.post_attn_norm, c_.rms_norm_eps), layer));
        }
        if (layer.layer_scalar.valid()) out = mx::multiply(out, layer.layer_scalar);
        for (const ForwardCtx::Capture& capture : ctx_.layer_captures)
            if (capture.layer == i && capture.out) *capture.out = out;
        if (L_ > 31 && (i + 1) % period == 0) out.eval();
        m_.ladderStep(out, i, L_);
        trace.layer(out, i);
        h = out;
    }
    trace.end(h);

    if (m_.final_norm.valid()) h = rmsNorm(h, m_.final_norm, c_.rms_norm_eps);
    if (ctx_.last_hidden_out) *ctx_.last_hidden_out = mx::slice(h, {0, L_ - 1, 0}, {B_, L_, h.shape(2)});
    if (ctx_.hidden_out) *ctx_.hidden_out = h;
    if (m_.return_hidden_states) return h;
    return head(h);
}

}  // namespace

base::Result<mx::array> Transformer::forwardStandardWith(ForwardCtx& ctx, const mx::array& tokens) {
    if (!ctx.cache) return base::fail("MissingCache", "the forward context has no KV cache");
    if (auto ok = checkTokenIds(*this, tokens); !ok) return std::unexpected(ok.error());

    StandardForward forward(*this, ctx);
    base::Result<base::Result<mx::array>> result;
    try {
        result = mx::capture([&] { return forward.run(tokens); });
    } catch (const StepFailure& failure) {
        return std::unexpected(failure.error);
    }
    if (!result) return std::unexpected(result.error());
    if (ctx.cache == &kv_cache && *result) state_position += static_cast<std::uint64_t>(tokens.shape(1));
    return std::move(*result);
}

base::Result<std::vector<mx::array>> Transformer::forwardBatchedDecode(std::span<const std::uint32_t> tokens,
                                                                       std::span<kv::KVCache* const> caches,
                                                                       std::span<const std::int32_t> positions,
                                                                       std::span<const bool> in_place) {
    const std::size_t B = tokens.size();
    if (B == 0 || caches.size() != B || positions.size() != B || (!in_place.empty() && in_place.size() != B))
        return base::fail("InvalidBatch", "one token, cache and position per row");
    if (bert || config.bidirectional_attention || !hybrid_layers.empty())
        return base::fail("UnsupportedModel", "batched decode runs the standard decoder only");
    if (std::find(caches.begin(), caches.end(), nullptr) != caches.end())
        return base::fail("MissingCache", "a row of the batch has no KV cache");
    const std::vector<std::int32_t> ids(tokens.begin(), tokens.end());
    const mx::array token_array(ids, {static_cast<int>(B), 1});
    if (auto ok = checkTokenIds(*this, token_array); !ok) return std::unexpected(ok.error());

    ForwardCtx unused;
    const DecodeRows rows{caches, mx::array(std::vector<std::int32_t>(positions.begin(), positions.end()),
                                            {static_cast<int>(B)}),
                            in_place};
    StandardForward forward(*this, unused, &rows);
    base::Result<base::Result<std::vector<mx::array>>> result;
    try {
        result = mx::capture([&]() -> base::Result<std::vector<mx::array>> {
            auto logits = forward.run(token_array);
            if (!logits) return std::unexpected(logits.error());
            const int V = logits->shape(2);
            std::vector<mx::array> split;
            for (int b = 0; b < static_cast<int>(B); ++b) split.push_back(mx::slice(*logits, {b, 0, 0}, {b + 1, 1, V}));
            return split;
        });
    } catch (const StepFailure& failure) {
        return std::unexpected(failure.error);
    }
    if (!result) return std::unexpected(result.error());
    return std::move(*result);
}

}  // namespace transformer
