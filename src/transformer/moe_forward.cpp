/*
 * Runs one pass of an expert stack on a batch of tokens and moves the sequence position when it
 * succeeds. forwardMoeWith picks the states and position from the context, or from the model when
 * the context has none, and gives them to a MoeForward that lives for that one call. Its run
 * embeds the tokens, sends the residual stream through the layers and ends in the head. Errors
 * leave the layers through orFail, and guarded hands them back as a Result. Work is lazy, so the
 * stopwatch and moeEvaluatesAfter decide where the graph is evaluated early.
 */
#include "transformer/moe_forward.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/logger.h"
#include "base/switches.h"
#include "kv/kv_cache.h"
#include "models/families.h"
#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/attention_blocks.h"
#include "transformer/feed_forward.h"
#include "transformer/family_layers.h"
#include "transformer/lm_head_prune.h"
#include "transformer/moe_block.h"
#include "transformer/moe_layers.h"
#include "transformer/step_failure.h"

namespace transformer {
namespace {

constexpr int kEvalMinTokens = 32;
constexpr std::uint64_t kEvalBudgetBytes = 2'147'483'648ull;
constexpr std::uint64_t kProfileEvery = 64;

// Decode-profile accumulators of one-token passes (nanoseconds).
struct DecodeProfile {
    std::uint64_t embed = 0, attn = 0, mlp = 0, head = 0, steps = 0;
};
// One accumulator for the whole process: run adds its laps here, and logDecodeProfile averages and
// clears them.
DecodeProfile& decodeProfile() {
    static DecodeProfile profile;
    return profile;
}

class Stopwatch {
public:
    explicit Stopwatch(bool on) : on_(on), start_(now()) {}
    // Evaluates a and adds the time since the last lap to `total`.
    void lap(const mx::array& a, std::uint64_t& total) {
        if (!on_) return;
        // Evaluation is lazy, so without this call the lap would measure graph building and the
        // work would land in a later lap.
        mx::array(a).eval();
        const std::uint64_t t = now();
        total += t - start_;
        start_ = t;
    }

private:
    static std::uint64_t now() {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    bool on_;
    std::uint64_t start_;
};

void logDecodeProfile() {
    DecodeProfile& p = decodeProfile();
    MoeDecodeProfile& m = moeDecodeProfile();
    // The step is counted before the test, so the 64th one-token pass prints and the passes before
    // it just accumulate.
    if (++p.steps % kProfileEvery != 0) return;
    const double n = static_cast<double>(p.steps);
    // Average milliseconds per step: 128,000,000 ns over 64 steps gives 128 / 64 = 2.0 ms.
    auto ms = [n](std::uint64_t ns) { return static_cast<double>(ns) / 1e6 / n; };
    base::logging::info(
        "[decode-prof] n={} serial/tok={:.3f}ms  embed={:.3f} attn={:.3f} mlp={:.3f} lmhead={:.3f} ms | moe: "
        "router={:.3f} experts={:.3f} shared={:.3f} ms",
        p.steps, ms(p.embed + p.attn + p.mlp + p.head), ms(p.embed), ms(p.attn), ms(p.mlp), ms(p.head),
        ms(m.router_ns), ms(m.experts_ns), ms(m.shared_ns));
    // Both accumulators are cleared together, so the next line covers the next 64 steps and not
    // the whole run.
    p = {};
    m = {};
}

class MoeForward {
public:
    // pos is copied, so the layers of a pass see the position at its start. layers_ is computed
    // from c_, which therefore has to stay declared before it.
    MoeForward(Transformer& m, ForwardCtx& ctx, std::vector<kv::HybridState>& states, std::uint64_t pos)
        : m_(m), c_(m.config), ctx_(ctx), states_(states), pos_(pos),
          layers_(model::familyOf(c_).layers) {}

    mx::array run(const mx::array& tokens);

private:
    mx::array attention(std::uint32_t j, const MoeLayer& layer, const mx::array& h);
    mx::array mlpResidual(const MoeLayer& layer, const mx::array& x, const mx::array& a);
    mx::array head(const mx::array& x);

