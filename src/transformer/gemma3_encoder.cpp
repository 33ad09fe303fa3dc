/*
 * Encodes a whole [B, T] batch in one pass, with no state kept between calls. The entry point
 * validates the tokens, then runs an EncoderPass under guarded. Inside the pass, helpers return
 * plain arrays and failures are thrown through orFail or as StepFailure, which guarded turns back
 * into a base::Result. The pass first embeds the tokens and records B_ and T_, then builds the
 * masks and the attention scale, because every layer's attention step reads them.
 */
#include "transformer/gemma3_encoder.h"

#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/error_names.h"
#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/feed_forward.h"
#include "transformer/quant_params.h"
#include "transformer/quantized_products.h"
#include "transformer/step_failure.h"

namespace transformer {
namespace {

// Additive [1, 1, T, T] bf16 table: −inf where |i − j| ≥ W, 0 elsewhere, so a
// position sees W − 1 positions on each side.
base::Result<mx::array> symmetricWindowMask(int T, int W) {
    std::vector<float> table;
    // The table grows with the square of the length: 32768 positions take 2^30 floats, or 4 GiB. A
    // failed allocation is therefore reported as an error, and the product is formed in size_t
    // because it can exceed an int.
    try {
        table.assign(static_cast<std::size_t>(T) * static_cast<std::size_t>(T), 0.0f);
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "sliding-window mask of " + std::to_string(T) + " positions");
    }
    const float blocked = -std::numeric_limits<float>::infinity();
    // With T = 5 and W = 2, row 2 becomes -inf, 0, 0, 0, -inf: the position sees itself and one
    // neighbour on each side.
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j)
            if (std::abs(i - j) >= W) table[static_cast<std::size_t>(i) * T + j] = blocked;
    // The leading 1s broadcast the table over batch and heads. Infinity survives the narrowing to
    // bfloat16.
    return mx::capture([&] { return mx::astype(mx::array(table, {1, 1, T, T}), mx::bfloat16); });
}

base::Result<void> checkTokens(const Transformer& model, const mx::array& tokens) {
    if (!model.embed_tokens.valid())
        return base::fail("UnsupportedEncoderArch", "the model has no token embedding table");
    // Empty input has to be refused before the range check, as min and max cannot reduce an array
    // with no elements.
    if (!tokens.valid() || tokens.ndim() != 2 || tokens.size() == 0)
        return base::fail("InvalidTokens", "token ids must be a non-empty [B, T] array");
    // MLX indexing does no bounds checking, so the ids are tested here. With 1000 embedding rows,
    // 999 passes while 1000 and -1 fail. Each item() call forces evaluation, and a negative
    // minimum skips the second one.
    auto in_range = mx::capture([&] {
        mx::array ids = mx::astype(tokens, mx::int64);
        const std::int64_t rows = model.embed_tokens.shape(0);
        return mx::min(ids).item<std::int64_t>() >= 0 && mx::max(ids).item<std::int64_t>() < rows;
    });
    if (!in_range) return std::unexpected(in_range.error());
    if (!*in_range) return base::fail(base::errors::kInvalidTokenId, "a token id lies outside the vocabulary");
    return {};
}

// Serves one call. Its methods may throw, so run has to be called under guarded.
class EncoderPass {
public:
    EncoderPass(Transformer& m, const ForwardCtx& ctx) : m_(m), c_(m.config), ctx_(ctx) {
        acts_.kind = c_.silu_activation ? Activation::silu : Activation::gelu_tanh;
        acts_.gelu = m.compiled_closures.gelu;
        acts_.geglu = m.compiled_closures.geglu;
    }

    mx::array run(const mx::array& tokens);

private:
    mx::array project(const mx::array& x, const Projection& p) {
        // The configuration gives the starting values. A quantized projection replaces them with
        // parameters worked out from its own weight, scales and input width, so projections in one
        // model can differ.
        QuantParams q{c_.quant_bits, c_.quant_group_size, static_cast<std::uint8_t>(c_.quant_mode)};
        if (p.quantized())
            q = quantParamsFor(m_.quant_params, c_, p.weight, p.scales, static_cast<std::uint32_t>(x.shape(-1)));
        mx::array y = orFail(qmatmulBits(x, p.weight, p.scales, p.biases, q.bits, q.group, q.mode));
        return p.bias.valid() ? mx::add(y, p.bias) : y;
    }

    // Passes the weight on unconditionally; for norms a layer may lack, the caller tests validity
    // first.
    mx::array rmsNorm(const mx::array& x, const mx::array& w) { return mx::fast::rms_norm(x, w, c_.rms_norm_eps); }

    void buildMasks();
    mx::array attention(std::uint32_t i, const StandardLayer& layer, const mx::array& xn);

    Transformer& m_;
    const model::ModelConfig& c_;
    const ForwardCtx& ctx_;
    ActivationSet acts_;
    int B_ = 0, T_ = 0;
    float scale_ = 1.0f;
    std::optional<mx::array> full_mask_, sliding_mask_;
};

// Needs T_ to be set. An empty optional means that kind of layer attends without a mask.
void EncoderPass::buildMasks() {
    std::optional<mx::array> padding;
    if (ctx_.use_encoder_mask) padding = ctx_.encoder_mask;
    full_mask_ = padding;
    sliding_mask_ = padding;
    // When T ≤ W the largest distance, T - 1, is below W and nothing would be blocked, so the
    // quadratic table is not built.
    if (c_.sliding_window_enabled && static_cast<std::int64_t>(c_.sliding_window) < T_) {
        mx::array window = orFail(symmetricWindowMask(T_, static_cast<int>(c_.sliding_window)));
        // Additive masks combine by summing: a position blocked in either stays at -inf. Padding
        // of [B, 1, 1, T] broadcasts with the window to [B, 1, T, T].
        sliding_mask_ = padding ? mx::add(window, *padding) : window;
    }
}

