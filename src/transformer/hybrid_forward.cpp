/*
 * Runs one forward step: it embeds the tokens, carries the residual stream through the layers and
 * turns the result into logits or hidden states. run sets B_ and T_ first, because the reshapes
 * and the evaluation spacing read them. Each layer norms the stream, sends it to the mixer its
 * kind selects, adds the output back and, where present, applies a feed-forward block. Attention
 * reads its past from the KV cache, convolution and Mamba-2 from their state entry. A failing
 * stage ends the step, and forwardHybridWith moves the sequence position only after success.
 */
#include "transformer/hybrid_forward.h"

#include <cmath>
#include <optional>

#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/attention_blocks.h"
#include "transformer/feed_forward.h"
#include "transformer/lm_head_prune.h"
#include "transformer/state_space_mixers.h"
#include "transformer/traced_decode.h"

namespace transformer {
namespace {

// Residual evaluation inside the layer loop: inputs of at least this many
// tokens are evaluated every (mask + 1) layers.
constexpr int kEvalMinTokens = 32;
constexpr std::uint64_t kEvalBudgetBytes = 2'147'483'648ull;

// An unbound weight becomes nullopt, with which rms_norm normalises without a learned scale.
std::optional<mx::array> weightOrNone(const mx::array& w) { return w.valid() ? std::optional<mx::array>(w) : std::nullopt; }

mx::array lastAxisPart(const mx::array& a, int from, int to) {
    return mx::slice(a, {0, 0, from}, {a.shape(0), a.shape(1), to});
}

// Lives for a single step and refers to the model, context and state table, which must outlive it.
// pos_ is a copy, so every layer sees the position at which the step began.
class HybridForward {
public:
    HybridForward(Transformer& m, ForwardCtx& ctx, std::vector<kv::HybridState>& states, std::uint64_t pos)
        : m_(m), c_(m.config), ctx_(ctx), states_(states), pos_(pos) {}

    base::Result<mx::array> run(const mx::array& tokens);

private:
    base::Result<mx::array> project(const mx::array& x, const Projection& p) { return applyProjection(m_, x, p); }
    base::Result<mx::array> attention(std::uint32_t i, const HybridAttn& w, const mx::array& h);
    base::Result<mx::array> shortConv(const HybridConv& w, kv::HybridState& state, const mx::array& h);
    base::Result<mx::array> reluSquaredMlp(const HybridMlp& w, const mx::array& h);
    base::Result<mx::array> feedForward(const HybridLayer& layer, const mx::array& x);
    base::Result<mx::array> mixer(std::uint32_t i, const HybridLayer& layer, kv::HybridState& state, const mx::array& h);
    base::Result<mx::array> head(const mx::array& x);
    std::uint32_t cadenceMask() const;