    Transformer& m_;
    const model::ModelConfig& c_;
    ForwardCtx& ctx_;
    std::vector<kv::HybridState>& states_;
    std::uint64_t pos_;
    model::Layers layers_;
    int B_ = 0, T_ = 0;
    SlidingMasks masks_;
};

mx::array MoeForward::attention(std::uint32_t j, const MoeLayer& layer, const mx::array& h) {
    // Linear layers keep their memory in states_[j]; the full-attention layers are addressed by j
    // and pos_ instead.
    if (layer.is_linear) return orFail(gatedDeltaNet(m_, h, layer.linear, states_[j]));
    return orFail(moeFullAttentionWith(m_, ctx_, h, j, pos_, masks_));
}

// x + a, its norm, the expert block or dense MLP on it, and the residual.
mx::array MoeForward::mlpResidual(const MoeLayer& layer, const mx::array& x, const mx::array& a) {
    // When the switch is on, one fused call yields both the sum and its norm; otherwise they are
    // two operations. The unnormalised sum is needed again below as the residual.
    std::optional<AddRmsNorm> fused;
    if (base::switches().add_rmsnorm_fused)
        fused = orFail(fusedAddRmsNormUngated(x, a, layer.post_attn_norm, c_.rms_norm_eps));
    mx::array sum = fused ? fused->sum : mx::add(x, a);
    mx::array h2 = fused ? fused->normed : mx::fast::rms_norm(sum, layer.post_attn_norm, c_.rms_norm_eps);
    return mx::add(sum, orFail(moeLayerMlp(m_, layer, h2)));
}

mx::array MoeForward::head(const mx::array& x) {
    std::optional<mx::array> pruned;
    // Pruning is tried for an unquantised head on request. With pruned empty, valid scales select
    // the quantised projection, and a plain head is transposed for the matmul.
    if (!m_.lm_head_scales.valid() && ctx_.prune_lm_head) pruned = orFail(lmHeadPruneFor(m_, x));
    mx::array logits = pruned ? *pruned
                       : m_.lm_head_scales.valid()
                           ? orFail(applyProjection(m_, x, Projection{m_.lm_head, m_.lm_head_scales, m_.lm_head_biases, {}}))
                           : mx::matmul(x, mx::swapaxes(m_.lm_head, -1, -2));
    const int V = logits.shape(2);
    // Drops the padding ids at the end of the vocabulary: 1024 columns with an unpadded size of
    // 1000 keep ids 0 to 999. A size of 0 leaves the logits whole.
    if (model::familyOf(c_).unpadded_vocab && c_.unpadded_vocab_size > 0 && static_cast<int>(c_.unpadded_vocab_size) < V)
        logits = mx::slice(logits, {0, 0, 0}, {B_, T_, static_cast<int>(c_.unpadded_vocab_size)});
    // Bounds the logits smoothly to the scalar's range: with a scalar of 30, a logit of 60 becomes
    // 30 * tanh(2), about 28.9. A compiled closure takes precedence over the written-out form.
    if (m_.softcap_scalar.valid()) {
        if (m_.compiled_closures.softcap) return (*m_.compiled_closures.softcap)({logits})[0];
        logits = mx::multiply(mx::tanh(mx::divide(logits, m_.softcap_scalar)), m_.softcap_scalar);
    }
    return logits;
}

mx::array MoeForward::run(const mx::array& tokens) {
    const bool profiling = base::switches().decode_profile;
    DecodeProfile& prof = decodeProfile();
    Stopwatch watch(profiling && tokens.shape(1) == 1);

    mx::array x = orFail(m_.embedding(tokens));
    x = orFail(m_.applyVisionEmbeddingsWith(ctx_, x, tokens));
    // head slices with B_ and T_, so they have to be set before it runs.
    B_ = x.shape(0);
    T_ = x.shape(1);
    watch.lap(x, prof.embed);
    auto trace = mlx_helpers::DtypeTrace::begin("moe", x);

    const std::uint64_t L = pos_ + static_cast<std::uint64_t>(T_);
    const bool gemma = layers_ == model::Layers::gemma4;
    const bool inkling = layers_ == model::Layers::inkling;
    // The mask is needed once the length with this token passes the window: for a window of 512,
    // position 511 gives L = 512 and no mask, position 512 gives 513 and a mask. It is built once
    // here and shared by the layers.
    if ((gemma || layers_ == model::Layers::laguna) && c_.sliding_window_enabled && T_ == 1 && c_.sliding_window < L &&
        !ctx_.traced_position.valid())
        masks_.decode = orFail(createSlidingWindowDecodeMask(static_cast<int>(c_.sliding_window),
                                                             static_cast<int>(c_.sliding_window)));

    const std::vector<MoeLayer>& layers = m_.moe->layers;
    const std::uint32_t count =
        moeLayerCount(static_cast<std::uint32_t>(layers.size()), base::textOf(base::switches().layer_cap));
    const bool cache_quantized = ctx_.cache->kv_opts.scheme != kv_quant::Scheme::off;
    for (std::uint32_t j = 0; j < count; ++j) {
        const MoeLayer& layer = layers[j];
        // This family's step covers attention and MLP together, so the profile books its whole
        // time under mlp.
        if (inkling) {
            x = orFail(inklingLayerStep(m_, ctx_, x, layer, states_[j], j, pos_));
        } else {
            const mx::array h = mx::fast::rms_norm(x, layer.input_norm, c_.rms_norm_eps);
            const mx::array a = attention(j, layer, h);
            watch.lap(a, prof.attn);
            x = gemma ? orFail(gemma4MoeLayerTail(m_, x, a, layer, ctx_.prompt_encoding)) : mlpResidual(layer, x, a);
        }
        watch.lap(x, prof.mlp);
        // Evaluating here cuts the lazy graph, which limits the memory a long prompt holds at
        // once.
        if (moeEvaluatesAfter(c_, cache_quantized, pos_, T_, j)) x.eval();
        m_.ladderStep(x, j, T_);
        for (const ForwardCtx::Capture& capture : ctx_.layer_captures)
            if (capture.layer == j && capture.out) *capture.out = x;
        trace.layer(x, j);
    }
    trace.end(x);

    if (m_.final_norm.valid()) x = mx::fast::rms_norm(x, m_.final_norm, c_.rms_norm_eps);
    // The factor is cast to x's type so that a half-precision stream is not promoted to float32. A
    // multiplier of 4 scales x by 0.25.
    if (inkling && c_.logits_mup_width_multiplier != 1.0f)
        x = mx::multiply(x, mx::astype(mx::array(1.0f / c_.logits_mup_width_multiplier, mx::float32), x.dtype()));
    // Both outputs are taken after the norm and scaling and before the early return below, so a
    // pass that skips the head fills them too. This one is [B, 1, hidden].
    if (ctx_.last_hidden_out) *ctx_.last_hidden_out = mx::slice(x, {0, T_ - 1, 0}, {B_, T_, x.shape(2)});
    if (ctx_.hidden_out) *ctx_.hidden_out = x;
    if (m_.return_hidden_states || ctx_.hidden_states_only) return x;
    mx::array logits = head(x);
    if (profiling && T_ == 1) {
        watch.lap(logits, prof.head);
        logDecodeProfile();
    }
    return logits;
}

}  // namespace

base::Result<mx::array> moeFullAttentionWith(Transformer& model, ForwardCtx& ctx, const mx::array& h,
                                             std::uint32_t j, std::uint64_t pos, SlidingMasks& masks) {
    const MoeLayer& layer = model.moe->layers[j];
    switch (model::familyOf(model.config).layers) {
        case model::Layers::gemma4: return gemma4MoeAttnWith(model, ctx, h, layer.attn, j, pos, masks);
        case model::Layers::laguna: return lagunaAttnWith(model, ctx, h, layer, j, pos, masks);
        default: return gatedFullAttnWith(model, ctx, h, layer.attn, j, pos);
    }
}

base::Result<mx::array> moeLayerMlp(Transformer& model, const MoeLayer& layer, const mx::array& h) {
    if (layer.is_moe) return moeMLP2(model, h, h, layer.moe);
    return moeDenseMlp(model, h, layer.dense);
}

bool moeEvaluatesAfter(const model::ModelConfig& c, bool cache_quantized, std::uint64_t offset, int T,
                       std::uint32_t j) {
    if (T < kEvalMinTokens) return false;
    const std::uint64_t L = offset + static_cast<std::uint64_t>(T), D = c.head_dim;
    std::uint64_t bytes = 0;
    // Score bytes are L * T * heads * 2. With 32 heads of width 192 at offset 0, T = 4096 gives 1
    // GiB and keeps the every-fourth rule, while T = 8192 gives 4 GiB and evaluates after every
    // layer.
    if (D > 128 && !(D == 256 && !fused256CausalMode())) bytes += L * static_cast<std::uint64_t>(T) * c.num_attention_heads * 2;
    if (cache_quantized) bytes += L * D * c.num_key_value_heads * 4;
    return bytes > kEvalBudgetBytes || (j + 1) % 4 == 0;
}

std::uint32_t moeLayerCount(std::uint32_t layers, const char* cap) {
    if (cap == nullptr) return layers;
    const std::size_t n = std::strlen(cap);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(cap, cap + n, value);
    // The whole text has to be consumed. Of 48 layers, "12" runs 12, while "12x", "0", "48" and a
    // number too large for 32 bits run 48.
    if (n == 0 || ec != std::errc() || end != cap + n || value == 0 || value >= layers) return layers;
    return value;
}

base::Result<mx::array> forwardMoeWith(Transformer& model, ForwardCtx& ctx, const mx::array& tokens) {
    if (!ctx.cache) return base::fail("MissingCache", "the forward context has no KV cache");
    if (auto ok = checkTokenIds(model, tokens); !ok) return std::unexpected(ok.error());
    std::vector<kv::HybridState>& states = ctx.hybrid_states ? *ctx.hybrid_states : model.hybrid_states;
    std::uint64_t& position = ctx.position ? *ctx.position : model.state_position;
    // Grows the states to one per layer, since attention indexes them by layer; existing entries
    // are kept.
    if (states.size() < model.moe->layers.size()) states.resize(model.moe->layers.size());
    MoeForward forward(model, ctx, states, position);
    base::Result<mx::array> result = guarded([&] { return forward.run(tokens); });
    // A failed pass leaves the position where it was.
    if (result) position += static_cast<std::uint64_t>(tokens.shape(1));
    return result;
}

}  // namespace transformer