mx::array EncoderPass::attention(std::uint32_t i, const StandardLayer& layer, const mx::array& xn) {
    const bool global = layerIsGlobal(c_, i);
    const int NH = static_cast<int>(c_.num_attention_heads), NKV = static_cast<int>(c_.num_key_value_heads);
    const int D = static_cast<int>(c_.head_dim);

    // Starts with the local layers' settings; global layers override them below.
    std::optional<float> base = c_.rope_local_base_freq;
    std::optional<mx::array> freqs;
    float rope_scale = 1.0f;
    if (global && m_.rope_freqs.valid()) {
        // rope accepts either a base or a frequency table, not both, so the base is cleared when
        // the table is used.
        base.reset();
        freqs = m_.rope_freqs;
    } else if (global) {
        base = c_.rope_theta;
        // The scale multiplies positions: a factor of 8 gives 0.125, so position 80 is rotated as
        // position 10.
        rope_scale = 1.0f / c_.rope_scaling_factor;
    }
    // The offset is 0 because the pass holds the entire sequence; all D values of a head are
    // rotated.
    auto rotate = [&](const mx::array& x) { return mx::fast::rope(x, D, false, base, rope_scale, 0, freqs); };

    mx::array q = mx::reshape(project(xn, layer.q_proj), {B_, T_, NH, D});
    if (layer.q_norm.valid()) q = rmsNorm(q, layer.q_norm);
    q = rotate(mx::transpose(q, {0, 2, 1, 3}));

    mx::array k = project(xn, layer.k_proj);
    // A shared value is the raw key projection, taken before the key norm and rotation, so neither
    // affects v.
    mx::array v = layer.value_is_key ? k : project(xn, layer.v_proj);
    k = mx::reshape(k, {B_, T_, NKV, D});
    v = mx::reshape(v, {B_, T_, NKV, D});
    if (layer.k_norm.valid()) k = rmsNorm(k, layer.k_norm);
    k = rotate(mx::transpose(k, {0, 2, 1, 3}));
    v = mx::transpose(v, {0, 2, 1, 3});

    // Neither mask is causal, and without one the mode is empty, so tokens also attend to later
    // ones.
    const std::optional<mx::array>& mask = global ? full_mask_ : sliding_mask_;
    mx::array a = mx::fast::scaled_dot_product_attention(q, k, v, scale_, mask ? "array" : "", mask);
    a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {B_, T_, NH * D});
    return project(a, layer.o_proj);
}

mx::array EncoderPass::run(const mx::array& tokens) {
    mx::array h = orFail(m_.embedding(tokens));
    // Both sizes are taken from the embedding and must be set before buildMasks and attention use
    // them.
    B_ = h.shape(0);
    T_ = h.shape(1);
    buildMasks();

    // The first layer's weight is only looked up when there is a layer to read.
    auto trace = mlx_helpers::DtypeTrace::begin(
        "gemma3-encoder", h,
        m_.layers.empty() ? std::nullopt : std::optional<const mx::array*>(&m_.layers[0].q_proj.weight));
    // For a scalar of 256 the scale is 1/16.
    scale_ = 1.0f / std::sqrt(static_cast<float>(c_.query_pre_attn_scalar));
    for (std::uint32_t i = 0; i < m_.layers.size(); ++i) {
        const StandardLayer& layer = m_.layers[i];
        // attention projects keys and values from the layer's own weights, and the steps below
        // apply the post norms without testing them, so other layouts are refused here.
        if (layer.kv_source_layer || !c_.post_attention_norms) {
            throw StepFailure{base::Error{"UnsupportedEncoderArch",
                                          layer.kv_source_layer
                                              ? "layer " + std::to_string(i) + " reuses another layer's keys and values"
                                              : std::string("the encoder needs post-attention and post-MLP norms")}};
        }
        mx::array o = attention(i, layer, rmsNorm(h, layer.input_norm));
        // The sublayer's output is normed before it joins the residual; h itself stays unnormed
        // until the end of the pass. The MLP half below follows the same pattern.
        mx::array h1 = mx::add(h, rmsNorm(o, layer.post_attn_norm));
        mx::array hn = rmsNorm(h1, layer.pre_ffn_norm);
        mx::array gated = orFail(computeGeglu(acts_, project(hn, layer.mlp_gate), project(hn, layer.mlp_up)));
        h = mx::add(h1, rmsNorm(project(gated, layer.mlp_down), layer.post_ffn_norm));
        trace.layer(h, i);
    }
    trace.end(h);
    // The trace closes on the unnormed residual; only the returned states carry the final norm.
    return rmsNorm(h, m_.final_norm);
}

}  // namespace

base::Result<mx::array> forwardGemma3EncoderWith(Transformer& model, const ForwardCtx& ctx, const mx::array& tokens) {
    // Runs first because the pass embeds the ids without checking them again.
    if (auto ok = checkTokens(model, tokens); !ok) return std::unexpected(ok.error());
    EncoderPass pass(model, ctx);
    return guarded([&] { return pass.run(tokens); });
}

}  // namespace transformer
