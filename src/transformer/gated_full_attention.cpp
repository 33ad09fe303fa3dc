/*
 * Runs one attention layer against the KV cache. GatedAttention is built for a single call, and
 * its run method projects the hidden states, norms and rotates queries and keys, appends keys and
 * values to the cache, attends over the returned view, applies the gate and projects back. The
 * norm and rotation step has two routes: fusedNormRope answers with an empty optional when it does
 * not apply, and generalNormRope then does the same work with separate operations. Failures travel
 * as base::Result, so each intermediate is checked before its value is read.
 */
#include "transformer/gated_full_attention.h"

#include <cmath>
#include <optional>

#include "kv/quant_decode_attention.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/attention_blocks.h"
#include "transformer/quantized_products.h"
#include "transformer/traced_decode.h"

namespace transformer {
namespace {

// An absent weight has to reach rms_norm as nullopt, which normalises without scaling.
std::optional<mx::array> weightOrNone(const mx::array& w) {
    return w.valid() ? std::optional<mx::array>(w) : std::nullopt;
}

// Holds references to the model, context and weights, so an instance must not outlive the call
// that supplies them.
class GatedAttention {
public:
    GatedAttention(Transformer& m, ForwardCtx& ctx, const MoeFullAttn& w, std::uint32_t layer, std::uint64_t pos,
                   int B, int T)
        : m_(m), c_(m.config), ctx_(ctx), w_(w), layer_(layer), pos_(pos), B_(B), T_(T) {
        // The rotary position can differ from the sequence position: pos 10 with a delta of -3
        // rotates as position 7.
        const std::int64_t delta = ctx.rope_position_delta.value_or(0);
        rope_pos_ = static_cast<std::int64_t>(pos) + delta;
        // Number of leading values per head that are rotated; the rest pass through. A head_dim of
        // 128 with a factor of 0.25 gives 32, and a fractional product is truncated.
        R_ = static_cast<int>(c_.partial_rotary_factor * static_cast<float>(c_.head_dim));
    }

    base::Result<mx::array> run(const mx::array& h);

private:
    base::Result<mx::array> project(const mx::array& x, const Projection& p);
    base::Result<std::optional<QkPair>> fusedNormRope(const mx::array& q, const mx::array& k);
    base::Result<QkPair> generalNormRope(const mx::array& q, const mx::array& k);