    Transformer& m_;
    const model::ModelConfig& c_;
    ForwardCtx& ctx_;
    std::vector<kv::HybridState>& states_;
    std::uint64_t pos_;
    int B_ = 0, T_ = 0;
};

// Every fourth layer while the attention scores and dequantized keys of the
// step stay within 2 GiB, every layer above that.
std::uint32_t HybridForward::cadenceMask() const {
    const std::uint64_t D = c_.head_dim, total = pos_ + static_cast<std::uint64_t>(T_);
    std::uint64_t bytes = 0;
    // Scores take two bytes each and count only for head widths above 128, except 256 when
    // fused256CausalMode() holds. With 32 heads and no quantized cache, total and T_ of 4096 give
    // 1 GiB and mask 3; 8192 of both give 4 GiB and mask 0.
    if (D > 128 && !(D == 256 && !fused256CausalMode())) bytes += total * T_ * c_.num_attention_heads * 2;
    if (ctx_.cache->kv_opts.scheme != kv_quant::Scheme::off) bytes += D * total * c_.num_key_value_heads * 4;
    return bytes <= kEvalBudgetBytes ? 3 : 0;
}

// Splits the projections of h into heads, appends keys and values to the cache and attends over
// the view that comes back. The special score paths are tried first; while fused stays empty,
// which is no error, attendView does the work.
base::Result<mx::array> HybridForward::attention(std::uint32_t i, const HybridAttn& w, const mx::array& h) {
    const int Hq = static_cast<int>(c_.num_attention_heads), Hkv = static_cast<int>(c_.num_key_value_heads);
    const int D = static_cast<int>(c_.head_dim);
    auto q = project(h, w.q_proj);
    if (!q) return q;
    auto k = project(h, w.k_proj);
    if (!k) return k;
    auto v = project(h, w.v_proj);
    if (!v) return v;
    struct Heads {
        mx::array q, k, v;
    };
    auto heads = mx::capture([&] {
        mx::array qh = mx::reshape(*q, {B_, T_, Hq, D});
        mx::array kh = mx::reshape(*k, {B_, T_, Hkv, D});
        mx::array vh = mx::reshape(*v, {B_, T_, Hkv, D});
        // The norms act on the last axis, so they run once that axis is a single head of width D,
        // and before rotation.
        if (c_.qk_norm) {
            qh = mx::fast::rms_norm(qh, weightOrNone(w.q_norm), c_.rms_norm_eps);
            kh = mx::fast::rms_norm(kh, weightOrNone(w.k_norm), c_.rms_norm_eps);
        }
        auto rotate = [&](const mx::array& x) {
            // rope counts positions along the second-to-last axis, so heads move in front of
            // tokens first: [B, T, heads, D] becomes [B, heads, T, D].
            const mx::array heads_first = mx::transpose(x, {0, 2, 1, 3});
            if (!c_.hybrid_attention_rope) return heads_first;
            return mx::fast::rope(heads_first, D, false, c_.rope_theta, c_.rope_scaling_factor,
                                  rotaryOffset(ctx_, pos_));
        };
        return Heads{rotate(qh), rotate(kh), mx::transpose(vh, {0, 2, 1, 3})};
    });
    if (!heads) return std::unexpected(heads.error());
    // Keys are stored already rotated, so a later step rotates only its own tokens.
    auto view = appendKeysValues(ctx_, i, heads->k, heads->v, c_.max_position_embeddings);
    if (!view) return std::unexpected(view.error());
    const float scale = 1.0f / std::sqrt(static_cast<float>(D));
    std::optional<mx::array> fused;
    if (attendsRowByRow(m_, *view, T_)) {
        auto rows = mx::capture([&] { return attendRowByRow(heads->q, *view, scale); });
        if (!rows) return std::unexpected(rows.error());
        fused = std::move(*rows);
    } else if (T_ >= 2) {
        auto tried = fusedSdpa256Prefill(heads->q, view->keys, view->values, 0, scale);
        if (!tried) return std::unexpected(tried.error());
        fused = std::move(*tried);
    }
    auto out = mx::capture([&] {
        // A single new token may see every position in the view, itself included, and needs no
        // mask; longer inputs need the causal one.
        mx::array o = fused ? *fused : attendView(heads->q, *view, scale, T_ >= 2 ? "causal" : "", std::nullopt);
        return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B_, T_, Hq * D});
    });
    view->deinit();
    if (!out) return out;
    return project(*out, w.o_proj);
}

// in_proj → (b, c, v); y = conv(b ⊙ v); out_proj(c ⊙ y).
base::Result<mx::array> HybridForward::shortConv(const HybridConv& w, kv::HybridState& state, const mx::array& h) {
    const int C = static_cast<int>(c_.hidden_size);
    auto u = project(h, w.in_proj);
    if (!u) return u;
    // The projection is three times as wide as the model: with C = 1024, b is columns 0-1023, c
    // 1024-2047 and v 2048-3071. Only b and v meet before the convolution; c gates its output.
    auto bx = mx::capture([&] { return mx::multiply(lastAxisPart(*u, 0, C), lastAxisPart(*u, 2 * C, 3 * C)); });
    if (!bx) return bx;
    auto y = conv1dWithCache(m_, *bx, w.conv_weight, mx::array(), state, static_cast<int>(c_.short_conv_cache_len),
                             false);
    if (!y) return y;
    auto gated = mx::capture([&] { return mx::multiply(lastAxisPart(*u, C, 2 * C), *y); });
    if (!gated) return gated;
    return project(*gated, w.out_proj);
}

base::Result<mx::array> HybridForward::reluSquaredMlp(const HybridMlp& w, const mx::array& h) {
    auto up = project(h, w.up_proj);
    if (!up) return up;
    auto act = reluSquared(*up);
    if (!act) return act;
    return project(*act, w.down_proj);
}

// Unlike the mixers, this norms its input and adds the residual itself, so run assigns the result
// to x instead of summing again.
base::Result<mx::array> HybridForward::feedForward(const HybridLayer& layer, const mx::array& x) {
    auto h2 = mx::capture([&] { return mx::fast::rms_norm(x, weightOrNone(layer.ffn_norm), c_.rms_norm_eps); });
    if (!h2) return h2;
    ActivationSet acts;
    acts.kind = Activation::silu;
    // The initialiser is positional and takes w1, w3, w2, not numeric order; reordering it would
    // give a matrix the wrong role.
    const DenseMlp mlp{{layer.ffn_w1.weight, layer.ffn_w1.scales, layer.ffn_w1.biases},
                       {layer.ffn_w3.weight, layer.ffn_w3.scales, layer.ffn_w3.biases},
                       {layer.ffn_w2.weight, layer.ffn_w2.scales, layer.ffn_w2.biases}};
    auto project_fn = [this](const mx::array& a, const QuantWeight& qw) {
        return applyProjection(m_, a, Projection{qw.weight, qw.scales, qw.biases, {}});
    };
    auto out = denseMLP(acts, *h2, mlp, project_fn);
    if (!out) return out;
    return mx::capture([&] { return mx::add(x, *out); });
}

base::Result<mx::array> HybridForward::mixer(std::uint32_t i, const HybridLayer& layer, kv::HybridState& state,
                                             const mx::array& h) {
    switch (layer.kind) {
        case HybridKind::mamba: return mamba2Mixer(m_, h, layer.mamba, state);
        case HybridKind::mlp: return reluSquaredMlp(layer.mlp, h);
        case HybridKind::conv: return shortConv(layer.conv, state, h);
        case HybridKind::attention: break;
    }
    return attention(i, layer.attn, h);
}

base::Result<mx::array> HybridForward::head(const mx::array& x) {
    if (m_.lm_head_scales.valid())
        return project(x, Projection{m_.lm_head, m_.lm_head_scales, m_.lm_head_biases, {}});
    if (ctx_.prune_lm_head) {
        auto pruned = lmHeadPruneFor(m_, x);
        if (!pruned) return std::unexpected(pruned.error());
        // The result wraps an optional: empty means there are no pruned logits for this x, and the
        // full product below runs.
        if (*pruned) return **pruned;
    }
    // lm_head is stored as [vocab, hidden], hence the swap before multiplying x [B, T, hidden].
    return mx::capture([&] { return mx::matmul(x, mx::swapaxes(m_.lm_head, -1, -2)); });
}

base::Result<mx::array> HybridForward::run(const mx::array& tokens) {
    auto embedded = m_.embedding(tokens);
    if (!embedded) return embedded;
    mx::array x = *embedded;
    B_ = x.shape(0);
    T_ = x.shape(1);
    auto trace = mlx_helpers::DtypeTrace::begin("hybrid", x, std::nullopt);
    const std::uint32_t mask = cadenceMask();

    for (std::uint32_t i = 0; i < m_.hybrid_layers.size(); ++i) {
        const HybridLayer& layer = m_.hybrid_layers[i];
        kv::HybridState& state = states_[i];
        auto h = mx::capture([&] { return mx::fast::rms_norm(x, layer.input_norm, c_.rms_norm_eps); });
        if (!h) return h;
        auto out = mixer(i, layer, state, *h);
        if (!out) return out;
        auto sum = mx::capture([&] { return mx::add(x, *out); });
        if (!sum) return sum;
        x = *sum;
        if (layer.has_ffn) {
            auto ffn = feedForward(layer, x);
            if (!ffn) return ffn;
            x = *ffn;
        }
        // MLX builds its graph lazily, so evaluating inside the loop lets intermediate buffers go
        // before later layers add theirs. Mask 3 fires at i = 3, 7, 11 (i + 1 divisible by 4),
        // mask 0 at each i; shorter inputs such as single-token decodes skip it.
        if (T_ >= kEvalMinTokens && ((i + 1) & mask) == 0) {
            if (auto ok = mx::capture([&] { x.eval(); }); !ok) return std::unexpected(ok.error());
        }
        m_.ladderStep(x, i, T_);
        trace.layer(x, i);
    }
    trace.end(x);

    auto normed = mx::capture([&] {
        return c_.final_norm && m_.final_norm.valid() ? mx::fast::rms_norm(x, m_.final_norm, c_.rms_norm_eps) : x;
    });
    if (!normed) return normed;
    // The slice keeps the token axis, giving [B, 1, C]. Both outputs are filled before the
    // return-hidden switch can skip the head.
    if (ctx_.last_hidden_out)
        *ctx_.last_hidden_out = mx::slice(*normed, {0, T_ - 1, 0}, {B_, T_, normed->shape(2)});
    if (ctx_.hidden_out) *ctx_.hidden_out = *normed;
    if (m_.return_hidden_states) return *normed;
    return head(*normed);
}

}  // namespace

base::Result<mx::array> forwardHybridWith(Transformer& model, ForwardCtx& ctx, const mx::array& tokens) {
    if (!ctx.cache) return base::fail("MissingCache", "the forward context has no KV cache");
    // Checked before the states are resized or the cache is touched, so rejected ids leave the
    // sequence unchanged.
    if (auto ok = checkTokenIds(model, tokens); !ok) return std::unexpected(ok.error());
    std::vector<kv::HybridState>& states = ctx.hybrid_states ? *ctx.hybrid_states : model.hybrid_states;
    std::uint64_t& position = ctx.position ? *ctx.position : model.state_position;
    // run indexes the states by layer and relies on matching sizes; growing keeps the existing
    // entries and adds default ones.
    if (states.size() != model.hybrid_layers.size()) states.resize(model.hybrid_layers.size());
    HybridForward forward(model, ctx, states, position);
    auto logits = forward.run(tokens);
    if (logits) position += static_cast<std::uint64_t>(tokens.shape(1));
    return logits;
}

}  // namespace transformer