    Transformer& m_;
    const model::ModelConfig& c_;
    ForwardCtx& ctx_;
    const MoeFullAttn& w_;
    std::uint32_t layer_;
    std::uint64_t pos_;
    int B_, T_;
    std::int64_t rope_pos_ = 0;
    int R_ = 0;
};

base::Result<mx::array> GatedAttention::project(const mx::array& x, const Projection& p) {
    return attnProjectionStep(m_, x, p, layer_);
}

// The fused kernel for one token of one sequence at head dimension 128; the
// angle row of a position is made once and shared by every layer.
base::Result<std::optional<QkPair>> GatedAttention::fusedNormRope(const mx::array& q, const mx::array& k) {
    using None = std::optional<QkPair>;
    // Both norm weights are handed over as they are, without weightOrNone, so a layer lacking
    // either must take the general route. So must a context with mrope, because the row fetched
    // below is built from the single position rope_pos_.
    const bool eligible = B_ == 1 && T_ == 1 && c_.head_dim == 128 && !ctx_.mrope && w_.q_norm.valid() &&
                          w_.k_norm.valid() && m_.gelu_consts.eps.valid() && qkNormRopeFusedEnabled();
    if (!eligible) return None{};
    const std::optional<mx::array> row =
        decodeAngleRow(ctx_, m_.rope_row_cache, R_, c_.rope_theta, std::nullopt, rope_pos_);
    if (!row) return None{};
    auto fused = fusedQkNormRope(q, k, w_.q_norm, w_.k_norm, *row, std::nullopt, c_.rms_norm_eps,
                                 static_cast<int>(c_.num_attention_heads), static_cast<int>(c_.num_key_value_heads),
                                 R_);
    // No result is not an error here: run continues with generalNormRope on the same q and k.
    if (!fused) return None{};
    return std::move(*fused);
}

base::Result<QkPair> GatedAttention::generalNormRope(const mx::array& q, const mx::array& k) {
    // The norm works on the last axis, D, in the [B, T, H, D] layout. The transpose to [B, H, T,
    // D] follows because rope counts positions along the second-last axis.
    auto normed = mx::capture([&] {
        mx::array qn = mx::transpose(mx::fast::rms_norm(q, weightOrNone(w_.q_norm), c_.rms_norm_eps), {0, 2, 1, 3});
        mx::array kn = mx::transpose(mx::fast::rms_norm(k, weightOrNone(w_.k_norm), c_.rms_norm_eps), {0, 2, 1, 3});
        return QkPair{qn, kn};
    });
    if (!normed) return normed;
    // With mrope the angles come ready-made from the context, so neither rope_pos_ nor rope_theta
    // is used.
    if (ctx_.mrope) {
        auto qr = applyMrope(normed->q, ctx_.mrope->cos, ctx_.mrope->sin, R_);
        if (!qr) return std::unexpected(qr.error());
        auto kr = applyMrope(normed->k, ctx_.mrope->cos, ctx_.mrope->sin, R_);
        if (!kr) return std::unexpected(kr.error());
        return QkPair{*qr, *kr};
    }
    return mx::capture([&] {
        // Queries and keys share one offset, that of the step's first token; token t of the step
        // is rotated for offset + t.
        const mx::array offset = rotaryOffset(ctx_, static_cast<std::uint64_t>(rope_pos_));
        return QkPair{mx::fast::rope(normed->q, R_, false, c_.rope_theta, 1.0f, offset),
                      mx::fast::rope(normed->k, R_, false, c_.rope_theta, 1.0f, offset)};
    });
}

base::Result<mx::array> GatedAttention::run(const mx::array& h) {
    const int Hq = static_cast<int>(c_.num_attention_heads), Hkv = static_cast<int>(c_.num_key_value_heads);
    const int D = static_cast<int>(c_.head_dim);
    base::Result<mx::array> qo = mx::array(), k = mx::array(), v = mx::array();
    // One product yields all three parts. The list given to stackedParts fixes their order, so it
    // must match the assignments to qo, k and v.
    if (w_.qkv_proj.present()) {
        auto all = project(h, w_.qkv_proj);
        if (!all) return all;
        auto parts = mx::capture([&] { return stackedParts(*all, {&w_.q_proj, &w_.k_proj, &w_.v_proj}); });
        if (!parts) return std::unexpected(parts.error());
        qo = (*parts)[0], k = (*parts)[1], v = (*parts)[2];
    } else {
        qo = project(h, w_.q_proj), k = project(h, w_.k_proj), v = project(h, w_.v_proj);
    }
    if (!qo) return qo;
    mx::array q, gate;
    if (c_.attn_output_gate) {
        // The gate is interleaved per head, so heads are separated before the split. With Hq 8 and
        // D 128, the 2048 outputs become [B, T, 8, 256] and then two [B, T, 8, 128] arrays;
        // halving the flat 2048 would give the query four heads' worth of gate values.
        auto halves = mx::capture([&] { return mx::split(mx::reshape(*qo, {B_, T_, Hq, 2 * D}), 2, -1); });
        if (!halves) return std::unexpected(halves.error());
        if (halves->size() != 2) return base::fail("UnexpectedSplitCount", "the gated query projection");
        q = (*halves)[0];
        // Flattened to the shape of the merged attention output, which it multiplies element by
        // element.
        auto g = mx::capture([&] { return mx::reshape((*halves)[1], {B_, T_, Hq * D}); });
        if (!g) return g;
        gate = *g;
    } else {
        auto r = mx::capture([&] { return mx::reshape(*qo, {B_, T_, Hq, D}); });
        if (!r) return r;
        q = *r;
    }
    if (!k) return k;
    if (!v) return v;
    auto kh = mx::capture([&] { return mx::reshape(*k, {B_, T_, Hkv, D}); });
    if (!kh) return kh;
    // Values get neither norm nor rotation, so they go straight to [B, Hkv, T, D]; keys keep the
    // [B, T, Hkv, D] layout until the norm step.
    auto vh = mx::capture([&] { return mx::transpose(mx::reshape(*v, {B_, T_, Hkv, D}), {0, 2, 1, 3}); });
    if (!vh) return vh;

    auto fused = fusedNormRope(q, *kh);
    if (!fused) return std::unexpected(fused.error());
    QkPair qk;
    if (*fused) {
        qk = std::move(**fused);
    } else {
        auto general = generalNormRope(q, *kh);
        if (!general) return std::unexpected(general.error());
        qk = std::move(*general);
    }

    // Keys are stored already normed and rotated, so this must follow the norm step, and later
    // calls need not rotate old keys again.
    auto view = appendKeysValues(ctx_, layer_, qk.k, *vh, 0);
    if (!view) return std::unexpected(view.error());
    // A scalar of 0 means unset and falls back to the head size: for 128 the scale is 1/sqrt(128),
    // about 0.088.
    const float s = static_cast<float>(c_.query_pre_attn_scalar != 0 ? c_.query_pre_attn_scalar : c_.head_dim);
    const float scale = 1.0f / std::sqrt(s);
    // A quantized cache read in place when allowed; else flash attention for
    // prefill and the runtime's attention.
    std::optional<mx::array> flash;
    // The first matching branch wins. If none matches, or the prefill kernel returns nothing,
    // flash stays empty and attendView computes the output below.
    if (attendsRowByRow(m_, *view, T_)) {
        auto rows = mx::capture([&] { return attendRowByRow(qk.q, *view, scale); });
        if (!rows) return std::unexpected(rows.error());
        flash = std::move(*rows);
    } else if (ctx_.allow_fused_kv_attn && kv::kvAttnFusedEligible(view->k_packed, view->quantized, T_)) {
        kv::logKvAttnFusedEngaged(*view, qk.q, T_);
        // Several tokens need the causal mask among themselves; a single token has no later token
        // in its step to hide.
        auto read = kv::attendQuantizedView(qk.q, *view, T_ >= 2 ? "causal" : "", {}, scale);
        if (!read) return std::unexpected(read.error());
        flash = std::move(*read);
    } else if (T_ >= 2) {
        auto tried = fusedSdpa256Prefill(qk.q, view->keys, view->values, 0, scale);
        if (!tried) return std::unexpected(tried.error());
        flash = std::move(*tried);
    }
    auto out = mx::capture([&] {
        mx::array o = flash ? *flash : attendView(qk.q, *view, scale, T_ >= 2 ? "causal" : "", std::nullopt);
        o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B_, T_, Hq * D});
        // The sigmoid keeps each factor between 0 and 1, so the gate damps single channels before
        // o_proj mixes them; a gate value of 0 halves its channel.
        return gate.valid() ? mx::multiply(o, mx::sigmoid(gate)) : o;
    });
    // Placed ahead of the error check so that a failure in the block above also passes through it.
    view->deinit();
    if (!out) return out;
    return project(*out, w_.o_proj);
}

}  // namespace

base::Result<mx::array> gatedFullAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& h,
                                          const MoeFullAttn& weights, std::uint32_t layer, std::uint64_t pos) {
    // Checked before any projection runs, since run appends to the cache unconditionally.
    if (!ctx.cache) return base::fail("MissingCache", "the forward context has no KV cache");
    GatedAttention attention(model, ctx, weights, layer, pos, h.shape(0), h.shape(1));
    return attention.run(h);
}

}  // namespace transformer
